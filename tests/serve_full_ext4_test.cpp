// A full ext4 disk, made for real: the store's root on a small ext4 file system of 1 KiB blocks
// (what mkfs.ext4 makes of a small disk) on a loop device, mounted in a mount namespace of the
// store's own. Filled by uploads, again and again, the store answers every pack with 200 or a
// 503 and never dies of a signal; what it acknowledged reads back from it meanwhile. Started
// again on the full disk after a move or a kill, it serves restores.
// Needs root and loop devices: skipped without them, except under CI, where it fails.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/account.h"
#include "support/loop_disk.h"
#include "support/mounts.h"
#include "support/road.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using road::Client;
using road::Reply;
using test::LoopDisk;
using namespace std::chrono_literals;

const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kFull =
    "this store's disk is full, so nothing more can be stored until room is made on it; what is stored can still be "
    "restored";

// In the store's new process: a mount namespace of its own with the disk on `root`, filled
// first when asked.
void mount_disk(const std::string& device, const fs::path& root, bool fill) {
    if (!test::own_mount_namespace(root)) ::_exit(77);
    if (::mount(device.c_str(), root.c_str(), "ext4", 0, nullptr) != 0) {
        std::fprintf(stderr, "mounting %s: %s\n", device.c_str(), std::strerror(errno));
        ::_exit(77);
    }
    if (fill) {
        std::ofstream out(root / "filler", std::ios::binary | std::ios::app);
        const std::string block(4096, 'f');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
    }
}

// Removes, on the disk mounted at `root` in a process of its own, every file whose name ends
// in one of `endings`; whether that process ended well.
bool remove_beside_databases(const LoopDisk& disk, const fs::path& root, const std::vector<std::string>& endings) {
    const pid_t tidy = ::fork();
    if (tidy == 0) {
        mount_disk(disk.device(), root, false);
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
            const std::string name = e.path().filename().string();
            for (const std::string& ending : endings)
                if (name.ends_with(ending)) fs::remove(e.path(), ec);
        }
        ::_exit(0);
    }
    int tidied = -1;
    return ::waitpid(tidy, &tidied, 0) == tidy && WIFEXITED(tidied) && WEXITSTATUS(tidied) == 0;
}

struct Store {
    std::unique_ptr<road::StoreProcess> process;
    std::string base;
};

Store start(const fs::path& dir, const LoopDisk& disk, bool fill) {
    const fs::path root = dir / "root";
    Store s;
    s.process = std::make_unique<road::StoreProcess>(OSTREL_BINARY, dir, std::vector<std::string>{"--plain-http"},
                                                     [&] { mount_disk(disk.device(), root, fill); });
    s.base = s.process->wait_listening(60s);
    if (!s.base.empty()) s.base.replace(0, 5, "http");
    return s;
}

std::vector<std::string> signed_in(Client& c) {
    auto [device, credential] = road::enrol(c, "ann", "ann-password", "laptop");
    EXPECT_EQ(credential.size(), 36u);
    return {"authorization: Bearer " + credential, "x-ostrel-version: 1.0.19", "x-ostrel-key-id: " + kKey};
}

void record_key(Client& c) {
    Reply r = c.post_json("/v1/account/key",
                          "{\"key_id\":\"" + kKey + "\",\"wrapped\":{\"key_id\":\"" + kKey + "\",\"blob\":\"sealed\"}}");
    EXPECT_EQ(r.status, 200) << r.body;
}

class FullExt4 : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!test::loop_devices_here(dir.path(), why)) {
            if (std::getenv("CI") != nullptr) FAIL() << "no loop device for this test: " << why;
            GTEST_SKIP() << "no loop device for this test: " << why;
        }
    }
    // A folder for one store, its root and its credentials: a root once made is never made
    // again on an empty disk, so each new disk is the root of a folder of its own.
    fs::path store_folder(const std::string& name) {
        const fs::path folder = dir / name;
        fs::create_directories(folder / "root");
        EXPECT_EQ(road::run_command(OSTREL_BINARY, {"--no-config", "--root", (folder / "root").string(), "--accounts",
                                                   (folder / "accounts.json").string(), "accounts", "add", "ann",
                                                   "--password", "ann-password"}),
                  0);
        return folder;
    }
    test::TempDir dir;
};

// One disk filled by four computers' uploads: every answer is a 200 or a 503, every chunk the
// store took reads back, and it stops as asked, never by a signal.
void fill_once(const fs::path& folder, const fs::path& image, std::uint64_t seed) {
    LoopDisk disk(image, 48);
    ASSERT_TRUE(disk.ready()) << disk.why();
    Store s = start(folder, disk, false);
    ASSERT_FALSE(s.base.empty()) << s.process->err();
    Client first(s.base, CURL_HTTP_VERSION_1_1);
    first.headers = signed_in(first);
    record_key(first);

    std::mutex lock;
    std::vector<std::string> taken;
    std::vector<std::string> odd;
    std::vector<std::thread> computers;
    for (int t = 0; t < 4; ++t) {
        computers.emplace_back([&, t] {
            std::mt19937_64 mine(seed + static_cast<std::uint64_t>(t));
            Client c(s.base, CURL_HTTP_VERSION_1_1);
            c.headers = first.headers;
            for (int refused = 0; refused < 3;) {
                std::vector<std::string> chunks;
                for (int i = 0; i < 4; ++i) chunks.push_back(road::random_chunk(mine, 150'000 + mine() % 100'000));
                Reply r = c.call("POST", "/v1/packs", test::pack_body(chunks), {"content-type: application/octet-stream"});
                std::lock_guard held(lock);
                if (r.status == 200) {
                    refused = 0;
                    taken.insert(taken.end(), chunks.begin(), chunks.end());
                } else if (r.status == 503) {
                    ++refused;
                } else {
                    odd.push_back(std::to_string(r.status) + " " + r.body + r.error);
                    return;
                }
            }
        });
    }
    for (auto& t : computers) t.join();
    EXPECT_TRUE(odd.empty()) << odd.front() << "\n" << s.process->err();
    EXPECT_FALSE(taken.empty());
    // Read back as a computer restores: a 503 (its connections made anew as the disk filled)
    // is asked again after a moment, as its retry-after says.
    for (std::size_t i = 0; i < taken.size(); i += 7) {
        Reply back;
        EXPECT_TRUE(road::wait_until(
            [&] {
                back = first.get("/v1/chunks/" + crypto::sha256_hex(taken[i]));
                return back.status != 503;
            },
            30s));
        ASSERT_EQ(back.status, 200) << back.body << back.error << "\n" << s.process->err();
        EXPECT_TRUE(back.body == taken[i]);
    }
    EXPECT_EQ(s.process->stop(SIGTERM), std::optional<int>(0)) << "stopped by a signal?\n" << s.process->err();
}

// Twenty disks filled, four at a time.
TEST_F(FullExt4, UploadsFillingTheDiskAreAnsweredEveryTime) {
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < 4; ++lane) {
        lanes.emplace_back([&, lane] {
            for (int round = 0; round < 5 && !HasFailure(); ++round) {
                const std::string name = "fill-" + std::to_string(lane) + "-" + std::to_string(round);
                SCOPED_TRACE(name);
                fill_once(store_folder(name), dir / (name + ".img"), 1000u * static_cast<std::uint64_t>(lane) + round);
            }
        });
    }
    for (auto& t : lanes) t.join();
}

// Started again on a full disk, the store serves what it holds at once and refuses backups
// as a full disk: after a clean stop with its databases taken back to their files alone (no
// log, no shared index: what a move leaves at the new place), and after a kill that left
// their logs, whose shared indexes are then to be made anew with no room for them (under
// uploads, what the killed process's indexes gave back is taken by packs before they are made
// again).
TEST_F(FullExt4, StartedOnAFullDiskAfterAMoveOrAKillItServesRestores) {
    struct Case {
        const char* name;
        bool killed;
        std::vector<std::string> left_out;  // files beside the databases taken away
    };
    const Case cases[] = {
        {"moved", false, {"-wal", "-shm", "-journal"}},
        {"killed", true, {"-shm"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::mt19937_64 rng(59);
        LoopDisk disk(dir / (std::string(k.name) + ".img"), 48);
        ASSERT_TRUE(disk.ready()) << disk.why();
        const std::string data = road::random_chunk(rng, 300'000), manifest = road::random_chunk(rng, 300);
        const std::string list = test::reference_list({data});
        const std::string run =
            road::run_body("2025-03-01T04:05:06Z", kKey, crypto::sha256_hex(manifest), crypto::sha256_hex(list), 1);
        std::vector<std::string> headers;
        const fs::path folder = store_folder(k.name);
        {
            Store s = start(folder, disk, false);
            ASSERT_FALSE(s.base.empty()) << s.process->err();
            Client c(s.base, CURL_HTTP_VERSION_1_1);
            headers = c.headers = signed_in(c);
            record_key(c);
            ASSERT_EQ(c.call("POST", "/v1/packs", test::pack_body({data, manifest, list}),
                             {"content-type: application/octet-stream"})
                          .status,
                      200);
            Reply posted = c.call("POST", "/v1/sets/docs/snapshots", run);
            ASSERT_EQ(posted.status, 200) << posted.body;
            if (k.killed)
                s.process->kill();
            else
                ASSERT_EQ(s.process->stop(SIGTERM), std::optional<int>(0)) << s.process->err();
        }
        ASSERT_TRUE(remove_beside_databases(disk, folder / "root", k.left_out));

        Store s = start(folder, disk, true);
        ASSERT_FALSE(s.base.empty()) << s.process->err();
        Client c(s.base, CURL_HTTP_VERSION_1_1);
        c.headers = headers;
        ASSERT_TRUE(
            road::wait_until([&] { return c.get("/v1/chunks/" + crypto::sha256_hex(data)).status == 200; }, 20s))
            << s.process->err();
        Reply chunk = c.get("/v1/chunks/" + crypto::sha256_hex(data));
        EXPECT_TRUE(chunk.body == data);
        Reply runs = c.get("/v1/sets/docs/snapshots");
        EXPECT_EQ(runs.status, 200) << runs.body;
        EXPECT_NE(runs.body.find("2025-03-01T04:05:06Z"), std::string::npos) << runs.body;
        Reply more = c.call("POST", "/v1/packs", test::pack_body({road::random_chunk(rng, 200'000)}),
                            {"content-type: application/octet-stream"});
        EXPECT_EQ(more.status, 503);
        EXPECT_NE(more.body.find(kFull), std::string::npos) << more.body;
        EXPECT_EQ(s.process->err().find("cannot be reached"), std::string::npos) << s.process->err();
        EXPECT_EQ(s.process->stop(SIGTERM), std::optional<int>(0)) << s.process->err();
    }
}

}  // namespace
}  // namespace ostrel
