#pragma once
// The program's own version, the oldest client version it serves, and where the maker's
// releases are kept (the release feed's default, and where an operator finds an older release).

#include <string_view>

namespace ostrel {

// OSTREL_STORE_VERSION gives a build another version, as the service check's second build
// needs one to update to and to go back from.
#ifdef OSTREL_STORE_VERSION
inline constexpr std::string_view kStoreVersion = OSTREL_STORE_VERSION;
#else
inline constexpr std::string_view kStoreVersion = "0.2.22";
#endif
inline constexpr std::string_view kOldestClient = "1.0.19";
inline constexpr std::string_view kReleaseArchive = "https://releases.ostrel.example/";

}  // namespace ostrel
