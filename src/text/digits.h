#pragma once
// Whole numbers as the store's readers take them: one optional leading "+", then one or more
// ASCII digits and nothing else (no "-", no white space), within the type's range.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel::text {

[[nodiscard]] std::optional<std::uint64_t> read_plus_u64(std::string_view text);
[[nodiscard]] std::optional<std::uint32_t> read_plus_u32(std::string_view text);

}  // namespace ostrel::text
