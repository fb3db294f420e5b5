// A 64 MiB POST read whole by a handler, over TLS with HTTP/2 and HTTP/1.1 and over plain
// HTTP/1.1, against copying the same bytes from memory in the same run. The ratios printed
// are memory time over ours (1.0 would mean the listener costs nothing beyond the copy).

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "platform/files.h"
#include "serve/http/server.h"
#include "tls/tls.h"

namespace {

using namespace ostrel;

// Times uploads sent by curl to two listeners in the same process, one plain and one TLS, beside a
// chunked memory copy. Whichever benchmark runs first builds the shared servers and body, which
// then live until exit. The handler answers with the length it read, and the client checks that
// number on every pass. The reporter gathers times by run name and divides them at the end.
constexpr std::size_t kBody = 64 * 1024 * 1024;

struct Served {
    // Declared before the servers, so it is destroyed after them.
    std::unique_ptr<http::Runtime> rt = http::Runtime::make(4, 4);
    std::unique_ptr<http::Server> plain;
    std::unique_ptr<http::Server> tls;
    std::string body = std::string(kBody, 'p');

    Served() {
        auto made = tls::make_own_certificate(bench::scratch(), {"localhost", "127.0.0.1"});
        if (!made) std::abort();
        auto cert = platform::read_file(made->certificate);
        auto key = platform::read_file(made->key);
        auto config = http::TlsConfig::from_pem(*cert, *key);
        if (!config) std::abort();
        plain = std::move(*http::Server::bind(*rt, "127.0.0.1:0"));
        tls = std::move(*http::Server::bind(*rt, "127.0.0.1:0"));
        // A body that cannot be read gives 413 and "refused". curl still reports success for that
        // status, so it is the text comparison in post that catches it.
        http::Handler take = [](http::Request& req) -> http::Task<http::Response> {
            auto body = co_await req.read_body();
            co_return http::Response::text(body ? 200 : 413, body ? std::to_string(body->size()) : "refused");
        };
        auto chosen = *config;
        // The handler and TLS settings are captured by copy, so the posted work does not depend on
        // the constructor's locals.
        rt->post([this, take, chosen] {
            http::start(plain->serve(take, nullptr), [](std::optional<Result<void>>, std::exception_ptr) {});
            http::start(tls->serve(take, chosen), [](std::optional<Result<void>>, std::exception_ptr) {});
        });
    }
    ~Served() {
        plain->stop();
        tls->stop();
        rt->shut_down();
    }
};

Served& served() {
    // Built once, on the first call. Callers fetch it before their timing loop, so making the
    // certificate and filling the body are not measured.
    static Served s;
    return s;
}

// curl may deliver one answer in several pieces, hence the append. Returning anything but the full
// size would make curl abort the transfer.
size_t keep(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

void post(benchmark::State& state, bool use_tls, long version) {
    auto& s = served();
    CURL* h = curl_easy_init();
    std::string url = std::string(use_tls ? "https://" : "http://") +
                      (use_tls ? s.tls : s.plain)->local_address() + "/";
    std::string answer;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, version);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    // curl keeps this pointer and does not copy the bytes, so the body must outlive every
    // transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, s.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &keep);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    // Before a large HTTP/1.1 body curl sends Expect: 100-continue, and by default sends the body
    // anyway after a second. The longer limit makes it wait for the server's word.
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 20000L);
    for (auto _ : state) {
        // Without this the second pass would compare "6710886467108864" with "67108864" and fail.
        answer.clear();
        if (curl_easy_perform(h) != CURLE_OK || answer != std::to_string(kBody)) {
            state.SkipWithError("the post failed");
            break;
        }
    }
    curl_easy_cleanup(h);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}

void BM_tls_h2(benchmark::State& state) { post(state, true, CURL_HTTP_VERSION_2TLS); }
void BM_tls_h1(benchmark::State& state) { post(state, true, CURL_HTTP_VERSION_1_1); }
void BM_plain_h1(benchmark::State& state) { post(state, false, CURL_HTTP_VERSION_1_1); }

void BM_memory(benchmark::State& state) {
    auto& s = served();
    for (auto _ : state) {
        std::string copy;
        // 4096 appends of 16 KiB with no reserve, so the string's regrowth is part of the measured
        // time.
        for (std::size_t at = 0; at < s.body.size(); at += 16384) copy.append(s.body, at, 16384);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}

// Wall time is needed because the servers may work on other threads. It also adds "/real_time" to
// the run name, which the reporter's lookups rely on.
BENCHMARK(BM_memory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_plain_h1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_tls_h1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_tls_h2)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // A later run of the same name replaces the earlier one. Values are in the benchmark's own
        // unit, milliseconds here, which cancels in the ratio.
        for (const auto& r : runs) seconds_[r.run_name.str()] = r.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto ratio = [&](const char* name) {
            double ours = seconds_[fmt::format("{}/real_time", name)];
            // A benchmark left out by a filter reads as 0 from the map, so its ratio prints as
            // 0.000 and nothing is divided by zero.
            return ours > 0 ? seconds_["BM_memory/real_time"] / ours : 0.0;
        };
        std::printf("64 MiB POST read whole, memory copy time over ours: plain HTTP/1.1 %.3f, "
                    "TLS HTTP/1.1 %.3f, TLS HTTP/2 %.3f\n",
                    ratio("BM_plain_h1"), ratio("BM_tls_h1"), ratio("BM_tls_h2"));
    }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    // Comes first because curl's global setup should precede the threads started later.
    curl_global_init(CURL_GLOBAL_ALL);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
