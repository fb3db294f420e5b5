/*
 * Turns the store's summed figures into plain sentences for the operator, split into two lists:
 * lines for what wants action, help for background. The checks run top to bottom and
 * render_dashboard keeps that order within each list, so moving a check moves its sentence on the
 * page. Most of it rests on the figures handed in; the two chore notes are instead read from the
 * root on every call, and a missing note is itself a line. Nothing is escaped here.
 */
#include <fmt/format.h>

#include "activity/chore.h"
#include "dashboard/dashboard.h"
#include "text/size_words.h"
#include "time_words/time_words.h"

namespace ostrel::dashboard {

using text::size_words;

AttentionLines list_needs_attention(const StoreFigures& f, const fs::path& root, bool plain_http) {
    AttentionLines out;
    if (f.accounts_trouble)
        out.lines.push_back("the accounts file is broken, so the last good reading of it is still in effect: " +
                            *f.accounts_trouble + " - see Accounts");
    for (const auto& a : f.nearly_full)
        out.lines.push_back(fmt::format("{} holds {} of its {} plan{}", a.name, size_words(a.bytes),
                                        size_words(a.quota),
                                        a.bytes >= a.quota ? " - it is full, and its backups are being refused" : ""));
    // At most ten quiet computers are spelled out and the rest become one count: 13 give ten lines
    // and "and 3 more quiet computers", while exactly ten give no extra line.
    for (std::size_t i = 0; i < f.quiet.size() && i < 10; ++i)
        out.lines.push_back(fmt::format("{} ({}) has not backed up for {} days", f.quiet[i].label, f.quiet[i].where,
                                        f.quiet[i].days));
    if (f.quiet.size() > 10)
        out.lines.push_back(fmt::format("and {} more quiet computers - see Accounts", f.quiet.size() - 10));
    for (const auto& t : f.turned_away)
        out.lines.push_back(fmt::format("{} ({}) runs Ostrel {}, older than this store serves, and has been turned "
                                        "away for {} day{} - roll a release out to it from Computers",
                                        t.label, t.where, t.version, t.days, t.days == 1 ? "" : "s"));
    if (f.waste > 0)
        out.lines.push_back(fmt::format("{} archive{} that may be waste - see Accounts", f.waste, f.waste == 1 ? "" : "s"));
    for (const auto& name : f.accounts_without_credential)
        out.lines.push_back(name + " has no credential any more, and what it stored is still here - see Accounts");
    // Both figures must be known. The tenth is rounded down and the test is strict: of 1000 bytes,
    // 99 free gives the line and 100 does not.
    if (f.free_bytes && f.total_bytes && *f.free_bytes < *f.total_bytes / 10)
        out.lines.push_back("the volume has " + size_words(static_cast<std::int64_t>(*f.free_bytes)) +
                            " free, under a tenth of it");
    if (auto note = read_chore_note(root, "collection"))
        out.help.push_back("last collection " + time_words::stamp_with_ago(std::to_string(note->when)) + ": " +
                           note->said);
    else
        out.lines.push_back(
            "no collection has run with --delete, so nothing has ever been freed - the weekly chores do this");
    if (auto note = read_chore_note(root, "verification"))
        out.help.push_back("last verification " + time_words::stamp_with_ago(std::to_string(note->when)) + ": " +
                           note->said);
    else
        out.lines.push_back("no verification has run - the weekly chores do this");
    if (plain_http)
        out.help.push_back("the store serves plain HTTP: fine on one machine or behind a proxy, and nowhere else");
    return out;
}

}  // namespace ostrel::dashboard
