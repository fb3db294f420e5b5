// Wrong passwords against the real store: sixteen clients on one address send a wrong
// password for a real account as fast as they are answered, while another client pings over a
// connection of its own and a third signs in with the right password from another address.
// Prints the ping's p99 before and during the flood against the 100 ms aim, the right
// sign-in's time, and what the flood was answered.
//
//   serve_signin_flood_bench [seconds]

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/password.h"
#include "peers.h"

namespace fs = std::filesystem;
using namespace ostrel::bench;
using Clock = std::chrono::steady_clock;

namespace {

// Returning the full byte count tells libcurl the body was consumed; any other number makes the
// transfer fail. Without a callback libcurl would print each body to stdout, among the results.
size_t drop(char*, size_t size, size_t n, void*) { return size * n; }

// One client: a handle kept alive between requests, as a computer keeps its connection.
struct Client {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    // An empty `auth` sends no credentials and an empty `from` leaves the source address to the
    // system. libcurl copies string options, so the arguments need not outlive the constructor.
    Client(const std::string& url, const std::string& auth, const std::string& from) {
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &drop);
        // Binds the client's end of the connection, which is how clients on one machine reach the
        // store from different loopback addresses.
        if (!from.empty()) curl_easy_setopt(h, CURLOPT_INTERFACE, from.c_str());
        if (!auth.empty()) {
            curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
            curl_easy_setopt(h, CURLOPT_USERPWD, auth.c_str());
        }
    }
    ~Client() { curl_easy_cleanup(h); }
    // Gives the HTTP status, or -1 when no answer came at all, the 30 s timeout included.
    long get() {
        long status = 0;
        if (curl_easy_perform(h) != CURLE_OK) return -1;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }
};

// Takes a copy because it sorts. 400 samples give index 396, the fourth largest; with 100 samples
// or fewer the index is the last one, so the result is simply the slowest ping.
double p99_ms(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// The time is checked only before a ping, so the last one may run past `span`. A failed ping is
// reported but its time still counts, and the 5 ms pause stays outside the measured time.
std::vector<double> pings(Client& c, Clock::duration span) {
    std::vector<double> out;
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
        auto began = Clock::now();
        if (c.get() != 200) std::fprintf(stderr, "a ping failed\n");
        out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    // Has to come before any thread starts, since the first easy handle would otherwise do this
    // setup itself.
    curl_global_init(CURL_GLOBAL_ALL);
    const fs::path exe = fs::canonical("/proc/self/exe").parent_path().parent_path() / "src/main/ostrel-store";
    const fs::path dir = fs::temp_directory_path() / ("ostrel-signin-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto phc = ostrel::crypto::hash_password("correct horse");
    if (!phc) return 1;
    std::ofstream(dir / "accounts.json") << R"({"credentials": [{"account": "pat", "password_phc": ")" << *phc
                                         << "\"}]}";

    const int port = free_port();
    pid_t store = start({exe.string(), "--no-config", "--root", (dir / "root").string(), "--accounts",
                         (dir / "accounts.json").string(), "--listen", "127.0.0.1:" + std::to_string(port)},
                        dir / "store.err");
    // Nothing may connect until the store has logged that it is listening, or the first pings
    // would fail.
    if (!wait_for(dir / "store.err", "with TLS")) {
        std::fprintf(stderr, "the store did not start:\n%s\n", read_all(dir / "store.err").c_str());
        stop(store);
        return 1;
    }
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    Client pinger(base + "/v1/ping", "", "");
    // The baseline is taken before the flood threads exist. The same client pings again later, so
    // the cost of its first connection falls in this sample.
    auto quiet = pings(pinger, std::chrono::seconds(2));

    // Shared by the sixteen flood threads and main, hence atomic.
    std::atomic<bool> done{false};
    std::atomic<long> refused{0}, waited{0}, other{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 16; ++i)
        flood.emplace_back([&] {
            // Each thread makes its own client, as a curl handle must not be used by two threads
            // at once.
            Client c(base + "/v1/devices", "pat:wrong guess", "127.0.0.1");
            while (!done) {
                long s = c.get();
                // 401 means the password was judged wrong and 429 that the client was told to
                // wait; a failed transfer (-1) lands in `other`.
                if (s == 401) ++refused;
                else if (s == 429) ++waited;
                else ++other;
            }
        });
    // Lets the flood get going, so the loud pings don't include its start.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double right_ms = 0;
    long right_status = 0;
    std::thread right([&] {
        // Whole-number halving: 10 seconds puts the sign-in 5 s into the loud pings, 1 second puts
        // it at their start.
        std::this_thread::sleep_for(std::chrono::seconds(seconds / 2));
        Client c(base + "/v1/devices", "pat:correct horse", "127.0.0.2");
        auto began = Clock::now();
        // These two results are plain variables, written by this thread alone and read only after
        // it is joined.
        right_status = c.get();
        right_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    });
    auto loud = pings(pinger, std::chrono::seconds(seconds));
    // Each flood thread sees this only after its current request ends. Joining them before the
    // store stops keeps requests cut off by the shutdown out of the counts.
    done = true;
    for (auto& t : flood) t.join();
    right.join();
    stop(store);

    const double quiet_p99 = p99_ms(quiet), loud_p99 = p99_ms(loud);
    std::printf("ping p99, no flood:                    %8.2f ms (%zu pings)\n", quiet_p99, quiet.size());
    std::printf("ping p99, 16 clients' wrong passwords: %8.2f ms (%zu pings), %.2f of the 100 ms aim\n", loud_p99,
                loud.size(), loud_p99 / 100.0);
    std::printf("right password from another address:  %ld in %.1f ms\n", right_status, right_ms);
    std::printf("the flood was answered:                %ld refused (a hash each), %ld told to wait, %ld other\n",
                refused.load(), waited.load(), other.load());
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
