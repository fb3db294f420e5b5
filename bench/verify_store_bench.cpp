// verify on a generated store of 100,000 and 1,000,000 chunks in 1,000 packs with 500 runs:
// the time and peak memory of asking the index (which should grow in step with the chunks),
// and --deep beside sha256sum of the same pack files read in parallel, in the same run, as a
// ratio (aim: --deep at least 0.8 as fast).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "generated_store.h"
#include "verify/verify.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel;

struct Generated {
    fs::path root;
    fs::path accounts;
};

const Generated& generated(std::int64_t chunks) {
    // Kept for the whole process, so the three benchmarks at one size share a store and
    // generate_store runs once for each size. A std::map does not move its entries, so a returned
    // reference stays good when the other size is added.
    static std::map<std::int64_t, Generated> made;
    auto it = made.find(chunks);
    if (it == made.end()) {
        fs::path root = bench::stores_folder() / ("store" + std::to_string(chunks));
        it = made.emplace(chunks, Generated{root, bench::generate_store(root, chunks)}).first;
    }
    return it->second;
}

std::map<std::int64_t, double> deep_seconds, sha256sum_seconds;

void run_verify(benchmark::State& state, bool deep) {
    const Generated& g = generated(state.range(0));
    auto accounts = accounts::load_accounts(g.accounts);
    auto chunks = open_root(g.root, false);
    long peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // What is resident now is taken off the peak below: 20,480 KiB before and a peak of 71,680
        // KiB count as 51,200 KiB, shown as 50 MiB. The clock is paused so these readings cost no
        // measured time.
        long before = bench::status_kib("VmRSS:");
        bench::reset_peak();
        state.ResumeTiming();
        auto result = verify::verify_store(g.root, **accounts, *chunks, deep, std::nullopt);
        if (!result || !verify::verify_is_clean(*result)) state.SkipWithError("the store did not verify clean");
        state.PauseTiming();
        peak = std::max(peak, bench::status_kib("VmHWM:") - before);
        state.ResumeTiming();
    }
    state.counters["peak_MiB_over_start"] = static_cast<double>(peak) / 1024.0;
    // Reporter looks this counter up with at(), which throws when it is absent, so a benchmark
    // added here must set it too.
    state.counters["chunks"] = static_cast<double>(state.range(0));
}

void verify_index(benchmark::State& state) { run_verify(state, false); }
void verify_deep(benchmark::State& state) { run_verify(state, true); }

// sha256sum over every pack file, as many processes side by side as --deep uses threads.
void sha256sum_parallel(benchmark::State& state) {
    const Generated& g = generated(state.range(0));
    // hardware_concurrency may return 0 when it cannot tell; the clamp turns 0 into 1, keeps 4 and
    // cuts 32 to 8.
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    // A sha256sum process gets at most 64 files, so 1,000 packs make 16 processes, and their
    // start-up is part of the measured time.
    std::string command = "find '" + (g.root / "accounts").string() +
                          "' -name '*.pack' -print0 | xargs -0 -n 64 -P " + std::to_string(threads) +
                          " sha256sum > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
    }
    state.counters["chunks"] = static_cast<double>(state.range(0));
}

BENCHMARK(verify_index)->Arg(100000)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(verify_deep)->Arg(100000)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(sha256sum_parallel)->Arg(100000)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond);

class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            // Keyed by the function name without its argument, so both sizes sit under the names
            // Finalize asks for. The value is wall time per iteration, which also covers the
            // sha256sum child processes; it is in milliseconds here, but only ratios are made of
            // it.
            seconds_[r.run_name.function_name][static_cast<std::int64_t>(r.counters.at("chunks"))] =
                r.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto& index = seconds_["verify_index"];
        // A benchmark left out by a filter has no entry, and operator[] then gives 0, which must
        // not become the divisor.
        if (index[100000] > 0) std::printf("verify: 10x the chunks took %.2fx the time\n", index[1000000] / index[100000]);
        for (std::int64_t n : {100000, 1000000}) {
            double deep = seconds_["verify_deep"][n], sum = seconds_["sha256sum_parallel"][n];
            if (deep > 0 && sum > 0) {
                // Speed is the inverse of time, so sha256sum's time goes on top: 400 ms against
                // 500 ms for --deep prints 0.80.
                std::printf("verify --deep at %lld chunks: %.2f of the speed of sha256sum in parallel (aim 0.80)\n",
                            static_cast<long long>(n), sum / deep);
            }
        }
    }

private:
    std::map<std::string, std::map<std::int64_t, double>> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
