#pragma once
// What a module logs while a test runs, caught by target ("serve", "activity").

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::test {

class LogCatcher {
public:
    explicit LogCatcher(std::string target)
        : target_(std::move(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(500)) {
        spdlog::drop(target_);
        auto logger = std::make_shared<spdlog::logger>(target_, sink_);
        logger->set_pattern("%l %v");
        logger->set_level(spdlog::level::debug);
        spdlog::register_logger(logger);
    }
    ~LogCatcher() { spdlog::drop(target_); }
    LogCatcher(const LogCatcher&) = delete;
    LogCatcher& operator=(const LogCatcher&) = delete;

    // Every line so far, each "level text" without its line end.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (auto l : sink_->last_formatted()) {
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            out.push_back(std::move(l));
        }
        return out;
    }
    // The lines since the last take.
    std::vector<std::string> take() {
        auto all = lines();
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end());
        seen_ = all.size();
        return fresh;
    }
    // Every line so far, each ended by "\n".
    std::string text() const {
        std::string all;
        for (const auto& l : lines()) all += l + "\n";
        return all;
    }
    bool wait_for(const std::string& part, std::chrono::seconds limit = std::chrono::seconds(30)) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (text().find(part) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    std::string target_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::size_t seen_ = 0;
};

}  // namespace ostrel::test
