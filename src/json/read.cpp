// The scanner and the non-template steps of the reader.
//
// Every step follows the reference reader's order of looking, consuming and failing, because
// the position a failure reports depends on exactly how far the reader went: a failure "at"
// a byte it only peeked at counts that byte, one after consuming counts what was consumed,
// and a failure of the data (a missing member, a value out of range) is placed where the
// enclosing value's reading stood when it noticed.
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "json/json.h"
#include "json/text_forms.h"

namespace ostrel::json {

// The order matters twice: code_text indexes its table by these numbers, and syntax() classes
// every code up to EofValue as ErrorClass::Eof. A new code goes after EofValue unless it means
// that the text ran out, and its message goes at the same place in the table.
enum class Reader::Code : unsigned char {
  EofList,
  EofObject,
  EofString,
  EofValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicode,
  ControlCharacter,
  KeyMustBeString,
  LoneLeadingSurrogate,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimit,
};

// A scanned number before it is fitted to a type; kind tells which of the three fields holds it.
// I64 is used for values below zero only, so upper bounds are checked against u and lower bounds
// against i.
struct Reader::Number {
  enum Kind { F64, U64, I64 } kind = U64;
  double f = 0;
  std::uint64_t u = 0;
  std::int64_t i = 0;
};

namespace {

// Takes an int because Code is private to Reader and cannot be named here.
const char* code_text(int code) {
  static constexpr const char* texts[] = {
      "EOF while parsing a list",
      "EOF while parsing an object",
      "EOF while parsing a string",
      "EOF while parsing a value",
      "expected `:`",
      "expected `,` or `]`",
      "expected `,` or `}`",
      "expected ident",
      "expected value",
      "invalid escape",
      "invalid number",
      "number out of range",
      "invalid unicode code point",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "key must be a string",
      "lone leading surrogate in hex escape",
      "trailing comma",
      "trailing characters",
      "unexpected end of hex escape",
      "recursion limit exceeded",
  };
  return texts[code];
}

bool is_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// From i, the index of the next quote, backslash or control character (or n); high tells
// whether a byte above 0x7F was passed. Eight bytes at a time: the pack index is mostly text.
std::size_t scan_plain(const unsigned char* p, std::size_t i, std::size_t n, bool& high) {
  // One set bit per byte: multiplying `ones` by a character repeats it in all eight bytes, and
  // `tops` picks the highest bit of each byte.
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t tops = 0x8080808080808080ull;
  std::uint64_t seen_high = 0;
  while (i + 8 <= n) {
    std::uint64_t w;
    // memcpy reads the word from any alignment without breaking the aliasing rules.
    std::memcpy(&w, p + i, 8);
    std::uint64_t quote = w ^ (ones * '"');
    std::uint64_t slash = w ^ (ones * '\\');
    // XOR turns a sought character into a zero byte, and subtracting 1 from zero sets the byte's
    // top bit. The same trick with 0x20 finds control characters: 0x1F - 0x20 wraps to 0xFF.
    // Masking with the complement keeps bytes above 0x7F from counting as hits. A borrow can mark
    // a neighbouring byte wrongly, but only when the word holds a real hit, so the test for "some
    // hit" is exact and the byte loop below finds which one.
    std::uint64_t stop = ((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((slash - ones) & ~slash);
    if (stop & tops) break;
    seen_high |= w;
    i += 8;
  }
  // The word that stopped the loop is not included in seen_high; the byte loop looks at it only up
  // to the hit, so bytes beyond the closing quote never set high.
  if (seen_high & tops) high = true;
  while (i < n && !is_escape(p[i])) {
    if (p[i] >= 0x80) high = true;
    ++i;
  }
  return i;
}
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in one to four bytes, six bits in each trailing byte: 0xE9 becomes C3 A9,
// and 0x1F600 becomes F0 9F 98 80. Surrogates must be combined or refused by the caller, since
// they are not checked here.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Would a * 10 + b exceed max?
template <class T>
bool overflows(T a, T b, T max) {
  // Compares before multiplying, so the test itself cannot overflow. For UINT64_MAX,
  // 1844674407370955161 may still take the digit 5 but not 6.
  return a >= max / 10 && (a > max / 10 || b > max % 10);
}

// 1e0 ... 1e308, each the nearest double to the power.
const std::array<double, 309>& pow10_table() {
  // Built once, at the first call, and shared from then on. Parsing the text "1eN" gives correctly
  // rounded powers, where repeated multiplication by ten would gather rounding errors.
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int e = 0; e < 309; ++e) {
      char buf[8];
      int len = std::snprintf(buf, sizeof buf, "1e%d", e);
      std::from_chars(buf, buf + len, t[static_cast<std::size_t>(e)]);
    }
    return t;
  }();
  return table;
}

// kind carries the numeric value of Number::Kind, 0 for F64, 1 for U64 and anything else for I64,
// so reordering that enumeration changes these messages.
std::string unexpected_number(double f, std::uint64_t u, std::int64_t i, int kind) {
  if (kind == 0) return "floating point `" + display_float(f) + "`";
  if (kind == 1) return "integer `" + std::to_string(u) + "`";
  return "integer `" + std::to_string(i) + "`";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Failures

bool Reader::syntax(Code code, bool at_peek) {
  // Only the first failure is kept; later calls made while the readers unwind change nothing. The
  // answer is false in either case, so callers can return it directly.
  if (failed_) return false;
  failed_ = true;
  placed_ = true;
  auto c = static_cast<int>(code);
  err_kind_ = code <= Code::EofValue ? ErrorClass::Eof : ErrorClass::Syntax;
  err_message_ = code_text(c);
  // A byte that was only looked at is counted as well, without passing the end of the text. In `[1
  // 2]` the reader stands at index 3 when it misses the comma, and the failure is reported at
  // column 4.
  err_at_ = at_peek ? std::min(n_, i_ + 1) : i_;
  return false;
}

// Records what is wrong but not yet where. The position comes from the next fix_position(), called
// either by the scalar reader itself or by end_seq and end_object of the enclosing value.
bool Reader::data(std::string message) {
  if (failed_) return false;
  failed_ = true;
  placed_ = false;
  err_kind_ = ErrorClass::Data;
  err_message_ = std::move(message);
  return false;
}

void Reader::fix_position() {
  // The first placement stands, so outer levels may call this freely while unwinding.
  if (failed_ && !placed_) {
    placed_ = true;
    err_at_ = i_;
  }
}

bool Reader::fail_data(std::string message) { return data(std::move(message)); }

bool Reader::fail_missing(std::string_view field) {
  return data("missing field `" + std::string(field) + "`");
}

bool Reader::fail_duplicate(std::string_view field) {
  return data("duplicate field `" + std::string(field) + "`");
}

bool Reader::fail_length(std::size_t got, std::string_view name, std::size_t members) {
  // got is the number of elements that were present, which is also the index of the first missing
  // member.
  return data("invalid length " + std::to_string(got) + ", expected struct " + std::string(name) + " with " +
              std::to_string(members) + (members == 1 ? " element" : " elements"));
}

bool Reader::fail_unknown_variant(std::string_view got, const std::string_view* words, std::size_t count) {
  std::string m = "unknown variant `" + std::string(got) + "`, ";
  if (count == 0) {
    m += "there are no variants";
  } else if (count == 1) {
    m += "expected `";
    m += words[0];
    m += '`';
  } else if (count == 2) {
    m += "expected `";
    m += words[0];
    m += "` or `";
    m += words[1];
    m += '`';
  } else {
    m += "expected one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) m += ", ";
      m += '`';
      m += words[i];
      m += '`';
    }
  }
  data(std::move(m));
  // Placed at once, right after the word's closing quote, instead of waiting for the enclosing
  // value as the other fail_ steps do.
  fix_position();
  return false;
}

// Called while a failure travels outwards, so the innermost segment is stored first. The flag
// marks an index, which take_error joins without a dot.
void Reader::note_index(std::size_t i) {
  std::string seg = "[";
  seg += std::to_string(i);
  seg += ']';
  err_path_.emplace_back(true, std::move(seg));
}
void Reader::note_key(std::string_view key) { err_path_.emplace_back(false, std::string(key)); }

ReadError Reader::take_error(Mode mode) const {
  ReadError e;
  e.kind = err_kind_;
  e.message = err_message_;
  if (placed_) {
    std::size_t start = 0;
    std::size_t line = 1;
    // Lines are counted only now, so a successful read pays nothing for them. err_at_ is the
    // number of bytes passed; when the last of them is a line feed, the failure is at column 0 of
    // the next line.
    for (std::size_t k = 0; k < err_at_; ++k) {
      if (p_[k] == '\n') {
        ++line;
        start = k + 1;
      }
    }
    e.line = line;
    e.column = err_at_ - start;
  }
  if (mode == Mode::first_value) {
    bool first = true;
    // Walks from the outermost segment inwards: the stored "[1]", "list", "inner" come out as
    // "inner.list[1]".
    for (auto it = err_path_.rbegin(); it != err_path_.rend(); ++it) {
      if (!it->first && !first) e.path += '.';
      e.path += it->second;
      first = false;
    }
  }
  return e;
}

std::string ReadError::text() const {
  std::string s;
  if (!path.empty()) s = path + ": ";
  s += message;
  if (line != 0) s += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Scanner

int Reader::skip_ws() {
  // Answers the next byte that is not white space without consuming it, or -1 at the end. Callers
  // rely on i_ standing on that byte.
  while (i_ < n_) {
    unsigned char c = p_[i_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++i_;
  }
  return -1;
}

bool Reader::enter() {
  // Counts open arrays and objects down from 128, so 127 may be open at once and the next bracket
  // fails. This bounds the recursion of the typed readers and read_value; leave() gives a level
  // back.
  if (--depth_left_ == 0) return syntax(Code::RecursionLimit, true);
  return true;
}

bool Reader::end_of_text() {
  if (skip_ws() >= 0) return syntax(Code::TrailingCharacters, true);
  return true;
}

bool Reader::parse_ident(const char* rest) {
  for (const char* c = rest; *c; ++c) {
    if (i_ >= n_) return syntax(Code::EofValue, false);
    // The wrong byte is consumed before the failure, so it counts in the position: `nulx` fails at
    // column 4.
    if (p_[i_++] != static_cast<unsigned char>(*c)) return syntax(Code::ExpectedIdent, false);
  }
  return true;
}

// null, true or false, from its first letter on.
bool Reader::take_literal(int first) {
  // A first byte other than 'n' or 't' is taken to begin false, so the caller must have checked
  // it.
  ++i_;
  return parse_ident(first == 'n' ? "ull" : first == 't' ? "rue" : "alse");
}

bool Reader::decode_hex(unsigned& out) {
  // Too few bytes is an end of text even when one of them is no hex digit, and the position moves
  // to the very end.
  if (i_ + 4 > n_) {
    i_ = n_;
    return syntax(Code::EofString, false);
  }
  unsigned n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(p_[i_]);
    ++i_;
    if (v < 0) return syntax(Code::InvalidEscape, false);
    n = (n << 4) + static_cast<unsigned>(v);
  }
  out = n;
  return true;
}

bool Reader::parse_escape(std::string& out) {
  if (i_ >= n_) return syntax(Code::EofString, false);
  unsigned char ch = p_[i_++];
  switch (ch) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return syntax(Code::InvalidEscape, false);
  }
  unsigned n1 = 0;
  if (!decode_hex(n1)) return false;
  // A trailing half cannot come first. Outside the surrogate range the four digits are the code
  // point itself.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return syntax(Code::LoneLeadingSurrogate, false);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    push_utf8(out, n1);
    return true;
  }
  // A leading surrogate: its trailing half must follow as another \u escape.
  if (i_ >= n_) return syntax(Code::EofString, false);
  if (p_[i_] != '\\') {
    // The unexpected byte is consumed first so that the reported position includes it.
    ++i_;
    return syntax(Code::UnexpectedEndOfHexEscape, false);
  }
  ++i_;
  if (i_ >= n_) return syntax(Code::EofString, false);
  if (p_[i_] != 'u') {
    ++i_;
    return syntax(Code::UnexpectedEndOfHexEscape, false);
  }
  ++i_;
  unsigned n2 = 0;
  if (!decode_hex(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return syntax(Code::LoneLeadingSurrogate, false);
  push_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// After the opening quote: the text up to the closing quote, escapes decoded, UTF-8 checked.
bool Reader::parse_str(std::string& out) {
  out.clear();
  // start marks the plain stretch not yet copied. It is appended in one piece at an escape or the
  // closing quote, and start then moves behind the escape.
  std::size_t start = i_;
  bool high = false;
  for (;;) {
    i_ = scan_plain(p_, i_, n_, high);
    if (i_ == n_) return syntax(Code::EofString, false);
    unsigned char c = p_[i_];
    if (c == '"') {
      out.append(reinterpret_cast<const char*>(p_ + start), i_ - start);
      ++i_;
      // Decoded escapes are well-formed UTF-8 already, so the check is needed only when raw bytes
      // above 0x7F went by. It runs after the closing quote is consumed, which is where its
      // failure is placed.
      if (high && !valid_utf8(out)) return syntax(Code::InvalidUnicode, false);
      return true;
    }
    if (c == '\\') {
      out.append(reinterpret_cast<const char*>(p_ + start), i_ - start);
      ++i_;
      if (!parse_escape(out)) return false;
      start = i_;
      continue;
    }
    // Consumed so that the failure counts the control character; ignore_str leaves it uncounted.
    ++i_;
    return syntax(Code::ControlCharacter, false);
  }
}

bool Reader::ignore_escape() {
  if (i_ >= n_) return syntax(Code::EofString, false);
  unsigned char ch = p_[i_++];
  switch (ch) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
    case 'u': {
      unsigned n = 0;
      return decode_hex(n);
    }
    default: return syntax(Code::InvalidEscape, false);
  }
}

// A text passed over: escapes and control characters are checked, its UTF-8 is not.
bool Reader::ignore_str() {
  bool high = false;
  for (;;) {
    i_ = scan_plain(p_, i_, n_, high);
    if (i_ == n_) return syntax(Code::EofString, false);
    unsigned char c = p_[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c == '\\') {
      ++i_;
      if (!ignore_escape()) return false;
      continue;
    }
    return syntax(Code::ControlCharacter, false);
  }
}

bool Reader::ignore_integer() {
  // The end of the text reads as 0, which is no digit, so a bare `-` is an invalid number here,
  // while parse_integer reports the end of the text.
  int c = i_ < n_ ? p_[i_++] : 0;
  if (c == '0') {
    // No digit may follow a leading zero: `01` is refused, with the second digit counted in the
    // position.
    if (is_digit(peek())) return syntax(Code::InvalidNumber, true);
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) ++i_;
  } else {
    return syntax(Code::InvalidNumber, false);
  }
  int d = peek();
  if (d == '.') return ignore_decimal();
  if (d == 'e' || d == 'E') return ignore_exponent();
  return true;
}

bool Reader::ignore_decimal() {
  ++i_;
  bool digit = false;
  while (is_digit(peek())) {
    ++i_;
    digit = true;
  }
  if (!digit) return syntax(Code::InvalidNumber, true);
  int d = peek();
  if (d == 'e' || d == 'E') return ignore_exponent();
  return true;
}

bool Reader::ignore_exponent() {
  ++i_;
  int s = peek();
  // The sign is optional, but at least one digit must follow it.
  if (s == '+' || s == '-') ++i_;
  int c = i_ < n_ ? p_[i_++] : 0;
  if (!is_digit(c)) return syntax(Code::InvalidNumber, false);
  while (is_digit(peek())) ++i_;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Numbers: whole numbers stay exact (u64, or i64 when negative); anything else is a double.

bool Reader::parse_integer(bool positive, Number& out) {
  if (i_ >= n_) return syntax(Code::EofValue, false);
  unsigned char c = p_[i_++];
  if (c == '0') {
    if (is_digit(peek())) return syntax(Code::InvalidNumber, true);
    return parse_number(positive, 0, out);
  }
  if (c >= '1' && c <= '9') {
    std::uint64_t sig = c - '0';
    for (;;) {
      int d = peek();
      if (!is_digit(d)) return parse_number(positive, sig, out);
      auto digit = static_cast<std::uint64_t>(d - '0');
      // The next digit no longer fits 64 bits. It is left unread for parse_long_integer, and from
      // here on the number is a double.
      if (overflows<std::uint64_t>(sig, digit, UINT64_MAX)) {
        out.kind = Number::F64;
        return parse_long_integer(positive, sig, out.f);
      }
      ++i_;
      sig = sig * 10 + digit;
    }
  }
  return syntax(Code::InvalidNumber, false);
}

bool Reader::parse_number(bool positive, std::uint64_t sig, Number& out) {
  int d = peek();
  if (d == '.') {
    out.kind = Number::F64;
    return parse_decimal(positive, sig, 0, out.f);
  }
  if (d == 'e' || d == 'E') {
    out.kind = Number::F64;
    return parse_exponent(positive, sig, 0, out.f);
  }
  if (positive) {
    out.kind = Number::U64;
    out.u = sig;
    return true;
  }
  // Unsigned negation wraps, so the sign of the result tells whether the value fits. 5 gives -5,
  // and 2^63 gives the lowest signed value, both kept exact; 2^63 + 1 wraps to a positive number
  // and becomes a double. So does 0, which keeps the sign of -0.
  auto neg = static_cast<std::int64_t>(0 - sig);
  if (neg >= 0) {  // -0, or below the signed range
    out.kind = Number::F64;
    out.f = -static_cast<double>(sig);
  } else {
    out.kind = Number::I64;
    out.i = neg;
  }
  return true;
}

bool Reader::parse_long_integer(bool positive, std::uint64_t sig, double& out) {
  // Digits beyond the significand are dropped, but each one still multiplies the value by ten:
  // 18446744073709551616 is kept as 1844674407370955161 with exponent 1.
  int exponent = 0;
  for (;;) {
    int d = peek();
    if (is_digit(d)) {
      ++i_;
      ++exponent;
    } else if (d == '.') {
      return parse_decimal(positive, sig, exponent, out);
    } else if (d == 'e' || d == 'E') {
      return parse_exponent(positive, sig, exponent, out);
    } else {
      return f64_from_parts(positive, sig, exponent, out);
    }
  }
}

bool Reader::parse_decimal(bool positive, std::uint64_t sig, int exponent_before, double& out) {
  ++i_;
  // Fraction digits join the significand and lower the exponent: 12.5 becomes 125 with exponent
  // -1, and then 125 / 10.
  int exponent_after = 0;
  while (is_digit(peek())) {
    auto digit = static_cast<std::uint64_t>(peek() - '0');
    if (overflows<std::uint64_t>(sig, digit, UINT64_MAX))
      return parse_decimal_overflow(positive, sig, exponent_before + exponent_after, out);
    ++i_;
    sig = sig * 10 + digit;
    --exponent_after;
  }
  // Nothing was read after the point. `1.` at the end of the text counts as cut short, `1.x` as an
  // invalid number.
  if (exponent_after == 0) return syntax(i_ < n_ ? Code::InvalidNumber : Code::EofValue, true);
  int exponent = exponent_before + exponent_after;
  int d = peek();
  if (d == 'e' || d == 'E') return parse_exponent(positive, sig, exponent, out);
  return f64_from_parts(positive, sig, exponent, out);
}

// The significand is full. Further fraction digits lie below the last one kept, so they are passed
// over without touching the exponent.
bool Reader::parse_decimal_overflow(bool positive, std::uint64_t sig, int exponent, double& out) {
  while (is_digit(peek())) ++i_;
  int d = peek();
  if (d == 'e' || d == 'E') return parse_exponent(positive, sig, exponent, out);
  return f64_from_parts(positive, sig, exponent, out);
}

bool Reader::parse_exponent(bool positive, std::uint64_t sig, int starting_exp, double& out) {
  ++i_;
  bool positive_exp = true;
  int s = peek();
  if (s == '+') {
    ++i_;
  } else if (s == '-') {
    ++i_;
    positive_exp = false;
  }
  if (i_ >= n_) return syntax(Code::EofValue, false);
  int c = p_[i_++];
  if (!is_digit(c)) return syntax(Code::InvalidNumber, false);
  int exp = c - '0';
  while (is_digit(peek())) {
    int digit = peek() - '0';
    ++i_;
    // The digit is consumed before the check, so a failure in the overflow step counts it.
    if (overflows<int>(exp, digit, INT_MAX)) return parse_exponent_overflow(positive, sig == 0, positive_exp, out);
    exp = exp * 10 + digit;
  }
  // The sum is made in long long because the two parts together can leave the range of int;
  // clamping is enough, as such exponents end in zero or out of range anyway.
  long long e = positive_exp ? static_cast<long long>(starting_exp) + exp : static_cast<long long>(starting_exp) - exp;
  if (e > INT_MAX) e = INT_MAX;
  if (e < INT_MIN) e = INT_MIN;
  return f64_from_parts(positive, sig, static_cast<int>(e), out);
}

bool Reader::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp, double& out) {
  // An exponent too large for int is a failure only if it would make the number huge. With a zero
  // significand or a negative exponent the value is zero, its sign kept, and the remaining digits
  // are passed over.
  if (!zero_significand && positive_exp) return syntax(Code::NumberOutOfRange, false);
  while (is_digit(peek())) ++i_;
  out = positive ? 0.0 : -0.0;
  return true;
}

// The reference reader's own conversion: one multiplication or division by a power of ten,
// which is what the numbers it keeps come out as.
bool Reader::f64_from_parts(bool positive, std::uint64_t sig, int exponent, double& out) {
  const auto& pow10 = pow10_table();
  double f = static_cast<double>(sig);
  for (;;) {
    // INT_MIN has no positive counterpart in int, so it is mapped by hand to a value that is
    // surely beyond the table.
    unsigned a = exponent == INT_MIN ? UINT_MAX : static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
    if (a < pow10.size()) {
      if (exponent >= 0) {
        f *= pow10[a];
        if (std::isinf(f)) return syntax(Code::NumberOutOfRange, false);
      } else {
        f /= pow10[a];
      }
      break;
    }
    // Zero stays zero under any exponent, so `0e400` is accepted where `1e400` is out of range.
    // This also ends the loop once repeated division has reached zero.
    if (f == 0.0) break;
    if (exponent >= 0) return syntax(Code::NumberOutOfRange, false);
    // Too small an exponent is worked off in steps: 1e-400 is divided by 1e308, then by 1e92, and
    // comes out as 0.
    f /= 1e308;
    exponent += 308;
  }
  out = positive ? f : -f;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Values of the wrong kind

// What stands here, described for "invalid type: {}, expected {}"; consumes it as the
// reference reader does (scalars whole, brackets not at all).
bool Reader::invalid_type_here(std::string_view expected) {
  // White space must have been skipped already. The scalar is parsed in full, so malformed text
  // such as `01` is reported as a syntax error instead of a wrong type.
  int c = peek();
  std::string what;
  switch (c) {
    case 'n':
    case 't':
    case 'f':
      if (!take_literal(c)) return false;
      what = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      bool positive = c != '-';
      if (!positive) ++i_;
      Number num;
      if (!parse_integer(positive, num)) return false;
      what = unexpected_number(num.f, num.u, num.i, static_cast<int>(num.kind));
      break;
    }
    case '"': {
      ++i_;
      std::string s;
      if (!parse_str(s)) return false;
      what = "string " + debug_string(s);
      break;
    }
    // The bracket stays unread, so the failure is placed just before it.
    case '[': what = "sequence"; break;
    case '{': what = "map"; break;
    default: return syntax(Code::ExpectedValue, true);
  }
  data("invalid type: " + what + ", expected " + std::string(expected));
  // Placed here because i_ stands right behind the scalar, before an enclosing value moves it on.
  fix_position();
  return false;
}

// ---------------------------------------------------------------------------------------------
// Scalars

int Reader::take_null() {
  if (failed_) return -1;
  // Only the first letter decides, so `nul` is a failure and not "something else". At the end of
  // the text the answer is 0, which leaves the report to the reader of the inner value.
  if (skip_ws() == 'n') {
    ++i_;
    return parse_ident("ull") ? 1 : -1;
  }
  return 0;
}

bool Reader::read_bool(bool& out) {
  int c = skip_ws();
  if (c < 0) return syntax(Code::EofValue, true);
  if (c != 't' && c != 'f') return invalid_type_here("a boolean");
  // Set before the rest of the word is checked, so out may change even when the answer is false.
  out = c == 't';
  return take_literal(c);
}

bool Reader::read_text(std::string& out, std::string_view expected) {
  int c = skip_ws();
  if (c < 0) return syntax(Code::EofValue, true);
  if (c != '"') return invalid_type_here(expected);
  ++i_;
  return parse_str(out);
}

bool Reader::read_string(std::string& out) { return read_text(out, "a string"); }

bool Reader::read_unit() {
  int c = skip_ws();
  if (c < 0) return syntax(Code::EofValue, true);
  if (c != 'n') return invalid_type_here("unit");
  ++i_;
  return parse_ident("ull");
}

bool Reader::read_number(Number& out, std::string_view expected) {
  int c = skip_ws();
  if (c < 0) return syntax(Code::EofValue, true);
  if (c == '-') {
    ++i_;
    // The minus sign is already consumed, and parse_integer sees digits only.
    return parse_integer(false, out);
  }
  if (is_digit(c)) return parse_integer(true, out);
  return invalid_type_here(expected);
}

bool Reader::read_u64(std::uint64_t& out, std::string_view type_name, std::uint64_t max) {
  Number num;
  if (!read_number(num, type_name)) return false;
  std::string name(type_name);
  switch (num.kind) {
    case Number::U64:
      if (num.u <= max) {
        out = num.u;
        return true;
      }
      data("invalid value: integer `" + std::to_string(num.u) + "`, expected " + name);
      break;
    case Number::I64: data("invalid value: integer `" + std::to_string(num.i) + "`, expected " + name); break;
    // Any F64 is refused by its kind, whatever its value: 1.0, -0 and whole numbers too long for
    // 64 bits all end here.
    case Number::F64: data("invalid type: floating point `" + display_float(num.f) + "`, expected " + name); break;
  }
  fix_position();
  return false;
}

bool Reader::read_i64(std::int64_t& out, std::string_view type_name, std::int64_t min, std::int64_t max) {
  Number num;
  if (!read_number(num, type_name)) return false;
  std::string name(type_name);
  switch (num.kind) {
    case Number::U64:
      // max must not be negative, or the cast would turn it into a huge bound.
      if (num.u <= static_cast<std::uint64_t>(max)) {
        out = static_cast<std::int64_t>(num.u);
        return true;
      }
      data("invalid value: integer `" + std::to_string(num.u) + "`, expected " + name);
      break;
    case Number::I64:
      // Values of this kind are below zero, so only the lower bound needs a check.
      if (num.i >= min) {
        out = num.i;
        return true;
      }
      data("invalid value: integer `" + std::to_string(num.i) + "`, expected " + name);
      break;
    case Number::F64: data("invalid type: floating point `" + display_float(num.f) + "`, expected " + name); break;
  }
  fix_position();
  return false;
}

bool Reader::read_f64(double& out) {
  Number num;
  if (!read_number(num, "f64")) return false;
  switch (num.kind) {
    // Whole numbers above 2^53 may be rounded to the nearest double here; nothing is refused for
    // that.
    case Number::U64: out = static_cast<double>(num.u); break;
    case Number::I64: out = static_cast<double>(num.i); break;
    case Number::F64: out = num.f; break;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Sequences, objects, records, enumerations

bool Reader::begin_seq(std::string_view expected) {
  int c = skip_ws();
  if (c < 0) return syntax(Code::EofValue, true);
  if (c != '[') return invalid_type_here(expected);
  // The level is entered before the bracket is consumed, so the recursion failure counts the
  // bracket as a peeked byte. Every successful begin must be matched by end_seq, which leaves the
  // level.
  if (!enter()) return false;
  ++i_;
  return true;
}

bool Reader::begin_map() {
  int c = skip_ws();
  if (c < 0) return syntax(Code::EofValue, true);
  if (c != '{') return invalid_type_here("a map");
  if (!enter()) return false;
  ++i_;
  return true;
}

int Reader::begin_record(std::string_view name) {
  int c = skip_ws();
  // syntax() answers false; the comma expression turns that into the 0 that means failure here.
  if (c < 0) return syntax(Code::EofValue, true), 0;
  if (c != '[' && c != '{') return invalid_type_here("struct " + std::string(name)), 0;
  if (!enter()) return 0;
  ++i_;
  return c == '{' ? 1 : 2;
}

int Reader::seq_next(bool first) {
  int c = skip_ws();
  // The ']' is left for end_seq to take, so asking again would give 0 again.
  if (c == ']') return 0;
  if (c < 0) return syntax(Code::EofList, true), -1;
  if (c == ',' && !first) {
    ++i_;
    c = skip_ws();
    if (c == ']') return syntax(Code::TrailingComma, true), -1;
    if (c < 0) return syntax(Code::EofValue, true), -1;
    return 1;
  }
  // The first element needs no comma before it. A stray one, as in `[,1]`, is left for the
  // element's reader to refuse.
  if (first) return 1;
  return syntax(Code::ExpectedListCommaOrEnd, true), -1;
}

bool Reader::end_seq(bool ok) {
  leave();
  if (!ok) {
    // A data failure without a position is placed after the ']' or, if more elements follow, after
    // the comma and its white space: when a codec refuses the 5 in `[5, 6]`, the column is 4.
    // Syntax failures have their place already and read no further.
    if (!placed_) {
      int c = skip_ws();
      if (c == ']') {
        ++i_;
      } else if (c == ',') {
        ++i_;
        skip_ws();
      }
      fix_position();
    }
    return false;
  }
  int c = skip_ws();
  if (c == ']') {
    ++i_;
    return true;
  }
  // Reached when a record given as an array has more elements than members. The look past the
  // comma tells `[1,]` from a surplus element.
  if (c == ',') {
    ++i_;
    return syntax(skip_ws() == ']' ? Code::TrailingComma : Code::TrailingCharacters, true);
  }
  if (c < 0) return syntax(Code::EofList, true);
  return syntax(Code::TrailingCharacters, true);
}

int Reader::object_next_key(bool first) {
  int c = skip_ws();
  // The '}' stays unread for end_object, which places a missing member's failure behind it: `{}`
  // reports column 2.
  if (c == '}') return 0;
  if (c < 0) {
    syntax(Code::EofObject, true);
    // No key is known at this point, so the path gets "?" in its place.
    note_key("?");
    return -1;
  }
  if (c == ',' && !first) {
    ++i_;
    c = skip_ws();
  } else if (!first) {
    syntax(Code::ExpectedObjectCommaOrEnd, true);
    note_key("?");
    return -1;
  }
  bool ok = false;
  if (c == '"') {
    ++i_;
    ok = parse_str(key_);
  } else if (c == '}') {
    syntax(Code::TrailingComma, true);
  } else if (c < 0) {
    syntax(Code::EofValue, true);
  } else {
    // This also catches a comma straight after '{', since a comma is consumed only between
    // members.
    syntax(Code::KeyMustBeString, true);
  }
  if (!ok) {
    note_key("?");
    return -1;
  }
  return 1;
}

bool Reader::object_colon() {
  int c = skip_ws();
  if (c == ':') {
    ++i_;
    return true;
  }
  return syntax(c < 0 ? Code::EofObject : Code::ExpectedColon, true);
}

bool Reader::end_object(bool ok) {
  leave();
  if (!ok) {
    if (!placed_) {
      // A pending data failure is placed after '}' if the object ends here, and otherwise where
      // reading stopped; unlike end_seq, a comma is not taken.
      if (skip_ws() == '}') ++i_;
      fix_position();
    }
    return false;
  }
  int c = skip_ws();
  if (c == '}') {
    ++i_;
    return true;
  }
  if (c == ',') return syntax(Code::TrailingComma, true);
  if (c < 0) return syntax(Code::EofObject, true);
  return syntax(Code::TrailingCharacters, true);
}

int Reader::begin_enum() {
  int c = skip_ws();
  if (c == '{') {
    // The object form is one level deep and is left in end_enum_object.
    if (!enter()) return 0;
    ++i_;
    return read_text(key_, "variant identifier") ? 2 : 0;
  }
  if (c == '"') return read_text(key_, "variant identifier") ? 1 : 0;
  if (c < 0) return syntax(Code::EofValue, true), 0;
  // Numbers, literals and arrays are refused as syntax, not as a wrong type, so the failure's kind
  // is Syntax and not Data.
  return syntax(Code::ExpectedValue, true), 0;
}

bool Reader::end_enum_object() {
  leave();
  int c = skip_ws();
  if (c == '}') {
    ++i_;
    return true;
  }
  // Here the offending byte is not counted, unlike in end_object. A second member after the word
  // ends here as well.
  return syntax(c < 0 ? Code::EofObject : Code::ExpectedValue, false);
}

// ---------------------------------------------------------------------------------------------
// Passing over a value, and the untyped document

bool Reader::skip_value() {
  // The open brackets, outermost first; passing over needs no recursion and has no depth limit.
  stack_.clear();
  // The innermost open bracket whose element is about to be read, or -1 at the top; the brackets
  // around it wait in stack_. frame below is the bracket whose next element or end is looked for.
  int enclosing = -1;
  for (;;) {
    int c = skip_ws();
    if (c < 0) return syntax(Code::EofValue, true);
    int frame = -1;
    switch (c) {
      case 'n':
      case 't':
      case 'f':
        if (!take_literal(c)) return false;
        break;
      case '-':
        ++i_;
        if (!ignore_integer()) return false;
        break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        if (!ignore_integer()) return false;
        break;
      case '"':
        ++i_;
        if (!ignore_str()) return false;
        break;
      case '[':
      case '{':
        if (enclosing >= 0) stack_.push_back(static_cast<char>(enclosing));
        enclosing = -1;
        ++i_;
        frame = c;
        break;
      default: return syntax(Code::ExpectedValue, true);
    }
    // Tells whether an element has just ended. Right after an opening bracket a comma is not
    // allowed, but the closing bracket is, which is how `[]` and `{}` pass.
    bool accept_comma;
    if (frame >= 0) {
      accept_comma = false;
    } else if (enclosing >= 0) {
      accept_comma = true;
      frame = enclosing;
      enclosing = -1;
    } else if (!stack_.empty()) {
      accept_comma = true;
      frame = stack_.back();
      stack_.pop_back();
    } else {
      return true;
    }
    for (;;) {
      int d = skip_ws();
      if (d == ',' && accept_comma) {
        ++i_;
        break;
      }
      // Neither a comma nor the matching bracket: after an element that is a failure, while after
      // an opening bracket the first element begins here.
      if (!((d == ']' && frame == '[') || (d == '}' && frame == '{'))) {
        if (d < 0) return syntax(frame == '[' ? Code::EofList : Code::EofObject, true);
        if (accept_comma)
          return syntax(frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd, true);
        break;
      }
      ++i_;
      // Closing the outermost bracket ends the value. Otherwise the closed value was itself an
      // element of the next bracket out, so a comma may follow. For `[1,{"a":2}]`, '}' brings back
      // '[' from the stack and ']' then finishes.
      if (stack_.empty()) return true;
      frame = stack_.back();
      stack_.pop_back();
      accept_comma = true;
    }
    // In an object the key and colon are passed over before the value. After a comma the key is
    // required, so `{"a":1,}` fails for want of a string key, not as a trailing comma.
    if (frame == '{') {
      int d = skip_ws();
      if (d == '"') ++i_;
      else return syntax(d < 0 ? Code::EofObject : Code::KeyMustBeString, true);
      if (!ignore_str()) return false;
      d = skip_ws();
      if (d == ':') ++i_;
      else return syntax(d < 0 ? Code::EofObject : Code::ExpectedColon, true);
    }
    enclosing = frame;
  }
}

// Builds the untyped document by recursion: read_vector and read_map come back here for each
// element, and their enter() limits the depth. out is assigned only after the whole value was
// read, so a failure leaves it unchanged.
bool Reader::read_value(Value& out) {
  int c = skip_ws();
  if (c < 0) return syntax(Code::EofValue, true);
  switch (c) {
    case 'n':
    case 't':
    case 'f':
      if (!take_literal(c)) return false;
      out = c == 'n' ? Value() : Value(c == 't');
      return true;
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      bool positive = c != '-';
      if (!positive) ++i_;
      Number num;
      if (!parse_integer(positive, num)) return false;
      // The kind found while scanning is kept, so 1 and 1.0 give different Values.
      if (num.kind == Number::U64) out = Value(num.u);
      else if (num.kind == Number::I64) out = Value(num.i);
      else out = Value(num.f);
      return true;
    }
    case '"': {
      ++i_;
      std::string s;
      if (!parse_str(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '[': {
      Array items;
      if (!read_vector(items)) return false;
      out = Value(std::move(items));
      return true;
    }
    case '{': {
      Object members;
      if (!read_map(members)) return false;
      out = Value(std::move(members));
      return true;
    }
    default: return syntax(Code::ExpectedValue, true);
  }
}

}  // namespace ostrel::json
