/*
 * Answers questions about a parsed value by asking which alternative its variant holds. A mismatch
 * gives an empty optional or a null pointer, so callers test the result instead of catching an
 * exception.
 */
#include "json/json.h"

namespace ostrel::json {

Value::Kind Value::kind() const {
  switch (v_.index()) {
    case 0: return Kind::Null;
    case 1: return Kind::Bool;
    // The unsigned, signed and floating alternatives are one kind to a caller. Writer::value
    // switches on the same indexes, so reordering the variant means changing both.
    case 2:
    case 3:
    case 4: return Kind::Number;
    case 5: return Kind::String;
    case 6: return Kind::Array;
    default: return Kind::Object;
  }
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    // An unsigned value above INT64_MAX, such as 9223372036854775808, has no signed form and gives
    // none.
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  // Whole numbers beyond 2^53 can be rounded here, since a double has 53 bits of precision.
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const auto* o = as_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) {
  auto* o = as_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

}  // namespace ostrel::json
