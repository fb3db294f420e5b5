// Collection's sweep, and the removal of an archive, stopped by a power cut at each of their disk
// calls in turn: once the power is back and the store opened again, every run kept and every
// chunk it names reads back whole, the index passes SQLite's own check, and the same work run
// again finishes it.
#include "collect_fixture.h"

#include "collect/collect.h"
#include "collect/removal.h"
#include "store/runs.h"
#include "support/faulty_files.h"
#include "support/integrity.h"

namespace ostrel::collect {
namespace {

namespace fs = std::filesystem;
using test::FaultyFiles;

const RetentionPolicy kDefaults{true, 7, 30, 13, 24, 10};

// One account "ann": a run of now that keeps "a", "b", "d"; a run of 2010 that retention drops,
// with the only pack of "c"; a pack half dead ("d" kept, "e" not); old unfinished files of a
// pack and of a run; all written three days ago, so outside the grace period.
struct Account : test::StoreFixture {
    std::string kept_list = list_of({"a", "b", "d"});
    std::string old_list = list_of({"c"});
    std::string now_run = time_words::now_utc_stamp();
    fs::path docs = root / "accounts" / "ann" / "archives" / "docs";
    fs::path holding = dir / "holding";

    Account() : StoreFixture({{"ann"}}) {
        put("ann", {"a", "b", kept_list});
        put("ann", {"c", old_list});
        put("ann", {"d", std::string(5000, 'e')});
        age_packs("ann", 72);
        const fs::path part = pack_part_path(store("ann"), "fedcba9876543210fedcba9876543210");
        test::write_text(part, "half");
        age(part, 72);
        run("ann", "docs", "2010-01-01T00:00:00Z", old_list);
        run("ann", "docs", now_run, kept_list);
        test::write_text(docs / "20250101T000000Z.json.part", "{\"RunTi");
        age(docs / "20250101T000000Z.json.part", 72);
    }
    CollectionPlan plan() {
        auto p = plan_collection(root, *accounts, *chunks, kDefaults, 48, std::nullopt);
        EXPECT_TRUE(p) << p.error().message();
        return p ? *p : CollectionPlan{};
    }
    // As after a restart: nothing of the store kept open.
    void reopen() {
        chunks.reset();
        forget_open_packs_under(root);
        auto opened = open_root(root, false);
        ASSERT_TRUE(opened) << opened.error().message();
        chunks = std::make_unique<ChunkStore>(std::move(*opened));
    }
    // What must outlive anything the sweep does: the kept run and every chunk it needs.
    void expect_kept_whole(const std::string& at) {
        auto survey = survey_runs(store("ann"), "docs");
        ASSERT_TRUE(survey) << at;
        EXPECT_EQ(survey->unreadable, std::vector<std::string>{}) << at;
        bool kept = false;
        for (const auto& r : survey->runs) kept = kept || r.run_time_utc == now_run;
        EXPECT_TRUE(kept) << at << ": the kept run is gone";
        for (const std::string& c : {std::string("a"), std::string("b"), std::string("d"), kept_list}) {
            auto back = read_chunk(store("ann"), crypto::sha256_hex(c));
            EXPECT_TRUE(back && *back == c) << at << ": a chunk the kept run needs is lost";
        }
        EXPECT_EQ(test::integrity_of(root / "accounts" / "ann" / "index.db"), "ok") << at;
    }
};

TEST(SweepPowerCut, NothingAKeptRunNeedsIsLostToACutAtAnyCall) {
    int cuts = 0, brought_back = 0;
    for (int nth = 1;; ++nth) {
        const std::string at = "a power cut at call " + std::to_string(nth);
        Account a;
        CollectionPlan plan = a.plan();
        ASSERT_EQ(plan.accounts.size(), 1u);
        ASSERT_EQ(plan.accounts[0].runs_dropped.size(), 1u);
        bool met = false;
        {
            FaultyFiles faults(a.holding);
            FaultyFiles::Use use(faults);
            faults.cut_power_at(nth);
            (void)sweep_collection(a.root, *a.chunks, plan);
            met = faults.all_calls() >= nth;
            faults.cut_power();
            faults.power_back();
        }
        a.reopen();
        a.expect_kept_whole(at);
        if (auto back = survey_runs(a.store("ann"), "docs"); back && back->runs.size() == 2 && met) {
            ++brought_back;
            // A dropped run the cut brought back still finds its chunks: its runs stay gone
            // for good before its packs go.
            auto c = read_chunk(a.store("ann"), crypto::sha256_hex("c"));
            EXPECT_TRUE(c && *c == "c") << at << ": a run came back without its chunks";
        }
        // A collection run again finds what the cut left and finishes the work.
        CollectionPlan again = a.plan();
        ASSERT_EQ(again.accounts.size(), 1u) << at;
        EXPECT_EQ(again.accounts[0].refused, std::vector<std::string>{}) << at;
        auto swept = sweep_collection(a.root, *a.chunks, again);
        ASSERT_TRUE(swept) << at << ": " << swept.error().message();
        a.expect_kept_whole(at);
        auto survey = survey_runs(a.store("ann"), "docs");
        ASSERT_TRUE(survey);
        EXPECT_EQ(survey->runs.size(), 1u) << at << ": the dropped run is back";
        EXPECT_EQ(survey->leftovers, std::vector<std::string>{}) << at;
        EXPECT_FALSE(read_chunk(a.store("ann"), crypto::sha256_hex("c"))) << at;
        if (!met) break;
        ++cuts;
    }
    // Every removal, listing and stat of the sweep is a call the cut can stop at, and a run
    // removed in a folder not flushed since comes back with the power: the next sweep drops it.
    EXPECT_GT(cuts, 10);
    EXPECT_GT(brought_back, 0);
}

TEST(RemovalPowerCut, AnArchiveIsGoneOrWholeAndTheOthersAreUntouched) {
    int cuts = 0;
    for (int nth = 1;; ++nth) {
        const std::string at = "a power cut at call " + std::to_string(nth);
        Account a;
        const std::string pics_list = test::StoreFixture::list_of({"p"});
        a.put("ann", {"p", pics_list});
        a.run("ann", "pics", "2025-03-01T00:00:00Z", pics_list);
        a.run("ann", "pics", "2025-03-02T00:00:00Z", pics_list);
        const fs::path pics = a.root / "accounts" / "ann" / "archives" / "pics";
        bool met = false, answered = false;
        {
            FaultyFiles faults(a.holding);
            FaultyFiles::Use use(faults);
            faults.cut_power_at(nth);
            answered = remove_archive(*a.chunks, a.root, *a.registry, "ann", "pics").has_value();
            met = faults.all_calls() >= nth;
            faults.cut_power();
            faults.power_back();
        }
        a.reopen();
        a.expect_kept_whole(at);
        // An archive answered removed stays removed.
        if (answered) {
            EXPECT_FALSE(fs::exists(pics)) << at << ": the removed archive came back";
        }
        // What is left of the archive reads whole: no run of it half there.
        if (fs::exists(pics)) {
            auto left = survey_runs(a.store("ann"), "pics");
            ASSERT_TRUE(left) << at;
            EXPECT_EQ(left->unreadable, std::vector<std::string>{}) << at;
            auto again = remove_archive(*a.chunks, a.root, *a.registry, "ann", "pics");
            ASSERT_TRUE(again) << at << ": " << again.error();
        }
        EXPECT_FALSE(fs::exists(pics)) << at;
        a.expect_kept_whole(at);
        if (!met) break;
        ++cuts;
    }
    EXPECT_GT(cuts, 5);
}

}  // namespace
}  // namespace ostrel::collect
