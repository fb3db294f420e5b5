// Small requests through the real store: h2load against GET /v1/ping over TLS, with HTTP/2
// (many streams on a few connections) and HTTP/1.1 (many keep-alive connections), beside
// nghttpd serving a small static file on this machine in the same run. Prints requests per
// second and p99 latency for each, the store's rate as a ratio of nghttpd's (nghttpd serves
// HTTP/2 only, so HTTP/1.1 has no peer), and the store's resident memory when idle against its
// 30 MB limit.
//
//   serve_ping_bench [requests]      (needs h2load and nghttpd: nghttp2-client, -server)

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "peers.h"

namespace fs = std::filesystem;
using namespace ostrel::bench;

namespace {

H2loadFigures ping_load(const std::string& url, bool h1, long requests, const fs::path& dir) {
    return h2load(std::string(h1 ? "--h1 -c 64 -m 1" : "-c 4 -m 64") + " -t 2 -n " + std::to_string(requests) +
                      " '" + url + "'",
                  dir);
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
    H2loadFigures store_h2 = ping_load(store_url, false, requests, dir);
    H2loadFigures peer_h2 = ping_load(peer_url, false, requests, dir);
    H2loadFigures store_h1 = ping_load(store_url, true, requests / 2, dir);
    stop(peer);
    stop(store);

    auto row = [](const char* what, const H2loadFigures& f) {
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
