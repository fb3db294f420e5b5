#pragma once
// A process's resident memory, read from /proc: now, and the most seen while something runs.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace ostrel::bench {

inline long resident_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// The most resident memory seen while it runs.
class Peak {
public:
    explicit Peak(pid_t pid) : pid_(pid), thread_([this] {
        while (!done_) {
            long kb = resident_kb(pid_);
            if (kb > peak_) peak_ = kb;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }) {}
    ~Peak() { stop(); }
    long stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    pid_t pid_;
    std::atomic<bool> done_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

}  // namespace ostrel::bench
