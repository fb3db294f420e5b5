#pragma once
// Refusals are logged at a bounded pace, whatever pace they are asked at. The first refusal
// of a kind from an address at its level is written; the rest of that minute are counted and
// told in one summary line ("{n} more refusals like it from {address} since {time}"), written
// with the next one of them after the minute. Store-wide, at most a few refusal lines a second
// are written; what is over is counted into the summaries. So a peer that is refused as fast
// as it can ask grows the log by a line a minute, not a line a request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <spdlog/logger.h>

#include "base/clock.h"

namespace ostrel {

class RefusalLog {
public:
    static constexpr std::chrono::seconds kSummaryEvery{60};
    static constexpr std::uint32_t kLinesPerSecond = 5;
    // Kinds and addresses remembered at once; when full, those quiet longest are forgotten.
    static constexpr std::size_t kMostKeys = 10'000;

    explicit RefusalLog(const Clock& clock = SystemClock::instance()) : clock_(clock) {}
    RefusalLog(const RefusalLog&) = delete;
    RefusalLog& operator=(const RefusalLog&) = delete;

    // Writes `line` to `log` at `level`, or counts it for the kind's summary.
    void write(const std::shared_ptr<spdlog::logger>& log, spdlog::level::level_enum level, std::string_view kind,
               std::string_view address, const std::string& line);

private:
    struct Kind {
        std::chrono::steady_clock::time_point window{};   // when the kind's minute began
        std::chrono::system_clock::time_point since{};    // the first refusal counted in it
        std::uint64_t more = 0;                           // refusals counted, not written
    };
    bool take_line(std::chrono::steady_clock::time_point now);

    const Clock& clock_;
    std::mutex mutex_;  // "refusal log lock": held for the counts only, not while writing
    std::unordered_map<std::string, Kind> kinds_;
    std::chrono::steady_clock::time_point second_{};
    std::uint32_t lines_this_second_ = 0;
};

// The one store-wide refusal log.
[[nodiscard]] RefusalLog& refusal_log();

}  // namespace ostrel
