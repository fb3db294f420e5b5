// The look at a new place before a move (and again by the move before it copies): every
// finding and problem is a sentence; nothing is thrown or logged, and the probes and the
// folders the look made are removed again.

#include <algorithm>

#include "db/db.h"
#include "platform/files.h"
#include "platform/owner.h"
#include "platform/share.h"
#include "platform/space.h"
#include "relocate/relocate.h"
#include "share/share.h"
#include "text/plural.h"
#include "text/size_words.h"
#include "text/unicode.h"
#include "time_words/time_words.h"

namespace ostrel::relocate {

namespace {

// The probe file is 4 MiB, and the room kept spare is at least 64 MiB.
constexpr std::uint64_t kProbeBytes = 4'194'304;
constexpr std::uint64_t kLeastMargin = 67'108'864;

// Gives the same varied bytes on every call, each being the top byte of a 32-bit product that
// wraps. The first three are 0x00, 0x9E and 0x3C. A file that came back as zeros, or with its
// blocks out of place, would not match.
std::string probe_bytes() {
    std::string out(kProbeBytes, '\0');
    for (std::uint64_t i = 0; i < kProbeBytes; ++i) {
        auto product = static_cast<std::uint32_t>(static_cast<std::uint32_t>(i) * 2'654'435'761u);
        out[i] = static_cast<char>(product >> 24);
    }
    return out;
}

void remove_quietly(const fs::path& p) { (void)platform::remove_name(p); }

// What the operator does when the service's own user may not write at the place: make the
// folder for it as root, as the unit confines the store to folders it owns.
std::string make_it_for(bool denied, const fs::path& place) {
#ifdef _WIN32
    (void)denied, (void)place;
    return "";
#else
    if (!denied) return "";
    std::string where = place.string();
    if (where.find_first_of(" '\"$`\\") != std::string::npos) {
        std::string quoted = "'";
        // Between single quotes a shell takes everything literally but the quote itself, so each
        // one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
        for (char c : where) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        where = quoted + "'";
    }
    const std::string user = platform::own_user_name();
    return "  The store runs as the user " + user + ", which may not write there: as root, \"sudo install -d -o " +
           user + " -g " + platform::own_group_name() + " " + where + "\" makes the folder for it.";
#endif
}

// file_probe hands on words and not an error code, so the refusal is known by its text. This holds
// only as long as file_probe returns system_text unaltered.
bool is_denied(const std::string& said) {
    return said == system_text(std::make_error_code(std::errc::permission_denied));
}

// Tries at the place what a file there must stand: write, flush, close, read back, rename and
// remove. The first step that fails gives the error.
Worded<void> file_probe(const fs::path& place) {
    const fs::path first = place / ".move-probe-file";
    const fs::path second = place / ".move-probe-file.renamed";
    // The steps sit in a lambda so that each early return still passes through the clean-up after
    // it.
    auto run = [&]() -> Worded<void> {
        const std::string bytes = probe_bytes();
        auto out = platform::File::create_truncate(first);
        if (!out) return tl::unexpected(system_text(out.error()));
        if (auto w = out->write_all(bytes); !w) return tl::unexpected(system_text(w.error()));
        if (auto s = out->sync(); !s) return tl::unexpected(system_text(s.error()));
        // Closed before it is read and renamed, so that an error reported only at closing is
        // caught and no open handle is in the way.
        if (auto c = out->close(); !c) return tl::unexpected(system_text(c.error()));
        auto back = platform::read_file(first);
        if (!back) return tl::unexpected(system_text(back.error()));
        if (*back != bytes) return tl::unexpected(std::string("what was read back was not what was written"));
        if (auto r = platform::rename_over(first, second); !r) return tl::unexpected(system_text(r.error()));
        // The removal is part of the test, since a place where files can be made but not removed
        // is of no use; its failure is reported, unlike those of the clean-up below.
        if (auto removed = platform::remove_name(second); !removed) return tl::unexpected(system_text(removed.error()));
        return {};
    };
    auto outcome = run();
    remove_quietly(first);
    remove_quietly(second);
    return outcome;
}

std::string held_words(std::uint64_t files, std::uint64_t bytes) {
    return time_words::group_digits(static_cast<std::int64_t>(files)) + " file" + text::plural(files) + ", " +
           text::size_words(static_cast<std::int64_t>(bytes));
}

}  // namespace

// Lifts only a plain a to z at the front; empty text and any other first character come back as
// they are.
std::string capitalize_first(std::string_view text) {
    if (text.empty()) return {};
    std::string out(text);
    if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

// Trims twice, because blanks may stand outside the quotes or inside them: a pasted
// "/mnt/big/ostrel " with its quotes becomes /mnt/big/ostrel. Quotes in the middle are kept, and
// text of nothing but quotes and blanks comes back empty.
std::string clean_place_text(std::string_view typed) {
    std::string_view t = text::trim(typed);
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    return std::string(text::trim(t));
}

// Takes the files SQLite may set beside the database as well, since a journal left behind would
// make the place look as if it held something.
void remove_probe_database_files(const fs::path& place) {
    for (const char* name : {".move-probe.db", ".move-probe.db-wal", ".move-probe.db-shm", ".move-probe.db-journal"})
        remove_quietly(place / name);
}

// Makes a small database at the place, fills it and counts it again, with the journal mode that
// suits a share or a local disk.
Worded<void> probe_database(const fs::path& place, bool on_share) {
    // An earlier probe that was cut off could have left its table, and CREATE TABLE would then
    // fail at a good place.
    remove_probe_database_files(place);
    auto run = [&]() -> Worded<void> {
        db::Database::OpenOptions options;
        options.busy_timeout_ms = 5'000;
        // The database belongs to the lambda and is closed when that returns, before its files are
        // removed.
        auto opened = db::Database::open(place / ".move-probe.db", options);
        if (!opened) return tl::unexpected(opened.error().message());
        db::Database& db = *opened;
        auto mode = db.query_text(on_share ? "PRAGMA journal_mode = DELETE" : "PRAGMA journal_mode = WAL");
        if (!mode) return tl::unexpected(mode.error().message());
        if (auto made = db.exec("CREATE TABLE probe (n INTEGER PRIMARY KEY, said TEXT NOT NULL)"); !made)
            return tl::unexpected(made.error().message());
        // No transaction is opened around the loop, so each insert commits by itself and the place
        // has to go through locking and journal fifty times.
        for (std::int64_t n = 0; n < 50; ++n) {
            auto insert = db.prepare("INSERT INTO probe (n, said) VALUES (?1, ?2)");
            if (!insert) return tl::unexpected(insert.error().message());
            insert->bind(1, n).bind(2, "ostrel-store");
            if (auto r = insert->run(); !r) return tl::unexpected(r.error().message());
        }
        auto count = db.query_int("SELECT COUNT(*) FROM probe");
        if (!count) return tl::unexpected(count.error().message());
        // An empty answer and a wrong count are told in the same words.
        if (!*count || **count != 50) return tl::unexpected(std::string("Query returned no rows"));
        return {};
    };
    auto outcome = run();
    remove_probe_database_files(place);
    return outcome;
}

// Finds out by trying, with a small file in the root linked into the place. Any failure means no,
// and the packs are then reckoned as copied.
bool can_hard_link(const fs::path& root, const fs::path& place) {
    const fs::path ours = root / ".move-probe";
    const fs::path theirs = place / ".move-probe";
    // A hard link is not made over an existing name, so a probe left from before would turn a yes
    // into a no.
    remove_quietly(theirs);
    // The file lives for a moment only, so it need not be flushed to disk.
    if (!platform::write_file_atomic(ours, "ostrel-store", {.sync = false})) {
        remove_quietly(ours);
        return false;
    }
    const bool linked = platform::hard_link(ours, theirs).has_value();
    remove_quietly(ours);
    remove_quietly(theirs);
    return linked;
}

// Walks up from the place and removes folders as long as they are empty, ending with the topmost
// one the look had to make. With /mnt/big there before and /mnt/big/a/b made, b goes, then a, and
// /mnt/big stays. No topmost means that nothing was made.
void remove_made_folders(const fs::path& place, const std::optional<fs::path>& topmost) {
    if (!topmost) return;
    fs::path at = place;
    for (;;) {
        auto names = platform::list_folder(at);
        // Something has been put there, or the folder cannot be read: it stays, and so do those
        // above it.
        if (!names || !names->empty()) return;
        auto removed = platform::remove_name(at);
        if (!removed || !*removed) return;
        if (at == *topmost || !at.has_parent_path() || at.parent_path() == at) return;
        at = at.parent_path();
    }
}

// Each step depends on the ones before it, and one that finds a problem mostly ends the look.
// Problems speak against the place, while findings only inform. The result is returned by value
// with whatever was learned up to that point.
PlaceCheck check_new_place(const fs::path& root, std::string_view typed, const std::optional<ShareSignIn>& sign_in) {
    PlaceCheck out;
    // 1-3. The text, and whether it names a whole path.
    const std::string text = clean_place_text(typed);
    out.target = fs::path(text);
    if (text.empty()) {
        out.problems.push_back("Type where the data should go.");
        return out;
    }
    // A share's path need not begin with "/", so it is recognised before the test for a whole
    // path.
    const auto share = share::share_of_path(std::string_view(text));
    if (!share && !text.starts_with("/")) {
#ifdef _WIN32
        out.problems.push_back(text +
                               " is not a whole path.  Name the disk or the share as well as the folder: "
                               "E:\\OstrelStore\\data, \\\\nas\\backups\\ostrel, /mnt/big/ostrel.");
#else
        out.problems.push_back(text +
                               " is not a whole path.  Name the folder from the top: /mnt/big/ostrel, or "
                               "/mnt/nas/ostrel where a share is mounted.");
#endif
        return out;
    }
    const fs::path place(text);
    const std::string& shown = text;

    // 4. Signing in to its share.
    std::optional<std::string> kept_failure;
    if (!share && sign_in) {
        out.problems.push_back("A name and password are for a share named by its \\\\server\\share path, and " + shown +
                               " is not one.  Leave them empty, or name the share.");
        return out;
    }
    // A name and password typed now go before any that are kept. The earlier connection is dropped
    // first, and it does not matter if there was none to drop.
    if (share && sign_in) {
        (void)share::cancel_share_connection(*share, false);
        auto connected = share::connect_share(*share, *sign_in);
        if (!connected) {
            out.problems.push_back("The store could not sign in to " + *share + " as " + sign_in->user + ": " +
                                   connected.error().sentence);
            return out;
        }
        out.findings.push_back("The store signed in to " + *share + " as " + sign_in->user + ".");
        out.signed_in = true;
    } else if (share) {
        // Three outcomes: an error, whose words are held back for the problem below; a share that
        // was signed in to with the kept password; or an empty value, which adds nothing.
        auto signed_in = share::sign_in_for_path(place);
        if (!signed_in) {
            kept_failure = capitalize_first(signed_in.error());
        } else if (*signed_in) {
            out.findings.push_back("The store signed in to " + **signed_in + ", with the password kept for it.");
            out.signed_in = true;
        }
    }
    // What goes on past this point is not a share's path and begins with "/".
    if (share) {
        // Here a share is reached where it is mounted: "//nas/x" would be the local "/nas/x".
        out.problems.push_back(
            kept_failure ? *kept_failure
                         : shown + " names a network share, and " + share::explain_share_error(50, *share, ""));
        return out;
    }

    // 5-6. Making it.
    std::optional<fs::path> topmost;
    {
        // Climbs to the nearest folder that exists and remembers the last one that did not. For
        // /mnt/big/a/b with only /mnt/big there, topmost becomes /mnt/big/a. It stays empty when
        // the place itself exists. The break stops the climb at a path that is its own parent.
        for (fs::path at = place; !at.empty() && !platform::exists(at).value_or(false); at = at.parent_path()) {
            topmost = at;
            if (at.parent_path() == at) break;
        }
    }
    // From here on every return goes through stop, or the folders made below would be left behind
    // by a mere look. It hands back a copy of out as it stands at that moment.
    auto stop = [&]() -> PlaceCheck {
        remove_made_folders(place, topmost);
        return out;
    };
    if (auto made = platform::make_folders(place); !made) {
#ifdef _WIN32
        out.problems.push_back(shown + " cannot be reached or made: " + system_text(made.error()) +
                               ".  The store looks as the account its service runs under, which does not see drive "
                               "letters mapped for a person - name a share by its \\\\server\\share path - and needs "
                               "rights of its own there.");
#else
        out.problems.push_back(shown + " cannot be reached or made: " + system_text(made.error()) +
                               ".  The store looks as the account its service runs under, which needs rights of its "
                               "own there; a share must be mounted by the machine, and mounted to be written." +
                               make_it_for(made.error() == std::errc::permission_denied, place));
#endif
        return stop();
    }

    // 7. Somewhere else than the data.
    const fs::path canonical_root = canonical_or_same(root);
    const fs::path canonical_place = canonical_or_same(place);
    // Equality is asked before the two tests for nesting, so that the data's own folder gets its
    // own sentence however is_within treats equal paths.
    if (same_place(canonical_place, canonical_root)) {
        out.problems.push_back(shown + " is where the data is now.");
        return stop();
    }
    if (is_within(canonical_place, canonical_root)) {
        out.problems.push_back(shown + " is inside the root, " + root.string() +
                               ": a copy of the data cannot be put inside the data.");
        return stop();
    }
    if (is_within(canonical_root, canonical_place)) {
        out.problems.push_back("The root, " + root.string() + ", is inside " + shown +
                               ".  Name a folder of its own for the data.");
        return stop();
    }

    // 8. Empty, or an earlier try at this move.
    {
        std::vector<std::string> names;
        auto listed = platform::list_folder(place);
        if (!listed) {
            out.problems.push_back(shown + " cannot be looked into: " + system_text(listed.error()) + ".");
            return stop();
        }
        for (auto& entry : *listed) names.push_back(std::move(entry.name));
        if (!names.empty()) {
            bool ours = false;
            if (auto mark_bytes = platform::read_file(place / "ostrel-move.json")) {
                auto mark = read_target_mark(*mark_bytes);
                // The mark must name this very root in its canonical form. A partial copy of
                // another store, or a mark that cannot be read, counts as something foreign and
                // the place is refused.
                ours = mark && mark->from == canonical_root.string();
            }
            if (ours) {
                out.findings.push_back("It holds part of an earlier try at this move, which is picked up: what is "
                                       "already there and reads the same is not copied again.");
                out.earlier_try = true;
            } else {
                out.problems.push_back(shown + " holds something already - " + std::to_string(names.size()) +
                                       " thing" + text::plural(names.size()) + ", " + names.front() +
                                       " among them.  Name a folder that is empty, or not there yet.");
                return stop();
            }
        }
    }

    // 9-11. Files and a database there.
    out.on_share = platform::is_on_network_share(place.string());
    // Files come before the database, so that a plain lack of rights is told as such, with advice,
    // and not as a database error.
    if (auto probed = file_probe(place); !probed) {
        out.problems.push_back("A file could not be written, read back and renamed in " + shown + ": " +
                               probed.error() + "." + make_it_for(is_denied(probed.error()), place));
        return stop();
    }
    out.findings.push_back("The store can write files there, read them back the same, rename them and remove them.");
    if (auto kept = probe_database(place, out.on_share); !kept) {
        out.problems.push_back("A database could not be kept in " + shown + ": " + kept.error() +
                               ".  The store keeps its indexes as SQLite databases, which need a place that "
                               "honours file locks.");
        return stop();
    }
    out.findings.push_back(out.on_share ? "It is a network share, and a database can be kept there - with a rollback "
                                          "journal rather than a write-ahead log, as the store does on a share."
                                        : "It is on this computer's own disks, and a database can be kept there.");

    // 12-14. What there is to carry, and what it needs there.
    out.linking = can_hard_link(root, place);
    auto listed = list_files_to_move(root);
    if (!listed) {
        out.problems.push_back("The root, " + root.string() + ", could not be read through: " + listed.error().text() +
                               ".");
        return stop();
    }
    std::uint64_t pack_bytes = 0;
    out.files = listed->files.size();
    for (const auto& f : listed->files) {
        out.bytes += f.size;
        if (f.kind == FileKind::Pack) pack_bytes += f.size;
    }
    std::uint64_t there = 0;
    // What an earlier try already carried need not be carried again. If it cannot be listed, 0
    // stands, and the estimate errs towards asking for more room.
    if (out.earlier_try) {
        if (auto theirs = list_files_to_move(place)) there = sum_listed_sizes(*theirs);
    }
    std::uint64_t less = there + (out.linking ? pack_bytes : 0);
    // Packs already linked by an earlier try are counted twice in less, which may then exceed the
    // whole. With 100 GB in all, 90 of them packs, and 95 there already, less is 185 and the need
    // is 0 instead of a wrapped number.
    out.needed = out.bytes > less ? out.bytes - less : 0;
    if (out.linking) {
        out.findings.push_back("It is on the same disk as the data is now, so packs are linked into place rather than "
                               "copied: the move takes moments and no room to speak of.");
    }

    // 15. Room.
    const std::string held = held_words(out.files, out.bytes);
    auto space = platform::disk_free_space(place);
    // Not knowing the free space is no ground to refuse, so it becomes a finding and out.free is
    // left unset.
    if (!space) {
        out.findings.push_back("The store holds " + held + ".  How much is free there could not be asked (" +
                               system_text(space.error()) +
                               "); a move that runs out of room stops and the store carries on where it is.");
    } else {
        out.free = space->free;
        // The margin is a fiftieth of the need but at least 64 MiB. For 10 GiB it is about 205
        // MiB; for 1 GiB a fiftieth would be about 20 MiB, so 64 applies. Even a move that needs
        // nothing asks for 64 MiB.
        const std::uint64_t need = out.needed + std::max(out.needed / 50, kLeastMargin);
        const std::string need_words = text::size_words(static_cast<std::int64_t>(need));
        const std::string free_words = text::size_words(static_cast<std::int64_t>(space->free));
        if (space->free < need) {
            out.problems.push_back("There is not room: the store holds " + held + ", the move needs " + need_words +
                                   " there, and " + free_words + " is free.");
        } else {
            out.findings.push_back("There is room: the store holds " + held + "; the move needs " + need_words +
                                   " there, and " + free_words + " is free.");
        }
    }
    // A good place is tidied up too: folders made for the look go again if they are empty, so the
    // move has to make them anew.
    return stop();
}

}  // namespace ostrel::relocate
