// The move record `move.json` in the home folder, and the tests of places that several steps
// share.

#include "base/log.h"
#include "platform/files.h"
#include "platform/programs.h"
#include "platform/process.h"
#include "relocate/relocate.h"

namespace ostrel::relocate {

namespace {

auto log() { return log_target("ostrel_store::relocate"); }

}  // namespace

// A missing or unreadable file and text that does not parse all come back as nullopt, so callers
// cannot tell these cases apart.
std::optional<Record> read_move_record(const fs::path& folder) {
    auto bytes = platform::read_file(folder / "move.json");
    if (!bytes) return std::nullopt;
    // The qualified name picks the parser in the enclosing namespace; this function has the same
    // name.
    auto record = ostrel::read_move_record(*bytes);
    if (!record) return std::nullopt;
    return std::move(*record);
}

// Returns true only once the atomic write has succeeded; either failure is logged here, so a
// caller need only act on the false.
bool move_record_written(const fs::path& folder, const Record& record) {
    const fs::path path = folder / "move.json";
    auto text = ostrel::write_move_record(record);
    if (!text) {
        log()->warn("could not write down how the move stands in {}: {}", path.string(), text.error());
        return false;
    }
    platform::WriteOptions options;
    options.temp_suffix = ".part";
    options.unique_temp = false;
    auto written = platform::write_file_atomic(path, *text, options);
    if (!written) {
        log()->warn("could not write down how the move stands in {}: {}", path.string(),
                    system_text(written.error()));
        return false;
    }
    return true;
}

void write_move_record(const fs::path& folder, const Record& record) { (void)move_record_written(folder, record); }

// Resolving fails for a path that does not exist, and the path then comes back unresolved.
fs::path canonical_or_same(const fs::path& path) {
    std::error_code ec;
    auto c = fs::canonical(path, ec);
    if (ec) return path;
    return c;
}

namespace {

std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p)
        if (!c.empty()) out.push_back(c);
    // A trailing separator gives an empty last component; "a/b/" is "a/b".
    return out;
}

}  // namespace

// Comparing components rather than text keeps "/data/store2" out of "/data/store", although the
// one string begins with the other. Links are not resolved here, so a caller that cares passes
// canonical paths.
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto in = components(inner);
    auto out = components(outer);
    // Also keeps in[i] below within range.
    if (out.size() > in.size()) return false;
    for (std::size_t i = 0; i < out.size(); ++i)
        if (in[i] != out[i]) return false;
    return true;
}

// Two spellings of one existing folder, such as through a link, compare equal; places that do not
// exist are compared as written.
bool same_place(const fs::path& a, const fs::path& b) {
    auto ca = components(canonical_or_same(a));
    auto cb = components(canonical_or_same(b));
    return ca == cb;
}

std::optional<Record> move_under_way_elsewhere(const fs::path& folder) {
    auto record = read_move_record(folder);
    if (!record) return std::nullopt;
    bool under_way = record->state == MoveState::copying || record->state == MoveState::closing ||
                     record->state == MoveState::switching;
    // A record carrying this process's own id is not a move elsewhere.
    if (!under_way || record->pid == platform::current_process_id()) return std::nullopt;
    // The zero wait only asks whether the process is gone. If it is, the record was left by a move
    // that was cut short, and it holds nobody up.
    if (platform::wait_process_gone(record->pid, std::chrono::milliseconds(0))) return std::nullopt;
    return record;
}

}  // namespace ostrel::relocate
