// Kills of the real program at random moments: the store while computers upload packs and
// post runs, and a collection (`collect --delete --compact`) while it deletes and rewrites
// aged packs beside the running store. After each round the store is started again and every
// acknowledged run, and every chunk an acknowledged run names, reads back byte for byte, as
// does every acknowledged chunk no collection may have taken since; at the end `verify
// --deep` is clean. Beside them, power cuts of the store's own code: computers store packs
// and record runs until the power goes, which forgets every write not flushed (of the store's
// files and of SQLite's); after each, every acknowledged chunk and run reads back. The seed is
// printed first: OSTREL_CRASH_SEED repeats a run and OSTREL_CRASH_ROUNDS sets its length
// (scripts/crash runs a long one).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/chunks.h"
#include "store/runs.h"
#include "support/account.h"
#include "support/faulty_files.h"
#include "support/faulty_sqlite.h"
#include "support/road.h"
#include "support/temp_dir.h"
#include "support/uploader.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using road::Client;
using road::Reply;
using namespace std::chrono_literals;

const std::string kKey = "0123456789abcdef0123456789abcdef";
constexpr int kDefaultRounds = 8;

std::uint64_t env_number(const char* name, std::uint64_t otherwise) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return otherwise;
    return std::strtoull(v, nullptr, 10);
}

// The seed and the number of rounds, printed first so that a failure can be repeated.
std::pair<std::uint64_t, std::uint64_t> crash_plan(const char* test) {
    const std::uint64_t seed = env_number("OSTREL_CRASH_SEED", std::random_device{}());
    const std::uint64_t rounds = env_number("OSTREL_CRASH_ROUNDS", kDefaultRounds);
    std::printf("%s: seed %llu, %llu rounds (OSTREL_CRASH_SEED, OSTREL_CRASH_ROUNDS)\n", test,
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(rounds));
    std::fflush(stdout);
    return {seed, rounds};
}

// What the store has acknowledged, as the computers saw it.
struct Acknowledged {
    std::mutex lock;
    std::map<std::string, std::string> named;    // chunks named by an acknowledged run
    std::map<std::string, std::string> loose;    // chunks acknowledged in a pack no run names (yet)
    std::map<std::pair<std::size_t, std::string>, std::string> runs;  // (computer, stamp) -> the body posted
    std::uint64_t packs = 0;
};

// A line every tenth round, so that a long run stopped early still tells how far it came.
void progress(const char* test, std::uint64_t round, std::uint64_t rounds, Acknowledged& ack,
              std::uint64_t checked_chunks, std::uint64_t losses) {
    if (round == 0 || round % 10 != 0) return;
    std::lock_guard held(ack.lock);
    std::printf("%s: round %llu of %llu, %llu packs and %zu runs acknowledged, %llu chunk reads checked, %llu lost\n",
                test, static_cast<unsigned long long>(round), static_cast<unsigned long long>(rounds),
                static_cast<unsigned long long>(ack.packs), ack.runs.size(),
                static_cast<unsigned long long>(checked_chunks), static_cast<unsigned long long>(losses));
    std::fflush(stdout);
}

// One computer's uploads until the store stops answering: each pack holds, beside the chunks
// its run names and one of the chunks all computers share, chunks nobody names (so collection
// has packs to thin).
void upload_until_gone(const std::string& base, long version, std::size_t me, const std::string& credential,
                       std::uint64_t seed,
                       std::atomic<std::uint64_t>& runs_made, Acknowledged& ack, const std::vector<std::string>& shared) {
    test::Uploads uploads;
    uploads.more = [&](std::mt19937_64& rng, std::vector<std::string>& named, std::vector<std::string>& loose) {
        named.push_back(shared[rng() % shared.size()]);
        for (int i = 0; i < 3; ++i) loose.push_back(road::random_chunk(rng, 200 + rng() % 8'000));
    };
    uploads.packed = [&](const std::vector<std::string>& pack) {
        std::lock_guard held(ack.lock);
        ++ack.packs;
        for (const auto& chunk : pack) ack.loose.emplace(crypto::sha256_hex(chunk), chunk);
    };
    uploads.kept = [&](const std::string& stamp, const std::string& run, const std::vector<std::string>& named) {
        std::lock_guard held(ack.lock);
        ack.runs[{me, stamp}] = run;
        for (const auto& chunk : named) {
            std::string h = crypto::sha256_hex(chunk);
            ack.loose.erase(h);
            ack.named.emplace(h, chunk);
        }
    };
    test::upload_until_gone(base, version, me, credential, kKey, seed, runs_made, uploads);
}

// Runs the program with its standard output and error thrown away; killed after `after`
// when that comes first. Its exit status, or -1 when it was killed.
int run_killed_after(const std::vector<std::string>& args, std::chrono::milliseconds after) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<std::string> all = args;
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    auto end = std::chrono::steady_clock::now() + after;
    int st = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        std::this_thread::sleep_for(2ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    return -1;
}

// Every pack file aged three days, so collection may delete or rewrite it.
void age_packs(const fs::path& root) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root / "accounts", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".pack")
            fs::last_write_time(it->path(), fs::file_time_type::clock::now() - 72h, ec);
    }
}

TEST(ServeCrash, NothingAcknowledgedIsLostToAKill) {
    const auto [seed, rounds] = crash_plan("crash test");
    std::mt19937_64 rng(seed);

    test::TempDir dir;
    const std::string binary = OSTREL_BINARY;
    const fs::path root = dir / "root";
    const std::vector<std::string> files = {binary, "--no-config", "--root", root.string(), "--accounts",
                                            (dir / "accounts.json").string()};
    auto command = [&](std::vector<std::string> tail) {
        std::vector<std::string> args(files.begin() + 1, files.end());
        args.insert(args.end(), tail.begin(), tail.end());
        return road::run_command(binary, args);
    };
    ASSERT_EQ(command({"accounts", "add", "ann", "--password", "ann-password"}), 0);

    Acknowledged ack;
    std::atomic<std::uint64_t> runs_made{0};
    std::vector<std::string> shared;
    for (int i = 0; i < 6; ++i) shared.push_back(road::random_chunk(rng, 5'000 + i));
    std::vector<std::string> credentials;
    std::uint64_t store_kills = 0, collection_kills = 0, checked_chunks = 0, losses = 0;

    for (std::uint64_t round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + " of seed " + std::to_string(seed));
        // One round in ten over TLS, the others over plain HTTP.
        const bool tls = round % 10 == 9;
        std::vector<std::string> extra;
        if (!tls) extra.push_back("--plain-http");
        road::StoreProcess store(binary, dir.path(), extra);
        std::string base = store.wait_listening();
        ASSERT_FALSE(base.empty()) << store.err();
        if (!tls) base.replace(0, 5, "http");
        const long version = tls ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1;

        // Everything acknowledged so far reads back after the restart.
        {
            Client c(base, version);
            if (credentials.empty()) {
                auto two = test::enrol_two_with_key(c, kKey);
                for (const auto& credential : two.credentials) ASSERT_EQ(credential.size(), 36u) << store.err();
                credentials = two.credentials;
                ASSERT_EQ(two.key.status, 200) << two.key.body;
            }
            c.headers = {"authorization: Bearer " + credentials[0], "x-ostrel-version: 1.0.19",
                         "x-ostrel-key-id: " + kKey};
            std::lock_guard held(ack.lock);
            // Read back by several clients at once: what grows with the rounds is this check.
            std::vector<const std::pair<const std::string, std::string>*> all;
            for (const auto* chunks : {&ack.named, &ack.loose})
                for (const auto& entry : *chunks) all.push_back(&entry);
            constexpr std::size_t kReaders = 8;
            std::atomic<std::uint64_t> lost{0};
            std::vector<std::thread> readers;
            for (std::size_t r = 0; r < kReaders; ++r)
                readers.emplace_back([&, r] {
                    Client mine(base, version);
                    mine.headers = c.headers;
                    for (std::size_t i = r; i < all.size(); i += kReaders) {
                        const auto& [hash, bytes] = *all[i];
                        Reply got = mine.get("/v1/chunks/" + hash);
                        if (got.status != 200 || got.body != bytes) {
                            ++lost;
                            ADD_FAILURE() << "chunk " << hash << " answered " << got.status << " "
                                          << got.body.substr(0, 200);
                        }
                    }
                });
            for (auto& t : readers) t.join();
            checked_chunks += all.size();
            losses += lost.load();
            for (const auto& [key, body] : ack.runs) {
                const auto& [who, stamp] = key;
                c.headers[0] = "authorization: Bearer " + credentials[who];
                Reply got = c.get("/v1/sets/docs-" + std::to_string(who) + "/snapshots/" + stamp);
                if (got.status != 200 || got.body != body) {
                    ++losses;
                    ADD_FAILURE() << "run " << stamp << " answered " << got.status << " " << got.body;
                }
            }
        }
        if (HasFailure()) break;
        progress("crash test", round, rounds, ack, checked_chunks, losses);

        // Uploads from both computers until the kill.
        std::vector<std::thread> uploaders;
        for (std::size_t i = 0; i < credentials.size(); ++i)
            uploaders.emplace_back(upload_until_gone, base, version, i, credentials[i], rng(), std::ref(runs_made),
                                   std::ref(ack), std::cref(shared));
        const auto upload_for = std::chrono::milliseconds(50 + rng() % 1500);
        if (round % 3 == 2) {
            // A collection beside the running store, killed at a moment of its own. What it may
            // take from now on: every loose chunk acknowledged before it started.
            std::this_thread::sleep_for(upload_for / 2);
            {
                std::lock_guard held(ack.lock);
                ack.loose.clear();
            }
            age_packs(root);
            auto args = files;
            args.insert(args.end(), {"collect", "--delete", "--compact"});
            if (run_killed_after(args, std::chrono::milliseconds(rng() % 800)) == -1) ++collection_kills;
            std::this_thread::sleep_for(upload_for / 2);
        } else {
            std::this_thread::sleep_for(upload_for);
        }
        store.kill();
        ++store_kills;
        for (auto& t : uploaders) t.join();
    }

    std::printf("crash test: %llu rounds, %llu store kills, %llu collection kills, %llu packs and %zu runs "
                "acknowledged, %llu chunk reads checked, %llu lost\n",
                static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(store_kills),
                static_cast<unsigned long long>(collection_kills), static_cast<unsigned long long>(ack.packs),
                ack.runs.size(), static_cast<unsigned long long>(checked_chunks),
                static_cast<unsigned long long>(losses));
    EXPECT_EQ(losses, 0u);
    EXPECT_GT(ack.runs.size(), 0u);
    EXPECT_EQ(command({"verify", "--deep"}), 0);
}

// One computer's packs and runs, straight into the store, until the power goes.
void store_until_the_power_goes(AccountStore& store, std::size_t me, std::uint64_t seed,
                                std::atomic<std::uint64_t>& runs_made, Acknowledged& ack,
                                const std::vector<std::string>& shared, const std::atomic<bool>& cut) {
    std::mt19937_64 rng(seed);
    while (!cut.load()) {
        std::vector<std::string> data;
        for (int i = 0; i < 3; ++i) data.push_back(road::random_chunk(rng, 200 + rng() % 30'000));
        data.push_back(shared[rng() % shared.size()]);
        const std::string manifest = road::random_chunk(rng, 300);
        const std::string list = test::reference_list(data);
        std::vector<std::string> pack = data;
        pack.push_back(manifest);
        pack.push_back(list);
        auto parsed = parse_pack(test::pack_body(pack));
        if (!parsed || !store_pack(store, *parsed, std::nullopt)) return;
        {
            std::lock_guard held(ack.lock);
            ++ack.packs;
            for (const auto& chunk : pack) ack.named.emplace(crypto::sha256_hex(chunk), chunk);
        }
        const std::string body = test::run_body(road::run_time(runs_made.fetch_add(1)), {crypto::sha256_hex(list)},
                                                {crypto::sha256_hex(manifest)});
        auto stamp = record_run(store, "docs-" + std::to_string(me), body);
        if (!stamp) return;
        std::lock_guard held(ack.lock);
        ack.runs[{me, *stamp}] = body;
    }
}

TEST(ServeCrash, NothingAcknowledgedIsLostToAPowerCut) {
    const auto [seed, rounds] = crash_plan("power cut test");
    std::mt19937_64 rng(seed);

    test::TempDir dir;
    test::FaultySqlite sql;  // before any database is opened
    test::FaultyFiles files(dir / "holding");
    test::FaultyFiles::Use use(files);
    const fs::path root = dir / "root";
    Acknowledged ack;
    std::atomic<std::uint64_t> runs_made{0};
    std::vector<std::string> shared;
    for (int i = 0; i < 6; ++i) shared.push_back(road::random_chunk(rng, 5'000 + i));
    std::uint64_t checked_chunks = 0, losses = 0, lost_names = 0;

    for (std::uint64_t round = 0; round <= rounds; ++round) {
        SCOPED_TRACE("power cut round " + std::to_string(round) + " of seed " + std::to_string(seed));
        auto made = open_root(root, false);
        ASSERT_TRUE(made) << made.error().message();
        std::optional<ChunkStore> chunks(std::move(*made));
        auto opened = chunks->open_account("ann");
        ASSERT_TRUE(opened) << opened.error().message();
        std::shared_ptr<AccountStore> store = *opened;

        // Everything acknowledged before the last power cut reads back.
        for (const auto& [hash, bytes] : ack.named) {
            auto got = read_chunk(*store, hash);
            ++checked_chunks;
            if (!got || *got != bytes) {
                ++losses;
                ADD_FAILURE() << "chunk " << hash << " lost to a power cut: "
                              << (got ? "other bytes" : got.error().message());
            }
        }
        for (const auto& [key, body] : ack.runs) {
            const auto& [who, stamp] = key;
            auto got = read_run(*store, "docs-" + std::to_string(who), stamp);
            if (!got || *got != body) {
                ++losses;
                ADD_FAILURE() << "run " << stamp << " lost to a power cut: " << (got ? "other bytes" : got.error().message());
            }
        }
        if (HasFailure() || round == rounds) break;
        progress("power cut test", round, rounds, ack, checked_chunks, losses);

        std::atomic<bool> cut{false};
        std::vector<std::thread> computers;
        for (std::size_t i = 0; i < 2; ++i)
            computers.emplace_back(store_until_the_power_goes, std::ref(*store), i, rng(), std::ref(runs_made),
                                   std::ref(ack), std::cref(shared), std::cref(cut));
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 400));
        files.cut_power();
        sql.cut_power();
        cut = true;
        for (auto& t : computers) t.join();
        lost_names += files.unflushed_names();
        store.reset();
        chunks.reset();
        forget_open_packs_under(root);
        files.power_back();
        sql.power_back();
    }

    std::printf("power cut test: %llu rounds, %llu packs and %zu runs acknowledged, %llu chunk reads checked, "
                "%llu unflushed names undone, %llu lost\n",
                static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(ack.packs), ack.runs.size(),
                static_cast<unsigned long long>(checked_chunks), static_cast<unsigned long long>(lost_names),
                static_cast<unsigned long long>(losses));
    EXPECT_EQ(losses, 0u);
    EXPECT_GT(ack.runs.size(), 0u);
}

}  // namespace
}  // namespace ostrel
