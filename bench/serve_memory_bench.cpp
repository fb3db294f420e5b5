// What large JSON requests leave behind in the real store (over TLS on 127.0.0.1): 60 requests
// one at a time, three of every four a chunks/missing of 100,000 hashes (6.7 MB) and the
// fourth a run of 20 MB, then the store's resident memory over its idle memory, at once and
// after 30 s of rest, against the bound of 150 MiB more than idle, as a ratio.
//
//   serve_memory_bench [path to ostrel-store [requests]]   (default: the build's own program, 60)

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "../tests/support/packs.h"
#include "reader_store.h"
#include "resident.h"

using namespace ostrel;
using namespace std::chrono_literals;

namespace {

constexpr long kBoundKb = 150L * 1024;

std::string random_hashes(std::mt19937_64& rng, int count) {
    std::string out = "{\"hashes\":[";
    for (int i = 0; i < count; ++i) {
        out += i ? ",\"" : "\"";
        out += crypto::sha256_hex(std::to_string(rng()));
        out += '"';
    }
    return out + "]}";
}

void report(const char* what, long kb, long idle_kb) {
    const long over = kb - idle_kb;
    std::printf("%-44s %7.1f MiB, %6.1f MiB over idle; bound 150 MiB over idle: ratio %.2f %s\n", what, kb / 1024.0,
                over / 1024.0, static_cast<double>(over) / kBoundKb, over <= kBoundKb ? "within" : "OVER");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
    auto store = bench::start_reader_store(argc, argv);
    if (!store) return 1;
    const pid_t pid = store->process->pid();
    road::Client c(store->base, CURL_HTTP_VERSION_1_1);
    c.headers = store->headers;

    // One chunk, and the reference chunk that lists it: what every run names.
    const std::string chunk(4096, 'c');
    const auto name = crypto::sha256(chunk);
    const std::string reference(reinterpret_cast<const char*>(name.data()), name.size());
    if (auto r = c.call("POST", "/v1/packs", test::pack_body({chunk, reference})); r.status != 200) {
        std::fprintf(stderr, "upload refused: %ld %s\n", r.status, r.body.c_str());
        return 1;
    }
    const std::string key = "0123456789abcdef0123456789abcdef";
    const std::string sealed(20u << 20, 's');

    std::this_thread::sleep_for(2s);
    const long idle_kb = bench::resident_kb(pid);
    std::printf("store idle: %.1f MiB\n", idle_kb / 1024.0);

    std::mt19937_64 rng(52);
    long peak_kb = 0;
    {
        bench::Peak peak(pid);
        for (int i = 0; i < requests; ++i) {
            road::Reply r;
            if (i % 4 == 3) {
                std::string run = road::run_body(road::run_time(static_cast<std::uint64_t>(i)), key,
                                                 crypto::sha256_hex(chunk), crypto::sha256_hex(reference), 1);
                run.replace(run.rfind("\"sealed\""), 8, "\"" + sealed + "\"");
                r = c.call("POST", "/v1/sets/memory/snapshots", run, {"content-type: application/json"});
            } else {
                r = c.call("POST", "/v1/chunks/missing", random_hashes(rng, 100'000), {"content-type: application/json"});
            }
            if (r.status != 200) {
                std::fprintf(stderr, "request %d refused: %ld %.200s\n", i, r.status, r.body.c_str());
                return 1;
            }
        }
        peak_kb = peak.stop();
    }
    report(("peak during " + std::to_string(requests) + " requests").c_str(), peak_kb, idle_kb);
    std::this_thread::sleep_for(2s);
    report("2 s after the last", bench::resident_kb(pid), idle_kb);
    std::this_thread::sleep_for(28s);
    report("30 s after the last", bench::resident_kb(pid), idle_kb);
    return 0;
}
