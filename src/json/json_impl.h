/*
 * Turns record and word declarations into reading and writing code: fold expressions walk the
 * declared members at compile time, so a member goes through its own codec with its real type.
 * Reader::run drives a read; read_record and read_enum leave brackets, commas and keys to the
 * reader's non-template steps and pass plain success or failure upwards. The first failure stays
 * in the reader, and enclosing levels add their key or index to its path on the way out, until run
 * builds the ReadError. Writing has no failure path: write_record visits the members in
 * declaration order.
 */
#pragma once
// Template parts of the reader and writer; included by json.h only.

namespace ostrel::json {

namespace detail {

// Wraps the codec given to with() when the member is a std::optional: null is dealt with here, so
// the codec meets inner values only.
template <class C>
struct OptionalOf {
  template <class U>
  static bool read(Reader& r, std::optional<U>& v) {
    return r.read_optional_with<C>(v);
  }
  template <class U>
  static void write(Writer& w, const std::optional<U>& v) {
    if (v) C::write(w, *v);
    else w.null();
  }
};

template <class M>
bool is_unset(const M& v) {
  // An optional holding an empty text counts as set, because only has_value() is asked. Numbers
  // and booleans reach the last branch and are written even when 0 or false.
  if constexpr (is_optional<M>::value) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  // A value that tells "not given" apart from null (api::ThreeState).
  else if constexpr (requires { v.given(); }) return !v.given();
  else return false;
}

}  // namespace detail

template <class Owner, class M, class C>
template <class C2>
constexpr auto Member<Owner, M, C>::with() const {
  using Chosen = std::conditional_t<is_optional<M>::value, detail::OptionalOf<C2>, C2>;
  // Carrying omit_unset over lets with() and left_out_when_unset() be chained in either order.
  return Member<Owner, M, Chosen>{name, ptr, presence, omit_unset};
}

template <class C, class T>
bool Reader::read_optional_with(std::optional<T>& out) {
  int null = take_null();
  if (null < 0) return false;
  if (null > 0) {
    out.reset();
    return true;
  }
  // The codec fills a fresh inner value; if it fails, out stays engaged and half read, so callers
  // must go by the answer.
  out.emplace();
  return C::read(*this, *out);
}

template <class T>
bool Reader::read_record(T& out) {
  static const auto desc = json_record(Tag<T>{});
  int form = begin_record(desc.name);
  if (form == 0) return false;
  // The closing step runs after a failure too: it gives back the nesting level and places a
  // failure that has no position yet.
  if (form == 1) return end_object(read_record_object(out, desc));
  return end_seq(read_record_array(out, desc));
}

template <class T, class M>
bool Reader::read_member(T& out, const M& member) {
  return M::codec::read(*this, out.*(member.ptr));
}

template <class T, class... Ms>
bool Reader::read_record_object(T& out, const RecordDesc<T, Ms...>& desc) {
  constexpr std::size_t count = sizeof...(Ms);
  std::array<bool, count> seen{};
  for (bool first = true;; first = false) {
    int more = object_next_key(first);
    if (more < 0) return false;
    if (more == 0) break;
    std::size_t found = count;
    std::apply(
        [&](const auto&... m) {
          std::size_t j = 0;
          ((found == count && m.name == key_ ? (found = j, ++j) : ++j), ...);
        },
        desc.members);
    // An unknown member is still checked as JSON, then dropped. key_ survives skip_value, which
    // keeps its brackets in stack_.
    if (found == count) {
      if (!object_colon()) return false;
      if (!skip_value()) {
        note_key(key_);
        return false;
      }
      continue;
    }
    bool ok = true;
    // found is known only at run time, while std::get needs a constant, so every index is compared
    // and only the matching one reads its member.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((found == I ? (ok = [&] {
         const auto& m = std::get<I>(desc.members);
         if (seen[I]) return fail_duplicate(m.name);
         seen[I] = true;
         if (!object_colon()) return false;
         if (!read_member(out, m)) {
           // The declared name is used because reading a nested record or map overwrites key_.
           note_key(m.name);
           return false;
         }
         return true;
       }())
                   : false),
       ...);
    }(std::index_sequence_for<Ms...>{});
    if (!ok) return false;
  }
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          // The first absent required member in declaration order is reported. An absent
          // std::optional is cleared; other absent members keep what the struct was constructed
          // with.
          if (!ok || seen[I]) return;
          const auto& m = std::get<I>(desc.members);
          if (m.presence == Presence::required) ok = fail_missing(m.name);
          else if constexpr (is_optional<typename std::tuple_element_t<I, std::tuple<Ms...>>::member_type>::value)
            (out.*(m.ptr)).reset();
        }(),
        ...);
  }(std::index_sequence_for<Ms...>{});
  return ok;
}

template <class T, class... Ms>
bool Reader::read_record_array(T& out, const RecordDesc<T, Ms...>& desc) {
  constexpr std::size_t count = sizeof...(Ms);
  bool ok = true;
  bool ended = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if (!ok) return;
          const auto& m = std::get<I>(desc.members);
          if (!ended) {
            int more = seq_next(I == 0);
            if (more < 0) {
              ok = false;
              return;
            }
            // Once ']' is seen, seq_next is not asked again. The remaining members need it
            // absent-style handling: `["h", 5]` for a record of three required members fails at I
            // = 2 with "invalid length 2".
            if (more == 0) ended = true;
          }
          if (ended) {
            if (m.presence == Presence::required) ok = fail_length(I, desc.name, count);
            else if constexpr (is_optional<typename std::tuple_element_t<I, std::tuple<Ms...>>::member_type>::value)
              (out.*(m.ptr)).reset();
            return;
          }
          if (!read_member(out, m)) {
            note_index(I);
            ok = false;
          }
        }(),
        ...);
  }(std::index_sequence_for<Ms...>{});
  return ok;
}

template <class E>
bool Reader::read_enum(E& out) {
  static const auto words = json_words(Tag<E>{});
  int form = begin_enum();
  if (form == 0) return false;
  std::string_view word;
  for (const auto& w : words) {
    if (w.word == key_) {
      out = w.value;
      word = w.word;
      break;
    }
  }
  // A null data pointer means that no word matched; a declared empty word would still have a
  // non-null one.
  if (word.data() == nullptr) {
    std::array<std::string_view, std::tuple_size_v<std::remove_cv_t<decltype(words)>>> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = words[i].word;
    return fail_unknown_variant(key_, names.data(), names.size());
  }
  if (form == 1) return true;
  if (!object_colon()) return false;
  if (!read_unit()) {
    note_key(word);
    return false;
  }
  return end_enum_object();
}

template <class T>
tl::expected<T, ReadError> Reader::run(Mode mode, T value) {
  bool ok = read(value);
  if (ok && mode == Mode::whole) ok = end_of_text();
  if (ok) return value;
  return tl::unexpected(take_error(mode));
}

template <class T, class... Ms>
void Writer::write_record(const T& v, const RecordDesc<T, Ms...>& desc) {
  begin_object();
  std::apply(
      [&](const auto&... m) {
        (
            [&] {
              const auto& x = v.*(m.ptr);
              if (m.omit_unset && detail::is_unset(x)) return;
              key(m.name);
              std::remove_cvref_t<decltype(m)>::codec::write(*this, x);
            }(),
            ...);
      },
      desc.members);
  end_object();
}

}  // namespace ostrel::json
