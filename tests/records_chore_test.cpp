/*
 * Pins the exact JSON text of the chore, health, book and mail records and what their readers take
 * or refuse. Most tests build a value, compare the whole written text, then read it back and
 * expect an equal value, so member order, spacing and the treatment of unset members are all part
 * of the format. The rest feed hand-written JSON to the reader to fix its defaults, number ranges
 * and error messages.
 */
#include "records/chore.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// An unset took_seconds is written as null rather than left out. When reading, it and the problem
// flag may be absent, and an unknown member such as "other" is passed over, but a missing "said"
// is an error.
TEST(ChoreNote, ReadsAndWritesWithNullForNoTime) {
    ChoreNote note{1700000000, "collected 3 archives", std::nullopt, false};
    std::string text = json::write_pretty(note);
    EXPECT_EQ(text,
              "{\n  \"when\": 1700000000,\n  \"said\": \"collected 3 archives\",\n  \"took_seconds\": null,\n"
              "  \"problem\": false\n}");
    EXPECT_EQ(json::read<ChoreNote>(text).value(), note);

    auto minimal = json::read<ChoreNote>(R"({"when":5,"said":"ok","other":[1,2]})");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->took_seconds, std::nullopt);
    EXPECT_FALSE(minimal->problem);
    EXPECT_EQ(json::read<ChoreNote>(R"({"when":5})").error().message, "missing field `said`");
    EXPECT_EQ(json::read<ChoreNote>("[]").error().message.find("struct ChoreNote") != std::string::npos, true);
}

// The largest pid that reads is 4294967295, which is 2^32 - 1; one more is refused instead of
// wrapping round to 0.
TEST(ChoreUnderWay, PidIs32Bits) {
    ChoreUnderWay c{4242, 9, "the schedule, or a hand"};
    EXPECT_EQ(json::write_pretty(c), "{\n  \"pid\": 4242,\n  \"started\": 9,\n  \"by\": \"the schedule, or a hand\"\n}");
    EXPECT_EQ(json::read<ChoreUnderWay>(json::write_pretty(c)).value(), c);
    EXPECT_FALSE(json::read<ChoreUnderWay>(R"({"pid":4294967296,"started":1,"by":"x"})"));
    EXPECT_TRUE(json::read<ChoreUnderWay>(R"({"pid":4294967295,"started":1,"by":"x"})"));
}

// Here an unset name leaves no member at all, unlike the null in ChoreNote, while empty lists
// still appear as [].
TEST(HealthReport, CompactWithNameOnlyWhenSet) {
    HealthReport h{"ok", std::nullopt, "0.2.22", 61, 1700000000, {}, {}};
    EXPECT_EQ(write_health_report(h),
              R"({"status":"ok","version":"0.2.22","uptime_seconds":61,"checked":1700000000,"problems":[],"notes":[]})");
    h.status = "degraded";
    h.name = "Backups";
    h.problems = {"the disk is nearly full"};
    EXPECT_EQ(write_health_report(h),
              R"({"status":"degraded","name":"Backups","version":"0.2.22","uptime_seconds":61,"checked":1700000000,"problems":["the disk is nearly full"],"notes":[]})");
}

TEST(Book, ReadsWritesAndRefusesBadFailingEntries) {
    EXPECT_EQ(json::read<Book>("{}").value(), Book{});
    Book b;
    b.told["disk_low"] = 100;
    b.failing["ops@example.com"] = Failing{3, 200};
    std::string text = json::write_pretty(b);
    // A Failing is written as a bare pair, [3,200], not as an object with named members.
    EXPECT_EQ(text,
              "{\n  \"told\": {\n    \"disk_low\": 100\n  },\n  \"failing\": {\n    \"ops@example.com\": [\n"
              "      3,\n      200\n    ]\n  }\n}");
    EXPECT_EQ(json::read<Book>(text).value(), b);
    // Keys of a map may repeat and the last value wins, so "a" ends as 2.
    EXPECT_EQ(json::read<Book>(R"({"told":{"a":1,"a":2}})")->told.at("a"), 2u);
    // The pair needs exactly two numbers, its first must fit 32 bits, and times in "told" cannot
    // be negative.
    for (const char* bad : {R"({"failing":{"a":[1]}})", R"({"failing":{"a":[1,2,3]}})",
                            R"({"failing":{"a":[4294967296,2]}})", R"({"told":{"a":-1}})"})
        EXPECT_FALSE(json::read<Book>(bad)) << bad;
}

// The words are matched by case, so "Attention" fails although "attention" reads.
TEST(MailWords, ExactWordsOnly) {
    EXPECT_EQ(json::read<LetterFrequency>(R"("attention")").value(), LetterFrequency::attention);
    EXPECT_EQ(json::read<LetterFrequency>(R"("schedule")").value(), LetterFrequency::schedule);
    EXPECT_FALSE(json::read<LetterFrequency>(R"("Attention")"));
    EXPECT_EQ(json::read<DeviceMailMode>(R"("every")").value(), DeviceMailMode::every);
    auto loud = json::read<DeviceMailMode>(R"("loud")");
    ASSERT_FALSE(loud);
    EXPECT_EQ(loud.error().message, "unknown variant `loud`, expected one of `off`, `quiet`, `every`");
    EXPECT_EQ(json::write(DeviceMail{DeviceMailMode::quiet, "a@b.c"}), R"({"mode":"quiet","address":"a@b.c"})");
}

}  // namespace
}  // namespace ostrel
