#pragma once
// Logging set-up: one logger per module target, a filter from the environment, and either the
// console (standard error, so that a command's own output on standard output stays clean, JSON
// included) or, under `service run`, a file a day named by the UTC date of its lines and
// written by a background thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/sinks/base_sink.h>

#include "base/error.h"
#include "config/effective.h"
#include "platform/files.h"

namespace ostrel::logs {

namespace fs = std::filesystem;

// The environment variable the filter is read from.
inline constexpr const char* kFilterVariable = "SPDLOG_LEVEL";
// The target of the HTTP serving stack's request trace.
inline constexpr std::string_view kRequestTraceTarget = "http";

// Which records are shown: a level for every target, and levels for named targets.
struct Filter {
    spdlog::level::level_enum level = spdlog::level::info;
    std::map<std::string, spdlog::level::level_enum, std::less<>> targets;

    [[nodiscard]] spdlog::level::level_enum level_of(std::string_view target) const;
};

// The store's own records from INFO up, the request trace from WARN up.
[[nodiscard]] Filter default_filter();

// Reads a filter written as comma-separated entries, each a level ("debug") or a target and a
// level ("serve=debug", "http=info"); levels are trace, debug, info, warn, error and off, in
// any case. A bare level sets every target, the request trace with them; without one, the
// default filter's levels stand where the text names no target. None when the text is blank
// or any entry cannot be read.
[[nodiscard]] std::optional<Filter> parse_filter(std::string_view text);

// The filter from the environment, else the default one.
[[nodiscard]] Filter filter_from_environment();

// Whether console lines are coloured: only on a terminal, and not when NO_COLOR is set to
// something. A file, a pipe or the journal gets none.
[[nodiscard]] bool colour_from_environment();

// Puts a logger that drops everything in place of the default one, so that records made
// before logging is set up go nowhere. The first thing the program does.
void install_null_logger();

// Installs the process's loggers: the default one and one per module target, writing to
// `sinks` and filtered by `filter`. Lines read "2024-05-01T09:30:00.123Z  INFO ostrel_store::serve: text",
// the time in UTC.
void install_loggers(const std::vector<spdlog::sink_ptr>& sinks, const Filter& filter);

// The console's sink: standard error, coloured or not.
[[nodiscard]] spdlog::sink_ptr console_sink(bool colour);

// The name of the log file of a UTC day: "ostrel-store.log.2024-05-01".
[[nodiscard]] std::string log_file_name(std::chrono::system_clock::time_point when);

// Writes each line to the file of its own UTC day in one folder, through a queue of at most
// `capacity` lines and a thread of its own; a line that finds the queue full is dropped, so a
// log call never waits for the disk. A file that cannot be opened loses its lines, and the
// next line tries again.
class UtcDailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    static constexpr std::size_t kQueueLines = 128'000;

    // Opens today's file; an error when it cannot be opened.
    [[nodiscard]] static Result<std::shared_ptr<UtcDailyFileSink>> open(
        fs::path folder, std::size_t capacity = kQueueLines);
    ~UtcDailyFileSink() override;

    // Writes out what is queued and stops the thread; lines after it are dropped.
    void stop();
    // Lines dropped because the queue was full or their file could not be opened.
    [[nodiscard]] std::size_t dropped() const;

    UtcDailyFileSink(fs::path folder, std::size_t capacity);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    struct Line {
        std::string day;  // "2024-05-01"
        std::string text;
    };
    void run();
    platform::IoResult<void> open_day(const std::string& day);

    fs::path folder_;
    std::size_t capacity_;
    mutable std::mutex queue_mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<Line> queue_;
    bool stopping_ = false;
    bool stopped_ = false;
    bool busy_ = false;
    std::size_t dropped_ = 0;
    // Touched by the writer thread only (and by open() before it starts).
    std::string open_day_;
    platform::File file_;
    std::thread writer_;
};

// While it lives the daily file's writer runs; dropping it writes out what is queued.
class WriterGuard {
public:
    explicit WriterGuard(std::shared_ptr<UtcDailyFileSink> sink) : sink_(std::move(sink)) {}
    WriterGuard(WriterGuard&&) noexcept = default;
    WriterGuard& operator=(WriterGuard&&) noexcept = default;
    ~WriterGuard() {
        if (sink_) sink_->stop();
    }

private:
    std::shared_ptr<UtcDailyFileSink> sink_;
};

// `store.log_dir` in effect, else "logs" in the home folder.
[[nodiscard]] fs::path service_log_folder(const config::EffectiveSettings& s);

// Console logging for every run but `service run`, which logs to a file a day in the service
// log folder (made when missing) and answers the writer's guard.
[[nodiscard]] Result<std::optional<WriterGuard>> set_up_logging(bool service_run,
                                                                const config::EffectiveSettings& s);

}  // namespace ostrel::logs
