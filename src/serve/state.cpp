#include "serve/state.h"

namespace ostrel::serve {

std::uint64_t ServeState::uploads_per_computer(std::string_view account) const {
    const std::uint64_t share = uploads_per_account();
    if (share <= 1) return share;
    // A registry that cannot be read leaves the computer the whole share: an upload that then
    // needs the registry is refused for it anyway.
    auto computers = registry->count_current_devices(account);
    return computers && *computers > 1 ? share - 1 : share;
}

}  // namespace ostrel::serve
