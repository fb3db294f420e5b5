/*
 * Checks how backup runs are recorded, listed, read, deleted and followed to their chunks.
 * record_run checks the set name, the body, the key and the chunks the run depends on, then stores
 * the body under a stamp made from its run time and enters the chunks it names in the bookkeeping
 * table. Chunks therefore have to be uploaded before the run that names them. The file and the
 * rows can get out of step, and run_already_recorded wants both before it calls a run recorded.
 * Reference lists are chunks too, and reference_names expands them into the hashes they hold.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/account.h"

// g++ 12 warns falsely about string concatenation at -O3 (its bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

using namespace ostrel;
using ostrel::test::hex_of;
using ostrel::test::upper;
using ostrel::test::read_text;
using ostrel::test::reference_list;
using ostrel::test::run_body;
using ostrel::test::TestAccount;
using ostrel::test::write_text;
namespace fs = std::filesystem;
using Kind = StoreError::Kind;

namespace {

// An account holding the chunks "a", "b" and "manifest", and a reference list naming "a"
// and "b": a run can name `refs` and `manifest`.
struct RunAccount : TestAccount {
    // `refs` is worked out from `list`, so `list` has to be declared first.
    std::string list = reference_list({"a", "b"});
    std::string refs = hex_of(list);
    std::string manifest = hex_of("manifest");
    // Four new chunks: the three contents and the list itself, which a run names by its hash like
    // any other chunk.
    RunAccount() { EXPECT_EQ(put({"a", "b", "manifest", list}), 4); }

    std::string body(const std::string& time, const std::string& key_id = "") {
        return run_body(time, {refs}, {manifest}, key_id);
    }
    // Reads the table directly, in hash order, so callers sort what they expect.
    std::vector<std::string> bookkeeping() {
        std::vector<std::string> out;
        // Held in a local because the statement below is prepared on its database.
        auto index = store->index();
        auto st = index->db().prepare("SELECT hash FROM bookkeeping ORDER BY hash");
        while (*st->step()) out.push_back(st->text(0));
        return out;
    }
};

}  // namespace

TEST(RecordRun, KeepsTheBodyAsItCameAndEntersItsChunks) {
    RunAccount a;
    std::string body = run_body("2025-03-01T04:05:06Z", {upper(a.refs)}, {a.manifest});
    // Goes in just after the opening brace. A body written out again from parsed fields could lose
    // this member, so it shows that the text is stored as sent.
    body.insert(1, "\"Comment\":\"kept\",");
    auto stamp = record_run(*a.store, "docs", body);
    ASSERT_TRUE(stamp) << stamp.error().message();
    // The stamp is the run time without its dashes and colons, and it names the file.
    EXPECT_EQ(*stamp, "20250301T040506Z");
    EXPECT_EQ(read_text(set_folder(*a.store, "docs") / "20250301T040506Z.json"), body);
    EXPECT_FALSE(fs::exists(set_folder(*a.store, "docs") / "20250301T040506Z.json.part"));
    EXPECT_EQ(*read_run(*a.store, "docs", *stamp), body);
    // The body named refs in capitals, but the table holds it in lower case.
    auto expected = std::vector<std::string>{a.refs, a.manifest};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(a.bookkeeping(), expected);
    EXPECT_TRUE(is_referenced(*a.store, a.manifest));
    EXPECT_TRUE(is_referenced(*a.store, upper(a.refs)));
    EXPECT_FALSE(is_referenced(*a.store, hex_of("a")));  // named only through the list
}

TEST(RecordRun, Refusals) {
    RunAccount a;
    // With a key recorded, a run has to carry its id, so the cases below give it unless the key is
    // what they test.
    ASSERT_TRUE(record_key(*a.store, "0123456789abcdef0123456789abcdef"));
    const std::string key = "0123456789abcdef0123456789abcdef";
    // A reference list is a row of 32-byte hashes, so 33 bytes cannot be one.
    std::string odd_list = std::string(33, 'x');
    ASSERT_EQ(a.put({odd_list}), 1);
    struct Case {
        const char* what;
        std::string set;
        std::string body;
        Kind kind;
        std::string text;
    };
    // The body without a run time is 44 characters long, hence column 44, and column 46 is where
    // the second `KeyId` name ends. "2025-3-1" loses its dashes and becomes 202531, which is too
    // short. An empty or absent key id counts as another key. In the "listed chunk not held" case
    // the list itself was never uploaded, so the error names the list and not the chunk inside it.
    const std::vector<Case> cases = {
        {"set of 129", std::string(129, 's'), a.body("2025-03-01", key), Kind::BadName, std::string(129, 's')},
        {"empty set", "", a.body("2025-03-01", key), Kind::BadName, ""},
        {"set with a dot", "a.b", a.body("2025-03-01", key), Kind::BadName, "a.b"},
        {"set with a space", "a b", a.body("2025-03-01", key), Kind::BadName, "a b"},
        {"set not ASCII", "caf\xc3\xa9", a.body("2025-03-01", key), Kind::BadName, "caf\xc3\xa9"},
        {"no run time", "docs", "{\"KeyId\":\"" + key + "\"}", Kind::BadSnapshot,
         "missing field `RunTimeUtc` at line 1 column 44"},
        {"key id twice", "docs", "{\"RunTimeUtc\":\"2025-03-01\",\"KeyId\":\"a\",\"KeyId\":\"b\"}",
         Kind::BadSnapshot, "duplicate field `KeyId` at line 1 column 46"},
        {"not JSON", "docs", "run", Kind::BadSnapshot, "expected value at line 1 column 1"},
        {"6-character stamp", "docs", a.body("2025-3-1", key), Kind::BadSnapshot, "the run time is not a time"},
        {"65-character stamp", "docs", a.body(std::string(65, '7'), key), Kind::BadSnapshot,
         "the run time is not a time"},
        {"other key", "docs", a.body("2025-03-01", "ffffffffffffffffffffffffffffffff"), Kind::KeyMismatch, key},
        {"empty key", "docs", a.body("2025-03-01"), Kind::KeyMismatch, key},
        {"no key id", "docs", "{\"RunTimeUtc\":\"2025-03-01\",\"ReferenceChunks\":[\"" + a.refs + "\"]}",
         Kind::KeyMismatch, key},
        {"key looked at before the empty list", "docs", run_body("2025-03-01", {}, {}, "k"),
         Kind::KeyMismatch, key},
        {"no reference list", "docs", run_body("2025-03-01", {}, {a.manifest}, key), Kind::BadSnapshot,
         "a run has to list every chunk it depends on, in ReferenceChunks"},
        {"manifest chunk not held", "docs", run_body("2025-03-01", {a.refs}, {hex_of("gone")}, key),
         Kind::SnapshotIncomplete, hex_of("gone")},
        {"reference chunk not held", "docs", run_body("2025-03-01", {hex_of("gone")}, {}, key),
         Kind::SnapshotIncomplete, hex_of("gone")},
        {"listed chunk not held", "docs",
         run_body("2025-03-01", {hex_of(reference_list({"a", "gone"}))}, {}, key), Kind::SnapshotIncomplete,
         hex_of(reference_list({"a", "gone"}))},
        {"list of 33 bytes", "docs", run_body("2025-03-01", {hex_of(odd_list)}, {}, key), Kind::BadSnapshot,
         "the reference list is not a whole number of chunk names"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = record_run(*a.store, c.set, c.body);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), c.kind);
        EXPECT_EQ(got.error().text(), c.text);
    }
    // Nothing was left behind by any refusal.
    EXPECT_FALSE(fs::exists(set_folder(*a.store, "docs")));
}

TEST(RecordRun, RunNamingAChunkOnlyItsListNamesIsRefusedUntilThatChunkIsHeld) {
    RunAccount a;
    std::string list = reference_list({"a", "later"});
    // The list is held, but "later", which it names, is not.
    ASSERT_EQ(a.put({list}), 1);
    std::string body = run_body("2025-03-01T00:00:00Z", {hex_of(list)});
    auto refused = record_run(*a.store, "docs", body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::SnapshotIncomplete);
    // The error names the missing chunk, not the list that led to it.
    EXPECT_EQ(refused.error().text(), hex_of("later"));
    EXPECT_EQ(refused.error().message(),
              "the snapshot names a chunk this account does not hold: " + hex_of("later"));
    ASSERT_EQ(a.put({"later"}), 1);
    EXPECT_TRUE(record_run(*a.store, "docs", body));
}

TEST(RecordRun, ChunksSentInCapitalsAreFoundThroughTheReferenceList) {
    TestAccount a;
    std::string list = reference_list({"shouted"});
    // The list holds hashes as raw bytes, which have no case, while these chunks were uploaded
    // under names in capitals. The two must still meet.
    ASSERT_EQ(a.put({"shouted", list}, /*upper=*/true), 2);
    auto stamp = record_run(*a.store, "docs", run_body("2025-03-01", {upper(hex_of(list))}));
    ASSERT_TRUE(stamp) << stamp.error().message();
}

TEST(RecordRun, KeyIdComparison) {
    RunAccount a;
    // Until a key is recorded there is nothing to compare with, so any id passes.
    EXPECT_TRUE(record_run(*a.store, "docs", a.body("2025-03-01", "anything")));  // no key yet
    ASSERT_TRUE(record_key(*a.store, "0123456789abcdef0123456789abcdef"));
    // Here the case of the letters does not matter, unlike in keep_wrapped_key.
    EXPECT_TRUE(record_run(*a.store, "docs", a.body("2025-03-02", "0123456789ABCDEF0123456789ABCDEF")));
}

TEST(RecordRun, StampLengths) {
    RunAccount a;
    // The date gives an 8-character stamp. 64 characters is the longest taken, and Refusals tries
    // 65.
    EXPECT_EQ(*record_run(*a.store, "docs", a.body("2025-03-01")), "20250301");
    EXPECT_EQ(*record_run(*a.store, "docs", a.body(std::string(64, '7'))), std::string(64, '7'));
    // 128 characters is the longest set name taken; Refusals tries 129.
    EXPECT_TRUE(record_run(*a.store, std::string(128, 's'), a.body("2025-03-01")));
}

TEST(RecordRun, PostedTwice) {
    RunAccount a;
    std::string body = a.body("2025-03-01T04:05:06Z");
    EXPECT_FALSE(run_already_recorded(*a.store, "docs", body));
    auto stamp = record_run(*a.store, "docs", body);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(run_already_recorded(*a.store, "docs", body), *stamp);
    EXPECT_FALSE(run_already_recorded(*a.store, "other", body));
    // A bad name or an unreadable body counts as not recorded here. Reporting what is wrong is
    // left to record_run.
    EXPECT_FALSE(run_already_recorded(*a.store, "bad name", body));
    EXPECT_FALSE(run_already_recorded(*a.store, "docs", "not json"));

    // A different body of the same stamp replaces the run.
    std::string same_stamp = a.body("20250301T040506Z");
    // "20250301T040506Z" has no dashes or colons to lose, so it gives the same stamp as the first
    // body, but the bytes differ and it does not count as a repeat.
    EXPECT_FALSE(run_already_recorded(*a.store, "docs", same_stamp));
    EXPECT_EQ(*record_run(*a.store, "docs", same_stamp), *stamp);
    EXPECT_EQ(*read_run(*a.store, "docs", *stamp), same_stamp);
    EXPECT_EQ(list_runs(*a.store, "docs")->size(), 1u);
}

TEST(RecordRun, RunWhoseBookkeepingFailedIsRecordedAgainWhenPostedAgain) {
    RunAccount a;
    // Aborts each insert into the table, so record_run fails after the run's file has been
    // written.
    a.sql("CREATE TRIGGER full_disk BEFORE INSERT ON bookkeeping BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    std::string body = a.body("2025-03-01T04:05:06Z");
    auto failed = record_run(*a.store, "docs", body);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::Db);
    EXPECT_EQ(failed.error().message(), "disk is full");
    // The run is stored, but none of its rows are: it is not taken as recorded.
    EXPECT_EQ(*read_run(*a.store, "docs", "20250301T040506Z"), body);
    EXPECT_TRUE(a.bookkeeping().empty());
    // The file matches the body, but its rows are missing. Answering with the stamp here would
    // stop a client from posting again and leave the chunks without their rows.
    EXPECT_FALSE(run_already_recorded(*a.store, "docs", body));

    a.sql("DROP TRIGGER full_disk");
    ASSERT_TRUE(record_run(*a.store, "docs", body));
    // One row for refs and one for the manifest.
    EXPECT_EQ(a.bookkeeping().size(), 2u);
    EXPECT_EQ(run_already_recorded(*a.store, "docs", body), "20250301T040506Z");
}

TEST(ListRuns, OrderedByRunTimeAndOnlyRuns) {
    RunAccount a;
    EXPECT_TRUE(list_runs(*a.store, "docs")->empty());  // no folder yet
    // Recorded out of order, so the listing cannot simply follow the order of the calls.
    ASSERT_TRUE(record_run(*a.store, "docs", a.body("2025-03-02")));
    ASSERT_TRUE(record_run(*a.store, "docs", a.body("2025-03-01T10:00:00Z")));
    ASSERT_TRUE(record_run(*a.store, "docs", a.body("2025-03-01")));
    auto folder = set_folder(*a.store, "docs");
    // The first three of these files hold a readable run time, so it is their names that keep them
    // out; other.json has no run time at all.
    write_text(folder / "notes.txt", "{\"RunTimeUtc\":\"2025-01-01\"}");
    write_text(folder / "archive.json", "{\"RunTimeUtc\":\"2025-01-01\"}");
    write_text(folder / "20250101.json.part", "{\"RunTimeUtc\":\"2025-01-01\"}");
    write_text(folder / "other.json", "{\"set\":\"docs\"}");
    auto runs = list_runs(*a.store, "docs");
    ASSERT_TRUE(runs);
    std::vector<std::string> times;
    for (const auto& r : *runs) times.push_back(r.run_time_utc);
    // "2025-03-01" is the beginning of the longer time and sorts before it.
    EXPECT_EQ(times, (std::vector<std::string>{"2025-03-01", "2025-03-01T10:00:00Z", "2025-03-02"}));
    // Members the body left out are listed with their defaults.
    EXPECT_NE(write_run_listing(*runs).find("\"Completed\":true,\"FileCount\":0,\"TotalBytes\":null"),
              std::string::npos);
    // A set without a folder is an empty list, but a name that is not allowed is an error.
    auto bad = list_runs(*a.store, "a.b");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), Kind::BadName);
}

TEST(ReadAndDeleteRun, Refusals) {
    RunAccount a;
    ASSERT_TRUE(record_run(*a.store, "docs", a.body("2025-03-01")));
    // Refused for its dot, as a name, without being reported as a missing run.
    auto dotted = read_run(*a.store, "docs", "2025.03");
    ASSERT_FALSE(dotted);
    EXPECT_EQ(dotted.error().kind(), Kind::BadName);
    EXPECT_EQ(dotted.error().text(), "2025.03");
    auto missing = read_run(*a.store, "docs", "20250302");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Kind::NoSuchSnapshot);

    // delete_run takes the run time and makes the stamp itself, while read_run takes the stamp.
    // The bool tells whether there was a run to delete.
    EXPECT_EQ(*delete_run(*a.store, "docs", "2025-03-01"), true);
    EXPECT_EQ(*delete_run(*a.store, "docs", "2025-03-01"), false);
    auto not_a_time = delete_run(*a.store, "docs", "2025-3-1");
    ASSERT_FALSE(not_a_time);
    EXPECT_EQ(not_a_time.error().message(), "the snapshot could not be read: the run time is not a time");
    // Deleting a run leaves its bookkeeping.
    EXPECT_TRUE(is_referenced(*a.store, a.manifest));

    // A run file cut short is never handed out as the run; the survey names it.
    ASSERT_TRUE(record_run(*a.store, "docs", a.body("2025-03-04")));
    const fs::path file = set_folder(*a.store, "docs") / "20250304.json";
    // Half of the file leaves its JSON unclosed.
    fs::resize_file(file, fs::file_size(file) / 2);
    auto torn = read_run(*a.store, "docs", "20250304");
    ASSERT_FALSE(torn);
    EXPECT_EQ(torn.error().kind(), Kind::Damaged);
    // rfind from position 0 can match only at the start, so this checks how the message begins.
    EXPECT_EQ(torn.error().message().rfind("the run 20250304 of docs is damaged on this store's disk: it no longer "
                                           "reads as a run (", 0),
              0u)
        << torn.error().message();
    auto survey = survey_runs(*a.store, "docs");
    ASSERT_TRUE(survey);
    // The run of 2025-03-01 was deleted above, so the torn file is the only one left, and it is
    // reported instead of failing the survey.
    EXPECT_TRUE(survey->runs.empty());
    ASSERT_EQ(survey->unreadable.size(), 1u);
    EXPECT_EQ(survey->unreadable[0].rfind("20250304.json: ", 0), 0u);
}

TEST(ReferenceNames, ExpandTheListInOrder) {
    RunAccount a;
    std::string twice = reference_list({"b", "a", "b"});
    ASSERT_EQ(a.put({twice}), 1);
    SnapshotHeader header;
    // The first list names a and b, the second b, a and b.
    header.reference_chunks = {a.refs, hex_of(twice)};
    auto names = reference_names(*a.store, header);
    ASSERT_TRUE(names);
    // The lists are expanded one after the other, with repeats kept.
    EXPECT_EQ(*names, (std::vector<std::string>{hex_of("a"), hex_of("b"), hex_of("b"), hex_of("a"), hex_of("b")}));
    ChunkNames set;
    ASSERT_TRUE(gather_reference_names(*a.store, header, set));
    // Gathered into a set of raw digests, the five names become two.
    EXPECT_EQ(set, (ChunkNames{crypto::sha256("a"), crypto::sha256("b")}));

    header.reference_chunks.push_back(hex_of("gone"));
    auto missing = reference_names(*a.store, header);
    ASSERT_FALSE(missing);
    // A list that is not held is a missing chunk here, where record_run answers
    // SnapshotIncomplete.
    EXPECT_EQ(missing.error().kind(), Kind::NoSuchChunk);
}
