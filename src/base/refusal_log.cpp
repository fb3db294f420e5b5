/*
 * Thins a stream of refusals by counting them under one lock and logging once the lock is
 * released. Each write looks up the entry for its level, kind and address: a new entry asks
 * take_line for a line at once, a known one only when its window is over. What gets no line stays
 * in the entry's count for a later summary.
 */
#include "base/refusal_log.h"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace ostrel {

bool RefusalLog::take_line(std::chrono::steady_clock::time_point now) {
    if (now - second_ >= std::chrono::seconds(1)) {
        second_ = now;
        lines_this_second_ = 0;
    }
    if (lines_this_second_ >= kLinesPerSecond) return false;
    ++lines_this_second_;
    return true;
}

void RefusalLog::write(const std::shared_ptr<spdlog::logger>& log, spdlog::level::level_enum level,
                       std::string_view kind, std::string_view address, const std::string& line) {
    if (!log->should_log(level)) return;
    std::string key = fmt::format("{}\x1f{}\x1f{}", static_cast<int>(level), kind, address);
    const auto now = clock_.steady_now();
    std::string summary;
    bool write_line = false;
    {
        std::lock_guard lock(mutex_);
        auto it = kinds_.find(key);
        if (it == kinds_.end()) {
            if (kinds_.size() >= kMostKeys)
                std::erase_if(kinds_, [&](const auto& kv) { return now - kv.second.window >= kSummaryEvery; });
            if (kinds_.size() >= kMostKeys) kinds_.clear();  // a flood of new addresses: start again
            it = kinds_.emplace(std::move(key), Kind{}).first;
            it->second.window = now;
            write_line = take_line(now);
            if (!write_line) {
                // Held back by the pace, so this first refusal opens the count itself.
                it->second.more = 1;
                it->second.since = clock_.wall_now();
            }
        } else {
            Kind& k = it->second;
            if (k.more == 0) k.since = clock_.wall_now();
            ++k.more;
            // The window is tested first because take_line uses up one of the second's lines when
            // it agrees. The present refusal is already counted: after one written and seven
            // counted, this one makes the summary say 8.
            if (now - k.window >= kSummaryEvery && take_line(now)) {
                const std::time_t t = std::chrono::system_clock::to_time_t(k.since);
                summary = fmt::format("{} more refusal{} like it from {} since {:%Y-%m-%d %H:%M:%S} UTC", k.more,
                                      k.more == 1 ? "" : "s", address, fmt::gmtime(t));
                k.more = 0;
                k.window = now;
            }
        }
    }
    if (write_line) log->log(level, "{}", line);
    if (!summary.empty()) log->log(level, "{}", summary);
}

RefusalLog& refusal_log() {
    static RefusalLog log;
    return log;
}

}  // namespace ostrel
