#pragma once
// A generated store for the benchmarks of collection and verification: one account holding
// `chunks` chunks of 128 random bytes in 1,000 packs, and 500 runs in 50 archives, two a day
// three days apart, each naming a window of the chunks that overlaps its neighbours by half,
// so that retention drops some runs and leaves dead and part-dead packs. Every pack file is
// three days old, outside the grace period.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/packs.h"
#include "accounts/handle.h"
#include "bench_support.h"
#include "crypto/crypto.h"
#include "pack/pack.h"
#include "store/store.h"
#include "time_words/time_words.h"

namespace ostrel::bench {

namespace fs = std::filesystem;

// Kilobytes from /proc/self/status ("VmHWM", the peak since the last reset, or "VmRSS").
inline long status_kib(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
    return -1;
}
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline std::string chunk_bytes(std::int64_t i) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull + 1);
    std::string c(128, '\0');
    for (std::size_t k = 0; k < c.size(); k += 8) {
        std::uint64_t v = rng();
        std::memcpy(c.data() + k, &v, 8);
    }
    return c;
}

// Every pack file of the store three days old (a copy of the store is new again).
inline void age_packs(const fs::path& root) {
    auto old = fs::file_time_type::clock::now() - std::chrono::hours(72);
    for (auto& e : fs::recursive_directory_iterator(root / "accounts" / "big" / "packs")) {
        if (e.is_regular_file()) fs::last_write_time(e.path(), old);
    }
}

// Where the generated stores lie: OSTREL_BENCH_STORES when set, so that a store made once can
// serve many runs while profiling (it is then kept), else the scratch folder.
inline fs::path stores_folder() {
    if (const char* kept = std::getenv("OSTREL_BENCH_STORES"); kept && *kept) {
        fs::create_directories(kept);
        return kept;
    }
    return scratch();
}

// Builds the store under `root` (made afresh, unless a finished one of the same size is there)
// and answers the accounts file beside it.
inline fs::path generate_store(const fs::path& root, std::int64_t chunks) {
    fs::path done = root.parent_path() / (root.filename().string() + "-done");
    fs::path accounts = root.parent_path() / (root.filename().string() + "-accounts.json");
    if (fs::exists(done) && fs::exists(accounts)) {
        age_packs(root);
        return accounts;
    }
    fs::remove_all(root);
    fs::create_directories(root);
    {
        std::ofstream f(accounts);
        f << "{\"credentials\": [{\"account\": \"big\", \"token_sha256\": \"" << crypto::sha256_hex("big")
          << "\"}]}";
    }
    auto opened = open_root(root, false);
    if (!opened) std::abort();
    auto store = *opened->open_account("big");

    constexpr std::int64_t packs = 1000;
    const std::int64_t per_pack = std::max<std::int64_t>(1, chunks / packs);
    for (std::int64_t p = 0; p * per_pack < chunks; ++p) {
        std::vector<std::string> pieces;
        for (std::int64_t i = p * per_pack; i < std::min(chunks, (p + 1) * per_pack); ++i) pieces.push_back(chunk_bytes(i));
        auto pack = parse_pack(test::pack_body(pieces));
        if (!pack || !store_pack(*store, *pack, std::nullopt)) std::abort();
    }

    constexpr std::int64_t runs = 500, archives = 50;
    const std::int64_t window = std::max<std::int64_t>(2, 2 * chunks / runs);
    std::int64_t now = SystemClock::instance().seconds_since_1970();
    std::vector<std::string> lists, bodies, sets;
    for (std::int64_t r = 0; r < runs; ++r) {
        std::string list;
        std::int64_t first = (r * window / 2 + 37 * (r % 3)) % chunks;  // windows astride packs
        for (std::int64_t i = first; i < std::min(chunks, first + window); ++i) {
            auto d = crypto::sha256(chunk_bytes(i));
            list.append(reinterpret_cast<const char*>(d.data()), d.size());
        }
        std::int64_t k = r / archives;  // the archive's k-th run, newest first
        std::int64_t when = now - (k / 2) * 3 * 86400 - (k % 2) * 3600 - 7200;
        bodies.push_back("{\"RunTimeUtc\":\"" + time_words::utc_stamp(static_cast<std::uint64_t>(when)) +
                         "\",\"FileCount\":1,\"ReferenceChunks\":[\"" + crypto::sha256_hex(list) + "\"]}");
        sets.push_back("set" + std::to_string(r % archives));
        lists.push_back(std::move(list));
    }
    for (std::size_t at = 0; at < lists.size(); at += 50) {
        std::vector<std::string> pieces(lists.begin() + static_cast<long>(at),
                                        lists.begin() + static_cast<long>(std::min(lists.size(), at + 50)));
        auto pack = parse_pack(test::pack_body(pieces));
        if (!pack || !store_pack(*store, *pack, std::nullopt)) std::abort();
    }
    for (std::size_t r = 0; r < bodies.size(); ++r) {
        auto stamp = record_run(*store, sets[r], bodies[r]);
        if (!stamp) {
            std::fprintf(stderr, "record_run: %s\n", stamp.error().message().c_str());
            std::abort();
        }
    }
    age_packs(root);
    std::ofstream(done) << chunks << "\n";
    return accounts;
}

}  // namespace ostrel::bench
