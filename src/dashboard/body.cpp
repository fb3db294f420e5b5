// The dashboard's content, rebuilt whole on every request from the running store.

#include <chrono>

#include <fmt/format.h>

#include "dashboard/dashboard.h"
#include "report/overview.h"
#include "serve/state.h"
#include "text/html.h"
#include "text/size_words.h"
#include "time_words/time_words.h"

namespace ostrel::dashboard {

using text::escape_html;
using text::size_words;
using time_words::group_digits;
using time_words::stamp_with_ago;

namespace {

// The empty text in right_now spells this out as "ten minutes", so the two have to change
// together.
constexpr auto kRecentWindow = std::chrono::seconds(600);

// The store's counters are unsigned and are cast to signed before they are worded, here and in
// size(), so a value past 2^63 - 1 would come out negative.
std::string count(std::uint64_t n) { return group_digits(static_cast<std::int64_t>(n)); }
std::string size(std::uint64_t n) { return size_words(static_cast<std::int64_t>(n)); }

// value and label are escaped, but detail goes out as it stands, because tiles() puts an HTML
// entity in it. A caller with free text for detail has to escape it first.
void push_tile(std::string& out, const std::string& value, const std::string& label, const std::string& detail) {
    out += "<div class=\"tile\"><b>" + escape_html(value) + "</b>" + escape_html(label) + "<span>" + detail +
           "</span></div>\n";
}

struct Names {
    std::string account, computer;
};

// Falls back to the ids it was given: a known account with an unknown device gives the account's
// name and the device id, an unknown account gives both ids. The names come back as plain text, so
// each caller escapes them.
Names names_for(const report::StoreOverview& o, const std::string& account, const std::string& device) {
    for (const auto& a : o.accounts) {
        if (a.id != account) continue;
        Names n{a.name, device};
        for (const auto& c : a.computers)
            if (c.device_id == device) n.computer = c.label;
        return n;
    }
    return {account, device};
}

// Whole seconds, rounded down. A later time that is not later gives 0; without that test a
// negative difference would turn into a huge unsigned number.
std::uint64_t seconds_between(SteadyTime later, SteadyTime earlier) {
    if (later <= earlier) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(later - earlier).count());
}

// A time ahead of now counts as recent, and so does one exactly 600 seconds old.
bool within_window(SteadyTime now, SteadyTime t) { return now <= t || now - t <= kRecentWindow; }

std::string tiles(const StoreFigures& f) {
    std::string out = "<div class=\"tiles\">\n";
    push_tile(out, count(f.accounts), "accounts",
              f.accounts_without_credential.empty()
                  ? std::string()
                  : fmt::format("and {} without a credential", f.accounts_without_credential.size()));
    std::vector<std::string> parts;
    // With no computers the online and up-to-date counts are left out even as zeros, while the
    // three after them depend on their own numbers. Three computers with 2 online, 1 up to date
    // and 1 quiet read "2 online, 1 up to date, 1 quiet".
    if (f.computers > 0) {
        parts.push_back(fmt::format("{} online", f.online));
        parts.push_back(fmt::format("{} up to date", f.up_to_date));
    }
    if (!f.quiet.empty()) parts.push_back(fmt::format("{} quiet", f.quiet.size()));
    if (!f.turned_away.empty()) parts.push_back(fmt::format("{} turned away", f.turned_away.size()));
    if (f.signed_out != 0) parts.push_back(fmt::format("{} signed out", f.signed_out));
    std::string detail;
    for (const auto& p : parts) detail += (detail.empty() ? "" : ", ") + p;
    push_tile(out, count(f.computers), "computers", detail);
    push_tile(out, count(f.archives), "archives", fmt::format("{} runs", count(f.runs)));
    std::string stored = fmt::format("{} chunks", count(f.chunks));
    // The described size may cover only some archives, so the coverage is named when it is
    // partial: 3 described of 5 adds "in 3 of 5 archives", and 5 of 5 adds nothing.
    if (f.described_bytes > 0 && f.described_archives != 0) {
        stored += "; the newest runs describe " + size(f.described_bytes);
        if (f.described_archives < f.archives) stored += fmt::format(" in {} of {} archives", f.described_archives, f.archives);
        stored += " &ndash; an account's own page says what deduplication saved it";
    }
    push_tile(out, size(f.bytes), "stored", stored);
    if (f.free_bytes && f.total_bytes) {
        std::uint64_t used = 0;
        // Free space is capped at the total, so the unsigned subtraction cannot go below 0. The
        // free share rounds down and the used share therefore up: 2 free of 3 is 66% free and
        // shows 34% used. A total of 0 skips the division and shows 0%.
        if (*f.total_bytes != 0) used = 100 - std::min(*f.free_bytes, *f.total_bytes) * 100 / *f.total_bytes;
        push_tile(out, size(*f.free_bytes), "free on the volume",
                  escape_html(fmt::format("of {}, {}% used", size(*f.total_bytes), used)));
    } else {
        push_tile(out, "?", "free on the volume", "the volume could not be asked");
    }
    if (f.plan_bytes > 0) {
        // The check above keeps 0 out of the divisor. The percentage rounds down and is not
        // capped: 300 bytes held against 200 sold shows 150%.
        auto held = static_cast<std::int64_t>(f.bytes) * 100 / static_cast<std::int64_t>(f.plan_bytes);
        std::string d = fmt::format("{}% of it held", held);
        if (f.accounts_without_plan > 0) d += fmt::format(", {} accounts unlimited", f.accounts_without_plan);
        push_tile(out, size(f.plan_bytes), "of plans sold", d);
    }
    out += "</div>\n";
    return out;
}

// Joins three sources: the semaphores for uploads, the activity records for computers at work, and
// the registry for support access. The overview only supplies names. st.activity is dereferenced
// unchecked here and in since_start, so it must be set before the dashboard is rendered.
std::string right_now(const serve::ServeState& st, const report::StoreOverview& o) {
    Activity& act = *st.activity;
    // Slots taken are the total less those available: 8 with 5 free gives 3. More free than the
    // total gives 0 instead of wrapping round.
    auto busy = [](std::uint64_t total, std::size_t free) { return total > free ? total - free : 0; };
    std::uint64_t in_flight = busy(st.writers, st.writers_semaphore.available());
    std::uint64_t arriving = busy(st.uploads, st.uploads_semaphore.available());

    // Each list from its own copy of the activity records, with its own now.
    auto rows = [&](auto keep, auto row) {
        std::vector<std::string> out;
        // Taken before the records are copied, so a record touched in between can be slightly
        // ahead of it; within_window and seconds_between both allow for that. keep and row share
        // this one now, and row runs only for records keep accepted, which is what lets the row
        // functions dereference the optional times without testing them.
        auto now = act.clock().steady_now();
        for (const auto& c : act.computers_now())
            if (keep(c, now)) out.push_back(row(c, now, names_for(o, c.account, c.device_id)));
        return out;
    };
    // A started backup is not enough: the computer must also have been heard from within the
    // window, so one that went silent part way drops out of the list. The duration shown still
    // counts from the start of the backup, and can be far longer than the window.
    auto backing = rows(
        [](const ComputerActivity& c, SteadyTime now) { return c.backup_started && within_window(now, c.last_seen); },
        [](const ComputerActivity& c, SteadyTime now, const Names& n) {
            return fmt::format("<b>{}</b> ({}) - {} sent, for {}", escape_html(n.computer), escape_html(n.account),
                               size(c.backup_bytes), short_duration(seconds_between(now, *c.backup_started)));
        });
    auto restoring = rows(
        [](const ComputerActivity& c, SteadyTime now) {
            // Restores under support access are kept out of this list; open support sessions get
            // their own row below, taken from the registry.
            return c.restore_started && !c.under_support && within_window(now, c.last_seen);
        },
        [](const ComputerActivity& c, SteadyTime now, const Names& n) {
            return fmt::format("<b>{}</b> ({}) - {} fetched, for {}", escape_html(n.computer), escape_html(n.account),
                               size(c.restore_bytes), short_duration(seconds_between(now, *c.restore_started)));
        });
    auto finished = rows(
        [](const ComputerActivity& c, SteadyTime now) {
            // A computer that has already begun another backup is not listed as finished, even if
            // its last run was recorded a minute ago.
            return !c.backup_started && c.run_recorded_at && within_window(now, *c.run_recorded_at);
        },
        [](const ComputerActivity& c, SteadyTime now, const Names& n) {
            std::string what = c.backup_packs != 0 ? fmt::format("{} sent in {} pack{}", size(c.backup_bytes),
                                                                 c.backup_packs, c.backup_packs == 1 ? "" : "s")
                                                   : "nothing new to send";
            return fmt::format("<b>{}</b> ({}) backed up {} ago - {}", escape_html(n.computer), escape_html(n.account),
                               short_duration(seconds_between(now, *c.run_recorded_at)), what);
        });
    std::vector<std::string> support;
    // A session is keyed by device alone, so the account is looked up in the overview and the
    // first one holding the device wins. If none does, account stays empty and names_for falls
    // back to the device id, with nothing between the brackets.
    for (const auto& [device, reads] : st.registry->live_support_sessions()) {
        std::string account;
        for (const auto& a : o.accounts)
            for (const auto& c : a.computers)
                if (account.empty() && c.device_id == device) account = a.id;
        auto n = names_for(o, account, device);
        support.push_back(fmt::format("<b>{}</b> ({}), {} reads", escape_html(n.computer), escape_html(n.account), reads));
    }

    if (in_flight == 0 && backing.empty() && restoring.empty() && finished.empty() && support.empty())
        return "<p>Nothing is happening, and nothing has finished in the last ten minutes.  A computer that has sent "
               "nothing for ten minutes is not counted as backing up, and the store cannot see a backup that has not "
               "reached it yet.</p>\n";
    // The entries are already HTML, escaped piece by piece when they were made, so they are joined
    // as they are; escaping here would show their tags as text.
    auto joined = [](const std::vector<std::string>& rows) {
        std::string s;
        for (const auto& r : rows) s += (s.empty() ? "" : "<br>") + r;
        return s;
    };
    std::string out = "<table>\n";
    out += fmt::format("<tr><td>Uploads in flight</td><td>{} of {} at this instant - a pack on a fast network is in "
                       "flight for well under a second</td></tr>",
                       in_flight, st.writers);
    out += fmt::format("<tr><td>Packs arriving</td><td>{} of {} at this instant - held in memory from the first byte, "
                       "so this is what a crowd of computers starting together fills</td></tr>",
                       arriving, st.uploads);
    if (!backing.empty()) out += "<tr><td>Backing up</td><td>" + joined(backing) + "</td></tr>";
    if (!restoring.empty()) out += "<tr><td>Restoring</td><td>" + joined(restoring) + "</td></tr>";
    if (!finished.empty()) out += "<tr><td>Just finished</td><td>" + joined(finished) + "</td></tr>";
    if (!support.empty()) out += "<tr><td>Support access open</td><td>" + joined(support) + "</td></tr>";
    out += "</table>\n";
    return out;
}

// The counters are loaded one by one while the store goes on working, so neighbouring tiles can be
// a moment apart.
std::string since_start(const serve::ServeState& st, bool plain_http) {
    Activity& a = *st.activity;
    std::string out = "<h2>Since the store started, " + short_duration(a.uptime_seconds()) + " ago</h2>\n";
    out += std::string("<p class=\"applies\">Version 0.2.22, ") + (plain_http ? "serving plain HTTP" : "serving TLS") +
           ".  These start again from nothing when the store does.</p>\n";
    out += "<div class=\"tiles small\">\n";
    push_tile(out, count(a.runs_recorded.load()), "runs recorded", "");
    std::uint64_t packs = a.packs_received.load();
    push_tile(out, size(a.bytes_received.load()), "received", fmt::format("in {} pack{}", count(packs), packs == 1 ? "" : "s"));
    push_tile(out, size(a.bytes_served.load()), "served", fmt::format("{} chunks", count(a.chunks_served.load())));
    push_tile(out, count(a.computers_enrolled.load()), "computers enrolled", "");
    push_tile(out, count(a.restore_requests_left.load()), "restore requests left", "");
    // Each refusal counter is loaded once into a local, so the total on the tile equals the sum of
    // the five parts printed beside it. Loading them again for the detail could show numbers that
    // do not add up.
    std::uint64_t busy = a.refused_busy.load(), rate = a.refused_over_the_minute.load(), full = a.refused_full.load(),
                  sup = a.refused_support.load(), comp = a.refused_computers.load();
    push_tile(out, count(busy + rate + full + sup + comp), "refusals",
              fmt::format("{} busy, {} over the minute, {} full, {} support, {} computers", busy, rate, full, sup, comp));
    out += "</div>\n";
    return out;
}

// Shows the first 20 runs in the order the activity hands them over. A run whose account or
// computer is not in the overview still gets its row, with ids in place of names.
std::string recent_runs(const serve::ServeState& st, const report::StoreOverview& o) {
    auto runs = st.activity->recent_runs();
    if (runs.empty()) return "<h2>Recent runs</h2>\n<p>None recorded since the store started.</p>\n";
    std::string out = "<h2>Recent runs</h2>\n<table>\n<tr><th>When</th><th>Account</th><th>Computer</th><th>Files</th>"
                      "<th>Sent</th><th></th></tr>\n";
    for (std::size_t i = 0; i < runs.size() && i < 20; ++i) {
        const auto& r = runs[i];
        auto n = names_for(o, r.account, r.device_id);
        std::string sent = r.sent_packs != 0 ? fmt::format("{} in {} pack{}", size(r.sent_bytes), r.sent_packs,
                                                           r.sent_packs == 1 ? "" : "s")
                                             : "nothing new";
        out += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                           escape_html(stamp_with_ago(std::to_string(r.recorded))), escape_html(n.account),
                           escape_html(n.computer), count(r.files), sent,
                           r.completed ? "" : "<span class=\"note\">stopped part way</span>");
    }
    out += "</table>\n";
    return out;
}

// Words where a restore read from, trying the overview first, then the registry, then settling for
// a shortened id. The result is HTML with its variable parts already escaped, and recent_restores
// inserts it unchanged.
std::string restore_from(const serve::ServeState& st, const report::StoreOverview& o, const RestoreRow& r) {
    if (!r.set_id) return "an archive";
    std::optional<std::string> owner;
    for (const auto& a : o.accounts) {
        if (a.id != r.account) continue;
        // Only the restore's own account is searched, and the first computer holding the set is
        // taken as its owner.
        for (const auto& c : a.computers)
            for (const auto& ar : c.archives)
                if (!owner && ar.set_id == *r.set_id) owner = c.device_id;
    }
    if (!owner) {
        // Asked only when the overview does not know the set. A lookup that gives nothing leaves
        // owner unset, so the row falls through to the first eight characters of the set id
        // instead of failing.
        auto found = st.registry->set_owner(r.account, *r.set_id);
        if (found) owner = *found;
    }
    if (owner && *owner == r.device_id) return "its own archive";
    if (owner) return "the archive of <b>" + escape_html(names_for(o, r.account, *owner).computer) + "</b>";
    return "archive " + escape_html(r.set_id->substr(0, 8));
}

std::string recent_restores(const serve::ServeState& st, const report::StoreOverview& o) {
    std::string out = "<h2>Recent restores</h2>\n";
    auto rows = st.registry->recent_restores(20);
    if (!rows) return out + "<p class=\"warn\">The restores could not be read: " + escape_html(store_error_text(rows.error())) + "</p>\n";
    if (rows->empty())
        return out + "<p>None.  A restore is written down once its reads have stopped for ten minutes, or when the "
                     "support access it ran under is closed; one under way is under \"Right now\".</p>\n";
    out += "<table>\n<tr><th>When</th><th>Account</th><th>Computer</th><th>From</th><th>Fetched</th><th></th></tr>\n";
    for (const auto& r : *rows) {
        auto n = names_for(o, r.account, r.device_id);
        // The label kept in the restore's row wins over the name in the overview, which is used
        // only when that label is empty.
        out += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{} in {} chunk{}</td><td>{}</td></tr>\n",
                           escape_html(stamp_with_ago(r.began)), escape_html(n.account),
                           escape_html(r.label.empty() ? n.computer : r.label), restore_from(st, o, r),
                           size_words(r.bytes), group_digits(r.chunks), r.chunks == 1 ? "" : "s",
                           r.under_support ? "under support access" : "");
    }
    out += "</table>\n<p class=\"applies\">Chunks and bytes are what the store can see; which files they made is "
           "sealed, and is in that computer's own history.</p>\n";
    return out;
}

}  // namespace

// One look over the store feeds the whole page. If it fails, the warning is all that is returned;
// later failures cost only their own section. Activity is read after that look, so a computer that
// appeared in between can show up by its id.
std::string render_dashboard(const serve::ServeState& st, const fs::path& root, std::uint64_t quiet_after_days,
                             bool plain_http) {
    auto overview = report::look_over_store(root, *st.accounts, st.chunk_store, *st.registry,
                                            quiet_after_days, false);
    if (!overview)
        return "<p class=\"warn\">The store could not be asked what it holds: " +
               escape_html(store_error_text(overview.error())) + "</p>\n";
    StoreFigures f = sum_store_figures(*overview, st.activity.get(), root);
    // Has to be set before list_needs_attention reads the figures below, or the line about the
    // broken accounts file would be missing.
    f.accounts_trouble = st.accounts->accounts_trouble();
    std::string out = tiles(f);
    out += "<h2>Right now</h2>\n";
    // Zero means the root is within reach; any other value is the time it was lost. The sections
    // below are still rendered after the warning.
    if (auto away = st.root_away_since())
        out += "<p class=\"warn\">The store's root cannot be reached, and has not been since " +
               escape_html(stamp_with_ago(std::to_string(away))) +
               ".  Every computer is told to come back, and tries again on its own; when the root is back the store "
               "opens everything afresh by itself.</p>\n";
    out += right_now(st, *overview);
    out += since_start(st, plain_http);
    out += recent_runs(st, *overview);
    out += recent_restores(st, *overview);
    out += "<h2>Attention</h2>\n";
    auto attention = list_needs_attention(f, root, plain_http);
    // Only lines decides this sentence. Help entries follow in the same list either way, so
    // "Nothing needs attention" can stand above a note about plain HTTP.
    if (attention.lines.empty()) out += "<p>Nothing needs attention.</p>\n";
    out += "<ul>\n";
    for (const auto& l : attention.lines) out += "<li>" + escape_html(l) + "</li>\n";
    for (const auto& h : attention.help) out += "<li class=\"help\">" + escape_html(h) + "</li>\n";
    out += "</ul>\n";
    out += "<h2>Day by day</h2>\n";
    auto days = st.registry->recent_days(90);
    // Returns early with everything built so far plus the warning, so a section added after this
    // one would vanish whenever the history cannot be read.
    if (!days) return out + "<p class=\"warn\">The history could not be read: " + escape_html(store_error_text(days.error())) + "</p>\n";
    out += render_day_by_day(*days);
    return out;
}

}  // namespace ostrel::dashboard
