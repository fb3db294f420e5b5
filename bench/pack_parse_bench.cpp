// parse_pack against bare SHA-256 of the same chunks, in the same run. The ratio printed is
// the bytes per second of parse_pack over those of SHA-256 alone.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../tests/support/packs.h"
#include "bench_support.h"
#include "crypto/crypto.h"
#include "pack/pack.h"

namespace {

struct Fixture {
    std::vector<std::string> chunks;
    std::string body;
};

const Fixture& fixture(std::size_t total, std::size_t chunk) {
    static std::map<std::size_t, Fixture> made;
    auto& f = made[chunk];
    if (f.body.empty()) {
        f.chunks = ostrel::bench::random_chunks(total, chunk);
        f.body = ostrel::test::pack_body(f.chunks);
    }
    return f;
}

void parse(benchmark::State& state) {
    const auto& f = fixture(state.range(0), state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        std::string body = f.body;  // parse_pack takes the body over
        state.ResumeTiming();
        auto pack = ostrel::parse_pack(std::move(body));
        if (!pack) state.SkipWithError("the pack was refused");
        benchmark::DoNotOptimize(pack);
        state.PauseTiming();  // letting go of the body is the caller's cost, not the parse's
        pack = tl::unexpected(ostrel::PackError{});
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void bare_sha256(benchmark::State& state) {
    const auto& f = fixture(state.range(0), state.range(1));
    for (auto _ : state) {
        for (const auto& c : f.chunks) benchmark::DoNotOptimize(ostrel::crypto::sha256(c));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

constexpr std::int64_t kMiB = 1 << 20;
BENCHMARK(parse)->Args({64 * kMiB, kMiB})->Args({16 * kMiB, 4096})->Unit(benchmark::kMillisecond);
BENCHMARK(bare_sha256)->Args({64 * kMiB, kMiB})->Args({16 * kMiB, 4096})->Unit(benchmark::kMillisecond);

// Prints parse_pack's speed as a share of bare SHA-256's for each pack shape.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) seconds_[r.run_name.str()] = r.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* shape : {"67108864/1048576", "16777216/4096"}) {
            double ours = seconds_[std::string("parse/") + shape];
            double bare = seconds_[std::string("bare_sha256/") + shape];
            if (ours > 0) std::printf("parse_pack %s: %.3f of bare SHA-256\n", shape, bare / ours);
        }
    }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
