#pragma once
// The events the store tells its operator about. The numbering, names, descriptions and
// default recipients live with the settings (config/notify_choices.h), which read and write
// the `[notify]` table; this adds what delivery needs: titles and how long a repeat is held.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/notify_choices.h"

namespace ostrel::notify {

using config::NotifyEvent;
using config::NotifyChoices;
using config::Said;
using config::kNotifyEventCount;
using config::event_name;
using config::event_description;
using config::event_named;
using config::event_choice;
using config::choices_summary;
using config::parse_notify_section;
using config::notify_section_text;

// The fixed heading of a kind, 0 to 24.
[[nodiscard]] std::string_view event_title(NotifyEvent e);
// Their names, in the order given.
[[nodiscard]] std::vector<std::string_view> event_names(std::span<const NotifyEvent> events);
// The 22 events one can choose, in order.
[[nodiscard]] std::vector<NotifyEvent> choosable_events();
// Inserts or replaces the entry of the event's name.
void set_event_choice(NotifyChoices& choices, NotifyEvent e, Said said);
// How long a repeat of the same event and title is held back, in seconds; none: never.
[[nodiscard]] std::optional<std::uint64_t> hold_seconds(NotifyEvent e);

}  // namespace ostrel::notify
