// A body's pace is judged on what it brought lately: a slow uplink that keeps sending keeps
// up, and one that stops falls behind within a minute or so, whatever it sent before.
#include "base/pace.h"

#include <gtest/gtest.h>

#include <optional>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kPiece = 256 * 1024;
constexpr std::uint64_t kLeast = 4 * 1024;

// A sender at `burst` bytes in its first second and `rate` bytes a second after, for `bytes`
// in all, its pieces handed on whole as a reader does; looked at every second. The second at
// which it was found too slow, if it was.
std::optional<int> found_slow(std::uint64_t burst, std::uint64_t rate, std::uint64_t bytes, int seconds = 20'000) {
    const RecentPace::Instant began{std::chrono::hours(1)};
    RecentPace pace(began, 15s, kLeast, kPiece);
    std::uint64_t sent = 0, handed = 0;
    for (int s = 1; s <= seconds && handed < bytes; ++s) {
        const auto now = began + std::chrono::seconds(s);
        sent = std::min(bytes, sent + (s == 1 ? burst : rate));
        // Whole pieces, and the last one however short.
        while (sent - handed >= kPiece || (sent == bytes && handed < bytes)) {
            handed += std::min(kPiece, sent - handed);
            pace.arrived(now);
        }
        if (handed < bytes && pace.too_slow(now)) return s;
    }
    return std::nullopt;
}

TEST(RecentPace, ASteadySlowSenderKeepsUpAndOneThatStopsFallsBehindWithinAMinute) {
    struct Case {
        const char* what;
        std::uint64_t burst, rate, bytes;
        std::optional<int> earliest, latest;  // none: never found slow
    };
    constexpr std::uint64_t MiB = 1 << 20;
    const Case cases[] = {
        {"12 KiB/s, a 32 MiB pack", 12 * 1024, 12 * 1024, 32 * MiB, {}, {}},
        {"4.1 KiB/s, just over the least rate", 4200, 4200, 8 * MiB, {}, {}},
        {"8 MiB at once, then 5 KiB/s", 8 * MiB, 5 * 1024, 16 * MiB, {}, {}},
        {"8 MiB at once, then nothing", 8 * MiB, 0, 16 * MiB, 60, 66},
        {"8 MiB at once, then 3 KiB/s", 8 * MiB, 3 * 1024, 16 * MiB, 60, 90},
        {"nothing at all", 0, 0, MiB, 60, 66},
        {"a trickle of 512 bytes a second", 512, 512, MiB, 60, 66},
    };
    for (const auto& c : cases) {
        auto slow = found_slow(c.burst, c.rate, c.bytes);
        if (!c.earliest) {
            EXPECT_EQ(slow, std::nullopt) << c.what;
            continue;
        }
        ASSERT_TRUE(slow.has_value()) << c.what;
        EXPECT_GE(*slow, *c.earliest) << c.what;
        EXPECT_LE(*slow, *c.latest) << c.what;
    }
}

TEST(RecentPace, NothingIsJudgedBeforeTheGrace) {
    const RecentPace::Instant began{std::chrono::hours(1)};
    RecentPace pace(began, 1500ms, 512 * 1024, kPiece);
    EXPECT_FALSE(pace.too_slow(began + 1499ms));
    EXPECT_TRUE(pace.too_slow(began + 1500ms));
    pace.arrived(began + 1600ms);
    EXPECT_FALSE(pace.too_slow(began + 2000ms));
    EXPECT_TRUE(pace.too_slow(began + 2200ms));
}

}  // namespace
}  // namespace ostrel
