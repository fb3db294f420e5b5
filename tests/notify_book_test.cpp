// The book of held repeats: holds, failing addresses, and mail-held.json on disk.

#include <gtest/gtest.h>

#include "base/clock.h"
#include "notify/book.h"
#include "support/temp_dir.h"

namespace ostrel::notify {
namespace {

using test::read_text;
using test::write_text;

// The interval's end is exclusive: with 600 seconds a key is still held at 599 and free at 600. A
// key that was never told is not held at all.
TEST(HeldBook, AKeyIsHeldForItsIntervalAndNoLonger) {
    ManualClock clock(1'700'000'000);
    HeldBook book(std::nullopt, clock);
    EXPECT_FALSE(book.held("disk_low:/srv", 600).held);
    book.mark_told("disk_low:/srv");
    clock.advance(std::chrono::seconds(599));
    EXPECT_TRUE(book.held("disk_low:/srv", 600).held);
    EXPECT_EQ(book.held("disk_low:/srv", 600).since, 599u);
    clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(book.held("disk_low:/srv", 600).held);
    EXPECT_FALSE(book.held("disk_low:/SRV", 600).held) << "keys keep their case";
    // Only 600 seconds have passed, so an interval of 100,000 would still hold the key if
    // forgetting had not removed it.
    book.forget("disk_low:/srv");
    EXPECT_FALSE(book.held("disk_low:/srv", 100'000).held);
}

// Addresses are compared without regard to case, unlike keys, so differently typed forms add to
// one count. A delivery that succeeds removes the entry, and the count starts again from nothing.
TEST(HeldBook, ThreeFailuresInARowRestAnAddressForADay) {
    ManualClock clock(1'700'000'000);
    HeldBook book(std::nullopt, clock);
    book.note_delivery("Ops@Ostrel.org", false);
    book.note_delivery("ops@ostrel.org", false);
    EXPECT_FALSE(book.address_failing("ops@ostrel.org").failing);
    book.note_delivery("ops@ostrel.org", true);
    EXPECT_EQ(book.contents().failing.count("ops@ostrel.org"), 0u);

    for (int i = 0; i < 3; ++i) book.note_delivery("OPS@ostrel.org", false);
    // The day runs from the last failure: at 86,399 seconds the address still rests, and one
    // second later it does not.
    clock.advance(std::chrono::seconds(86'399));
    HeldBook::Failing f = book.address_failing("ops@OSTREL.org");
    EXPECT_TRUE(f.failing);
    EXPECT_EQ(f.count, 3u);
    EXPECT_EQ(f.since, 86'399u);
    clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(book.address_failing("ops@ostrel.org").failing);
}

// A time of -50 is stored as 0 and also read as 0, so the age is 0 and even an interval of one
// second holds the key.
TEST(HeldBook, AClockBefore1970CountsAsZero) {
    ManualClock clock(-50);
    HeldBook book(std::nullopt, clock);
    book.mark_told("k");
    EXPECT_EQ(book.contents().told.at("k"), 0u);
    EXPECT_TRUE(book.held("k", 1).held);
    EXPECT_EQ(book.held("k", 1).since, 0u);
}

TEST(HeldBook, TheBookIsKeptWholeInTheRoot) {
    test::TempDir root;
    ManualClock clock(1'700'000'000);
    {
        HeldBook book(root.path(), clock);
        book.mark_told("computer_quiet:laptop (acme)");
        book.note_delivery("Ops@Ostrel.org", false);
    }
    // A failing entry is a pair, the count and then the time of the last failure, under the
    // address in lower case.
    EXPECT_EQ(read_text(root / "mail-held.json"),
              "{\n"
              "  \"told\": {\n"
              "    \"computer_quiet:laptop (acme)\": 1700000000\n"
              "  },\n"
              "  \"failing\": {\n"
              "    \"ops@ostrel.org\": [\n"
              "      1,\n"
              "      1700000000\n"
              "    ]\n"
              "  }\n"
              "}\n");
    EXPECT_FALSE(std::filesystem::exists(root / "mail-held.json.part"));
    // A second book on the same root picks up both the hold and the failure count, so a restart
    // does not send repeats early.
    HeldBook again(root.path(), clock);
    EXPECT_TRUE(again.held("computer_quiet:laptop (acme)", 604'800).held);
    EXPECT_EQ(again.address_failing("ops@ostrel.org").count, 1u);
    EXPECT_FALSE(again.problem());
}

TEST(HeldBook, ATornBookIsReportedAndKeptAsideNotReadAsEmpty) {
    test::TempDir root;
    // Cut off in the middle of a number, as a write that stopped halfway would leave it.
    const std::string torn = "{\n  \"told\": {\n    \"computer_quiet:laptop (acme)\": 17000";
    write_text(root / "mail-held.json", torn);
    auto loaded = load_mail_held(root.path());
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().display().find("mail-held.json"), std::string::npos);

    ManualClock clock(1'700'000'000);
    // Opening the book sets the torn text aside under another name and reports it through
    // problem(). The book then works on from empty, so the next write holds just the one new key.
    HeldBook book(root.path(), clock);
    auto problem = book.problem();
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("mail-held.json.unreadable"), std::string::npos) << *problem;
    EXPECT_EQ(read_text(root / "mail-held.json.unreadable"), torn);
    book.mark_told("root_back:/srv");
    auto fresh = load_mail_held(root.path());
    ASSERT_TRUE(fresh) << fresh.error().display();
    EXPECT_EQ(fresh->told.size(), 1u);
    EXPECT_EQ(read_text(root / "mail-held.json.unreadable"), torn) << "the torn book is never written over";
}

// A missing file is the normal first start and gives no problem, unlike a file that is there but
// cannot be parsed.
TEST(HeldBook, NoFileIsAnEmptyBook) {
    test::TempDir root;
    auto loaded = load_mail_held(root.path());
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->told.empty());
    HeldBook book(root.path());
    EXPECT_FALSE(book.problem());
}

}  // namespace
}  // namespace ostrel::notify
