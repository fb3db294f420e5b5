/*
 * Checks what the dashboard shows of a running store: its totals, the work going on right now,
 * finished restores, and warnings. A Serving builds the state of a store over a temporary folder;
 * the tests then change its activity counters, registry or accounts file and search the HTML that
 * render_dashboard returns. The last two tests also attach that state to a signed-in settings site
 * and read pages through its router. Passing a ManualClock lets a test move the activity's time by
 * hand, while the registry stays on the system clock.
 */
#include <gtest/gtest.h>

#include "accounts/handle.h"
#include "admin_fixture.h"
#include "dashboard/dashboard.h"
#include "serve/state.h"
#include "text/html.h"

namespace ostrel {
namespace {

// The folder is declared before the state, so it exists when the state is built and is removed
// only after the fixture has let go of its own reference.
struct Serving {
    test::TempDir dir;
    std::shared_ptr<serve::ServeState> state;

    // The clock goes to the activity only, which goes on reading it after construction. A test
    // that advances a clock must therefore declare it before the Serving, so that it lives longer.
    explicit Serving(const Clock& clock = SystemClock::instance()) {
        // The file must be there before it is loaded. An empty list is a valid accounts file, so
        // the store starts without accounts.
        test::write_text(dir / "accounts.json", R"({"credentials": []})");
        auto accounts = accounts::load_accounts(dir / "accounts.json");
        // EXPECT is used because the ASSERT macros of GoogleTest return from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(accounts);
        auto registry = open_registry(dir.path(), false, SystemClock::instance());
        EXPECT_TRUE(registry);
        config::ServeSettings settings;
        settings.root = dir.path();
        settings.accounts = dir / "accounts.json";
        state = std::make_shared<serve::ServeState>(settings, ChunkStore(dir.path(), false), std::move(*registry),
                                                    std::shared_ptr<accounts::Accounts>(std::move(*accounts)),
                                                    new_activity(4, clock), std::nullopt, RetentionPolicy{}, false);
    }
};

TEST(AdminDashboard, AnEmptyStore) {
    Serving s;
    std::string body = dashboard::render_dashboard(*s.state, s.dir.path(), 3, true);
    EXPECT_NE(body.find("<div class=\"tile\"><b>0</b>accounts<span></span></div>\n"), std::string::npos) << body;
    EXPECT_NE(body.find("<div class=\"tile\"><b>0</b>computers<span></span></div>\n"), std::string::npos);
    // With no accounts there are no plans to measure against, so the tile's small print must leave
    // this phrase out.
    EXPECT_EQ(body.find("of plans sold"), std::string::npos);
    EXPECT_NE(body.find("<p>Nothing is happening, and nothing has finished in the last ten minutes."), std::string::npos);
    EXPECT_NE(body.find("Version 0.2.22, serving plain HTTP."), std::string::npos);
    EXPECT_NE(body.find("<p>None recorded since the store started.</p>\n"), std::string::npos);
    EXPECT_NE(body.find("<li>no verification has run - the weekly chores do this</li>\n"), std::string::npos);
    EXPECT_TRUE(body.ends_with("Nothing yet.</p>\n"));

    // The counter is a running total, so each record adds only the growth since the last one: 5000
    // first, then 6000 - 5000 = 1000, which makes 6000 for the day. Adding the whole total twice
    // would give 11000.
    s.state->activity->bytes_received.store(5000);
    ASSERT_TRUE(dashboard::record_daily_figures(*s.state, s.dir.path()));
    s.state->activity->bytes_received.store(6000);
    ASSERT_TRUE(dashboard::record_daily_figures(*s.state, s.dir.path()));
    auto days = s.state->registry->recent_days(90);
    ASSERT_TRUE(days);
    // Both records fall on the same day and must share one row.
    ASSERT_EQ(days->size(), 1u);
    EXPECT_EQ(days->front().bytes_in, 6000);  // the second write adds what came since the first
    body = dashboard::render_dashboard(*s.state, s.dir.path(), 3, false);
    // The first render ended in "Nothing yet."; one recorded day is enough to draw the table with
    // its heading.
    EXPECT_NE(body.find("<th>Day</th>"), std::string::npos);
}

TEST(AdminDashboard, RightNow) {
    ManualClock clock;
    Serving s(clock);
    auto& act = *s.state->activity;
    // The two computers end in different states. "pc" sends 1000 + 1000 = 2000 bytes and records
    // no run, so it counts as still backing up. "lap" sends 500 and then records a run, which
    // makes it finished; that last note carries no bytes and is not counted as a pack.
    act.note_activity("acct", "pc", ActivityKind::PackReceived, 1000);
    act.note_activity("acct", "pc", ActivityKind::PackReceived, 1000);
    act.note_activity("acct", "lap", ActivityKind::PackReceived, 500);
    act.note_activity("acct", "lap", ActivityKind::RunRecorded, 0);
    // The 65 seconds are shown in whole minutes, as 1m, both for how long one backup has run and
    // for how long ago the other ended.
    clock.advance(std::chrono::seconds(65));
    std::string body = dashboard::render_dashboard(*s.state, s.dir.path(), 3, false);
    // The limits are read from the state, so the test holds whatever their defaults are.
    const std::string writers = std::to_string(s.state->writers), uploads = std::to_string(s.state->uploads);
    EXPECT_NE(body.find("<table>\n<tr><td>Uploads in flight</td><td>0 of " + writers +
                        " at this instant - a pack on a fast network is in flight for well under a second</td></tr>"
                        "<tr><td>Packs arriving</td><td>0 of " +
                        uploads +
                        " at this instant - held in memory from the first byte, so this is what a crowd of computers "
                        "starting together fills</td></tr>"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("<tr><td>Backing up</td><td><b>pc</b> (acct) - 2000 bytes sent, for 1m</td></tr>"), std::string::npos)
        << body;
    EXPECT_NE(body.find("<tr><td>Just finished</td><td><b>lap</b> (acct) backed up 1m ago - 500 bytes sent in 1 "
                        "pack</td></tr></table>\n"),
              std::string::npos)
        << body;

    // Ten minutes and a second on, nothing counts as happening any more.
    clock.advance(std::chrono::seconds(536));
    // The clock now stands 65 + 536 = 601 seconds after the last note, one past the 600 that still
    // count, so both the running and the finished backup drop out.
    body = dashboard::render_dashboard(*s.state, s.dir.path(), 3, false);
    EXPECT_NE(body.find("<p>Nothing is happening, and nothing has finished in the last ten minutes."), std::string::npos)
        << body;
}

TEST(AdminDashboard, RecentRestores) {
    Serving s;
    // No set named, and a set no one is known to own: the count of chunks is grouped.
    ASSERT_TRUE(s.state->registry->record_restore({"acct", "dev", std::nullopt, 1'700'000'000, 1'700'000'600, 1, 10}));
    // The final true marks a restore made under support access and fills the last cell of its row.
    // The first record leaves that field out, and its cell stays empty.
    ASSERT_TRUE(
        s.state->registry->record_restore({"acct", "dev", "abcde", 1'700'000'000, 1'700'000'600, 12'345, 2048, true}));
    std::string body = dashboard::render_dashboard(*s.state, s.dir.path(), 3, false);
    // One chunk takes the singular. The second row has the plural and a comma in 12,345, while its
    // byte count is written without one.
    EXPECT_NE(body.find("<td>an archive</td><td>10 bytes in 1 chunk</td><td></td></tr>\n"), std::string::npos) << body;
    EXPECT_NE(body.find("<td>archive abcde</td><td>2048 bytes in 12,345 chunks</td><td>under support access</td></tr>\n"),
              std::string::npos)
        << body;
}

// A credentials file broken after the start: the dashboard's attention list and the Accounts
// page say so, and that the last good reading is what signs in.
TEST(AdminDashboard, ABrokenAccountsFileIsSaid) {
    test::AdminSite site;
    auto jar = site.sign_in();
    Serving s;
    admin::attach_serving_store(*site.state, s.state);
    // Read before the file is broken, the page must not warn, which proves that the warning found
    // later comes from the change.
    EXPECT_EQ(site.call("GET", "/accounts", "", jar).body.find("The file is broken"), std::string::npos);
    test::write_text(s.dir / "accounts.json", R"({"credentials": [{"account": ""}]})");
    // The empty account name makes the file unacceptable. Reloading by hand saves waiting for the
    // store to notice the change, and it must come before the trouble is read, as the failed
    // reload is what sets it.
    ASSERT_EQ(s.state->accounts->reload_accounts().kind, accounts::ReloadOutcome::Kind::Failed);
    // Both pages are compared with the store's own text, so the test does not depend on its
    // wording. It is escaped first because the pages put it into HTML.
    const std::string trouble = *s.state->accounts->accounts_trouble();

    std::string body = dashboard::render_dashboard(*s.state, s.dir.path(), 3, true);
    EXPECT_NE(body.find("<li>the accounts file is broken, so the last good reading of it is still in effect: " +
                        text::escape_html(trouble) + " - see Accounts</li>\n"),
              std::string::npos)
        << body;
    auto page = site.call("GET", "/accounts", "", jar);
    EXPECT_NE(page.body.find("<p class=\"warn\">The file is broken, so the last good reading of it is still in "
                             "effect: " +
                             text::escape_html(trouble) + ".  Mend it, and the store takes it up within five "
                             "seconds.</p>\n"),
              std::string::npos)
        << page.body;
}

TEST(AdminDashboard, ThePageOnceAStoreServes) {
    test::AdminSite site;
    auto jar = site.sign_in();
    Serving s;
    admin::attach_serving_store(*site.state, s.state);
    Serving other;
    admin::attach_serving_store(*site.state, other.state);
    // The second attach changes nothing: the site keeps the first store, so a later one cannot
    // replace it under pages already in use.
    EXPECT_EQ(admin::serving_store(*site.state), s.state);  // set once

    auto page = site.call("GET", "/", "", jar);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("id=\"live-on\" checked> Keep this page current"), std::string::npos);
    // The page wraps the tiles in this element, and the address its script fetches returns the
    // same content without the wrapper, as the check on the body below shows.
    EXPECT_NE(page.body.find("<div id=\"dashboard\">\n<div class=\"tiles\">"), std::string::npos);
    EXPECT_NE(page.body.find("fetch(\"/dashboard/body\""), std::string::npos);
    EXPECT_TRUE(page.body.ends_with("</main></body></html>\n"));
    auto body = site.call("GET", "/dashboard/body", "", jar);
    EXPECT_TRUE(body.body.starts_with("<div class=\"tiles\">"));
    // This call sends no cookie. The fragment is guarded like a whole page and redirects to the
    // sign-in.
    EXPECT_EQ(test::location(site.call("GET", "/dashboard/body")), "/login");
}

}  // namespace
}  // namespace ostrel
