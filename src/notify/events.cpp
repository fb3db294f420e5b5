/*
 * Gives the titles and holding times of events, lists their names, and edits the operator's
 * choices by event name. Titles and holding times come from one constant table indexed by the
 * event's number, so its rows must follow the numbering of NotifyEvent.
 */
#include "notify/events.h"

#include <array>
#include <string>

namespace ostrel::notify {

namespace {

struct Kind {
    std::string_view title;
    std::uint64_t held;  // 0: not held
};

// A row inserted or moved without the same change in NotifyEvent shifts the titles and holds after
// it. Holds are in seconds: 600 is ten minutes, 86,400 a day and 604,800 a week.
constexpr std::array<Kind, 25> kKinds{{
    {"The root cannot be reached", 600},
    {"The root can be reached again", 600},
    {"Disk space is low", 86'400},
    {"The certificate is running out", 86'400},
    {"Verification found a problem", 86'400},
    {"A chore is overdue", 86'400},
    {"The store started", 0},
    {"A newer release is at the archive", 604'800},
    {"The store updated itself", 86'400},
    {"The store's data was moved", 0},
    {"An account was added", 0},
    {"An account is full", 86'400},
    {"A plan has ended", 86'400},
    {"Support access was granted", 0},
    {"A restore was asked of another computer", 0},
    {"A computer signed in", 0},
    {"A computer took over from another", 0},
    {"A computer was signed out", 0},
    {"A computer has gone quiet", 604'800},
    {"A computer was updated", 0},
    {"A computer could not be updated", 0},
    {"A computer needs a newer Ostrel", 604'800},
    {"A test from the Notifications page", 0},
    {"A welcome letter to a new account", 0},
    {"A letter sent by hand", 0},
}};

}  // namespace

std::string_view event_title(NotifyEvent e) { return kKinds[static_cast<std::size_t>(e)].title; }

std::vector<std::string_view> event_names(std::span<const NotifyEvent> events) {
    std::vector<std::string_view> out;
    out.reserve(events.size());
    for (NotifyEvent e : events) out.push_back(event_name(e));
    return out;
}

std::vector<NotifyEvent> choosable_events() {
    std::vector<NotifyEvent> out;
    // With a count of 22 this gives 0 to 21, which leaves out the last three rows: the test and
    // the two letters.
    for (std::size_t i = 0; i < kNotifyEventCount; ++i) out.push_back(static_cast<NotifyEvent>(i));
    return out;
}

void set_event_choice(NotifyChoices& choices, NotifyEvent e, Said said) {
    choices[std::string(event_name(e))] = std::move(said);
}

std::optional<std::uint64_t> hold_seconds(NotifyEvent e) {
    std::uint64_t held = kKinds[static_cast<std::size_t>(e)].held;
    // No value tells delivery to skip both the hold check and the marking.
    if (held == 0) return std::nullopt;
    return held;
}

}  // namespace ostrel::notify
