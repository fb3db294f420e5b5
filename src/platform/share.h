#pragma once
#include <string_view>

namespace ostrel::platform {

// Whether a folder lies on a network share. Here that is a path written as a share,
// `//host/...` or `\\host\...`; there are no drive letters to ask about.
[[nodiscard]] bool is_on_network_share(std::string_view path);

}  // namespace ostrel::platform
