#pragma once
// The store's JSON reader and writers.
//
// The reader is strict and typed: it reads straight from the text into declared records,
// with no document in between, and its failures read word for word (and position for
// position) as the reader our clients' own software uses, so that a client sees the same
// description whichever side refused its JSON.
//
// Declaring a record (next to the struct, in the struct's own namespace):
//
//   struct PackEntry {
//     std::string hash;
//     std::uint64_t offset = 0;
//     std::uint64_t length = 0;
//   };
//   constexpr auto json_record(json::Tag<PackEntry>) {
//     using namespace ostrel::json;
//     return record("PackEntry",                     // named in "expected struct PackEntry"
//                   required("hash", &PackEntry::hash),
//                   required("offset", &PackEntry::offset),
//                   required("length", &PackEntry::length));
//   }
//
//   Member kinds: required(...) must be present; optional(...) on a std::optional member
//   (absent or null give none; written as null unless .left_out_when_unset()); defaulted(...)
//   keeps the value the struct is constructed with when absent (null is refused).
//   A member with its own reading: required("when", &T::when).with<MyCodec>(), where MyCodec
//   has `static bool read(json::Reader&, M&)` and `static void write(json::Writer&, const M&)`.
//
// Enumerations read from words:
//
//   enum class DeviceMailMode { off, quiet, every };
//   constexpr auto json_words(json::Tag<DeviceMailMode>) {
//     return std::to_array<json::Word<DeviceMailMode>>(
//         {{DeviceMailMode::off, "off"}, {DeviceMailMode::quiet, "quiet"}, {DeviceMailMode::every, "every"}});
//   }
//
// Reading and writing:
//
//   auto entries = json::read<std::vector<PackEntry>>(text);           // whole text, one value
//   auto mail = json::read<DeviceMail>(body, json::Mode::first_value); // request bodies
//   if (!mail) { status = mail.error().kind == json::ErrorClass::Data ? 422 : 400;
//                detail = mail.error().text(); }
//   std::string compact = json::write(header);
//   std::string indented = json::write_pretty(document);                // no final line feed
//
// Other types can be made readable and writable by specialising json::Codec<T>.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel::json {

// ---------------------------------------------------------------------------------------------
// Errors

enum class ErrorClass {
  Syntax,  // the text is not JSON (answered 400 for a request body)
  Eof,     // the text stops inside a value (400)
  Data,    // well-formed JSON that does not fit the type (422)
};

enum class Mode {
  whole,        // one value, then nothing but JSON white space
  first_value,  // stop at the end of the first complete value; failures carry their path
};

struct ReadError {
  ErrorClass kind = ErrorClass::Syntax;
  std::string message;     // the description alone: "missing field `mode`"
  std::string path;        // first-value mode: where it failed, "inner.list[1]" or "?"; else ""
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // bytes of the line before where the reader stopped

  // "inner.list[1]: invalid type: string \"2\", expected i64 at line 1 column 29"
  std::string text() const;
};

// ---------------------------------------------------------------------------------------------
// The untyped document

class Value;
using Array = std::vector<Value>;
// Members ordered by name, byte for byte.
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(json::Array a) : v_(std::move(a)) {}
  Value(json::Object o) : v_(std::move(o)) {}

  Kind kind() const;
  bool is_null() const { return v_.index() == 0; }
  bool is_bool() const { return v_.index() == 1; }
  bool is_number() const { return v_.index() >= 2 && v_.index() <= 4; }
  bool is_integer() const { return v_.index() == 2 || v_.index() == 3; }
  bool is_string() const { return v_.index() == 5; }
  bool is_array() const { return v_.index() == 6; }
  bool is_object() const { return v_.index() == 7; }

  // Each answers nullptr / none when the value is of another kind.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  std::optional<std::uint64_t> as_u64() const;  // a whole number from 0 to 2^64-1
  std::optional<std::int64_t> as_i64() const;   // a whole number in the signed range
  std::optional<double> as_f64() const;         // any number
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  std::string* as_string() { return std::get_if<std::string>(&v_); }
  const json::Array* as_array() const { return std::get_if<json::Array>(&v_); }
  json::Array* as_array() { return std::get_if<json::Array>(&v_); }
  const json::Object* as_object() const { return std::get_if<json::Object>(&v_); }
  json::Object* as_object() { return std::get_if<json::Object>(&v_); }

  // The member of an object, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // Integers compare exactly; an integer never equals a fraction (1 != 1.0).
  bool operator==(const Value& other) const = default;

 private:
  friend class Writer;
  // null, bool, integer >= 0, integer < 0, fraction, text, array, object
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, json::Array,
               json::Object>
      v_;
};

// A list of texts kept end to end in one buffer, read and written as a JSON array of strings.
// A long list of short texts (the chunk names a computer asks about) costs about its own bytes
// so, where a std::vector<std::string> costs a string and a heap block for each, twice as much.
class TextList {
 public:
  [[nodiscard]] std::size_t size() const { return ends_.size(); }
  [[nodiscard]] bool empty() const { return ends_.empty(); }
  [[nodiscard]] std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }
  void push_back(std::string_view text) {
    bytes_.append(text);
    ends_.push_back(bytes_.size());
  }
  bool operator==(const TextList&) const = default;

 private:
  std::string bytes_;
  std::vector<std::size_t> ends_;  // where each text ends in bytes_
};

// ---------------------------------------------------------------------------------------------
// Declarations of records and words

template <class T>
struct Tag {};

enum class Presence { required, optional, defaulted };

template <class T>
struct Codec;  // specialise for types of your own: static bool read(Reader&, T&); static void write(Writer&, const T&)

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class Owner, class M, class C = Codec<M>>
struct Member {
  using owner_type = Owner;
  using member_type = M;
  using codec = C;
  std::string_view name;
  M Owner::*ptr;
  Presence presence;
  bool omit_unset = false;

  // The writer leaves the member out when it is none (optional) or empty (text, list).
  constexpr Member left_out_when_unset() const {
    Member m = *this;
    m.omit_unset = true;
    return m;
  }
  // Read and write the member with another codec (for an optional member: of its inner type).
  template <class C2>
  constexpr auto with() const;
};

template <class Owner, class M>
constexpr Member<Owner, M> required(std::string_view name, M Owner::*ptr) {
  static_assert(!is_optional<M>::value, "a std::optional member is declared with optional()");
  return {name, ptr, Presence::required};
}
template <class Owner, class M>
constexpr Member<Owner, M> optional(std::string_view name, M Owner::*ptr) {
  static_assert(is_optional<M>::value, "optional() takes a std::optional member");
  return {name, ptr, Presence::optional};
}
template <class Owner, class M>
constexpr Member<Owner, M> defaulted(std::string_view name, M Owner::*ptr) {
  return {name, ptr, Presence::defaulted};
}

template <class T, class... Ms>
struct RecordDesc {
  std::string_view name;
  std::tuple<Ms...> members;
};

template <class M0, class... Ms>
constexpr RecordDesc<typename M0::owner_type, M0, Ms...> record(std::string_view name, M0 m0, Ms... ms) {
  return {name, {m0, ms...}};
}

template <class E>
struct Word {
  E value;
  std::string_view word;
};

template <class T>
concept DeclaredRecord = requires { json_record(Tag<T>{}); };
template <class T>
concept DeclaredWords = std::is_enum_v<T> && requires { json_words(Tag<T>{}); };

// ---------------------------------------------------------------------------------------------
// The reader. Codecs use its primitives; each answers false once the reader has failed, and
// the first failure is the one reported.

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  bool read_bool(bool& out);
  bool read_string(std::string& out);
  bool read_u64(std::uint64_t& out, std::string_view type_name = "u64", std::uint64_t max = UINT64_MAX);
  bool read_i64(std::int64_t& out, std::string_view type_name = "i64", std::int64_t min = INT64_MIN,
                std::int64_t max = INT64_MAX);
  bool read_f64(double& out);
  bool read_value(Value& out);
  bool skip_value();
  bool read_unit();  // null

  template <class T>
  bool read(T& out) {
    return Codec<T>::read(*this, out);
  }

  // null gives none; anything else is read as T (with codec C).
  template <class T>
  bool read_optional(std::optional<T>& out) {
    return read_optional_with<Codec<T>>(out);
  }
  template <class C, class T>
  bool read_optional_with(std::optional<T>& out);

  // An object read as a map, members in name order; a name given twice keeps the later value.
  template <class T, class Cmp>
  bool read_map(std::map<std::string, T, Cmp>& out) {
    out.clear();
    if (!begin_map()) return false;
    bool ok = true;
    for (bool first = true;; first = false) {
      int more = object_next_key(first);
      if (more < 0) {
        ok = false;
        break;
      }
      if (more == 0) break;
      std::string key = std::move(key_);
      if (!object_colon()) {
        ok = false;
        break;
      }
      T item{};
      if (!read(item)) {
        note_key(key);
        ok = false;
        break;
      }
      out.insert_or_assign(std::move(key), std::move(item));
    }
    return end_object(ok);
  }

  // A sequence whose elements `each()` reads in turn (answering false once it failed).
  template <class F>
  bool read_sequence(F&& each) {
    if (!begin_seq("a sequence")) return false;
    bool ok = true;
    for (std::size_t i = 0;; ++i) {
      int more = seq_next(i == 0);
      if (more < 0) {
        ok = false;
        break;
      }
      if (more == 0) break;
      if (!each()) {
        note_index(i);
        ok = false;
        break;
      }
    }
    return end_seq(ok);
  }

  template <class T>
  bool read_vector(std::vector<T>& out) {
    out.clear();
    return read_sequence([&] { return read(out.emplace_back()); });
  }

  template <class T>
  bool read_record(T& out);
  template <class E>
  bool read_enum(E& out);

  // A codec's own refusal of a value it read, of the kind Data: "invalid value: ..." or any
  // message of its choosing. Like the clients' reader, it is placed where the enclosing
  // record or list stands when it gives up (after the value, or after the record's '}').
  bool fail_data(std::string message);
  bool failed() const { return failed_; }

  // Whole text or first value; used by read<T>().
  template <class T>
  tl::expected<T, ReadError> run(Mode mode, T value);

 private:
  template <class T, class... Ms>
  bool read_record_object(T& out, const RecordDesc<T, Ms...>& desc);
  template <class T, class... Ms>
  bool read_record_array(T& out, const RecordDesc<T, Ms...>& desc);
  template <class T, class M>
  bool read_member(T& out, const M& member);

  enum class Code : unsigned char;
  struct Number;

  // Steps shared by the record, sequence and enumeration readers.
  int take_null();  // 1 null was taken, 0 something else follows, -1 failed
  bool begin_seq(std::string_view expected);  // '[' taken, or failed
  bool begin_map();                           // '{' taken, or failed
  int seq_next(bool first);                   // 1 an element follows, 0 at ']', -1 failed
  bool end_seq(bool ok);                      // takes ']' (after a failure: places the failure)
  int begin_record(std::string_view name);    // 1 object, 2 array, 0 failed
  int object_next_key(bool first);            // 1 key in key_, 0 at '}', -1 failed
  bool object_colon();
  bool end_object(bool ok);
  int begin_enum();  // 1 word in key_, 2 word in key_ inside {"word": null}, 0 failed
  bool end_enum_object();
  bool fail_missing(std::string_view field);
  bool fail_duplicate(std::string_view field);
  bool fail_length(std::size_t got, std::string_view name, std::size_t members);
  bool fail_unknown_variant(std::string_view got, const std::string_view* words, std::size_t count);
  void note_index(std::size_t i);
  void note_key(std::string_view key);
  bool end_of_text();

  // The scanner.
  int peek() const { return i_ < n_ ? p_[i_] : -1; }
  int skip_ws();
  bool enter();
  void leave() { ++depth_left_; }
  bool syntax(Code code, bool at_peek);
  bool data(std::string message);  // placed later by the enclosing value
  void fix_position();
  bool parse_ident(const char* rest);
  bool take_literal(int first);
  bool parse_str(std::string& out);
  bool parse_escape(std::string& out);
  bool decode_hex(unsigned& out);
  bool ignore_str();
  bool ignore_escape();
  bool ignore_integer();
  bool ignore_decimal();
  bool ignore_exponent();
  bool parse_integer(bool positive, Number& out);
  bool parse_number(bool positive, std::uint64_t significand, Number& out);
  bool parse_long_integer(bool positive, std::uint64_t significand, double& out);
  bool parse_decimal(bool positive, std::uint64_t significand, int exponent_before, double& out);
  bool parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent, double& out);
  bool parse_exponent(bool positive, std::uint64_t significand, int starting_exp, double& out);
  bool parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp, double& out);
  bool f64_from_parts(bool positive, std::uint64_t significand, int exponent, double& out);
  bool invalid_type_here(std::string_view expected);
  bool read_number(Number& out, std::string_view expected);
  bool read_text(std::string& out, std::string_view expected);
  ReadError take_error(Mode mode) const;

  const unsigned char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_left_ = 128;
  bool failed_ = false;
  bool placed_ = false;
  ErrorClass err_kind_ = ErrorClass::Syntax;
  std::string err_message_;
  std::size_t err_at_ = 0;
  std::vector<std::pair<bool, std::string>> err_path_;  // innermost first; true for "[i]"
  std::string key_;
  std::string stack_;
};

// ---------------------------------------------------------------------------------------------
// The writer: compact, or indented by two spaces with `"key": value`, as the clients' own
// writer lays it out.

class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  void null();
  void boolean(bool b);
  void integer(std::int64_t i);
  void integer(std::uint64_t u);
  void number(double d);  // not finite: null
  void string(std::string_view s);
  void value(const Value& v);

  void begin_array();
  void end_array();
  void begin_object();
  void end_object();
  void key(std::string_view k);  // then the member's value

  template <class T>
  void write(const T& v) {
    Codec<T>::write(*this, v);
  }
  template <class T, class... Ms>
  void write_record(const T& v, const RecordDesc<T, Ms...>& desc);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  bool pretty_;
  std::string out_;
  // One entry per open array or object: whether it has an element yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// ---------------------------------------------------------------------------------------------
// Built-in codecs

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& v) { return r.read_bool(v); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};
template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& v) { return r.read_string(v); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};
template <>
struct Codec<double> {
  static bool read(Reader& r, double& v) { return r.read_f64(v); }
  static void write(Writer& w, double v) { w.number(v); }
};
template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& v) { return r.read_value(v); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

namespace detail {
template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
  else if constexpr (std::is_unsigned_v<I>) return sizeof(I) == 8 ? "u64" : "u32";
  else return sizeof(I) == 8 ? "i64" : "i32";
}
}  // namespace detail

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  static bool read(Reader& r, I& v) {
    if constexpr (std::is_unsigned_v<I>) {
      std::uint64_t u = 0;
      if (!r.read_u64(u, detail::int_name<I>(), std::numeric_limits<I>::max())) return false;
      v = static_cast<I>(u);
    } else {
      std::int64_t s = 0;
      if (!r.read_i64(s, detail::int_name<I>(), std::numeric_limits<I>::min(), std::numeric_limits<I>::max()))
        return false;
      v = static_cast<I>(s);
    }
    return true;
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_unsigned_v<I>) w.integer(static_cast<std::uint64_t>(v));
    else w.integer(static_cast<std::int64_t>(v));
  }
};

template <>
struct Codec<TextList> {
  static bool read(Reader& r, TextList& v) {
    v = TextList();
    std::string text;
    return r.read_sequence([&] {
      if (!r.read_string(text)) return false;
      v.push_back(text);
      return true;
    });
  }
  static void write(Writer& w, const TextList& v) {
    w.begin_array();
    for (std::size_t i = 0; i < v.size(); ++i) w.string(v[i]);
    w.end_array();
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& v) { return r.read_optional(v); }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) w.write(*v);
    else w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& v) { return r.read_vector(v); }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& x : v) w.write(x);
    w.end_array();
  }
};

template <class T, class Cmp>
struct Codec<std::map<std::string, T, Cmp>> {
  static bool read(Reader& r, std::map<std::string, T, Cmp>& v) { return r.read_map(v); }
  static void write(Writer& w, const std::map<std::string, T, Cmp>& v) {
    w.begin_object();
    for (const auto& [k, x] : v) {
      w.key(k);
      w.write(x);
    }
    w.end_object();
  }
};

template <DeclaredRecord T>
struct Codec<T> {
  static bool read(Reader& r, T& v) { return r.read_record(v); }
  static void write(Writer& w, const T& v) { w.write_record(v, json_record(Tag<T>{})); }
};

template <DeclaredWords E>
struct Codec<E> {
  static bool read(Reader& r, E& v) { return r.read_enum(v); }
  static void write(Writer& w, E v) {
    for (const auto& wd : json_words(Tag<E>{}))
      if (wd.value == v) return w.string(wd.word);
    w.null();  // a value without a word: never written by the store
  }
};

// The word of an enumerator, or "" when it has none.
template <DeclaredWords E>
constexpr std::string_view word_of(E v) {
  for (const auto& wd : json_words(Tag<E>{}))
    if (wd.value == v) return wd.word;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Entry points

template <class T>
tl::expected<T, ReadError> read(std::string_view text, Mode mode = Mode::whole) {
  Reader r(text);
  return r.run<T>(mode, T{});
}

template <class T>
std::string write(const T& v) {
  Writer w(false);
  w.write(v);
  return w.take();
}

template <class T>
std::string write_pretty(const T& v) {
  Writer w(true);
  w.write(v);
  return w.take();
}

}  // namespace ostrel::json

#include "json/json_impl.h"
