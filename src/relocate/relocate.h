#pragma once
// Moving the whole data root to a new place while the store serves.
//
// What keeps a move from losing anything:
// 1. The root is never written by the move. Until the settings file names the new place
//    (the switch), the old root is the store's data and a failure at any step leaves the
//    store serving from it; the settings are rewritten only after the last pass, the
//    databases, the tidying and the checks of the copy.
// 2. No copy is trusted unread: a file is written under "<name>.part", flushed, read back and
//    compared with the digest of what was read from the source, and only then named. A pack
//    on the same disk is hard-linked, which carries the very bytes.
// 3. The last pass runs closed: `moving_flag` is set before the wait for `requests_in_flight`
//    to reach 0 (the client API counts a request before it reads the flag), every account's
//    gate is held across processes, and the registry is held by a write transaction of its
//    own, so nothing writes the root while it is listed again and again until a pass finds
//    nothing new, and the databases are carried by VACUUM INTO.
// 4. Everything carried, every folder of the new place and the new place itself are flushed
//    to the disk before the settings are rewritten, since the old copy may soon be removed.
// 5. After a switch the gates, the registry hold and `moving_flag` stay until the process
//    ends or the next serve run's start finishes the move, so nothing writes the old place
//    in between.
// 6. The new place holds the mark "ostrel-move.json" while it is a copy in the making; the
//    next start (or a removal from the Maintenance page) knows it by the mark.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "admin/move_desk.h"
#include "base/error.h"
#include "records/move.h"

namespace ostrel::serve {
class Piece;
}
namespace ostrel::admin {
class MoveDesk;
}

namespace ostrel::relocate {

namespace fs = std::filesystem;

// --- what a move carries -----------------------------------------------------------------

enum class FileKind : std::uint8_t { Plain, Pack, Database };

struct ListedFile {
    fs::path path;  // relative to the root
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified;  // the full-precision last-write time, compared for equality only
    FileKind kind = FileKind::Plain;
};

struct MoveListing {
    std::vector<fs::path> folders;
    std::vector<ListedFile> files;
};

// Every folder and file under the root that a move carries; the error of the first entry
// that could not be read, or a link's refusal (the link's path in the error's text).
struct ListingError {
    std::error_code error;
    std::string link;  // set for a link: "{path}: is a link, which a move neither follows nor leaves behind"
    [[nodiscard]] std::string text() const;
};
[[nodiscard]] tl::expected<MoveListing, ListingError> list_files_to_move(const fs::path& root);
[[nodiscard]] std::uint64_t sum_listed_sizes(const MoveListing& listing);

// --- the move in progress ----------------------------------------------------------------

struct MoveHandle {
    fs::path from;
    fs::path to;
    std::chrono::steady_clock::time_point started;
    std::uint64_t started_at = 0;
    std::atomic<std::uint64_t> bytes_total{0};
    std::atomic<std::uint64_t> bytes_done{0};
    std::atomic<std::uint64_t> files_total{0};
    std::atomic<std::uint64_t> files_done{0};
    std::atomic<std::uint8_t> phase{0};
    std::atomic<bool> linking{false};
    std::atomic<bool> cancel_asked{false};

    [[nodiscard]] MovePhase current_phase() const { return static_cast<MovePhase>(phase.load()); }
    // Asks the move to stop, as one step against its passage to closing: false once it is
    // past copying (then nothing was asked).
    [[nodiscard]] bool ask_cancel();
    // Moves to `Draining` unless a cancel was asked first: false then.
    [[nodiscard]] bool begin_closing();
    void set_phase(MovePhase p) { phase.store(static_cast<std::uint8_t>(p)); }

private:
    std::mutex cancel_lock_;  // "cancel lock"
};

// What a move is started with: what the Maintenance page hands it.
using MoveRequest = admin::MoveStart;

// Starts a move on its own thread, or says in a sentence why not.
[[nodiscard]] Worded<void> start_move(MoveRequest request);
// Whether the store is closed for a move's last pass.
[[nodiscard]] bool is_moving();
[[nodiscard]] std::shared_ptr<MoveHandle> current_move();
[[nodiscard]] MoveProgress move_phase_words(const MoveHandle& handle);
// Whether a leftover is being removed.
[[nodiscard]] bool removal_under_way();

// --- the error of a move -----------------------------------------------------------------

struct MoveError {
    enum class Kind { Cancelled, Io, Message };
    Kind kind = Kind::Message;
    std::string verb;
    fs::path path;
    std::error_code error;
    std::string message;

    [[nodiscard]] static MoveError cancelled() { return {Kind::Cancelled, {}, {}, {}, {}}; }
    [[nodiscard]] static MoveError io(std::string verb, fs::path path, std::error_code error) {
        return {Kind::Io, std::move(verb), std::move(path), error, {}};
    }
    [[nodiscard]] static MoveError said(std::string message) { return {Kind::Message, {}, {}, {}, std::move(message)}; }
    [[nodiscard]] std::string text() const;
    // A full disk or an exceeded quota at the new place.
    [[nodiscard]] bool out_of_room() const;
};

template <class T>
using MoveResult = tl::expected<T, MoveError>;

// The system's words for an error: its message and " (os error {n})".
[[nodiscard]] std::string system_text(const std::error_code& error);

// --- the checked copy --------------------------------------------------------------------

[[nodiscard]] MoveResult<std::array<std::uint8_t, 32>> file_digest(const fs::path& path, const MoveHandle& handle);
// True when the file is in place at the new place, false when its source had gone.
[[nodiscard]] MoveResult<bool> copy_file_checked(const fs::path& root, const fs::path& place, const ListedFile& file,
                                                 MoveHandle& handle);

// --- the databases -----------------------------------------------------------------------

[[nodiscard]] MoveResult<void> copy_databases(const fs::path& root, const fs::path& place, const ListedFile& file);
[[nodiscard]] MoveResult<void> check_copy_opens(const fs::path& root, const fs::path& place);

// --- the move record ---------------------------------------------------------------------

[[nodiscard]] std::optional<Record> read_move_record(const fs::path& folder);
// Logs its own failure and lets the caller go on.
void write_move_record(const fs::path& folder, const Record& record);
[[nodiscard]] bool same_place(const fs::path& a, const fs::path& b);
[[nodiscard]] std::optional<Record> move_under_way_elsewhere(const fs::path& folder);
// The text of a path made canonical, or the path as written when it cannot be.
[[nodiscard]] fs::path canonical_or_same(const fs::path& path);
// Whether `inner` is `outer` or lies inside it, whole components compared.
[[nodiscard]] bool is_within(const fs::path& inner, const fs::path& outer);

// --- looking at a new place --------------------------------------------------------------

[[nodiscard]] PlaceCheck check_new_place(const fs::path& root, std::string_view typed,
                                         const std::optional<ShareSignIn>& sign_in);
[[nodiscard]] bool can_hard_link(const fs::path& root, const fs::path& place);
[[nodiscard]] Worded<void> probe_database(const fs::path& place, bool on_share);
void remove_probe_database_files(const fs::path& place);
void remove_made_folders(const fs::path& place, const std::optional<fs::path>& topmost);
[[nodiscard]] std::string capitalize_first(std::string_view text);
// The typed place: trimmed, its double quotes at both ends stripped, trimmed again.
[[nodiscard]] std::string clean_place_text(std::string_view typed);

// --- finishing a move --------------------------------------------------------------------

void finish_move_at_start(const fs::path& home, const fs::path& root);
[[nodiscard]] Worded<Leftover> remove_move_leftover(const fs::path& home, const fs::path& root);
void remove_leftover_body(const Leftover& leftover, const fs::path& home, const fs::path& root);

// The move as the serve run is handed it: a switched move is finished at the start of service.
[[nodiscard]] std::shared_ptr<serve::Piece> move_piece();
// The move and the shares as the settings page reaches them.
[[nodiscard]] std::shared_ptr<admin::MoveDesk> move_desk();

// --- for tests ---------------------------------------------------------------------------

// The closing's timing, fixed in the program; tests shorten them.
// The pause between tries is half the smaller of the wait and 60 s; each gate is waited
// for the smaller of the wait and 60 s.
struct ClosingTimes {
    std::chrono::milliseconds wait{180'000};
    std::chrono::milliseconds poll{50};
    int tries = 4;
    int passes = 6;
};
void set_closing_times(const ClosingTimes& times);
// Called at the start of each pass of the last step with the pass's number, for tests that
// write into the root while it is closed.
void set_pass_hook(std::function<void(int pass)> hook);
// Waits until the move thread of the last start has ended (tests).
void join_move_threads();

}  // namespace ostrel::relocate
