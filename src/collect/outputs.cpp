/*
 * Turns the plan, the sweep and the compaction into what the command prints, as text or as JSON.
 * The JSON side is a set of json_record descriptions, from the outer results down to their
 * entries, which json::write_pretty is left to apply. The text side is three functions that go
 * through the accounts in turn, add up totals for the whole store and close with them. Nothing
 * here touches the store: the wording follows from the counts and from a flag that tells whether
 * the command acts.
 */
#include "collect/outputs.h"

#include <fmt/format.h>

#include "describe/describe.h"
#include "json/json.h"
#include "text/plural.h"
#include "text/unicode.h"
#include "time_words/time_words.h"

namespace ostrel::collect {

// The JSON of the plan, the sweep and the compaction: the members in the order they are
// written, null for what is not known. What is kept in memory only (every run time of an
// archive, a part-dead pack's live chunks, the accounts not read, a plan's unfinished run
// files) is left out.
constexpr auto json_record(json::Tag<DroppedRun>) {
    using namespace ostrel::json;
    // The strings are the names written to the JSON, apart from the member pointers, so renaming a
    // field in the code leaves the output as it was as long as the string stays.
    return record("DroppedRun", required("archive", &DroppedRun::archive), required("run", &DroppedRun::run));
}

constexpr auto json_record(json::Tag<WastedPack>) {
    using namespace ostrel::json;
    using W = WastedPack;
    // In the plan dead_bytes is the file's size less live_bytes, so the two add up to the size of
    // the pack file. A pack of 1000 bytes with 700 live is written with 300 dead.
    return record("WastedPack", required("pack", &W::pack), required("live_chunks", &W::live_chunks),
                  required("live_bytes", &W::live_bytes), required("dead_bytes", &W::dead_bytes));
}

constexpr auto json_record(json::Tag<ArchiveSeen>) {
    using namespace ostrel::json;
    // The plan sets newest only when the archive has at least one run that could be read.
    return record("ArchiveSeen", required("set_id", &ArchiveSeen::set_id), required("runs", &ArchiveSeen::runs),
                  optional("newest", &ArchiveSeen::newest));
}

constexpr auto json_record(json::Tag<AccountPlan>) {
    using namespace ostrel::json;
    using A = AccountPlan;
    // For an account with anything in refused, the lists of packs to remove are empty and their
    // byte figures zero, while the live and dead chunk counts still tell what the index pass
    // found.
    return record("AccountPlan", required("id", &A::id), required("name", &A::name),
                  required("runs_kept", &A::runs_kept), required("runs_dropped", &A::runs_dropped),
                  required("live_chunks", &A::live_chunks), required("live_bytes", &A::live_bytes),
                  required("dead_chunks", &A::dead_chunks), required("dead_bytes", &A::dead_bytes),
                  required("packs", &A::packs), required("dead_packs", &A::dead_packs),
                  required("dead_pack_bytes", &A::dead_pack_bytes), required("orphan_packs", &A::orphan_packs),
                  required("orphan_bytes", &A::orphan_bytes), required("leftovers", &A::leftovers),
                  required("leftover_bytes", &A::leftover_bytes), required("part_dead_packs", &A::part_dead_packs),
                  required("locked_up_bytes", &A::locked_up_bytes), required("wasted", &A::wasted),
                  required("packs_within_grace", &A::packs_within_grace), required("refused", &A::refused),
                  required("seen", &A::seen));
}

constexpr auto json_record(json::Tag<CollectionPlan>) {
    using namespace ostrel::json;
    using P = CollectionPlan;
    // An account that could not be read still appears among the accounts, with its id, its name
    // and one refusal, although the separate list of such accounts is not written.
    return record("CollectionPlan", required("root", &P::root), required("written", &P::written),
                  required("policy", &P::policy), required("grace_hours", &P::grace_hours),
                  required("accounts", &P::accounts));
}

constexpr auto json_record(json::Tag<AccountSweep>) {
    using namespace ostrel::json;
    using A = AccountSweep;
    // left_alone can stand beside counts that are not zero: the sweep then stopped after doing
    // part of its work.
    return record("AccountSweep", required("name", &A::name), required("runs_dropped", &A::runs_dropped),
                  required("packs_deleted", &A::packs_deleted), required("chunks_forgotten", &A::chunks_forgotten),
                  required("leftovers_removed", &A::leftovers_removed), required("bytes_freed", &A::bytes_freed),
                  optional("left_alone", &A::left_alone));
}

constexpr auto json_record(json::Tag<SweepResult>) {
    using namespace ostrel::json;
    return record("SweepResult", required("accounts", &SweepResult::accounts));
}

constexpr auto json_record(json::Tag<AccountCompaction>) {
    using namespace ostrel::json;
    using A = AccountCompaction;
    return record("AccountCompaction", required("name", &A::name), required("packs", &A::packs),
                  required("chunks_moved", &A::chunks_moved), required("chunks_dropped", &A::chunks_dropped),
                  required("bytes_moved", &A::bytes_moved), required("bytes_freed", &A::bytes_freed),
                  required("refusals", &A::refusals), optional("left_alone", &A::left_alone));
}

constexpr auto json_record(json::Tag<CompactionResult>) {
    using namespace ostrel::json;
    return record("CompactionResult", required("over_percent", &CompactionResult::over_percent),
                  required("accounts", &CompactionResult::accounts));
}

namespace {

// Sizes: the one decimal size_words, not a 1024-based wording, as plans are typed in powers of 1000.
using describe::size_words;
using time_words::group_digits;

using text::plural;
// Shortens an archive's id for a line of text; the JSON gives it whole.
std::string cut8(std::string_view id) { return std::string(text::first_chars(id, 8)); }
std::string chunks_of(std::uint64_t n) { return group_digits(static_cast<std::int64_t>(n)); }

}  // namespace

std::string collection_plan_text(const CollectionPlan& plan, bool acting) {
    std::string out = fmt::format("Collecting {}{}\n", plan.root, acting ? "" : ", as a dry run");
    out += fmt::format("{}.  Keeping: {}.\n", plan.written, plan.policy);
    out += fmt::format("Packs written in the last {} hour{} are left alone, whatever they look like.\n",
                       plan.grace_hours, plural(plan.grace_hours));
    std::uint64_t dropped = 0, dead = 0;
    std::int64_t freeing = 0, locked = 0;
    for (const auto& a : plan.accounts) {
        out += "\n" + a.name + "\n";
        // The refusals come first, before figures that would otherwise read as work about to be
        // done.
        if (!a.refused.empty()) {
            out += "  REFUSED - nothing here would be removed:\n";
            for (const auto& r : a.refused) out += "    " + r + "\n";
        }
        out += fmt::format("  {} run{} kept, {} to drop\n", a.runs_kept, plural(a.runs_kept), a.runs_dropped.size());
        // At most eight runs are listed for each account. With 11 to drop, eight lines are
        // followed by "... and 3 more".
        for (std::size_t i = 0; i < a.runs_dropped.size() && i < 8; ++i) {
            out += fmt::format("    drop {}  {}\n", cut8(a.runs_dropped[i].archive), a.runs_dropped[i].run);
        }
        if (a.runs_dropped.size() > 8) out += fmt::format("    ... and {} more\n", a.runs_dropped.size() - 8);
        out += fmt::format("  {} chunks live ({}), {} dead ({})\n", chunks_of(a.live_chunks),
                           size_words(a.live_bytes), chunks_of(a.dead_chunks), size_words(a.dead_bytes));
        // The three figures need not add up to the number of packs. A finished pack with no waste
        // is in none of them, and a young unfinished file counts as within the grace period though
        // it is not counted in a.packs.
        out += fmt::format("  {} pack{}: {} to delete ({}), {} part dead ({} locked up), {} within the grace period\n",
                           a.packs, plural(a.packs), a.dead_packs.size(), size_words(a.dead_pack_bytes),
                           a.part_dead_packs, size_words(a.locked_up_bytes), a.packs_within_grace);
        // These packs are already among the ones to delete, hence "of which".
        if (a.orphan_packs != 0) {
            out += fmt::format("    of which {} pack{} nothing points at ({})\n", a.orphan_packs,
                               plural(a.orphan_packs), size_words(a.orphan_bytes));
        }
        if (!a.leftovers.empty()) {
            out += fmt::format("  {} pack{} never finished being written ({})\n", a.leftovers.size(),
                               plural(a.leftovers.size()), size_words(a.leftover_bytes));
        }
        // The bytes of these files are part of leftover_bytes, so they reach the total at the end
        // without a size on this line.
        if (!a.run_leftovers.empty()) {
            out += fmt::format("  {} run or description file{} never finished being written\n", a.run_leftovers.size(),
                               plural(a.run_leftovers.size()));
        }
        dropped += a.runs_dropped.size();
        dead += a.dead_packs.size();
        // Orphan bytes are not added, since dead_pack_bytes holds them already: 700 bytes of dead
        // packs, 200 of them orphans, and 50 bytes of leftovers make 750. A refused account adds
        // nothing here, as its figures were set to zero.
        freeing += a.dead_pack_bytes + a.leftover_bytes;
        locked += a.locked_up_bytes;
    }
    out += fmt::format("\nWould drop {} run{} and delete {} pack{}, freeing {}.  {} more is locked up in packs that "
                       "still hold something.\n",
                       dropped, plural(dropped), dead, plural(dead), size_words(freeing), size_words(locked));
    if (!acting) out += "Nothing has been removed by working this out.  --delete does it.\n";
    return out;
}

std::string sweep_text(const SweepResult& sweep) {
    std::string out;
    std::int64_t freed = 0;
    for (const auto& a : sweep.accounts) {
        // The words about unfinished files appear only when some were removed, so the usual line
        // stays short.
        std::string summary = fmt::format(
            "dropped {} run{}, deleted {} pack{} holding {} chunks{}, freeing {}", a.runs_dropped,
            plural(a.runs_dropped), a.packs_deleted, plural(a.packs_deleted), chunks_of(a.chunks_forgotten),
            a.leftovers_removed ? fmt::format(" and {} never finished", a.leftovers_removed) : "",
            size_words(a.bytes_freed));
        // Three outcomes: finished, stopped partway, or not begun. An account with 3 runs dropped,
        // no pack deleted and left_alone set reads as "then stopped", because something was
        // already done there.
        if (!a.left_alone) {
            out += fmt::format("{}: {}\n", a.name, summary);
        } else if (a.runs_dropped != 0 || a.packs_deleted != 0) {
            out += fmt::format("{}: {}, then stopped - {}\n", a.name, summary, *a.left_alone);
        } else {
            out += fmt::format("{}: left alone - {}\n", a.name, *a.left_alone);
        }
        // Added whatever the outcome, since an account that stopped partway may have freed bytes
        // before it did.
        freed += a.bytes_freed;
    }
    out += fmt::format("\n{} freed.  Run verify now: it is what would notice if this took something it should not "
                       "have.\n",
                       size_words(freed));
    return out;
}

std::string compaction_text(const CompactionResult& c, bool acted) {
    // Only the wording depends on acted; the figures are printed the same way, as results or as a
    // forecast.
    std::string out = fmt::format("\nPacks more than {}% waste, with the rest moved out of them{}\n", c.over_percent,
                                  acted ? "" : " - as a dry run");
    std::int64_t freed = 0;
    for (const auto& a : c.accounts) {
        std::string summary = fmt::format("{} pack{}, moving {} chunks ({}) and forgetting {}, to get back {}",
                                          a.packs, plural(a.packs), chunks_of(a.chunks_moved),
                                          size_words(a.bytes_moved), chunks_of(a.chunks_dropped),
                                          size_words(a.bytes_freed));
        if (!a.left_alone) {
            // The number of packs decides whether the summary is worth showing: with none, a line
            // of zeros gives way to a plain sentence.
            out += a.packs != 0 ? fmt::format("  {}: {}\n", a.name, summary)
                                : fmt::format("  {}: nothing worth rewriting\n", a.name);
        } else {
            out += a.packs != 0 ? fmt::format("  {}: {}, then stopped - {}\n", a.name, summary, *a.left_alone)
                                : fmt::format("  {}: left alone - {}\n", a.name, *a.left_alone);
        }
        // Refusals are listed under the account whether it finished or stopped, as they can stand
        // beside packs that were rewritten.
        for (const auto& r : a.refusals) out += "    REFUSED  " + r + "\n";
        freed += a.bytes_freed;
    }
    // The advice to run verify follows only a real compaction, since a dry run moved no chunk.
    out += fmt::format("\n{} {}.{}\n", size_words(freed), acted ? "freed" : "would come back",
                       acted ? "  Run verify now - it is what would notice a chunk that moved wrongly." : "");
    return out;
}

std::string collection_plan_json(const CollectionPlan& plan) { return json::write_pretty(plan); }

std::string sweep_json(const SweepResult& sweep) { return json::write_pretty(sweep); }

std::string compaction_json(const CompactionResult& c) { return json::write_pretty(c); }

}  // namespace ostrel::collect
