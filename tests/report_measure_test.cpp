// Measuring what runs occupy, and the cache of measures in the account's index.
#include "collect_fixture.h"

#include <thread>

#include "report/measure.h"

namespace ostrel::report {
namespace {

using test::StoreFixture;

// Two archives whose newest runs share "shared"; "docs" has an older run too.
struct Fixture : StoreFixture {
    Fixture() : StoreFixture({{"ann"}}) {
        std::string docs = list_of({"shared", std::string(1000, 'd')});
        std::string pics = list_of({"shared", std::string(3000, 'p')});
        std::string old = list_of({std::string(5000, 'o')});
        put("ann", {"shared", std::string(1000, 'd'), std::string(3000, 'p'), std::string(5000, 'o'), docs, pics, old});
        run("ann", "docs", "2025-01-01T00:00:00Z", old, 1, 1);
        run("ann", "docs", "2025-02-01T00:00:00Z", docs, 100, 7);
        run("ann", "pics", "2025-02-02T00:00:00Z", pics);  // no TotalBytes
    }
    std::shared_ptr<AccountStore> shared() { return *chunks->open_account("ann"); }
};

TEST(Measure, TheNewestRunOfAnArchive) {
    Fixture f;
    EXPECT_EQ(measure_newest_run(f.store("ann"), "docs"), (NewestRunMeasure{7, 2, 1006}));
    EXPECT_EQ(measure_newest_run(f.store("ann"), "pics"), (NewestRunMeasure{0, 2, 3006}));
    EXPECT_EQ(measure_newest_run(f.store("ann"), "nothing"), NewestRunMeasure{});
    // Cached under the run's key: a second look finds the row even with the chunks gone.
    {
        auto index = f.store("ann").index();
        ASSERT_TRUE(index->db().exec("DELETE FROM chunks WHERE length = 1000"));
    }
    EXPECT_EQ(measure_newest_run(f.store("ann"), "docs").bytes, 1006);
    // A chunk the index does not hold is not counted when measured afresh.
    auto runs = list_runs(f.store("ann"), "docs");
    ASSERT_TRUE(runs);
    auto fresh = measure_runs(f.store("ann"), {{"docs", runs->front()}, {"docs", runs->back()}});
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*fresh, (ChunkTotals{2, 5006}));
}

TEST(Measure, KeysDoNotDependOnOrderAndSharedChunksCountOnce) {
    Fixture f;
    auto docs = list_runs(f.store("ann"), "docs");
    auto pics = list_runs(f.store("ann"), "pics");
    ASSERT_TRUE(docs && pics);
    RunToMeasure a{"docs", docs->back()}, b{"pics", pics->back()};
    EXPECT_EQ(measure_key({a, b}), measure_key({b, a}));
    EXPECT_NE(measure_key({a}), measure_key({a, b}));
    EXPECT_EQ(measure_key({a}).substr(0, 5), "live:");
    auto both = measure_runs(f.store("ann"), {a, b});
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, (ChunkTotals{3, 4006}));  // less than 1006 + 3006
}

TEST(Measure, NewestRunsTogetherWaitingOrNot) {
    Fixture f;
    auto store = f.shared();
    NewestRunsMeasure waited = measure_newest_runs(store, {"docs", "pics", "gone"}, true);
    EXPECT_EQ(waited.archives, 3u);
    EXPECT_EQ(waited.runs, 1u);  // pics states no TotalBytes
    EXPECT_EQ(waited.described, 100);
    EXPECT_TRUE(waited.measured);
    EXPECT_EQ(waited.measured_bytes, 1006u);
    EXPECT_FALSE(waited.measuring);

    // A key nobody measured yet, asked without waiting: a worker measures it, and meanwhile
    // a second ask starts none and says so.
    std::string list = StoreFixture::list_of({"late"});
    f.put("ann", {"late", list});
    f.run("ann", "music", "2025-03-01T00:00:00Z", list, 4, 1);
    ASSERT_TRUE(begin_measuring(*store, measure_key({{"music", *list_runs(*store, "music")->begin()}})));
    NewestRunsMeasure asked = measure_newest_runs(store, {"music"}, false);
    EXPECT_TRUE(asked.measuring);
    EXPECT_FALSE(asked.measured);
    end_measuring(*store, measure_key({{"music", *list_runs(*store, "music")->begin()}}));
    (void)measure_newest_runs(store, {"music"}, false);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    NewestRunsMeasure later;
    do {
        later = measure_newest_runs(store, {"music"}, false);
        std::this_thread::yield();
    } while (!later.measured && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(later.measured);
    EXPECT_EQ(later.measured_bytes, 4u);  // "late": the list itself is not counted
}

}  // namespace
}  // namespace ostrel::report
