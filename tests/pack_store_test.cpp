#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "store/gate.h"
#include "support/account.h"

// g++ 12 warns falsely about string concatenation at -O3 (its bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

using namespace ostrel;
using ostrel::test::hex_of;
using ostrel::test::pack_body;
using ostrel::test::TestAccount;
namespace fs = std::filesystem;

namespace {

// The finished and unfinished pack files of the account.
std::vector<fs::path> pack_files(const TestAccount& a) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(a.store->folder() / "packs"))
        if (e.is_regular_file()) out.push_back(e.path());
    return out;
}

ReceivedPack received(const std::vector<std::string>& chunks) {
    auto pack = parse_pack(pack_body(chunks));
    EXPECT_TRUE(pack);
    return std::move(*pack);
}

}  // namespace

TEST(StorePack, NewChunksAreIndexedAndTheFileKeepsEveryChunk) {
    TestAccount a;
    ASSERT_EQ(a.put({"one", "two"}), 2);
    std::string first_pack = a.pack_of("one");
    // Five chunks, two of them held already.
    ASSERT_EQ(a.put({"one", "three", "two", "four", "fives"}), 3);
    EXPECT_EQ(a.pack_of("one"), first_pack);
    EXPECT_EQ(a.pack_of("two"), first_pack);
    std::string second_pack = a.pack_of("three");
    EXPECT_NE(second_pack, first_pack);
    EXPECT_EQ(a.pack_of("four"), second_pack);
    EXPECT_EQ(test::read_text(pack_path(*a.store, second_pack)), "onethreetwofourfives");
    EXPECT_EQ(a.sql_int("SELECT offset FROM chunks WHERE hash = '" + hex_of("four") + "'"), 11);
    EXPECT_EQ(*account_totals(*a.store), (ChunkTotals{5, 3 + 3 + 5 + 4 + 5}));
    EXPECT_EQ(pack_files(a).size(), 2u);
    EXPECT_FALSE(fs::exists(pack_part_path(*a.store, second_pack)));
}

TEST(StorePack, PackBringingNothingNewIsDeleted) {
    TestAccount a;
    ASSERT_EQ(a.put({"one", "two"}), 2);
    auto before = *account_totals(*a.store);
    EXPECT_EQ(a.put({"two", "one"}), 0);
    EXPECT_EQ(*account_totals(*a.store), before);
    EXPECT_EQ(pack_files(a).size(), 1u);
}

TEST(StorePack, OneNewChunkCarriedTwiceIsOneRow) {
    TestAccount a;
    EXPECT_EQ(a.put({"same", "same"}), 1);
    EXPECT_EQ(a.sql_int("SELECT COUNT(*) FROM chunks"), 1);
    EXPECT_EQ(a.sql_int("SELECT offset FROM chunks"), 0);
    EXPECT_EQ(*account_totals(*a.store), (ChunkTotals{1, 4}));
}

TEST(StorePack, ManyRowsKeepTheFirstEntryOfEachChunkAndCountOnlyNewOnes) {
    TestAccount a;
    std::vector<std::string> held, carried;
    for (int i = 0; i < 200; ++i) carried.push_back("chunk number " + std::to_string(i));
    held.assign(carried.begin(), carried.begin() + 70);
    ASSERT_EQ(a.put(held), 70);
    const std::string old_pack = a.pack_of(carried[10]);
    // The new chunks 100 to 149 come again at the end: only their first entries count.
    for (int i = 100; i < 150; ++i) carried.push_back(carried[i]);
    std::int64_t new_bytes = 0, offset_of_120 = 0, offset = 0;
    for (std::size_t i = 0; i < carried.size(); ++i) {
        if (i == 120) offset_of_120 = offset;
        if (i >= 70 && i < 200) new_bytes += static_cast<std::int64_t>(carried[i].size());
        offset += static_cast<std::int64_t>(carried[i].size());
    }
    auto before = *account_totals(*a.store);
    ASSERT_EQ(a.put(carried), 130);
    EXPECT_EQ(a.sql_int("SELECT COUNT(*) FROM chunks"), 200);
    EXPECT_EQ(a.pack_of(carried[10]), old_pack);
    EXPECT_NE(a.pack_of(carried[120]), old_pack);
    EXPECT_EQ(a.sql_int("SELECT offset FROM chunks WHERE hash = '" + hex_of(carried[120]) + "'"), offset_of_120);
    EXPECT_EQ(*account_totals(*a.store), (ChunkTotals{before.chunks + 130, before.bytes + new_bytes}));
    EXPECT_EQ(a.sql_int("SELECT SUM(length) FROM chunks"), before.bytes + new_bytes);
}

TEST(StorePack, HashesSentInCapitalsAreTheSameChunks) {
    TestAccount a;
    ASSERT_EQ(a.put({"one"}, /*upper=*/true), 1);
    EXPECT_EQ(a.sql_int("SELECT COUNT(*) FROM chunks WHERE hash = '" + hex_of("one") + "'"), 1);
    EXPECT_EQ(a.put({"one"}), 0);
    std::string shouted = test::upper(hex_of("one"));
    // Asked about, a hash is looked up as spelt: the capitals of a held one are missing, and
    // the pack that then carries them again adds nothing.
    EXPECT_EQ(*missing_chunks(*a.store, {shouted, hex_of("one")}), std::vector<std::string>{shouted});
    EXPECT_EQ(a.put({"one"}, /*upper=*/true), 0);
    EXPECT_EQ(a.sql_int("SELECT COUNT(*) FROM chunks"), 1);
    EXPECT_EQ(*read_chunk(*a.store, shouted), "one");
}

TEST(StorePack, FailedIndexWriteLeavesTheIndexAsItWas) {
    TestAccount a;
    ASSERT_EQ(a.put({"held"}), 1);
    auto before = *account_totals(*a.store);
    // The second row of the pack fails, after the first went in.
    a.sql("CREATE TRIGGER full_disk BEFORE INSERT ON chunks WHEN NEW.hash = '" + hex_of("two") +
          "' BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    auto failed = store_pack(*a.store, received({"one", "two"}), std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), StoreError::Kind::Db);
    EXPECT_EQ(a.sql_int("SELECT COUNT(*) FROM chunks"), 1);
    EXPECT_EQ(*account_totals(*a.store), before);
    // The written pack stays under its name, with no row pointing into it.
    EXPECT_EQ(pack_files(a).size(), 2u);
    a.sql("DROP TRIGGER full_disk");
    EXPECT_EQ(a.put({"one", "two"}), 2);
}

TEST(StorePack, Quota) {
    TestAccount a;
    ASSERT_EQ(a.put({std::string(900, 'h')}), 1);
    auto files = pack_files(a).size();
    auto over = store_pack(*a.store, received({std::string(101, 'x')}), 1000);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), StoreError::Kind::QuotaExceeded);
    EXPECT_EQ(over.error().used(), 900);
    EXPECT_EQ(over.error().quota(), 1000);
    EXPECT_EQ(over.error().wanted(), 101);
    EXPECT_EQ(pack_files(a).size(), files);

    // A new chunk carried twice counts twice.
    auto twice = store_pack(*a.store, received({std::string(60, 'y'), std::string(60, 'y')}), 1000);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().wanted(), 120);

    auto fits = store_pack(*a.store, received({std::string(100, 'x')}), 1000);
    ASSERT_TRUE(fits) << fits.error().message();
    EXPECT_EQ(*fits, 1);
    // Far over the plan now, a pack that adds nothing new is still taken.
    auto nothing_new = store_pack(*a.store, received({std::string(900, 'h')}), 10);
    ASSERT_TRUE(nothing_new);
    EXPECT_EQ(*nothing_new, 0);
}

// A body taken in piece by piece is judged as the whole of it is, wherever the pieces break.
TEST(PackIntake, AnswersAsTheWholeBodyDoesWhateverThePieces) {
    using test::pack_entry;
    using test::raw_pack_body;
    const std::string big(300 * 1024, 'q');  // a chunk across several pieces
    const std::string five = "hello";
    std::string two = pack_body({"one", "three"});
    std::string huge_n(8, '\xff');
    struct Case {
        const char* what;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"one chunk", pack_body({five})},
        {"small and large chunks", pack_body({"a", big, "bc", big + "!", "d"})},
        {"the same chunk twice", pack_body({five, five})},
        {"seven bytes", std::string(7, '\0')},
        {"n = 2^64-1", huge_n + "[]"},
        {"n past the end", raw_pack_body("[]", "").substr(0, 9)},
        {"n = 0", std::string(8, '\0')},
        {"not JSON", raw_pack_body("[{", five)},
        {"empty index", raw_pack_body("[]", "")},
        {"length 0", raw_pack_body("[" + pack_entry("", 0) + "]", "")},
        {"not contiguous", raw_pack_body("[" + pack_entry(five, 1) + "]", five)},
        {"a byte over", raw_pack_body("[" + pack_entry(five, 0) + "]", five + "!")},
        {"cut inside the data", two.substr(0, two.size() - 2)},
        {"cut inside a large chunk", pack_body({"a", big}).substr(0, 200 * 1024)},
        {"wrong hash in entry 1", raw_pack_body("[" + pack_entry(five, 0) + "," + pack_entry(five, 5) + "]",
                                                five + "world")},
        {"wrong hash and over", raw_pack_body("[" + pack_entry("x", 0) + "]", "yz")},
    };
    for (const auto& c : cases) {
        auto whole = parse_pack(c.body);
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65539}, c.body.size()}) {
            SCOPED_TRACE(fmt::format("{}, pieces of {}", c.what, piece));
            TestAccount a;
            PackIntake intake(a.store);
            for (std::size_t at = 0; at < c.body.size(); at += piece)
                intake.take(std::string_view(c.body).substr(at, piece));
            auto fault = intake.finish();
            if (!whole) {
                ASSERT_TRUE(fault);
                EXPECT_EQ(pack_error_text(*fault), pack_error_text(whole.error()));
                continue;
            }
            ASSERT_FALSE(fault) << pack_error_text(*fault);
            ASSERT_EQ(intake.entries().size(), whole->entries().size());
            auto added = store_pack(*a.store, intake, std::nullopt);
            ASSERT_TRUE(added) << added.error().message();
            std::string name = a.pack_of(std::string(whole->data().substr(0, whole->entries()[0].length)));
            EXPECT_TRUE(test::read_text(pack_path(*a.store, name)) == whole->data());
            EXPECT_EQ(pack_files(a).size(), 1u);
        }
    }
}

// A refused pack taken in as it came leaves no file behind: a bad body, or the quota.
TEST(PackIntake, ARefusedPackLeavesNoFile) {
    TestAccount a;
    {
        std::string body = pack_body({"one", "two"});
        body.back() = 'x';
        PackIntake intake(a.store);
        intake.take(body);
        EXPECT_TRUE(intake.finish());
        EXPECT_EQ(pack_files(a).size(), 1u);  // its `.part` while it lives
    }
    EXPECT_TRUE(pack_files(a).empty());
    PackIntake intake(a.store);
    intake.take(pack_body({"one", "two"}));
    ASSERT_FALSE(intake.finish());
    auto refused = store_pack(*a.store, intake, 5);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), StoreError::Kind::QuotaExceeded);
    EXPECT_TRUE(pack_files(a).empty());
}

TEST(Writers, WaitEightSecondsForTheGate) {
    TestAccount a;
    ASSERT_EQ(a.put({"manifest", test::reference_list({"manifest"})}), 2);
    std::string body = test::run_body("2025-03-01", {hex_of(test::reference_list({"manifest"}))});
    auto held = take_gate(a.store->folder(), std::chrono::seconds(0));
    ASSERT_TRUE(held);
    auto files = pack_files(a).size();
    // Both writers wait at once; each gives up after its own wait, naming it.
    auto pack = std::async(std::launch::async, [&] { return store_pack(*a.store, received({"new"}), std::nullopt); });
    auto run = std::async(std::launch::async, [&] { return record_run(*a.store, "docs", body); });
    const std::string refusal =
        "this account is held by something else - a run being recorded, or a collection under way - and has "
        "been for 8 seconds; try again shortly";
    auto stored = pack.get();
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), StoreError::Kind::GateHeld);
    EXPECT_EQ(stored.error().message(), refusal);
    auto recorded = run.get();
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().message(), refusal);
    EXPECT_EQ(pack_files(a).size(), files);
    EXPECT_FALSE(fs::exists(set_folder(*a.store, "docs")));

    // Released within the wait, the writers go on.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        held->release();
    });
    auto later = store_pack(*a.store, received({"new"}), std::nullopt);
    releaser.join();
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_EQ(*later, 1);
    EXPECT_TRUE(record_run(*a.store, "docs", body));
}

TEST(Writers, ThePackIsWrittenBeforeTheGateAndIsNoLeftoverWhileItWaits) {
    TestAccount a;
    auto held = take_gate(a.store->folder(), std::chrono::seconds(0));
    ASSERT_TRUE(held);
    auto pack = std::async(std::launch::async, [&] { return store_pack(*a.store, received({"early"}), std::nullopt); });
    // Its bytes are on disk under the unfinished name while it waits, and a sweep leaves them.
    // The name shows before its bytes are written: wait for both.
    fs::path part;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         part.empty() && std::chrono::steady_clock::now() < end;)
        for (const auto& f : pack_files(a))
            if (f.extension() == ".part" && test::read_text(f) == "early") part = f;
    ASSERT_FALSE(part.empty());
    const std::string name = part.stem().stem().string();
    auto removed = remove_pack_part(*a.store, name);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);
    EXPECT_TRUE(fs::exists(part));

    held->release();
    auto stored = pack.get();
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, 1);
    EXPECT_EQ(a.pack_of("early"), name);
    EXPECT_EQ(pack_files(a), std::vector<fs::path>{pack_path(*a.store, name)});
    // A leftover nobody writes any more is removed.
    test::write_text(part, "dead");
    EXPECT_EQ(remove_pack_part(*a.store, name), true);
    EXPECT_FALSE(fs::exists(part));
}

TEST(Writers, ManyAtOnceIntoOneAccountEachPackWhole) {
    TestAccount a;
    constexpr int kThreads = 8, kEach = 6;
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string c = "chunk " + std::to_string(t) + "/" + std::to_string(i);
                auto stored = store_pack(*a.store, received({c, "shared by all"}), std::nullopt);
                if (!stored) ++failed;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(*account_totals(*a.store),
              (ChunkTotals{kThreads * kEach + 1, a.sql_int("SELECT SUM(length) FROM chunks")}));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) {
            std::string c = "chunk " + std::to_string(t) + "/" + std::to_string(i);
            auto back = read_chunk(*a.store, hex_of(c));
            ASSERT_TRUE(back) << back.error().message();
            EXPECT_EQ(*back, c);
        }
    for (const auto& f : pack_files(a)) EXPECT_EQ(f.extension(), ".pack");
}

// Uploads and compaction write through the one locked `.part`: an upload holds its lock while
// it waits for the gate, compaction holds the gate while it locks its own. Neither waits on
// the other's lock, so an upload taken in while its account is compacted, and many of each at
// once, all finish, and every chunk reads back.
TEST(Writers, AnUploadAndACompactionOfOneAccountNeverWaitOnEachOther) {
    TestAccount a;
    ASSERT_EQ(a.put({"kept", "waste"}), 2);
    const std::string old_pack = a.pack_of("kept");
    const auto deadline = std::chrono::seconds(20);

    // Halfway in, its `.part` made and locked, while a collection compacts.
    const std::string body = pack_body({"coming", std::string(100'000, 'c')});
    PackIntake intake(a.store);
    intake.take(std::string_view(body).substr(0, body.size() / 2));
    auto compacted = std::async(std::launch::async, [&] {
        auto gate = take_gate(a.store->folder(), kGateWaitCollection);
        if (!gate) return StoreResult<CompactedPack>(tl::unexpected(gate.error()));
        return compact_pack(*a.store, old_pack, {hex_of("kept")});
    });
    ASSERT_EQ(compacted.wait_for(deadline), std::future_status::ready);
    auto done = compacted.get();
    ASSERT_TRUE(done) << done.error().message();
    intake.take(std::string_view(body).substr(body.size() / 2));
    ASSERT_FALSE(intake.finish());
    auto stored = store_pack(*a.store, intake, std::nullopt);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, 2);

    // Many of each at once.
    constexpr int kRounds = 12;
    auto uploads = std::async(std::launch::async, [&] {
        int failed = 0;
        for (int i = 0; i < kRounds; ++i) {
            const std::string b = pack_body({"upload " + std::to_string(i), std::string(50'000, 'u')});
            PackIntake in(a.store);
            for (std::size_t at = 0; at < b.size(); at += 4096) in.take(std::string_view(b).substr(at, 4096));
            if (in.finish() || !store_pack(*a.store, in, std::nullopt)) ++failed;
        }
        return failed;
    });
    auto compactions = std::async(std::launch::async, [&] {
        int failed = 0;
        for (int i = 0; i < kRounds; ++i) {
            const std::string keep = "compacted " + std::to_string(i);
            if (!store_pack(*a.store, received({keep, "waste " + std::to_string(i)}), std::nullopt)) {
                ++failed;
                continue;
            }
            auto gate = take_gate(a.store->folder(), kGateWaitCollection);
            if (!gate || !compact_pack(*a.store, a.pack_of(keep), {hex_of(keep)})) ++failed;
        }
        return failed;
    });
    ASSERT_EQ(uploads.wait_for(deadline), std::future_status::ready);
    ASSERT_EQ(compactions.wait_for(deadline), std::future_status::ready);
    EXPECT_EQ(uploads.get(), 0);
    EXPECT_EQ(compactions.get(), 0);
    std::vector<std::string> held = {"kept", "coming"};
    for (int i = 0; i < kRounds; ++i) {
        held.push_back("upload " + std::to_string(i));
        held.push_back("compacted " + std::to_string(i));
    }
    for (const auto& c : held) {
        auto back = read_chunk(*a.store, hex_of(c));
        ASSERT_TRUE(back) << c << ": " << back.error().message();
        EXPECT_EQ(*back, c);
    }
    EXPECT_EQ(read_chunk(*a.store, hex_of("waste 0")).error().kind(), StoreError::Kind::NoSuchChunk);
    for (const auto& f : pack_files(a)) EXPECT_EQ(f.extension(), ".pack");
    EXPECT_EQ(*account_totals(*a.store), *count_chunks(*a.store));
}

TEST(MissingChunks, InTheOrderGivenWithRepeats) {
    TestAccount a;
    ASSERT_EQ(a.put({"held"}), 1);
    EXPECT_TRUE(missing_chunks(*a.store, {})->empty());
    auto missing = missing_chunks(*a.store, {hex_of("gone"), hex_of("held"), hex_of("gone"), "junk"});
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, (std::vector<std::string>{hex_of("gone"), hex_of("gone"), "junk"}));
}

TEST(ReadChunk, Refusals) {
    TestAccount a;
    ASSERT_EQ(a.put({"held"}), 1);
    std::string g = hex_of("held");
    g[10] = 'g';
    struct Case {
        std::string hash;
        StoreError::Kind kind;
    };
    const std::vector<Case> cases = {
        {hex_of("held").substr(1), StoreError::Kind::BadName},
        {g, StoreError::Kind::BadName},
        {"", StoreError::Kind::BadName},
        {hex_of("not held"), StoreError::Kind::NoSuchChunk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hash);
        auto got = read_chunk(*a.store, c.hash);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), c.kind);
        EXPECT_EQ(got.error().text(), c.hash);
    }
}

// Damage found by a read: never answered as the chunk, and the chunk (all of a pack gone)
// stops counting as held, so the next upload carrying it heals the store.
TEST(ReadChunk, DamageIsToldAndHealsWithTheNextUpload) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> harm;
        const char* why;
        std::int64_t struck;  // chunks no longer held afterwards
    };
    const std::vector<Case> cases = {
        // Another file put in its place, as a second process would: the one kept open for the
        // read before (whole) is not read in its stead.
        {"pack replaced",
         [](const fs::path& p) {
             std::string bytes = test::read_text(p);
             bytes.back() ^= 1;
             test::write_text(fs::path(p.string() + ".other"), bytes);
             fs::rename(fs::path(p.string() + ".other"), p);
         },
         "its bytes are not the chunk the name says", 1},
        {"pack gone", [](const fs::path& p) { fs::remove(p); }, "its pack {} is gone", 2},
        {"pack cut short", [](const fs::path& p) { fs::resize_file(p, 10); }, "its pack {} ends before it", 1},
        {"a byte flipped",
         [](const fs::path& p) {
             std::string bytes = test::read_text(p);
             bytes.back() ^= 1;
             test::write_text(p, bytes);
         },
         "its bytes are not the chunk the name says", 1},
    };
    // Read once before the harm, the pack is kept open: the harm done is seen all the same.
    for (const auto& c : cases)
      for (bool read_before : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (read_before ? ", read before" : ""));
        TestAccount a;
        ASSERT_EQ(a.put({"other", "a longer chunk"}), 2);  // "other" first, whole in every case
        const std::string pack = a.pack_of("a longer chunk");
        if (read_before) {
            ASSERT_EQ(read_chunk(*a.store, hex_of("a longer chunk")).value_or("?"), "a longer chunk");
        }
        c.harm(pack_path(*a.store, pack));
        auto got = read_chunk(*a.store, hex_of("a longer chunk"));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), StoreError::Kind::ChunkDamaged);
        EXPECT_EQ(got.error().message(),
                  "the chunk " + hex_of("a longer chunk") + " is damaged on this store's disk (" +
                      fmt::format(fmt::runtime(c.why), pack) +
                      "), and is no longer counted as held; a computer that still has it sends it again with its "
                      "next backup");
        auto missing = missing_chunks(*a.store, {hex_of("a longer chunk"), hex_of("other")});
        ASSERT_TRUE(missing);
        EXPECT_EQ(static_cast<std::int64_t>(missing->size()), c.struck);
        EXPECT_EQ(a.sql_int("SELECT value FROM meta WHERE key = 'chunks'"), 2 - c.struck);
        auto again = read_chunk(*a.store, hex_of("a longer chunk"));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind(), StoreError::Kind::NoSuchChunk);

        EXPECT_EQ(a.put({"a longer chunk", "other"}), c.struck);
        EXPECT_EQ(read_chunk(*a.store, hex_of("a longer chunk")).value_or("?"), "a longer chunk");
        EXPECT_EQ(read_chunk(*a.store, hex_of("other")).value_or("?"), "other");
    }
}

// A root whose disk went away leaves an empty mount point where every pack looks gone: that
// is a disk out of reach, and no row is struck.
TEST(ReadChunk, PackGoneWithTheWholeFolderIsIoAndStrikesNothing) {
    TestAccount a;
    ASSERT_EQ(a.put({"held"}), 1);
    fs::rename(a.store->folder(), a.dir.path() / "elsewhere");
    auto got = read_chunk(*a.store, hex_of("held"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), StoreError::Kind::Io);
    EXPECT_EQ(got.error().io_error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(a.sql_int("SELECT COUNT(*) FROM chunks"), 1);
}

// A chunk sent again while its held copy is damaged, cut short or gone heals it before
// anything read it: the held copy is read and hashed, and the new copy takes its row in the
// commit of the pack's own rows, counted as added, the totals as they were. A sound held copy
// stays where it is.
TEST(StorePack, AnUploadHealsAHeldCopyNobodyReadYet) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> harm;
    };
    const std::vector<Case> cases = {
        {"a flipped bit",
         [](const fs::path& p) {
             std::string bytes = test::read_text(p);
             bytes.back() ^= 1;
             test::write_text(p, bytes);
         }},
        {"a pack cut short", [](const fs::path& p) { fs::resize_file(p, 8); }},
        {"a pack gone", [](const fs::path& p) { fs::remove(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestAccount a;
        ASSERT_EQ(a.put({"other", "a longer chunk"}), 2);
        const std::string old_pack = a.pack_of("a longer chunk");
        const ChunkTotals before = *account_totals(*a.store);
        c.harm(pack_path(*a.store, old_pack));
        EXPECT_EQ(a.put({"a longer chunk"}), 1);
        EXPECT_NE(a.pack_of("a longer chunk"), old_pack);
        EXPECT_EQ(read_chunk(*a.store, hex_of("a longer chunk")).value_or("?"), "a longer chunk");
        EXPECT_EQ(*account_totals(*a.store), before);
        EXPECT_EQ(a.sql_int("SELECT COUNT(*) FROM chunks"), 2);
    }
    TestAccount a;
    ASSERT_EQ(a.put({"other", "a longer chunk"}), 2);
    const std::string pack = a.pack_of("a longer chunk");
    EXPECT_EQ(a.put({"a longer chunk"}), 0);
    EXPECT_EQ(a.pack_of("a longer chunk"), pack);
    EXPECT_EQ(pack_files(a).size(), 1u);
}

// A row on a page of the index that cannot be read is named missing, so the computer sends
// the chunk again; the index's own key alone (which still reads) does not count it as held.
TEST(MissingChunks, NamesAChunkWhoseRowCannotBeRead) {
    TestAccount a;
    std::vector<std::string> chunks;
    for (int i = 0; i < 28; ++i) chunks.push_back(fmt::format("chunk number {}", i));
    ASSERT_EQ(a.put(chunks), 28);
    const std::string pack = a.pack_of(chunks[0]);
    const std::int64_t page = a.sql_int("PRAGMA page_size");
    const fs::path index = a.store->folder() / "index.db";
    a.store.reset();
    a.root.settle_open_accounts();
    // Garbage over the table's page, found by the pack name only its rows hold.
    std::string bytes = test::read_text(index);
    const auto at = bytes.find(pack);
    ASSERT_NE(at, std::string::npos);
    const auto start = at / static_cast<std::size_t>(page) * static_cast<std::size_t>(page);
    ASSERT_GT(start, 0u);
    for (std::size_t i = start; i < start + static_cast<std::size_t>(page); ++i) bytes[i] = static_cast<char>(0xa5);
    test::write_text(index, bytes);
    auto reopened = a.root.open_account("ann");
    ASSERT_TRUE(reopened) << reopened.error().message();
    a.store = *reopened;

    std::vector<std::string> hashes;
    for (const auto& c : chunks) hashes.push_back(hex_of(c));
    auto missing = missing_chunks(*a.store, hashes);
    ASSERT_TRUE(missing) << missing.error().message();
    EXPECT_EQ(*missing, hashes);
}
