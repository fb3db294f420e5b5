/*
 * Builds the process's spdlog loggers and, for `service run`, the sink that writes a file a day.
 * set_up_logging reads the filter, picks the console or the file sink and gives it to the loggers.
 * With the file sink a log call formats its line and queues it under queue_mutex_; the writer
 * thread takes the whole queue at a time and writes without the lock. The guard ends that thread
 * through stop(), so it has to outlive the logging.
 */
#include "main/logging.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "platform/process.h"
#include "text/unicode.h"

namespace ostrel::logs {

namespace {

using spdlog::level::level_enum;

// The module targets of the program, each with a logger of its own: "ostrel_store::" and the
// module's name, so a filter can name one module ("ostrel_store::api=debug").
constexpr std::string_view kModuleTargets[] = {
    "ostrel_store::main",     "ostrel_store::config",     "ostrel_store::store",
    "ostrel_store::pack",     "ostrel_store::accounts",   "ostrel_store::registry",
    "ostrel_store::manage",   "ostrel_store::serve",      "ostrel_store::tls",
    "ostrel_store::activity", "ostrel_store::api",        "ostrel_store::collect",
    "ostrel_store::verify",   "ostrel_store::report",     "ostrel_store::describe",
    "ostrel_store::letters",  "ostrel_store::notify",     "ostrel_store::summary",
    "ostrel_store::wording",  "ostrel_store::schedule",   "ostrel_store::time_words",
    "ostrel_store::admin",    "ostrel_store::dashboard",  "ostrel_store::unattended",
    "ostrel_store::feed",     "ostrel_store::upgrade",    "ostrel_store::apply",
    "ostrel_store::relocate", "ostrel_store::share",      "ostrel_store::records",
    "ostrel_store::db",       "ostrel_store::platform",   "ostrel_store::json",
    "ostrel_store::text",     "ostrel_store::crypto",
};

constexpr std::string_view kDefaultLoggerName = "ostrel-store";

// The level words of the lines, right-aligned to one width.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    // The default case takes error and critical alike, so both read ERROR.
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view word;
        switch (msg.level) {
        case level_enum::trace: word = "TRACE"; break;
        case level_enum::debug: word = "DEBUG"; break;
        case level_enum::info: word = " INFO"; break;
        case level_enum::warn: word = " WARN"; break;
        default: word = "ERROR"; break;
        }
        dest.append(word.data(), word.data() + word.size());
    }
    [[nodiscard]] std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

// The flag is added before the pattern is set, as set_pattern compiles with the flags known by
// then. The Z is plain text, true only because the formatter works in UTC; %^ and %$ bound the
// coloured part.
std::unique_ptr<spdlog::formatter> line_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
    f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%*%$ %n: %v");
    return f;
}

std::optional<level_enum> read_level(std::string_view word) {
    std::string w = text::ascii_lower(word);
    if (w == "trace") return level_enum::trace;
    if (w == "debug") return level_enum::debug;
    if (w == "info") return level_enum::info;
    if (w == "warn" || w == "warning") return level_enum::warn;
    if (w == "error") return level_enum::err;
    if (w == "off") return level_enum::off;
    return std::nullopt;
}

// tm_year counts from 1900 and tm_mon from 0, so 124, 4 and 1 come out as 2024-05-01.
std::string utc_day(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string file_name_of_day(std::string_view day) { return fmt::format("ostrel-store.log.{}", day); }

}  // namespace

// Targets match by their whole name, not by prefix; a name without an entry gets the general
// level.
level_enum Filter::level_of(std::string_view target) const {
    auto it = targets.find(target);
    return it == targets.end() ? level : it->second;
}

Filter default_filter() {
    Filter f;
    f.level = level_enum::info;
    f.targets.emplace(std::string(kRequestTraceTarget), level_enum::warn);
    return f;
}

// Bare and named levels are gathered apart and joined at the end, so their order does not matter:
// "debug,http=info" and "http=info,debug" both give debug everywhere but info for http. Of two
// bare levels, or two for one target, the later wins.
std::optional<Filter> parse_filter(std::string_view text) {
    if (text::is_blank(text)) return std::nullopt;
    Filter f = default_filter();
    std::optional<level_enum> bare;
    std::map<std::string, level_enum, std::less<>> named;
    while (true) {
        auto comma = text.find(',');
        std::string_view entry = text::trim(text.substr(0, comma));
        if (!entry.empty()) {
            auto eq = entry.find('=');
            if (eq == std::string_view::npos) {
                auto level = read_level(entry);
                if (!level) return std::nullopt;
                bare = level;
            } else {
                std::string_view target = text::trim(entry.substr(0, eq));
                auto level = read_level(text::trim(entry.substr(eq + 1)));
                if (target.empty() || !level) return std::nullopt;
                named[std::string(target)] = *level;
            }
        }
        // The last entry has no comma. Going on would add 1 to npos, which wraps to 0, remove
        // nothing and read the same entry for ever.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (bare) {
        f.level = *bare;
        f.targets.clear();
    }
    for (auto& [target, level] : named) f.targets[target] = level;
    return f;
}

Filter filter_from_environment() {
    if (const char* text = std::getenv(kFilterVariable)) {
        // Text that cannot be read is passed over without a word and the default filter stands.
        if (auto f = parse_filter(text)) return *f;
    }
    return default_filter();
}

bool colour_from_environment() {
    const char* no_color = std::getenv("NO_COLOR");
    return (no_color == nullptr || *no_color == '\0') && platform::standard_error_is_terminal();
}

void install_null_logger() {
    auto logger = std::make_shared<spdlog::logger>(std::string(kDefaultLoggerName),
                                                   std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(level_enum::off);
    spdlog::drop_all();
    spdlog::set_default_logger(std::move(logger));
}

void install_loggers(const std::vector<spdlog::sink_ptr>& sinks, const Filter& filter) {
    for (const auto& sink : sinks) sink->set_formatter(line_formatter());
    spdlog::drop_all();

    auto make = [&](std::string_view name) {
        auto logger = std::make_shared<spdlog::logger>(std::string(name), sinks.begin(), sinks.end());
        logger->set_level(filter.level_of(name));
        return logger;
    };
    auto fallback = make(kDefaultLoggerName);
    fallback->set_level(filter.level);
    spdlog::set_default_logger(fallback);

    std::vector<std::string> names(std::begin(kModuleTargets), std::end(kModuleTargets));
    names.emplace_back(kRequestTraceTarget);
    for (const auto& [target, level] : filter.targets) names.push_back(target);
    for (const auto& name : names) {
        // register_logger throws on a name already registered, and names can repeat: http is added
        // above and is in the default filter's targets as well.
        if (spdlog::get(name)) continue;
        spdlog::register_logger(make(name));
    }
}

spdlog::sink_ptr console_sink(bool colour) {
    return std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
        colour ? spdlog::color_mode::always : spdlog::color_mode::never);
}

std::string log_file_name(std::chrono::system_clock::time_point when) {
    return file_name_of_day(utc_day(when));
}

// --- the daily file ---------------------------------------------------------------------------

UtcDailyFileSink::UtcDailyFileSink(fs::path folder, std::size_t capacity)
    : folder_(std::move(folder)), capacity_(capacity) {}

// Today's file is opened on the caller's thread, so a failure is an error at start. From the
// thread's start until stop() has joined it, file_ and open_day_ belong to the writer.
Result<std::shared_ptr<UtcDailyFileSink>> UtcDailyFileSink::open(fs::path folder, std::size_t capacity) {
    auto sink = std::make_shared<UtcDailyFileSink>(std::move(folder), capacity);
    // The machine's clock, as spdlog stamps each line by it: the log is no data of the store's.
    std::string today = utc_day(std::chrono::system_clock::now());
    if (auto opened = sink->open_day(today); !opened) {
        return fail(fmt::format("opening {}: {}", (sink->folder_ / file_name_of_day(today)).string(),
                                std::strerror(opened.error().value())));
    }
    // The thread gets a plain pointer: a shared one would keep the sink alive until run()
    // returned, so the destructor could not be what stops it. stop() joins the thread before the
    // sink goes.
    sink->writer_ = std::thread([raw = sink.get()] {
        // Made before the stop's signals are kept from every thread: keep them from this one,
        // or a SIGTERM meant for the orderly stop would end the process here.
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        raw->run();
    });
    return sink;
}

UtcDailyFileSink::~UtcDailyFileSink() { stop(); }

platform::IoResult<void> UtcDailyFileSink::open_day(const std::string& day) {
    if (file_.is_open() && open_day_ == day) return {};
    // The old file is given up before the new one is opened. After a failure the test above does
    // not pass for the next line, even one of the same day, and the opening is tried again.
    file_ = platform::File();
    auto opened = platform::File::open_append(folder_ / file_name_of_day(day));
    if (!opened) return tl::unexpected(opened.error());
    file_ = std::move(*opened);
    open_day_ = day;
    return {};
}

// Runs with base_sink's mutex held, so one thread at a time uses formatter_. The day comes from
// the record's own time: a line stamped 23:59:59.999 goes to that day's file though the writer
// reaches it after midnight.
void UtcDailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    Line line{utc_day(msg.time), fmt::to_string(formatted)};
    {
        std::lock_guard lock(queue_mutex_);
        if (stopping_ || queue_.size() >= capacity_) {
            ++dropped_;
            return;
        }
        queue_.push_back(std::move(line));
    }
    wake_.notify_one();
}

void UtcDailyFileSink::flush_() {
    std::unique_lock lock(queue_mutex_);
    // An empty queue is not enough: run() swaps the queue out before it writes, and busy_ marks
    // that span. stopped_ ends the wait once no writer is left to signal.
    drained_.wait(lock, [&] { return (queue_.empty() && !busy_) || stopped_; });
}

void UtcDailyFileSink::run() {
    std::unique_lock lock(queue_mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // A stop is obeyed only once the queue is empty, so lines queued before it are still
        // taken.
        if (queue_.empty() && stopping_) break;
        std::deque<Line> batch;
        // Swapping takes the whole queue at once and keeps the lock short; callers fill the empty
        // queue while this batch is written.
        batch.swap(queue_);
        busy_ = true;
        lock.unlock();
        std::size_t lost = 0;
        // The lines of one day go out in one write; a failed write loses them, as the disk chose.
        std::string pending;
        auto write_out = [&] {
            if (!pending.empty() && file_.is_open()) (void)file_.write_all(pending);
            pending.clear();
        };
        for (const auto& line : batch) {
            // The gathered lines belong to the open file, so they go out before open_day() changes
            // it. With lines of 05-01, 05-01 and 05-02, the third sends the first two out in one
            // write, then opens the next file.
            if (!file_.is_open() || open_day_ != line.day) write_out();
            if (!open_day(line.day)) {
                ++lost;
                continue;
            }
            pending += line.text;
        }
        write_out();
        lock.lock();
        busy_ = false;
        dropped_ += lost;
        drained_.notify_all();
    }
    busy_ = false;
    drained_.notify_all();
}

// May be called again, as by the guard and then the destructor; a later call returns at once. The
// thread is joined before file_ is touched, since the writer uses it without a lock. writer_ is
// not joinable when open() failed before starting it.
void UtcDailyFileSink::stop() {
    {
        std::lock_guard lock(queue_mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    file_ = platform::File();
    {
        std::lock_guard lock(queue_mutex_);
        stopped_ = true;
    }
    drained_.notify_all();
}

std::size_t UtcDailyFileSink::dropped() const {
    std::lock_guard lock(queue_mutex_);
    return dropped_;
}

// --- set-up -----------------------------------------------------------------------------------

fs::path service_log_folder(const config::EffectiveSettings& s) {
    if (s.log_dir) return *s.log_dir;
    return config::home_folder(s) / "logs";
}

Result<std::optional<WriterGuard>> set_up_logging(bool service_run, const config::EffectiveSettings& s) {
    Filter filter = filter_from_environment();
    if (!service_run) {
        install_loggers({console_sink(colour_from_environment())}, filter);
        return std::optional<WriterGuard>{};
    }
    fs::path folder = service_log_folder(s);
    if (auto made = platform::make_folders(folder); !made) return fail(made.error().message());
    auto sink = UtcDailyFileSink::open(folder);
    if (!sink) return tl::unexpected(sink.error());
    install_loggers({*sink}, filter);
    // The loggers hold the sink as well, so it is the guard's stop(), not the sink's destruction,
    // that gets the queue written out.
    return std::optional<WriterGuard>(WriterGuard(*sink));
}

}  // namespace ostrel::logs
