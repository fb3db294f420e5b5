// The collection plan, the sweep and the compaction on a real store in a temporary folder,
// and the texts and JSON the collect command prints.
#include "collect_fixture.h"

#include <algorithm>

#include "collect/collect.h"
#include "json/json.h"
#include "platform/files.h"

namespace ostrel::collect {
namespace {

namespace fs = std::filesystem;
using test::StoreFixture;

// The first value turns pruning on; the rest are the periods that the empty plan's text further
// down spells out: 7 days of every run, then 30 daily, 13 weekly, 24 monthly and 10 yearly. A run
// of 2010 lies past the last of them, so retention drops it whatever day the tests run, while a
// run of the current moment is kept.
const RetentionPolicy kDefaults{true, 7, 30, 13, 24, 10};

// One account "ann" holding, in packs written three days ago:
//   kept   - "a", "b" and the reference list of the kept run (every chunk live)
//   gone   - "c" and the reference list of a run of 2010 that retention drops (dead)
//   mixed  - "d" (named by the kept run) and "e" (named by nothing): part dead
// and, written now, "fresh" (named by nothing, within the grace period); beside them a pack
// file the index knows nothing of and a ".pack.part" left three days ago.
struct Fixture : StoreFixture {
    // The first four are filled by the constructor with the pack names put() answers. The orphan's
    // name is fixed here instead, because no call of the store makes that pack: the file is
    // written straight to its path.
    std::string kept, gone, mixed, fresh, orphan = "0123456789abcdef0123456789abcdef";
    std::string now_run;
    // The order of the steps decides what the plan sees. Each reference list must be stored before
    // the run that names it is recorded, and the packs meant to look old must be on disk before
    // age_packs, which changes just the files it finds at that moment.
    Fixture() : StoreFixture({{"ann"}}) {
        std::string kept_list = list_of({"a", "b", "d"});
        std::string old_list = list_of({"c"});
        kept = put("ann", {"a", "b", kept_list});
        gone = put("ann", {"c", old_list});
        mixed = put("ann", {"d", std::string(5000, 'e')});
        age_packs("ann", 72);
        // Stored after age_packs, so its file keeps the present time and falls within the default
        // 48 hours of grace. Moved above that call it would turn 72 hours old, and the plan would
        // count it as a third dead pack.
        fresh = put("ann", {"fresh"});
        // Writing the file directly leaves the index without a row for it, which is what makes it
        // an orphan. It comes after age_packs, so it needs its own age() below; without that the
        // grace period would hold it back.
        test::write_text(pack_file("ann", orphan), "not a pack anyone wrote");
        fs::path part = pack_part_path(store("ann"), "fedcba9876543210fedcba9876543210");
        test::write_text(part, "half");
        age(part, 72);
        age(pack_file("ann", orphan), 72);
        // Taken once and kept, because the tests compare this exact text with the newest run in
        // the plan and with the first and last run in archive.json. A second reading of the clock
        // could give a different second.
        now_run = time_words::now_utc_stamp();
        run("ann", "docs", "2010-01-01T00:00:00Z", old_list);
        run("ann", "docs", now_run, kept_list);
    }
    // The default grace of 48 hours sits between the two ages in the fixture: files set 72 hours
    // back are past it, and the pack just written is not. A call works the plan out anew from the
    // store as it stands, so a test that changes the store afterwards holds a stale plan on
    // purpose.
    CollectionPlan plan(std::uint64_t grace = 48) {
        auto p = plan_collection(root, *accounts, *chunks, kDefaults, grace, std::nullopt);
        EXPECT_TRUE(p) << p.error().message();
        return *p;
    }
};

// The cast to a signed count keeps the sums and the subtraction of live bytes in the expectations
// signed, like the literals they are compared with.
std::int64_t size_of(const fs::path& p) { return static_cast<std::int64_t>(fs::file_size(p)); }

TEST(CollectionPlan, SortsTheAccountsPacksAndChunks) {
    Fixture f;
    CollectionPlan plan = f.plan();
    ASSERT_EQ(plan.accounts.size(), 1u);
    const AccountPlan& a = plan.accounts[0];
    EXPECT_EQ(a.runs_kept, 1u);
    EXPECT_EQ(a.runs_dropped, (std::vector<DroppedRun>{{"docs", "2010-01-01T00:00:00Z"}}));
    // The five are kept, gone, mixed, fresh and the orphan. The unfinished ".pack.part" is not a
    // pack here; it shows up among the leftovers instead.
    EXPECT_EQ(a.packs, 5u);
    // Pack names say nothing about the order in which packs were stored, so the expected names are
    // sorted to match the order of the plan's list.
    std::vector<std::string> dead = {f.gone, f.orphan};
    std::sort(dead.begin(), dead.end());
    EXPECT_EQ(a.dead_packs, dead);
    // The orphan's bytes are part of this sum, and the same pack is counted again in orphan_packs:
    // orphans are a subset of the dead packs, not a group beside them.
    EXPECT_EQ(a.dead_pack_bytes, size_of(f.pack_file("ann", f.gone)) + size_of(f.pack_file("ann", f.orphan)));
    EXPECT_EQ(a.orphan_packs, 1u);
    // A leftover is named by its pack name without the suffix, and its 4 bytes are the text
    // "half".
    EXPECT_EQ(a.leftovers, std::vector<std::string>{"fedcba9876543210fedcba9876543210"});
    EXPECT_EQ(a.leftover_bytes, 4);
    EXPECT_EQ(a.packs_within_grace, 1u);
    // Live: a, b, d, the kept list, and "fresh" (held back by the grace period).
    EXPECT_EQ(a.live_chunks, 5u);
    // The orphan adds nothing here although its pack is dead: chunks are counted from the index,
    // which has no row for that file. "e" counts as dead even though its pack must stay for the
    // sake of "d".
    EXPECT_EQ(a.dead_chunks, 3u);  // c, the old list, e
    // The pack of "d" and "e" is part dead; the store keeps only chunk bytes in a pack file, so
    // the pack whose every chunk is live is not.
    ASSERT_EQ(a.wasted.size(), 1u);
    EXPECT_EQ(a.wasted[0].pack, f.mixed);
    EXPECT_EQ(a.wasted[0].live_chunks, 1u);
    // Dead bytes are the file's size less its live bytes. The pack holds "d" (1 byte) and 5000
    // bytes of "e", so 5001 - 1 = 5000, the figure expected for locked_up_bytes too.
    EXPECT_EQ(a.wasted[0].dead_bytes, size_of(f.pack_file("ann", f.mixed)) - 1);
    EXPECT_EQ(a.part_dead_packs, 1u);
    EXPECT_EQ(a.locked_up_bytes, 5000);
    EXPECT_EQ(a.live_lists.at(f.mixed), std::vector<ChunkName>{crypto::sha256("d")});
    ASSERT_EQ(a.seen.size(), 1u);
    // Both runs count, the one to be dropped included: this is the state of the archive as the
    // plan saw it, which the sweep later compares with the disk to notice a change.
    EXPECT_EQ(a.seen[0].runs, 2u);
    EXPECT_EQ(a.seen[0].newest, f.now_run);
    EXPECT_TRUE(a.refused.empty());
}

TEST(CollectionPlan, GraceOfZeroHoldsNothingBack) {
    Fixture f;
    CollectionPlan plan = f.plan(0);
    const AccountPlan& a = plan.accounts[0];
    EXPECT_EQ(a.packs_within_grace, 0u);
    // The three are gone, the orphan and "fresh". Being named by no run was already true of
    // "fresh"; the grace period alone kept it out of this list.
    EXPECT_EQ(a.dead_packs.size(), 3u);  // "fresh" is dead now
    EXPECT_EQ(a.leftovers.size(), 1u);
}

TEST(CollectionPlan, AnAccountIsChosenByFolderOrNameInAnyCase) {
    Fixture f;
    // An account that matches nothing gives an empty plan and not an error, so the caller has to
    // look at the account list to tell the difference.
    auto none = plan_collection(f.root, *f.accounts, *f.chunks, kDefaults, 48, std::string("bob"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->accounts.empty());
    auto ann = plan_collection(f.root, *f.accounts, *f.chunks, kDefaults, 48, std::string("ANN"));
    ASSERT_TRUE(ann);
    EXPECT_EQ(ann->accounts.size(), 1u);
}

TEST(CollectionPlan, ARunThatWillNotSayWhatItDependsOnRefusesTheAccount) {
    Fixture f;
    // A run whose reference list chunk leaves the index behind the store's back.
    std::string list = StoreFixture::list_of({"a"});
    // The list has to be stored first so that the run can be recorded at all. The row is then
    // deleted directly from the index, leaving a run whose list can no longer be found and so
    // whose chunks cannot be known.
    f.put("ann", {list});
    f.run("ann", "pics", "2025-01-01T00:00:00Z", list);
    {
        auto index = f.store("ann").index();
        ASSERT_TRUE(index->db().exec("DELETE FROM chunks WHERE hash = '" + crypto::sha256_hex(list) + "'"));
    }
    CollectionPlan plan = f.plan();
    const AccountPlan& a = plan.accounts[0];
    ASSERT_EQ(a.refused.size(), 1u);
    // rfind with start 0 can match at the very beginning alone, so this checks the prefix and
    // leaves the reason after the colon open.
    EXPECT_EQ(a.refused[0].rfind("pics 2025-01-01T00:00:00Z would not say what it depends on: ", 0), 0u)
        << a.refused[0];
    // With one run's needs unknown, no chunk of the account can be proved dead, so the plan offers
    // nothing for removal, not even the pack of "c" that it would list otherwise.
    EXPECT_TRUE(a.dead_packs.empty());
    EXPECT_TRUE(a.wasted.empty());
    EXPECT_TRUE(a.leftovers.empty());
    EXPECT_EQ(a.runs_dropped.size(), 1u);  // what retention would drop is still said

    auto swept = sweep_collection(f.root, *f.chunks, plan);
    ASSERT_TRUE(swept);
    EXPECT_EQ(swept->accounts[0].left_alone, "it could not be read whole when this was planned");
    EXPECT_TRUE(fs::exists(f.pack_file("ann", f.gone)));
}

TEST(Sweep, RemovesWhatThePlanFoundAndRewritesArchiveJson) {
    Fixture f;
    fs::path archive_json = f.root / "accounts" / "ann" / "archives" / "docs" / "archive.json";
    test::write_text(archive_json, "{\"set_id\": \"docs\", \"runs\": 2, \"written\": \"then\", \"first_run\": \"x\"}");
    CollectionPlan plan = f.plan();
    auto swept = sweep_collection(f.root, *f.chunks, plan);
    ASSERT_TRUE(swept) << swept.error().message();
    const AccountSweep& s = swept->accounts[0];
    EXPECT_EQ(s.left_alone, std::nullopt);
    EXPECT_EQ(s.runs_dropped, 1u);
    EXPECT_EQ(s.packs_deleted, 2u);
    // These are "c" and the old list, both from the gone pack. The orphan had no rows to forget,
    // and the dead "e" keeps its row until compaction, since its pack still holds "d".
    EXPECT_EQ(s.chunks_forgotten, 2u);
    EXPECT_EQ(s.leftovers_removed, 1u);
    // The 4 bytes are the unfinished pack file, which dead_pack_bytes leaves out.
    EXPECT_EQ(s.bytes_freed, plan.accounts[0].dead_pack_bytes + 4);
    EXPECT_FALSE(fs::exists(f.pack_file("ann", f.gone)));
    EXPECT_TRUE(fs::exists(f.pack_file("ann", f.fresh)));
    // The run count and the first and last run are set from what remains, while members the sweep
    // does not own, "set_id" and "written", pass through unchanged. The members come out in
    // alphabetical order, so "last_run", absent before, lands second.
    EXPECT_EQ(test::read_text(archive_json), "{\n  \"first_run\": \"" + f.now_run + "\",\n  \"last_run\": \"" +
                                                 f.now_run + "\",\n  \"runs\": 1,\n  \"set_id\": \"docs\",\n  "
                                                             "\"written\": \"then\"\n}");
    // Nothing a kept run names went.
    for (const char* chunk : {"a", "b", "d"}) EXPECT_TRUE(read_chunk(f.store("ann"), crypto::sha256_hex(chunk)));
    // A second sweep of the same plan finds the runs already gone and counts nothing twice.
    auto again = sweep_collection(f.root, *f.chunks, plan);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->accounts[0].runs_dropped, 0u);
}

TEST(Sweep, AnArchiveJsonThatIsNotAnObject) {
    struct Case {
        const char* held;
        bool rewritten;
    };
    // An array and unreadable text are left byte for byte as they were, whereas null is taken as
    // an empty object and filled with the three run members. Bookkeeping in this file has no say
    // over the sweep, so the counts below are the same in all three cases.
    for (const Case& c : {Case{"[1, 2]", false}, Case{"not json", false}, Case{"null", true}}) {
        SCOPED_TRACE(c.held);
        Fixture f;
        fs::path archive_json = f.root / "accounts" / "ann" / "archives" / "docs" / "archive.json";
        test::write_text(archive_json, c.held);
        auto swept = sweep_collection(f.root, *f.chunks, f.plan());
        ASSERT_TRUE(swept);
        EXPECT_EQ(swept->accounts[0].runs_dropped, 1u);
        EXPECT_EQ(swept->accounts[0].packs_deleted, 2u);  // the sweep goes on past the file
        EXPECT_EQ(test::read_text(archive_json),
                  c.rewritten ? "{\n  \"first_run\": \"" + f.now_run + "\",\n  \"last_run\": \"" + f.now_run +
                                    "\",\n  \"runs\": 1\n}"
                              : std::string(c.held));
    }
}

TEST(Sweep, ARunPostedSinceThePlanKeepsItsChunks) {
    Fixture f;
    CollectionPlan plan = f.plan();
    // A client that found "c" held posts a run naming it after the plan called it dead.
    std::string list = StoreFixture::list_of({"c"});
    f.put("ann", {list});
    f.run("ann", "docs", "2030-01-01T00:00:00Z", list);
    auto swept = sweep_collection(f.root, *f.chunks, plan);
    ASSERT_TRUE(swept);
    const AccountSweep& s = swept->accounts[0];
    // The whole account stops before the first removal, even though the old run and the orphan are
    // untouched by the new run. The plan's dead list was worked out without that run, so none of
    // it can be relied on.
    EXPECT_EQ(s.left_alone, "a run landed in docs while this was working - run it again");
    EXPECT_EQ(s.runs_dropped + s.packs_deleted + s.leftovers_removed, 0u);
    EXPECT_TRUE(read_chunk(f.store("ann"), crypto::sha256_hex("c")));
    EXPECT_EQ(sweep_text(*swept), "ann: left alone - a run landed in docs while this was working - run it again\n\n"
                                  "0 bytes freed.  Run verify now: it is what would notice if this took something it "
                                  "should not have.\n");
    // The compaction of the same plan stops the same way.
    auto compacted = compact_packs(f.root, *f.chunks, plan, 0, true);
    ASSERT_TRUE(compacted);
    // The reason differs from the sweep's: the sweep stopped early, so the 2010 run is still
    // present, and compaction reports that rather than the run that landed. Even a threshold of 0
    // with acting on changes nothing in this state.
    EXPECT_EQ(compacted->accounts[0].left_alone,
              "the runs this plan drops are still here (docs 2010-01-01T00:00:00Z) - sweep first, with --delete");
}

TEST(Sweep, AnArchiveThatAppearedOrWentStopsTheAccount) {
    Fixture f;
    CollectionPlan plan = f.plan();
    fs::create_directories(f.root / "accounts" / "ann" / "archives" / "a-new-archive");
    // An empty folder is enough to count as an archive. Its name is cut to the first eight
    // characters in the message, so "a-new-archive" reads "a-new-ar", while the shorter "docs" is
    // shown whole.
    EXPECT_EQ(recheck_plan(f.store("ann"), plan.accounts[0].seen),
              "a-new-ar appeared while this was working - run it again");
    fs::remove(f.root / "accounts" / "ann" / "archives" / "a-new-archive");
    fs::remove_all(f.root / "accounts" / "ann" / "archives" / "docs");
    EXPECT_EQ(recheck_plan(f.store("ann"), plan.accounts[0].seen), "docs is no longer there");
}

TEST(Compaction, RewritesPacksOverTheThresholdAfterTheSweep) {
    Fixture f;
    CollectionPlan plan = f.plan();
    // Compaction with this plan needs the dropped runs gone first. The plan remains usable
    // afterwards, because the disappearance of the runs it drops itself does not count as a change
    // to the archive.
    ASSERT_TRUE(sweep_collection(f.root, *f.chunks, plan));

    auto dry = compact_packs(f.root, *f.chunks, plan, 50, false);
    ASSERT_TRUE(dry);
    const AccountCompaction& d = dry->accounts[0];
    EXPECT_EQ(d.packs, 1u);  // only the pack that is mostly "e"
    EXPECT_EQ(d.chunks_moved, 1u);
    // The plan's entry for a wasted pack holds its live chunks, live bytes and dead bytes but no
    // number of dead chunks, so the dry run reports 0 here and the real one below reports 1.
    EXPECT_EQ(d.chunks_dropped, 0u);
    EXPECT_EQ(d.bytes_moved, 1);
    EXPECT_EQ(d.bytes_freed, plan.accounts[0].wasted[0].dead_bytes);
    EXPECT_TRUE(fs::exists(f.pack_file("ann", f.mixed)));

    auto done = compact_packs(f.root, *f.chunks, plan, 50, true);
    ASSERT_TRUE(done) << done.error().message();
    const AccountCompaction& c = done->accounts[0];
    EXPECT_EQ(c.left_alone, std::nullopt);
    EXPECT_EQ(c.packs, 1u);
    EXPECT_EQ(c.chunks_moved, 1u);
    EXPECT_EQ(c.chunks_dropped, 1u);
    // The old file goes once "d" has moved to another pack. Reading both chunks by hash afterwards
    // shows that the index follows the move for "d" and has let go of "e".
    EXPECT_FALSE(fs::exists(f.pack_file("ann", f.mixed)));
    auto d_back = read_chunk(f.store("ann"), crypto::sha256_hex("d"));
    ASSERT_TRUE(d_back);
    EXPECT_EQ(*d_back, "d");
    EXPECT_FALSE(read_chunk(f.store("ann"), crypto::sha256_hex(std::string(5000, 'e'))));
}

TEST(Compaction, WasteIsRoundedHalfAwayFromZero) {
    CollectionPlan plan;
    AccountPlan a;
    a.name = "ann";
    // 49.5 % and 49.4 % waste; neither has a live list, so nothing is rewritten, but the
    // dry run counts what it would do from the plan alone.
    a.wasted = {{"p1", 1, 505, 495}, {"p2", 1, 506, 494}};
    // Indexing the map creates an empty list for each pack, so both have an entry but no chunk to
    // move.
    a.live_lists["p1"];
    a.live_lists["p2"];
    a.id = "ann";
    plan.accounts.push_back(a);
    StoreFixture f({{"ann"}});
    (void)f.store("ann");
    auto dry = compact_packs(f.root, *f.chunks, plan, 50, false);
    ASSERT_TRUE(dry);
    // Waste is dead bytes over the whole: 495 of 1000 is 49.5 %, rounded to 50 and counted; 494 of
    // 1000 is 49.4 %, rounded to 49 and passed over. A rounded value equal to the threshold is
    // therefore enough, and the 495 bytes below come from p1 alone.
    EXPECT_EQ(dry->accounts[0].packs, 1u);
    EXPECT_EQ(dry->accounts[0].bytes_freed, 495);
}

TEST(CollectOutputs, AnEmptyPlan) {
    CollectionPlan plan;
    plan.root = "/srv/ostrel";
    plan.written = "2025-06-15T12:00:00Z";
    plan.policy = policy_words(kDefaults);
    // One hour, so that the text has to use the singular; the next test uses 48 for the plural.
    plan.grace_hours = 1;
    EXPECT_EQ(collection_plan_text(plan),
              "Collecting /srv/ostrel, as a dry run\n"
              "2025-06-15T12:00:00Z.  Keeping: keeping every run for 7 days, then daily for 30, weekly for 13 weeks, "
              "monthly for 24 months, yearly for 10 years.\n"
              "Packs written in the last 1 hour are left alone, whatever they look like.\n"
              "\n"
              "Would drop 0 runs and delete 0 packs, freeing 0 bytes.  0 bytes more is locked up in packs that still "
              "hold something.\n"
              "Nothing has been removed by working this out.  --delete does it.\n");
    // Just the flag changes. The five periods keep their values and must not appear in the words,
    // because without pruning they have no effect.
    RetentionPolicy off = kDefaults;
    off.prune = false;
    EXPECT_EQ(policy_words(off), "keeping every run");
    EXPECT_EQ(collection_plan_json(plan),
              "{\n  \"root\": \"/srv/ostrel\",\n  \"written\": \"2025-06-15T12:00:00Z\",\n  \"policy\": \"" +
                  plan.policy + "\",\n  \"grace_hours\": 1,\n  \"accounts\": []\n}");
}

TEST(CollectOutputs, AnAccountsLines) {
    CollectionPlan plan;
    plan.root = "r";
    plan.written = "w";
    plan.policy = "p";
    plan.grace_hours = 48;
    AccountPlan a;
    a.name = "ann";
    a.refused = {"docs would not list its runs: no such snapshot"};
    a.runs_kept = 1;
    // Ten runs are two more than the text lists: it prints eight and sums up the rest as "... and
    // 2 more". The archive's name is cut to its first eight characters, as in the other messages.
    for (int i = 0; i < 10; ++i) a.runs_dropped.push_back({"0123456789abcdef", "2010-01-0" + std::to_string(i)});
    a.live_chunks = 1234567;
    a.live_bytes = 1536;
    a.packs = 1;
    a.orphan_packs = 1;
    a.orphan_bytes = 10;
    a.leftovers = {"x"};
    a.leftover_bytes = 2048;
    plan.accounts.push_back(a);
    // The 2048 bytes to be freed are the leftover alone. The orphan's 10 bytes are not added,
    // because they are taken to be inside dead_pack_bytes, which is 0 in this made-up account. A
    // refusal is printed above the figures and does not hide them.
    EXPECT_EQ(collection_plan_text(plan),
              "Collecting r, as a dry run\nw.  Keeping: p.\n"
              "Packs written in the last 48 hours are left alone, whatever they look like.\n"
              "\nann\n"
              "  REFUSED - nothing here would be removed:\n"
              "    docs would not list its runs: no such snapshot\n"
              "  1 run kept, 10 to drop\n"
              "    drop 01234567  2010-01-00\n    drop 01234567  2010-01-01\n    drop 01234567  2010-01-02\n"
              "    drop 01234567  2010-01-03\n    drop 01234567  2010-01-04\n    drop 01234567  2010-01-05\n"
              "    drop 01234567  2010-01-06\n    drop 01234567  2010-01-07\n"
              "    ... and 2 more\n"
              "  1,234,567 chunks live (1536 bytes), 0 dead (0 bytes)\n"
              "  1 pack: 0 to delete (0 bytes), 0 part dead (0 bytes locked up), 0 within the grace period\n"
              "    of which 1 pack nothing points at (10 bytes)\n"
              "  1 pack never finished being written (2048 bytes)\n"
              "\nWould drop 10 runs and delete 0 packs, freeing 2048 bytes.  0 bytes more is locked up in packs that still "
              "hold something.\n"
              "Nothing has been removed by working this out.  --delete does it.\n");
    // With --delete the plan is what is carried out: no dry run, and nothing said about removing.
    std::string acting = collection_plan_text(plan, true);
    EXPECT_TRUE(acting.starts_with("Collecting r\nw.  Keeping: p.\n")) << acting;
    EXPECT_TRUE(acting.ends_with("that still hold something.\n")) << acting;
    EXPECT_EQ(acting.find("dry run"), std::string::npos);
    EXPECT_EQ(acting.find("Nothing has been removed"), std::string::npos);

    // The JSON of one account: every member in its place, the in-memory lists left out, and an
    // archive without runs with a null newest run.
    AccountPlan b;
    b.id = "bob";
    b.name = "Bob";
    // The values from 2 to 15 are all different, so a figure printed under the wrong member would
    // show up in the comparison.
    b.runs_kept = 2;
    b.runs_dropped = {{"0123456789abcdef", "2010-01-01"}};
    b.live_chunks = 3;
    b.live_bytes = 4;
    b.dead_chunks = 5;
    b.dead_bytes = 6;
    b.packs = 7;
    b.dead_packs = {"d1"};
    b.dead_pack_bytes = 8;
    b.orphan_packs = 1;
    b.orphan_bytes = 9;
    b.leftovers = {"l1"};
    b.leftover_bytes = 10;
    b.part_dead_packs = 1;
    b.locked_up_bytes = 11;
    b.wasted = {{"w1", 12, 13, 14}};
    b.packs_within_grace = 15;
    b.seen = {{"0123456789abcdef", {"2010-01-01", "2025-01-01"}, std::string("2025-01-01"), 2},
              {"empty", {}, std::nullopt, 0}};
    b.live_lists["w1"];
    plan.accounts = {b};
    EXPECT_EQ(collection_plan_json(plan),
              "{\n  \"root\": \"r\",\n  \"written\": \"w\",\n  \"policy\": \"p\",\n  \"grace_hours\": 48,\n"
              "  \"accounts\": [\n    {\n      \"id\": \"bob\",\n      \"name\": \"Bob\",\n      \"runs_kept\": 2,\n"
              "      \"runs_dropped\": [\n        {\n          \"archive\": \"0123456789abcdef\",\n"
              "          \"run\": \"2010-01-01\"\n        }\n      ],\n"
              "      \"live_chunks\": 3,\n      \"live_bytes\": 4,\n      \"dead_chunks\": 5,\n      \"dead_bytes\": 6,\n"
              "      \"packs\": 7,\n      \"dead_packs\": [\n        \"d1\"\n      ],\n      \"dead_pack_bytes\": 8,\n"
              "      \"orphan_packs\": 1,\n      \"orphan_bytes\": 9,\n      \"leftovers\": [\n        \"l1\"\n      ],\n"
              "      \"leftover_bytes\": 10,\n      \"part_dead_packs\": 1,\n      \"locked_up_bytes\": 11,\n"
              "      \"wasted\": [\n        {\n          \"pack\": \"w1\",\n          \"live_chunks\": 12,\n"
              "          \"live_bytes\": 13,\n          \"dead_bytes\": 14\n        }\n      ],\n"
              "      \"packs_within_grace\": 15,\n      \"refused\": [],\n"
              "      \"seen\": [\n        {\n          \"set_id\": \"0123456789abcdef\",\n          \"runs\": 2,\n"
              "          \"newest\": \"2025-01-01\"\n        },\n        {\n          \"set_id\": \"empty\",\n"
              "          \"runs\": 0,\n          \"newest\": null\n        }\n      ]\n    }\n  ]\n}");
}

TEST(CollectOutputs, SweepAndCompactionLines) {
    SweepResult sweep;
    // The three accounts cover the forms of a line: finished, stopped after some work, and stopped
    // before any. Whether anything was counted decides between "then stopped" and "left alone".
    // The total includes the account that stopped halfway: 3072 + 10 = 3082.
    sweep.accounts = {{"ann", 1, 2, 1234, 1, 3072, std::nullopt},
                      {"bob", 0, 1, 5, 0, 10, std::string("the gate")},
                      {"cy", 0, 0, 0, 0, 0, std::string("the gate")}};
    EXPECT_EQ(sweep_text(sweep),
              "ann: dropped 1 run, deleted 2 packs holding 1,234 chunks and 1 never finished, freeing 3072 bytes\n"
              "bob: dropped 0 runs, deleted 1 pack holding 5 chunks, freeing 10 bytes, then stopped - the gate\n"
              "cy: left alone - the gate\n"
              "\n3082 bytes freed.  Run verify now: it is what would notice if this took something it should not have.\n");
    EXPECT_EQ(sweep_json(SweepResult{{{"ann", 1, 2, 3, 4, 5, std::nullopt}}}),
              "{\n  \"accounts\": [\n    {\n      \"name\": \"ann\",\n      \"runs_dropped\": 1,\n      "
              "\"packs_deleted\": 2,\n      \"chunks_forgotten\": 3,\n      \"leftovers_removed\": 4,\n      "
              "\"bytes_freed\": 5,\n      \"left_alone\": null\n    }\n  ]\n}");

    CompactionResult c;
    c.over_percent = 50;
    // A refusal concerns a single pack and is listed under an account that otherwise finished,
    // while left_alone ends the account. With a reason set, the pack count picks the words: 2
    // packs for "cy" gives "then stopped", 0 for "dee" gives "left alone".
    c.accounts = {{"ann", 1, 2, 3, 1024, 2048, {"01234567: this pack was left as it is: x"}, std::nullopt},
                  {"bob", 0, 0, 0, 0, 0, {}, std::nullopt},
                  {"cy", 2, 0, 0, 0, 0, {}, std::string("why")},
                  {"dee", 0, 0, 0, 0, 0, {}, std::string("why")}};
    EXPECT_EQ(compaction_text(c, true),
              "\nPacks more than 50% waste, with the rest moved out of them\n"
              "  ann: 1 pack, moving 2 chunks (1024 bytes) and forgetting 3, to get back 2048 bytes\n"
              "    REFUSED  01234567: this pack was left as it is: x\n"
              "  bob: nothing worth rewriting\n"
              "  cy: 2 packs, moving 0 chunks (0 bytes) and forgetting 0, to get back 0 bytes, then stopped - why\n"
              "  dee: left alone - why\n"
              "\n2048 bytes freed.  Run verify now - it is what would notice a chunk that moved wrongly.\n");
    EXPECT_EQ(compaction_json(CompactionResult{50, {c.accounts[0], c.accounts[2]}}),
              "{\n  \"over_percent\": 50,\n  \"accounts\": [\n    {\n      \"name\": \"ann\",\n      \"packs\": 1,\n"
              "      \"chunks_moved\": 2,\n      \"chunks_dropped\": 3,\n      \"bytes_moved\": 1024,\n"
              "      \"bytes_freed\": 2048,\n      \"refusals\": [\n        \"01234567: this pack was left as it is: x\"\n"
              "      ],\n      \"left_alone\": null\n    },\n    {\n      \"name\": \"cy\",\n      \"packs\": 2,\n"
              "      \"chunks_moved\": 0,\n      \"chunks_dropped\": 0,\n      \"bytes_moved\": 0,\n"
              "      \"bytes_freed\": 0,\n      \"refusals\": [],\n      \"left_alone\": \"why\"\n    }\n  ]\n}");
    EXPECT_EQ(compaction_text(CompactionResult{50, {}}, false),
              "\nPacks more than 50% waste, with the rest moved out of them - as a dry run\n\n0 bytes would come back.\n");
}

// Unfinished writes in a set's folder (a run's, a description's) go as pack leftovers do, once
// past the grace period; a run file that no longer reads as a run keeps the whole account.
TEST(Sweep, RemovesUnfinishedRunFilesAndAnUnreadableRunHoldsTheAccount) {
    Fixture f;
    const fs::path docs = f.root / "accounts" / "ann" / "archives" / "docs";
    test::write_text(docs / "20250101T000000Z.json.part", "{\"RunTi");
    test::write_text(docs / "archive.json.77-1.part", "{");
    // Its time is not set back, so the grace period protects it, as a client may still be writing
    // it. The two files aged below are the ones the plan may list.
    test::write_text(docs / "20250102T000000Z.json.88-2.part", "{\"Ru");  // still being written
    StoreFixture::age(docs / "20250101T000000Z.json.part", 72);
    StoreFixture::age(docs / "archive.json.77-1.part", 72);
    CollectionPlan plan = f.plan();
    EXPECT_EQ(plan.accounts[0].run_leftovers,
              (std::vector<DroppedRun>{{"docs", "20250101T000000Z.json.part"}, {"docs", "archive.json.77-1.part"}}));
    auto swept = sweep_collection(f.root, *f.chunks, plan);
    ASSERT_TRUE(swept) << swept.error().message();
    EXPECT_EQ(swept->accounts[0].leftovers_removed, 3u);  // with the pack's
    EXPECT_FALSE(fs::exists(docs / "20250101T000000Z.json.part"));
    EXPECT_FALSE(fs::exists(docs / "archive.json.77-1.part"));
    EXPECT_TRUE(fs::exists(docs / "20250102T000000Z.json.88-2.part"));

    // A fresh store, since the first one has been swept. The broken file has the plain ".json"
    // name of a finished run, so it cannot be dismissed as an unfinished write, and the refusal
    // names the file because no run time can be read from it.
    Fixture g;
    test::write_text(g.root / "accounts" / "ann" / "archives" / "docs" / "20250103T000000Z.json", "{\"RunTimeUtc\": \"2025");
    CollectionPlan held = g.plan();
    ASSERT_EQ(held.accounts[0].refused.size(), 1u);
    EXPECT_EQ(held.accounts[0].refused[0].rfind("docs 20250103T000000Z.json: ", 0), 0u) << held.accounts[0].refused[0];
    EXPECT_TRUE(held.accounts[0].dead_packs.empty());
}

}  // namespace
}  // namespace ostrel::collect
