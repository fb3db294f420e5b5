/*
 * Keeps one table of event names, defaults and descriptions, and answers from it what an event is
 * called, who hears of it, and what the settings file may say about it. The table is indexed by
 * the numeric value of NotifyEvent, so both must stay in the same order. A parsed table holds only
 * the events the file names, and event_choice fills in the rest from the defaults whenever it is
 * asked. The loops stop at kNotifyEventCount, which keeps the last three entries out of the file,
 * the summary and the name lookup.
 */
#include "config/notify_choices.h"

#include "text/unicode.h"

namespace ostrel::config {

namespace {

struct EventInfo {
    std::string_view name;
    // The default when the file is silent: true mails the operator, false mails nobody. An address
    // is never a default.
    bool to_operator;
    std::string_view description;
};

// Entry i describes the NotifyEvent whose value is i. A new event goes at the same place here and
// in the enum, before "test", with the array size and kNotifyEventCount raised to match; otherwise
// names and descriptions shift onto the wrong events.
constexpr std::array<EventInfo, 25> kEvents{{
    {"root_missing", true,
     "The folder the store keeps everything in cannot be reached - a NAS away, a disk gone.  "
     "Every computer is told to come back meanwhile."},
    {"root_back", true,
     "The root can be reached again after being away, and the store has opened everything "
     "afresh."},
    {"disk_low", true, "The volume the root is on has under a tenth free, or under ten gigabytes."},
    {"certificate_expiring", true,
     "The certificate the store serves has under two weeks to run and nothing has renewed it."},
    {"verification_failed", true,
     "The weekly verification found something missing or unreadable: bit rot, or a pack gone."},
    {"chore_overdue", true, "A weekly chore - collecting, verifying - has not run in ten days."},
    {"store_started", false,
     "The store started.  On a store that should never restart, the cheapest crash detector "
     "there is."},
    {"release_available", true,
     "The daily look at the archive found a release of the store or of Ostrel newer than what "
     "is here, and says whether it was taken into the releases folder, as the policies under "
     "Updating decide.  Said once a week per release."},
    {"store_updated", true,
     "With the store's policy under Updating at apply, the store put a newer release of itself "
     "in place at the hour set - or could not, or is holding one back because it would turn "
     "computers away."},
    {"store_moved", true,
     "A move of the store's data to another disk or share, asked for on the Maintenance page, "
     "has finished - or could not, and the store carries on from where it was.  Hours after it "
     "was asked for, on a large store."},
    {"account_added", false, "An account was added, from the page or through the provisioning API."},
    {"account_full", true,
     "An account has as much stored as its plan allows, and a backup was refused for it."},
    {"plan_expired", true,
     "An account's plan has ended and a backup was refused; what is there stays readable."},
    {"support_granted", true,
     "A person presented an account's own sign-in at a computer, which may now read the "
     "account's other computers' backups for a while."},
    {"restore_request", false,
     "One computer asked another on the account to restore something to it."},
    {"computer_enrolled", false, "A computer signed in to an account for the first time."},
    {"computer_replaced", true,
     "A computer signed in as the replacement for another, taking over its archives."},
    {"computer_signed_out", true,
     "A computer was signed out - by whoever runs the store, or at its own keyboard."},
    {"computer_quiet", true,
     "A computer that used to back up has not for several days.  Said once a week per "
     "computer."},
    {"computer_updated", false, "A computer took the release it was asked to, and is running it."},
    {"computer_update_failed", true,
     "A computer was asked to update and could not: the file did not check, or the installer "
     "did not take."},
    {"computer_outdated", true,
     "A computer has been turned away for a day for running an Ostrel older than this store "
     "serves, and backs up nothing until it is updated.  Said once a week per computer."},
    {"test", false, "A test."},
    {"welcome", false,
     "The welcome letter sent from the Accounts page to the person an account was made for: how "
     "to sign in, without the password."},
    {"letter_now", false,
     "An account's letter sent from its page, or the store's own from the Maintenance page, "
     "whatever the schedule says."},
}};

// There is no bounds check, so e must be one of the enum's named values. Unlike event_named, this
// also answers for test, welcome and letter_now.
const EventInfo& info(NotifyEvent e) { return kEvents[static_cast<std::size_t>(e)]; }

// Feeds the refusal of an unknown key, so it lists just the names that parse_notify_section would
// accept.
std::string event_names_joined() {
    std::string out;
    for (std::size_t i = 0; i < kNotifyEventCount; ++i) {
        if (i > 0) out += ", ";
        out += kEvents[i].name;
    }
    return out;
}

}  // namespace

std::string_view event_name(NotifyEvent e) { return info(e).name; }
std::string_view event_description(NotifyEvent e) { return info(e).description; }
bool event_default_is_operator(NotifyEvent e) { return info(e).to_operator; }

// A linear search over the first 22 entries, so "test" finds nothing although event_name can
// return it. The index found is itself the enum value.
std::optional<NotifyEvent> event_named(std::string_view name) {
    for (std::size_t i = 0; i < kNotifyEventCount; ++i) {
        if (kEvents[i].name == name) return static_cast<NotifyEvent>(i);
    }
    return std::nullopt;
}

Said event_choice(const NotifyChoices& choices, NotifyEvent e) {
    // The map is keyed by std::string and its default ordering takes no string_view, hence the
    // temporary string.
    auto it = choices.find(std::string(event_name(e)));
    if (it != choices.end()) return it->second;
    return event_default_is_operator(e);
}

// Counts the choices in effect, not the entries in the file. Empty choices give "17 of 22 events
// on, 0 to an address of their own", from the defaults alone; adding an address for store_started,
// which is off by default, makes it 18 and 1.
std::string choices_summary(const NotifyChoices& choices) {
    std::size_t on = 0;
    std::size_t own = 0;
    for (std::size_t i = 0; i < kNotifyEventCount; ++i) {
        Said s = event_choice(choices, static_cast<NotifyEvent>(i));
        if (const bool* b = std::get_if<bool>(&s)) {
            on += *b ? 1 : 0;
        } else {
            // An address counts in both totals, so the second number is a part of the first and
            // never exceeds it.
            ++on;
            ++own;
        }
    }
    return std::to_string(on) + " of " + std::to_string(kNotifyEventCount) + " events on, " +
           std::to_string(own) + " to an address of their own";
}

Worded<NotifyChoices> parse_notify_section(
    const std::map<std::string, Said>& table) {
    NotifyChoices out;
    for (const auto& [key, value] : table) {
        // Checked before the value, so a misspelt name is refused as unknown whatever it is set
        // to. The table is walked in key order, so with two bad entries the alphabetically first
        // one is reported, not the one higher up in the file.
        if (!event_named(key)) {
            return tl::unexpected(key + " is not an event this store knows.  The events are " +
                                  event_names_joined() + ".");
        }
        if (const bool* b = std::get_if<bool>(&value)) {
            out[key] = *b;
            continue;
        }
        std::string_view address = text::trim(std::get<std::string>(value));
        if (address.empty()) {
            // A blank address, or one of spaces alone, means nobody. Storing false rather than an
            // empty string matters because event_choice and choices_summary take any string as an
            // address to send to.
            out[key] = false;
        } else if (address.find('@') == std::string_view::npos) {
            return tl::unexpected(key + " = " + std::string(address) +
                                  " is not an address; it is true, false, or an address");
        } else {
            // The trimmed form is what is kept. Holding an @ is the only test an address has to
            // pass here.
            out[key] = std::string(address);
        }
    }
    return out;
}

std::string notify_section_text() {
    std::string out =
        "[notify]\n"
        "# Who is told, by mail, when something happens: false for nobody, true for the operator "
        "under\n"
        "# [mail], or an address for somebody else - the hardware people for the root being "
        "away, say.\n"
        "# The Notifications page edits these and shows what was sent.  Repeats are held: a full "
        "account\n"
        "# is said once a day, a quiet computer once a week.\n";
    // Each event becomes a comment line and a setting line, such as "store_started = false". The
    // description is written behind a single "# ", so it must not contain a line break, or its
    // second line would be read as TOML.
    for (std::size_t i = 0; i < kNotifyEventCount; ++i) {
        out += "# ";
        out += kEvents[i].description;
        out += '\n';
        out += kEvents[i].name;
        out += kEvents[i].to_operator ? " = true\n" : " = false\n";
    }
    return out;
}

}  // namespace ostrel::config
