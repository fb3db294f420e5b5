// Pack uploads through the real program over TLS, beside the disk's own limit measured in the
// same run. Each run sends 32 unique packs of 16 MiB from 8 computers at once, either all of
// one account or of 8 accounts, with 1 MiB or 64 KiB chunks, over HTTP/2 or HTTP/1.1, to a
// store started with `--writers N`. The limit is N plain threads doing to packs of the same
// kind, on the same disk, what storing one must: SHA-256 of each chunk, write, fsync, rename and
// a flush of the folder; it runs just before each run of the store. Each line prints MB/s, the
// limit's MB/s and their ratio run by run (min / median / max of the runs), the p50 and p99
// of one upload, the store's peak resident memory beside its bound (the packs in flight plus
// 64 MiB), and the answers of 503 "busy" that made a computer send its pack again.
//
//   api_upload_bench [--writers N] [--runs R] [--chunk-kib 1024|64] [--accounts 1|8] [--http 2|1.1]
//                    [path to ostrel-store]
//   (default: 8 writers, 3 runs, every line, the build's own program)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/road.h"
#include "bench_support.h"
#include "crypto/crypto.h"
#include "peers.h"

namespace fs = std::filesystem;
using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPack = 16 << 20;
constexpr int kPacks = 32;
constexpr int kComputers = 8;

// Packs whose every chunk is new: a counter stamped into the first bytes of each.
struct PackMaker {
    explicit PackMaker(std::size_t chunk) : chunks(bench::random_chunks(kPack, chunk)) {}
    std::vector<std::string> chunks;
    static inline std::uint64_t turn = 0;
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

void check(bool ok, const char* what) {
    if (ok) return;
    std::perror(what);
    std::abort();
}

// The durable-write limit: `writers` threads taking the packs in turn, each hashing the pack's
// chunks, writing it under a temporary name, flushing it, naming it and flushing the folder.
// MB/s.
double limit_speed(const std::vector<std::string>& packs, std::size_t chunk, int writers) {
    static int round = 0;
    const fs::path folder = bench::scratch() / ("limit-" + std::to_string(++round));
    fs::create_directories(folder);
    std::atomic<std::size_t> next{0};
    auto started = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t) {
        threads.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < packs.size();) {
                const std::string& body = packs[i];
                std::uint64_t index = 0;
                for (int b = 0; b < 8; ++b) index = index << 8 | static_cast<unsigned char>(body[b]);
                for (std::size_t at = 8 + index; at < body.size(); at += chunk)
                    (void)crypto::sha256(std::string_view(body).substr(at, chunk));
                const std::string name = (folder / std::to_string(i)).string();
                const std::string part = name + ".part";
                int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                check(fd >= 0, "open");
                for (std::size_t done = 0; done < body.size();) {
                    ssize_t n = ::write(fd, body.data() + done, body.size() - done);
                    check(n > 0, "write");
                    done += static_cast<std::size_t>(n);
                }
                check(::fsync(fd) == 0, "fsync");
                ::close(fd);
                check(::rename(part.c_str(), name.c_str()) == 0, "rename");
                int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                check(dir >= 0 && ::fsync(dir) == 0, "folder fsync");
                ::close(dir);
            }
        });
    }
    for (auto& t : threads) t.join();
    const double speed = packs.size() * (kPack + 0.0) / seconds_since(started) / 1e6;
    fs::remove_all(folder);
    return speed;
}

struct Run {
    double mbs = 0;
    std::vector<double> took_ms;
    int resent = 0;
    int failed = 0;
    double peak_mib = 0;
};

// One run: a store of its own (so that its peak memory is this run's), 8 computers sending
// their share of the packs, a 503 "busy" answer sent again after a moment.
Run upload_run(const std::string& binary, const fs::path& dir, int writers, bool apart, long version,
               const std::vector<std::string>& packs) {
    // A root removed while its home remembers it is taken for a lost disk: both go.
    std::error_code ec;
    fs::remove_all(dir / "root", ec);
    fs::remove(dir / "made-roots.json", ec);
    road::StoreProcess store(binary, dir,
                             {"--writers", std::to_string(writers), "--max-pack-mb", "32"});
    const std::string base = store.wait_listening();
    if (base.empty()) {
        std::fprintf(stderr, "the store did not start:\n%s", store.err().c_str());
        std::exit(1);
    }
    std::vector<std::string> credentials;
    {
        road::Client c(base, CURL_HTTP_VERSION_2TLS);
        for (int i = 0; i < kComputers; ++i) {
            std::string account = apart ? "s" + std::to_string(i) : std::string("one");
            credentials.push_back(road::enrol(c, account, "tok-" + account, "computer " + std::to_string(i)).second);
        }
    }
    std::vector<std::vector<double>> took(kComputers);
    std::vector<int> resent(kComputers, 0), failed(kComputers, 0);
    auto started = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kComputers; ++i) {
        threads.emplace_back([&, i] {
            road::Client c(base, version);
            c.headers = {"authorization: Bearer " + credentials[i], "x-ostrel-version: 1.0.19"};
            for (std::size_t p = i; p < packs.size(); p += kComputers) {
                auto t = Clock::now();
                for (;;) {
                    auto r = c.call("POST", "/v1/packs", packs[p], {"content-type: application/octet-stream"});
                    if (r.status == 503) {
                        ++resent[i];
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        continue;
                    }
                    if (r.status != 200) ++failed[i];
                    break;
                }
                took[i].push_back(seconds_since(t) * 1000);
            }
        });
    }
    for (auto& t : threads) t.join();
    Run run;
    run.mbs = packs.size() * (kPack + 0.0) / seconds_since(started) / 1e6;
    for (int i = 0; i < kComputers; ++i) {
        run.took_ms.insert(run.took_ms.end(), took[i].begin(), took[i].end());
        run.resent += resent[i];
        run.failed += failed[i];
    }
    run.peak_mib = store.peak_rss() / 1048576.0;
    store.kill();
    fs::remove_all(dir / "root", ec);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    int writers = 8, runs = 3;
    std::optional<std::size_t> only_chunk;
    std::optional<bool> only_apart;
    std::optional<long> only_version;
    // The build's own program lies at src/main/ostrel-store beside this bench/ folder.
    std::string binary = (fs::canonical("/proc/self/exe").parent_path().parent_path() / "src/main/ostrel-store").string();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--writers" && i + 1 < argc) writers = std::atoi(argv[++i]);
        else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
        else if (a == "--chunk-kib" && i + 1 < argc) only_chunk = std::size_t(std::atoi(argv[++i])) << 10;
        else if (a == "--accounts" && i + 1 < argc) only_apart = std::string(argv[++i]) != "1";
        else if (a == "--http" && i + 1 < argc)
            only_version = std::string(argv[++i]) == "2" ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1;
        else binary = a;
    }
    const fs::path dir = bench::scratch();
    // The stores note the roots they made in the scratch folder, where each run forgets them.
    ::setenv("STATE_DIRECTORY", dir.c_str(), 1);

    // Accounts signed in to with enrollment tokens: "one" for every computer, and "s0".."s7"
    // for one computer each.
    std::string credentials = "{\"credentials\": [{\"account\": \"one\", \"token_sha256\": \"" +
                              crypto::sha256_hex("tok-one") + "\"}";
    for (int i = 0; i < kComputers; ++i)
        credentials += ", {\"account\": \"s" + std::to_string(i) + "\", \"token_sha256\": \"" +
                       crypto::sha256_hex("tok-s" + std::to_string(i)) + "\"}";
    std::ofstream(dir / "accounts.json") << credentials << "]}";

    std::printf("%d packs of 16 MiB from %d computers, --writers %d, %d runs, each beside a run of the limit just "
                "before it; min / median / max\n",
                kPacks, kComputers, writers, runs);
    std::printf("%-6s %-9s %-8s %-20s %-20s %-17s %7s %7s %9s %7s\n", "chunks", "accounts", "http", "MB/s",
                "limit MB/s", "of the limit", "p50 ms", "p99 ms", "peak MiB", "resent");
    for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{64} << 10}) {
        if (only_chunk && *only_chunk != chunk) continue;
        PackMaker maker(chunk);
        auto fresh = [&] {
            std::vector<std::string> packs;
            for (int i = 0; i < kPacks; ++i) packs.push_back(maker.next());
            return packs;
        };
        for (bool apart : {false, true}) {
            if (only_apart && *only_apart != apart) continue;
            for (long version : {CURL_HTTP_VERSION_2TLS, CURL_HTTP_VERSION_1_1}) {
                if (only_version && *only_version != version) continue;
                // Each run beside a run of the limit over fresh packs of its own, just before it:
                // the disk and the machine's other load change between runs more than within one.
                std::vector<double> speeds, limits, ratios, took;
                int resent = 0, failed = 0;
                double peak = 0;
                for (int r = 0; r < runs; ++r) {
                    const double limit = limit_speed(fresh(), chunk, writers);
                    Run run = upload_run(binary, dir, writers, apart, version, fresh());
                    speeds.push_back(run.mbs);
                    limits.push_back(limit);
                    ratios.push_back(run.mbs / limit);
                    took.insert(took.end(), run.took_ms.begin(), run.took_ms.end());
                    resent += run.resent;
                    failed += run.failed;
                    peak = std::max(peak, run.peak_mib);
                }
                const bench::Spread s = bench::spread(speeds), l = bench::spread(limits), q = bench::spread(ratios);
                std::printf("%-6s %-9s %-8s %6.0f %6.0f %6.0f %6.0f %6.0f %6.0f %5.2f %5.2f %5.2f %7.0f %7.0f %9.0f "
                            "%7d%s\n",
                            chunk == (1u << 20) ? "1 MiB" : "64 KiB", apart ? "8" : "1 (8 pcs)",
                            version == CURL_HTTP_VERSION_2TLS ? "HTTP/2" : "HTTP/1.1", s.min, s.median, s.max, l.min,
                            l.median, l.max, q.min, q.median, q.max, percentile(took, 0.5), percentile(took, 0.99),
                            peak, resent, failed ? (" (" + std::to_string(failed) + " refused)").c_str() : "");
                std::fflush(stdout);
            }
        }
    }
    std::printf("peak memory bound: %d packs in flight + 64 MiB = %.0f MiB\n", kComputers, kComputers * 16.0 + 64);
    return 0;
}
