/*
 * Decides whether a computer may read beyond its own archives, and tells a refusal the same way
 * everywhere. require_archive_access finds the archive's owner and, for another computer's
 * archive, asks require_support and then require_same_group; the support routes call those two
 * directly. A refusal raises the shared refused_support count, logs a warning, leaves a note in
 * the registry and returns a 403 with a word for its cause. A registry failure is returned as a
 * store error, so it neither passes nor counts as a refusal.
 */
#include "api/support_reach.h"

#include <fmt/format.h>

#include "base/log.h"
#include "serve/state.h"
#include "text/quote.h"

namespace ostrel::api {

Checked<void> require_support(ServeState& state, std::string_view account, std::string_view caller,
                              std::string_view detail) {
    SupportUse use = state.registry->use_support(caller);
    if (use == SupportUse::Live) return {};
    // Only access that existed and ended is "lapsed"; any other state that is not live is
    // "required". A client can tell from the word whether to renew access or ask for it the first
    // time.
    std::string_view word = use == SupportUse::Ended ? "lapsed" : "required";
    std::string message =
        use == SupportUse::Ended
            ? "support access for this computer has ended - it was not used for half an hour, or it was closed. Ask "
              "for it again with the account's own sign-in to carry on."
            : "this computer may read its own archives and no other computer's. Reading another's takes support "
              "access, which is asked for with the account's own sign-in.";
    state.activity->refused_support.fetch_add(1);
    log_target("ostrel_store::api")->warn("the computer {} on {} was refused {}: support access {}", caller, account, detail, word);
    // The word is part of the noted detail, so a refusal for lapsed access and one for access
    // never granted are two different notes.
    state.registry->note_support_refusal(account, caller, fmt::format("{} - support access {}", detail, word));
    auto e = ApiError::of(403, std::move(message));
    e.support = word;
    return tl::unexpected(std::move(e));
}

std::string group_text(const DeviceRow& row) {
    return row.computer_group ? fmt::format("the group {}", *row.computer_group) : std::string("no group");
}

Checked<void> require_same_group(ServeState& state, std::string_view account, std::string_view caller,
                                 std::string_view other, std::string_view detail) {
    // A computer always reaches itself, so this passes without reading the registry.
    if (other == caller) return {};
    auto mine = state.registry->find_account_device(account, caller);
    if (!mine) return tl::unexpected(store_error_status(std::move(mine.error())));
    auto theirs = state.registry->find_account_device(account, other);
    if (!theirs) return tl::unexpected(store_error_status(std::move(theirs.error())));
    if (!*mine || !*theirs) return {};
    const DeviceRow& me = **mine;
    const DeviceRow& them = **theirs;
    // A support computer passes whatever the groups are. Only the caller's mark counts; a mark on
    // the other computer opens nothing.
    if (me.support_computer || me.computer_group == them.computer_group) return {};
    state.activity->refused_support.fetch_add(1);
    log_target("ostrel_store::api")->warn(
        "the computer {} on {} was refused {}: {} is in {}, and support access reaches the computers in the same group",
        caller, account, detail, text::escape_controls(other), text::escape_controls(group_text(them)));
    state.registry->note_support_refusal(account, caller, fmt::format("{} - in another group", detail));
    auto e = ApiError::of(403, fmt::format("this computer is in {}, and {} is in {}.  Support access reaches the "
                                           "computers in the same group, unless whoever runs the store marks this "
                                           "computer as a support computer.",
                                           group_text(me), other, group_text(them)));
    e.support = "group";
    return tl::unexpected(std::move(e));
}

Checked<void> require_archive_access(ServeState& state, std::string_view account, std::string_view caller,
                                     std::string_view set_id) {
    auto owner = state.registry->set_owner(account, set_id);
    if (!owner) return tl::unexpected(store_error_status(std::move(owner.error())));
    // The missing owner is tested first, since the comparison reads through the optional.
    if (!*owner || **owner == caller) return {};
    std::string detail = fmt::format("the archive {}, which another computer owns", set_id);
    // Support access is asked before the group, so a caller without it hears "required" or
    // "lapsed" and learns nothing about the other computer's group.
    if (auto ok = require_support(state, account, caller, detail); !ok) return ok;
    return require_same_group(state, account, caller, **owner, detail);
}

// Capital letters and dashes are refused, so a request has one spelling only: an id with "AB" in
// it fails where "ab" passes.
bool is_request_id(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace ostrel::api
