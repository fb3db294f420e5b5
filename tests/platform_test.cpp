/*
 * Checks writing, locking, share detection and folder making against a real file system. Writes
 * either replace a file whole or refuse to touch one that exists, and no temporary name may stay
 * behind. The lock is tried from two handles in one process and from a child that is killed. Mount
 * answers depend on the machine, so they are mostly compared with each other.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

using namespace ostrel::platform;
using ostrel::test::TempDir;
using ostrel::test::write_text;

TEST(Files, AtomicWriteKeepsModeAndLeavesNoTemp) {
    TempDir dir;
    auto p = dir / "conf";
    // The secret option gives a new file mode 0600.
    ASSERT_TRUE(write_file_atomic(p, "one", {.secret = true}));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    // The file exists now, so its own mode wins: 0640 stays although the secret option is given
    // again.
    ASSERT_TRUE(write_file_atomic(p, "two", {.secret = true}));
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(*read_file(p), "two");
    EXPECT_FALSE(std::filesystem::exists(dir / "conf.part"));
}

// Writers of one file at once (two computers describing one account) each write their own
// temporary file: every write succeeds, the file is always one of them whole, nothing is left.
TEST(Files, WritersOfOneFileAtOnceNeverShareATemporaryName) {
    TempDir dir;
    auto p = dir / "account.json";
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            // Each thread writes 4096 copies of its own letter, so a file mixed from two writers
            // would show a second letter.
            std::string text(4096, static_cast<char>('a' + t));
            for (int i = 0; i < 50; ++i)
                if (!write_file_atomic(p, text, {.sync = false})) ++failed;
        });
    }
    for (auto& w : writers) w.join();
    // The threads only count their failures; the check is made here, after all have joined.
    EXPECT_EQ(failed.load(), 0);
    std::string text = *read_file(p);
    // Any writer may have been last, so the first letter decides what the rest must be.
    EXPECT_EQ(text, std::string(4096, text.at(0)));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(Files, CreateNewAndPublishNeverReplace) {
    TempDir dir;
    auto p = dir / "key_id";
    ASSERT_TRUE(create_new_file(p, "a", true));
    // The error must be file_exists, so that a caller can tell a taken name from a failed write.
    auto again = create_new_file(p, "b", true);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), std::errc::file_exists);
    auto q = dir / "other";
    ASSERT_TRUE(publish_new_file(q, "first"));
    auto second = publish_new_file(q, "second");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), std::errc::file_exists);
    EXPECT_EQ(*read_file(q), "first");
    EXPECT_FALSE(std::filesystem::exists(dir / "other.new"));
}

TEST(Files, ReadMissingFileIsAnError) {
    TempDir dir;
    auto r = read_file(dir / "nope");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
}

TEST(Lock, TwoHandlesInOneProcessContend) {
    TempDir dir;
    auto a = FileLock::try_lock(dir / "gate");
    ASSERT_TRUE(a);
    // POSIX record locks belong to the process and would let this second handle through, so the
    // lock has to belong to the open file.
    auto b = FileLock::try_lock(dir / "gate");
    ASSERT_FALSE(b);
    // Tells "someone holds it" apart from an error in opening or locking the file.
    EXPECT_TRUE(FileLock::is_held(b.error()));
    a->release();
    EXPECT_TRUE(FileLock::try_lock(dir / "gate"));
}

TEST(Lock, FreedWhenHolderDies) {
    TempDir dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        auto l = FileLock::try_lock(dir / "gate");
        char c = l ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    // Waits for the child's byte, so the parent tries only after the child has the lock; trying
    // earlier could win it.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_FALSE(FileLock::try_lock(dir / "gate"));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been waited for by now, so the kernel has closed its files and let go of the
    // lock.
    EXPECT_TRUE(FileLock::try_lock(dir / "gate"));
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(Share, PathsWrittenAsShares) {
    // Judged by the spelling: two leading slashes or backslashes make a share, while one slash or
    // a drive letter does not.
    EXPECT_TRUE(is_on_network_share("//host/share"));
    EXPECT_TRUE(is_on_network_share("\\\\host\\share"));
    EXPECT_FALSE(is_on_network_share("/srv/data"));
    EXPECT_FALSE(is_on_network_share("/"));
    EXPECT_FALSE(is_on_network_share("C:\\data"));
}

// The system's own answers: the folder's file system by its type and its mount table entry,
// asked of the nearest folder that is there; a folder here is on no share.
TEST(Share, TheMountOfAFolderFromTheSystem) {
    TempDir dir;
    auto here = mount_of(dir.path().native());
    ASSERT_TRUE(here);
    EXPECT_NE(here->type, 0);
    // Named from the mount table (which in a chroot may not list the folder's own mount).
    auto proc = mount_of("/proc");
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->type_name, "proc");
    // None of these three levels exists, so the lookup climbs to the temporary folder and must
    // give the same mount.
    auto deeper = mount_of((dir.path() / "not" / "there" / "yet").native());
    ASSERT_TRUE(deeper);
    EXPECT_EQ(deeper->type, here->type);
    EXPECT_EQ(deeper->type_name, here->type_name);
    EXPECT_EQ(deeper->source, here->source);
    // The temporary folder may itself lie on a network mount; the local answers are expected only
    // when it does not.
    if (!is_network_file_system(*here)) {
        EXPECT_FALSE(is_on_network_share(dir.path().native()));
        EXPECT_FALSE(mounted_share_of(dir.path().native()));
    }
    EXPECT_FALSE(mount_of(""));
}

TEST(Files, MakeFoldersMakesEveryMissingLevel) {
    TempDir dir;
    auto deep = dir / "accounts" / "a" / "packs" / "ab";
    ASSERT_TRUE(make_folders(deep));
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    ASSERT_TRUE(make_folders(deep));  // already there
    write_text(dir / "file", "x");
    // A file stands where a folder is needed, so this fails and the file is not replaced.
    auto under_file = make_folders(dir / "file" / "sub");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error(), std::errc::not_a_directory);
}
