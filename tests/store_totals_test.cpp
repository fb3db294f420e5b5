/*
 * Checks an account's kept chunk and byte totals against fresh counts, the two ways of summing the
 * lengths of named chunks, and the remembered measures with their ageing. Each test builds its own
 * account in a temporary folder, so no rows pass from one test to the next. Rows go straight into
 * the index by SQL, with no packs behind them, which lets the expected sums be worked out by hand.
 */
#include "store/totals.h"

// g++ 12 warns falsely about string concatenation at -O3 (its bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "crypto/crypto.h"
#include "store/root.h"
#include "support/temp_dir.h"

using namespace ostrel;
using ostrel::test::TempDir;

namespace {

// The members are built in this order and destroyed in reverse: the root needs the folder's path
// and the store comes from the root, so the folder has to be declared first.
struct Account {
    TempDir dir;
    ChunkStore root{dir.path(), false};
    std::shared_ptr<AccountStore> store = *root.open_account("ann");

    // A failed ASSERT returns from this helper only; the calling test is marked failed but runs
    // on.
    void sql(const std::string& text) {
        auto index = store->index();
        ASSERT_TRUE(index->db().exec(text)) << text;
    }
    // Indexes `n` chunks named by the SHA-256 of their number, chunk i of length i + 1, in
    // pack "p<i % 3>"; the kept totals follow.
    void fill(int n) {
        auto index = store->index();
        // One transaction takes in the rows and their totals, which also spares a commit for each
        // of up to 20000 rows.
        ASSERT_TRUE(index->db().exec("BEGIN"));
        auto st = index->db().prepare("INSERT INTO chunks VALUES (?1, ?2, ?3, ?4)");
        ASSERT_TRUE(st);
        for (int i = 0; i < n; ++i) {
            st->bind(1, name_hex(i)).bind(2, "p" + std::to_string(i % 3)).bind(3, 0).bind(4, i + 1);
            ASSERT_TRUE(st->run());
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            st->reset();
        }
        ASSERT_TRUE(fill_totals(*index));
        ASSERT_TRUE(index->db().exec("COMMIT"));
    }
    // The table holds names as hex text, while the calls under test take the raw digest. Both
    // helpers hash the same decimal text, so they name the same chunk.
    static std::string name_hex(int i) { return crypto::sha256_hex(std::to_string(i)); }
    static ChunkName name(int i) { return crypto::sha256(std::to_string(i)); }
};

}  // namespace

TEST(Totals, EmptyIndex) {
    Account a;
    EXPECT_EQ(*account_totals(*a.store), (ChunkTotals{0, 0}));
    EXPECT_EQ(*count_chunks(*a.store), (ChunkTotals{0, 0}));
    EXPECT_TRUE(pack_totals(*a.store)->empty());
    EXPECT_TRUE(all_chunks(*a.store)->empty());
    EXPECT_EQ(*chunk_lengths(*a.store, {}), (ChunkTotals{0, 0}));
}

TEST(Totals, RecountPutsKeptTotalsRight) {
    Account a;
    a.fill(4);  // lengths 1 + 2 + 3 + 4
    auto right = recount_totals(*a.store);
    ASSERT_TRUE(right);
    EXPECT_FALSE(right->changed);
    EXPECT_EQ(right->kept, right->counted);
    EXPECT_EQ(right->counted, (ChunkTotals{4, 10}));

    // Drops the kept count and leaves the kept bytes, so the account reads as 0 chunks with 10
    // bytes: a missing key counts as zero, not as an error.
    a.sql("DELETE FROM meta WHERE key = 'chunks'");
    EXPECT_EQ(*account_totals(*a.store), (ChunkTotals{0, 10}));
    auto wrong = recount_totals(*a.store);
    ASSERT_TRUE(wrong);
    EXPECT_TRUE(wrong->changed);
    EXPECT_EQ(wrong->kept, (ChunkTotals{0, 10}));
    EXPECT_EQ(wrong->counted, (ChunkTotals{4, 10}));
    // The recount has also written back what it counted, so a plain read is right again.
    EXPECT_EQ(*account_totals(*a.store), (ChunkTotals{4, 10}));
}

TEST(Totals, PackTotalsAndAllChunks) {
    Account a;
    a.fill(5);  // p0: 1 + 4, p1: 2 + 5, p2: 3
    // Vectors compare in order, so the packs must come sorted by name.
    EXPECT_EQ(*pack_totals(*a.store),
              (std::vector<PackTotal>{{"p0", 2, 5}, {"p1", 2, 7}, {"p2", 1, 3}}));
    EXPECT_EQ(all_chunks(*a.store)->size(), 5u);
    EXPECT_EQ(*count_chunks(*a.store), (ChunkTotals{5, 15}));
}

TEST(ChunkLengths, ModeChoice) {
    // The small cases fit one rule, a scan once eight times the names reach the rows: 9 * 8 = 72
    // is under 80, 10 * 8 = 80 is not.
    EXPECT_FALSE(chunk_lengths_scans(9, 80));
    EXPECT_TRUE(chunk_lengths_scans(10, 80));
    EXPECT_FALSE(chunk_lengths_scans(0, 1));
    EXPECT_TRUE(chunk_lengths_scans(0, 0));
    // SIZE_MAX read as a signed 64-bit number would be -1 and wrongly choose the lookup.
    EXPECT_TRUE(chunk_lengths_scans(SIZE_MAX, INT64_MAX));
}

TEST(ChunkLengths, LookupAndScanAgree) {
    Account a;
    a.fill(80);
    ChunkNames few = {Account::name(0), Account::name(1), Account::name(79), crypto::sha256("absent")};
    // 4 names in 80: looked up one by one.
    EXPECT_EQ(*chunk_lengths(*a.store, few), (ChunkTotals{3, 1 + 2 + 80}));
    ChunkNames many = few;
    // Absent names tip the choice to a scan without changing the expected answer.
    for (int i = 0; i < 20; ++i) many.insert(crypto::sha256("absent" + std::to_string(i)));
    // 24 names in 80: one pass over the table.
    EXPECT_EQ(*chunk_lengths(*a.store, many), (ChunkTotals{3, 1 + 2 + 80}));
}

TEST(ChunkLengths, ScanCrossesBatchesAndReadsEitherCase) {
    Account a;
    a.fill(20000);  // exactly one full batch, so a second, empty one follows
    // Only chunk 6 has length 7; its name in capitals must still match the raw digest.
    a.sql("UPDATE chunks SET hash = upper(hash) WHERE length = 7");
    ChunkNames all;
    for (int i = 0; i < 20000; ++i) all.insert(Account::name(i));
    auto got = chunk_lengths(*a.store, all);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (ChunkTotals{20000, 20000LL * 20001 / 2}));
}

TEST(Measures, RememberRecallAndAge) {
    Account a;
    // The outer dereference opens the call's result, and what is left is an optional: having no
    // measure is an answer, not a failure.
    EXPECT_FALSE(*recall_measure(*a.store, "live:k"));
    ASSERT_TRUE(remember_measure(*a.store, "live:k", 3, 300));
    EXPECT_EQ(**recall_measure(*a.store, "live:k"), (ChunkTotals{3, 300}));
    ASSERT_TRUE(remember_measure(*a.store, "live:k", 4, 400));
    EXPECT_EQ(**recall_measure(*a.store, "live:k"), (ChunkTotals{4, 400}));

    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // The two rows lie a day either side of the 90-day limit, so the time the test itself takes
    // cannot matter.
    a.sql("INSERT INTO measured VALUES ('live:old', 1, 1, " + std::to_string(now - 91 * 86400) + ")");
    a.sql("INSERT INTO measured VALUES ('live:recent', 1, 1, " + std::to_string(now - 89 * 86400) + ")");
    // An old row is still answered until the next remember on the account removes it.
    EXPECT_TRUE(*recall_measure(*a.store, "live:old"));
    ASSERT_TRUE(remember_measure(*a.store, "live:other", 0, 0));
    EXPECT_FALSE(*recall_measure(*a.store, "live:old"));
    EXPECT_TRUE(*recall_measure(*a.store, "live:recent"));
}

// A measure is dated by the clock it is remembered with, and goes once a later remember's clock
// is more than 90 days past it.
TEST(Measures, AgeIsCountedOnTheClock) {
    struct Case {
        std::chrono::seconds later;
        bool kept;
    };
    const std::chrono::seconds days90 = std::chrono::hours(24 * 90);
    for (const Case& c : {Case{days90, true}, Case{days90 + std::chrono::seconds(1), false}}) {
        SCOPED_TRACE(c.later.count());
        Account a;
        // Time moves only by advance() here, so the limit can be tried to the second.
        ManualClock clock(1'700'000'000);
        ASSERT_TRUE(remember_measure(*a.store, "live:k", 3, 300, clock));
        clock.advance(c.later);
        ASSERT_TRUE(remember_measure(*a.store, "live:other", 0, 0, clock));
        EXPECT_EQ(recall_measure(*a.store, "live:k")->has_value(), c.kept);
    }
}

TEST(Measures, OneMeasuringOfAKeyAtATime) {
    Account a;
    EXPECT_TRUE(begin_measuring(*a.store, "live:k"));
    EXPECT_FALSE(begin_measuring(*a.store, "live:k"));
    EXPECT_TRUE(begin_measuring(*a.store, "live:j"));
    end_measuring(*a.store, "live:k");
    EXPECT_TRUE(begin_measuring(*a.store, "live:k"));
    // Ending a key that was never begun must simply return.
    end_measuring(*a.store, "live:never");
}
