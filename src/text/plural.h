#pragma once
// The plural ending every count in the store's texts takes.

#include <cstdint>

namespace ostrel::text {

// "s" unless the number is exactly 1.
[[nodiscard]] constexpr const char* plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

}  // namespace ostrel::text
