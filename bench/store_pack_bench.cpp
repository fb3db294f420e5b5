// Taking in a pack (parse_pack, then store_pack into a real index.db) against the bare cost of
// the same bytes in the same run: SHA-256 of every chunk, then write, fsync and rename of one
// file. The ratios printed are bare time over ours (1.0 means no cost beyond the bare one).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tests/support/packs.h"
#include "bench_support.h"
#include "crypto/crypto.h"
#include "pack/pack.h"
#include "store/store.h"

namespace fs = std::filesystem;

namespace {

struct Fixture {
    std::vector<std::string> chunks;
    std::string body;
    int turn = 0;
    // Makes every chunk new (its first bytes count the turns) and the body to carry them.
    void next() {
        ++turn;
        // Overwrites the first four bytes of each chunk, so a chunk must be at least that long.
        // The other bytes stay as they were made.
        for (auto& c : chunks) std::memcpy(c.data(), &turn, sizeof turn);
        body = ostrel::test::pack_body(chunks);
    }
};

// Chunks are made once per chunk size and shared by the benchmarks, so `turn` runs on from one to
// the next and no content comes back. `total` counts only on the first call for a chunk size; the
// shapes below never pair one chunk size with two totals.
Fixture& fixture(std::size_t total, std::size_t chunk) {
    static std::map<std::size_t, Fixture> made;
    auto& f = made[chunk];
    if (f.chunks.empty()) f.chunks = ostrel::bench::random_chunks(total, chunk);
    return f;
}

using ostrel::bench::scratch;

// Emptying the account between turns keeps its index at the size of one pack, so each turn
// costs what the first pack of an account does; `held` chunks of other packs stay indexed.
void empty_account(ostrel::AccountStore& store, std::int64_t held) {
    if (auto files = ostrel::list_pack_files(store))
        for (const auto& file : *files) fs::remove(ostrel::pack_path(store, file.name));
    // The held rows went into the table first and so have rowids 1 to `held`; deleting above that
    // leaves just them, and `held` = 0 clears the table. The rows are deleted by direct SQL, so
    // the totals are filled in again afterwards.
    auto index = store.index();
    if (!index->db().exec("DELETE FROM chunks WHERE rowid > " + std::to_string(held)) ||
        !ostrel::fill_totals(*index))
        std::abort();
}

// Adds index rows alone, without pack files. One transaction spans the inserts, so a million rows
// cost one commit instead of a million.
void hold_chunks(ostrel::AccountStore& store, std::int64_t n) {
    auto index = store.index();
    (void)index->db().exec("BEGIN");
    auto st = index->db().prepare("INSERT INTO chunks VALUES (?1, 'elsewhere', 0, 1)");
    for (std::int64_t i = 0; i < n; ++i) {
        // Hashes of the decimal numbers 0 to n-1: distinct from each other and from the hashes of
        // the fixture's chunks.
        st->bind(1, ostrel::crypto::sha256_hex(std::to_string(i)));
        (void)st->run();
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        st->reset();
    }
    (void)index->db().exec("COMMIT");
}

// Pages the index's connection wrote to its log since the last call: what a commit must make
// durable (the checkpoint then writes them once more, into index.db).
std::int64_t index_pages_written(ostrel::AccountStore& store) {
    int now = 0, high = 0;
    // The final 1 resets the counter, which is what makes each call count from the previous one.
    sqlite3_db_status(store.index()->db().raw(), SQLITE_DBSTATUS_CACHE_WRITE, &now, &high, 1);
    return now;
}

// The library may call this several times per benchmark while it settles the iteration count, so
// the root is static and the account outlives a call. `parse_too` only moves parse_pack into or
// out of the timed part.
void take_in(benchmark::State& state, bool parse_too) {
    auto& f = fixture(state.range(0), state.range(1));
    static auto root = ostrel::open_root(scratch() / "root", false);
    if (!root) std::abort();
    const std::int64_t held = state.range(2);
    auto store = root->open_account(fmt::format("a{}-{}", state.range(1), held));
    // The account name carries chunk size and held count, as in a4096-1000000, so shapes don't
    // mix. The count check skips the slow fill when an earlier call has done it.
    if (auto have = ostrel::count_chunks(**store); have->chunks < held) hold_chunks(**store, held);
    std::int64_t pages = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The emptying writes index pages too, so the counter is read and dropped right after it;
        // otherwise they would be charged to the next pack.
        empty_account(**store, held);
        (void)index_pages_written(**store);
        f.next();
        // parse_pack takes its input by move, so the copy is made here, off the clock.
        std::string body = f.body;
        std::optional<ostrel::ReceivedPack> pack;
        if (!parse_too) pack.emplace(std::move(*ostrel::parse_pack(std::move(body))));
        state.ResumeTiming();
        if (parse_too) pack.emplace(std::move(*ostrel::parse_pack(std::move(body))));
        auto added = ostrel::store_pack(**store, *pack, std::nullopt);
        state.PauseTiming();
        pages += index_pages_written(**store);
        // Fewer chunks added than sent would mean some were already held and less work was timed,
        // so the run aborts rather than print a flattering figure.
        if (!added || *added != static_cast<std::int64_t>(f.chunks.size())) {
            std::fprintf(stderr, "not stored: %s\n", added ? "some chunks were held" : added.error().message().c_str());
            std::abort();
        }
        // Frees the pack while the clock is stopped.
        pack.reset();
        state.ResumeTiming();
    }
    // Counts chunk bytes only, without the pack's framing, so the rate compares with the bare one.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.counters["index_pages"] = benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kAvgIterations);
}

void bare(benchmark::State& state, bool hash_too) {
    auto& f = fixture(state.range(0), state.range(1));
    fs::create_directories(scratch() / "bare");
    static int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Removes the previous turn's file. At n = 0 the name is "-1", which doesn't exist, and
        // fs::remove then just returns false.
        fs::remove(scratch() / "bare" / std::to_string(n - 1));
        f.next();
        std::string data;
        for (const auto& c : f.chunks) data += c;
        state.ResumeTiming();
        // DoNotOptimize keeps the compiler from dropping hashes nobody reads.
        if (hash_too)
            for (const auto& c : f.chunks) benchmark::DoNotOptimize(ostrel::crypto::sha256(c));
        fs::path final_name = scratch() / "bare" / std::to_string(n++);
        fs::path temp = final_name;
        temp += ".part";
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The order matters: data is synced before the rename gives it its final name. A short
        // write counts as failure.
        if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
            ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), final_name.c_str()) != 0)
            state.SkipWithError("bare write failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The names of these four functions become the benchmark names that Finalize looks up, so renaming
// one means changing it there too.
void parse_and_store(benchmark::State& s) { take_in(s, true); }
void store_only(benchmark::State& s) { take_in(s, false); }
void bare_hash_write(benchmark::State& s) { bare(s, true); }
void bare_write(benchmark::State& s) { bare(s, false); }

constexpr std::int64_t kMiB = 1 << 20;
// Pack size, chunk size, and chunks the account holds already in other packs.
#define SHAPES(held)                                                                          \
    ->Args({64 * kMiB, kMiB, held})->Args({16 * kMiB, 4096, held})->Unit(benchmark::kMillisecond) \
        ->MinTime(2)
BENCHMARK(parse_and_store) SHAPES(0);
BENCHMARK(bare_hash_write) SHAPES(0);
BENCHMARK(store_only) SHAPES(0);
BENCHMARK(bare_write) SHAPES(0);
// Has no bare twin: bare() ignores the held count, so Finalize compares this with the bare run at
// 0.
BENCHMARK(parse_and_store) SHAPES(1000000);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            // Time per iteration in the benchmark's unit; all use milliseconds, so the unit
            // cancels in the ratios.
            seconds_[r.run_name.str()] = r.GetAdjustedRealTime();
            if (auto p = r.counters.find("index_pages"); p != r.counters.end()) pages_[r.run_name.str()] = p->second;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // The sizes from SHAPES written out in bytes: 64 MiB with 1 MiB chunks, 16 MiB with
        // 4096-byte chunks. These and the min_time suffix must follow any change to SHAPES.
        for (const char* shape : {"67108864/1048576", "16777216/4096"}) {
            auto key = [&](const char* name, const char* held) {
                return fmt::format("{}/{}/{}/min_time:2.000", name, shape, held);
            };
            // A benchmark that didn't run, say because of a filter, reads as 0 here, and its ratio
            // prints as 0.000.
            auto t = [&](const char* name, const char* held) { return seconds_[key(name, held)]; };
            auto ratio = [](double bare, double ours) { return ours > 0 ? bare / ours : 0.0; };
            std::printf("%s: parse_pack + store_pack %.3f of SHA-256 + write + fsync + rename; "
                        "store_pack alone %.3f of write + fsync + rename; into an account holding "
                        "1,000,000 chunks %.3f; index pages written per pack %.0f, into that account %.0f\n",
                        shape, ratio(t("bare_hash_write", "0"), t("parse_and_store", "0")),
                        ratio(t("bare_write", "0"), t("store_only", "0")),
                        ratio(t("bare_hash_write", "0"), t("parse_and_store", "1000000")),
                        pages_[key("parse_and_store", "0")], pages_[key("parse_and_store", "1000000")]);
        }
    }

private:
    std::map<std::string, double> seconds_;
    std::map<std::string, double> pages_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // Calls ReportRuns as results arrive and Finalize once at the end, when both sides of each
    // ratio are in.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
