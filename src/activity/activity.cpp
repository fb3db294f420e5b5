/*
 * Turns notes from request handling into per-computer state, running counters and per-account
 * limits. Notes about a computer go through note_activity, which opens and closes its backup and
 * restore; a restore it closes waits in a list until take_finished_restores collects it. Durations
 * are measured on the steady clock, while times meant to be shown or recorded come from the wall
 * clock. Upload slots and pack arrivals are kept per account, apart from the computers, so neither
 * needs the computers' lock.
 */
#include "activity/activity.h"

#include <algorithm>

namespace ostrel {

namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// A restore, or a backup, quiet for longer than this has ended.
constexpr auto kQuiet = seconds(600);
// The dashboard's list of recent runs.
constexpr std::size_t kRecentRuns = 50;
// A refusal is told at most once in this many seconds per computer.
constexpr std::uint64_t kRefusalEvery = 600;
// The window of the packs-per-minute limit.
constexpr auto kPackWindow = seconds(60);

// A wall clock set before 1970 reads as 0 instead of wrapping to a huge unsigned number.
std::uint64_t seconds_or_zero(const Clock& clock) {
    std::int64_t s = clock.seconds_since_1970();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Drops arrivals 60 s old or older (in whole seconds) from the front of the queue.
void trim_arrivals(std::deque<SteadyTime>& queue, SteadyTime now) {
    while (!queue.empty() && std::chrono::floor<seconds>(now - queue.front()) >= kPackWindow) queue.pop_front();
}

}  // namespace

// The slot held so far is counted out before the new one is taken over, or its upload would stay
// in flight for good. The self check keeps an assignment to itself from releasing the slot.
UploadSlot& UploadSlot::operator=(UploadSlot&& o) noexcept {
    if (this != &o) {
        release();
        activity_ = std::exchange(o.activity_, nullptr);
        account_ = std::move(o.account_);
    }
    return *this;
}

// The pointer is cleared before the call, and a moved-from slot has none, so an upload is counted
// out once. The pointer is not owning: the Activity must outlive its slots.
void UploadSlot::release() {
    if (activity_) std::exchange(activity_, nullptr)->release_slot(account_);
}

Activity::Activity(std::uint64_t writers, const Clock& clock)
    : clock_(&clock),
      started_at_(clock.steady_now()),
      started_unix_(seconds_or_zero(clock)),
      writers_(writers) {}

std::unique_ptr<Activity> new_activity(std::uint64_t writers, const Clock& clock) {
    return std::make_unique<Activity>(writers, clock);
}

std::uint64_t Activity::wall_seconds() const { return seconds_or_zero(*clock_); }

// Partial seconds are dropped, so 59.9 s of running gives 59.
std::uint64_t Activity::uptime_seconds() const {
    auto up = std::chrono::floor<seconds>(clock_->steady_now() - started_at_).count();
    return up < 0 ? 0 : static_cast<std::uint64_t>(up);
}

// restore_started alone marks a restore as under way. The totals are copied into the record before
// they are zeroed; set_id stays, since it belongs to the computer and not to one restore.
std::optional<FinishedRestore> Activity::take_restore(ComputerActivity& e) {
    if (!e.restore_started) return std::nullopt;
    e.restore_started.reset();
    FinishedRestore r{e.account, e.device_id,      e.set_id, e.restore_began, wall_seconds(),
                      e.restore_chunks, e.restore_bytes, e.under_support};
    e.under_support = false;
    e.restore_bytes = 0;
    e.restore_chunks = 0;
    return r;
}

// Seen updates only the account and last_seen, so a computer that merely makes requests does not
// keep an old backup or restore open.
void Activity::note_activity(std::string_view account, std::string_view device_id, ActivityKind kind,
                             std::uint64_t amount) {
    const SteadyTime now = clock_->steady_now();
    auto computers = computers_.lock();
    auto it = computers->find(device_id);
    if (it == computers->end()) {
        ComputerActivity fresh;
        fresh.account = std::string(account);
        fresh.device_id = std::string(device_id);
        fresh.last_active = now;
        fresh.last_seen = now;
        fresh.kind = kind;
        it = computers->emplace(std::string(device_id), std::move(fresh)).first;
    }
    ComputerActivity& e = it->second;
    e.account = std::string(account);
    e.last_seen = now;
    if (kind == ActivityKind::Seen) return;

    e.kind = kind;
    // Measured before last_active moves to now, or the gap would always be zero. A restore last
    // read at 0 s and read again at 601 s is closed here and a new one starts below; at exactly
    // 600 s it continues.
    const auto quiet = now - e.last_active;
    std::optional<FinishedRestore> ended;
    if (quiet > kQuiet) {
        e.backup_started.reset();
        e.backup_bytes = 0;
        ended = take_restore(e);
    } else if (kind == ActivityKind::PackReceived || kind == ActivityKind::RunRecorded) {
        // Sending a pack or recording a run shows the computer has gone back to backing up, which
        // ends its restore without waiting for the quiet time.
        ended = take_restore(e);
    }
    // Invariant 1: the closed restores' lock is taken under the computers' lock, never reversed.
    if (ended) closed_restores_.lock()->push_back(std::move(*ended));
    e.last_active = now;

    switch (kind) {
        case ActivityKind::PackReceived:
            if (!e.backup_started) {
                e.backup_started = now;
                e.backup_bytes = 0;
                e.backup_packs = 0;
            }
            e.backup_bytes += amount;
            e.backup_packs += 1;
            packs_received.fetch_add(1);
            bytes_received.fetch_add(amount);
            break;
        case ActivityKind::RunRecorded:
            // Only the start is cleared. The byte and pack totals stay for note_run_recorded to
            // copy, and the next pack starts them again from zero.
            e.backup_started.reset();
            e.run_recorded_at = now;
            runs_recorded.fetch_add(1);
            break;
        case ActivityKind::RestoreRead:
            if (!e.restore_started) {
                e.restore_started = now;
                e.restore_began = wall_seconds();
                e.under_support = false;
                e.restore_bytes = 0;
                e.restore_chunks = 0;
            }
            e.restore_bytes += amount;
            e.restore_chunks += 1;
            // File data read back counts in the served totals too; a bookkeeping read counts there
            // only and never starts a restore.
            [[fallthrough]];
        case ActivityKind::BookkeepingRead:
            chunks_served.fetch_add(1);
            bytes_served.fetch_add(amount);
            break;
        case ActivityKind::Seen:
            break;
    }
}

// note_activity takes the computers' lock itself, so it runs before the lock is taken here; it
// also makes sure the entry exists.
void Activity::note_snapshot_read(std::string_view account, std::string_view device_id, std::string_view set_id) {
    note_activity(account, device_id, ActivityKind::Seen, 0);
    auto computers = computers_.lock();
    if (auto it = computers->find(device_id); it != computers->end()) it->second.set_id = std::string(set_id);
}

void Activity::note_chunk_read(std::string_view account, std::string_view device_id, std::uint64_t bytes,
                               bool bookkeeping, bool under_support) {
    if (bookkeeping) {
        note_activity(account, device_id, ActivityKind::BookkeepingRead, bytes);
        return;
    }
    // The flag is set after this call because the first read of a restore clears it. Once set, it
    // stays until the restore ends, even if later reads come without support.
    note_activity(account, device_id, ActivityKind::RestoreRead, bytes);
    if (!under_support) return;
    auto computers = computers_.lock();
    if (auto it = computers->find(device_id); it != computers->end()) it->second.under_support = true;
}

void Activity::note_run_recorded(RecentRun run) {
    {
        // The inner scope gives up the computers' lock before the list's lock is taken, so the two
        // are never nested. For a computer without an entry, the run keeps the figures it came
        // with.
        auto computers = computers_.lock();
        if (auto it = computers->find(run.device_id); it != computers->end()) {
            run.sent_bytes = it->second.backup_bytes;
            run.sent_packs = it->second.backup_packs;
        }
    }
    auto runs = recent_run_list_.lock();
    runs->push_front(std::move(run));
    // New runs enter at the front, so the resize drops the oldest.
    if (runs->size() > kRecentRuns) runs->resize(kRecentRuns);
}

// The record goes to the caller only and is not added to the closed restores, so
// take_finished_restores will not return it again.
std::optional<FinishedRestore> Activity::finish_restore(std::string_view device_id) {
    auto computers = computers_.lock();
    auto it = computers->find(device_id);
    if (it == computers->end()) return std::nullopt;
    return take_restore(it->second);
}

std::vector<FinishedRestore> Activity::take_finished_restores() {
    const SteadyTime now = clock_->steady_now();
    std::vector<FinishedRestore> out;
    {
        // This lock is released before the computers' lock is taken; holding both in this order
        // could deadlock with note_activity. A restore closed between the two steps stays in the
        // list for the next call.
        auto closed = closed_restores_.lock();
        out = std::exchange(*closed, {});
    }
    auto computers = computers_.lock();
    for (auto& [id, e] : *computers) {
        // No later note may come to close a restore that was simply abandoned, so quiet ones are
        // ended here.
        if (e.restore_started && now - e.last_active > kQuiet) {
            if (auto r = take_restore(e)) out.push_back(std::move(*r));
        }
    }
    return out;
}

std::vector<RecentRun> Activity::recent_runs() {
    auto runs = recent_run_list_.lock();
    return {runs->begin(), runs->end()};
}

// Returns copies, ordered by device id, so the caller can work on them without holding the lock.
std::vector<ComputerActivity> Activity::computers_now() {
    auto computers = computers_.lock();
    std::vector<ComputerActivity> out;
    out.reserve(computers->size());
    for (const auto& [id, e] : *computers) out.push_back(e);
    return out;
}

std::optional<steady_clock::duration> Activity::since_last_seen(std::string_view device_id) {
    const SteadyTime now = clock_->steady_now();
    auto computers = computers_.lock();
    auto it = computers->find(device_id);
    if (it == computers->end()) return std::nullopt;
    return now - it->second.last_seen;
}

// The check and the count happen under one lock, so two uploads cannot both take the last place.
// With a limit of 2, a count of 1 is let in and a count of 2 is not. A limit of 0 still counts the
// upload.
std::optional<UploadSlot> Activity::take_upload_slot(std::string_view account, std::uint64_t limit) {
    auto flights = in_flight_.lock();
    auto it = flights->find(account);
    std::uint64_t count = it == flights->end() ? 0 : it->second;
    if (limit != 0 && count >= limit) return std::nullopt;
    if (it == flights->end()) {
        flights->emplace(std::string(account), 1);
    } else {
        it->second += 1;
    }
    return UploadSlot(this, std::string(account));
}

void Activity::release_slot(const std::string& account) {
    auto flights = in_flight_.lock();
    auto it = flights->find(account);
    if (it == flights->end()) return;
    // The last upload out removes the entry, so the map holds only accounts with uploads in
    // flight.
    if (it->second <= 1) {
        flights->erase(it);
    } else {
        it->second -= 1;
    }
}

// Only asks: the pack is counted when note_pack_arrival is called. Arrivals are in time order, so
// the front is the next to leave the window.
PackRateAnswer Activity::pack_rate_wait(std::string_view account, std::uint32_t limit) {
    if (limit == 0) return {};
    const SteadyTime now = clock_->steady_now();
    auto packs = recent_packs_.lock();
    auto it = packs->find(account);
    if (it == packs->end()) return {};
    trim_arrivals(it->second, now);
    if (it->second.size() < limit) return {};
    const auto age = now - it->second.front();
    const auto whole = std::chrono::floor<seconds>(age);
    // The time until the oldest arrival is 60 s old, in whole seconds rounded down and at least 1:
    // an age of 12 s gives 48, 12.3 s gives 59 - 12 = 47, and 59.5 s gives 0, raised to 1.
    std::int64_t wait = (age == whole ? 60 : 59) - whole.count();
    return {true, wait < 1 ? 1 : static_cast<std::uint64_t>(wait)};
}

void Activity::note_pack_arrival(std::string_view account) {
    const SteadyTime now = clock_->steady_now();
    auto packs = recent_packs_.lock();
    auto it = packs->find(account);
    if (it == packs->end()) it = packs->emplace(std::string(account), std::deque<SteadyTime>{}).first;
    // Trimming here as well keeps the queue to one minute of arrivals for accounts without a
    // limit, where pack_rate_wait returns before it trims.
    trim_arrivals(it->second, now);
    it->second.push_back(now);
}

bool Activity::note_version_seen(std::string_view device_id, std::string_view version) {
    auto versions = versions_.lock();
    auto it = versions->find(device_id);
    if (it != versions->end()) {
        if (it->second == version) return false;
        it->second = std::string(version);
        return true;
    }
    versions->emplace(std::string(device_id), std::string(version));
    return true;
}

bool Activity::refusal_due(std::string_view device_id) {
    const std::uint64_t now = wall_seconds();
    auto refusals = refusals_.lock();
    auto it = refusals->find(device_id);
    if (it != refusals->end()) {
        // A clock set back gives 0 instead of wrapping. Refusals held back do not move the stored
        // time: one told at 1000 is silent at 1599 and told again at 1600.
        std::uint64_t since = now > it->second ? now - it->second : 0;
        if (since < kRefusalEvery) return false;
        it->second = now;
        return true;
    }
    refusals->emplace(std::string(device_id), now);
    return true;
}

// Makes the device's next refusal due at once, however recent the last one was.
void Activity::forget_refusal(std::string_view device_id) {
    auto refusals = refusals_.lock();
    if (auto it = refusals->find(device_id); it != refusals->end()) refusals->erase(it);
}

void Activity::keep_health(const HealthReport& report) {
    *health_cache_.lock() = std::make_pair(report, clock_->steady_now());
}

std::optional<HealthReport> Activity::cached_health(steady_clock::duration greatest_age) {
    const SteadyTime now = clock_->steady_now();
    auto cache = health_cache_.lock();
    // A report exactly greatest_age old is already too old, so an age of zero never returns one.
    if (!*cache || now - (*cache)->second >= greatest_age) return std::nullopt;
    return (*cache)->first;
}

// Reports only the change: repeated calls with the same answer return Unchanged and keep the time
// the root was first found away.
RootChange Activity::note_root_reachable(bool reachable) {
    const std::uint64_t away = root_away_since_.load();
    if (reachable && away != 0) {
        root_away_since_.store(0);
        return RootChange::CameBack;
    }
    if (!reachable && away == 0) {
        std::int64_t now = clock_->seconds_since_1970();
        // 0 is reserved for a reachable root, so a clock at or before 1970 is stored as 1.
        root_away_since_.store(now <= 0 ? 1 : static_cast<std::uint64_t>(now));
        return RootChange::WentAway;
    }
    return RootChange::Unchanged;
}

// Works as note_root_reachable does, with the sense turned round: true is the bad state here, and
// the stored time is when the disk was first found full.
FullChange Activity::note_disk_full(bool full) {
    const std::uint64_t since = disk_full_since_.load();
    if (!full && since != 0) {
        disk_full_since_.store(0);
        return FullChange::RoomAgain;
    }
    if (full && since == 0) {
        std::int64_t now = clock_->seconds_since_1970();
        disk_full_since_.store(now <= 0 ? 1 : static_cast<std::uint64_t>(now));
        return FullChange::BecameFull;
    }
    return FullChange::Unchanged;
}

}  // namespace ostrel
