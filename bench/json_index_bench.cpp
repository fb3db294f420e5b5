// Reading a pack index of 16384 entries, the largest the upload path meets.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "json/json.h"

namespace {

// Measures parsing a generated JSON array into a vector of records, with the text built once
// outside the timed loop. The record description ties each JSON key to its member, and every pass
// checks the entry count.
struct Entry {
  std::string hash;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
constexpr auto json_record(ostrel::json::Tag<Entry>) {
  using namespace ostrel::json;
  return record("PackEntry", required("hash", &Entry::hash), required("offset", &Entry::offset),
                required("length", &Entry::length));
}

std::string index_text(int n) {
  std::string s = "[";
  // The longest entry, with a comma and the eight-digit offset 67104768 (16383 * 4096), takes 108
  // characters plus the terminator.
  char buf[160];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%s{\"hash\":\"%064x\",\"offset\":%d,\"length\":4096}", i ? "," : "", i,
                  i * 4096);
    s += buf;
  }
  return s + "]";
}

void BM_ReadPackIndex(benchmark::State& state) {
  std::string text = index_text(16384);
  for (auto _ : state) {
    auto entries = ostrel::json::read<std::vector<Entry>>(text);
    if (!entries || entries->size() != 16384) state.SkipWithError("index did not read");
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadPackIndex)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
