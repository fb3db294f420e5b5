// The move in progress as the pages see it, finishing a move at the next start of the serve
// run, and removing what a move left behind.

#include <pthread.h>

#include <thread>

#include "activity/chore.h"
#include "base/log.h"
#include "notify/notifier.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/programs.h"
#include "relocate/held.h"
#include "relocate/relocate.h"
#include "serve/serve.h"
#include "serve/state.h"
#include "share/share.h"
#include "text/plural.h"
#include "text/size_words.h"
#include "time_words/time_words.h"

namespace ostrel::relocate {

namespace {

auto log() { return log_target("ostrel_store::relocate"); }

// Guards g_held_gates and g_held_registry together, so that what one move holds is added and taken
// as a whole.
std::mutex g_gates_lock;  // "gates lock"
std::vector<AccountGate> g_held_gates;
std::shared_ptr<void> g_held_registry;

// Admits one removal at a time: remove_move_leftover claims it with an exchange, and the removal
// clears it as its last step.
std::atomic<bool> g_removing{false};

// A look that fails counts as absent, so a caller to whom "gone" and "out of reach" differ must
// find that out first, as remove_move_leftover does for shares.
bool exists_quietly(const fs::path& p) { return platform::exists(p).value_or(false); }

void remove_quietly(const fs::path& p) { (void)platform::remove_name(p); }

// With a wait of zero this only asks and does not hold up the start.
bool process_gone(std::uint32_t pid) { return platform::wait_process_gone(pid, std::chrono::milliseconds(0)); }

// The states a move passes through while it runs. A record still in one of them after its process
// has gone is a move that was cut off or is waiting to be finished.
bool under_way(MoveState s) { return s == MoveState::copying || s == MoveState::closing || s == MoveState::switching; }

// The text of MOVED.txt, written into the old copy. The listing leaves that name out, so the note
// is not carried along if the folder is ever the source of a move.
std::string moved_note(const fs::path& to) {
    return "This folder is an Ostrel store's data as it stood on " + time_words::local_time_text(unix_now()) +
           ", when the store moved to\r\n" + to.string() +
           "\r\n\r\nThe store no longer uses it.  Nothing here has changed since, and nothing will.\r\nRemove it from "
           "the store's Maintenance page once the store has run from its new place for as long as you like.\r\n";
}

// Keeps the sign-ins for the root, for a leftover still to be removed, and for both ends of a move
// under way; the rest are handed over to be forgotten. It reads the record from disk, so a caller
// that changes the record must write it first.
void forget_sign_ins_beyond(const fs::path& home, const fs::path& root) {
    std::vector<fs::path> in_use{root};
    if (auto record = read_move_record(home)) {
        if (record->leftover) in_use.push_back(record->leftover->path);
        if (under_way(record->state)) {
            in_use.push_back(record->from);
            in_use.push_back(record->to);
        }
    }
    share::forget_unneeded_sign_ins(in_use);
}

// Replaces the tail of a sentence that says where a leftover is kept.
std::optional<std::string> said_after_removal(const std::string& said, LeftoverKind kind) {
    // These openings must stay the same, to the two spaces, as the sentences finish_move_at_start
    // builds; otherwise nothing is found and the old words stay.
    const std::string from = kind == LeftoverKind::old ? "  The old copy is kept at" : "  What had been copied is kept at";
    const std::string to =
        kind == LeftoverKind::old ? "  The old copy has since been removed." : "  What had been copied has since been removed.";
    // Everything from the match to the end is replaced. "Moved.  The old copy is kept at /a until
    // it is removed..." becomes "Moved.  The old copy has since been removed." Text without the
    // opening gives an empty result, and the callers then leave what they have.
    auto at = said.find(from);
    if (at == std::string::npos) return std::nullopt;
    return said.substr(0, at) + to;
}

}  // namespace

MoveSlot& move_slot() {
    static MoveSlot slot;
    return slot;
}

// The handle and the flag change under one lock, so nobody holding the slot's lock sees one
// without the other. A caller that already has the handle from current_move keeps it alive.
void empty_move_slot() {
    auto& slot = move_slot();
    std::lock_guard lock(slot.lock);
    slot.handle.reset();
    serve::move_under_way_flag.store(false, std::memory_order_seq_cst);
}

std::atomic<bool>& removal_flag() { return g_removing; }
bool removal_under_way() { return g_removing.load(); }

// Gates are added to those already held, while a registry hold replaces the earlier one; a null
// hold leaves the earlier one in place.
void hold_until_restart(std::vector<AccountGate> gates, std::shared_ptr<void> registry_hold) {
    std::lock_guard lock(g_gates_lock);
    for (auto& g : gates) g_held_gates.push_back(std::move(g));
    if (registry_hold) g_held_registry = std::move(registry_hold);
}

void let_go_of_held() {
    std::vector<AccountGate> gates;
    std::shared_ptr<void> registry;
    {
        // Only the swap happens under the lock. Whatever runs when the gates and the registry's
        // hold are destroyed runs after it is released, so it cannot block on this lock.
        std::lock_guard lock(g_gates_lock);
        gates.swap(g_held_gates);
        registry.swap(g_held_registry);
    }
    // The gates go first and the registry's hold last; leaving it to the end of scope would
    // reverse that, as locals are destroyed in the opposite order of their declaration.
    gates.clear();
    registry.reset();
}

std::shared_ptr<MoveHandle> current_move() {
    auto& slot = move_slot();
    std::lock_guard lock(slot.lock);
    return slot.handle;
}

// Takes a snapshot of a running move without any lock of its own. The counters are read one after
// another and may come from slightly different moments, which is why the arithmetic below guards
// itself.
MoveProgress move_phase_words(const MoveHandle& h) {
    static constexpr const char* kSentences[] = {
        "Looking at the new place and measuring what there is to carry.",
        "Copying, with the store serving as usual.",
        "Closed to computers for a moment: waiting for what is in flight to finish.",
        "Closed to computers for a moment: carrying what arrived since the copy began.",
        "Closed to computers for a moment: carrying the databases.",
        "Switched: the store is starting again from the new place.",
    };
    MoveProgress p;
    p.phase = h.current_phase();
    // The sentences stand in the order of the phase values; a value beyond the sixth gets the last
    // sentence rather than a read past the array.
    p.sentence = kSentences[std::min<std::size_t>(static_cast<std::size_t>(p.phase), 5)];
    p.from = h.from.string();
    p.to = h.to.string();
    p.started_at = h.started_at;
    p.bytes_done = h.bytes_done.load();
    // The total is never shown below what is done, which also keeps the unsigned subtraction for
    // the time to go from wrapping round.
    p.bytes_all = std::max(h.bytes_total.load(), p.bytes_done);
    p.files_done = h.files_done.load();
    p.files_all = h.files_total.load();
    p.elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - h.started).count());
    // No speed is given in the first five seconds, nor when it would round down to zero. With 500
    // bytes done in 10 seconds the speed is 50, and with 2000 in all the time to go is 1500 / 50 =
    // 30 seconds.
    if (p.elapsed >= 5 && p.bytes_done >= p.elapsed) p.speed = p.bytes_done / p.elapsed;
    if (p.phase == MovePhase::Copying && p.speed && *p.speed > 0) p.to_go = (p.bytes_all - p.bytes_done) / *p.speed;
    p.linking = h.linking.load();
    p.can_cancel = (p.phase == MovePhase::Measuring || p.phase == MovePhase::Copying) && !h.cancel_asked.load();
    return p;
}

// Settles what the last move left in the record. The place the store now serves from decides the
// outcome: a root equal to the record's target means the move happened, and another root means it
// did not. Sign-ins come first because the later steps look into those places, and holds are let
// go before the early return so that they go whatever the record says.
void finish_move_at_start(const fs::path& home, const fs::path& root) {
    // 1. The shares of every place the record names.
    if (auto record = read_move_record(home)) {
        std::vector<fs::path> places;
        if (record->leftover) places.push_back(record->leftover->path);
        places.push_back(record->from);
        places.push_back(record->to);
        for (const auto& p : places) {
            // The root needs no sign-in here. A share that refuses is only logged, so that an old
            // copy out of reach does not keep the store from starting.
            if (same_place(p, root)) continue;
            if (auto signed_in = share::sign_in_for_path(p); !signed_in) log()->warn("{}", signed_in.error());
        }
    }
    // 2. Whatever the record says, what a switched move held is let go.
    serve::moving_flag.store(false, std::memory_order_seq_cst);
    // This must come before the early return below: a move that switched in this same process
    // leaves its handle and its holds behind, and they would otherwise stay for good.
    empty_move_slot();
    let_go_of_held();

    // 3. Only a move of this process, or of one that has gone.
    auto record = read_move_record(home);
    // A record under way whose process is another one still running is left as it stands, for that
    // process to finish.
    if (!record || !under_way(record->state) ||
        (record->pid != platform::current_process_id() && !process_gone(record->pid))) {
        forget_sign_ins_beyond(home, root);
        return;
    }
    remove_quietly(record->from / "running-move.json");
    remove_quietly(record->to / "running-move.json");
    // This piece begins before the one that starts the mail worker, and the notification
    // below is this store's to send: started here, it is mailed rather than only listed.
    if (notify::notifier_is_set()) notify::start_notify_task();
    const std::uint64_t now = unix_now();
    // A move that recorded its end is timed to that moment, otherwise to now. Started at 1000,
    // ended at 1300 and finished here at 1600, it took 300 seconds. A clock set back gives 0
    // rather than a wrapped number.
    const std::uint64_t end = record->ended.value_or(now);
    const std::uint64_t took = end > record->started ? end - record->started : 0;
    record->ended = now;

    if (same_place(root, record->to)) {
        // The mark tells a partial copy, and this copy is now the store itself.
        remove_quietly(root / "ostrel-move.json");
        // Asked once, so that the sentence, the note in the old folder and the leftover in the
        // record all agree.
        const bool old_there = exists_quietly(record->from);
        std::string said = "The store's data was moved from " + record->from.string() + " to " + record->to.string() +
                           ": " + time_words::group_digits(static_cast<std::int64_t>(record->files)) + " file" +
                           text::plural(record->files) + ", " +
                           text::size_words(static_cast<std::int64_t>(record->bytes)) + ", in " +
                           time_words::duration_words(took) +
                           (record->linked ? " - packs linked into place rather than copied, both places being on one "
                                             "disk, and everything else read back and matched"
                                           : "; every file was read back from the new place and matched") +
                           ".  " +
                           (old_there ? "The old copy is kept at " + record->from.string() +
                                            " until it is removed from the Maintenance page."
                                      : std::string("The old copy is no longer where it was."));
        if (old_there) (void)platform::write_file_atomic(record->from / "MOVED.txt", moved_note(record->to));
        record->state = MoveState::done;
        record->said = said;
        record->leftover = old_there ? std::optional<Leftover>(Leftover{record->from, LeftoverKind::old}) : std::nullopt;
        // From here the state is no longer one under way, so a further start finds nothing to
        // finish and does not send the notification again.
        write_move_record(home, *record);
        note_chore_done_now(root, "move", said, took, false);
        log()->info("{}", said);
        notify::notify(config::NotifyEvent::store_moved, "moved to " + record->to.string(), said);
    } else {
        // The mark is what shows that a copy was begun there. Without it no leftover is recorded,
        // and so none is offered for removal.
        const bool kept = exists_quietly(record->to / "ostrel-move.json");
        std::string said = "The move to " + record->to.string() +
                           " did not happen: the store stopped while it was under way.  The store carries on from " +
                           root.string() + ", where nothing was changed.";
        if (kept) {
            said += "  What had been copied is kept at " + record->to.string() +
                    ": a move to the same place picks it up, and it can be removed from the Maintenance page.";
        }
        record->state = MoveState::failed;
        record->said = said;
        record->leftover = kept ? std::optional<Leftover>(Leftover{record->to, LeftoverKind::partial}) : std::nullopt;
        write_move_record(home, *record);
        // The last argument is true here and false for the move that went through: it sets the
        // failed chore apart.
        note_chore_done_now(root, "move", said, took, true);
        log()->warn("{}", said);
        notify::notify(config::NotifyEvent::store_moved, "not moved to " + record->to.string(), said);
    }
    // Runs after the record is written, so the two ends of the move no longer count as in use and
    // only the root and a recorded leftover keep their sign-ins.
    forget_sign_ins_beyond(home, root);
}

// Checks that the recorded leftover may be removed, then starts the removal on a detached thread
// and returns at once. An error means that nothing was started. How the removal went is told
// later, through the record.
Worded<Leftover> remove_move_leftover(const fs::path& home, const fs::path& root) {
    if (current_move()) return tl::unexpected(std::string("A move is under way."));
    auto record = read_move_record(home);
    if (!record) return tl::unexpected(std::string("No move has left anything behind."));
    if (!record->leftover) return tl::unexpected(std::string("The last move left nothing behind."));
    // A copy, because the record's own leftover may be reset below while the path is still needed
    // for the answer.
    const Leftover left = *record->leftover;
    const std::string path = left.path.string();
    if (auto signed_in = share::sign_in_for_path(left.path); !signed_in)
        return tl::unexpected(capitalize_first(signed_in.error()) + "  Nothing was removed.");
    // A share that is down would make the folder look absent, and the branch for a missing folder
    // below would then make the record forget a copy that still exists.
    if (auto share_root = share::share_root_of_path(std::string_view(left.path.native()));
        share_root && !exists_quietly(fs::path(*share_root))) {
        return tl::unexpected("The share " + path +
                              " is on cannot be reached at the moment, so it cannot be removed - nor can it be told "
                              "whether it is still there.");
    }
    const fs::path there = canonical_or_same(left.path);
    const fs::path here = canonical_or_same(root);
    // Both directions matter. With the root at /a/store and a leftover at /a, removing the
    // leftover would take the store with it.
    if (is_within(there, here) || is_within(here, there))
        return tl::unexpected(path + " is, or is around, where the store is serving from, and is not removed.");
    if (!exists_quietly(left.path)) {
        // Somebody else has removed it, so the record forgets it and the next request is told that
        // nothing was left.
        record->leftover.reset();
        record->removal.reset();
        write_move_record(home, *record);
        return tl::unexpected(path + " is no longer there.");
    }
    // A partial copy is known by the mark, an old copy by having both "format" and "accounts". A
    // folder that has since been put to another use fails this and is left alone.
    const bool looks_right = left.kind == LeftoverKind::partial
                                 ? exists_quietly(left.path / "ostrel-move.json")
                                 : exists_quietly(left.path / "format") && exists_quietly(left.path / "accounts");
    if (!looks_right) {
        return tl::unexpected(path +
                              " no longer looks like what the move left - it has been changed by hand - and is not "
                              "removed from here.");
    }
    // The exchange both asks and claims, so of two requests arriving together only one starts a
    // thread.
    if (g_removing.exchange(true)) return tl::unexpected(std::string("It is already being removed."));
    try {
        // Everything is captured by value, as the thread outlives this call and its arguments.
        std::thread([left, home, root] {
            pthread_setname_np(pthread_self(), "move-remove");
            remove_leftover_body(left, home, root);
        }).detach();
    } catch (const std::system_error& e) {
        // No thread will run to clear the flag, and every later removal would be turned away until
        // the process ended.
        g_removing.store(false);
        return tl::unexpected("The removal could not be started: " + std::string(e.what()) + ".");
    }
    return left;
}

// The work of the removal thread. It has nobody to return to, so success and failure are told
// through the log, the record and the chore note.
void remove_leftover_body(const Leftover& leftover, const fs::path& home, const fs::path& root) {
    // Flushed before the record forgets it: a power cut must not bring back a copy nobody
    // knows of any more.
    auto removed = platform::remove_tree(leftover.path).and_then(
        [&](std::uint64_t gone) -> platform::IoResult<void> {
            // Nothing was removed, so there is no change in the parent folder to flush.
            if (gone == 0) return {};
            return platform::sync_parent(leftover.path);
        });
    const std::string path = leftover.path.string();
    // Read afresh rather than handed over from the request, since removing a large tree can take
    // long and the record may have been written meanwhile.
    if (auto record = read_move_record(home)) {
        if (!removed) {
            const std::string why = system_text(removed.error());
            log()->warn("could not remove {}, which the last move left behind: {}", path, why);
            // The leftover stays in the record, so the removal can be asked for again.
            record->removal = path + " could not be removed: " + why + ".";
        } else {
            log()->info("removed {}, which the last move left behind", path);
            record->leftover.reset();
            record->removal.reset();
            // The record and the chore note hold the same sentence, and both are changed so that
            // neither goes on naming a folder that is gone.
            if (auto said = said_after_removal(record->said, leftover.kind)) record->said = *said;
            if (auto note = read_chore_note(root, "move")) {
                if (auto said = said_after_removal(note->said, leftover.kind)) {
                    note->said = *said;
                    note_chore_done(root, "move", *note);
                }
            }
        }
        write_move_record(home, *record);
        if (removed) share::forget_unneeded_sign_ins({root});
    }
    // Cleared last, after the record is written: whoever sees the flag down can read the settled
    // outcome.
    g_removing.store(false);
}

namespace {

class MovePiece final : public serve::Piece {
public:
    // Ties the finishing of a move to the start of each serve run, with the home and root of that
    // run.
    void begin_service(const serve::ServeState& state) override { finish_move_at_start(state.home, state.root); }
};

}  // namespace

std::shared_ptr<serve::Piece> move_piece() { return std::make_shared<MovePiece>(); }

}  // namespace ostrel::relocate
