// An account's store on a small ext4 disk of this process's own, filled for real. SQLite makes
// the shared index of an index's log anew whenever the first connection of a process opens
// it: it cuts the old one short, then gives it its size again, block by block. Under uploads,
// what the cut gave back is taken by packs before the index is made again, so the disk has no
// room for it; here the disk is filled again in that moment, at the cut. Whichever connection
// meets that first, restores read on, and once room is made, backups are taken again.
// Needs root and loop devices: skipped without them, except under CI, where it fails.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "store/chunks.h"
#include "support/account.h"
#include "support/loop_disk.h"
#include "support/mounts.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// Writes `file` until the disk it is on has no room left.
void fill(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    const std::string block(1024, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}

// SQLite's own call to cut a file short, in front of the real one: once a shared index is cut
// to its first bytes, as when it is to be made anew, the disk is filled again.
fs::path g_filler;
int cut_then_fill(int fd, off_t length) {
    const int cut = ::ftruncate(fd, length);
    if (cut == 0 && length == 3 && !g_filler.empty()) fill(g_filler);
    return cut;
}

class DiskOfItsOwn {
public:
    DiskOfItsOwn(const fs::path& dir, std::string& why) : disk_(dir / "disk.img", 8), mount_(dir / "disk") {
        if (!disk_.ready()) {
            why = disk_.why();
            return;
        }
        fs::create_directories(mount_);
        if (!test::own_mount_namespace(mount_) || ::mount(disk_.device().c_str(), mount_.c_str(), "ext4", 0, nullptr) != 0) {
            why = std::string("mounting the disk: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~DiskOfItsOwn() {
        if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
    }
    [[nodiscard]] bool mounted() const { return mounted_; }
    [[nodiscard]] const fs::path& path() const { return mount_; }

private:
    test::LoopDisk disk_;
    fs::path mount_;
    bool mounted_ = false;
};

TEST(StoreFullExt4, AReaderThatFindsNoRoomForTheSharedIndexLeavesTheReadToTheOwnConnection) {
    test::TempDir dir;
    std::string why;
    if (!test::loop_devices_here(dir.path(), why)) {
        if (std::getenv("CI") != nullptr) FAIL() << "no loop device for this test: " << why;
        GTEST_SKIP() << "no loop device for this test: " << why;
    }
    std::vector<std::string> chunks;
    std::mt19937_64 rng(67);
    for (int i = 0; i < 40; ++i) {
        std::string c(2000 + rng() % 3000, '\0');
        for (char& b : c) b = static_cast<char>(rng());
        chunks.push_back(std::move(c));
    }
    {
        DiskOfItsOwn disk(dir.path(), why);
        ASSERT_TRUE(disk.mounted()) << why;
        test::write_text(disk.path() / "format", "1\n");
        ChunkStore root(disk.path(), false);
        auto opened = root.open_account("ann");
        ASSERT_TRUE(opened) << opened.error().message();
        AccountStore& store = **opened;
        for (std::size_t i = 0; i < chunks.size(); i += 4) {
            auto pack = parse_pack(test::pack_body({chunks.begin() + static_cast<long>(i),
                                                    chunks.begin() + static_cast<long>(i + 4)}));
            ASSERT_TRUE(pack);
            ASSERT_TRUE(store_pack(store, *pack, std::nullopt));
        }
        ASSERT_TRUE(read_chunk(store, test::hex_of(chunks[0])));

        sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
        ASSERT_NE(unix_vfs, nullptr);
        ASSERT_EQ(unix_vfs->xSetSystemCall(unix_vfs, "ftruncate", reinterpret_cast<sqlite3_syscall_ptr>(&cut_then_fill)),
                  SQLITE_OK);
        g_filler = disk.path() / "filler";
        fill(g_filler);
        // Each round a backup is refused for want of room, which lets go of every connection of
        // the account; the first to open the index again makes its shared index anew.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            {
                auto index = store.index();
                auto stored = index->db().exec("INSERT INTO meta (key, value) VALUES ('ballast', zeroblob(300000))");
                ASSERT_FALSE(stored);
                EXPECT_TRUE(stored.error().full()) << stored.error().message();
            }
            for (const std::string& chunk : chunks) {
                auto back = read_chunk(store, test::hex_of(chunk));
                ASSERT_TRUE(back) << back.error().message();
                EXPECT_TRUE(*back == chunk);
            }
        }
        g_filler.clear();
        (void)unix_vfs->xSetSystemCall(unix_vfs, "ftruncate", nullptr);
        fs::remove(disk.path() / "filler");
        std::vector<std::string> more = {std::string(3000, 'm'), std::string(2500, 'n')};
        auto pack = parse_pack(test::pack_body(more));
        ASSERT_TRUE(pack);
        auto added = store_pack(store, *pack, std::nullopt);
        ASSERT_TRUE(added) << added.error().message();
        EXPECT_EQ(*added, 2);
        for (const std::string& chunk : more) EXPECT_TRUE(read_chunk(store, test::hex_of(chunk)));
    }
}

}  // namespace
}  // namespace ostrel
