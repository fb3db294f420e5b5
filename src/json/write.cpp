// The writers: compact, and indented by two spaces, laid out byte for byte as the clients'
// own writer lays them out.
#include <charconv>
#include <cmath>

#include "json/json.h"
#include "json/text_forms.h"

namespace ostrel::json {

// The depth is the number of containers still open: with two open, the new line starts with four
// spaces.
void Writer::newline_indent() {
  out_ += '\n';
  out_.append(has_items_.size() * 2, ' ');
}

// Runs before the text of each value and puts in the separator. In [1,2], begin_array pushes
// false, 1 turns it true, and 2 finds it true and writes the comma. A value after a key gets
// nothing, as key() has already written the comma and the line break.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (pretty_) newline_indent();
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t i) {
  before_value();
  char buf[24];
  // The longest 64-bit integers take 20 characters, sign included, so the buffer suffices and the
  // result needs no error check.
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::integer(std::uint64_t u) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void Writer::number(double d) {
  // JSON has no form for NaN or infinity. This must come ahead of before_value, because null()
  // calls it too and a second call could add a stray comma.
  if (!std::isfinite(d)) return null();
  before_value();
  out_ += write_float(d);
}

namespace {

// Copies stretches that need no escaping in one piece; start marks the first byte not yet copied.
void escape_into(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // without this cast.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(start, i - start));
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(s.substr(start));
  out += '"';
}

}  // namespace

void Writer::string(std::string_view s) {
  before_value();
  escape_into(out_, s);
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
}

void Writer::end_array() {
  bool items = has_items_.back();
  // Popped before the line break, so the closing bracket lines up with the level outside. An empty
  // container stays on one line as [].
  has_items_.pop_back();
  if (pretty_ && items) newline_indent();
  out_ += ']';
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push_back(false);
}

void Writer::end_object() {
  end_array();
  // The last byte is the ] that end_array has just written.
  out_.back() = '}';
}

void Writer::key(std::string_view k) {
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (pretty_) newline_indent();
  escape_into(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::value(const Value& v) {
  switch (v.v_.index()) {
    case 0: return null();
    case 1: return boolean(std::get<bool>(v.v_));
    case 2: return integer(std::get<std::uint64_t>(v.v_));
    case 3: return integer(std::get<std::int64_t>(v.v_));
    case 4: return number(std::get<double>(v.v_));
    case 5: return string(std::get<std::string>(v.v_));
    case 6:
      begin_array();
      for (const auto& x : std::get<Array>(v.v_)) value(x);
      return end_array();
    default:
      begin_object();
      for (const auto& [k, x] : std::get<Object>(v.v_)) {
        key(k);
        value(x);
      }
      return end_object();
  }
}

}  // namespace ostrel::json
