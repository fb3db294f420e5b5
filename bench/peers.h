#pragma once
// What the benchmarks against outside programs share: starting and stopping a peer process,
// a free port, one h2load run read back, and a figure's spread over several runs.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::bench {

inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts `args` (looked up on PATH) with its output in `err`.
inline pid_t start(std::vector<std::string> args, const std::filesystem::path& err) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        ::dup2(fd, 1);
        ::setenv("NO_COLOR", "1", 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

inline void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Waits up to 20 s for something to listen on the loopback port.
inline bool wait_port(int port) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Waits up to 20 s for `part` to appear in `file`.
inline bool wait_for(const std::filesystem::path& file, const std::string& part) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (read_all(file).find(part) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

struct H2loadFigures {
    double rps = 0;
    double p99_ms = 0;
    long failed = -1;
};

// One h2load run with `options` (the load, headers, and the URIs or an -i file); its
// per-request log gives the p99.
inline H2loadFigures h2load(const std::string& options, const std::filesystem::path& dir) {
    const std::filesystem::path log = dir / "h2load.log", out = dir / "h2load.out";
    std::string cmd = "h2load " + options + " --log-file='" + log.string() + "' > '" + out.string() + "' 2>&1";
    H2loadFigures f;
    std::error_code ec;
    std::filesystem::remove(log, ec);
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "h2load failed:\n%s\n", read_all(out).c_str());
        return f;
    }
    std::string text = read_all(out);
    std::smatch m;
    if (std::regex_search(text, m, std::regex("finished in [^,]+, ([0-9.]+) req/s"))) f.rps = std::stod(m[1]);
    if (std::regex_search(text, m, std::regex("requests: [0-9]+ total, [0-9]+ started, [0-9]+ done, [0-9]+ "
                                              "succeeded, ([0-9]+) failed")))
        f.failed = std::stol(m[1]);
    if (std::regex_search(text, m, std::regex("status codes: [0-9]+ 2xx, ([0-9]+) 3xx, ([0-9]+) 4xx, ([0-9]+) 5xx")))
        f.failed += std::stol(m[1]) + std::stol(m[2]) + std::stol(m[3]);
    std::vector<long> durations;
    std::ifstream in(log);
    long started = 0, status = 0, us = 0;
    while (in >> started >> status >> us) durations.push_back(us);
    if (!durations.empty()) {
        std::sort(durations.begin(), durations.end());
        f.p99_ms = static_cast<double>(durations[durations.size() * 99 / 100]) / 1000.0;
    }
    return f;
}

// The least, middle and greatest of a figure's runs.
struct Spread {
    double min = 0, median = 0, max = 0;
};

inline Spread spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace ostrel::bench
