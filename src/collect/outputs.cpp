#include "collect/outputs.h"

#include <fmt/format.h>

#include "describe/describe.h"
#include "json/json.h"
#include "text/plural.h"
#include "text/unicode.h"
#include "time_words/time_words.h"

namespace ostrel::collect {

namespace {

using describe::size_words;
using time_words::group_digits;

using text::plural;
std::string cut8(std::string_view id) { return std::string(text::first_chars(id, 8)); }
std::string chunks_of(std::uint64_t n) { return group_digits(static_cast<std::int64_t>(n)); }

void strings(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
    w.key(key);
    w.begin_array();
    for (const auto& s : list) w.string(s);
    w.end_array();
}

void optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) w.string(*v);
    else w.null();
}

template <class I>
void number(json::Writer& w, std::string_view key, I v) {
    w.key(key);
    w.integer(v);
}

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
        if (!a.refused.empty()) {
            out += "  REFUSED - nothing here would be removed:\n";
            for (const auto& r : a.refused) out += "    " + r + "\n";
        }
        out += fmt::format("  {} run{} kept, {} to drop\n", a.runs_kept, plural(a.runs_kept), a.runs_dropped.size());
        for (std::size_t i = 0; i < a.runs_dropped.size() && i < 8; ++i) {
            out += fmt::format("    drop {}  {}\n", cut8(a.runs_dropped[i].archive), a.runs_dropped[i].run);
        }
        if (a.runs_dropped.size() > 8) out += fmt::format("    ... and {} more\n", a.runs_dropped.size() - 8);
        out += fmt::format("  {} chunks live ({}), {} dead ({})\n", chunks_of(a.live_chunks),
                           size_words(a.live_bytes), chunks_of(a.dead_chunks), size_words(a.dead_bytes));
        out += fmt::format("  {} pack{}: {} to delete ({}), {} part dead ({} locked up), {} within the grace period\n",
                           a.packs, plural(a.packs), a.dead_packs.size(), size_words(a.dead_pack_bytes),
                           a.part_dead_packs, size_words(a.locked_up_bytes), a.packs_within_grace);
        if (a.orphan_packs != 0) {
            out += fmt::format("    of which {} pack{} nothing points at ({})\n", a.orphan_packs,
                               plural(a.orphan_packs), size_words(a.orphan_bytes));
        }
        if (!a.leftovers.empty()) {
            out += fmt::format("  {} pack{} never finished being written ({})\n", a.leftovers.size(),
                               plural(a.leftovers.size()), size_words(a.leftover_bytes));
        }
        if (!a.run_leftovers.empty()) {
            out += fmt::format("  {} run or description file{} never finished being written\n", a.run_leftovers.size(),
                               plural(a.run_leftovers.size()));
        }
        dropped += a.runs_dropped.size();
        dead += a.dead_packs.size();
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
        std::string summary = fmt::format(
            "dropped {} run{}, deleted {} pack{} holding {} chunks{}, freeing {}", a.runs_dropped,
            plural(a.runs_dropped), a.packs_deleted, plural(a.packs_deleted), chunks_of(a.chunks_forgotten),
            a.leftovers_removed ? fmt::format(" and {} never finished", a.leftovers_removed) : "",
            size_words(a.bytes_freed));
        if (!a.left_alone) {
            out += fmt::format("{}: {}\n", a.name, summary);
        } else if (a.runs_dropped != 0 || a.packs_deleted != 0) {
            out += fmt::format("{}: {}, then stopped - {}\n", a.name, summary, *a.left_alone);
        } else {
            out += fmt::format("{}: left alone - {}\n", a.name, *a.left_alone);
        }
        freed += a.bytes_freed;
    }
    out += fmt::format("\n{} freed.  Run verify now: it is what would notice if this took something it should not "
                       "have.\n",
                       size_words(freed));
    return out;
}

std::string compaction_text(const CompactionResult& c, bool acted) {
    std::string out = fmt::format("\nPacks more than {}% waste, with the rest moved out of them{}\n", c.over_percent,
                                  acted ? "" : " - as a dry run");
    std::int64_t freed = 0;
    for (const auto& a : c.accounts) {
        std::string summary = fmt::format("{} pack{}, moving {} chunks ({}) and forgetting {}, to get back {}",
                                          a.packs, plural(a.packs), chunks_of(a.chunks_moved),
                                          size_words(a.bytes_moved), chunks_of(a.chunks_dropped),
                                          size_words(a.bytes_freed));
        if (!a.left_alone) {
            out += a.packs != 0 ? fmt::format("  {}: {}\n", a.name, summary)
                                : fmt::format("  {}: nothing worth rewriting\n", a.name);
        } else {
            out += a.packs != 0 ? fmt::format("  {}: {}, then stopped - {}\n", a.name, summary, *a.left_alone)
                                : fmt::format("  {}: left alone - {}\n", a.name, *a.left_alone);
        }
        for (const auto& r : a.refusals) out += "    REFUSED  " + r + "\n";
        freed += a.bytes_freed;
    }
    out += fmt::format("\n{} {}.{}\n", size_words(freed), acted ? "freed" : "would come back",
                       acted ? "  Run verify now - it is what would notice a chunk that moved wrongly." : "");
    return out;
}

std::string collection_plan_json(const CollectionPlan& plan) {
    json::Writer w(true);
    w.begin_object();
    w.key("root");
    w.string(plan.root);
    w.key("written");
    w.string(plan.written);
    w.key("policy");
    w.string(plan.policy);
    number(w, "grace_hours", plan.grace_hours);
    w.key("accounts");
    w.begin_array();
    for (const auto& a : plan.accounts) {
        w.begin_object();
        w.key("id");
        w.string(a.id);
        w.key("name");
        w.string(a.name);
        number(w, "runs_kept", a.runs_kept);
        w.key("runs_dropped");
        w.begin_array();
        for (const auto& d : a.runs_dropped) {
            w.begin_object();
            w.key("archive");
            w.string(d.archive);
            w.key("run");
            w.string(d.run);
            w.end_object();
        }
        w.end_array();
        number(w, "live_chunks", a.live_chunks);
        number(w, "live_bytes", a.live_bytes);
        number(w, "dead_chunks", a.dead_chunks);
        number(w, "dead_bytes", a.dead_bytes);
        number(w, "packs", a.packs);
        strings(w, "dead_packs", a.dead_packs);
        number(w, "dead_pack_bytes", a.dead_pack_bytes);
        number(w, "orphan_packs", a.orphan_packs);
        number(w, "orphan_bytes", a.orphan_bytes);
        strings(w, "leftovers", a.leftovers);
        number(w, "leftover_bytes", a.leftover_bytes);
        number(w, "part_dead_packs", a.part_dead_packs);
        number(w, "locked_up_bytes", a.locked_up_bytes);
        w.key("wasted");
        w.begin_array();
        for (const auto& p : a.wasted) {
            w.begin_object();
            w.key("pack");
            w.string(p.pack);
            number(w, "live_chunks", p.live_chunks);
            number(w, "live_bytes", p.live_bytes);
            number(w, "dead_bytes", p.dead_bytes);
            w.end_object();
        }
        w.end_array();
        number(w, "packs_within_grace", a.packs_within_grace);
        strings(w, "refused", a.refused);
        w.key("seen");
        w.begin_array();
        for (const auto& s : a.seen) {
            w.begin_object();
            w.key("set_id");
            w.string(s.set_id);
            number(w, "runs", s.runs);
            optional_text(w, "newest", s.newest);
            w.end_object();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

std::string sweep_json(const SweepResult& sweep) {
    json::Writer w(true);
    w.begin_object();
    w.key("accounts");
    w.begin_array();
    for (const auto& a : sweep.accounts) {
        w.begin_object();
        w.key("name");
        w.string(a.name);
        number(w, "runs_dropped", a.runs_dropped);
        number(w, "packs_deleted", a.packs_deleted);
        number(w, "chunks_forgotten", a.chunks_forgotten);
        number(w, "leftovers_removed", a.leftovers_removed);
        number(w, "bytes_freed", a.bytes_freed);
        optional_text(w, "left_alone", a.left_alone);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

std::string compaction_json(const CompactionResult& c) {
    json::Writer w(true);
    w.begin_object();
    number(w, "over_percent", static_cast<std::uint64_t>(c.over_percent));
    w.key("accounts");
    w.begin_array();
    for (const auto& a : c.accounts) {
        w.begin_object();
        w.key("name");
        w.string(a.name);
        number(w, "packs", a.packs);
        number(w, "chunks_moved", a.chunks_moved);
        number(w, "chunks_dropped", a.chunks_dropped);
        number(w, "bytes_moved", a.bytes_moved);
        number(w, "bytes_freed", a.bytes_freed);
        strings(w, "refusals", a.refusals);
        optional_text(w, "left_alone", a.left_alone);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

}  // namespace ostrel::collect
