/*
 * Checks how the header of a snapshot is read, how headers are written as a listing, and how a
 * run's time becomes a stamp. RunTimeUtc is the one member a header must have; the others get
 * defaults on reading, and the listing then writes them out in full. Error texts are compared
 * whole, including line and column.
 */
#include "records/snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ostrel;

// An absent Completed counts as true, so a header that does not mention it describes a finished
// run. An absent TotalBytes stays unset, which is different from 0, whereas an absent FileCount is
// 0.
TEST(SnapshotHeader, ReadsWithDefaultsAndPassesOverUnknownMembers) {
    auto h = read_snapshot_header(
        R"({"Note":{"x":[1,2]},"RunTimeUtc":"2025-03-01T04:05:06Z","KeyId":"k","ReferenceChunks":["a"]})");
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->run_time_utc, "2025-03-01T04:05:06Z");
    EXPECT_TRUE(h->completed);
    EXPECT_EQ(h->file_count, 0);
    EXPECT_FALSE(h->total_bytes);
    EXPECT_EQ(h->key_id, "k");
    EXPECT_TRUE(h->manifest_chunks.empty());
    EXPECT_EQ(h->reference_chunks, std::vector<std::string>{"a"});
    EXPECT_EQ(h->sealed, "");

    // The array form may stop after its first value, as the remaining members have defaults.
    auto arr = read_snapshot_header(R"(["2025-03-01"])");
    ASSERT_TRUE(arr) << arr.error().text();
    EXPECT_EQ(arr->run_time_utc, "2025-03-01");
    EXPECT_TRUE(arr->completed);

    // FileCount is signed and -1 is kept as read; a null TotalBytes is the same as an absent one.
    auto negative = read_snapshot_header(R"({"RunTimeUtc":"t","FileCount":-1,"TotalBytes":null})");
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->file_count, -1);
    EXPECT_FALSE(negative->total_bytes);
}

TEST(SnapshotHeader, Refusals) {
    struct Case {
        const char* body;
        const char* error;
    };
    // The column points at the last character read. A missing member is noticed only at the
    // closing brace, column 18, and a duplicate at the end of the second key, column 37. The
    // number 9223372036854775808 is 2^63, one more than an i64 holds.
    const Case cases[] = {
        {R"({"Completed":true})", "missing field `RunTimeUtc` at line 1 column 18"},
        {R"({"RunTimeUtc":"t","KeyId":"a","KeyId":"b"})", "duplicate field `KeyId` at line 1 column 37"},
        {"[]", "invalid length 0, expected struct SnapshotHeader with 8 elements at line 1 column 2"},
        {R"({"RunTimeUtc":"t","FileCount":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 33"},
        {R"({"RunTimeUtc":"t","FileCount":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 49"},
        {R"({"RunTimeUtc":"t"} x)", "trailing characters at line 1 column 20"},
    };
    for (const auto& c : cases) {
        // Adds the body to the messages of failures in this round of the loop, including those of
        // the assertions below.
        SCOPED_TRACE(c.body);
        auto h = read_snapshot_header(c.body);
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().text(), c.error);
    }
}

// The listing shows defaults as if they had been read: the first header gains Completed true,
// FileCount 0 and a null TotalBytes. Its unknown "Extra" is gone, because only known members are
// kept.
TEST(SnapshotHeader, ListingWritesEveryMemberAsRead) {
    auto a = read_snapshot_header(
        R"({"RunTimeUtc":"2025-03-01T04:05:06Z","Extra":1,"ManifestChunks":["m"],"ReferenceChunks":["r"]})");
    auto b = read_snapshot_header(
        R"({"RunTimeUtc":"b","Completed":false,"FileCount":3,"TotalBytes":99,"KeyId":"k","Sealed":"s"})");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(write_run_listing({*a, *b}),
              R"([{"RunTimeUtc":"2025-03-01T04:05:06Z","Completed":true,"FileCount":0,"TotalBytes":null,)"
              R"("KeyId":"","ManifestChunks":["m"],"ReferenceChunks":["r"],"Sealed":""},)"
              R"({"RunTimeUtc":"b","Completed":false,"FileCount":3,"TotalBytes":99,"KeyId":"k",)"
              R"("ManifestChunks":[],"ReferenceChunks":[],"Sealed":"s"}])");
    EXPECT_EQ(write_run_listing({}), "[]");
}

TEST(SnapshotHeader, StampKeepsLettersAndDigits) {
    EXPECT_EQ(run_stamp("2025-03-01T04:05:06.123Z"), "20250301T040506123Z");
    // Punctuation is dropped, so the extended and the basic form of one time give the same stamp.
    EXPECT_EQ(run_stamp("2025-03-01T04:05:06Z"), run_stamp("20250301T040506Z"));
    // The é goes too: only ASCII letters and digits count.
    EXPECT_EQ(run_stamp("-:. é"), "");
}
