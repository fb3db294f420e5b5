// The chunk store under every file call that can fail it, and under a power cut after each:
// a pack or run answered as stored reads back, before and after the power goes and once the
// store is opened again; one answered as failed is not counted as held (so the computer sends
// it again) and leaves nothing that reads as whole; a read the disk fails is an error, never
// wrong bytes, never "no such run", and costs nothing held.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "db/db.h"
#include "support/integrity.h"
#include "registry/registry.h"
#include "store/chunks.h"
#include "store/gate.h"
#include "store/packs.h"
#include "store/keys.h"
#include "store/runs.h"
#include "store/totals.h"
#include "support/account.h"
#include "support/faulty_files.h"
#include "support/faulty_sqlite.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::integrity_of;
using test::FaultyFiles;
using Call = FaultyFiles::Call;
using Fault = FaultyFiles::Fault;
using test::FaultySqlite;

std::string chunk(std::mt19937_64& rng, std::size_t size) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    return bytes;
}

// Files under `folder` whose name ends so.
std::vector<std::string> files_ending(const fs::path& folder, std::string_view end) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.path().string().ends_with(end)) found.push_back(e.path().string());
    return found;
}

// One account's store that can be opened again on the same root, as after a restart.
struct Reopened {
    test::TempDir dir;
    std::optional<ChunkStore> root;
    std::shared_ptr<AccountStore> store;

    Reopened() {
        test::write_text(dir / "format", "1\n");  // a root as the store makes one
        reopen();
    }
    void reopen() {
        store.reset();
        root.reset();
        forget_open_packs_under(dir.path());
        root.emplace(dir.path(), false);
        auto opened = root->open_account("ann");
        ASSERT_TRUE(opened) << opened.error().message();
        store = *opened;
    }
    StoreResult<std::int64_t> put(const std::vector<std::string>& chunks) {
        auto pack = parse_pack(test::pack_body(chunks));
        EXPECT_TRUE(pack);
        return store_pack(*store, *pack, std::nullopt);
    }
    bool held(const std::string& c) {
        auto missing = missing_chunks(*store, {test::hex_of(c)});
        return missing && missing->empty();
    }
    // Whether the chunk reads back as itself, and the failure when it does not.
    ::testing::AssertionResult reads_back(const std::string& c) {
        auto got = read_chunk(*store, test::hex_of(c));
        if (!got) return ::testing::AssertionFailure() << got.error().message();
        if (*got != c) return ::testing::AssertionFailure() << "other bytes";
        return ::testing::AssertionSuccess();
    }
};

TEST(StoreFaults, APackIsHeldWholeOrNotAtAllUnderEveryFailedCallAndAPowerCut) {
    std::mt19937_64 rng(29);
    int met = 0;
    for (const auto& f : test::kWriteFaults) {
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(f.name) + " at call " + std::to_string(nth));
            Reopened a;
            const std::vector<std::string> first = {chunk(rng, 3000), chunk(rng, 50)};
            ASSERT_TRUE(a.put(first));
            const std::vector<std::string> chunks = {chunk(rng, 70'000), chunk(rng, 10), first[0]};

            FaultyFiles faults(a.dir / "holding");
            FaultyFiles::Use use(faults);
            faults.arm(f.call, nth, f.fault, ENOSPC);
            auto stored = a.put(chunks);
            const bool hit = faults.hit();
            faults.disarm();
            if (hit && stored) {
                // Only the open of the held copy of first[0], read to see that it is sound, may
                // fail without failing the pack: that copy is then replaced by the one sent.
                ++met;
                EXPECT_EQ(f.call, Call::Open) << "a pack answered as stored through " << f.name;
                EXPECT_EQ(*stored, 3);
            } else if (hit) {
                ++met;
                // Not held, so the computer sends it again; no unfinished file left behind.
                EXPECT_FALSE(a.held(chunks[0]));
                EXPECT_FALSE(a.held(chunks[1]));
                EXPECT_EQ(files_ending(a.dir.path() / "accounts", ".part"), std::vector<std::string>{});
            } else {
                ASSERT_TRUE(stored) << stored.error().message();
                EXPECT_EQ(*stored, 2);
            }
            faults.cut_power();
            faults.power_back();
            a.reopen();
            for (const auto& c : first) EXPECT_TRUE(a.reads_back(c));
            if (stored) {
                for (const auto& c : chunks) EXPECT_TRUE(a.reads_back(c)) << "lost to a power cut";
            } else {
                // Sent again, it is taken.
                auto again = a.put(chunks);
                ASSERT_TRUE(again) << again.error().message();
                for (const auto& c : chunks) EXPECT_TRUE(a.reads_back(c));
            }
            if (!hit) break;
        }
    }
    EXPECT_GT(met, 6);
}

// The process stopped, or the power cut, at every disk call of a compaction and of an upload's
// publishing, the removals of a pack file included: the store opens whole, every chunk a run
// needs reads back, the totals are the rows', and a pack answered as stored is held. What a
// stop leaves (a `.part`, a pack without rows, an old pack beside its rewrite) is only ever
// room taken, for the next collection to clear.
TEST(StoreFaults, EveryChunkARunNeedsOutlivesAStopOrPowerCutAtEveryCallOfCompactionAndUpload) {
    std::mt19937_64 rng(31);
    const std::string kept = chunk(rng, 9000), waste = chunk(rng, 7000), also_kept = chunk(rng, 40);
    const std::string list = test::reference_list({kept, also_kept});
    const std::string fresh = chunk(rng, 5000);
    struct Step {
        const char* what;
        std::function<bool(Reopened&, const std::string& pack)> run;  // whether it was answered as done
        std::vector<std::string> brings;                               // held once it was answered
        bool collection = false;  // held under the account's gate, as collection holds it
    };
    const std::vector<Step> steps = {
        {"a compaction",
         [&](Reopened& a, const std::string& pack) {
             return compact_pack(*a.store, pack, {test::hex_of(kept), test::hex_of(also_kept), test::hex_of(list)})
                 .has_value();
         },
         {},
         true},
        {"an upload of new chunks", [&](Reopened& a, const std::string&) { return a.put({fresh, kept}).has_value(); },
         {fresh}},
        {"an upload that brings nothing new",
         [&](Reopened& a, const std::string&) { return a.put({kept, list}).has_value(); }, {}},
    };
    for (const auto& step : steps) {
        int met = 0;
        // Until the step makes fewer calls than the one the power goes at: then it goes once
        // all is done, and only what was flushed is left.
        bool past_the_end = false;
        for (int n = 1; !past_the_end; ++n) {
            ASSERT_LT(n, 400);
            for (bool power_lost : {false, true}) {
                SCOPED_TRACE(std::string(step.what) + (power_lost ? ": power cut at call " : ": stopped at call ") +
                             std::to_string(n));
                Reopened a;
                ASSERT_TRUE(a.put({kept, waste, also_kept, list}));
                const std::string pack = *a.store->index()->db().query_text("SELECT pack FROM chunks LIMIT 1").value();
                auto stamp = record_run(*a.store, "docs", test::run_body("2025-03-01T04:05:06Z", {test::hex_of(list)}));
                ASSERT_TRUE(stamp);
                std::optional<AccountGate> gate;
                if (step.collection) {
                    auto taken = take_gate(a.store->folder(), kGateWaitCollection);
                    ASSERT_TRUE(taken);
                    gate.emplace(std::move(*taken));
                }
                bool done = false;
                {
                    FaultyFiles faults(a.dir / "holding");
                    FaultyFiles::Use use(faults);
                    faults.cut_power_at(n);
                    done = step.run(a, pack);
                    if (faults.all_calls() < n) {
                        past_the_end = true;
                        EXPECT_TRUE(done) << "failed with no call failing";
                    } else if (!done) {
                        ++met;
                    }
                    if (power_lost) faults.power_back();
                }
                gate.reset();

                a.reopen();
                EXPECT_EQ(test::integrity_of(a.dir.path() / "accounts" / "ann" / "index.db"), "ok");
                auto runs = list_runs(*a.store, "docs");
                ASSERT_TRUE(runs);
                ASSERT_EQ(runs->size(), 1u);
                auto needed = reference_names(*a.store, runs->front());
                ASSERT_TRUE(needed) << needed.error().message();
                EXPECT_EQ(*needed, (std::vector<std::string>{test::hex_of(kept), test::hex_of(also_kept)}));
                for (const auto& c : {kept, also_kept, list}) EXPECT_TRUE(a.reads_back(c)) << "a chunk a run needs";
                EXPECT_EQ(*account_totals(*a.store), *count_chunks(*a.store));
                if (done) {
                    for (const auto& c : step.brings) EXPECT_TRUE(a.reads_back(c)) << "lost though answered";
                } else {
                    for (const auto& c : step.brings) {
                        if (a.held(c)) {
                            EXPECT_TRUE(a.reads_back(c)) << "held without its bytes";
                        }
                    }
                }
                // The store takes the same work again.
                ASSERT_TRUE(a.put({fresh, kept})) << "no upload after the stop";
                EXPECT_TRUE(a.reads_back(fresh));
            }
        }
        EXPECT_GT(met, 3) << step.what;
    }
}

TEST(StoreFaults, ARunIsKeptWholeOrNotAtAllUnderEveryFailedCallAndAPowerCut) {
    int met = 0;
    int n = 0;
    for (const auto& f : test::kWriteFaults) {
        for (int nth = 1;; ++nth, ++n) {
            SCOPED_TRACE(std::string(f.name) + " at call " + std::to_string(nth));
            Reopened a;
            const std::string manifest = "manifest " + std::to_string(n);
            const std::string list = test::reference_list({manifest});
            ASSERT_TRUE(a.put({manifest, list}));
            const std::string body = test::run_body("2025-03-01T04:05:06Z", {test::hex_of(list)}, {test::hex_of(manifest)});

            FaultyFiles faults(a.dir / "holding");
            FaultyFiles::Use use(faults);
            faults.arm(f.call, nth, f.fault, ENOSPC);
            auto recorded = record_run(*a.store, "docs", body);
            const bool hit = faults.hit();
            faults.disarm();
            if (hit) {
                ++met;
                EXPECT_FALSE(recorded) << "a run answered as recorded through " << f.name;
            } else {
                ASSERT_TRUE(recorded) << recorded.error().message();
            }
            // Whatever is there is the run whole, or nothing: never a file that half reads.
            auto survey = survey_runs(*a.store, "docs");
            ASSERT_TRUE(survey);
            EXPECT_EQ(survey->unreadable, std::vector<std::string>{});
            if (hit) {
                EXPECT_EQ(survey->leftovers, std::vector<std::string>{});
            }

            faults.cut_power();
            faults.power_back();
            a.reopen();
            if (recorded) {
                auto back = read_run(*a.store, "docs", *recorded);
                ASSERT_TRUE(back) << "lost to a power cut: " << back.error().message();
                EXPECT_EQ(*back, body);
            } else {
                auto kept = read_run(*a.store, "docs", "20250301T040506Z");
                EXPECT_TRUE(kept ? *kept == body : kept.error().kind() == StoreError::Kind::NoSuchSnapshot);
                auto again = record_run(*a.store, "docs", body);
                ASSERT_TRUE(again) << again.error().message();
                EXPECT_EQ(*read_run(*a.store, "docs", *again), body);
            }
            auto after = survey_runs(*a.store, "docs");
            ASSERT_TRUE(after);
            EXPECT_EQ(after->unreadable, std::vector<std::string>{});
            if (!hit) break;
        }
    }
    EXPECT_GT(met, 6);
}

TEST(StoreFaults, AReadTheDiskFailsIsAnErrorThatCostsNothingHeld) {
    Reopened a;
    const std::string c(200'000, 'c');
    const std::string list = test::reference_list({c});
    ASSERT_TRUE(a.put({c, list}));
    auto stamp = record_run(*a.store, "docs", test::run_body("2025-03-01T04:05:06Z", {test::hex_of(list)}));
    ASSERT_TRUE(stamp);

    FaultyFiles faults(a.dir / "holding");
    FaultyFiles::Use use(faults);
    // A short read is read on: the bytes are whole.
    faults.arm(Call::Read, 1, Fault::Short);
    EXPECT_TRUE(a.reads_back(c));
    EXPECT_TRUE(faults.hit());
    faults.arm(Call::Read, 1, Fault::Short);
    EXPECT_TRUE(read_run(*a.store, "docs", *stamp));
    EXPECT_TRUE(faults.hit());

    // A failed read is a failure to read, not damage and not a run that is not there; the
    // chunk stays held and reads back once the disk answers again.
    faults.arm(Call::Read, 1);
    auto failed = read_chunk(*a.store, test::hex_of(c));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), StoreError::Kind::Io);
    EXPECT_TRUE(a.held(c));
    EXPECT_TRUE(a.reads_back(c));
    // The same for a chunk read to be answered: a read that fails is its refusal, given
    // before anything of an answer; and a chunk with no room to be held is not read at all.
    faults.arm(Call::Read, 1);
    auto to_send = read_chunk_within(*a.store, test::hex_of(c), [](std::uint64_t) { return true; });
    ASSERT_FALSE(to_send);
    EXPECT_EQ(to_send.error().kind(), StoreError::Kind::Io);
    EXPECT_TRUE(a.held(c));
    std::uint64_t asked = 0;
    const int reads = faults.count(Call::Read);
    auto no_room = read_chunk_within(*a.store, test::hex_of(c), [&](std::uint64_t length) {
        asked = length;
        return false;
    });
    ASSERT_TRUE(no_room) << no_room.error().message();
    EXPECT_FALSE(*no_room);
    EXPECT_EQ(asked, c.size());
    EXPECT_EQ(faults.count(Call::Read), reads);
    auto ready = read_chunk_within(*a.store, test::hex_of(c), [](std::uint64_t) { return true; });
    ASSERT_TRUE(ready && *ready);
    EXPECT_TRUE(**ready == c);
    faults.arm(Call::Read, 1);
    auto run = read_run(*a.store, "docs", *stamp);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind(), StoreError::Kind::Io);
    EXPECT_TRUE(read_run(*a.store, "docs", *stamp));
}

// A pack is struck only on evidence that holds: a disk or share that answers ENOENT for pack
// files that are there costs no row, and neither does a pack gone from an account folder that
// is no longer this store's or from a root without its marker (a disk away). Gone for good from
// a sound root, its chunks stop counting as held.
TEST(StoreFaults, APackIsStruckOnlyOnEvidenceThatHolds) {
    std::mt19937_64 rng(43);
    const std::string big = chunk(rng, 200'000), small = chunk(rng, 100);
    {
        Reopened a;
        ASSERT_TRUE(a.put({small, big}));
        const std::string pack = *a.store->index()->db().query_text("SELECT pack FROM chunks LIMIT 1").value();
        forget_open_packs_under(a.dir.path());
        FaultyFiles faults(a.dir / "holding");
        FaultyFiles::Use use(faults);
        faults.fail_opens_ending(".pack", ENOENT);
        for (const auto& c : {big, small}) {
            auto got = read_chunk(*a.store, test::hex_of(c));
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), StoreError::Kind::Io) << got.error().message();
        }
        auto lost = forget_lost_packs(*a.store, {pack});
        ASSERT_TRUE(lost);
        ASSERT_EQ(lost->size(), 1u);
        EXPECT_EQ(lost->front().found, PackLoss::Listed);
        EXPECT_EQ(lost->front().struck, 0);
        EXPECT_TRUE(a.held(big) && a.held(small));
        faults.disarm();
        EXPECT_TRUE(a.reads_back(big));
        EXPECT_TRUE(a.reads_back(small));
    }
    // A folder taken out of sight (renamed away) strikes nothing either: the packs in it are
    // whole wherever it went, and read again once it is back.
    const auto away = [](const fs::path& folder) { fs::rename(folder, folder.native() + ".away"); };
    const auto back = [](const fs::path& folder) {
        fs::remove(folder);  // an empty one made meanwhile
        fs::rename(folder.native() + ".away", folder);
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path& root, const fs::path& pack_file)> harm;
        bool struck;
        std::function<void(const fs::path& root, const fs::path& pack_file)> mend = {};
    };
    const std::vector<Case> cases = {
        {"the pack gone from a sound root", [](const fs::path&, const fs::path&) {}, true},
        {"its folder gone from packs",
         [](const fs::path&, const fs::path& p) { fs::remove_all(p.parent_path()); }, false},
        {"the account's folder not this store's",
         [](const fs::path& root, const fs::path&) { fs::remove(root / "accounts" / "ann" / "identity"); }, false},
        {"the root without its marker",
         [](const fs::path& root, const fs::path&) { fs::remove(root / "format"); }, false},
        {"the whole packs folder gone",
         [](const fs::path& root, const fs::path&) { fs::remove_all(root / "accounts" / "ann" / "packs"); }, false},
        {"its fan-out folder renamed away and back", [&](const fs::path&, const fs::path& p) { away(p.parent_path()); },
         false, [&](const fs::path&, const fs::path& p) { back(p.parent_path()); }},
        {"the packs folder renamed away and back, an empty one made in its place",
         [&](const fs::path& root, const fs::path&) {
             away(root / "accounts" / "ann" / "packs");
             fs::create_directory(root / "accounts" / "ann" / "packs");
         },
         false, [&](const fs::path& root, const fs::path&) { back(root / "accounts" / "ann" / "packs"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reopened a;
        ASSERT_TRUE(a.put({small, big}));
        const std::string pack = *a.store->index()->db().query_text("SELECT pack FROM chunks LIMIT 1").value();
        if (!c.mend) { ASSERT_TRUE(fs::remove(pack_path(*a.store, pack))); }
        forget_open_packs_under(a.dir.path());
        c.harm(a.dir.path(), pack_path(*a.store, pack));
        for (const auto& which : {big, small}) {
            auto got = read_chunk(*a.store, test::hex_of(which));
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), c.struck ? StoreError::Kind::ChunkDamaged : StoreError::Kind::Io);
            if (c.struck) break;  // the other went with it
        }
        auto lost = forget_lost_packs(*a.store, {pack});
        ASSERT_TRUE(lost);
        EXPECT_EQ(lost->front().struck, 0);  // struck already, or never
        EXPECT_EQ(a.held(big), !c.struck);
        EXPECT_EQ(a.held(small), !c.struck);  // a pack gone takes all its chunks
        if (c.mend) {
            c.mend(a.dir.path(), pack_path(*a.store, pack));
            EXPECT_TRUE(a.reads_back(big));
            EXPECT_TRUE(a.reads_back(small));
        }
    }
}

// The key id and the wrapped keys: answered as kept, they outlive a power cut; failed, they
// leave no key id but the whole one, so the next try is taken.
TEST(StoreFaults, TheKeyIsKeptWholeOrNotAtAllUnderEveryFailedCallAndAPowerCut) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::string wrapped = "{\"key_id\":\"" + id + "\",\"blob\":\"" + std::string(3000, 's') + "\"}";
    int met = 0;
    for (const auto& f : test::kWriteFaults) {
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(f.name) + " at call " + std::to_string(nth));
            Reopened a;
            FaultyFiles faults(a.dir / "holding");
            FaultyFiles::Use use(faults);
            faults.arm(f.call, nth, f.fault, ENOSPC);
            auto recorded = record_key(*a.store, id);
            auto kept = recorded ? keep_wrapped_key(*a.store, wrapped) : StoreResult<void>{};
            const bool hit = faults.hit();
            faults.disarm();
            if (hit) {
                ++met;
                EXPECT_FALSE(recorded && kept) << "answered as kept through " << f.name;
            } else {
                ASSERT_TRUE(recorded) << recorded.error().message();
                ASSERT_TRUE(kept) << kept.error().message();
            }
            faults.cut_power();
            faults.power_back();
            a.reopen();
            // A key id is there whole or not at all: never one that refuses the account's key.
            auto again = record_key(*a.store, id);
            ASSERT_TRUE(again) << again.error().message();
            EXPECT_EQ(recorded_key_id(*a.store).value_or(""), id);
            if (recorded && *recorded) {
                EXPECT_FALSE(*again) << "a key id answered as recorded was lost";
            }
            auto listed = list_wrapped_keys(*a.store);
            ASSERT_TRUE(listed);
            if (recorded && kept) {
                EXPECT_EQ(listed->size(), 1u) << "a wrapped key answered as kept was lost";
            } else {
                ASSERT_TRUE(keep_wrapped_key(*a.store, wrapped));
            }
            if (!hit) break;
        }
    }
    EXPECT_GT(met, 6);
}

// SQLite's own writes: a commit whose write or sync fails is answered as failed, and whatever
// was answered as stored, of the index and of the registry, outlives a power cut.
TEST(StoreFaults, TheIndexAndTheRegistryUnderAFailedWriteOrSyncOfSQLiteAndAPowerCut) {
    std::mt19937_64 rng(2929);
    int met = 0;
    for (auto call : {FaultySqlite::Call::Write, FaultySqlite::Call::Sync}) {
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(call == FaultySqlite::Call::Write ? "a failed write" : "a failed sync") +
                         " of SQLite at call " + std::to_string(nth));
            FaultySqlite sql;
            Reopened a;
            auto opened = open_registry(a.dir.path(), false, SystemClock::instance());
            ASSERT_TRUE(opened);
            auto registry = std::move(*opened);
            const std::vector<std::string> first = {chunk(rng, 3000)};
            ASSERT_TRUE(a.put(first));
            auto laptop = registry->enroll_device("ann", "laptop", std::nullopt, std::nullopt);
            ASSERT_TRUE(laptop);
            const std::string laptop_id = std::get<Enrolled>(*laptop).device_id;
            const std::vector<std::string> chunks = {chunk(rng, 5000), chunk(rng, 20)};

            sql.arm(call, nth);
            auto stored = a.put(chunks);
            const bool pack_hit = sql.hit();
            sql.disarm();
            sql.arm(call, nth);
            auto desktop = registry->enroll_device("ann", "desktop", std::nullopt, std::nullopt);
            const bool registry_hit = sql.hit();
            sql.disarm();
            if (pack_hit) {
                ++met;
                EXPECT_FALSE(stored) << "a pack answered as stored though its commit failed";
            } else {
                ASSERT_TRUE(stored) << stored.error().message();
            }
            if (registry_hit) {
                ++met;
                EXPECT_FALSE(desktop) << "an enrolment answered though its commit failed";
            } else {
                ASSERT_TRUE(desktop) << desktop.error().message();
            }

            sql.cut_power();
            registry.reset();
            a.store.reset();
            a.root.reset();
            sql.power_back();
            a.reopen();
            opened = open_registry(a.dir.path(), false, SystemClock::instance());
            ASSERT_TRUE(opened) << opened.error().message();
            registry = std::move(*opened);
            for (const auto& c : first) EXPECT_TRUE(a.reads_back(c)) << "lost to a power cut";
            auto kept = registry->find_account_device("ann", laptop_id);
            ASSERT_TRUE(kept);
            EXPECT_TRUE(*kept) << "an enrolment lost to a power cut";
            if (stored) {
                for (const auto& c : chunks) EXPECT_TRUE(a.reads_back(c)) << "lost to a power cut";
            } else {
                // Held or not, never held without its bytes; and sent again it is taken.
                for (const auto& c : chunks) {
                    if (a.held(c)) {
                        EXPECT_TRUE(a.reads_back(c));
                    }
                }
                ASSERT_TRUE(a.put(chunks));
                for (const auto& c : chunks) EXPECT_TRUE(a.reads_back(c));
            }
            if (desktop && std::holds_alternative<Enrolled>(*desktop)) {
                auto back = registry->find_account_device("ann", std::get<Enrolled>(*desktop).device_id);
                ASSERT_TRUE(back);
                EXPECT_TRUE(*back) << "an enrolment lost to a power cut";
            }
            EXPECT_TRUE(registry->enroll_device("ann", "desktop again", std::nullopt, std::nullopt));
            registry.reset();
            a.store.reset();
            a.root.reset();
            if (!pack_hit && !registry_hit) break;
        }
    }
    EXPECT_GT(met, 4);
}

// A read of the index or the registry's files that the disk fails: every answer is right or an
// error, never "not held" or "no such run" for what is held, and nothing is struck as damaged;
// once the disk answers, everything reads back, and what failed to be stored is taken again.
TEST(StoreFaults, AFailedReadOfSQLiteIsAnErrorThatCostsNothingHeld) {
    std::mt19937_64 rng(2930);
    auto failed_read = [](const StoreError& e) {
        return e.kind() == StoreError::Kind::Db || e.kind() == StoreError::Kind::Io;
    };
    int met = 0;
    for (int nth = 1;; ++nth) {
        SCOPED_TRACE("a failed read of SQLite at read " + std::to_string(nth));
        FaultySqlite sql;
        Reopened a;
        const std::string kept = chunk(rng, 4000);
        const std::string list = test::reference_list({kept});
        ASSERT_TRUE(a.put({kept, list}));
        auto stamp = record_run(*a.store, "docs", test::run_body("2025-03-01T04:05:06Z", {test::hex_of(list)}));
        ASSERT_TRUE(stamp);
        a.reopen();  // nothing in SQLite's page cache: the reads reach the files
        const std::string fresh = chunk(rng, 3000);

        sql.arm(FaultySqlite::Call::Read, nth);
        auto got = read_chunk(*a.store, test::hex_of(kept));
        auto missing = missing_chunks(*a.store, {test::hex_of(kept), test::hex_of(fresh)});
        auto stored = a.put({fresh});
        auto run = read_run(*a.store, "docs", *stamp);
        const bool hit = sql.hit();
        sql.disarm();

        if (got) {
            EXPECT_EQ(*got, kept);
        } else {
            EXPECT_TRUE(failed_read(got.error())) << got.error().message();
        }
        if (missing) {
            EXPECT_EQ(*missing, std::vector<std::string>{test::hex_of(fresh)});
        } else {
            EXPECT_TRUE(failed_read(missing.error())) << missing.error().message();
        }
        if (!stored) {
            EXPECT_TRUE(failed_read(stored.error())) << stored.error().message();
        }
        if (!run) {
            EXPECT_TRUE(failed_read(run.error())) << run.error().message();
        }

        EXPECT_TRUE(a.held(kept));
        EXPECT_TRUE(a.reads_back(kept));
        if (!stored) {
            ASSERT_TRUE(a.put({fresh}));
        }
        EXPECT_TRUE(a.reads_back(fresh));
        EXPECT_TRUE(read_run(*a.store, "docs", *stamp));
        a.reopen();
        EXPECT_TRUE(a.reads_back(kept));
        EXPECT_TRUE(a.reads_back(fresh));
        a.store.reset();
        a.root.reset();
        if (!hit) break;
        ++met;
    }
    EXPECT_GT(met, 3);
}

// A read that comes back garbled once reads as damage; the file is checked before the store
// says so, and found whole it is the disk's failure, to be tried again: nothing is told damaged,
// nothing is struck, and everything reads once the disk answers. Damage that is there is still
// told as damage.
TEST(StoreFaults, AGarbledReadOfTheIndexIsTheDisksFailureNotDamage) {
    std::mt19937_64 rng(4345);
    auto not_damage = [](const StoreError& e) {
        if (e.kind() == StoreError::Kind::Io) return ::testing::AssertionSuccess();
        if (e.kind() == StoreError::Kind::Db && !e.db_error().damaged()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "told as damage: " << e.message();
    };
    int met = 0;
    for (int nth = 1;; ++nth) {
        SCOPED_TRACE("a garbled read at read " + std::to_string(nth));
        FaultySqlite sql;
        Reopened a;
        const std::string kept = chunk(rng, 4000);
        std::vector<std::string> others;
        for (int i = 0; i < 40; ++i) others.push_back(chunk(rng, 200));
        ASSERT_TRUE(a.put({kept}));
        ASSERT_TRUE(a.put(others));
        a.reopen();  // nothing in SQLite's page cache: the reads reach the file
        const std::string fresh = chunk(rng, 3000);

        const int reads_before = sql.count(FaultySqlite::Call::Read);
        sql.arm_garbled_read(nth);
        auto got = read_chunk(*a.store, test::hex_of(kept));
        auto missing = missing_chunks(*a.store, {test::hex_of(kept), test::hex_of(fresh)});
        auto stored = a.put({fresh});
        const bool hit = sql.hit();
        const bool reached = sql.count(FaultySqlite::Call::Read) - reads_before >= nth;
        sql.disarm();

        if (got) {
            EXPECT_EQ(*got, kept);
        } else {
            EXPECT_TRUE(not_damage(got.error()));
        }
        if (missing) {
            EXPECT_EQ(*missing, std::vector<std::string>{test::hex_of(fresh)});
        } else {
            EXPECT_TRUE(not_damage(missing.error()));
        }
        if (!stored) {
            EXPECT_TRUE(not_damage(stored.error()));
            ASSERT_TRUE(a.put({fresh}));
        }
        EXPECT_TRUE(a.reads_back(kept));
        EXPECT_TRUE(a.reads_back(fresh));
        for (const auto& c : others) EXPECT_TRUE(a.reads_back(c));
        a.store.reset();
        a.root.reset();
        if (hit) ++met;
        if (!reached) break;
    }
    EXPECT_GT(met, 3);

    // The check that is to confirm damage meets an error of the disk itself, at each of its
    // reads: that is the disk's failure too, never damage.
    int checked = 0;
    for (int nth = 1;; ++nth) {
        SCOPED_TRACE("a garbled read, then a failed read at the check's read " + std::to_string(nth));
        FaultySqlite sql;
        Reopened a;
        const std::string kept = chunk(rng, 4000);
        ASSERT_TRUE(a.put({kept}));
        a.reopen();
        const int reads_before = sql.count(FaultySqlite::Call::Read);
        sql.arm_garbled_read(1);
        sql.arm(FaultySqlite::Call::Read, 1 + nth);
        auto got = read_chunk(*a.store, test::hex_of(kept));
        const bool reached = sql.count(FaultySqlite::Call::Read) - reads_before >= 1 + nth;
        sql.disarm();
        if (!got) {
            EXPECT_TRUE(not_damage(got.error()));
        }
        EXPECT_TRUE(a.reads_back(kept));
        a.store.reset();
        a.root.reset();
        ++checked;
        if (!reached) break;
    }
    EXPECT_GT(checked, 3);

    // Damage on the disk itself: the first page's kind overwritten.
    Reopened a;
    ASSERT_TRUE(a.put({chunk(rng, 1000)}));
    a.store.reset();
    a.root.reset();
    const fs::path index = a.dir.path() / "accounts" / "ann" / "index.db";
    {
        std::fstream f(index, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        f.put(static_cast<char>(0xff));
    }
    forget_open_packs_under(a.dir.path());
    ChunkStore root(a.dir.path(), false);
    auto opened = root.open_account("ann");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), StoreError::Kind::Damaged) << opened.error().message();
}

// A connection made again after an error never makes the file: an index taken away under the
// store is answered as out of reach, not replaced by an empty one that would say nothing is
// held.
TEST(StoreFaults, AnIndexGoneUnderTheStoreIsNotMadeAnewByARecovery) {
    std::mt19937_64 rng(4346);
    FaultySqlite sql;
    Reopened a;
    const std::string kept = chunk(rng, 2000);
    ASSERT_TRUE(a.put({kept}));
    a.reopen();
    const fs::path index = a.dir.path() / "accounts" / "ann" / "index.db";
    for (const char* end : {"", "-wal", "-shm"}) fs::remove(fs::path(index.string() + end));
    sql.arm(FaultySqlite::Call::Read, 1);
    (void)missing_chunks(*a.store, {test::hex_of(kept)});
    ASSERT_TRUE(sql.hit());
    sql.disarm();
    for (int i = 0; i < 3; ++i) {
        auto missing = missing_chunks(*a.store, {test::hex_of(kept)});
        ASSERT_FALSE(missing && missing->size() == 1) << "the chunk was told missing from an index made anew";
        auto stored = a.put({chunk(rng, 100)});
        EXPECT_FALSE(stored) << "stored into an index made anew";
    }
    EXPECT_FALSE(fs::exists(index));
    a.store.reset();
    a.root.reset();
}

// A long-running store whose disk fails mid-commit and whose `-wal` and `-shm` are taken away
// under it (as a tool that does not see its locks does when it closes): once the disk is sound
// it answers again by itself, without being opened again, and nothing acknowledged is lost.
TEST(StoreFaults, TheStoreRecoversByItselfFromDiskErrorsAndItsLogTakenAway) {
    std::mt19937_64 rng(4343);
    FaultySqlite sql;
    Reopened a;
    const fs::path index = a.dir.path() / "accounts" / "ann" / "index.db";
    std::vector<std::string> acknowledged;
    auto put = [&](std::vector<std::string> chunks) {
        auto stored = a.put(chunks);
        if (stored) acknowledged.insert(acknowledged.end(), chunks.begin(), chunks.end());
        return stored.has_value();
    };
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(put({chunk(rng, 3000), chunk(rng, 100)}));

    // Errors mid-commit: each write or sync of a commit failing in turn. A failed commit is
    // never taken as done, and the next one goes through on the same store.
    int failed = 0;
    for (auto call : {FaultySqlite::Call::Write, FaultySqlite::Call::Sync}) {
        for (int nth = 1; nth <= 4; ++nth) {
            sql.arm(call, nth);
            const std::vector<std::string> chunks = {chunk(rng, 2000)};
            const bool stored = put(chunks);
            const bool hit = sql.hit();
            sql.disarm();
            if (hit) {
                ++failed;
                EXPECT_FALSE(stored) << "a pack answered as stored though its commit failed";
            }
            EXPECT_TRUE(put({chunk(rng, 1500)})) << "no recovery after a failed commit";
        }
    }
    EXPECT_GT(failed, 3);

    // The log taken away under the open connections: a new connection then sees the shared
    // view of a log that is gone, and fails.
    for (const auto& c : acknowledged) ASSERT_TRUE(a.reads_back(c));
    {
        auto lent = a.store->reader();  // kept open while another is made
        ASSERT_TRUE(lent);
        fs::remove(fs::path(index.string() + "-wal"));
        fs::remove(fs::path(index.string() + "-shm"));
        auto got = read_chunk(*a.store, test::hex_of(acknowledged.front()));
        if (!got) {
            EXPECT_EQ(got.error().kind(), StoreError::Kind::Db) << got.error().message();
        }
    }
    // From the next use on, everything answers: reads, writes and look-ups.
    for (const auto& c : acknowledged) EXPECT_TRUE(a.reads_back(c));
    const std::vector<std::string> later = {chunk(rng, 2500)};
    ASSERT_TRUE(put(later));
    EXPECT_TRUE(a.held(later.front()));
    for (const auto& c : acknowledged) EXPECT_TRUE(a.reads_back(c));
    EXPECT_EQ(integrity_of(index), "ok");

    // The registry alike: its log taken away, then a commit that fails; from then on it
    // answers, and what it acknowledged is there.
    auto opened = open_registry(a.dir.path(), false, SystemClock::instance());
    ASSERT_TRUE(opened) << opened.error().message();
    auto registry = std::move(*opened);
    const fs::path devices = a.dir.path() / "devices.db";
    std::vector<Enrolled> enrolled;
    for (int i = 0; i < 5; ++i) {
        auto e = registry->enroll_device("ann", "laptop " + std::to_string(i), std::nullopt, std::nullopt);
        ASSERT_TRUE(e) << e.error().message();
        enrolled.push_back(std::get<Enrolled>(*e));
        ASSERT_TRUE(registry->device_by_credential(enrolled.back().credential));
    }
    fs::remove(fs::path(devices.string() + "-wal"));
    fs::remove(fs::path(devices.string() + "-shm"));
    sql.arm(FaultySqlite::Call::Write, 1);
    EXPECT_FALSE(registry->enroll_device("ann", "desktop", std::nullopt, std::nullopt));
    sql.disarm();
    auto desktop = registry->enroll_device("ann", "desktop", std::nullopt, std::nullopt);
    ASSERT_TRUE(desktop) << desktop.error().message();
    enrolled.push_back(std::get<Enrolled>(*desktop));
    EXPECT_EQ(integrity_of(devices), "ok");
    for (const auto& e : enrolled) {
        auto found = registry->device_by_credential(e.credential);
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_TRUE(*found);
    }
    registry.reset();
    opened = open_registry(a.dir.path(), false, SystemClock::instance());
    ASSERT_TRUE(opened) << opened.error().message();
    for (const auto& e : enrolled) {
        auto found = (*opened)->find_account_device("ann", e.device_id);
        ASSERT_TRUE(found);
        EXPECT_TRUE(*found) << "an enrolment was lost";
    }
    opened->reset();

    // And it all outlives the store being closed and opened again.
    a.reopen();
    EXPECT_EQ(integrity_of(index), "ok");
    for (const auto& c : acknowledged) EXPECT_TRUE(a.reads_back(c)) << "an acknowledged chunk was lost";
    a.store.reset();
    a.root.reset();
}

}  // namespace
}  // namespace ostrel
