/*
 * Checks the record of support access to a computer: grants, their uses and endings, and refusals,
 * each kept as a row of support_access. A running registry also holds its live grants itself and
 * writes their use counts to the table only now and then, so the tests compare its answers with
 * the raw columns. Only a grant made by the registry now open counts as live. The clock is moved
 * by hand to land exactly on, or just past, each time limit.
 */
#include "registry_fixture.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

class Support : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        id = enroll("alice", "helpdesk").device_id;
    }
    // Reads several columns as one text. In SQL, joining with a NULL gives NULL, so a single empty
    // column turns the whole result into "(null)"; columns that may be empty are wrapped in
    // coalesce by the callers.
    std::string row(const std::string& cols, int row_id = 1) {
        return text_of("SELECT " + cols + " FROM support_access WHERE id = " + std::to_string(row_id)).value_or("(null)");
    }
    std::string id;
};

TEST_F(Support, UsesAreWrittenAtMostOnceAMinute) {
    ASSERT_TRUE(reg->grant_support("alice", id));
    EXPECT_EQ(row("label || '|' || kind || '|' || began || '|' || reads"), "helpdesk|granted|1700000000|0");
    clock.advance(10s);
    // Ten seconds after the grant the use is accepted, but the row still shows no use and a count
    // of 0.
    EXPECT_EQ(reg->use_support(id), SupportUse::Live);
    EXPECT_EQ(row("coalesce(last_used, 'none') || '|' || reads"), "none|0");
    clock.advance(60s);  // 70 s after the grant
    EXPECT_EQ(reg->use_support(id), SupportUse::Live);
    // The write brings the count up to date with both uses, not just the one that caused it.
    EXPECT_EQ(row("last_used || '|' || reads"), "1700000070|2");
    // Exactly 60 s after that write: counted, not written; 60.5 s after it: written.
    clock.advance(60s);
    EXPECT_EQ(reg->use_support(id), SupportUse::Live);
    EXPECT_EQ(row("reads"), "2");
    clock.advance(500ms);
    EXPECT_EQ(reg->use_support(id), SupportUse::Live);
    // The fourth use comes 130.5 s after the grant; the stamp drops the half second, and the count
    // takes in the third use, which had not been written.
    EXPECT_EQ(row("last_used || '|' || reads"), "1700000130|4");
    EXPECT_EQ(reg->live_support_sessions(), (std::vector<std::pair<std::string, std::uint64_t>>{{id, 4}}));
}

TEST_F(Support, IdleGrantsEnd) {
    EXPECT_EQ(reg->support_idle_time(), 1800s);
    ASSERT_TRUE(reg->grant_support("alice", id));
    // With no use yet, the idle time runs from the grant. The use at exactly 1800 s starts it
    // afresh, so the next limit is at 3600 s.
    clock.advance(1800s);
    EXPECT_EQ(reg->use_support(id), SupportUse::Live);  // exactly the idle time still counts
    clock.advance(1800s + 500ms);
    EXPECT_EQ(reg->use_support(id), SupportUse::Ended);
    // The use that finds the grant lapsed is not counted, so reads stays at 1, and the grant ends
    // when this is noticed, at 3600.5 s, stamped without the fraction.
    EXPECT_EQ(row("ended_why || '|' || reads || '|' || ended || '|' || last_used"),
              "not used for the idle time|1|1700003600|1700003600");
    EXPECT_TRUE(reg->live_support_sessions().empty());
    EXPECT_EQ(reg->use_support(id), SupportUse::Ended);  // from the database now
}

TEST_F(Support, NeverGrantedAndGrantedInAnEarlierRun) {
    EXPECT_EQ(reg->use_support(id), SupportUse::Never);
    ASSERT_TRUE(reg->grant_support("alice", id));
    // The old registry is destroyed before another is opened on the same database.
    reg.reset();
    open();  // the store starts again: no grant is live
    EXPECT_EQ(row("ended_why"), "the store was stopped");
    EXPECT_EQ(reg->use_support(id), SupportUse::Ended);
    // Ended needs an earlier grant on record; a computer without one gets Never, even after the
    // restart.
    EXPECT_EQ(reg->use_support("someone-else"), SupportUse::Never);
}

TEST_F(Support, GrantingAgainEndsTheOpenRow) {
    ASSERT_TRUE(reg->grant_support("alice", id));
    clock.advance(10s);
    EXPECT_EQ(reg->use_support(id), SupportUse::Live);
    // The second grant closes row 1 and opens row 2 with its count at 0, so the earlier use is not
    // carried over and one row at most stays open.
    ASSERT_TRUE(reg->grant_support("alice", id));
    EXPECT_EQ(row("ended_why || '|' || ended", 1), "granted again|1700000010");
    EXPECT_EQ(int_of("SELECT count(*) FROM support_access WHERE ended IS NULL"), 1);
    EXPECT_EQ(reg->live_support_sessions(), (std::vector<std::pair<std::string, std::uint64_t>>{{id, 0}}));
    EXPECT_TRUE(reg->end_support(id, "closed"));
    EXPECT_EQ(row("ended_why || '|' || reads", 2), "closed|0");
}

TEST_F(Support, EndingWithoutALiveGrantChangesNothing) {
    // An open row from another process's grant: this process holds no live grant for it.
    ASSERT_TRUE(peek().exec("INSERT INTO support_access (account, device_id, label, kind, began) "
                            "VALUES ('alice', '" + id + "', 'helpdesk', 'granted', '1699999999')"));
    // Ending goes by the grants this registry holds, not by open rows in the table, so the call
    // answers false and the row stays open.
    EXPECT_FALSE(reg->end_support(id, "the computer signed out"));
    EXPECT_EQ(row("coalesce(ended_why, 'open')"), "open");
}

TEST_F(Support, GrantOutsideTheAccountHasAnEmptyLabel) {
    // The grant is made although the computer belongs to alice; the label is looked up within the
    // given account, so it stays empty.
    ASSERT_TRUE(reg->grant_support("bob", id));
    EXPECT_EQ(row("account || '|' || label || '|'"), "bob||");
}

TEST_F(Support, RefusalsAreNotedOnceAnHourPerDetail) {
    // The hour is kept for each detail separately: the repeat after 600 s adds nothing, while
    // another detail gets its row at once.
    reg->note_support_refusal("alice", id, "support access lapsed");
    clock.advance(600s);
    reg->note_support_refusal("alice", id, "support access lapsed");
    EXPECT_EQ(int_of("SELECT count(*) FROM support_access"), 1);
    reg->note_support_refusal("alice", id, "in another group");
    EXPECT_EQ(int_of("SELECT count(*) FROM support_access"), 2);
    // A full hour is enough for a new row, unlike the minute between writes of uses, which has to
    // be exceeded.
    clock.advance(3000s);  // exactly 3600 s after the first
    reg->note_support_refusal("alice", id, "support access lapsed");
    EXPECT_EQ(int_of("SELECT count(*) FROM support_access WHERE detail = 'support access lapsed'"), 2);
    EXPECT_EQ(row("kind || '|' || label || '|' || reads || '|' || coalesce(last_used, 'none')"),
              "refused|helpdesk|0|none");
    reg->note_support_refusal("alice", "stranger", "x");
    EXPECT_EQ(row("label", 4), "");
}

TEST_F(Support, HistoryNewestFirst) {
    // All 30 share one second, so newest first must follow the order of insertion. The details
    // differ because repeats would be dropped; 25 rows from 29 downwards end at 5.
    for (int i = 0; i < 30; ++i) reg->note_support_refusal("alice", id, "detail " + std::to_string(i));
    auto rows = reg->support_history(25);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 25u);
    EXPECT_EQ(rows->front().detail, "detail 29");
    EXPECT_EQ(rows->back().detail, "detail 5");
    EXPECT_EQ(rows->front(), (SupportAccessRow{"alice", id, "helpdesk", "refused", "1700000000", std::nullopt,
                                               std::nullopt, std::nullopt, 0, "detail 29"}));
}

}  // namespace
}  // namespace ostrel::test
