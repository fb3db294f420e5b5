#pragma once
// Whole numbers as the store's readers take them: one optional leading "+", then one or more
// ASCII digits and nothing else (no "-", no white space), within the type's range.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel::text {

[[nodiscard]] std::optional<std::uint64_t> read_plus_u64(std::string_view text);
[[nodiscard]] std::optional<std::uint32_t> read_plus_u32(std::string_view text);

// What a request's Content-Length declares, read as above with every byte visible ASCII.
// `size` is set when it fits 64 bits; `beyond_64_bits` when it is such a number but larger,
// which the body limit refuses though it names no size.
struct DeclaredLength {
    std::optional<std::uint64_t> size;
    bool beyond_64_bits = false;
};
[[nodiscard]] DeclaredLength read_declared_length(std::string_view value);

}  // namespace ostrel::text
