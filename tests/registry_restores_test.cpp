/*
 * Follows restore requests through the registry: one computer leaves a request for another, which
 * reports on it, while the sender may withdraw it as long as it waits. The tests change a request
 * through one call and read it back through the listings, so both sides are checked together.
 * Stamps come from the fixture's clock, which starts at 1700000000 and moves only when a test
 * moves it. Restores that have been carried out are kept apart from the requests and have their
 * own listing, tested last.
 */
#include "registry_fixture.h"

namespace ostrel::test {
namespace {

using Outcome = RequestReportOutcome::Kind;

class Restores : public RegistryTest {
protected:
    void SetUp() override {
        // gtest runs only the most derived SetUp, so the base one is called by hand, before the
        // enrolments that need its registry.
        RegistryTest::SetUp();
        asker = row_of("alice", enroll("alice", "desk").device_id);
        asked = row_of("alice", enroll("alice", "laptop").device_id);
    }
    // Pads with zeros to 32 characters, so id(25) is thirty zeros and then 25. With one width for
    // all, ids sort as text in the order of their numbers, which ListingsOrderAndLimits relies on.
    std::string id(int n) {
        std::string s = std::to_string(n);
        return std::string(32 - s.size(), '0') + s;
    }
    // True only if the call succeeded and the request was new. The sealed text is built from the
    // id, so a row read back shows which request its text came from.
    bool leave(const std::string& request) {
        auto r = reg->create_restore_request("alice", request, asker, asked, "sealed:" + request);
        EXPECT_TRUE(r);
        return r && *r;
    }
    // Searches at most 100 rows, enough for the requests made here. An id that is not found fails
    // the test without stopping it, and the empty row returned then fails the caller's
    // comparisons.
    RestoreRequestRow only(const std::string& request) {
        auto rows = reg->recent_restore_requests(100).value();
        for (auto& r : rows)
            if (r.id == request) return r;
        ADD_FAILURE() << request;
        return {};
    }
    DeviceRow asker, asked;
};

TEST_F(Restores, LifeOfARequest) {
    ASSERT_TRUE(leave(id(1)));
    RestoreRequestRow r = only(id(1));
    // Until somebody reports, all five fields after the state are empty rather than zero. The
    // labels desk and laptop appear although only the two device rows were passed in.
    EXPECT_EQ(r, (RestoreRequestRow{id(1), "alice", asker.device_id, "desk", asked.device_id, "laptop", "1700000000",
                                    "sealed:" + id(1), "waiting", std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt}));
    // Only the computer asked may report.
    EXPECT_EQ(reg->report_restore_request("alice", asker.device_id, id(1), "taken", {}, {}, {})->kind,
              Outcome::NoSuchRequest);
    // The clock moves before each report so that taken and finished end up with different stamps,
    // 100 s and 200 s after the start.
    clock.set(1'700'000'100);
    EXPECT_EQ(reg->report_restore_request("alice", asked.device_id, id(1), "taken", {}, {}, {})->kind,
              Outcome::Recorded);
    auto again = reg->report_restore_request("alice", asked.device_id, id(1), "taken", {}, {}, {});
    EXPECT_EQ(again->kind, Outcome::AlreadyInState);
    EXPECT_EQ(again->state, "taken");
    // A request can be withdrawn only while it waits; once taken, the answer is a plain false, not
    // an error.
    EXPECT_FALSE(reg->withdraw_restore_request("alice", asker.device_id, id(1)).value());
    clock.set(1'700'000'200);
    EXPECT_EQ(reg->report_restore_request("alice", asked.device_id, id(1), "done", 12, 1, "sealed result")->kind,
              Outcome::Recorded);
    r = only(id(1));
    EXPECT_EQ(r.state, "done");
    EXPECT_EQ(r.taken, "1700000100");
    EXPECT_EQ(r.finished, "1700000200");
    EXPECT_EQ(r.files, 12);
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(r.result, "sealed result");
    // A finished state is final: the late "failed" is not recorded, and the answer carries the
    // state that stands.
    auto final_state = reg->report_restore_request("alice", asked.device_id, id(1), "failed", {}, {}, {});
    EXPECT_EQ(final_state->kind, Outcome::AlreadyInState);
    EXPECT_EQ(final_state->state, "done");
}

TEST_F(Restores, FinishingAWaitingRequestSetsTakenToo) {
    ASSERT_TRUE(leave(id(1)));
    clock.set(1'700'000'050);
    ASSERT_EQ(reg->report_restore_request("alice", asked.device_id, id(1), "refused", {}, {}, {})->kind,
              Outcome::Recorded);
    RestoreRequestRow r = only(id(1));
    EXPECT_EQ(r.state, "refused");
    // The request went straight from waiting to refused, so the one report fills both stamps with
    // the same second.
    EXPECT_EQ(r.taken, "1700000050");
    EXPECT_EQ(r.finished, "1700000050");
    EXPECT_EQ(r.files, std::nullopt);
    EXPECT_EQ(r.failed, std::nullopt);
    EXPECT_EQ(r.result, std::nullopt);
}

TEST_F(Restores, SameIdTwiceAndWithdrawal) {
    ASSERT_TRUE(leave(id(1)));
    // The same id with the two computers swapped is turned down, and the sealed text below shows
    // that the first row was not overwritten.
    EXPECT_FALSE(reg->create_restore_request("alice", id(1), asked, asker, "other").value());
    EXPECT_EQ(only(id(1)).sealed, "sealed:" + id(1));
    EXPECT_FALSE(reg->withdraw_restore_request("alice", asked.device_id, id(1)).value());  // not its own
    // The right computer under the wrong account is refused as well, so both must match.
    EXPECT_FALSE(reg->withdraw_restore_request("bob", asker.device_id, id(1)).value());
    EXPECT_TRUE(reg->withdraw_restore_request("alice", asker.device_id, id(1)).value());
    EXPECT_EQ(only(id(1)).state, "withdrawn");
    EXPECT_EQ(reg->report_restore_request("alice", asked.device_id, id(1), "taken", {}, {}, {})->state, "withdrawn");
}

TEST_F(Restores, ExpiryAfterTheLife) {
    EXPECT_EQ(reg->restore_request_life(), std::chrono::seconds(604800));
    ASSERT_TRUE(leave(id(1)));  // at 1700000000
    clock.set(1'700'000'001);
    ASSERT_TRUE(leave(id(2)));
    // id(1) has now waited 604801 s, one more than the life, and id(2) exactly 604800 s, which is
    // still allowed.
    clock.set(1'700'000'000 + 604801);
    // Not expired until a listing runs: a report can still take it.
    ASSERT_TRUE(leave(id(3)));
    // Taking id(3) keeps it out of the waiting list below, which leaves id(2) alone there.
    EXPECT_EQ(reg->report_restore_request("alice", asked.device_id, id(3), "taken", {}, {}, {})->kind,
              Outcome::Recorded);
    auto waiting = reg->waiting_restore_requests("alice", asked.device_id).value();
    ASSERT_EQ(waiting.size(), 1u);  // id(2) waited exactly the life
    EXPECT_EQ(waiting[0].id, id(2));
    RestoreRequestRow one = only(id(1));
    EXPECT_EQ(one.state, "expired");
    // The finish stamp is the time at which the expiry was carried out, not 1700604800, when the
    // life ran out.
    EXPECT_EQ(one.finished, "1700604801");
}

TEST_F(Restores, ListingsOrderAndLimits) {
    // Left in descending order, so that id(1) coming first below shows that requests of one second
    // are sorted by id and not by insertion.
    for (int n = 25; n >= 1; --n) ASSERT_TRUE(leave(id(n)));  // all in one second
    clock.set(1'700'000'001);
    ASSERT_TRUE(leave(id(26)));
    auto waiting = reg->waiting_restore_requests("alice", asked.device_id).value();
    // Of 26 waiting requests the oldest 20 are given; id(26), a second younger, sorts last and is
    // cut off with 21 to 25.
    ASSERT_EQ(waiting.size(), 20u);
    EXPECT_EQ(waiting.front().id, id(1));
    EXPECT_EQ(waiting.back().id, id(20));
    auto sent = reg->sent_restore_requests("alice", asker.device_id, 3).value();
    ASSERT_EQ(sent.size(), 3u);
    // Newest first here, yet requests of the same second still go by ascending id, so id(1)
    // follows id(26).
    EXPECT_EQ(sent[0].id, id(26));
    EXPECT_EQ(sent[1].id, id(1));
    EXPECT_TRUE(reg->sent_restore_requests("alice", asked.device_id, 50).value().empty());
    EXPECT_TRUE(reg->waiting_restore_requests("bob", asked.device_id).value().empty());
    EXPECT_EQ(reg->recent_restore_requests(25).value().size(), 25u);
}

TEST_F(Restores, FinishedRestores) {
    ASSERT_TRUE(reg->record_restore({"alice", asked.device_id, "docs", 100, 200, 5, 5000, false}));
    ASSERT_TRUE(reg->record_restore({"alice", "gone", std::nullopt, 300, 400, 1, 10, true}));
    auto rows = reg->recent_restores(20).value();
    ASSERT_EQ(rows.size(), 2u);
    // The later restore comes first. No computer called "gone" is enrolled, so its label is empty,
    // and the missing set name stays empty instead of becoming a text.
    EXPECT_EQ(rows[0], (RestoreRow{"alice", "gone", "", "300", "400", 1, 10, std::nullopt, true}));
    EXPECT_EQ(rows[1], (RestoreRow{"alice", asked.device_id, "laptop", "100", "200", 5, 5000, "docs", false}));
    EXPECT_EQ(reg->recent_restores(1).value().size(), 1u);
}

}  // namespace
}  // namespace ostrel::test
