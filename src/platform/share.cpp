#include "platform/share.h"

namespace ostrel::platform {

bool is_on_network_share(std::string_view path) {
    return path.size() >= 2 && ((path[0] == '/' && path[1] == '/') ||
                                (path[0] == '\\' && path[1] == '\\'));
}

}  // namespace ostrel::platform
