// The running store's memory: computers' backups and restores, the packs-per-minute window,
// upload slots, versions and refusals, recent runs, the root's state and the health cache.

#include <gtest/gtest.h>

#include <chrono>

#include "activity/activity.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// Time moves only when a test moves the clock, so the limits below can be hit exactly. The clock
// is declared before the activity because members are built in that order and the activity is
// given it.
class ActivityTest : public ::testing::Test {
protected:
    ManualClock clock{1'700'000'000};
    Activity a{4, clock};
};

TEST_F(ActivityTest, UploadSlotsPerAccount) {
    // A limit of 0 means no limit, not no slots.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(a.take_upload_slot("free", 0).has_value());
    auto one = a.take_upload_slot("acme", 2);
    auto two = a.take_upload_slot("acme", 2);
    ASSERT_TRUE(one && two);
    EXPECT_FALSE(a.take_upload_slot("acme", 2));
    EXPECT_TRUE(a.take_upload_slot("other", 2));  // dropped at once
    one.reset();
    // This takes the place that the first slot gave back, so the account is full again with the
    // second and third.
    auto three = a.take_upload_slot("acme", 2);
    EXPECT_TRUE(three);
    EXPECT_FALSE(a.take_upload_slot("acme", 2));
    // A slot moved away counts once: the moved-from one gives nothing back.
    UploadSlot moved = std::move(*two);
    // Destroying the moved-from slot must not lower the count. If it did, the next request would
    // succeed while two uploads still held slots.
    two.reset();
    EXPECT_FALSE(a.take_upload_slot("acme", 2));
    a.release_upload_slot(moved);
    EXPECT_TRUE(a.take_upload_slot("acme", 2));
}

TEST_F(ActivityTest, PackRateWait) {
    EXPECT_EQ(a.pack_rate_wait("acme", 3), (PackRateAnswer{false, 0}));  // no queue yet
    // Arrivals 30.25 s, 20 s and 10.5 s old.
    a.note_pack_arrival("acme");
    clock.advance(10250ms);
    a.note_pack_arrival("acme");
    clock.advance(9500ms);
    a.note_pack_arrival("acme");
    clock.advance(10500ms);
    // A limit of 0 turns the check off even with arrivals in the window.
    EXPECT_EQ(a.pack_rate_wait("acme", 0), (PackRateAnswer{false, 0}));
    EXPECT_EQ(a.pack_rate_wait("acme", 4), (PackRateAnswer{false, 0}));
    // Three arrivals fill a limit of 3, so the wait lasts until the oldest is 60 s old: 60 - 30.25
    // = 29.75, cut to 29 whole seconds.
    EXPECT_EQ(a.pack_rate_wait("acme", 3), (PackRateAnswer{true, 29}));
    EXPECT_EQ(a.pack_rate_wait("other", 3), (PackRateAnswer{false, 0}));
    clock.advance(29250ms);  // oldest 59.5 s old
    // Half a second is left, which would be cut to 0; a refusal asks for at least 1 second.
    EXPECT_EQ(a.pack_rate_wait("acme", 3), (PackRateAnswer{true, 1}));
    clock.advance(500ms);  // oldest 60 s old: dropped
    EXPECT_EQ(a.pack_rate_wait("acme", 3), (PackRateAnswer{false, 0}));
    // Two arrivals remain, and the older one now sets the wait: 60 - 49.75 = 10.25, cut to 10.
    EXPECT_EQ(a.pack_rate_wait("acme", 2), (PackRateAnswer{true, 10}));  // 49.75 s old
}

TEST_F(ActivityTest, PackRateWaitOnAWholeSecond) {
    a.note_pack_arrival("acme");
    clock.advance(30s);
    EXPECT_EQ(a.pack_rate_wait("acme", 1), (PackRateAnswer{true, 30}));
}

// A gap of exactly 600 s continues the backup, giving 100 + 50 + 10 = 160 bytes in 3 packs; 601 s
// starts it again at 7 bytes. The store-wide counters are not reset with it and reach 4 packs and
// 167 bytes.
TEST_F(ActivityTest, BackupForgottenAfterMoreThanTenQuietMinutes) {
    a.note_activity("acme", "d1", ActivityKind::PackReceived, 100);
    a.note_activity("acme", "d1", ActivityKind::PackReceived, 50);
    clock.advance(600s);  // exactly 600 s: the backup goes on
    a.note_activity("acme", "d1", ActivityKind::PackReceived, 10);
    auto now = a.computers_now();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].backup_bytes, 160u);
    EXPECT_EQ(now[0].backup_packs, 3u);
    clock.advance(601s);
    a.note_activity("acme", "d1", ActivityKind::PackReceived, 7);
    now = a.computers_now();
    EXPECT_EQ(now[0].backup_bytes, 7u);
    EXPECT_EQ(now[0].backup_packs, 1u);
    EXPECT_EQ(a.packs_received.load(), 4u);
    EXPECT_EQ(a.bytes_received.load(), 167u);
}

TEST_F(ActivityTest, RunRecordedTakesTheBackupsFigures) {
    a.note_activity("acme", "d1", ActivityKind::PackReceived, 100);
    a.note_activity("acme", "d1", ActivityKind::PackReceived, 20);
    // This note raises the runs counter and must leave the backup's figures in place, because the
    // next call copies them into the run. Recording a run by itself doesn't count, so the counter
    // stays at 1 after two of them.
    a.note_activity("acme", "d1", ActivityKind::RunRecorded, 0);
    a.note_run_recorded(RecentRun{"acme", "d1", "s1", 5, 9, 0, 0, true});
    a.note_run_recorded(RecentRun{"acme", "d2", "s2", 6, 1, 0, 0, false});  // a computer never noted
    auto runs = a.recent_runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].device_id, "d2");
    EXPECT_EQ(runs[0].sent_bytes, 0u);
    EXPECT_EQ(runs[1].sent_bytes, 120u);
    EXPECT_EQ(runs[1].sent_packs, 2u);
    EXPECT_EQ(a.runs_recorded.load(), 1u);
    // Runs come back newest first and only 50 are kept. These 51 are numbered 0 to 50, so number 0
    // and the two earlier runs fall out.
    for (std::uint64_t i = 0; i < 51; ++i) a.note_run_recorded(RecentRun{"acme", "d3", "s", i, 0, 0, 0, true});
    runs = a.recent_runs();
    ASSERT_EQ(runs.size(), 50u);
    EXPECT_EQ(runs.front().recorded, 50u);
    EXPECT_EQ(runs.back().recorded, 1u);
}

TEST_F(ActivityTest, RestoreEndedByAPack) {
    a.note_snapshot_read("acme", "d1", "set-a");
    a.note_chunk_read("acme", "d1", 1000, false, true);
    clock.advance(5s);
    a.note_chunk_read("acme", "d1", 500, false, false);
    a.note_chunk_read("acme", "d1", 64, true, false);  // bookkeeping: no part of the restore
    clock.advance(5s);
    // A pack from the same computer ends its restore, and the end is the pack's time, 10 s after
    // the start, not the time of the last read at 5 s.
    a.note_activity("acme", "d1", ActivityKind::PackReceived, 1);
    auto done = a.take_finished_restores();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].set_id, std::optional<std::string>("set-a"));
    EXPECT_EQ(done[0].began, 1'700'000'000u);
    EXPECT_EQ(done[0].ended, 1'700'000'010u);
    EXPECT_EQ(done[0].chunks, 2u);
    EXPECT_EQ(done[0].bytes, 1500u);
    // One read under support marks the whole restore; the later unmarked read doesn't clear it.
    EXPECT_TRUE(done[0].under_support);
    // The store-wide counters include the bookkeeping read: 1000 + 500 + 64 = 1564 bytes in 3
    // chunks, against 1500 and 2 for the restore.
    EXPECT_EQ(a.chunks_served.load(), 3u);
    EXPECT_EQ(a.bytes_served.load(), 1564u);
    EXPECT_TRUE(a.take_finished_restores().empty());
    // The next restore starts unmarked.
    a.note_chunk_read("acme", "d1", 1, false, false);
    auto ended = a.finish_restore("d1");
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->under_support);
    EXPECT_FALSE(a.finish_restore("d1"));
    EXPECT_FALSE(a.finish_restore("nobody"));
}

TEST_F(ActivityTest, QuietRestoreTakenAfterTenMinutesOnlyPings) {
    a.note_chunk_read("acme", "d1", 10, false, false);
    clock.advance(300s);
    a.note_chunk_read("acme", "d1", 10, true, false);  // bookkeeping restarts the quiet
    clock.advance(400s);
    a.note_activity("acme", "d1", ActivityKind::Seen, 0);  // a ping does not
    // The restore is 700 s old but has been quiet for only 400 s, counted from the bookkeeping
    // read.
    EXPECT_TRUE(a.take_finished_restores().empty());
    // This makes 601 s since the bookkeeping read but 201 s since the ping, so the restore is
    // finished only if the ping didn't count.
    clock.advance(201s);
    auto done = a.take_finished_restores();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].chunks, 1u);
    EXPECT_EQ(done[0].bytes, 10u);
}

TEST_F(ActivityTest, VersionsAndRefusals) {
    EXPECT_TRUE(a.note_version_seen("d1", "1.0.20"));
    EXPECT_FALSE(a.note_version_seen("d1", "1.0.20"));
    EXPECT_TRUE(a.note_version_seen("d1", "1.0.21"));
    EXPECT_TRUE(a.note_version_seen("d2", "1.0.20"));

    // A yes is remembered at once, so asking again at the same moment gives no. A no leaves the
    // remembered time alone: after the one at 599 s, a single second more makes the refusal due.
    EXPECT_TRUE(a.refusal_due("d1"));
    clock.advance(599s);
    EXPECT_FALSE(a.note_refusal_once("d1"));
    clock.advance(1s);
    EXPECT_TRUE(a.refusal_due("d1"));
    EXPECT_FALSE(a.refusal_due("d1"));
    a.forget_refusal("d1");
    EXPECT_TRUE(a.refusal_due("d1"));
    clock.set(1'000);  // the clock set back: the age counts as 0
    EXPECT_FALSE(a.refusal_due("d1"));
}

TEST_F(ActivityTest, RootWentAwayAndCameBack) {
    EXPECT_EQ(a.note_root_reachable(true), RootChange::Unchanged);
    EXPECT_EQ(a.note_root_reachable(false), RootChange::WentAway);
    EXPECT_EQ(a.root_away_since(), 1'700'000'000u);
    clock.advance(30s);
    EXPECT_EQ(a.note_root_reachable(false), RootChange::Unchanged);
    EXPECT_EQ(a.root_away_since(), 1'700'000'000u);
    EXPECT_EQ(a.note_root_reachable(true), RootChange::CameBack);
    EXPECT_EQ(a.root_away_since(), 0u);
    // Zero stands for not away, so a time before 1970 is stored as 1 to keep the mark.
    clock.set(-5);  // before 1970: still marked away
    EXPECT_EQ(a.note_root_reachable(false), RootChange::WentAway);
    EXPECT_EQ(a.root_away_since(), 1u);
}

TEST_F(ActivityTest, HealthKeptForLessThanItsAge) {
    EXPECT_FALSE(a.cached_health(30s));
    HealthReport r;
    r.status = "ok";
    a.keep_health(r);
    // The age must be strictly below the limit: 29.9 s is served and exactly 30 s is not.
    clock.advance(29900ms);
    ASSERT_TRUE(a.cached_health(30s));
    EXPECT_EQ(a.cached_health(30s)->status, "ok");
    clock.advance(100ms);
    EXPECT_FALSE(a.cached_health(30s));
    EXPECT_EQ(a.uptime_seconds(), 30u);
}

TEST_F(ActivityTest, SeenOnlyKeepsItsLastActive) {
    a.note_activity("acme", "d1", ActivityKind::Seen, 0);
    clock.advance(10s);
    // Computers are kept by device alone, so the second note moves d1 to the other account instead
    // of adding an entry. Being seen moves last_seen but not last_active, hence the 10 s between
    // them.
    a.note_activity("other", "d1", ActivityKind::Seen, 0);
    auto now = a.computers_now();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].account, "other");
    EXPECT_EQ(now[0].last_seen - now[0].last_active, 10s);
    EXPECT_EQ(a.since_last_seen("d1"), std::optional<std::chrono::steady_clock::duration>(0s));
    EXPECT_FALSE(a.since_last_seen("d9"));
}

}  // namespace
}  // namespace ostrel
