#pragma once
// What the running store knows only in memory: what each computer is doing now, the runs
// recorded lately, restores that ended and wait for the registry, uploads in flight and pack
// arrivals of the last minute per account, client versions seen and refusals told, the last
// health report, whether the root is away, and counters since start. Nothing is written to
// disk; a store started again starts from nothing.
//
// Invariants:
// 1. Every map and list sits behind its own mutex named by role; the only nesting is the
//    computers map's lock held while the closed restores' lock is taken, never the reverse.
// 2. Each operation holds one lock for a few map operations and does no input or output.
// 3. Counters are atomics that are only added to or swapped; `root_away_since` is 0 exactly
//    while the root can be reached, `disk_full_since` exactly while its disk takes writes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "records/chore.h"
#include "registry/registry.h"
#include "store/guarded.h"

namespace ostrel {

using SteadyTime = std::chrono::steady_clock::time_point;

// What one note says a computer did.
enum class ActivityKind : std::uint8_t {
    PackReceived = 0,     // a pack was stored; the amount is its bytes
    RunRecorded = 1,      // a run was recorded; amount 0
    RestoreRead = 2,      // a chunk of file data was read back; the amount is its bytes
    BookkeepingRead = 3,  // a chunk a run names in its manifest or references; its bytes
    Seen = 4,             // any other authenticated request; amount 0
};

// One computer heard from since the store started.
struct ComputerActivity {
    std::string account;
    std::string device_id;
    std::optional<std::string> set_id;
    SteadyTime last_active{};  // latest note other than Seen
    SteadyTime last_seen{};    // latest note of any kind
    std::optional<SteadyTime> backup_started;
    std::optional<SteadyTime> run_recorded_at;
    std::optional<SteadyTime> restore_started;
    std::uint64_t backup_bytes = 0;
    std::uint64_t backup_packs = 0;
    std::uint64_t restore_bytes = 0;
    std::uint64_t restore_chunks = 0;
    std::uint64_t restore_began = 0;  // seconds since 1970
    bool under_support = false;
    ActivityKind kind = ActivityKind::Seen;
};

// One recorded run, as the dashboard lists it.
struct RecentRun {
    std::string account;
    std::string device_id;
    std::string set_id;
    std::uint64_t recorded = 0;  // seconds since 1970
    std::uint64_t files = 0;
    std::uint64_t sent_bytes = 0;  // filled by note_run_recorded
    std::uint64_t sent_packs = 0;
    bool completed = false;
    bool operator==(const RecentRun&) const = default;
};

// FinishedRestore (an ended restore, in the shape of the registry's restores table) is the
// registry's own record.

enum class RootChange { Unchanged, WentAway, CameBack };
enum class FullChange { Unchanged, BecameFull, RoomAgain };

struct PackRateAnswer {
    bool refused = false;
    std::uint64_t wait_seconds = 0;  // for retry-after when refused
    bool operator==(const PackRateAnswer&) const = default;
};

class Activity;

// One upload of an account counted in flight; dropping it counts the upload out.
class UploadSlot {
public:
    UploadSlot(UploadSlot&& o) noexcept
        : activity_(std::exchange(o.activity_, nullptr)), account_(std::move(o.account_)) {}
    UploadSlot& operator=(UploadSlot&& o) noexcept;
    UploadSlot(const UploadSlot&) = delete;
    UploadSlot& operator=(const UploadSlot&) = delete;
    ~UploadSlot() { release(); }
    [[nodiscard]] const std::string& account() const { return account_; }
    // Counts the upload out now rather than at the drop; a second call does nothing.
    void release();

private:
    friend class Activity;
    UploadSlot(Activity* a, std::string account) : activity_(a), account_(std::move(account)) {}
    Activity* activity_;
    std::string account_;
};

class Activity {
public:
    using Counter = std::atomic<std::uint64_t>;

    // Every counter 0, every map empty, started now by `clock`, which must outlive it.
    explicit Activity(std::uint64_t writers, const Clock& clock = SystemClock::instance());
    Activity(const Activity&) = delete;
    Activity& operator=(const Activity&) = delete;

    // Counters since start, in the dashboard's order.
    Counter packs_received{0};
    Counter bytes_received{0};
    Counter chunks_served{0};
    Counter bytes_served{0};
    Counter runs_recorded{0};
    Counter refused_busy{0};
    Counter refused_over_the_minute{0};
    Counter& refused_rate = refused_over_the_minute;  // the dashboard's name for it
    Counter refused_computers{0};
    Counter refused_full{0};
    Counter refused_support{0};
    Counter restore_requests_left{0};
    Counter computers_enrolled{0};
    // The daily figures swap bytes_received and bytes_served into these.
    Counter received_at_last_row{0};
    Counter served_at_last_row{0};

    [[nodiscard]] SteadyTime started_at() const { return started_at_; }
    [[nodiscard]] std::uint64_t started_unix() const { return started_unix_; }
    [[nodiscard]] std::uint64_t writers() const { return writers_; }
    [[nodiscard]] const Clock& clock() const { return *clock_; }
    // Whole seconds since the Activity was made.
    [[nodiscard]] std::uint64_t uptime_seconds() const;

    // Computers.
    void note_activity(std::string_view account, std::string_view device_id, ActivityKind kind,
                       std::uint64_t amount);
    // Seen, then the computer's set_id is the set it listed or read runs of.
    void note_snapshot_read(std::string_view account, std::string_view device_id, std::string_view set_id);
    void note_chunk_read(std::string_view account, std::string_view device_id, std::uint64_t bytes,
                         bool bookkeeping, bool under_support);
    // Fills the run's sent bytes and packs from the computer's backup, then keeps it first
    // among the 50 recent runs.
    void note_run_recorded(RecentRun run);
    // Ends the computer's restore under way (support access closed); none when there is none.
    [[nodiscard]] std::optional<FinishedRestore> finish_restore(std::string_view device_id);
    // The closed restores in the order they ended, then those quiet for more than 600 s.
    [[nodiscard]] std::vector<FinishedRestore> take_finished_restores();
    // Newest first.
    [[nodiscard]] std::vector<RecentRun> recent_runs();
    [[nodiscard]] std::vector<ComputerActivity> computers_now();
    [[nodiscard]] std::optional<std::chrono::steady_clock::duration> since_last_seen(std::string_view device_id);

    // Uploads in flight per account; a limit of 0 means none. None when the account is at it.
    [[nodiscard]] std::optional<UploadSlot> take_upload_slot(std::string_view account, std::uint64_t limit);
    void release_upload_slot(UploadSlot& slot) { slot.release(); }

    // Packs let in during the last minute per account; a limit of 0 means none.
    [[nodiscard]] PackRateAnswer pack_rate_wait(std::string_view account, std::uint32_t limit);
    void note_pack_arrival(std::string_view account);

    // True for a first or changed version of the device.
    [[nodiscard]] bool note_version_seen(std::string_view device_id, std::string_view version);
    // True (and noted now) when the device's refusal was not told in the last 600 s.
    [[nodiscard]] bool refusal_due(std::string_view device_id);
    [[nodiscard]] bool note_refusal_once(std::string_view device_id) { return refusal_due(device_id); }
    void forget_refusal(std::string_view device_id);

    // The last health report, kept with the instant it was made.
    void keep_health(const HealthReport& report);
    // The kept report when it is younger than `greatest_age`.
    [[nodiscard]] std::optional<HealthReport> cached_health(std::chrono::steady_clock::duration greatest_age);

    // The root: 0 while it can be reached, else when it was found away (seconds since 1970).
    [[nodiscard]] std::uint64_t root_away_since() const { return root_away_since_.load(); }
    [[nodiscard]] RootChange note_root_reachable(bool reachable);
    // While the root is away because its marker names a newer format than this program reads:
    // that format; else 0.
    [[nodiscard]] std::uint32_t root_newer_format() const { return root_newer_format_.load(); }
    void note_root_newer_format(std::uint32_t found) { root_newer_format_.store(found); }
    // The root's disk: 0 while it takes writes, else when it was found full (seconds since 1970).
    [[nodiscard]] std::uint64_t disk_full_since() const { return disk_full_since_.load(); }
    [[nodiscard]] FullChange note_disk_full(bool full);

private:
    friend class UploadSlot;
    void release_slot(const std::string& account);
    // With the computers lock held: ends the entry's restore under way.
    std::optional<FinishedRestore> take_restore(ComputerActivity& entry);
    [[nodiscard]] std::uint64_t wall_seconds() const;

    using Less = std::less<>;
    const Clock* clock_;
    SteadyTime started_at_;
    std::uint64_t started_unix_;
    std::uint64_t writers_;
    std::atomic<std::uint64_t> root_away_since_{0};
    std::atomic<std::uint64_t> disk_full_since_{0};
    std::atomic<std::uint32_t> root_newer_format_{0};

    Guarded<std::map<std::string, ComputerActivity, Less>> computers_{"activity lock"};
    Guarded<std::deque<RecentRun>> recent_run_list_{"activity lock"};
    Guarded<std::vector<FinishedRestore>> closed_restores_{"activity lock"};
    Guarded<std::map<std::string, std::uint64_t, Less>> in_flight_{"in-flight lock"};
    Guarded<std::map<std::string, std::deque<SteadyTime>, Less>> recent_packs_{"recent packs lock"};
    Guarded<std::map<std::string, std::string, Less>> versions_{"versions lock"};
    Guarded<std::map<std::string, std::uint64_t, Less>> refusals_{"refusals lock"};
    Guarded<std::optional<std::pair<HealthReport, SteadyTime>>> health_cache_{"health lock"};
};

// An Activity for a serve run with `writers` writers.
[[nodiscard]] std::unique_ptr<Activity> new_activity(std::uint64_t writers,
                                                     const Clock& clock = SystemClock::instance());

}  // namespace ostrel
