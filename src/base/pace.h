#pragma once
// Whether a body that arrives in pieces comes at least at a least rate lately: a slow but
// steady sender keeps up for as long as it sends, while one that sent much at first and then
// stopped falls behind within the time one piece takes at that rate, whatever it sent before.
//
// Pieces are counted whole when they come, so what has arrived of the next one is unknown; it
// is less than a piece. The pace since the last piece is therefore certainly below the least
// rate once more time has passed than a whole piece takes at that rate: only then is the
// body judged too slow, so a sender at the rate or above is never turned away.

#include <chrono>
#include <cstdint>

namespace ostrel {

class RecentPace {
public:
    using Instant = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    // `piece`: the fewest bytes a piece brings, the last one of a body aside.
    RecentPace(Instant began, Duration grace, std::uint64_t least_per_second, std::uint64_t piece)
        : began_(began), last_(began), grace_(grace), least_(least_per_second), piece_(piece) {}

    void arrived(Instant now) { last_ = now; }

    // True when, at `now`, the body has come more slowly than the least rate since its last
    // piece (or its start); never before the grace has passed since the start.
    [[nodiscard]] bool too_slow(Instant now) const {
        if (now - began_ < grace_) return false;
        const double seconds = std::chrono::duration<double>(now - last_).count();
        return seconds * static_cast<double>(least_) > static_cast<double>(piece_);
    }

private:
    Instant began_;
    Instant last_;
    Duration grace_;
    std::uint64_t least_;
    std::uint64_t piece_;
};

}  // namespace ostrel
