// Hostile clients against the real store over TLS on 127.0.0.1, with the store's resident
// memory printed against its bound at each step: packs admitted in flight (none here) plus
// 512 KiB a connection plus 64 MiB, over the store's resident memory when idle.
//   1. ten unauthenticated 200 MiB bodies, sent chunked to POST /v1/enroll at once;
//   2. 1,000 stalled HTTP/2 answers (10 connections of 100 streams asking for 4 MiB chunks and
//      granting no window), held until the store cuts them;
//   3. four rounds of 100 stalled answers whose connection then goes away;
//   4. four rounds of 200 ordinary HTTP/2 reads of 4 MiB chunks;
// and the memory once every client has gone.
//
//   serve_hostile_bench [path to ostrel-store [rounds]]   (default: the build's own program, 4)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/h2_raw.h"
#include "reader_store.h"

namespace fs = std::filesystem;
using namespace ostrel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kChunk = 4u << 20;
constexpr int kChunks = 8;

long resident_kb(pid_t pid) {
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
            std::this_thread::sleep_for(20ms);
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

long idle_kb = 0;

void report(const char* what, long kb, int connections) {
    const long bound = idle_kb + connections * 512L + 64L * 1024;
    std::printf("%-58s %7.1f MiB  bound %7.1f MiB  %s\n", what, kb / 1024.0, bound / 1024.0,
                kb <= bound ? "within" : "OVER");
    std::fflush(stdout);
}

struct Upload {
    std::uint64_t left;
};

size_t feed(char* out, size_t size, size_t n, void* user) {
    auto* u = static_cast<Upload*>(user);
    size_t give = std::min<std::uint64_t>(u->left, size * n);
    std::memset(out, '{', give);
    u->left -= give;
    return give;
}
size_t drop(char*, size_t size, size_t n, void*) { return size * n; }

// A 200 MiB body sent chunked, with no credential: the status answered.
long unauthenticated_body(const std::string& base) {
    CURL* c = curl_easy_init();
    Upload u{200u << 20};
    curl_easy_setopt(c, CURLOPT_URL, (base + "/v1/enroll").c_str());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &feed);
    curl_easy_setopt(c, CURLOPT_READDATA, &u);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &drop);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
    curl_slist* list = curl_slist_append(nullptr, "Transfer-Encoding: chunked");
    list = curl_slist_append(list, "Content-Type: application/json");
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
    auto store = bench::start_reader_store(argc, argv);
    if (!store) return 1;
    const std::string& base = store->base;
    const pid_t pid = store->process->pid();
    const int port = std::stoi(base.substr(base.rfind(':') + 1));
    road::Client c(base, CURL_HTTP_VERSION_1_1);
    c.headers = store->headers;
    const std::string& credential = store->credential;
    const auto chunks = bench::random_chunks(kChunks * kChunk, kChunk);
    std::vector<std::string> hashes;
    for (const auto& chunk : chunks) hashes.push_back(crypto::sha256_hex(chunk));
    if (auto r = c.call("POST", "/v1/packs", test::pack_body(chunks)); r.status != 200) {
        std::fprintf(stderr, "upload refused: %ld %s\n", r.status, r.body.c_str());
        return 1;
    }
    const std::vector<std::pair<std::string, std::string>> h2_headers = {{"authorization", "Bearer " + credential},
                                                                         {"x-ostrel-version", "1.0.19"}};
    std::this_thread::sleep_for(2s);
    idle_kb = resident_kb(pid);
    std::printf("store idle after an upload of %d chunks of 4 MiB: %.1f MiB\n", kChunks, idle_kb / 1024.0);

    {  // 1.
        Peak peak(pid);
        std::vector<std::thread> senders;
        std::atomic<int> refused{0};
        for (int i = 0; i < 10; ++i)
            senders.emplace_back([&] {
                if (unauthenticated_body(base) == 413) ++refused;
            });
        for (auto& t : senders) t.join();
        report(("ten 200 MiB bodies, unauthenticated (" + std::to_string(refused.load()) + " refused 413), peak")
                   .c_str(),
               peak.stop(), 10);
    }

    {  // 2.
        Peak peak(pid);
        std::vector<std::unique_ptr<test::RawH2>> clients;
        for (int i = 0; i < 10; ++i) {
            clients.push_back(std::make_unique<test::RawH2>(port, 0));
            for (int s = 0; s < 100; ++s) clients.back()->get("/v1/chunks/" + hashes[s % kChunks], h2_headers);
        }
        // Pumps every client until `count` of them reaches 1,000 or the time is up.
        const auto began = Clock::now();
        auto pump_until = [&](int test::RawH2::*count, std::chrono::seconds limit) {
            int total = 0;
            while (Clock::now() - began < limit) {
                total = 0;
                for (auto& cl : clients) {
                    cl->pump(10ms);
                    total += (*cl).*count;
                }
                if (total == 1000) break;
            }
            return total;
        };
        const int answers = pump_until(&test::RawH2::answers, 30s);
        report(("1,000 stalled HTTP/2 answers (" + std::to_string(answers) + " heads came), peak").c_str(),
               peak.stop(), 10);
        const int cut = pump_until(&test::RawH2::cancelled, 150s);
        std::printf("  the store cut %d of them within %.0f s of their asking\n", cut,
                    std::chrono::duration<double>(Clock::now() - began).count());
        report("  after they were cut, the clients still connected", resident_kb(pid), 10);
    }

    for (int round = 1; round <= rounds; ++round) {  // 3.
        test::RawH2 stalled(port, 0);
        for (int s = 0; s < 100; ++s) stalled.get("/v1/chunks/" + hashes[s % kChunks], h2_headers);
        const auto began = Clock::now();
        while (stalled.answers < 100 && Clock::now() - began < 30s) stalled.pump(10ms);
        stalled.close();
        std::this_thread::sleep_for(500ms);
        report(("round " + std::to_string(round) + ": 100 stalled answers, connection gone").c_str(),
               resident_kb(pid), 0);
    }

    {  // 4.
        road::Client reader(base, CURL_HTTP_VERSION_2TLS);
        reader.headers = c.headers;
        for (int round = 1; round <= rounds; ++round) {
            int failed = 0;
            for (int i = 0; i < 200; ++i)
                if (reader.get("/v1/chunks/" + hashes[i % kChunks]).status != 200) ++failed;
            report(("round " + std::to_string(round) + ": 200 HTTP/2 reads of 4 MiB" +
                    (failed ? " (" + std::to_string(failed) + " failed)" : std::string()))
                       .c_str(),
                   resident_kb(pid), 1);
        }
    }

    std::this_thread::sleep_for(2s);
    report("every client gone", resident_kb(pid), 0);
    return 0;
}
