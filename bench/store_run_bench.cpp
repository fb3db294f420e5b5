// record_run naming many held chunks: its time, and the memory it takes at its peak, for
// 100,000 and 1,000,000 chunks named through the reference list. The time should grow in
// step with the count (10x the chunks, about 10x the time).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../tests/support/packs.h"
#include "bench_support.h"
#include "crypto/crypto.h"
#include "pack/pack.h"
#include "store/store.h"

namespace fs = std::filesystem;

namespace {

using ostrel::bench::scratch;

// Kilobytes from /proc/self/status ("VmHWM", the peak since the last reset, or "VmRSS").
long status_kib(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
    return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Prepared {
    std::shared_ptr<ostrel::AccountStore> store;
    std::string body;
};

// An account holding `n` chunks (indexed directly: only their rows matter to a run) and the
// reference list naming them all, stored as real packs of 1 MiB chunks.
Prepared prepare(ostrel::ChunkStore& root, std::int64_t n) {
    Prepared p;
    p.store = *root.open_account("run" + std::to_string(n));
    std::string list;
    list.reserve(static_cast<std::size_t>(n) * 32);
    {
        auto index = p.store->index();
        (void)index->db().exec("BEGIN");
        auto st = index->db().prepare("INSERT INTO chunks VALUES (?1, 'p0', 0, 1)");
        for (std::int64_t i = 0; i < n; ++i) {
            auto d = ostrel::crypto::sha256(std::to_string(i));
            list.append(reinterpret_cast<const char*>(d.data()), d.size());
            st->bind(1, ostrel::crypto::to_hex(d));
            (void)st->run();
            st->reset();
        }
        (void)ostrel::fill_totals(*index);
        (void)index->db().exec("COMMIT");
    }
    std::vector<std::string> pieces;
    std::string refs = "[";
    for (std::size_t at = 0; at < list.size(); at += 1 << 20) {
        pieces.push_back(list.substr(at, 1 << 20));
        if (refs.size() > 1) refs += ",";
        refs += '"';
        refs += ostrel::crypto::sha256_hex(pieces.back());
        refs += '"';
    }
    refs += "]";
    auto pack = ostrel::parse_pack(ostrel::test::pack_body(pieces));
    (void)ostrel::store_pack(*p.store, *pack, std::nullopt);
    p.body = R"({"RunTimeUtc":"2025-03-01T04:05:06Z","ReferenceChunks":)";
    p.body += refs;
    p.body += '}';
    return p;
}

void record_run(benchmark::State& state) {
    static auto root = ostrel::open_root(scratch() / "root", false);
    Prepared p = prepare(*root, state.range(0));
    long peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        long before = status_kib("VmRSS:");
        reset_peak();
        state.ResumeTiming();
        auto stamp = ostrel::record_run(*p.store, "docs", p.body);
        if (!stamp) state.SkipWithError(stamp.error().message().c_str());
        state.PauseTiming();
        peak = std::max(peak, status_kib("VmHWM:") - before);
        state.ResumeTiming();
    }
    state.counters["peak_MiB_over_start"] = static_cast<double>(peak) / 1024.0;
    state.counters["chunks"] = static_cast<double>(state.range(0));
}

BENCHMARK(record_run)->Arg(100000)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond);

class LinearityReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) seconds_[static_cast<std::int64_t>(r.counters.at("chunks"))] = r.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (seconds_[100000] > 0)
            std::printf("record_run: 10x the chunks took %.2fx the time\n", seconds_[1000000] / seconds_[100000]);
    }

private:
    std::map<std::int64_t, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    LinearityReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
