#pragma once
// The shared state of one running store, built once per serve run after the root and the
// registry are open, and shared by reference count with the client API router, every
// background task and the settings page. No member is replaced once built; what changes while
// serving changes inside a member, under that member's own locks (the chunk store's open
// accounts, the registry, the accounts, the activity, the semaphores), which is why the two
// held by value are `mutable`. Each setting is kept once, in `settings`; the named members
// below it are views of it. Beside it, the process-wide flags and the count they are read with.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/handle.h"
#include "activity/activity.h"
#include "base/permits.h"
#include "config/effective.h"
#include "records/retention.h"
#include "registry/registry.h"
#include "store/root.h"
#include "text/values.h"

namespace ostrel::serve {

namespace fs = std::filesystem;

// Set when the stop grace begins and never cleared again in that process but by a serve
// run that has bound its client listener. Read by the client API's stopping answer.
inline std::atomic<bool> stopping_flag{false};
// Set only while a data move closes the store to computers for its last pass.
inline std::atomic<bool> moving_flag{false};
// Client requests being handled (all but /v1/ping): raised by the client API before it reads
// `moving_flag` and lowered when the request's work ends or is dropped, so that a data move
// that sets the flag and then waits for this to reach 0 never overlaps a request it did not see.
inline std::atomic<std::uint64_t> requests_in_flight{0};
// Set from a data move's start to its end, whatever its stage: copying with the store serving
// as well as the last pass under the moving flag.
inline std::atomic<bool> move_under_way_flag{false};
[[nodiscard]] inline bool is_stopping() { return stopping_flag.load(std::memory_order_relaxed); }
[[nodiscard]] inline bool is_moving() { return moving_flag.load(std::memory_order_relaxed); }
[[nodiscard]] inline bool is_move_under_way() { return move_under_way_flag.load(std::memory_order_relaxed); }

// When a background task passes over its turn for a data move: while the store is closed for
// the last pass (most tasks); then and for the whole of the copying too (the look at the
// release feed); or for the whole of a move but not for the moving flag alone, a move being
// under way whenever the flag is set (the staged store update, which must not replace the
// program under a move).
enum class SkipsTurn : std::uint8_t { while_moving, while_moving_or_move, while_move_under_way };
[[nodiscard]] inline bool turn_skipped(SkipsTurn rule, bool moving, bool move_under_way) {
    switch (rule) {
        case SkipsTurn::while_moving: return moving;
        case SkipsTurn::while_moving_or_move: return moving || move_under_way;
        case SkipsTurn::while_move_under_way: return move_under_way;
    }
    return true;
}
[[nodiscard]] inline bool turn_skipped(SkipsTurn rule) { return turn_skipped(rule, is_moving(), is_move_under_way()); }

// What ServeState::chunk_answers shares out.
inline constexpr std::uint64_t kChunkAnswerBytes = 256ull * 1024 * 1024;

// The stop grace, in milliseconds; nothing changes it.
inline constexpr std::uint64_t kStopGraceMillis = 10'000;

struct ServeState {
    // The serve run's own constructor; the rest of the members follow from the settings.
    ServeState(config::ServeSettings settings, ChunkStore chunk_store, std::unique_ptr<Registry> registry,
               std::shared_ptr<accounts::Accounts> accounts, std::unique_ptr<Activity> activity,
               std::optional<fs::path> served_certificate, RetentionPolicy retention, bool on_share)
        : settings(std::move(settings)),
          chunk_store(std::move(chunk_store)),
          registry(std::move(registry)),
          accounts(std::move(accounts)),
          activity(std::move(activity)),
          writers_semaphore(this->settings.writers),
          uploads_semaphore(this->settings.uploads),
          on_share(on_share),
          home(config::home_folder(this->settings)),
          served_certificate(std::move(served_certificate)),
          feed(this->settings.feed && !this->settings.feed->empty() ? this->settings.feed : std::nullopt),
          retention(retention) {}
    ServeState(const ServeState&) = delete;
    ServeState& operator=(const ServeState&) = delete;

    // The store and TLS settings in effect, whole.
    const config::ServeSettings settings;

    mutable ChunkStore chunk_store;
    const std::unique_ptr<Registry> registry;
    const std::shared_ptr<accounts::Accounts> accounts;
    const std::unique_ptr<Activity> activity;
    // Tried, never waited for.
    mutable Permits writers_semaphore;
    mutable Permits uploads_semaphore;
    // The uploads permits each account holds: at most its share of them, so that one account's
    // computers never take every place.
    mutable KeyedCounts uploads_by_account;
    // The same per computer (by device id), within its account's share.
    mutable KeyedCounts uploads_by_computer;
    // The memory that chunks read and checked whole may hold together until each computer has
    // taken its answer (a chunk is at most 64 MiB, so any one fits alone).
    mutable Budget chunk_answers{kChunkAnswerBytes};
    // The least rate a pack's body must keep up while it holds an uploads permit, judged since
    // its last piece once the grace has passed: at 4 KiB a second a body that brings no piece
    // of 256 KiB for 64 s gives its permit back for others to use. Tests shorten the grace.
    struct PackPace {
        std::chrono::milliseconds grace{15'000};
        std::uint64_t bytes_per_second = 4 * 1024;
    };
    PackPace pack_pace;

    const bool on_share;
    const fs::path home;
    // The certificate file served (named or own); none with plain HTTP.
    const std::optional<fs::path> served_certificate;
    const std::optional<std::string> feed;  // none when blank
    const RetentionPolicy retention;

    // Views of `settings`, by the names the store reads them by.
    const fs::path& root = settings.root;
    const std::optional<std::string>& name = settings.name;
    const std::optional<std::string>& provisioning_key_sha256 = settings.provisioning_key_sha256;  // lower-case hex
    const std::uint64_t& writers = settings.writers;
    const std::uint64_t& writers_per_account = settings.writers_per_account;  // 0: no limit
    const std::uint64_t& uploads = settings.uploads;
    const std::uint32_t& packs_per_minute = settings.packs_per_minute;  // 0: no limit
    const std::uint64_t& max_pack_mb = settings.max_pack_mb;
    const bool& hosted = settings.hosted;
    const bool& clients_may_self_update = settings.clients_may_self_update;
    const text::UpdatePolicy& update_store = settings.update_store;
    const text::UpdatePolicy& update_clients = settings.update_clients;

    // How many uploads permits one account may hold: writers_per_account where set, else half.
    [[nodiscard]] std::uint64_t uploads_per_account() const {
        const std::uint64_t half = std::max<std::uint64_t>(1, uploads / 2);
        return writers_per_account ? std::min(writers_per_account, std::max<std::uint64_t>(uploads, 1)) : half;
    }

    // How many of its account's uploads permits one computer may hold: all of the account's
    // share while it is the account's only computer, else one fewer, so that the place another
    // computer of the account asks for is never held by this one. Reads the registry.
    [[nodiscard]] std::uint64_t uploads_per_computer(std::string_view account) const;

    // The accounts file's path; none when the store was started from credentials in memory.
    [[nodiscard]] std::optional<fs::path> accounts_file() const {
        if (!accounts || accounts->path().empty()) return std::nullopt;
        return accounts->path();
    }
    // When the root went away, seconds since 1970; 0 while it can be reached.
    [[nodiscard]] std::uint64_t root_away_since() const { return activity->root_away_since(); }

    // The client listener, while it serves the store's own certificate, takes up the pair's
    // files as they are now (a new certificate made on the settings page) for every new
    // connection, answering the fingerprint it serves from then on. None: no listener serves
    // the own pair, and a new one is served at the next start.
    using CertificateTaker = std::function<Result<std::string>()>;
    void set_certificate_taker(CertificateTaker taker) const {
        std::lock_guard lock(certificate_taker_lock_);
        certificate_taker_ = std::move(taker);
    }
    [[nodiscard]] std::optional<Result<std::string>> take_up_certificate() const {
        CertificateTaker taker;
        {
            std::lock_guard lock(certificate_taker_lock_);
            taker = certificate_taker_;
        }
        if (!taker) return std::nullopt;
        return taker();
    }

private:
    mutable std::mutex certificate_taker_lock_;  // "certificate taker lock"
    mutable CertificateTaker certificate_taker_;
};

}  // namespace ostrel::serve
