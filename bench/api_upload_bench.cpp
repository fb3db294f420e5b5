// Pack uploads through the real program over TLS: unique 16 MiB packs of 1 MiB chunks sent
// by 1, 4 and 16 computers at once, over HTTP/2 and HTTP/1.1, from computers of one account
// and of separate accounts. Each line prints MB/s, p50 and p99 of one upload, and the store's
// peak resident memory beside its bound (the packs in flight plus 64 MiB), and beside it the
// speed of parse_pack and store_pack called directly on the same packs, in the same run, with
// as many threads: the ratio is the network's speed over the direct one.
//
//   api_upload_bench [path to ostrel-store]    (default: the build's own program)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../tests/support/road.h"
#include "bench_support.h"
#include "crypto/crypto.h"
#include "pack/pack.h"
#include "store/store.h"

namespace fs = std::filesystem;
using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kPack = 16 << 20;

// Packs whose every chunk is new: a counter stamped into the first bytes of each.
struct PackMaker {
    std::vector<std::string> chunks = bench::random_chunks(kPack, kChunk);
    std::uint64_t turn = 0;
    std::string next() {
        for (auto& c : chunks) {
            ++turn;
            std::memcpy(c.data(), &turn, sizeof turn);
        }
        return test::pack_body(chunks);
    }
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

struct Computer {
    std::string account;
    std::string credential;
};

// parse_pack and store_pack called directly, `threads` at once, each into its own account
// or all into one: MB/s.
double direct_speed(const std::vector<std::vector<std::string>>& packs, bool separate) {
    static int round = 0;
    fs::path root = bench::scratch() / ("direct-" + std::to_string(++round));
    fs::create_directories(root);
    auto store = open_root(root, false);
    if (!store) std::abort();
    std::vector<std::shared_ptr<AccountStore>> accounts;
    for (std::size_t i = 0; i < packs.size(); ++i) {
        auto a = store->open_account(separate ? "a" + std::to_string(i) : std::string("one"));
        if (!a) std::abort();
        accounts.push_back(*a);
    }
    std::size_t bytes = 0;
    for (const auto& p : packs)
        for (const auto& b : p) bytes += b.size();
    auto started = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < packs.size(); ++i) {
        threads.emplace_back([&, i] {
            for (const auto& body : packs[i]) {
                auto parsed = parse_pack(body);
                if (!parsed) std::abort();
                for (;;) {
                    auto stored = store_pack(*accounts[i], *parsed, std::nullopt);
                    if (stored) break;
                    if (stored.error().kind() != StoreError::Kind::GateHeld) std::abort();
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    return bytes / seconds_since(started) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    // The build's own program lies at src/main/ostrel-store beside this bench/ folder.
    const std::string binary =
        argc > 1 ? argv[1] : (fs::canonical("/proc/self/exe").parent_path().parent_path() / "src/main/ostrel-store").string();
    const fs::path dir = bench::scratch();
    constexpr int kComputers = 16;

    // Accounts signed in to with enrollment tokens: "one" for sixteen computers, and
    // "s0".."s15" for one computer each.
    std::string credentials = "{\"credentials\": [{\"account\": \"one\", \"token_sha256\": \"" +
                              crypto::sha256_hex("tok-one") + "\"}";
    for (int i = 0; i < kComputers; ++i)
        credentials += ", {\"account\": \"s" + std::to_string(i) + "\", \"token_sha256\": \"" +
                       crypto::sha256_hex("tok-s" + std::to_string(i)) + "\"}";
    std::ofstream(dir / "accounts.json") << credentials << "]}";

    PackMaker maker;
    std::printf("%-9s %-8s %5s %9s %9s %9s %10s %10s %10s %7s\n", "accounts", "http", "at", "MB/s", "p50 ms",
                "p99 ms", "peak MiB", "bound MiB", "direct", "ratio");
    for (bool apart : {false, true}) {
        for (long version : {CURL_HTTP_VERSION_2TLS, CURL_HTTP_VERSION_1_1}) {
            for (int at : {1, 4, 16}) {
                const int each = at == 1 ? 3 : 1;
                std::vector<std::vector<std::string>> packs(at);
                for (auto& p : packs)
                    for (int k = 0; k < each; ++k) p.push_back(maker.next());

                // A store of its own for each line, so that its peak memory is this line's.
                road::StoreProcess store(binary, dir, {"--uploads", "32", "--writers", "32", "--max-pack-mb", "32"});
                const std::string base = store.wait_listening();
                if (base.empty()) {
                    std::fprintf(stderr, "the store did not start:\n%s", store.err().c_str());
                    return 1;
                }
                std::vector<Computer> computers;
                {
                    road::Client c(base, CURL_HTTP_VERSION_2TLS);
                    for (int i = 0; i < at; ++i) {
                        std::string account = apart ? "s" + std::to_string(i) : std::string("one");
                        computers.push_back(
                            {account, road::enrol(c, account, "tok-" + account, "computer " + std::to_string(i)).second});
                    }
                }
                std::vector<std::vector<double>> took(at);
                std::vector<int> failed(at, 0);
                auto started = Clock::now();
                std::vector<std::thread> threads;
                for (int i = 0; i < at; ++i) {
                    threads.emplace_back([&, i] {
                        road::Client c(base, version);
                        const Computer& me = computers[i];
                        c.headers = {"authorization: Bearer " + me.credential, "x-ostrel-version: 1.0.19"};
                        for (const auto& body : packs[i]) {
                            auto t = Clock::now();
                            auto r = c.call("POST", "/v1/packs", body, {"content-type: application/octet-stream"});
                            took[i].push_back(seconds_since(t) * 1000);
                            if (r.status != 200) ++failed[i];
                        }
                    });
                }
                for (auto& t : threads) t.join();
                const double elapsed = seconds_since(started);
                std::vector<double> all;
                for (const auto& t : took) all.insert(all.end(), t.begin(), t.end());
                int failures = 0;
                for (int f : failed) failures += f;
                const double bytes = static_cast<double>(at) * each * (kPack + 0.0);
                const double speed = bytes / elapsed / 1e6;
                const double direct = direct_speed(packs, apart);
                std::printf("%-9s %-8s %5d %9.0f %9.0f %9.0f %10.0f %10.0f %10.0f %7.2f%s\n",
                            apart ? "separate" : "one", version == CURL_HTTP_VERSION_2TLS ? "HTTP/2" : "HTTP/1.1",
                            at, speed, percentile(all, 0.5), percentile(all, 0.99),
                            store.peak_rss() / 1048576.0, at * (kPack / 1048576.0) + 64, direct, speed / direct,
                            failures ? fmt::format("  ({} refused)", failures).c_str() : "");
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
