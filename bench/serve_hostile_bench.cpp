// Hostile clients against the real store over TLS on 127.0.0.1, with the store's resident
// memory printed against its bound at each step: packs admitted in flight (none here) plus
// 512 KiB a connection plus 64 MiB, over the store's resident memory when idle.
//   1. ten unauthenticated 200 MiB bodies, sent chunked to POST /v1/enroll at once;
//   2. 1,000 stalled HTTP/2 answers (10 connections of 100 streams asking for 4 MiB chunks and
//      granting no window), held until the store cuts them;
//   3. four rounds of 100 stalled answers whose connection then goes away;
//   4. four rounds of 200 ordinary HTTP/2 reads of 4 MiB chunks;
//   5. the body budget: 70 HTTP/1.1 connections from one address declaring 1 MiB bodies and
//      trickling them at 5 KiB/s, then one HTTP/2 connection with 70 such streams, while
//      another computer enrols and asks which chunks it lacks;
//   6. the upload permits: 17 packs of one computer trickled at 5 KiB/s while another
//      account's computer uploads;
//   7. sign-in spread: 24 clients guessing one account's password from 600 addresses while
//      the account's own computer, which signed in before, enrols;
//   8. the pace of packs: a valid pack sent steadily at 12 KiB/s, and eight bodies of one
//      computer sending 8 MiB at once and then 1 KiB/s, until their places come back;
//   9. one computer of an account holding all the uploads places it can with packs trickled
//      at 5 KiB/s, while the account's other computer uploads;
//  10. guesses at 10 a second, each from a fresh address, at a password account, while its
//      owner signs in from a new address every 5 s until in, trial after trial;
// with the share of the legitimate requests answered, against the 95 % they must reach, each
// other figure against its bound as a ratio, and the memory once every client has gone.
//
//   serve_hostile_bench [path to ostrel-store [rounds [fair [slow pack MiB]]]]
//   (default: the build's own program, 4 rounds, every step; "fair" runs steps 8 to 10 alone;
//   the steady pack is 2 MiB unless told, 32 MiB taking 45 minutes)

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/h2_raw.h"
#include "../tests/support/packs.h"
#include "crypto/password.h"
#include "reader_store.h"
#include "resident.h"

namespace fs = std::filesystem;
using namespace ostrel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kChunk = 4u << 20;
constexpr int kChunks = 8;
constexpr std::uint64_t kMebibyte = 1u << 20;

using bench::Peak;
using bench::resident_kb;

long idle_kb = 0;

void report(const char* what, long kb, int connections) {
    const long bound = idle_kb + connections * 512L + 64L * 1024;
    std::printf("%-58s %7.1f MiB  bound %7.1f MiB  %s\n", what, kb / 1024.0, bound / 1024.0,
                kb <= bound ? "within" : "OVER");
    std::fflush(stdout);
}

struct Upload {
    std::uint64_t left;
};

size_t feed(char* out, size_t size, size_t n, void* user) {
    auto* u = static_cast<Upload*>(user);
    size_t give = std::min<std::uint64_t>(u->left, size * n);
    std::memset(out, '{', give);
    u->left -= give;
    return give;
}
size_t drop(char*, size_t size, size_t n, void*) { return size * n; }

// One POST whose body `read` gives from `data` (sent chunked when `size` is negative), from
// `from` when given: the status answered, 0 when none.
long post_body(const std::string& base, const std::string& path, const std::string& from,
               std::vector<std::string> headers, curl_off_t size, curl_read_callback read, void* data) {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, (base + path).c_str());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    if (!from.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, from.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    if (size >= 0) curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, size);
    else headers.push_back("Transfer-Encoding: chunked");
    curl_easy_setopt(c, CURLOPT_READFUNCTION, read);
    curl_easy_setopt(c, CURLOPT_READDATA, data);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &drop);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 300L);
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return status;
}

// A 200 MiB body sent chunked, with no credential: the status answered.
long unauthenticated_body(const std::string& base) {
    Upload u{200u << 20};
    return post_body(base, "/v1/enroll", {}, {"Content-Type: application/json"}, -1, &feed, &u);
}

// Trickles a body of `total` bytes at about 5 KiB a second, until told to stop.
struct Trickle {
    std::uint64_t left;
    const std::atomic<bool>* stop;
};
size_t trickle(char* out, size_t size, size_t n, void* user) {
    auto* t = static_cast<Trickle*>(user);
    if (*t->stop || t->left == 0) return CURL_READFUNC_ABORT;
    std::this_thread::sleep_for(100ms);
    size_t give = std::min<std::uint64_t>({t->left, size * n, 512});
    std::memset(out, ' ', give);
    t->left -= give;
    return give;
}

// One POST from `from` whose body trickles; the status it got, 0 when none.
long trickled_post(const std::string& base, const std::string& path, const std::string& from,
                   const std::vector<std::string>& headers, std::uint64_t total, const std::atomic<bool>& stop) {
    Trickle t{total, &stop};
    return post_body(base, path, from, headers, static_cast<curl_off_t>(total), &trickle, &t);
}

// A body sent from `data`: `burst` bytes at once, then `per_tick` bytes every 100 ms; with a
// `per_tick` of 0 nothing more, until told to stop.
struct Paced {
    const std::string* data;
    std::size_t sent = 0;
    std::size_t burst = 0;
    std::size_t per_tick = 0;
    const std::atomic<bool>* stop;
};
size_t paced(char* out, size_t size, size_t n, void* user) {
    auto* p = static_cast<Paced*>(user);
    if (p->sent == p->data->size()) return 0;
    std::size_t allowed = p->per_tick;
    if (p->sent < p->burst) allowed = p->burst - p->sent;
    else
        while (allowed == 0 || *p->stop) {
            if (*p->stop) return CURL_READFUNC_ABORT;
            std::this_thread::sleep_for(100ms);
        }
    if (p->sent >= p->burst) std::this_thread::sleep_for(100ms);
    const size_t give = std::min({p->data->size() - p->sent, size * n, allowed});
    std::memcpy(out, p->data->data() + p->sent, give);
    p->sent += give;
    return give;
}

// One pack POST of `body` paced as told: the status answered, 0 when none.
long paced_pack(const std::string& base, const std::vector<std::string>& headers, const std::string& body,
                std::size_t burst, std::size_t per_tick, const std::atomic<bool>& stop) {
    Paced p{&body, 0, burst, per_tick, &stop};
    std::vector<std::string> all = headers;
    all.push_back("Content-Type: application/octet-stream");
    return post_body(base, "/v1/packs", {}, all, static_cast<curl_off_t>(body.size()), &paced, &p);
}

// A figure against its bound: the ratio, under 1 when the bound is kept (`most`) or above 1
// when it is reached (`least`).
void against(const char* what, double figure, double bound, bool most, const char* unit) {
    const bool met = most ? figure <= bound : figure >= bound;
    std::printf("  %-56s %7.1f %s, bound %s %.1f: ratio %.2f (%s)\n", what, figure, unit, most ? "at most" : "at least",
                bound, figure / bound, met ? "met" : "NOT MET");
    std::fflush(stdout);
}

// A legitimate client's tries while an attack runs: how many were answered as they should be.
struct Share {
    int tries = 0;
    int answered = 0;
    void print(const char* what) const {
        const double pct = tries ? 100.0 * answered / tries : 0;
        std::printf("  %-56s %4d of %4d answered, %5.1f %% (must be 95 %%: %s)\n", what, answered, tries, pct,
                    pct >= 95.0 ? "met" : "NOT MET");
        std::fflush(stdout);
    }
};

// Runs `attack` threads and the legitimate `probe` every `every` for `length`.
template <class Attack, class Probe>
void while_attacked(int threads, Attack attack, std::chrono::milliseconds every, std::chrono::seconds length,
                    Probe probe) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> attackers;
    for (int i = 0; i < threads; ++i) attackers.emplace_back([&, i] { attack(i, stop); });
    std::this_thread::sleep_for(2s);  // the attack under way first
    const auto end = Clock::now() + length;
    while (Clock::now() < end) {
        probe();
        std::this_thread::sleep_for(every);
    }
    stop = true;
    for (auto& t : attackers) t.join();
}

}  // namespace

// Steps 8 to 10.
void fair_steps(const std::string& base, std::uint64_t slow_pack_mib) {
    road::Client enroller(base, CURL_HTTP_VERSION_1_1);
    auto computer = [&](const char* account, const char* token, const char* label) {
        const std::string credential = road::enrol(enroller, account, token, label).second;
        return std::vector<std::string>{"authorization: Bearer " + credential, "x-ostrel-version: 1.0.19"};
    };
    const auto steady = computer("steady", "tok-steady", "rural"), stopper = computer("stopper", "tok-stopper", "burst");
    const auto ann_a = computer("ann", "tok-ann", "a"), ann_b = computer("ann", "tok-ann", "b");
    std::printf("fair shares:\n");

    // 8. The steady pack runs beside the rest.
    std::atomic<bool> never{false};
    const std::string slow_body = test::pack_body(bench::random_chunks(slow_pack_mib * kMebibyte, 256 * 1024));
    long steady_status = 0;
    double steady_s = 0;
    std::thread steady_sender([&] {
        const auto began = Clock::now();
        steady_status = paced_pack(base, steady, slow_body, 0, 12 * 1024 / 10, never);
        steady_s = std::chrono::duration<double>(Clock::now() - began).count();
    });
    {
        std::atomic<bool> stop{false};
        const std::string burst_body(16 * kMebibyte, 'b');
        std::vector<std::thread> bursts;
        for (int i = 0; i < 8; ++i)
            bursts.emplace_back([&] { (void)paced_pack(base, stopper, burst_body, 8 * kMebibyte, 100, stop); });
        road::Client probe(base, CURL_HTTP_VERSION_1_1);
        probe.headers = stopper;
        // The bursts are in once the account's places are all taken.
        const auto deadline = Clock::now() + 60s;
        long status = 200;
        for (int n = 0; status == 200 && Clock::now() < deadline; ++n) {
            std::this_thread::sleep_for(500ms);
            status = probe.call("POST", "/v1/packs", test::pack_body({"probe " + std::to_string(n)}),
                                {"content-type: application/octet-stream"})
                         .status;
        }
        const auto silent = Clock::now();
        for (int n = 0; status != 200 && Clock::now() - silent < 300s; ++n) {
            std::this_thread::sleep_for(1s);
            status = probe.call("POST", "/v1/packs", test::pack_body({"again " + std::to_string(n)}),
                                {"content-type: application/octet-stream"})
                         .status;
        }
        against("8 bodies of 8 MiB at once then 1 KiB/s: places back after",
                std::chrono::duration<double>(Clock::now() - silent).count(), 70, true, "s");
        stop = true;
        for (auto& t : bursts) t.join();
    }

    {  // 9.
        Share uploads;
        int n = 0;
        while_attacked(
            8,
            [&](int, const std::atomic<bool>& stop) {
                while (!stop) trickled_post(base, "/v1/packs", {}, {"Content-Type: application/octet-stream", ann_a[0], ann_a[1]},
                                            8 * kMebibyte, stop);
            },
            500ms, 30s, [&] {
                ++uploads.tries;
                road::Client b(base, CURL_HTTP_VERSION_1_1);
                b.headers = ann_b;
                auto r = b.call("POST", "/v1/packs", test::pack_body({"ann b " + std::to_string(n++)}),
                                {"content-type: application/octet-stream"});
                if (r.status == 200) ++uploads.answered;
            });
        uploads.print("computer B's packs while A holds all it can");
    }

    {  // 10.
        std::atomic<bool> stop{false};
        std::atomic<int> checked_120{0}, tries{0};
        const auto began = Clock::now();
        // Two guessers at 5 a second each, every try from an address of its own.
        auto guesser = [&](int half) {
            road::Client g(base, CURL_HTTP_VERSION_1_1);
            for (int k = half; !stop; k += 2) {
                const auto t = Clock::now();
                g.from = "127.4." + std::to_string(k / 250 % 250) + "." + std::to_string(1 + k % 250);
                auto r = g.call("GET", "/v1/devices", std::nullopt,
                                {"authorization: Basic " + road::base64("pat:guess " + std::to_string(k))});
                ++tries;
                if (r.status == 401 && Clock::now() - began <= 120s) ++checked_120;
                std::this_thread::sleep_until(t + 200ms);
            }
        };
        std::thread guessers[] = {std::thread(guesser, 0), std::thread(guesser, 1)};
        std::this_thread::sleep_for(5s);
        int in_time = 0, trials = 0;
        double slowest = 0;
        for (; trials < 10 || Clock::now() - began < 125s; ++trials) {
            road::Client owner(base, CURL_HTTP_VERSION_1_1);
            owner.from = "127.5.0." + std::to_string(1 + trials);
            const auto start = Clock::now();
            bool in = false;
            while (!in && Clock::now() - start < 60s) {
                in = !road::enrol(owner, "pat", "pat's own password", "new pc").second.empty();
                if (!in) std::this_thread::sleep_for(5s);
            }
            if (in) {
                ++in_time;
                slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
            }
        }
        stop = true;
        for (auto& t : guessers) t.join();
        const double rate = tries / std::chrono::duration<double>(Clock::now() - began).count();
        std::printf("  guesses from fresh addresses at %.1f a second, %d owner trials:\n", rate, trials);
        against("owner's trials in within 60 s, retrying every 5 s", 100.0 * in_time / trials, 90, false, "%");
        against("the slowest of them took", slowest, 60, true, "s");
        against("passwords checked for the guesses in their first 120 s", checked_120, 18, true, "");
    }

    steady_sender.join();
    std::printf("  a steady 12 KiB/s pack of %llu MiB: answered %ld after %.0f s (%s)\n",
                static_cast<unsigned long long>(slow_pack_mib), steady_status, steady_s,
                steady_status == 200 ? "met" : "NOT MET");
}

int main(int argc, char** argv) {
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
    const bool fair_only = argc > 3 && std::string(argv[3]) == "fair";
    const std::uint64_t slow_pack_mib = argc > 4 ? std::max(1, std::atoi(argv[4])) : 2;
    auto bob_phc = crypto::hash_password("bob's own password");
    auto pat_phc = crypto::hash_password("pat's own password");
    if (!bob_phc || !pat_phc) return 1;
    auto token = [](const char* account, const char* t) {
        return ", {\"account\": \"" + std::string(account) + "\", \"token_sha256\": \"" + crypto::sha256_hex(t) + "\"}";
    };
    auto store = bench::start_reader_store(
        argc, argv,
        token("other", "tok-o") + token("steady", "tok-steady") + token("stopper", "tok-stopper") +
            token("ann", "tok-ann") + ", {\"account\": \"bob\", \"password_phc\": \"" + *bob_phc +
            "\"}, {\"account\": \"pat\", \"password_phc\": \"" + *pat_phc + "\"}");
    if (!store) return 1;
    const std::string& base = store->base;
    if (fair_only) {
        fair_steps(base, slow_pack_mib);
        return 0;
    }
    const pid_t pid = store->process->pid();
    const int port = std::stoi(base.substr(base.rfind(':') + 1));
    road::Client c(base, CURL_HTTP_VERSION_1_1);
    c.headers = store->headers;
    const std::string& credential = store->credential;
    const auto chunks = bench::random_chunks(kChunks * kChunk, kChunk);
    std::vector<std::string> hashes;
    for (const auto& chunk : chunks) hashes.push_back(crypto::sha256_hex(chunk));
    if (auto r = c.call("POST", "/v1/packs", test::pack_body(chunks)); r.status != 200) {
        std::fprintf(stderr, "upload refused: %ld %s\n", r.status, r.body.c_str());
        return 1;
    }
    const std::vector<std::pair<std::string, std::string>> h2_headers = {{"authorization", "Bearer " + credential},
                                                                         {"x-ostrel-version", "1.0.19"}};
    std::this_thread::sleep_for(2s);
    idle_kb = resident_kb(pid);
    std::printf("store idle after an upload of %d chunks of 4 MiB: %.1f MiB\n", kChunks, idle_kb / 1024.0);

    {  // 1.
        Peak peak(pid);
        std::vector<std::thread> senders;
        std::atomic<int> refused{0};
        for (int i = 0; i < 10; ++i)
            senders.emplace_back([&] {
                if (unauthenticated_body(base) == 413) ++refused;
            });
        for (auto& t : senders) t.join();
        report(("ten 200 MiB bodies, unauthenticated (" + std::to_string(refused.load()) + " refused 413), peak")
                   .c_str(),
               peak.stop(), 10);
    }

    {  // 2.
        Peak peak(pid);
        std::vector<std::unique_ptr<test::RawH2>> clients;
        for (int i = 0; i < 10; ++i) {
            clients.push_back(std::make_unique<test::RawH2>(port, 0));
            for (int s = 0; s < 100; ++s) clients.back()->get("/v1/chunks/" + hashes[s % kChunks], h2_headers);
        }
        // Pumps every client until `count` of them reaches 1,000 or the time is up.
        const auto began = Clock::now();
        auto pump_until = [&](int test::RawH2::*count, std::chrono::seconds limit) {
            int total = 0;
            while (Clock::now() - began < limit) {
                total = 0;
                for (auto& cl : clients) {
                    cl->pump(10ms);
                    total += (*cl).*count;
                }
                if (total == 1000) break;
            }
            return total;
        };
        const int answers = pump_until(&test::RawH2::answers, 30s);
        report(("1,000 stalled HTTP/2 answers (" + std::to_string(answers) + " heads came), peak").c_str(),
               peak.stop(), 10);
        const int cut = pump_until(&test::RawH2::cancelled, 150s);
        std::printf("  the store cut %d of them within %.0f s of their asking\n", cut,
                    std::chrono::duration<double>(Clock::now() - began).count());
        report("  after they were cut, the clients still connected", resident_kb(pid), 10);
    }

    for (int round = 1; round <= rounds; ++round) {  // 3.
        test::RawH2 stalled(port, 0);
        for (int s = 0; s < 100; ++s) stalled.get("/v1/chunks/" + hashes[s % kChunks], h2_headers);
        const auto began = Clock::now();
        while (stalled.answers < 100 && Clock::now() - began < 30s) stalled.pump(10ms);
        stalled.close();
        std::this_thread::sleep_for(500ms);
        report(("round " + std::to_string(round) + ": 100 stalled answers, connection gone").c_str(),
               resident_kb(pid), 0);
    }

    {  // 4.
        road::Client reader(base, CURL_HTTP_VERSION_2TLS);
        reader.headers = c.headers;
        for (int round = 1; round <= rounds; ++round) {
            int failed = 0;
            for (int i = 0; i < 200; ++i)
                if (reader.get("/v1/chunks/" + hashes[i % kChunks]).status != 200) ++failed;
            report(("round " + std::to_string(round) + ": 200 HTTP/2 reads of 4 MiB" +
                    (failed ? " (" + std::to_string(failed) + " failed)" : std::string()))
                       .c_str(),
                   resident_kb(pid), 1);
        }
    }

    // 5. to 7.: what a legitimate client gets while one peer attacks.
    road::Client other(base, CURL_HTTP_VERSION_1_1), enroller(base, CURL_HTTP_VERSION_1_1);
    const std::string other_credential = road::enrol(enroller, "other", "tok-o", "desk").second;
    other.headers = {"authorization: Bearer " + other_credential, "x-ostrel-version: 1.0.19"};
    const std::string missing = "{\"hashes\":[\"" + hashes[0] + "\"]}";
    std::printf("while attacked (%d s each):\n", 15);
    {  // 5.
        Share enrolments, asks;
        Peak peak(pid);
        while_attacked(
            70,
            [&](int, const std::atomic<bool>& stop) {
                while (!stop)
                    trickled_post(base, "/v1/enroll", "127.0.0.2", {"Content-Type: application/json"}, kMebibyte, stop);
            },
            200ms, 15s, [&] {
                ++enrolments.tries;
                if (!road::enrol(enroller, "other", "tok-o", "desk").second.empty()) ++enrolments.answered;
            });
        enrolments.print("enrolments beside 70 trickled 1 MiB bodies");
        {
            test::RawH2 h2(port, 0);
            for (int s = 0; s < 70; ++s) h2.post("/v1/enroll", kMebibyte);
            const auto end = Clock::now() + 15s;
            while (Clock::now() < end) {
                h2.pump(50ms);
                ++enrolments.tries;
                if (!road::enrol(enroller, "other", "tok-o", "desk").second.empty()) ++enrolments.answered;
                ++asks.tries;
                if (other.call("POST", "/v1/chunks/missing", missing, {"content-type: application/json"}).status == 200)
                    ++asks.answered;
                std::this_thread::sleep_for(150ms);
            }
            std::printf("  the HTTP/2 connection of 70 declared bodies is %s\n", h2.pump(10ms) ? "still open" : "closed");
        }
        enrolments.print("enrolments, with one HTTP/2 connection of 70 more");
        asks.print("chunks/missing beside them");
        report("  peak while the bodies were held", peak.stop(), 141);
    }
    {  // 6.
        Share uploads;
        int n = 0;
        while_attacked(
            17,
            [&](int, const std::atomic<bool>& stop) {
                while (!stop)
                    trickled_post(base, "/v1/packs", "127.0.0.3",
                                  {"Content-Type: application/octet-stream", store->headers[0], store->headers[1]},
                                  8 * kMebibyte, stop);
            },
            500ms, 15s, [&] {
                ++uploads.tries;
                auto r = other.call("POST", "/v1/packs", test::pack_body({"other " + std::to_string(n++)}),
                                    {"content-type: application/octet-stream"});
                if (r.status == 200) ++uploads.answered;
            });
        uploads.print("another account's packs beside 17 trickled packs");
    }
    {  // 7.
        road::Client bob(base, CURL_HTTP_VERSION_1_1);
        (void)road::enrol(bob, "bob", "bob's own password", "bob's");
        Share signins;
        std::atomic<int> checked{0};
        while_attacked(
            24,
            [&](int i, const std::atomic<bool>& stop) {
                road::Client guesser(base, CURL_HTTP_VERSION_1_1);
                for (int k = 0; !stop; ++k) {
                    const int a = (i * 25 + k % 25);  // 600 addresses among the 24
                    const std::string from = "127.1." + std::to_string(a / 250) + "." + std::to_string(1 + a % 250);
                    guesser.from = from;
                    auto r = guesser.call("GET", "/v1/devices", std::nullopt,
                                          {"authorization: Basic " + road::base64("bob:guess " + std::to_string(k))});
                    if (r.status == 401) ++checked;
                }
            },
            500ms, 15s, [&] {
                ++signins.tries;
                if (!road::enrol(bob, "bob", "bob's own password", "bob's").second.empty()) ++signins.answered;
            });
        signins.print("bob's own sign-ins beside guesses from 600 addresses");
        std::printf("  passwords checked for the guessers: %d\n", checked.load());
    }

    fair_steps(base, slow_pack_mib);

    std::this_thread::sleep_for(2s);
    report("every client gone", resident_kb(pid), 0);
    return 0;
}
