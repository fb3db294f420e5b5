// Restores through the real program over TLS, with a warm cache: 1 MiB chunks read back by 8
// readers at once, and 4 KiB chunks read back over many HTTP/2 streams of one connection (and
// by 8 HTTP/1.1 readers). Each line prints MB/s and requests a second beside read_chunk called
// directly on the same root, in the same run, with 8 threads: the ratio is the network's
// speed over the direct one. Then h2load reads the same chunks from the store and from nghttpd
// (4 worker threads) serving the same bytes as files with the store's certificate, and the
// store's rate is printed as a ratio of nghttpd's. The h2load figures and read_chunk's own
// rate are min / median / max of 3 runs.
//
//   api_restore_bench [path to ostrel-store]    (default: the build's own program; needs
//                                                 h2load and nghttpd: nghttp2-client, -server)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "peers.h"
#include "reader_store.h"
#include "crypto/crypto.h"
#include "store/store.h"

namespace fs = std::filesystem;
using namespace ostrel;

namespace {

using Clock = std::chrono::steady_clock;  // here, where it hides ostrel::Clock

constexpr int kReaders = 8;
constexpr int kStreams = 128;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Figure {
    double seconds = 0;
    std::uint64_t bytes = 0;
    std::uint64_t requests = 0;
    std::uint64_t failed = 0;
};

// `readers` threads, each with its own connection, reading its share of the hashes.
Figure read_with_threads(const std::string& base, long version, const std::vector<std::string>& hashes,
                         const std::vector<std::string>& headers) {
    std::atomic<std::uint64_t> bytes{0}, failed{0};
    auto started = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kReaders; ++t) {
        threads.emplace_back([&, t] {
            road::Client c(base, version);
            c.headers = headers;
            for (std::size_t i = t; i < hashes.size(); i += kReaders) {
                auto r = c.get("/v1/chunks/" + hashes[i]);
                if (r.status != 200) ++failed;
                bytes += r.body.size();
            }
        });
    }
    for (auto& th : threads) th.join();
    return {seconds_since(started), bytes.load(), hashes.size(), failed.load()};
}

size_t count_bytes(char*, size_t size, size_t n, void* total) {
    *static_cast<std::uint64_t*>(total) += size * n;
    return size * n;
}

// One HTTP/2 connection carrying `kStreams` reads at once.
Figure read_with_streams(const std::string& base, const std::vector<std::string>& hashes,
                         const std::vector<std::string>& headers) {
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    std::uint64_t bytes = 0, failed = 0;
    std::deque<CURL*> idle;
    std::vector<std::string> urls;
    urls.reserve(hashes.size());
    for (const auto& h : hashes) urls.push_back(base + "/v1/chunks/" + h);
    std::size_t next = 0, in_flight = 0;
    auto add = [&] {
        CURL* e = idle.empty() ? curl_easy_init() : idle.front();
        if (!idle.empty()) idle.pop_front();
        curl_easy_setopt(e, CURLOPT_URL, urls[next++].c_str());
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &count_bytes);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &bytes);
        curl_multi_add_handle(multi, e);
        ++in_flight;
    };
    auto started = Clock::now();
    while (next < urls.size() && in_flight < static_cast<std::size_t>(kStreams)) add();
    while (in_flight > 0) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            long status = 0;
            curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
            if (m->data.result != CURLE_OK || status != 200) ++failed;
            curl_multi_remove_handle(multi, m->easy_handle);
            idle.push_back(m->easy_handle);
            --in_flight;
            if (next < urls.size()) add();
        }
        if (in_flight > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    Figure f{seconds_since(started), bytes, urls.size(), failed};
    for (CURL* e : idle) curl_easy_cleanup(e);
    curl_slist_free_all(list);
    curl_multi_cleanup(multi);
    return f;
}

// The account "r" of the store's root, opened beside the running store.
std::shared_ptr<AccountStore> store_account(const fs::path& root) {
    auto store = open_root(root, false);
    if (!store) std::abort();
    auto account = store->open_account("r");
    if (!account) std::abort();
    return *account;
}

// read_chunk called directly on the store's own root, 8 threads.
Figure read_directly(const fs::path& root, const std::vector<std::string>& hashes) {
    auto account = store_account(root);
    std::atomic<std::uint64_t> bytes{0}, failed{0};
    auto started = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kReaders; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = t; i < hashes.size(); i += kReaders) {
                auto c = read_chunk(*account, hashes[i]);
                if (!c) ++failed;
                else bytes += c->size();
            }
        });
    }
    for (auto& th : threads) th.join();
    return {seconds_since(started), bytes.load(), hashes.size(), failed.load()};
}

constexpr int kRuns = 3;

// h2load reading `hashes` in turn from `base`, min / median / max of the runs' req/s and
// MB/s; `failed` counts the requests that did not answer 200.
struct LoadFigures {
    bench::Spread rps, mbs;
    long failed = 0;
};

LoadFigures load(const std::string& base, const std::vector<std::string>& hashes, std::size_t chunk,
                 const std::string& shape, long requests, const std::vector<std::string>& headers,
                 const fs::path& dir) {
    const fs::path uris = dir / "uris";
    {
        std::ofstream out(uris);
        for (const auto& h : hashes) out << base << "/v1/chunks/" << h << "\n";
    }
    std::string options = shape + " -n " + std::to_string(requests) + " -i '" + uris.string() + "'";
    for (const auto& h : headers) options += " -H '" + h + "'";
    std::vector<double> rps, mbs;
    LoadFigures f;
    for (int r = 0; r < kRuns; ++r) {
        auto got = bench::h2load(options, dir);
        rps.push_back(got.rps);
        mbs.push_back(got.rps * chunk / 1e6);
        f.failed += got.failed < 0 ? requests : got.failed;
    }
    f.rps = bench::spread(rps);
    f.mbs = bench::spread(mbs);
    return f;
}

void print_load(const char* what, const LoadFigures& store, const LoadFigures& peer) {
    std::printf("%-30s %8.0f %8.0f %8.0f  %8.0f %8.0f %8.0f  %5.2f %5.2f %5.2f  %7.0f%s\n", what, store.rps.min,
                store.rps.median, store.rps.max, peer.rps.min, peer.rps.median, peer.rps.max,
                store.rps.min / peer.rps.median, store.rps.median / peer.rps.median,
                store.rps.max / peer.rps.median, store.mbs.median, store.failed || peer.failed ? "  (some failed)" : "");
    std::fflush(stdout);
}

void print(const char* what, const Figure& net, const Figure& direct) {
    double mbs = net.bytes / net.seconds / 1e6, rps = net.requests / net.seconds;
    double dmbs = direct.bytes / direct.seconds / 1e6, drps = direct.requests / direct.seconds;
    std::printf("%-28s %9.0f %10.0f %11.0f %11.0f %7.2f%s\n", what, mbs, rps, dmbs, drps, rps / drps,
                net.failed ? "  (some failed)" : "");
    std::fflush(stdout);
}

// Uploads the chunks in packs of about 16 MiB; their hashes.
std::vector<std::string> upload(road::Client& c, const std::vector<std::string>& chunks) {
    std::vector<std::string> hashes;
    std::vector<std::string> pack;
    std::size_t size = 0;
    auto send = [&] {
        auto r = c.call("POST", "/v1/packs", test::pack_body(pack));
        if (r.status != 200) {
            std::fprintf(stderr, "upload refused: %ld %s\n", r.status, r.body.c_str());
            std::abort();
        }
        pack.clear();
        size = 0;
    };
    for (const auto& chunk : chunks) {
        hashes.push_back(crypto::sha256_hex(chunk));
        pack.push_back(chunk);
        size += chunk.size();
        if (size >= (16u << 20)) send();
    }
    if (!pack.empty()) send();
    return hashes;
}

}  // namespace

int main(int argc, char** argv) {
    auto store = bench::start_reader_store(argc, argv);
    if (!store) return 1;
    const fs::path dir = store->dir;
    const std::string base = store->base;
    road::Client c(base, CURL_HTTP_VERSION_1_1);
    const std::vector<std::string> headers = store->headers;
    c.headers = headers;
    const auto large = upload(c, bench::random_chunks(256u << 20, 1u << 20));
    const auto small = upload(c, bench::random_chunks(20000u * 4096, 4096));

    // Warm: every chunk read once before anything is timed.
    (void)read_directly(dir / "root", large);
    (void)read_directly(dir / "root", small);
    const Figure direct_large = read_directly(dir / "root", large);
    const Figure direct_small = read_directly(dir / "root", small);
    {
        std::vector<double> rates;
        for (int r = 0; r < kRuns; ++r) {
            Figure f = read_directly(dir / "root", small);
            rates.push_back(f.requests / f.seconds);
        }
        auto s = bench::spread(rates);
        std::printf("read_chunk direct, 4 KiB, %d threads: %.0f / %.0f / %.0f chunks/s\n\n", kReaders, s.min,
                    s.median, s.max);
    }

    std::printf("%-28s %9s %10s %11s %11s %7s\n", "reads", "MB/s", "req/s", "direct MB/s", "direct req/s", "ratio");
    print("1 MiB, 8 readers, HTTP/2", read_with_threads(base, CURL_HTTP_VERSION_2TLS, large, headers), direct_large);
    print("1 MiB, 8 readers, HTTP/1.1", read_with_threads(base, CURL_HTTP_VERSION_1_1, large, headers), direct_large);
    print("4 KiB, 128 HTTP/2 streams", read_with_streams(base, small, headers), direct_small);
    print("4 KiB, 8 readers, HTTP/1.1", read_with_threads(base, CURL_HTTP_VERSION_1_1, small, headers), direct_small);
    // The listener's own ceiling: the same readers asking for nothing but a ping.
    std::vector<std::string> pings(small.size(), "../ping");
    print("ping, 8 readers, HTTP/1.1", read_with_threads(base, CURL_HTTP_VERSION_1_1, pings, headers), direct_small);

    // nghttpd serving the same bytes, as files at the same paths, with the store's certificate.
    const fs::path files = dir / "static" / "v1" / "chunks";
    fs::create_directories(files);
    const auto account = store_account(dir / "root");
    for (const auto* set : {&large, &small})
        for (const auto& h : *set) {
            auto c = read_chunk(*account, h);
            if (!c) std::abort();
            std::ofstream(files / h, std::ios::binary) << *c;
        }
    const int port = bench::free_port();
    pid_t peer = bench::start({"nghttpd", "-n", "4", "-d", (dir / "static").string(), std::to_string(port),
                               (dir / "root/tls/key.pem").string(), (dir / "root/tls/certificate.pem").string()},
                              dir / "nghttpd.err");
    if (!bench::wait_port(port)) {
        std::fprintf(stderr, "nghttpd did not start:\n%s", bench::read_all(dir / "nghttpd.err").c_str());
        return 1;
    }
    const std::string peer_base = "https://127.0.0.1:" + std::to_string(port);

    std::printf("\n%-30s %26s  %26s  %17s  %7s\n", "h2load", "store req/s", "nghttpd req/s", "ratio",
                "MB/s");
    // Windows large enough that flow control does not set the pace of the large reads.
    const std::string small_shape = "-t 4 -c 16 -m 32 -w 24 -W 28";
    print_load("4 KiB, 16 conns x 32 streams", load(base, small, 4096, small_shape, 200000, headers, dir),
               load(peer_base, small, 4096, small_shape, 200000, headers, dir));
    const std::string large_shape = "-t 4 -c 8 -m 4 -w 24 -W 28";
    print_load("1 MiB, 8 conns x 4 streams", load(base, large, 1u << 20, large_shape, 2048, headers, dir),
               load(peer_base, large, 1u << 20, large_shape, 2048, headers, dir));
    bench::stop(peer);
    return 0;
}
