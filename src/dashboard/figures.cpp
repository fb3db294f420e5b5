/*
 * Adds up a store overview into the figures that the dashboard, the letters and the daily history
 * use. sum_store_figures walks accounts, their computers and their archives, and
 * record_daily_figures saves its totals as a row together with the traffic since the previous
 * call. computers_contact_summary answers for a single computer with the same limits for a recent
 * run and for being online. Those two accept a null Activity, but record_daily_figures needs one,
 * because its traffic counters live there.
 */
#include <chrono>

#include "dashboard/dashboard.h"
#include "describe/describe.h"
#include "platform/space.h"
#include "report/overview.h"
#include "serve/state.h"
#include "time_words/time_words.h"

namespace ostrel::dashboard {

namespace {

// Compared with a strict less-than, so an age of exactly 86,400 seconds still counts.
constexpr std::uint64_t kRecent = 86'401;  // a run younger than this is within the day
constexpr auto kOnline = std::chrono::seconds(90);

std::int64_t now_seconds() { return SystemClock::instance().seconds_since_1970(); }

// Age of a stored time; none when it does not read. A clock before 1970 makes every age 0.
std::optional<std::uint64_t> age_of(const std::optional<std::string>& stored, std::int64_t now) {
    if (!stored) return std::nullopt;
    auto t = time_words::parse_stored_time(*stored);
    if (!t) return std::nullopt;
    // A stored time ahead of the clock also gives 0; the unsigned subtraction below would wrap to
    // a huge age.
    if (now < 0 || static_cast<std::uint64_t>(now) <= *t) return 0;
    return static_cast<std::uint64_t>(now) - *t;
}

// Without an activity, or for a device it has not seen, the answer is false. Exactly 90 seconds
// still counts as online.
bool online(Activity* activity, const std::string& device) {
    if (!activity) return false;
    auto since = activity->since_last_seen(device);
    return since && *since <= kOnline;
}

std::string where_of(const report::ComputerOverview& c, const std::string& account) {
    return c.group ? *c.group + ", " + account : account;
}

void count_archive(StoreFigures& f, const report::ArchiveOverview& a) {
    f.archives += 1;
    f.runs += a.runs;
    if (a.described) {
        // A negative size adds 0, but the archive is still counted as described.
        f.described_bytes += static_cast<std::uint64_t>(*a.described < 0 ? 0 : *a.described);
        f.described_archives += 1;
    }
}

}  // namespace

StoreFigures sum_store_figures(const report::StoreOverview& overview, Activity* activity, const fs::path& root) {
    StoreFigures f;
    std::int64_t now = now_seconds();
    for (const auto& a : overview.accounts) {
        if (a.has_credential)
            f.accounts += 1;
        else
            f.accounts_without_credential.push_back(a.name);
        f.chunks += static_cast<std::uint64_t>(a.chunks);
        f.bytes += static_cast<std::uint64_t>(a.bytes);
        if (a.quota_bytes) {
            f.plan_bytes += static_cast<std::uint64_t>(*a.quota_bytes < 0 ? 0 : *a.quota_bytes);
            // Nine tenths of the quota in whole numbers: with a quota of 1,000, 900 bytes is
            // listed and 899 is not. A quota of 0 counts as a plan but is not listed.
            if (*a.quota_bytes > 0 && a.bytes * 10 >= *a.quota_bytes * 9)
                f.nearly_full.push_back({a.name, a.bytes, *a.quota_bytes});
        } else {
            f.accounts_without_plan += 1;
        }
        f.waste += a.waste.size();
        for (const auto& c : a.computers) {
            // Tested before revocation, so a computer that is both superseded and revoked is not
            // counted as signed out. Both kinds are skipped with their archives, though the
            // account's chunks and bytes above are added whole.
            if (c.superseded_at) continue;
            if (c.revoked_at) {
                f.signed_out += 1;
                continue;
            }
            f.computers += 1;
            if (online(activity, c.device_id)) f.online += 1;
            // Up to date means at least one archive and a recent, readable last run for every one
            // of them.
            bool fresh = !c.archives.empty();
            for (const auto& ar : c.archives) {
                auto age = age_of(ar.last_run, now);
                if (!age || *age >= kRecent) fresh = false;
            }
            if (fresh) f.up_to_date += 1;
            // A computer that is both turned away and quiet is listed once, as turned away.
            if (c.refused_version)
                f.turned_away.push_back({where_of(c, a.name), c.label, *c.refused_version, c.refused_days.value_or(0)});
            else if (c.quiet)
                f.quiet.push_back({where_of(c, a.name), c.label, c.days_since_run.value_or(0)});
            for (const auto& ar : c.archives) count_archive(f, ar);
        }
        for (const auto& ar : a.unowned) count_archive(f, ar);
    }
    // When the volume cannot be measured, the free and total figures keep their initial state.
    if (auto space = platform::disk_free_space(root)) {
        f.free_bytes = space->free;
        f.total_bytes = space->total;
    }
    return f;
}

// The run age kept is that of the most recent readable run. Archives without one count in the
// total and nowhere else.
ComputerContact computers_contact_summary(Activity* activity, const report::ComputerOverview& c) {
    ComputerContact out;
    out.archives = c.archives.size();
    std::int64_t now = now_seconds();
    for (const auto& ar : c.archives) {
        auto age = age_of(ar.last_run, now);
        if (!age) continue;
        if (*age < kRecent) out.recent_archives += 1;
        if (!out.ran || *age < *out.ran) out.ran = *age;
    }
    if (activity) {
        if (auto since = activity->since_last_seen(c.device_id)) {
            out.heard = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*since).count());
            out.state = *since <= kOnline ? ContactState::Online : ContactState::Offline;
        }
    }
    return out;
}

Result<void> record_daily_figures(const serve::ServeState& state, const fs::path& root) {
    auto overview = report::look_over_store(root, *state.accounts, state.chunk_store,
                                            *state.registry, 30, false);
    // Leaving before the exchanges below keeps the traffic marks where they were, so those bytes
    // fall to a later row.
    if (!overview) return tl::unexpected(overview.error().to_error());
    StoreFigures f = sum_store_figures(*overview, state.activity.get(), root);
    Activity& act = *state.activity;
    std::uint64_t in = act.bytes_received.load();
    std::uint64_t out = act.bytes_served.load();
    // The mark is set to the value already loaded, not to a fresh reading, so bytes that arrive in
    // between belong to the next row. With a counter at 500 and an old mark of 300, this row gets
    // 200.
    std::uint64_t in_before = act.received_at_last_row.exchange(in);
    std::uint64_t out_before = act.served_at_last_row.exchange(out);
    DailyFigures row;
    row.accounts = f.accounts;
    row.computers = f.computers;
    row.archives = f.archives;
    row.runs = f.runs;
    row.chunks = f.chunks;
    row.bytes = f.bytes;
    row.free_bytes = f.free_bytes;
    // Keeps the unsigned difference from wrapping if the mark is ahead of the value loaded here.
    row.bytes_in = in > in_before ? in - in_before : 0;
    row.bytes_out = out > out_before ? out - out_before : 0;
    std::int64_t now = now_seconds();
    auto written = state.registry->record_daily(describe::local_date_text(now < 0 ? 0 : now), row);
    if (!written) return tl::unexpected(written.error().to_error());
    return {};
}

}  // namespace ostrel::dashboard
