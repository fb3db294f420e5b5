/*
 * Checks how `take_gate` behaves when the gate of a folder is free, held by another process, held
 * within this process, or asked for in a folder that does not exist. A forked `Holder` stands for
 * the other process: its constructor returns only after the child has reported the gate taken, so
 * a test can count on contention from its next line. Tests then end the child by `kill()`, or let
 * its hold time pass, and see whether a waiter gets through. Time bounds on a steady clock tell a
 * prompt answer from one that used up its wait.
 */
#include "store/gate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

using namespace ostrel;
using namespace std::chrono_literals;
using ostrel::test::TempDir;
namespace fs = std::filesystem;

namespace {

// A child process that takes the gate, says so through a pipe, then holds it until it is
// killed or `hold_for` has passed.
class Holder {
public:
    Holder(const fs::path& folder, std::chrono::milliseconds hold_for) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            auto gate = take_gate(folder, 0ms);
            char said = gate ? 'y' : 'n';
            (void)!::write(fds[1], &said, 1);
            // `gate` stays in scope through the sleep, and `_exit` runs no destructors, so it is
            // the end of the process that lets the gate go.
            std::this_thread::sleep_for(hold_for);
            ::_exit(0);
        }
        ::close(fds[1]);
        char said = 0;
        // Blocks until the child reports. The parent's write end is already closed, so a child
        // that dies early gives end of file, a result of 0, instead of a hang.
        EXPECT_EQ(::read(fds[0], &said, 1), 1);
        ::close(fds[0]);
        EXPECT_EQ(said, 'y');
    }
    // Both `kill()` and `wait()` set `pid_` to -1 after reaping, so the destructor never signals a
    // process id that may have been reused.
    ~Holder() {
        if (pid_ > 0) kill();
    }
    void kill() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    void wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

TEST(Gate, FreeGateIsTakenAtOnceAndItsFileMadeEmpty) {
    TempDir dir;
    auto started = std::chrono::steady_clock::now();
    auto gate = take_gate(dir.path(), 8s);
    ASSERT_TRUE(gate);
    EXPECT_LT(seconds_since(started), 0.5);
    EXPECT_TRUE(fs::exists(dir / "gate"));
    EXPECT_EQ(fs::file_size(dir / "gate"), 0u);
}

TEST(Gate, HeldByAnotherProcessUntilItIsKilled) {
    TempDir dir;
    Holder holder(dir.path(), 600s);

    auto started = std::chrono::steady_clock::now();
    auto refused = take_gate(dir.path(), 1s);
    double waited = seconds_since(started);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), StoreError::Kind::GateHeld);
    EXPECT_EQ(refused.error().message(),
              "this account is held by something else - a run being recorded, or a collection under "
              "way - and has been for 1 seconds; try again shortly");
    EXPECT_GE(waited, 1.0);
    EXPECT_LT(waited, 1.5);

    // A wait of 0 still tries once.
    auto once = take_gate(dir.path(), 0ms);
    ASSERT_FALSE(once);
    EXPECT_EQ(once.error().kind(), StoreError::Kind::GateHeld);

    holder.kill();
    started = std::chrono::steady_clock::now();
    // A single try is enough, because `kill()` returns only after `waitpid` has seen the child
    // end.
    auto taken = take_gate(dir.path(), 0ms);
    EXPECT_TRUE(taken);
    EXPECT_LT(seconds_since(started), 0.5);
}

TEST(Gate, ReleasedWithinTheWaitIsTaken) {
    TempDir dir;
    Holder holder(dir.path(), 300ms);
    auto started = std::chrono::steady_clock::now();
    auto gate = take_gate(dir.path(), 8s);
    ASSERT_TRUE(gate) << gate.error().message();
    // The child holds for 300 ms; staying under 5 s shows the waiter did not sit out its full 8 s.
    EXPECT_LT(seconds_since(started), 5.0);
    holder.wait();
}

TEST(Gate, TwoHoldersInOneProcessContend) {
    TempDir dir;
    auto first = take_gate(dir.path(), 0ms);
    ASSERT_TRUE(first);
    auto second = take_gate(dir.path(), 50ms);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), StoreError::Kind::GateHeld);
    first->release();
    EXPECT_TRUE(take_gate(dir.path(), 0ms));
}

TEST(Gate, WaitersOfOneProcessEachTakeItInTurn) {
    TempDir dir;
    constexpr int kThreads = 8, kEach = 25;
    std::atomic<int> inside{0}, overlaps{0}, taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                auto gate = take_gate(dir.path(), 8s);
                if (!gate) continue;
                // `fetch_add` gives the count before adding, so anything but 0 means another
                // thread is inside too.
                if (inside.fetch_add(1) != 0) ++overlaps;
                std::this_thread::sleep_for(100us);
                // Counted out while `gate` is still held; later, the next holder could be taken
                // for an overlap.
                inside.fetch_sub(1);
                ++taken;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    // 8 threads by 25 turns make 200; a refused turn skips the count and shows up here.
    EXPECT_EQ(taken.load(), kThreads * kEach);
}

TEST(Gate, AWaiterOfThisProcessWaitsBehindAnotherProcess) {
    TempDir dir;
    auto holder = std::make_unique<Holder>(dir.path(), 600s);
    // Two threads here: the first waits in the kernel, the second behind it; both are taken
    // once the other process dies.
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            if (take_gate(dir.path(), 20s)) ++taken;
        });
    // Gives both threads time to start waiting before the count is checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(taken.load(), 0);
    holder.reset();
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken.load(), 2);
}

TEST(Gate, MissingFolderIsIo) {
    TempDir dir;
    auto gate = take_gate(dir / "no-such-account", 8s);
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error().kind(), StoreError::Kind::Io);
}
