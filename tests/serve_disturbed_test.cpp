// The real program with its database files disturbed under it while it serves: the `-wal` and
// `-shm` of an account's index and of the registry folded in and taken away, as a tool that
// does not see the store's locks does when it closes (on some network shares). Read by many computers at
// once, it answers again by itself, without a restart: never "not held" or damaged for what it
// holds, every acknowledged chunk reads, and its files check whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "db/db.h"
#include "support/integrity.h"
#include "support/packs.h"
#include "support/road.h"
#include "support/temp_dir.h"
#include "support/uploader.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::integrity_of;
using namespace std::chrono_literals;
using road::Client;
using road::Reply;

const std::string kKey = "0123456789abcdef0123456789abcdef";

TEST(ServeDisturbed, AStoreWhoseLogIsTakenAwayAnswersAgainByItself) {
    test::TempDir dir;
    const std::string binary = OSTREL_BINARY;
    const fs::path root = dir.path() / "root";
    ASSERT_EQ(road::run_command(binary, {"--no-config", "--root", root.string(), "--accounts",
                                         (dir.path() / "accounts.json").string(), "accounts", "add", "ann",
                                         "--password", "ann-password"}),
              0);
    road::StoreProcess store(binary, dir.path(), {"--plain-http"});
    std::string base = store.wait_listening();
    ASSERT_FALSE(base.empty()) << store.err();
    base.replace(0, 5, "http");
    const long version = CURL_HTTP_VERSION_1_1;

    Client c(base, version);
    auto two = test::enrol_two_with_key(c, kKey);
    ASSERT_EQ(two.key.status, 200) << two.key.body;
    std::mt19937_64 rng(4347);
    std::map<std::string, std::string> held;  // hash -> bytes
    // A pack uploaded as a computer does, asking again what was answered 503; its chunks are
    // entered in `into` once it is answered 200.
    auto upload = [&](std::map<std::string, std::string>& into) {
        std::vector<std::string> chunks;
        for (int i = 0; i < 8; ++i) chunks.push_back(road::random_chunk(rng, 300 + rng() % 3000));
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            Reply up = c.call("POST", "/v1/packs", test::pack_body(chunks), {"content-type: application/octet-stream"});
            if (up.status == 200) break;
            ASSERT_EQ(up.status, 503) << up.body;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << up.body;
            std::this_thread::sleep_for(20ms);  // the computer's pause before it asks again
        }
        for (auto& chunk : chunks) into.emplace(crypto::sha256_hex(chunk), chunk);
    };
    for (int i = 0; i < 20; ++i) upload(held);

    // Every chunk read by many computers at once, each asking again (after a moment) what was
    // answered 503, as a computer told to retry does. The answers that were not 200, by status.
    auto read_all = [&](std::chrono::seconds limit) {
        std::map<long, int> others;
        std::mutex others_lock;
        std::vector<std::pair<std::string, std::string>> all(held.begin(), held.end());
        constexpr std::size_t kReaders = 16;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::vector<std::thread> readers;
        for (std::size_t r = 0; r < kReaders; ++r)
            readers.emplace_back([&, r] {
                Client mine(base, version);
                mine.headers = c.headers;
                for (std::size_t i = r; i < all.size(); i += kReaders) {
                    for (;;) {
                        Reply got = mine.get("/v1/chunks/" + all[i].first);
                        if (got.status == 200 && got.body == all[i].second) break;
                        {
                            std::lock_guard hold(others_lock);
                            ++others[got.status];
                        }
                        if (got.status != 503 || std::chrono::steady_clock::now() > deadline) {
                            ADD_FAILURE() << all[i].first << " answered " << got.status << " " << got.body;
                            break;
                        }
                        std::this_thread::sleep_for(20ms);  // the computer's pause before it asks again
                    }
                }
            });
        for (auto& t : readers) t.join();
        return others;
    };
    EXPECT_TRUE(read_all(5s).empty());

    for (const fs::path& file : {root / "accounts" / "ann" / "index.db", root / "devices.db"}) {
        // What such a tool does as it closes, believing itself the last: the log folded into
        // the file, then both removed.
        {
            auto other = db::Database::open(file, {.create = false});
            ASSERT_TRUE(other);
            ASSERT_TRUE(other->exec("PRAGMA wal_checkpoint(FULL)"));
        }
        fs::remove(fs::path(file.string() + "-wal"));
        fs::remove(fs::path(file.string() + "-shm"));
    }
    // Read by many while packs are uploaded right after: what is answered 200 is there to read.
    std::map<long, int> disturbed;
    std::thread reading([&] { disturbed = read_all(30s); });
    std::map<std::string, std::string> fresh;
    for (int i = 0; i < 6; ++i) upload(fresh);
    reading.join();
    for (const auto& [status, count] : disturbed) EXPECT_EQ(status, 503) << count << " answered " << status;
    held.merge(fresh);
    // Recovered: a second round reads everything at the first try.
    EXPECT_TRUE(read_all(5s).empty());

    store.kill();
    EXPECT_EQ(integrity_of(root / "accounts" / "ann" / "index.db"), "ok");
    EXPECT_EQ(integrity_of(root / "devices.db"), "ok");
    road::StoreProcess again(binary, dir.path(), {"--plain-http"});
    base = again.wait_listening();
    ASSERT_FALSE(base.empty()) << again.err();
    base.replace(0, 5, "http");
    EXPECT_TRUE(read_all(5s).empty()) << "lost after a restart";
}

}  // namespace
}  // namespace ostrel
