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

// ---- Reading beyond the fixture --------------------------------------------------------------

TEST(JsonReader, KeepsNumbersOfTheUntypedDocumentExact) {
  auto v = read<Value>("[18446744073709551615, -9223372036854775808, 0, -0, 1.5, 0.1, 1e300, 2.5e-3]");
  ASSERT_TRUE(v) << v.error().text();
  const auto& a = *v->as_array();
  EXPECT_EQ(a[0].as_u64(), std::optional<std::uint64_t>(18446744073709551615u));
  EXPECT_EQ(a[1].as_i64(), std::optional<std::int64_t>(INT64_MIN));
  EXPECT_TRUE(a[2].is_integer());
  EXPECT_FALSE(a[3].is_integer());  // -0 is kept as a fraction, as the clients keep it
  EXPECT_EQ(write(*v), "[18446744073709551615,-9223372036854775808,0,-0.0,1.5,0.1,1e300,0.0025]");
}

TEST(JsonReader, UntypedDocumentOrdersMembersByNameAndKeepsTheLastOfTwins) {
  auto v = read<Value>(R"({"b":1,"a":{"z":true,"y":null},"B":"x","b":2})");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(write(*v), R"({"B":"x","a":{"y":null,"z":true},"b":2})");
}

TEST(JsonReader, UntypedDocumentFailuresCarryTheirPath) {
  struct Case {
    std::string_view input;
    ErrorClass kind;
    std::string_view text;
  } cases[] = {
      {R"({"v":{"a":[1,{"b":tru}]}})", ErrorClass::Syntax, "v.a[1].b: expected ident at line 1 column 22"},
      {R"({"v":[1e999]})", ErrorClass::Syntax, "v[0]: number out of range at line 1 column 11"},
      {R"({"v":{"a":1 "b":2}})", ErrorClass::Syntax, "v.?: expected `,` or `}` at line 1 column 13"},
      {R"({"v":{"a":1,"a":[}})", ErrorClass::Syntax, "v.a[0]: expected value at line 1 column 18"},
  };
  for (const auto& c : cases) {
    auto r = read<Deep>(c.input, Mode::first_value);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().kind, c.kind) << c.input;
    EXPECT_EQ(r.error().text(), c.text);
  }
  auto pair = read<Deep>(R"({"v":"\ud83d\ude00 \u00e9"})");
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(*pair->v.as_string(), "\xF0\x9F\x98\x80 \xC3\xA9");
}

TEST(JsonReader, PassesOverUnknownMembersOfAnyDepthWithoutALimit) {
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  auto r = read<DeviceMail>(R"({"x":)" + deep + R"(,"mode":"every","y":{"a":["\u00e9",-1.5e+3,{}]}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->mode, MailMode::Every);
}

// A member with a reading of its own: minutes of the day written as "HH:MM".
struct Minutes {
  static bool read(Reader& r, int& v) {
    std::string s;
    if (!r.read_string(s)) return false;
    if (s.size() != 5 || s[2] != ':')
      return r.fail_data("invalid value: string " + nlohmann::json(s).dump() + ", expected a time as HH:MM");
    v = std::stoi(s.substr(0, 2)) * 60 + std::stoi(s.substr(3));
    return true;
  }
  static void write(Writer& w, int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d", v / 60, v % 60);
    w.string(buf);
  }
};

struct Alarm {
  int at = 0;
  std::optional<int> snooze;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::map<std::string, std::uint32_t, std::less<>> counts;
};
constexpr auto json_record(Tag<Alarm>) {
  return record("Alarm", required("at", &Alarm::at).with<Minutes>(),
                optional("snooze", &Alarm::snooze).with<Minutes>(),
                optional("note", &Alarm::note).left_out_when_unset(),
                defaulted("tags", &Alarm::tags).left_out_when_unset(), defaulted("counts", &Alarm::counts));
}

TEST(JsonReader, ReadsMembersWithTheirOwnCodec) {
  auto a = read<Alarm>(R"({"at":"07:30","snooze":"00:10","counts":{"b":2,"a":1}})");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->at, 450);
  EXPECT_EQ(a->snooze, std::optional<int>(10));
  EXPECT_EQ(a->counts.at("a"), 1u);

  auto none = read<Alarm>(R"({"at":"07:30","snooze":null})");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->snooze);

  // The codec's own refusal is placed where the record's reading stood, as the clients place it.
  auto bad = read<Alarm>(R"({"at":"7:30","note":"x"})", Mode::first_value);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorClass::Data);
  EXPECT_EQ(bad.error().text(), "at: invalid value: string \"7:30\", expected a time as HH:MM at line 1 column 12");
  auto last = read<Alarm>(R"({"at":"7:30"})");
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().text(), "invalid value: string \"7:30\", expected a time as HH:MM at line 1 column 13");

  auto count = read<Alarm>(R"({"at":"07:30","counts":{"a":-1}})", Mode::first_value);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().text(), "counts.a: invalid value: integer `-1`, expected u32 at line 1 column 30");
  auto not_map = read<Alarm>(R"({"at":"07:30","counts":[]})");
  ASSERT_FALSE(not_map);
  EXPECT_EQ(not_map.error().text(), "invalid type: sequence, expected a map at line 1 column 23");
}

enum class Side { Left, Right };
constexpr auto json_words(Tag<Side>) { return std::to_array<Word<Side>>({{Side::Left, "left"}, {Side::Right, "right"}}); }
enum class Only { One };
constexpr auto json_words(Tag<Only>) { return std::to_array<Word<Only>>({{Only::One, "one"}}); }
struct Pick {
  Side side = Side::Left;
};
constexpr auto json_record(Tag<Pick>) { return record("Pick", required("side", &Pick::side)); }

TEST(JsonReader, NamesTheWordsAndMembersItExpected) {
  auto two = read<Side>(R"("up")");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(), "unknown variant `up`, expected `left` or `right` at line 1 column 4");
  auto one = read<Only>(R"({"two":null})");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().text(), "unknown variant `two`, expected `one` at line 1 column 6");
  auto empty = read<Pick>("[]");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "invalid length 0, expected struct Pick with 1 element at line 1 column 2");
  auto tagged = read<Pick>(R"({"side":{"right":null,"x":1}})");
  ASSERT_FALSE(tagged);
  EXPECT_EQ(tagged.error().text(), "expected value at line 1 column 21");
}

// ---- Writers ----------------------------------------------------------------------------------

// A list of texts in one buffer reads, refuses and writes exactly as a list of strings does.
TEST(JsonReader, ReadsATextListAsAListOfStrings) {
  const char* inputs[] = {
      R"([])",
      R"(["a", "", "b\u00e9\n", "\ud83d\ude00"])",
      R"(["a", 2])",
      R"(["a", "b")",
      R"({"a": 1})",
      R"(["a",])",
      R"(["\x"])",
  };
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    for (Mode mode : {Mode::whole, Mode::first_value}) {
      auto list = read<TextList>(in, mode);
      auto strings = read<std::vector<std::string>>(in, mode);
      ASSERT_EQ(list.has_value(), strings.has_value());
      if (!strings) {
        EXPECT_EQ(list.error().text(), strings.error().text());
        continue;
      }
      ASSERT_EQ(list->size(), strings->size());
      for (std::size_t i = 0; i < strings->size(); ++i) EXPECT_EQ((*list)[i], (*strings)[i]);
      EXPECT_EQ(write(*list), write(*strings));
    }
  }
}

TEST(JsonWriter, WritesRecordsInDeclaredOrderWithNoneAsNullUnlessLeftOut) {
  SnapshotHeader h;
  h.RunTimeUtc = "2025-03-01T04:05:06Z";
  h.FileCount = -1;
  std::vector<SnapshotHeader> listing{h};
  EXPECT_EQ(write(listing),
            R"([{"RunTimeUtc":"2025-03-01T04:05:06Z","Completed":null,"FileCount":-1,"TotalBytes":null,)"
            R"("KeyId":"","ManifestChunks":[],"ReferenceChunks":[],"Sealed":""}])");

  Alarm a;
  a.at = 7 * 60 + 5;
  EXPECT_EQ(write(a), R"({"at":"07:05","snooze":null,"counts":{}})");
  a.note = "wake";
  a.tags = {"x"};
  a.snooze = 5;
  a.counts["k"] = 3;
  EXPECT_EQ(write(a), R"({"at":"07:05","snooze":"00:05","note":"wake","tags":["x"],"counts":{"k":3}})");
  auto back = read<Alarm>(write(a));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(write(*back), write(a));

  DeviceMail m{MailMode::Quiet, "a@b"};
  EXPECT_EQ(write(m), R"({"mode":"quiet","address":"a@b"})");
}

TEST(JsonWriter, IndentsByTwoSpacesAndWritesEmptyContainersShort) {
  auto v = read<Value>(R"({"credentials":[{"account":"bob","quota_bytes":5}],"e":[],"o":{},"n":[1,[2,[]]]})");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(write_pretty(*v),
            "{\n"
            "  \"credentials\": [\n"
            "    {\n"
            "      \"account\": \"bob\",\n"
            "      \"quota_bytes\": 5\n"
            "    }\n"
            "  ],\n"
            "  \"e\": [],\n"
            "  \"n\": [\n"
            "    1,\n"
            "    [\n"
            "      2,\n"
            "      []\n"
            "    ]\n"
            "  ],\n"
            "  \"o\": {}\n"
            "}");
  EXPECT_EQ(write_pretty(Value(Array{})), "[]");
  EXPECT_EQ(write_pretty(Value("x")), "\"x\"");
  EXPECT_EQ(write_pretty(DeviceMail{}), "{\n  \"mode\": \"off\",\n  \"address\": \"\"\n}");
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  std::string s = "\"\\\n\r\t\b\f";
  s += '\x01';
  s += '\x1f';
  s += "\x7f/\xc3\xa9\xf0\x9f\x98\x80";
  EXPECT_EQ(write(Value(s)), "\"\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u001f\x7f/\xc3\xa9\xf0\x9f\x98\x80\"");
  auto back = read<std::string>(write(Value(s)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(JsonWriter, WritesFractionsAsTheClientsWriteThem) {
  struct Case {
    double d;
    std::string_view want;
  } cases[] = {{1.0, "1.0"},         {-0.0, "-0.0"},        {0.1, "0.1"},       {1e15, "1000000000000000.0"},
               {1e16, "1e16"},       {1.5e16, "1.5e16"},    {0.0001, "0.0001"}, {1e-5, "0.00001"}, {1e-6, "1e-6"},
               {2.5e-7, "2.5e-7"},   {123.456, "123.456"},  {1e300, "1e300"},
               {18446744073709551616.0, "1.8446744073709552e19"}};
  for (const auto& c : cases) EXPECT_EQ(write(Value(c.d)), c.want) << c.d;
  EXPECT_EQ(write(Value(std::nan(""))), "null");
}

}  // namespace
}  // namespace ostrel::json
