// Small requests through the real store: h2load against GET /v1/ping over TLS, with HTTP/2
// (many streams on a few connections) and HTTP/1.1 (many keep-alive connections), beside
// nghttpd serving a small static file on this machine in the same run. Prints requests per
// second and p99 latency for each, the store's rate as a ratio of nghttpd's (nghttpd serves
// HTTP/2 only, so HTTP/1.1 has no peer), and the store's resident memory when idle against its
// 30 MB limit.
//
//   serve_ping_bench [requests]      (needs h2load and nghttpd: nghttp2-client, -server)

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

pid_t start(std::vector<std::string> args, const fs::path& err) {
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

void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

int free_port() {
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

bool wait_for(const fs::path& file, const std::string& part) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (read_all(file).find(part) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

struct Figures {
    double rps = 0;
    double p99_ms = 0;
    long failed = -1;
};

// One h2load run; its per-request log gives the p99.
Figures h2load(const std::string& url, bool h1, long requests, const fs::path& dir) {
    const fs::path log = dir / "h2load.log", out = dir / "h2load.out";
    std::string cmd = "h2load " + std::string(h1 ? "--h1 -c 64 -m 1" : "-c 4 -m 64") + " -t 2 -n " +
                      std::to_string(requests) + " --log-file='" + log.string() + "' '" + url + "' > '" +
                      out.string() + "' 2>&1";
    Figures f;
    std::error_code ec;
    fs::remove(log, ec);
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "h2load failed:\n%s\n", read_all(out).c_str());
        return f;
    }
    std::string text = read_all(out);
    std::smatch m;
    if (std::regex_search(text, m, std::regex("finished in [^,]+, ([0-9.]+) req/s"))) f.rps = std::stod(m[1]);
    if (std::regex_search(text, m, std::regex("requests: [0-9]+ total, [0-9]+ started, [0-9]+ done, [0-9]+ "
                                              "succeeded, ([0-9]+) failed"))) {
        f.failed = std::stol(m[1]);
    }
    std::vector<long> durations;
    std::ifstream in(log);
    long start = 0, status = 0, us = 0;
    while (in >> start >> status >> us) durations.push_back(us);
    if (!durations.empty()) {
        std::sort(durations.begin(), durations.end());
        f.p99_ms = static_cast<double>(durations[durations.size() * 99 / 100]) / 1000.0;
    }
    return f;
}

long resident_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const long requests = argc > 1 ? std::atol(argv[1]) : 200'000;
    const fs::path exe = fs::canonical("/proc/self/exe").parent_path().parent_path() / "src/main/ostrel-store";
    const fs::path dir = fs::temp_directory_path() / ("ostrel-ping-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "static" / "v1");
    std::ofstream(dir / "accounts.json") << R"({"credentials": []})";
    std::ofstream(dir / "static" / "v1" / "ping") << "ostrel-store";

    const int store_port = free_port();
    pid_t store = start({exe.string(), "--no-config", "--root", (dir / "root").string(), "--accounts",
                         (dir / "accounts.json").string(), "--listen", "127.0.0.1:" + std::to_string(store_port)},
                        dir / "store.err");
    if (!wait_for(dir / "store.err", "with TLS")) {
        std::fprintf(stderr, "the store did not start:\n%s\n", read_all(dir / "store.err").c_str());
        stop(store);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long idle_kb = resident_kb(store);

    const int peer_port = free_port();
    pid_t peer = start({"nghttpd", "-d", (dir / "static").string(), std::to_string(peer_port),
                        (dir / "root/tls/key.pem").string(), (dir / "root/tls/certificate.pem").string()},
                       dir / "nghttpd.err");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const std::string store_url = "https://127.0.0.1:" + std::to_string(store_port) + "/v1/ping";
    const std::string peer_url = "https://127.0.0.1:" + std::to_string(peer_port) + "/v1/ping";
    Figures store_h2 = h2load(store_url, false, requests, dir);
    Figures peer_h2 = h2load(peer_url, false, requests, dir);
    Figures store_h1 = h2load(store_url, true, requests / 2, dir);
    stop(peer);
    stop(store);

    auto row = [](const char* what, const Figures& f) {
        std::printf("%-34s %10.0f req/s   p99 %7.3f ms   failed %ld\n", what, f.rps, f.p99_ms, f.failed);
    };
    row("store  HTTP/2 TLS /v1/ping", store_h2);
    row("nghttpd HTTP/2 TLS static file", peer_h2);
    row("store  HTTP/1.1 TLS /v1/ping", store_h1);
    std::printf("HTTP/2 rate, store over nghttpd:   %.2f (aim: at least 0.50)\n",
                peer_h2.rps > 0 ? store_h2.rps / peer_h2.rps : 0.0);
    std::printf("store resident when idle:          %.1f MB of 30 MB (%.2f)\n", idle_kb / 1024.0,
                idle_kb / 1024.0 / 30.0);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
