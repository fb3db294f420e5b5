// Starting a move and the move run: the copy while serving, the closing, the last pass, the
// databases, the checks and the switch, or the ending of a move that did not switch. The
// invariants the run keeps are at the top of relocate.h.

#include <pthread.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "activity/chore.h"
#include "base/log.h"
#include "db/db.h"
#include "manage/manage.h"
#include "notify/notifier.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/programs.h"
#include "relocate/held.h"
#include "relocate/relocate.h"
#include "serve/state.h"
#include "share/share.h"
#include "store/gate.h"
#include "time_words/time_words.h"

namespace ostrel::relocate {

namespace {

auto log() { return log_target("ostrel_store::relocate"); }

// Guards both g_times and g_pass_hook, which tests set from another thread than the move's.
std::mutex g_times_lock;  // "closing times lock"
ClosingTimes g_times;
std::function<void(int)> g_pass_hook;

std::mutex g_threads_lock;  // "move threads lock"
std::condition_variable g_threads_done;
// Move threads are detached, so this count, guarded by g_threads_lock, is what join_move_threads
// waits on.
int g_threads = 0;

// Hands out a copy, so a step works with one set of times even if they are replaced meanwhile.
ClosingTimes closing_times() {
    std::lock_guard lock(g_times_lock);
    return g_times;
}

void remove_quietly(const fs::path& p) { (void)platform::remove_name(p); }

// An error while looking counts as not there.
bool exists_quietly(const fs::path& p) { return platform::exists(p).value_or(false); }

// The registry has no gate of its own: a write transaction held on a connection of the move's
// keeps every other writer of devices.db out (they fail busy and say so) until it is let go.
struct RegistryHold {
    // Declared before the transaction so that it is destroyed after it: the transaction ends while
    // its connection is still open.
    db::Database db;
    std::optional<db::Transaction> held;
};

// What the steps of one move hand on to each other, used by the move's thread alone. The gates and
// the registry hold are owned here from the moment they are taken, so whichever step fails,
// end_without_switch can let them go.
struct Run {
    MoveRequest request;
    std::shared_ptr<MoveHandle> handle;
    fs::path note;
    Record record;
    // Path relative to the root, with the size and time the listing gave when the file was
    // carried. last_pass compares a fresh listing with these to find what has changed since.
    std::map<fs::path, std::pair<std::uint64_t, std::optional<std::int64_t>>> copied;
    std::vector<AccountGate> gates;
    std::shared_ptr<void> registry_hold;
    // The listing of the pass that found nothing new; the databases, the tidying, the flush and
    // the totals in the record all work from it.
    MoveListing final_listing;
};

// Carries one file and keeps run.copied in step with what is at the new place.
MoveResult<void> copy_one(Run& run, const ListedFile& file) {
    auto carried = copy_file_checked(run.request.root, run.request.target, file, *run.handle);
    if (!carried) return tl::unexpected(carried.error());
    if (*carried) {
        // The stamp is the listed one, not one taken after the copy. A file written to between
        // listing and copying then differs at the next listing and is carried again.
        run.copied[file.path] = {file.size, file.modified};
    } else {
        // The source had gone, so there must be no entry that claims a copy.
        run.copied.erase(file.path);
    }
    // Counted even when the source had gone, since the file was in the total and is now dealt
    // with.
    run.handle->files_done += 1;
    return {};
}

MoveResult<MoveListing> list_root(const Run& run) {
    auto listed = list_files_to_move(run.request.root);
    if (listed) return std::move(*listed);
    // A refused link carries its own text and no useful error code, so it becomes a message
    // instead of an Io error.
    if (!listed.error().link.empty()) {
        return tl::unexpected(
            MoveError::said("reading through " + run.request.root.string() + " failed: " + listed.error().link));
    }
    return tl::unexpected(MoveError::io("reading through", run.request.root, listed.error().error));
}

MoveResult<void> make_listed_folders(const Run& run, const MoveListing& listing, bool only_missing) {
    for (const auto& folder : listing.folders) {
        const fs::path there = run.request.target / folder;
        // The last pass lists the same folders again and again, and only the new ones need making.
        if (only_missing && exists_quietly(there)) continue;
        if (auto made = platform::make_folders(there); !made)
            return tl::unexpected(MoveError::io("making", there, made.error()));
    }
    return {};
}

// The first half: the copy while the store serves.
MoveResult<void> copy_while_serving(Run& run) {
    MoveHandle& h = *run.handle;
    const fs::path& root = run.request.root;
    const fs::path& target = run.request.target;
    // Looked at again on the move's own thread, since the place may have changed after the move
    // was asked for. The check also supplies the totals and whether packs can be linked.
    PlaceCheck check = check_new_place(root, target.string(), std::nullopt);
    if (!check.problems.empty()) {
        std::string joined;
        // Problems are joined with two spaces: "A." and "B." give "A.  B.".
        for (const auto& p : check.problems) joined += (joined.empty() ? "" : "  ") + p;
        return tl::unexpected(MoveError::said(joined));
    }
    h.linking.store(check.linking);
    run.record.linked = check.linking;
    h.files_total.store(check.files);
    h.bytes_total.store(check.bytes);

    if (auto made = platform::make_folders(target); !made)
        return tl::unexpected(MoveError::io("making", target, made.error()));
    TargetMark mark{"A copy of an Ostrel store's data, in the making: a move asked for on the store's Maintenance "
                    "page.  Not a store until the move ends, which removes this file.",
                    canonical_or_same(root).string(), h.started_at};
    // The mark goes in before any data does, so a partial copy can be told by it.
    // end_without_switch also goes by this file when it decides whether something was left behind.
    const fs::path mark_path = target / "ostrel-move.json";
    {
        // In one write, so that a mark is either there whole or not at all.
        auto out = platform::File::create_truncate(mark_path);
        if (!out) return tl::unexpected(MoveError::io("writing", mark_path, out.error()));
        if (auto w = out->write_all(write_target_mark(mark)); !w)
            return tl::unexpected(MoveError::io("writing", mark_path, w.error()));
        // Flushed before the first file is copied, so the mark does not lag behind the data on the
        // disk.
        if (auto s = out->sync(); !s) return tl::unexpected(MoveError::io("writing", mark_path, s.error()));
    }
    write_move_record(run.request.home, run.record);
    h.set_phase(MovePhase::Copying);

    auto listing = list_root(run);
    if (!listing) return tl::unexpected(listing.error());
    if (auto made = make_listed_folders(run, *listing, false); !made) return made;
    for (const auto& file : listing->files) {
        // A database that is being written cannot be copied byte for byte in a consistent state;
        // carry_databases takes these once the store is closed.
        if (file.kind == FileKind::Database) continue;
        if (h.cancel_asked.load()) return tl::unexpected(MoveError::cancelled());
        if (auto one = copy_one(run, file); !one) return one;
    }
    // Catches a cancel that came during the last file. One that comes later still is caught by
    // begin_closing.
    if (h.cancel_asked.load()) return tl::unexpected(MoveError::cancelled());
    return {};
}

MoveResult<void> close_to_computers(Run& run) {
    MoveHandle& h = *run.handle;
    // From here on a cancel is refused, because ask_cancel sees a phase past copying.
    if (!h.begin_closing()) return tl::unexpected(MoveError::cancelled());
    run.record.state = MoveState::closing;
    write_move_record(run.request.home, run.record);
    log()->info("the copy is made; closing to computers for the last of it");
    const ClosingTimes times = closing_times();
    // With the default wait of 180 s the pause is 60 / 2 = 30 s; with a wait of 10 s it is 5 s.
    const auto pause = std::min(times.wait, std::chrono::milliseconds(60'000)) / 2;
    const std::string wait_words =
        time_words::duration_words(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(times.wait).count()));
    auto& in_flight = serve::requests_in_flight;
    // With the default times this takes at most 4 waits of 180 s and 3 pauses of 30 s, about 810
    // s, before the move gives up.
    for (int attempt = 1;; ++attempt) {
        // The flag must be set before the count is read. A request counts itself and then reads
        // the flag, so with sequentially consistent order either it sees the store closed or the
        // loop below sees its count.
        serve::moving_flag.store(true, std::memory_order_seq_cst);
        const auto began = std::chrono::steady_clock::now();
        while (in_flight.load(std::memory_order_seq_cst) != 0 &&
               std::chrono::steady_clock::now() - began < times.wait) {
            std::this_thread::sleep_for(times.poll);
        }
        const std::uint64_t count = in_flight.load(std::memory_order_seq_cst);
        if (count == 0) break;
        // Returns with the flag still set; end_without_switch opens the store again.
        if (attempt >= times.tries) {
            return tl::unexpected(MoveError::said(
                std::to_string(count) + " request(s) were still being answered " + wait_words +
                " after the store closed for the last pass, each of the " + std::to_string(times.tries) +
                " times it tried"));
        }
        // Opens the store during the pause, so that one long request does not keep the other
        // computers out for the whole series of tries.
        serve::moving_flag.store(false, std::memory_order_seq_cst);
        log()->info("{} request(s) were still being answered {} after the store closed for the last pass; open "
                    "again, and closing once more shortly",
                    count, wait_words);
        std::this_thread::sleep_for(pause);
    }
    // This limit applies to each account's gate separately, so many busy accounts can add up to a
    // longer wait.
    const auto gate_wait = std::min(times.wait, std::chrono::milliseconds(60'000));
    for (const auto& dir : manage::account_dirs(run.request.root)) {
        auto gate = take_gate(run.request.root / "accounts" / dir.folder, gate_wait);
        if (!gate) {
            return tl::unexpected(MoveError::said("the account " + dir.folder +
                                                  " could not be held still for the last pass: " +
                                                  gate.error().message()));
        }
        // Kept in the run at once: if a later account cannot be held, the gates taken so far are
        // released with the run's ending.
        run.gates.push_back(std::move(*gate));
    }
    return {};
}

MoveResult<void> hold_registry(Run& run, const fs::path& database) {
    auto hold = std::make_shared<RegistryHold>();
    db::Database::OpenOptions options;
    // A registry that is missing must fail the move, not be replaced with a new empty one.
    options.create = false;
    options.busy_timeout_ms = 60'000;
    auto opened = db::Database::open(database, options);
    auto failed = [&](const db::DbError& e) {
        return tl::unexpected(MoveError::said("the registry of computers could not be held still for the last pass: " +
                                              e.message()));
    };
    if (!opened) return failed(opened.error());
    hold->db = std::move(*opened);
    // An immediate transaction takes the write lock at its beginning. A deferred one would take it
    // only at its first write, and this one never writes, so it would keep nobody out.
    auto begun = db::Transaction::begin(hold->db, db::Transaction::Kind::Immediate);
    if (!begun) return failed(begun.error());
    hold->held.emplace(std::move(*begun));
    // The pointer is typed void but still destroys a RegistryHold, so letting go of the last copy
    // ends the transaction and closes the connection.
    run.registry_hold = std::move(hold);
    return {};
}

// Runs with the store closed and the gates held. Each pass lists the root afresh, drops what has
// gone and carries what is new or changed, until one pass finds nothing to do. If the first pass
// carries three files, at least a second is needed to show that the root now holds still.
MoveResult<void> last_pass(Run& run) {
    MoveHandle& h = *run.handle;
    h.set_phase(MovePhase::CarryingChanges);
    const int passes = closing_times().passes;
    for (int pass = 1;; ++pass) {
        std::function<void(int)> hook;
        {
            std::lock_guard lock(g_times_lock);
            // Copied out so that the hook runs without the lock and may itself call set_pass_hook.
            hook = g_pass_hook;
        }
        if (hook) hook(pass);
        auto listing = list_root(run);
        if (!listing) return tl::unexpected(listing.error());
        if (auto made = make_listed_folders(run, *listing, true); !made) return made;
        bool changed = false;
        std::set<fs::path> now;
        for (const auto& f : listing->files) now.insert(f.path);
        // Files carried earlier that the root no longer has are removed from the copy, or the new
        // place would bring them back.
        for (auto it = run.copied.begin(); it != run.copied.end();) {
            if (now.contains(it->first)) {
                ++it;
                continue;
            }
            remove_quietly(run.request.target / it->first);
            // erase returns the next entry, which is why the loop header does not advance.
            it = run.copied.erase(it);
            changed = true;
        }
        for (const auto& file : listing->files) {
            if (file.kind == FileKind::Database) continue;
            auto at = run.copied.find(file.path);
            // Both size and time must match. A file without an entry in run.copied, because it is
            // new or had vanished during its copy, is carried too.
            if (at != run.copied.end() && at->second.first == file.size && at->second.second == file.modified) continue;
            // The file comes on top of the totals measured at the start, so the totals grow with
            // it and the files done do not run past them.
            h.bytes_total += file.size;
            h.files_total += 1;
            if (auto one = copy_one(run, file); !one) return one;
            changed = true;
        }
        if (!changed) {
            run.final_listing = std::move(*listing);
            return {};
        }
        // Checked after the quiet pass has had its chance to return: with 6 passes, the sixth may
        // still succeed if it finds nothing changed.
        if (pass >= passes) {
            return tl::unexpected(MoveError::said(
                "the data would not hold still: files went on changing under the root with the store closed"));
        }
    }
}

MoveResult<void> carry_databases(Run& run) {
    MoveHandle& h = *run.handle;
    h.set_phase(MovePhase::CarryingDatabases);
    for (const auto& file : run.final_listing.files) {
        if (file.kind != FileKind::Database) continue;
        // The registry has to be held before it is copied; a computer written to it after the copy
        // would be lost at the switch. The hold then lasts through the remaining steps.
        if (file.path == "devices.db" && !run.registry_hold) {
            if (auto held = hold_registry(run, run.request.root / file.path); !held) return held;
        }
        if (auto carried = copy_databases(run.request.root, run.request.target, file); !carried) return carried;
        // Databases were skipped by the file copy, so their progress is counted here, by the size
        // listed for the source.
        h.bytes_done += file.size;
        h.files_done += 1;
    }
    return {};
}

// Removes what the root does not have (what an earlier try left); folders and the mark stay.
void tidy_target(const Run& run) {
    std::set<fs::path> listed;
    // Databases are in this listing too, so the copies made by carry_databases stay.
    for (const auto& f : run.final_listing.files) listed.insert(f.path);
    const fs::path& target = run.request.target;
    // Holds folders relative to the target; the empty path stands for the target itself.
    std::vector<fs::path> stack{fs::path()};
    while (!stack.empty()) {
        fs::path folder = std::move(stack.back());
        stack.pop_back();
        auto entries = platform::list_folder(target / folder);
        // A folder that cannot be listed is passed over: tidying does not fail the move.
        if (!entries) continue;
        for (const auto& entry : *entries) {
            fs::path relative = folder / entry.name;
            if (entry.kind == platform::FileKind::folder) {
                stack.push_back(relative);
                continue;
            }
            if (relative == "ostrel-move.json" || listed.contains(relative)) continue;
            remove_quietly(target / relative);
        }
    }
}

// Every folder of the new place, and the folder holding it, flushed to the disk.
MoveResult<void> flush_target(const Run& run) {
    const fs::path& target = run.request.target;
    // The target comes first because final_listing names only folders relative to it. Flushing
    // folders makes the names of the files in them last, not just their contents.
    std::vector<fs::path> folders{target};
    for (const auto& f : run.final_listing.folders) folders.push_back(target / f);
    for (const auto& f : folders) {
        if (auto s = platform::sync_path(f); !s) return tl::unexpected(MoveError::io("writing", f, s.error()));
    }
    // The target's own name is an entry in its parent, which needs a flush of its own.
    if (auto s = platform::sync_parent(target); !s)
        return tl::unexpected(MoveError::io("writing", target.parent_path(), s.error()));
    return {};
}

MoveResult<void> switch_over(Run& run) {
    MoveHandle& h = *run.handle;
    run.record.files = run.final_listing.files.size();
    run.record.bytes = sum_listed_sizes(run.final_listing);
    // Written before the settings are touched, so a process that stops between the two leaves a
    // record saying how far the move had come.
    run.record.state = MoveState::switching;
    run.record.ended = unix_now();
    write_move_record(run.request.home, run.record);
    h.set_phase(MovePhase::Switched);
    // The point at which the new place becomes the store's data. If it fails, the old root is
    // still the one named, and end_without_switch changes the record from switching to failed.
    auto rewritten = run.request.rewrite_settings(run.request.target);
    if (!rewritten) {
        return tl::unexpected(
            MoveError::said("the settings file could not be changed to name the new place: " + rewritten.error()));
    }
    log()->info("the data is at {} and the settings file names it; starting again to serve from there.  Computers "
                "are told to come back meanwhile.",
                run.request.target.string());
    remove_quietly(run.note);
    // Moves the gates and the registry hold out of the run; otherwise they would be released when
    // the run is destroyed, and the old place could be written before the restart. moving_flag
    // stays set for the same reason.
    hold_until_restart(std::move(run.gates), std::move(run.registry_hold));
    run.request.restart();
    return {};
}

// The common ending for a cancel and for a failure at any step. It first gives the store back to
// its users, then deals with the partial copy, and last writes down and reports how the move
// ended.
void end_without_switch(Run& run, const MoveError& error) {
    // The holds go before the flag is cleared, so requests let in again do not run into this
    // move's own gates.
    run.gates.clear();
    run.registry_hold.reset();
    remove_quietly(run.note);
    serve::moving_flag.store(false, std::memory_order_seq_cst);
    const fs::path& target = run.request.target;
    const fs::path mark = target / "ostrel-move.json";
    const bool cancelled = error.kind == MoveError::Kind::Cancelled;
    const std::string carries_on =
        "  The store carries on from " + run.request.root.string() + ", where nothing was changed.";
    // A reason that is already a finished sentence (the place check's) takes no second stop.
    std::string reason = error.text();
    if (!reason.ends_with('.')) reason += '.';
    std::string said = cancelled ? "The move to " + target.string() + " was cancelled." + carries_on
                                 : "The move to " + target.string() + " did not happen: " + reason + carries_on;
    // Only a full new place has its copy removed, and only if the mark shows that it is a move's
    // copy. After other failures the copy is kept, since a new try can build on it.
    if (exists_quietly(mark) && error.out_of_room()) {
        // Flushed before the record says so, as a removed leftover is.
        auto removed = platform::remove_tree(target).and_then(
            [&](std::uint64_t) { return platform::sync_parent(target); });
        if (removed) {
            said += "  What had been copied was removed, since the new place had run out of room.";
        } else {
            said += "  What had been copied could not be removed (" + system_text(removed.error()) + ")";
        }
    }
    // Looked at again because the removal above may have taken the mark away with the rest.
    const bool kept = exists_quietly(mark);
    if (kept) {
        said += "  What had been copied is kept at " + target.string() +
                ": a move to the same place picks it up, and it can be removed from the Maintenance page.";
    }
    run.record.state = cancelled ? MoveState::cancelled : MoveState::failed;
    run.record.ended = unix_now();
    run.record.said = said;
    // start_move reads this leftover: it lets a new move to the same place go ahead and refuses
    // one to another place while this path exists.
    run.record.leftover = kept ? std::optional<Leftover>(Leftover{target, LeftoverKind::partial}) : std::nullopt;
    write_move_record(run.request.home, run.record);
    const std::uint64_t now = unix_now();
    // The clock may have been set back during the move. Started at 100 and ended at 95, the
    // unsigned difference would wrap to a huge number, so 0 is given instead.
    note_chore_done_now(run.request.root, "move", said, now > run.handle->started_at ? now - run.handle->started_at : 0,
                        !cancelled);
    if (cancelled) {
        log()->info("{}", said);
    } else {
        log()->warn("{}", said);
        // A cancel is only logged; somebody asked for it, so no notification goes out.
        notify::notify(config::NotifyEvent::store_moved, "not moved to " + target.string(), said);
    }
    // Done last, so a new move cannot start before the record of this one, with its leftover, has
    // been written.
    empty_move_slot();
}

// Runs on the move's thread. Each step runs only if the one before it succeeded, and the first
// error skips to end_without_switch.
void run_move(MoveRequest request, std::shared_ptr<MoveHandle> handle) {
    Run run{std::move(request), std::move(handle), {}, {}, {}, {}, {}, {}};
    // These refer to the request inside the run, since the parameter has been moved from.
    const fs::path& root = run.request.root;
    const fs::path& target = run.request.target;
    run.note = note_chore_under_way(root, "move", run.request.by);
    log()->info("moving the store's data from {} to {}, asked for by {}", root.string(), target.string(),
                run.request.by);
    // A failed sign-in is not the end of the move by itself; the check of the place that follows
    // decides whether it can be used.
    if (auto signed_in = share::sign_in_for_path(target); !signed_in) log()->warn("{}", signed_in.error());
    run.record.from = root;
    run.record.to = target;
    run.record.started = run.handle->started_at;
    run.record.by = run.request.by;
    run.record.pid = platform::current_process_id();
    run.record.state = MoveState::copying;

    MoveResult<void> step = copy_while_serving(run);
    if (step) step = close_to_computers(run);
    if (step) step = last_pass(run);
    if (step) step = carry_databases(run);
    if (step) {
        // Tidied before the check, so that the copy is tested as it will be served, without files
        // from an earlier try.
        tidy_target(run);
        step = check_copy_opens(root, target);
    }
    if (step) step = flush_target(run);
    if (step) step = switch_over(run);
    if (!step) end_without_switch(run, step.error());
}

}  // namespace

// Shares its lock with begin_closing, so one of the two wins: either the cancel is noted and
// closing refuses to begin, or closing has begun and the cancel is refused. Asking twice while
// copying returns true both times.
bool MoveHandle::ask_cancel() {
    std::lock_guard lock(cancel_lock_);
    MovePhase p = current_phase();
    if (p != MovePhase::Measuring && p != MovePhase::Copying) return false;
    cancel_asked.store(true);
    return true;
}

bool MoveHandle::begin_closing() {
    std::lock_guard lock(cancel_lock_);
    if (cancel_asked.load()) return false;
    set_phase(MovePhase::Draining);
    return true;
}

bool is_moving() { return serve::moving_flag.load(std::memory_order_seq_cst); }

// Holds the slot's lock from the first test until the slot is filled, so two requests at once
// cannot both start a move. Refusals come back before anything has been changed.
Worded<void> start_move(MoveRequest request) {
    auto& slot = move_slot();
    std::unique_lock lock(slot.lock);
    if (slot.handle) return tl::unexpected(std::string("A move is already under way."));
    if (removal_under_way()) {
        return tl::unexpected(std::string(
            "What the last move left behind is still being removed.  Start the move when that is done."));
    }
    for (const char* chore : {"collection", "verification"}) {
        auto note = read_chore_under_way(request.root, chore);
        // A note alone does not block the move: if its process has gone, the chore was cut short
        // and is no longer running.
        if (note && !platform::wait_process_gone(note->pid, std::chrono::milliseconds(0))) {
            return tl::unexpected("A " + std::string(chore) + " is under way (process " + std::to_string(note->pid) +
                                  ").  Start the move when it has finished.");
        }
    }
    if (auto record = read_move_record(request.home); record && record->leftover) {
        const Leftover& left = *record->leftover;
        // A partial copy at the very place asked for is carried on with. An old copy still blocks
        // the move, even at that same place.
        const bool picked_up = left.kind == LeftoverKind::partial && same_place(left.path, request.target);
        if (!picked_up && exists_quietly(left.path)) {
            return tl::unexpected("The last move left " +
                                  std::string(left.kind == LeftoverKind::old ? "the old copy" : "a partial copy") +
                                  " at " + left.path.string() +
                                  ".  Remove it first - a new move would forget it was there.");
        }
    }
    auto handle = std::make_shared<MoveHandle>();
    handle->from = request.root;
    handle->to = request.target;
    handle->started = std::chrono::steady_clock::now();
    handle->started_at = unix_now();
    slot.handle = handle;
    serve::move_under_way_flag.store(true, std::memory_order_seq_cst);
    lock.unlock();

    {
        // Counted before the thread exists, so join_move_threads called right after this function
        // returns does wait for it.
        std::lock_guard threads(g_threads_lock);
        ++g_threads;
    }
    try {
        std::thread([request = std::move(request), handle]() mutable {
            pthread_setname_np(pthread_self(), "move");
            run_move(std::move(request), std::move(handle));
            std::lock_guard threads(g_threads_lock);
            --g_threads;
            g_threads_done.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        {
            std::lock_guard threads(g_threads_lock);
            --g_threads;
        }
        // No thread runs to empty the slot, so it is done here; otherwise each later start would
        // be told that a move is under way.
        empty_move_slot();
        return tl::unexpected("The move could not be started: " + std::string(e.what()) + ".");
    }
    return {};
}

void set_closing_times(const ClosingTimes& times) {
    std::lock_guard lock(g_times_lock);
    g_times = times;
}

void set_pass_hook(std::function<void(int)> hook) {
    std::lock_guard lock(g_times_lock);
    g_pass_hook = std::move(hook);
}

void join_move_threads() {
    std::unique_lock lock(g_threads_lock);
    // Waits for the count to reach 0 and returns at once if no move thread is running.
    g_threads_done.wait(lock, [] { return g_threads == 0; });
}

}  // namespace ostrel::relocate
