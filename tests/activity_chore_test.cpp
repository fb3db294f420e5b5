// Chore notes in the root: their exact bytes, reading back, and failures that never reach
// the chore.

#include <gtest/gtest.h>

#include <cstdlib>

#include "activity/chore.h"
#include "serve_fixture.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

struct ActivityLog : test::LogCatcher {
    // Catches the lines logged under this name; take() hands them over with their level in front,
    // as the "warning" checks below rely on.
    ActivityLog() : LogCatcher("ostrel_store::activity") {}
};

// The optional fields are left out when they say nothing: no duration and a false problem write no
// key. A duration of 0 is still written, because it differs from an unknown one.
TEST(ChoreNotes, WrittenBytes) {
    struct Case {
        const char* said;
        std::optional<std::uint64_t> took;
        bool problem;
        const char* want;
    } cases[] = {
        {"it went \"well\"", std::nullopt, false, "{\n  \"when\": 5,\n  \"said\": \"it went \\\"well\\\"\"\n}"},
        {"s", 0, false, "{\n  \"when\": 5,\n  \"said\": \"s\",\n  \"took_seconds\": 0\n}"},
        {"s", std::nullopt, true, "{\n  \"when\": 5,\n  \"said\": \"s\",\n  \"problem\": true\n}"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_chore_note(ChoreNote{5, c.said, c.took, c.problem}), c.want);
}

TEST(ChoreNotes, WrittenAndReadBack) {
    test::TempDir dir;
    note_chore_done_now(dir.path(), "verification", "all well", 12, true);
    auto note = read_chore_note(dir.path(), "verification");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->said, "all well");
    EXPECT_EQ(note->took_seconds, std::optional<std::uint64_t>(12));
    EXPECT_TRUE(note->problem);
    // The note is stamped from the real clock, so only a lower bound in Unix seconds can be
    // checked.
    EXPECT_GT(note->when, 1'600'000'000u);
    EXPECT_FALSE(read_chore_note(dir.path(), "collection"));

    // Unknown keys are ignored, but a missing "said" or a "when" given as text makes the whole
    // note unreadable.
    struct Case {
        std::string text;
        bool reads;
    } cases[] = {
        {R"({"when": 3, "said": "x"})", true},
        {R"({"when": 3, "said": "x", "extra": [1]})", true},
        {R"({"when": 3})", false},
        {R"({"when": "3", "said": "x"})", false},
        {"{", false},
    };
    for (const auto& c : cases) {
        test::write_text(dir / "last-summary.json", c.text);
        auto read = read_chore_note(dir.path(), "summary");
        EXPECT_EQ(read.has_value(), c.reads) << c.text;
        if (read) {
            // Both readable texts give the same note: the extra key leaves no trace, and the
            // missing optional fields become no duration and no problem.
            EXPECT_EQ(*read, (ChoreNote{3, "x", std::nullopt, false}));
        }
    }
}

TEST(ChoreNotes, UnderWayAndItsGuard) {
    test::TempDir dir;
    std::filesystem::path path;
    {
        ChoreUnderWayGuard guard(note_chore_under_way(dir.path(), "collection", "the settings page"));
        // The path is copied out because the guard is gone after this block, and its end is what
        // must remove the file.
        path = guard.path();
        EXPECT_EQ(path, dir / "running-collection.json");
        auto under_way = read_chore_under_way(dir.path(), "collection");
        ASSERT_TRUE(under_way);
        EXPECT_EQ(under_way->by, "the settings page");
        EXPECT_EQ(under_way->pid, static_cast<std::uint32_t>(::getpid()));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Neither call creates the missing folder or fails. The path comes back even though nothing was
// written there, so a caller can hand it to a guard as usual.
TEST(ChoreNotes, AFolderThatIsNotThereIsOnlyLogged) {
    test::TempDir dir;
    ActivityLog log;
    note_chore_done_now(dir / "missing", "collection", "done", std::nullopt, false);
    auto path = note_chore_under_way(dir / "missing", "verification", "x");
    EXPECT_EQ(path, dir / "missing" / "running-verification.json");
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    // Only the start is compared, as the reason after the colon is not fixed here.
    EXPECT_TRUE(lines[0].starts_with("warning could not note the collection: ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("warning could not say the verification is under way: ")) << lines[1];
}

// Unset, empty and blank values all fall back to the same words, while other text is returned with
// its outer spaces kept. The variable belongs to the whole process, so it is unset at the end to
// keep it from later tests.
TEST(ChoreNotes, StartedBy) {
    struct Case {
        const char* value;  // null: unset
        std::string want;
    } cases[] = {
        {nullptr, "the schedule, or a hand"},
        {"", "the schedule, or a hand"},
        {"   ", "the schedule, or a hand"},
        {" the page ", " the page "},
    };
    for (const auto& c : cases) {
        if (c.value) {
            ::setenv("OSTREL_CHORE_BY", c.value, 1);
        } else {
            ::unsetenv("OSTREL_CHORE_BY");
        }
        EXPECT_EQ(chore_started_by(), c.want);
    }
    ::unsetenv("OSTREL_CHORE_BY");
}

}  // namespace
}  // namespace ostrel
