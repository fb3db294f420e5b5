// collect on a generated store of 100,000 and 1,000,000 chunks in 1,000 packs with 500
// runs: the time and the peak memory of the plan alone, and of the plan with the sweep and
// the compaction (--delete --compact). Both should grow in step with the chunks (10x the
// chunks, about 10x the time); the line printed at the end says how they grew.

#include <benchmark/benchmark.h>

#include <map>

#include "collect/collect.h"
#include "generated_store.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel;
using bench::scratch;

// The accounts file lies beside the root, not inside it, so a copy of the root can still be used
// with the same file.
struct Generated {
    fs::path root;
    fs::path accounts;
};

// Makes the store for a chunk count on the first call and hands out the same one afterwards, so
// both benchmarks share it and must leave it unchanged. The reference stays valid as other sizes
// are added, since a std::map does not move its elements.
const Generated& generated(std::int64_t chunks) {
    static std::map<std::int64_t, Generated> made;
    auto it = made.find(chunks);
    if (it == made.end()) {
        fs::path root = bench::stores_folder() / ("store" + std::to_string(chunks));
        it = made.emplace(chunks, Generated{root, bench::generate_store(root, chunks)}).first;
    }
    return it->second;
}

const RetentionPolicy kDefaults{true, 7, 30, 13, 24, 10};

void collect_plan(benchmark::State& state) {
    const Generated& g = generated(state.range(0));
    auto accounts = accounts::load_accounts(g.accounts);
    auto chunks = open_root(g.root, false);
    long peak = 0;
    std::uint64_t dead = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The resident size is read before the peak is reset, so the peak minus this value is what
        // the plan added to memory already in use.
        long before = bench::status_kib("VmRSS:");
        bench::reset_peak();
        state.ResumeTiming();
        auto plan = collect::plan_collection(g.root, **accounts, *chunks, kDefaults, 48, std::nullopt);
        if (!plan) state.SkipWithError(plan.error().message().c_str());
        state.PauseTiming();
        // Memory the allocator kept from an earlier iteration is already in the starting size and
        // can make later growth look smaller, so the largest difference is kept.
        peak = std::max(peak, bench::status_kib("VmHWM:") - before);
        // The generated store has one account, so index 0 covers all of it.
        if (plan) dead = plan->accounts[0].dead_chunks;
        state.ResumeTiming();
    }
    state.counters["peak_MiB_over_start"] = static_cast<double>(peak) / 1024.0;
    state.counters["chunks"] = static_cast<double>(state.range(0));
    state.counters["dead_chunks"] = static_cast<double>(dead);
}

void collect_delete_compact(benchmark::State& state) {
    const Generated& g = generated(state.range(0));
    fs::path copy = scratch() / ("swept" + std::to_string(state.range(0)));
    long peak = 0;
    std::int64_t freed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Sweeping and compacting change the store, so each iteration works on a new copy, made
        // while the clock is stopped. Copied files get new modification times, and age_packs sets
        // them back to three days so that the grace period does not shield them.
        fs::remove_all(copy);
        fs::copy(g.root, copy, fs::copy_options::recursive);
        bench::age_packs(copy);
        auto accounts = accounts::load_accounts(g.accounts);
        auto chunks = open_root(copy, false);
        long before = bench::status_kib("VmRSS:");
        bench::reset_peak();
        state.ResumeTiming();
        auto plan = collect::plan_collection(copy, **accounts, *chunks, kDefaults, 48, std::nullopt);
        if (!plan) {
            state.SkipWithError(plan.error().message().c_str());
            break;
        }
        // The sweep and the compaction both work from the one plan made above, in this order, and
        // the timing covers all three steps.
        auto swept = collect::sweep_collection(copy, *chunks, *plan);
        auto compacted = collect::compact_packs(copy, *chunks, *plan, 50, true);
        if (!swept || !compacted) {
            state.SkipWithError("the sweep or the compaction failed");
            break;
        }
        state.PauseTiming();
        peak = std::max(peak, bench::status_kib("VmHWM:") - before);
        freed = swept->accounts[0].bytes_freed + compacted->accounts[0].bytes_freed;
        state.ResumeTiming();
    }
    state.counters["peak_MiB_over_start"] = static_cast<double>(peak) / 1024.0;
    state.counters["chunks"] = static_cast<double>(state.range(0));
    state.counters["freed_MiB"] = static_cast<double>(freed) / 1048576.0;
}

// The two sizes here are the keys that Finalize looks up, so changing them means changing it too.
BENCHMARK(collect_plan)->Arg(100000)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(collect_delete_compact)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

class LinearityReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            // The counter set by the benchmark serves as the key; at throws if a benchmark leaves
            // it out.
            auto chunks = static_cast<std::int64_t>(r.counters.at("chunks"));
            seconds_[r.run_name.function_name][chunks] = r.GetAdjustedRealTime();
            cpu_[r.run_name.function_name][chunks] = r.GetAdjustedCPUTime();
        }
    }
    // The CPU time is printed beside the time: on a busy machine it is the steadier of the two.
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (auto& [name, by] : seconds_) {
            auto& cpu = cpu_[name];
            // A size that was not run reads as 0 through operator[], so without a 100000 result no
            // line is printed and nothing is divided by zero. Times of 40 and 420 print as 10.50x.
            if (by[100000] > 0 && cpu[100000] > 0)
                std::printf("%s: 10x the chunks took %.2fx the time (%.2fx the CPU time)\n", name.c_str(),
                            by[1000000] / by[100000], cpu[1000000] / cpu[100000]);
        }
    }

private:
    // Keyed by function name without its argument, then by chunk count, so both sizes of one
    // benchmark meet in the same inner map.
    std::map<std::string, std::map<std::int64_t, double>> seconds_;
    std::map<std::string, std::map<std::int64_t, double>> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    LinearityReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
