#pragma once
// The events the store can tell its operator about by mail, and the choices of the
// `[notify]` table: for each event, nobody, the operator, or an address of its own.
// The settings need these to read and check the file, to show the choices and to write the
// default file; the notifications themselves build on them.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "base/error.h"

namespace ostrel::config {

// The 22 events, in their fixed order, then the three kinds that share the numbering but
// are never chosen in the file.
enum class NotifyEvent : std::uint8_t {
    root_missing,
    root_back,
    disk_low,
    certificate_expiring,
    verification_failed,
    chore_overdue,
    store_started,
    release_available,
    store_updated,
    store_moved,
    account_added,
    account_full,
    plan_expired,
    support_granted,
    restore_request,
    computer_enrolled,
    computer_replaced,
    computer_signed_out,
    computer_quiet,
    computer_updated,
    computer_update_failed,
    computer_outdated,
    test,
    welcome,
    letter_now,
};

// How many events a `[notify]` table may name.
inline constexpr std::size_t kNotifyEventCount = 22;

// One `[notify]` entry: false (nobody), true (the operator), or an address.
using Said = std::variant<bool, std::string>;

// Event name to choice, in ascending order of the name; only the events the file names.
using NotifyChoices = std::map<std::string, Said>;

[[nodiscard]] std::string_view event_name(NotifyEvent e);
// The one-line description: the comment above its entry in the default file.
[[nodiscard]] std::string_view event_description(NotifyEvent e);
// Whether the event goes to the operator when the choices do not name it.
[[nodiscard]] bool event_default_is_operator(NotifyEvent e);
// The event of one of the 22 names, matched exactly.
[[nodiscard]] std::optional<NotifyEvent> event_named(std::string_view name);

// The choice in effect for an event: the file's, else its default.
[[nodiscard]] Said event_choice(const NotifyChoices& choices, NotifyEvent e);

// "{n} of 22 events on, {m} to an address of their own".
[[nodiscard]] std::string choices_summary(const NotifyChoices& choices);

// Reads the `[notify]` table as the file gives it (entries in ascending key order):
// the choices, or the reason for the first bad entry.
[[nodiscard]] Worded<NotifyChoices> parse_notify_section(
    const std::map<std::string, Said>& table);

// The `[notify]` section of the default settings file, ending with a line break.
[[nodiscard]] std::string notify_section_text();

}  // namespace ostrel::config
