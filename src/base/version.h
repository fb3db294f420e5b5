#pragma once
// The program's own version and the oldest client version it serves.

#include <string_view>

namespace ostrel {

inline constexpr std::string_view kStoreVersion = "0.2.22";
inline constexpr std::string_view kOldestClient = "1.0.19";

}  // namespace ostrel
