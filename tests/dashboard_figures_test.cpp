/*
 * Builds store overviews by hand and checks the totals and contact states the dashboard derives
 * from them. The first test puts one computer or account in each category, so a wrong rule shifts
 * a count; its run times are relative to the real clock. The second drives an activity record with
 * a manual clock, because the edge between online and offline is tested to the millisecond.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "dashboard/dashboard.h"
#include "report/overview.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

// A time in the past as decimal seconds since 1970, the text form in which the overview carries
// last_run.
std::string ago(std::int64_t seconds) {
    return std::to_string(SystemClock::instance().seconds_since_1970() - seconds);
}

report::ArchiveOverview archive(std::optional<std::string> last_run, std::uint64_t runs = 1,
                                std::optional<std::int64_t> described = std::nullopt) {
    report::ArchiveOverview a;
    a.set_id = "set";
    a.runs = runs;
    a.last_run = std::move(last_run);
    a.described = described;
    return a;
}

report::ComputerOverview computer(std::string label, std::vector<report::ArchiveOverview> archives = {}) {
    report::ComputerOverview c;
    // The id has to be built before the label is moved from on the next line, or it could come out
    // as a bare "dev-".
    c.device_id = "dev-" + label;
    c.label = std::move(label);
    c.archives = std::move(archives);
    return c;
}

TEST(DashboardFigures, OnePassOverTheOverview) {
    test::TempDir root;
    report::StoreOverview o;

    report::AccountOverview ann;
    ann.name = "ann";
    ann.has_credential = true;
    ann.bytes = 90;
    ann.chunks = 3;
    ann.quota_bytes = 100;  // exactly nine tenths: nearly full
    // The limit is a day, 86,400 seconds. The second archive has 400 seconds to spare, so a slow
    // test run does not tip it over, while the stale one below can only get older.
    auto fresh = computer("fresh", {archive(ago(100), 2, 50), archive(ago(86'000), 3)});
    auto stale = computer("stale", {archive(ago(86'401))});
    auto none = computer("none");
    // Neither this computer nor the revoked one may add to the totals; their 7 runs each would
    // show up at once in the expected 10.
    auto replaced = computer("replaced", {archive(ago(10), 7)});
    replaced.superseded_at = "1";
    auto gone = computer("gone", {archive(ago(10), 7)});
    gone.revoked_at = "1";
    auto refused = computer("refused");
    // It is both refused and quiet, to show that such a computer is listed once, under turned
    // away.
    refused.refused_version = "1.0.1";
    refused.quiet = true;
    refused.group = "office";
    auto quiet = computer("quiet");
    quiet.quiet = true;
    quiet.days_since_run = 9;
    ann.computers = {fresh, stale, none, replaced, gone, refused, quiet};
    ann.unowned = {archive(std::nullopt, 4)};
    ann.waste.resize(2);

    report::AccountOverview bob;
    bob.name = "bob";
    bob.quota_bytes = 0;  // a plan of nothing is never nearly full
    bob.bytes = 5;
    report::AccountOverview eve;
    eve.name = "eve";
    eve.has_credential = true;
    o.accounts = {ann, bob, eve};

    auto f = dashboard::sum_store_figures(o, nullptr, root.path());
    // Bob has no credential, so he is named in the next figure and left out of this one.
    EXPECT_EQ(f.accounts, 2u);
    EXPECT_EQ(f.accounts_without_credential, std::vector<std::string>{"bob"});
    EXPECT_EQ(f.computers, 5u);
    EXPECT_EQ(f.signed_out, 1u);
    EXPECT_EQ(f.online, 0u);
    EXPECT_EQ(f.up_to_date, 1u);  // only "fresh": "stale" is a second late, "none" has no archive
    EXPECT_EQ(f.archives, 4u);    // fresh 2, stale 1, one unowned
    EXPECT_EQ(f.runs, 2u + 3u + 1u + 4u);
    EXPECT_EQ(f.described_bytes, 50u);
    EXPECT_EQ(f.described_archives, 1u);
    // Bob's 5 bytes still count, credential or not: 90 + 5.
    EXPECT_EQ(f.bytes, 95u);
    EXPECT_EQ(f.plan_bytes, 100u);
    // Only eve lacks a plan; bob's quota of zero is a plan like another.
    EXPECT_EQ(f.accounts_without_plan, 1u);
    EXPECT_EQ(f.waste, 2u);
    ASSERT_EQ(f.nearly_full.size(), 1u);
    EXPECT_EQ(f.nearly_full[0].name, "ann");
    ASSERT_EQ(f.turned_away.size(), 1u);  // and not among the quiet
    EXPECT_EQ(f.turned_away[0].where, "office, ann");
    ASSERT_EQ(f.quiet.size(), 1u);
    EXPECT_EQ(f.quiet[0].label, "quiet");
    EXPECT_EQ(f.quiet[0].days, 9u);
    EXPECT_TRUE(f.free_bytes && f.total_bytes);

    auto contact = dashboard::computers_contact_summary(nullptr, fresh);
    EXPECT_EQ(contact.recent_archives, 2u);
    ASSERT_TRUE(contact.ran);
    // A lower bound, not an equality, since the real clock may tick between building the archive
    // and asking.
    EXPECT_GE(*contact.ran, 100u);
    // Without an activity record there is nothing to judge contact by, so the answer is Unknown
    // and not Offline.
    EXPECT_EQ(contact.state, dashboard::ContactState::Unknown);
}

// Heard from exactly 90 s ago is online; a millisecond later it is not.
TEST(DashboardFigures, OnlineWithinNinetySeconds) {
    test::TempDir root;
    ManualClock clock;
    auto activity = new_activity(4, clock);
    report::StoreOverview o;
    report::AccountOverview ann;
    ann.name = "ann";
    ann.has_credential = true;
    auto pc = computer("pc");
    ann.computers = {pc, computer("never")};
    o.accounts = {ann};
    // Noted under the account name and device id, the pair the figures look a computer up by. The
    // second computer gets no entry and so stays Unknown.
    activity->note_activity("ann", pc.device_id, ActivityKind::Seen, 0);

    clock.advance(std::chrono::seconds(90));
    EXPECT_EQ(dashboard::sum_store_figures(o, activity.get(), root.path()).online, 1u);
    auto contact = dashboard::computers_contact_summary(activity.get(), pc);
    EXPECT_EQ(contact.state, dashboard::ContactState::Online);
    EXPECT_EQ(contact.heard, std::optional<std::uint64_t>(90));
    EXPECT_EQ(dashboard::computers_contact_summary(activity.get(), ann.computers[1]).state,
              dashboard::ContactState::Unknown);

    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(dashboard::sum_store_figures(o, activity.get(), root.path()).online, 0u);
    EXPECT_EQ(dashboard::computers_contact_summary(activity.get(), pc).state, dashboard::ContactState::Offline);
}

}  // namespace
}  // namespace ostrel
