// The client version floor: the oldest client this store serves, the versions computers
// report, and the computers turned away until they are updated.
#include <cctype>

#include <fmt/format.h>

#include "api/guards.h"
#include "base/log.h"
#include "notify/notifier.h"
#include "base/version.h"
#include "records/version.h"
#include "serve/state.h"
#include "time_words/time_words.h"

namespace ostrel::api {

namespace {

// A version older than the floor; one that does not read as a version never is.
bool older_than_floor(std::string_view version) {
    // Both sides must parse, so a floor that did not read as a version would turn nobody away. The
    // comparison is strict: a client exactly at the floor is served.
    auto v = parse_version(version);
    auto floor = parse_version(kOldestClient);
    return v && floor && *v < *floor;
}

}  // namespace

// Gives the reported version, trimmed, or nothing when it is absent or malformed. Callers take
// nothing as "no version reported", so an odd header is neither recorded nor refused. The narrow
// alphabet matters because the value goes unescaped into log lines, the registry and answers.
std::optional<std::string> client_version_header(const http::Headers& headers) {
    auto header = http::find_header(headers, "x-ostrel-version");
    if (!header) return std::nullopt;
    // A tab passes here only so that it can be trimmed from the ends: "\t1.4.0 " becomes "1.4.0",
    // while a blank or tab inside the value fails the alphabet check below.
    for (unsigned char c : *header)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    std::string_view v = *header;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    // The length is taken after trimming, so surrounding blanks do not count towards the 40.
    if (v.empty() || v.size() > 40) return std::nullopt;
    for (unsigned char c : v)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '+') return std::nullopt;
    return std::string(v);
}

// Records what a computer says it runs and lifts an earlier refusal once it is new enough. No
// failure here reaches the caller: each is logged and the request goes on.
void note_client_version(const http::Headers& headers, ServeState& state, std::string_view device_id) {
    auto version = client_version_header(headers);
    if (!version) return;
    // A false answer ends the call before the registry is touched.
    if (!state.activity->note_version_seen(device_id, *version)) return;
    auto log = log_target("ostrel_store::api");
    if (auto written = state.registry->set_device_version(device_id, *version); !written)
        log->warn("could not note that {} runs Ostrel {}: {}", device_id, *version, written.error().message());
    // A version still below the floor keeps its refusal on record; only one that passes goes on to
    // clear it.
    if (older_than_floor(*version)) return;
    auto cleared = state.registry->clear_refused_version(device_id);
    if (!cleared) {
        log->warn("could not clear the refusal of {}: {}", device_id, cleared.error().message());
        return;
    }
    // The activity's mark is dropped together with the registry's, since require_version_floor
    // asks the first before it writes the second.
    if (*cleared) {
        state.activity->forget_refusal(device_id);
        log->info("{} runs Ostrel {} now, and is served again", device_id, *version);
    }
}

// Refuses only a version that was reported and reads as older than the floor; a request without a
// usable version passes. Enrolment passes no device_id, as there is no computer yet to record the
// refusal against.
Checked<void> require_version_floor(const http::Headers& headers, ServeState& state,
                                    std::optional<std::string_view> device_id) {
    auto version = client_version_header(headers);
    if (!version || !older_than_floor(*version)) return {};
    // Two gates keep repeats quiet: the activity decides whether the registry is asked at all, and
    // the registry's answer whether the warning is logged. The refusal itself is returned either
    // way.
    if (device_id && state.activity->note_refusal_once(*device_id)) {
        auto log = log_target("ostrel_store::api");
        auto first = state.registry->note_refused_version(*device_id, *version);
        if (!first)
            log->warn("could not note that {} was turned away for running Ostrel {}: {}", *device_id, *version,
                      first.error().message());
        else if (*first)
            log->warn("{} runs Ostrel {}, older than this store serves ({}), and is turned away until it is updated",
                      *device_id, *version, kOldestClient);
    }
    auto e = ApiError::of(
        426, fmt::format("this store needs Ostrel {} or newer, and this computer runs Ostrel {}.  Nothing is backed up "
                         "or restored until it is updated: ask whoever runs the store to roll a release out to it, or "
                         "check for updates from Ostrel's tray icon.",
                         kOldestClient, *version));
    // Becomes the x-ostrel-needs header, so a client can act on the version without reading the
    // sentence.
    e.needs = kOldestClient;
    return tl::unexpected(std::move(e));
}

// From one day on, only whole days are told: 172,799 seconds is still "1 day", 172,800 is "2 days"
// and 200,000 is also "2 days".
std::string turned_away_age_words(std::uint64_t age) {
    if (age < 86'400) return time_words::duration_words(age);
    std::uint64_t days = age / 86'400;
    return fmt::format("{} day{}", days, age >= 172'800 ? "s" : "");
}

// Sends a notice for each computer refused for at least least_age seconds and returns how many
// were sent; 0 also stands for a registry that could not be read. Rows without a readable time are
// passed over. Nothing here marks a row as told, so a later call takes it up again while it stays
// refused.
std::uint64_t look_at_turned_away(const ServeState& state, std::uint64_t least_age) {
    auto rows = state.registry->refused_devices();
    if (!rows) {
        log_target("ostrel_store::api")->warn("could not look at the computers turned away: {}", rows.error().message());
        return 0;
    }
    std::int64_t now = state.activity->clock().seconds_since_1970();
    std::uint64_t told = 0;
    for (const auto& row : *rows) {
        if (!row.refused_since) continue;
        auto since = time_words::parse_stored_time(*row.refused_since);
        if (!since) continue;
        // The subtraction is unsigned, so a time at or after now must give 0 rather than wrap: now
        // 1000 and since 1600 is age 0, not a huge number.
        std::uint64_t age = now > 0 && static_cast<std::uint64_t>(now) > *since ? static_cast<std::uint64_t>(now) - *since : 0;
        if (age < least_age) continue;
        std::string name = state.accounts->account_name(row.account).value_or(row.account);
        std::string version = row.refused_version.value_or("?");
        notify::notify(notify::NotifyEvent::computer_outdated, fmt::format("{} ({})", row.label, name),
                     fmt::format("{} on {} has been trying to back up for {} but needs an Ostrel update to work with "
                                 "this store: Ostrel {} does not work with Ostrel Store {}, which serves Ostrel {} and "
                                 "newer.  Roll a release out to it from the Computers page.",
                                 row.label, name, turned_away_age_words(age), version, kStoreVersion, kOldestClient));
        ++told;
    }
    return told;
}

}  // namespace ostrel::api
