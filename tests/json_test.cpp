// The reader against the reference reader's answers (tests/data/json-reader-cases.tsv: every
// input read whole and as a first value, with the outcome and the exact message or value),
// then the writers byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "json/json.h"

namespace ostrel::json {
namespace {

// ---- The fixture's types -----------------------------------------------------------------

enum class MailMode { Off, Quiet, Every };
constexpr auto json_words(Tag<MailMode>) {
  return std::to_array<Word<MailMode>>({{MailMode::Off, "off"}, {MailMode::Quiet, "quiet"}, {MailMode::Every, "every"}});
}

struct DeviceMail {
  MailMode mode = MailMode::Off;
  std::string address;
};
constexpr auto json_record(Tag<DeviceMail>) {
  return record("DeviceMail", required("mode", &DeviceMail::mode), defaulted("address", &DeviceMail::address));
}

struct MissingRequest {
  std::vector<std::string> hashes;
};
constexpr auto json_record(Tag<MissingRequest>) {
  return record("MissingRequest", required("hashes", &MissingRequest::hashes));
}

struct PackEntry {
  std::string hash;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
constexpr auto json_record(Tag<PackEntry>) {
  return record("PackEntry", required("hash", &PackEntry::hash), required("offset", &PackEntry::offset),
                required("length", &PackEntry::length));
}

struct SnapshotHeader {
  std::string RunTimeUtc;
  std::optional<bool> Completed;
  std::int64_t FileCount = 0;
  std::optional<std::int64_t> TotalBytes;
  std::string KeyId;
  std::vector<std::string> ManifestChunks;
  std::vector<std::string> ReferenceChunks;
  std::string Sealed;
};
constexpr auto json_record(Tag<SnapshotHeader>) {
  using H = SnapshotHeader;
  return record("SnapshotHeader", required("RunTimeUtc", &H::RunTimeUtc), optional("Completed", &H::Completed),
                defaulted("FileCount", &H::FileCount), optional("TotalBytes", &H::TotalBytes),
                defaulted("KeyId", &H::KeyId), defaulted("ManifestChunks", &H::ManifestChunks),
                defaulted("ReferenceChunks", &H::ReferenceChunks), defaulted("Sealed", &H::Sealed));
}

struct Inner {
  std::uint32_t n = 0;
  std::vector<std::int64_t> list;
};
constexpr auto json_record(Tag<Inner>) {
  return record("Inner", required("n", &Inner::n), required("list", &Inner::list));
}

struct Outer {
  std::optional<std::string> name;
  Inner inner;
  bool flag = false;
};
constexpr auto json_record(Tag<Outer>) {
  return record("Outer", optional("name", &Outer::name), required("inner", &Outer::inner),
                defaulted("flag", &Outer::flag));
}

struct Deep {
  Value v;
};
constexpr auto json_record(Tag<Deep>) { return record("Deep", required("v", &Deep::v)); }

// ---- The values as the fixture shows them ---------------------------------------------------

std::string show(const std::string& s) { return nlohmann::json(s).dump(); }
std::string show(bool b) { return b ? "true" : "false"; }
template <class I>
  requires std::is_integral_v<I>
std::string show(I i) {
  return std::to_string(i);
}
std::string show(MailMode m) { return m == MailMode::Off ? "Off" : m == MailMode::Quiet ? "Quiet" : "Every"; }
template <class T>
std::string show(const std::optional<T>& o) {
  return o ? "Some(" + show(*o) + ")" : "None";
}
template <class T>
std::string show(const std::vector<T>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + show(v[i]);
  return s + "]";
}
std::string show(const Value& v) {
  if (const auto* a = v.as_array()) {
    std::string s = "Array [";
    for (std::size_t i = 0; i < a->size(); ++i) s += (i ? ", " : "") + show((*a)[i]);
    return s + "]";
  }
  if (auto u = v.as_u64()) return "Number(" + std::to_string(*u) + ")";
  return "(not shown)";
}
std::string show(const DeviceMail& m) {
  return "DeviceMail { mode: " + show(m.mode) + ", address: " + show(m.address) + " }";
}
std::string show(const MissingRequest& m) { return "MissingRequest { hashes: " + show(m.hashes) + " }"; }
std::string show(const PackEntry& e) {
  return "PackEntry { hash: " + show(e.hash) + ", offset: " + show(e.offset) + ", length: " + show(e.length) + " }";
}
std::string show(const SnapshotHeader& h) {
  return "SnapshotHeader { RunTimeUtc: " + show(h.RunTimeUtc) + ", Completed: " + show(h.Completed) +
         ", FileCount: " + show(h.FileCount) + ", TotalBytes: " + show(h.TotalBytes) + ", KeyId: " + show(h.KeyId) +
         ", ManifestChunks: " + show(h.ManifestChunks) + ", ReferenceChunks: " + show(h.ReferenceChunks) +
         ", Sealed: " + show(h.Sealed) + " }";
}
std::string show(const Outer& o) {
  return "Outer { name: " + show(o.name) + ", inner: Inner { n: " + show(o.inner.n) + ", list: " +
         show(o.inner.list) + " }, flag: " + show(o.flag) + " }";
}
std::string show(const Deep& d) { return "Deep { v: " + show(d.v) + " }"; }

const char* class_name(ErrorClass k) {
  switch (k) {
    case ErrorClass::Syntax: return "Syntax";
    case ErrorClass::Eof: return "Eof";
    case ErrorClass::Data: return "Data";
  }
  return "?";
}

template <class T>
std::pair<std::string, std::string> outcome(std::string_view input, Mode mode) {
  auto r = read<T>(input, mode);
  if (r) return {"ok", show(*r)};
  return {class_name(r.error().kind), r.error().text()};
}

struct Row {
  int line;
  std::string mode, type, input, outcome, detail;
};

std::vector<Row> fixture_rows() {
  std::ifstream in(std::string(OSTREL_TEST_DATA) + "/json-reader-cases.tsv");
  std::vector<Row> rows;
  std::string line;
  int n = 0;
  std::getline(in, line);  // the header
  ++n;
  while (std::getline(in, line)) {
    ++n;
    std::vector<std::string> cols;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, '\t');) cols.push_back(c);
    if (cols.size() != 5) ADD_FAILURE() << "line " << n << " has " << cols.size() << " columns";
    if (cols.size() != 5) continue;
    Row r{n, cols[0], cols[1], "", cols[3], cols[4]};
    if (cols[2].rfind("bytes:", 0) == 0) {
      for (std::size_t i = 6; i + 1 < cols[2].size(); i += 2)
        r.input += static_cast<char>(std::stoi(cols[2].substr(i, 2), nullptr, 16));
    } else {
      r.input = nlohmann::json::parse(cols[2]).get<std::string>();
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

TEST(JsonReader, AnswersEveryFixtureRowAsTheReferenceReaderDoes) {
  auto rows = fixture_rows();
  ASSERT_EQ(rows.size(), 228u);
  int wrong = 0;
  for (const auto& row : rows) {
    Mode mode = row.mode == "whole" ? Mode::whole : Mode::first_value;
    std::pair<std::string, std::string> got;
    if (row.type == "DeviceMail") got = outcome<DeviceMail>(row.input, mode);
    else if (row.type == "MissingRequest") got = outcome<MissingRequest>(row.input, mode);
    else if (row.type == "Vec<PackEntry>") got = outcome<std::vector<PackEntry>>(row.input, mode);
    else if (row.type == "SnapshotHeader") got = outcome<SnapshotHeader>(row.input, mode);
    else if (row.type == "Outer") got = outcome<Outer>(row.input, mode);
    else if (row.type == "Deep(v: any JSON)") got = outcome<Deep>(row.input, mode);
    else FAIL() << "unknown type " << row.type;
    if (got.first != row.outcome || got.second != row.detail) {
      ++wrong;
      ADD_FAILURE() << "line " << row.line << " (" << row.mode << " " << row.type << ") input " << show(row.input)
                    << "\n  want " << row.outcome << ": " << row.detail << "\n  got  " << got.first << ": "
                    << got.second;
    }
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace ostrel::json
