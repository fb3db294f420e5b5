// A full disk, made for real: the store runs in a mount namespace of its own with a small
// tmpfs as its root, which the test fills. Backups are refused with the sentence that says
// the disk is full (503, retry-after); restores, listings and runs read on; the operator is told
// the disk is full, never that the root cannot be reached; and once room is made, backups are
// taken again without a restart. Where mount namespaces are not allowed the test is skipped,
// except under CI, where it fails.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "support/account.h"
#include "support/mounts.h"
#include "support/road.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using road::Client;
using road::Reply;
using road::wait_until;
using namespace std::chrono_literals;

const std::string kKey = "0123456789abcdef0123456789abcdef";

// In a new process: a mount namespace of its own and a small tmpfs on `folder`. Answers false
// with the reason on standard error.
bool mount_small_disk(const fs::path& folder) {
    if (!test::own_mount_namespace(folder)) return false;
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=12m,mode=0755") != 0) {
        std::fprintf(stderr, "mounting a tmpfs: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

// Whether this machine lets a process have a mount namespace of its own.
bool namespaces_allowed(const fs::path& folder, std::string& why) {
    int out[2];
    if (::pipe(out) != 0) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 2);
        ::_exit(mount_small_disk(folder) ? 0 : 77);
    }
    ::close(out[1]);
    char buf[256];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) why.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Fills the disk that holds `folder` (as the store's process sees it) until it has no room.
void fill(const fs::path& folder) {
    std::ofstream out(folder / "filler", std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
}

TEST(ServeFullDisk, BackupsWaitForRoomWhileRestoresGoOn) {
    test::TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root);
    std::string why;
    if (!namespaces_allowed(root, why)) {
        if (std::getenv("CI") != nullptr) FAIL() << "no mount namespace of its own for this test: " << why;
        GTEST_SKIP() << "no mount namespace of its own for this test: " << why;
    }
    const std::string binary = OSTREL_BINARY;
    ASSERT_EQ(road::run_command(binary, {"--no-config", "--root", root.string(), "--accounts",
                                         (dir / "accounts.json").string(), "accounts", "add", "ann", "--password",
                                         "ann-password"}),
              0);
    road::StoreProcess store(binary, dir.path(), {"--plain-http"}, [&] {
        if (!mount_small_disk(root)) ::_exit(77);
    });
    std::string base = store.wait_listening();
    ASSERT_FALSE(base.empty()) << store.err();
    base.replace(0, 5, "http");
    // The store's root as the test sees it: through the store's own mount namespace.
    const fs::path disk = fs::path("/proc") / std::to_string(store.pid()) / "root" / root.relative_path();
    ASSERT_TRUE(fs::exists(disk / "format"));

    Client c(base, CURL_HTTP_VERSION_1_1);
    auto [device, credential] = road::enrol(c, "ann", "ann-password", "laptop");
    ASSERT_EQ(credential.size(), 36u) << store.err();
    c.headers = {"authorization: Bearer " + credential, "x-ostrel-version: 1.0.19", "x-ostrel-key-id: " + kKey};
    ASSERT_EQ(c.post_json("/v1/account/key", "{\"key_id\":\"" + kKey + "\",\"wrapped\":{\"key_id\":\"" + kKey +
                                                 "\",\"blob\":\"sealed\"}}")
                  .status,
              200);

    std::mt19937_64 rng(29);
    auto upload = [&](const std::vector<std::string>& chunks) {
        return c.call("POST", "/v1/packs", test::pack_body(chunks), {"content-type: application/octet-stream"});
    };
    const std::string data = road::random_chunk(rng, 300'000), manifest = road::random_chunk(rng, 300);
    const std::string list = test::reference_list({data});
    ASSERT_EQ(upload({data, manifest, list}).status, 200);
    const std::string run = road::run_body("2025-03-01T04:05:06Z", kKey, crypto::sha256_hex(manifest),
                                           crypto::sha256_hex(list), 1);
    Reply posted = c.call("POST", "/v1/sets/docs/snapshots", run);
    ASSERT_EQ(posted.status, 200) << posted.body;
    const std::string stamp = road::json_text(posted.body, "stamp");

    auto restores_go_on = [&] {
        Reply chunk = c.get("/v1/chunks/" + crypto::sha256_hex(data));
        EXPECT_EQ(chunk.status, 200) << chunk.body;
        EXPECT_TRUE(chunk.body == data);
        Reply runs = c.get("/v1/sets/docs/snapshots");
        EXPECT_EQ(runs.status, 200) << runs.body;
        EXPECT_NE(runs.body.find("2025-03-01T04:05:06Z"), std::string::npos) << runs.body;
        Reply back = c.get("/v1/sets/docs/snapshots/" + stamp);
        EXPECT_EQ(back.status, 200) << back.body;
        EXPECT_EQ(back.body, run);
    };
    const std::string full =
        "this store's disk is full, so nothing more can be stored until room is made on it; what is stored can "
        "still be restored";
    auto refused_as_full = [&](const Reply& r) {
        EXPECT_EQ(r.status, 503);
        EXPECT_NE(r.body.find(full), std::string::npos) << r.body;
        EXPECT_EQ(r.header("retry-after").value_or(""), "300");
    };

    fill(disk);
    const std::string more = road::random_chunk(rng, 200'000);
    refused_as_full(upload({more}));
    refused_as_full(c.call("POST", "/v1/sets/docs/snapshots",
                           road::run_body("2025-03-02T04:05:06Z", kKey, crypto::sha256_hex(manifest),
                                          crypto::sha256_hex(list), 1)));
    restores_go_on();

    // The root watch finds the disk full on its next turn and says so; restores go on after.
    const std::string told = "the disk of the root " + root.string() + " is full";
    ASSERT_TRUE(wait_until([&] { return store.err().find(told) != std::string::npos; }, 90s)) << store.err();
    EXPECT_EQ(store.err().find("cannot be reached"), std::string::npos) << store.err();
    refused_as_full(upload({more}));
    restores_go_on();
    EXPECT_EQ(c.get("/v1/chunks/" + crypto::sha256_hex(more)).status, 404);

    // Room made again: backups are taken again without a restart.
    fs::remove(disk / "filler");
    ASSERT_TRUE(wait_until([&] { return upload({more}).status == 200; }, 90s)) << store.err();
    Reply back = c.get("/v1/chunks/" + crypto::sha256_hex(more));
    EXPECT_EQ(back.status, 200);
    EXPECT_TRUE(back.body == more);
    restores_go_on();
    EXPECT_EQ(store.err().find("cannot be reached"), std::string::npos) << store.err();
}

}  // namespace
}  // namespace ostrel
