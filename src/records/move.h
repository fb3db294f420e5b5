#pragma once
// The records of a data move and of kept share sign-ins: `move.json` in the home folder (one
// `Record`), `ostrel-move.json` in the new place while a copy is made (one `TargetMark`) and
// `share-sign-ins.json` (one `Kept`). Written pretty, with no line end after the record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/error.h"
#include "json/json.h"

namespace ostrel {

enum class MoveState : std::uint8_t { copying, closing, switching, done, failed, cancelled };

constexpr auto json_words(json::Tag<MoveState>) {
    return std::to_array<json::Word<MoveState>>({{MoveState::copying, "copying"},
                                                 {MoveState::closing, "closing"},
                                                 {MoveState::switching, "switching"},
                                                 {MoveState::done, "done"},
                                                 {MoveState::failed, "failed"},
                                                 {MoveState::cancelled, "cancelled"}});
}

enum class LeftoverKind : std::uint8_t { old, partial };

constexpr auto json_words(json::Tag<LeftoverKind>) {
    return std::to_array<json::Word<LeftoverKind>>({{LeftoverKind::old, "old"}, {LeftoverKind::partial, "partial"}});
}

// A path in JSON: a string. Writing one that is not valid UTF-8 is refused by the writers
// below before anything is written.
struct PathText {
    static bool read(json::Reader& r, std::filesystem::path& p);
    static void write(json::Writer& w, const std::filesystem::path& p);
};

// What a move left behind.
struct Leftover {
    std::filesystem::path path;
    LeftoverKind kind = LeftoverKind::old;
    bool operator==(const Leftover&) const = default;
};

constexpr auto json_record(json::Tag<Leftover>) {
    using namespace ostrel::json;
    return record("Leftover", required("path", &Leftover::path).with<PathText>(),
                  required("kind", &Leftover::kind));
}

// The move under way, or the last one.
struct Record {
    std::filesystem::path from;
    std::filesystem::path to;
    std::uint64_t started = 0;
    std::string by;
    std::uint32_t pid = 0;
    MoveState state = MoveState::copying;
    std::optional<std::uint64_t> ended;
    std::string said;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool linked = false;
    std::optional<Leftover> leftover;
    std::optional<std::string> removal;
    bool operator==(const Record&) const = default;
};

constexpr auto json_record(json::Tag<Record>) {
    using namespace ostrel::json;
    return record("Record", required("from", &Record::from).with<PathText>(),
                  required("to", &Record::to).with<PathText>(), required("started", &Record::started),
                  required("by", &Record::by), required("pid", &Record::pid), required("state", &Record::state),
                  optional("ended", &Record::ended), defaulted("said", &Record::said),
                  defaulted("files", &Record::files), defaulted("bytes", &Record::bytes),
                  defaulted("linked", &Record::linked), optional("leftover", &Record::leftover),
                  optional("removal", &Record::removal));
}

// The mark in a new place that a copy of this move is being made there.
struct TargetMark {
    std::string what;
    std::string from;
    std::uint64_t started = 0;
    bool operator==(const TargetMark&) const = default;
};

constexpr auto json_record(json::Tag<TargetMark>) {
    using namespace ostrel::json;
    return record("TargetMark", required("what", &TargetMark::what), required("from", &TargetMark::from),
                  required("started", &TargetMark::started));
}

// One kept sign-in to a network share.
struct Entry {
    std::string share;   // \\server\share
    std::string user;
    std::string sealed;  // the sealed password, lower-case hex
    std::uint64_t set = 0;
    bool operator==(const Entry&) const = default;
};
using KeptSignIn = Entry;

constexpr auto json_record(json::Tag<Entry>) {
    using namespace ostrel::json;
    return record("Entry", required("share", &Entry::share), required("user", &Entry::user),
                  required("sealed", &Entry::sealed), defaulted("set", &Entry::set));
}

struct Kept {
    std::vector<Entry> shares;
    bool operator==(const Kept&) const = default;
};

constexpr auto json_record(json::Tag<Kept>) {
    using namespace ostrel::json;
    return record("Kept", defaulted("shares", &Kept::shares));
}

// --- what the move, the shares and the pages hand one another (never written as JSON) ---

// How far the move in progress has got; it only rises.
enum class MovePhase : std::uint8_t { Measuring, Copying, Draining, CarryingChanges, CarryingDatabases, Switched };

// A name and password to sign in to a share with; the password is held in memory only.
struct ShareSignIn {
    std::string user;
    std::string password;
    bool operator==(const ShareSignIn&) const = default;
};

// The last failure to sign in to one share, kept in memory per share.
struct ShareTrouble {
    std::string said;    // the sentence, without the "signing in to ..." lead
    std::string sealed;  // the kept sealed password the failed try was made with
    std::uint64_t when = 0;
    bool lasting = false;  // a refused name or password: the same one is not tried again
};

// What a look at a new place found.
struct PlaceCheck {
    std::filesystem::path target;
    std::vector<std::string> problems;
    std::vector<std::string> findings;
    std::optional<std::uint64_t> free;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t needed = 0;
    bool on_share = false;
    bool signed_in = false;
    bool linking = false;
    bool earlier_try = false;
};

// The pages' view of the move in progress.
struct MoveProgress {
    MovePhase phase = MovePhase::Measuring;
    std::string sentence;
    std::string from;
    std::string to;
    std::uint64_t started_at = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_all = 0;
    std::uint64_t files_done = 0;
    std::uint64_t files_all = 0;
    std::uint64_t elapsed = 0;
    std::optional<std::uint64_t> speed;
    std::optional<std::uint64_t> to_go;
    bool linking = false;
    bool can_cancel = false;
};

// Readers of the whole file: the record, or the reader's refusal ("missing field `by` at
// line 3 column 1").
[[nodiscard]] Worded<Record> read_move_record(std::string_view text);
[[nodiscard]] Worded<TargetMark> read_target_mark(std::string_view text);
[[nodiscard]] Worded<Kept> read_kept(std::string_view text);

// Writers: pretty JSON with no line end after it. A record whose paths are not valid text
// fails with "path contains invalid UTF-8 characters".
[[nodiscard]] Worded<std::string> write_move_record(const Record& record);
[[nodiscard]] std::string write_target_mark(const TargetMark& mark);
[[nodiscard]] std::string write_kept(const Kept& kept);

}  // namespace ostrel
