/*
 * Checks the record of a data move, the mark left in its target and the list of kept shares, both
 * as written text and as read back. Reading is strict about required members, duplicates, number
 * ranges and the exact words of the enums, but fills in optional members and passes over unknown
 * ones. Writing a move record can fail, because its paths may hold bytes that are not text, so
 * write_move_record returns a result that has to be checked before use.
 */
#include "records/move.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// Holds just the six members a move record cannot do without; the rest have defaults.
constexpr std::string_view kMinimal =
    R"({"from":"/data/old","to":"/data/new","started":100,"by":"the settings page","pid":42,"state":"copying"})";

// The record is checked twice: first with its optional members unset and written as null, then
// with them filled, where "leftover" becomes a nested object. Both texts must read back to an
// equal record.
TEST(MoveRecord, WrittenPrettyWithNullsAndReadsBackEqual) {
    Record r;
    r.from = "/data/old";
    r.to = "/data/new";
    r.started = 100;
    r.by = "the settings page";
    r.pid = 42;
    auto text = write_move_record(r);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\n  \"from\": \"/data/old\",\n  \"to\": \"/data/new\",\n  \"started\": 100,\n"
              "  \"by\": \"the settings page\",\n  \"pid\": 42,\n  \"state\": \"copying\",\n"
              "  \"ended\": null,\n  \"said\": \"\",\n  \"files\": 0,\n  \"bytes\": 0,\n"
              "  \"linked\": false,\n  \"leftover\": null,\n  \"removal\": null,\n  \"removal_began\": null\n}");
    EXPECT_EQ(read_move_record(*text).value(), r);

    r.state = MoveState::done;
    r.ended = 200;
    r.leftover = Leftover{"/data/old", LeftoverKind::old};
    r.removal = "removed";
    r.removal_began = 150;
    auto full = write_move_record(r);
    ASSERT_TRUE(full);
    EXPECT_NE(full->find("  \"leftover\": {\n    \"path\": \"/data/old\",\n    \"kind\": \"old\"\n  },\n"),
              std::string::npos)
        << *full;
    EXPECT_EQ(read_move_record(*full).value(), r);
}

TEST(MoveRecord, MinimalFileTakesTheDefaults) {
    auto r = read_move_record(kMinimal);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->ended, std::nullopt);
    EXPECT_EQ(r->said, "");
    EXPECT_EQ(r->files, 0u);
    EXPECT_EQ(r->bytes, 0u);
    EXPECT_FALSE(r->linked);
    EXPECT_EQ(r->leftover, std::nullopt);
    EXPECT_EQ(r->removal, std::nullopt);
    EXPECT_EQ(r->removal_began, std::nullopt);
    // An explicit null for "leftover" means the same as leaving it out. The unknown "note" is
    // accepted, but it is not kept, so writing the record again drops it.
    auto with_null = read_move_record(
        R"({"from":"a","to":"b","started":1,"by":"x","pid":1,"state":"done","leftover":null,"note":{"a":[1]}})");
    ASSERT_TRUE(with_null) << with_null.error();
    EXPECT_EQ(with_null->leftover, std::nullopt);
    EXPECT_EQ(write_move_record(*with_null)->find("note"), std::string::npos);
    // The array form, with the optional members left off the end.
    auto array = read_move_record(R"(["a","b",1,"x",1,"failed",7])");
    ASSERT_TRUE(array) << array.error();
    // The array is read by position: the seventh value falls on "ended", the first member after
    // "state".
    EXPECT_EQ(array->ended, 7u);
}

TEST(MoveRecord, Refusals) {
    struct Case {
        std::string text;
        std::string starts;
    };
    // Each case holds one fault and the start of the message it should give. Only the start is
    // compared, because the message goes on with more detail. The pid cases lie just outside both
    // ends of the 32-bit range, -1 and 4294967296.
    const Case cases[] = {
        {R"({"from":"a","to":"b","started":1,"pid":1,"state":"done"})", "missing field `by`"},
        {R"({"from":"a","to":"b","started":1,"by":"x","pid":1,"pid":2,"state":"done"})", "duplicate field `pid`"},
        {R"({"from":"a","to":"b","started":1,"by":"x","pid":1,"state":"Done"})", "unknown variant `Done`"},
        {R"({"from":"a","to":"b","started":1,"by":"x","pid":4294967296,"state":"done"})", "invalid value"},
        {R"({"from":"a","to":"b","started":1,"by":"x","pid":-1,"state":"done"})", "invalid value"},
        {R"({"from":"a","to":"b","started":1,"by":"x","pid":1,"state":"done","files":1.5})", "invalid type"},
        {R"({"from":"a","to":"b","started":1,"by":"x","pid":1,"state":"failed","leftover":{"path":"p","kind":"Partial"}})",
         "unknown variant `Partial`"},
        {R"({"from":"a","to":"b","started":1,"by":"x","pid":1,"state":"failed","leftover":{"path":"p"}})",
         "missing field `kind`"},
        {R"({"from":"a","to":"b","started":1,"by":"x","pid":1,"state":"done"} {})", "trailing characters"},
        {R"("move")", "invalid type: string \"move\", expected struct Record"},
    };
    // The assertion prints the input text, so a case that is wrongly accepted can be told from the
    // others.
    for (const auto& c : cases) {
        auto r = read_move_record(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().starts_with(c.starts)) << r.error();
    }
    // The same shape as the "Partial" case above, but in lower case and so accepted; it shows that
    // the case of the word alone caused that refusal.
    auto partial = read_move_record(
        R"({"from":"a","to":"b","started":1,"by":"x","pid":1,"state":"failed","leftover":{"path":"p","kind":"partial"}})");
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->leftover->kind, LeftoverKind::partial);
}

// The byte 0xff never occurs in UTF-8, and 0xc3 opens a two-byte character whose second byte is
// absent here. The check covers the path inside "leftover" as well as the outer ones, so "to" is
// set to a good path before the second attempt.
TEST(MoveRecord, PathThatIsNotTextIsNotWritten) {
    Record r;
    r.from = "/data/old";
    r.to = std::string("/data/\xff");
    auto text = write_move_record(r);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
    r.to = "/fine";
    r.leftover = Leftover{std::string("\xc3"), LeftoverKind::partial};
    EXPECT_FALSE(write_move_record(r));
}

TEST(TargetMarkAndKept, ReadAndWrite) {
    TargetMark mark{"A copy in the making.", "/data/old", 5};
    EXPECT_EQ(write_target_mark(mark),
              "{\n  \"what\": \"A copy in the making.\",\n  \"from\": \"/data/old\",\n  \"started\": 5\n}");
    EXPECT_EQ(read_target_mark(write_target_mark(mark)).value(), mark);
    // A mark has no optional members among these three: without "started" it is refused.
    EXPECT_TRUE(read_target_mark(R"({"what":"w","from":"f"})").error().starts_with("missing field `started`"));

    // An empty object reads as no shares, yet no shares is written as an empty list, so the member
    // is there after the first write.
    EXPECT_EQ(read_kept("{}").value(), Kept{});
    EXPECT_EQ(write_kept(Kept{}), "{\n  \"shares\": []\n}");
    // In the JSON each backslash is doubled, so this share reads as \\nas\backup. The absent "set"
    // becomes 0 and is then written out.
    auto kept = read_kept(R"({"shares":[{"share":"\\\\nas\\backup","user":"u","sealed":"00ff"}]})");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->shares.at(0).set, 0u);
    EXPECT_EQ(kept->shares.at(0).share, "\\\\nas\\backup");
    EXPECT_EQ(write_kept(*kept),
              "{\n  \"shares\": [\n    {\n      \"share\": \"\\\\\\\\nas\\\\backup\",\n      \"user\": \"u\",\n"
              "      \"sealed\": \"00ff\",\n      \"set\": 0\n    }\n  ]\n}");
    // "set" may be absent but "sealed" may not, even for a share that has its other members.
    auto refused = read_kept(R"({"shares":[{"share":"s","user":"u","set":1}]})");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("missing field `sealed`")) << refused.error();
}

}  // namespace
}  // namespace ostrel
