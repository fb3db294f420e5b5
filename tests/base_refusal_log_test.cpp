// Refusals logged at a bounded pace: the first of a kind from an address, then a summary a
// minute, and a few lines a second store-wide.
#include "base/refusal_log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>
#include <vector>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

struct Caught {
    std::ostringstream out;
    std::shared_ptr<spdlog::logger> log;
    Caught() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
        sink->set_pattern("%l %v");
        log = std::make_shared<spdlog::logger>("refusals", sink);
        log->set_level(spdlog::level::debug);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> v;
        std::istringstream in(out.str());
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
};

TEST(RefusalLog, TheFirstOfAKindThenASummaryAMinute) {
    ManualClock clock(1'766'000'000);
    RefusalLog r(clock);
    Caught c;
    for (int i = 0; i < 2000; ++i) r.write(c.log, spdlog::level::err, "503 busy", "192.0.2.1", "503 busy line");
    // Another address, and another level, each have a first line of their own.
    r.write(c.log, spdlog::level::err, "503 busy", "192.0.2.2", "503 busy line from two");
    r.write(c.log, spdlog::level::info, "503 busy", "192.0.2.1", "the same at info");
    EXPECT_EQ(c.lines(), (std::vector<std::string>{"error 503 busy line", "error 503 busy line from two",
                                                   "info the same at info"}));
    clock.advance(RefusalLog::kSummaryEvery);
    r.write(c.log, spdlog::level::err, "503 busy", "192.0.2.1", "503 busy line");
    ASSERT_EQ(c.lines().size(), 4u);
    EXPECT_EQ(c.lines()[3], "error 2000 more refusals like it from 192.0.2.1 since 2025-12-17 19:33:20 UTC");
    // Quiet again until the next minute.
    r.write(c.log, spdlog::level::err, "503 busy", "192.0.2.1", "503 busy line");
    EXPECT_EQ(c.lines().size(), 4u);
}

TEST(RefusalLog, AFewLinesASecondStoreWide) {
    ManualClock clock(1'766'000'000);
    RefusalLog r(clock);
    Caught c;
    for (int i = 0; i < 600; ++i)
        r.write(c.log, spdlog::level::err, "503 busy", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                "503 busy line");
    EXPECT_EQ(c.lines().size(), RefusalLog::kLinesPerSecond);
    // What was held back is told with the next one after the minute.
    clock.advance(RefusalLog::kSummaryEvery);
    r.write(c.log, spdlog::level::err, "503 busy", "10.0.2.99", "503 busy line");
    ASSERT_EQ(c.lines().size(), RefusalLog::kLinesPerSecond + 1);
    EXPECT_EQ(c.lines().back(), "error 2 more refusals like it from 10.0.2.99 since 2025-12-17 19:33:20 UTC");
}

}  // namespace
}  // namespace ostrel
