#pragma once
// The registry of computers: `devices.db` in the data root. It keeps every computer enrolled
// in each account, the owner of each archive, support access, restore requests and finished
// restores, the client update offered to each computer, the mail wishes of accounts and
// computers, and one row of store figures a day.
//
// One `Registry` per store run or command. Every operation holds the "registry lock" from its
// first statement to its last, so the operations of one process never overlap; other
// processes wait up to the 5-second busy timeout. Times are stored as decimal seconds since
// 1970 (`stored_now`), read from the clock the registry was opened with.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "db/db.h"
#include "records/chore.h"
#include "records/device_row.h"
#include "schedule/schedule.h"
#include "store/error.h"
#include "store/guarded.h"
#include "text/values.h"

namespace ostrel {

// ---- Computers

// What a presented credential finds.
struct CredentialState {
    enum class Kind { Active, Replaced, Revoked };
    Kind kind = Kind::Active;
    std::string device_id;
    std::string account;        // Active
    std::string superseded_by;  // Replaced
    std::string revoked_at;     // Revoked
    bool operator==(const CredentialState&) const = default;
};

// A new computer's id and its credential, which is shown this once and kept only as a hash.
struct Enrolled {
    std::string device_id;
    std::string credential;
};
// Enrolment refused: the account already has `current` computers and its plan allows `limit`.
struct OverLimit {
    std::uint64_t current = 0;
    std::uint32_t limit = 0;
};
using EnrollOutcome = std::variant<Enrolled, OverLimit>;

// What a sign-out did, with the computer's row as it stands after it.
struct SignOutOutcome {
    enum class Kind { SignedOut, AlreadyReplaced, AlreadySignedOut };
    Kind kind = Kind::SignedOut;
    DeviceRow row;
};

// A computer and the ones it replaced, the one it replaced directly first.
struct ReplacementChain {
    DeviceRow head;
    std::vector<DeviceRow> replaced;
};

// ---- Support access

enum class SupportUse { Live, Ended, Never };

// One live grant, kept in memory only.
struct LiveSupport {
    std::int64_t row_id = 0;
    std::uint64_t reads = 0;
    std::chrono::steady_clock::time_point last_use;
    std::chrono::steady_clock::time_point last_written;
};

struct SupportAccessRow {
    std::string account;
    std::string device_id;
    std::string label;
    std::string kind;  // "granted" or "refused"
    std::string began;
    std::optional<std::string> last_used;
    std::optional<std::string> ended;
    std::optional<std::string> ended_why;
    std::int64_t reads = 0;
    std::optional<std::string> detail;
    bool operator==(const SupportAccessRow&) const = default;
};

// ---- Restore requests and finished restores

struct RestoreRequestRow {
    std::string id;
    std::string account;
    std::string from_device;
    std::string from_label;
    std::string to_device;
    std::string to_label;
    std::string created;
    std::string sealed;
    std::string state;  // waiting, taken, done, failed, refused, withdrawn, expired
    std::optional<std::string> taken;
    std::optional<std::string> finished;
    std::optional<std::int64_t> files;
    std::optional<std::int64_t> failed;
    std::optional<std::string> result;
    bool operator==(const RestoreRequestRow&) const = default;
};

struct RequestReportOutcome {
    enum class Kind { Recorded, NoSuchRequest, AlreadyInState };
    Kind kind = Kind::Recorded;
    std::string state;  // AlreadyInState: the state the request is in
};

// A restore a computer finished reading, as the running store hands it over.
struct FinishedRestore {
    std::string account;
    std::string device_id;
    std::optional<std::string> set_id;
    std::uint64_t began = 0;  // seconds since 1970
    std::uint64_t ended = 0;
    std::uint64_t chunks = 0;
    std::uint64_t bytes = 0;
    bool under_support = false;
};

struct RestoreRow {
    std::string account;
    std::string device_id;
    std::string label;
    std::string began;
    std::string ended;
    std::int64_t chunks = 0;
    std::int64_t bytes = 0;
    std::optional<std::string> set_id;
    bool under_support = false;
    bool operator==(const RestoreRow&) const = default;
};

// ---- Client updates

struct DeviceUpdateRow {
    std::string version;
    std::string file;
    std::string asked_by;  // "the settings page" or "the computer itself"
    std::string asked_at;
    std::string state;     // wanted, taken, done, failed
    std::string said;
    std::string changed_at;
    bool operator==(const DeviceUpdateRow&) const = default;
};

// ---- Daily history

struct DailyFigures {
    std::uint64_t accounts = 0;
    std::uint64_t computers = 0;
    std::uint64_t archives = 0;
    std::uint64_t runs = 0;
    std::uint64_t chunks = 0;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> free_bytes;
    std::uint64_t bytes_in = 0;   // received since the previous write
    std::uint64_t bytes_out = 0;  // served since the previous write
};

struct DailyRow {
    std::string day;
    std::int64_t accounts = 0;
    std::int64_t computers = 0;
    std::int64_t archives = 0;
    std::int64_t runs = 0;
    std::int64_t chunks = 0;
    std::int64_t bytes = 0;
    std::optional<std::int64_t> free_bytes;
    std::int64_t bytes_in = 0;
    std::int64_t bytes_out = 0;
    bool operator==(const DailyRow&) const = default;
};

// ---- Mail wishes

struct AccountMailRow {
    LetterFrequency frequency = LetterFrequency::weekly;
    std::string address;
    std::vector<std::string> cc;
    std::optional<std::string> last_letter_at;
    std::optional<schedule::DaySet> days;
    std::optional<text::TimeOfDay> at;
    std::string set_by;
    std::optional<std::string> set_at;
    bool operator==(const AccountMailRow&) const = default;
};

// ---- The handle

class Registry {
public:
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
    ~Registry();

    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
    [[nodiscard]] bool on_share() const { return on_share_; }
    [[nodiscard]] const Clock& clock() const { return *clock_; }

    // Opens devices.db afresh with the handle's own folder and on-share flag and puts it in
    // place of the old database; on failure the old one stays in use.
    [[nodiscard]] StoreResult<void> reopen();
    // At a clean stop: takes the write-ahead log back into devices.db and leaves it, so the file
    // is whole on its own and no -wal stays beside it. Uses after it still work.
    void settle();

    // Computers.
    // With `max_computers`, the account's current computers are counted in the same
    // transaction as the new row is written, so enrolments running side by side (in this
    // process or another) never pass the limit; the replacement of a current computer takes
    // its place and is not counted.
    [[nodiscard]] StoreResult<EnrollOutcome> enroll_device(std::string_view account, std::string_view label,
                                                           std::optional<std::string_view> group,
                                                           std::optional<std::string_view> replaces,
                                                           std::optional<std::uint32_t> max_computers = std::nullopt);
    [[nodiscard]] StoreResult<std::optional<CredentialState>> device_by_credential(std::string_view credential);
    [[nodiscard]] StoreResult<std::optional<DeviceRow>> find_account_device(std::string_view account,
                                                                           std::string_view device_id);
    [[nodiscard]] StoreResult<std::optional<std::string>> device_account(std::string_view device_id);
    [[nodiscard]] StoreResult<std::vector<DeviceRow>> account_devices(std::string_view account);
    [[nodiscard]] StoreResult<std::vector<DeviceRow>> current_devices();
    [[nodiscard]] StoreResult<std::vector<DeviceRow>> refused_devices();
    [[nodiscard]] StoreResult<std::int64_t> count_devices();
    // The account's computers neither replaced nor signed out.
    [[nodiscard]] StoreResult<std::int64_t> count_current_devices(std::string_view account);
    [[nodiscard]] StoreResult<void> set_last_seen(std::string_view device_id);
    [[nodiscard]] StoreResult<bool> set_device_group(std::string_view device_id, std::optional<std::string_view> group,
                                                     bool support_computer);
    [[nodiscard]] StoreResult<std::vector<std::string>> computer_groups();
    // who: "itself" when a computer signs itself out, "operator" otherwise.
    [[nodiscard]] StoreResult<SignOutOutcome> revoke_device(std::string_view account, std::string_view device_id,
                                                            std::string_view who);
    [[nodiscard]] StoreResult<SignOutOutcome> revoke_device_by_operator(std::string_view account,
                                                                        std::string_view device_id) {
        return revoke_device(account, device_id, "operator");
    }
    [[nodiscard]] StoreResult<std::int64_t> remove_device_rows(std::string_view account,
                                                               const std::vector<std::string>& device_ids);

    // Archive ownership.
    [[nodiscard]] StoreResult<void> claim_set(std::string_view account, std::string_view set_id,
                                              std::string_view device_id);
    [[nodiscard]] StoreResult<std::optional<std::string>> set_owner(std::string_view account, std::string_view set_id);
    [[nodiscard]] StoreResult<std::vector<std::string>> owned_sets(std::string_view account,
                                                                   std::string_view device_id);
    [[nodiscard]] StoreResult<void> release_set(std::string_view account, std::string_view set_id);

    // Support access.
    [[nodiscard]] StoreResult<void> grant_support(std::string_view account, std::string_view device_id);
    [[nodiscard]] SupportUse use_support(std::string_view device_id);
    bool end_support(std::string_view device_id, std::string_view reason);
    void note_support_refusal(std::string_view account, std::string_view device_id, std::string_view detail);
    [[nodiscard]] std::chrono::seconds support_idle_time();
    [[nodiscard]] std::vector<std::pair<std::string, std::uint64_t>> live_support_sessions();
    [[nodiscard]] StoreResult<std::vector<SupportAccessRow>> support_history(std::int64_t limit);

    // Restore requests and finished restores.
    [[nodiscard]] StoreResult<bool> create_restore_request(std::string_view account, std::string_view id,
                                                           const DeviceRow& from, const DeviceRow& to,
                                                           std::string_view sealed);
    [[nodiscard]] StoreResult<RequestReportOutcome> report_restore_request(
        std::string_view account, std::string_view device_id, std::string_view id, std::string_view state,
        std::optional<std::int64_t> files, std::optional<std::int64_t> failed, std::optional<std::string_view> result);
    [[nodiscard]] StoreResult<bool> withdraw_restore_request(std::string_view account, std::string_view device_id,
                                                             std::string_view id);
    [[nodiscard]] StoreResult<std::vector<RestoreRequestRow>> waiting_restore_requests(std::string_view account,
                                                                                       std::string_view device_id);
    [[nodiscard]] StoreResult<std::vector<RestoreRequestRow>> sent_restore_requests(std::string_view account,
                                                                                    std::string_view device_id,
                                                                                    std::int64_t limit);
    [[nodiscard]] StoreResult<std::vector<RestoreRequestRow>> recent_restore_requests(std::int64_t limit);
    [[nodiscard]] std::chrono::seconds restore_request_life();
    [[nodiscard]] StoreResult<void> record_restore(const FinishedRestore& restore);
    [[nodiscard]] StoreResult<std::vector<RestoreRow>> recent_restores(std::int64_t limit);

    // Client updates and versions turned away.
    [[nodiscard]] StoreResult<void> offer_update(std::string_view device_id, std::string_view version,
                                                 std::string_view file, std::string_view asked_by);
    // The state before; none (and nothing written) when the computer was offered nothing.
    [[nodiscard]] StoreResult<std::optional<std::string>> set_update_state(std::string_view device_id,
                                                                           std::string_view state,
                                                                           std::string_view said);
    [[nodiscard]] StoreResult<std::optional<DeviceUpdateRow>> device_update_of(std::string_view device_id);
    [[nodiscard]] StoreResult<std::vector<std::pair<std::string, DeviceUpdateRow>>> updates_under_way();
    [[nodiscard]] StoreResult<void> set_device_version(std::string_view device_id, std::string_view version);
    [[nodiscard]] StoreResult<bool> note_refused_version(std::string_view device_id, std::string_view version);
    [[nodiscard]] StoreResult<bool> clear_refused_version(std::string_view device_id);

    // Daily history.
    [[nodiscard]] StoreResult<void> record_daily(std::string_view day, const DailyFigures& figures);
    [[nodiscard]] StoreResult<std::vector<DailyRow>> recent_days(std::int64_t limit);

    // Mail wishes.
    [[nodiscard]] StoreResult<std::optional<AccountMailRow>> account_mail_of(std::string_view account);
    [[nodiscard]] StoreResult<std::vector<std::pair<std::string, AccountMailRow>>> all_account_mail();
    [[nodiscard]] StoreResult<void> set_account_mail(std::string_view account, const AccountMailRow& row,
                                                     std::string_view set_by);
    [[nodiscard]] StoreResult<void> note_letter_sent(std::string_view account);
    [[nodiscard]] StoreResult<std::optional<DeviceMail>> device_mail_of(std::string_view device_id);
    [[nodiscard]] StoreResult<void> set_device_mail(std::string_view device_id, DeviceMailMode mode,
                                                    std::string_view address);
    [[nodiscard]] StoreResult<std::vector<std::pair<DeviceRow, DeviceMail>>> devices_with_mail();

    struct Conn;  // the open database and its prepared statements

private:
    friend StoreResult<std::unique_ptr<Registry>> open_registry(const std::filesystem::path&, bool, const Clock&);
    Registry(std::filesystem::path folder, bool on_share, const Clock& clock, std::unique_ptr<Conn> conn);

    void close_support_row(const LiveSupport& grant, std::string_view reason);
    [[nodiscard]] StoreResult<std::vector<RestoreRequestRow>> select_restore_requests(std::string_view clause,
                                                                                      const auto&... values);
    [[nodiscard]] std::string now_text() const;

    std::filesystem::path folder_;
    bool on_share_ = false;
    const Clock* clock_;
    Guarded<std::unique_ptr<Conn>> db_;
    // Connections of their own for the credential look-up nearly every request makes, so that
    // requests do not queue for the "registry lock" one behind another: the idle ones, and the
    // generation they were opened in (a reopen or a settle lets go of those before).
    struct Readers {
        std::vector<std::unique_ptr<Conn>> idle;
        std::uint64_t generation = 0;
        // Connections open, the own one and readers lent or idle, by generation: none of a
        // generation is made while one of an older one is open, since a new one would write
        // into, or read, a log the old ones do not see.
        std::map<std::uint64_t, std::size_t> open;
    };
    Guarded<Readers> readers_;
    // The generation the own connection is counted in while it is open; under the "registry lock".
    std::optional<std::uint64_t> own_counted_;
    // Counts a connection of `generation` about to be made, if none of an older one is open.
    [[nodiscard]] bool may_open(std::uint64_t generation);
    void closed(std::uint64_t generation);
    // The registry's own connection, made again first when it or a reader met an error that
    // calls for a new one: every connection of the process to `devices.db` is let go then, as
    // they share one view of its write-ahead log.
    [[nodiscard]] Guarded<std::unique_ptr<Conn>>::Access own_conn();
    void refresh(Conn& own);
    [[nodiscard]] std::pair<std::unique_ptr<Conn>, std::uint64_t> borrow_reader();
    void give_back(std::unique_ptr<Conn> reader, std::uint64_t generation);
    // Runs `look` on a reader of its own; on the registry's own connection when none opens, so
    // that such a failure is told as the look-up itself tells it, and when the reader found no
    // room for the shared index (a full disk), where the own connection may hold the file alone.
    template <class Look>
    auto with_reader(Look&& look);
    // Closes the idle readers and counts a new generation, which it gives.
    std::uint64_t drop_readers();
    Guarded<std::map<std::string, LiveSupport, std::less<>>> support_;
    Guarded<std::chrono::seconds> support_idle_;
    Guarded<std::chrono::seconds> request_life_;
};

// Opens (making it when missing) devices.db in the folder and brings it to the present
// schema. A file that is there but does not read, or fails its quick check, is Damaged and
// left untouched; so is one missing or empty where the accounts hold archives. The clock is kept by the handle and must outlive it.
[[nodiscard]] StoreResult<std::unique_ptr<Registry>> open_registry(const std::filesystem::path& folder, bool on_share,
                                                                   const Clock& clock = SystemClock::instance());
// open_registry with the root's own on-share flag; for the command line.
[[nodiscard]] StoreResult<std::unique_ptr<Registry>> open_registry_for_root(
    const std::filesystem::path& root, const Clock& clock = SystemClock::instance());
[[nodiscard]] inline StoreResult<void> reopen_registry(Registry& registry) { return registry.reopen(); }

// The opening alone: settings, the nine tables, the migrations, and the end of every support
// grant left open ("the store was stopped").
[[nodiscard]] db::DbResult<db::Database> open_devices_db(const std::filesystem::path& folder, bool on_share,
                                                         const Clock& clock = SystemClock::instance());
// Whether devices.db in the folder holds anything. Missing or empty, it is new (false) in a
// root whose accounts hold no archive, and damaged in one that does: it alone says who owns
// them, so a registry made anew there would hand them to whoever enrols next. A folder that
// cannot be looked through is the disk's error.
[[nodiscard]] db::DbResult<bool> registry_in_place(const std::filesystem::path& folder);
// SQLite's quick check of a whole database: nothing when it is sound, else a damaged error
// (SQLITE_CORRUPT) naming the first faults found.
[[nodiscard]] db::DbResult<void> quick_check(db::Database& db);
// A database error of devices.db in `folder` as the store tells it: one that says the file is
// bad becomes Damaged, "the registry {path} is damaged: {why}"; any other stays a Db error.
[[nodiscard]] StoreError registry_error(const std::filesystem::path& folder, db::DbError e);
// Whether the root's devices.db reads, without writing anything: its quick check, and every
// computer and archive owner read whole. A root without one and without archives has nothing
// to check; with archives it has lost it (registry_in_place).
[[nodiscard]] StoreResult<void> check_registry(const std::filesystem::path& root);
// What check_registry found, in one sentence that names the file.
[[nodiscard]] std::string registry_problem_words(const std::filesystem::path& root, const StoreError& e);

// Whether the table has a column of exactly that name.
[[nodiscard]] db::DbResult<bool> has_column(db::Database& db, std::string_view table, std::string_view column);

// The present time as the registry stores it: whole seconds since 1970 in decimal, "0" when
// the clock stands before 1970.
[[nodiscard]] std::string stored_now(const Clock& clock = SystemClock::instance());

// The standing in words: "current", "replaced on {stamp}", "signed out on {stamp}" or
// "signed itself out on {stamp}".
[[nodiscard]] std::string device_standing_text(const DeviceRow& row);

// Every row once: as the head of a chain or in exactly one chain's `replaced`.
[[nodiscard]] std::vector<ReplacementChain> replacement_chains(const std::vector<DeviceRow>& rows);

// Addresses split at "," and ";", each trimmed, empty ones dropped.
[[nodiscard]] std::vector<std::string> split_address_list(std::string_view text);

}  // namespace ostrel
