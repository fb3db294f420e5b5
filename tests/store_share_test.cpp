// A root on a network file system, as the system reports it: the account indexes and the
// registry keep the rollback journal with NORMAL flushing there (the write-ahead log needs
// memory shared between the processes of one machine, which a share does not give); a root
// on a local disk keeps the write-ahead log with every commit flushed.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "db/db.h"
#include "platform/share.h"
#include "registry/registry.h"
#include "store/chunks.h"
#include "store/root.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// Puts a stand-in for the system's mount table in place for as long as it lives.
struct ReportedMount {
    platform::MountProbe before;
    explicit ReportedMount(platform::MountFacts facts)
        : before(platform::set_mount_probe([facts](std::string_view) { return facts; })) {}
    ~ReportedMount() { platform::set_mount_probe(std::move(before)); }
};

std::string journal_of(const fs::path& file) {
    auto db = db::Database::open(file, {.create = false});
    if (!db) return db.error().message();
    auto mode = db->query_text("PRAGMA journal_mode");
    return mode ? mode->value_or("") : mode.error().message();
}

TEST(StoreShare, ARootOnANetworkFileSystemGetsTheRollbackJournal) {
    constexpr std::int64_t kFuse = 0x65735546;
    struct Case {
        const char* what;
        platform::MountFacts mount;
        bool share;
    };
    const Case cases[] = {
        {"ext4", {0xEF53, "ext4", "/dev/sda1"}, false},
        {"tmpfs", {0x01021994, "tmpfs", "tmpfs"}, false},
        {"NFS", {0x6969, "nfs4", "nas:/export/backups"}, true},
        {"SMB/CIFS", {0xFF534D42, "cifs", "//nas/backups"}, true},
        {"SMB2", {0xFE534D42, "smb3", "//nas/backups"}, true},
        {"Ceph", {0x00C36400, "ceph", "10.0.0.1:/"}, true},
        {"9P", {0x01021997, "9p", "backups"}, true},
        {"AFS", {0x5346414F, "afs", "AFS"}, true},
        {"sshfs", {kFuse, "fuse.sshfs", "me@nas:/srv/backups"}, true},
        {"a local FUSE file system", {kFuse, "fuse.gocryptfs", "/home/me/.vault"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path root = dir.path() / "root";
        ReportedMount mount(c.mount);
        EXPECT_EQ(platform::is_on_network_share(root.native()), c.share);
        EXPECT_EQ(platform::mounted_share_of(root.native()),
                  c.share ? std::optional<std::string>(c.mount.source) : std::nullopt);

        auto store = open_root_probing(root);
        ASSERT_TRUE(store) << store.error().message();
        auto account = store->open_account("ann");
        ASSERT_TRUE(account) << account.error().message();
        {
            auto index = (*account)->index();
            EXPECT_EQ(index->db().query_text("PRAGMA journal_mode").value().value_or(""), c.share ? "delete" : "wal");
            EXPECT_EQ(index->db().query_int("PRAGMA synchronous").value().value_or(-1), c.share ? 1 : 2);
        }
        auto registry = open_registry_for_root(root, SystemClock::instance());
        ASSERT_TRUE(registry) << registry.error().message();
        EXPECT_EQ(journal_of(root / "devices.db"), c.share ? "delete" : "wal");
        registry->reset();
        account->reset();
        store->forget_open_accounts();
        EXPECT_EQ(journal_of(root / "accounts" / "ann" / "index.db"), c.share ? "delete" : "wal");
    }
}

}  // namespace
}  // namespace ostrel
