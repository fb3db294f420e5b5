// The io-thread check: the calls that block stop the program on a thread the runtime marked
// as one of its io threads, and a coroutine moved off such a thread may make them.
#include "base/io_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "crypto/password.h"
#include "db/db.h"
#include "platform/files.h"
#include "serve/http/server.h"
#include "serve/http/task.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

TEST(IoThreadCheck, IsOnInTheBuildTheSuiteRuns) { EXPECT_TRUE(base::io_thread_check_on()); }

TEST(IoThreadCheck, BlockingCallsStopOnAMarkedThread) {
    test::TempDir dir;
    const auto file = dir / "a file";
    ASSERT_TRUE(platform::write_file_atomic(file, "bytes"));
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* fault;
    };
    const Case cases[] = {
        {"a file read", [&] { (void)platform::read_file(file); }, "file work on an io thread"},
        {"a file write", [&] { (void)platform::write_file_atomic(dir / "other", "x"); }, "file work on an io thread"},
        {"a stat", [&] { (void)platform::status(file); }, "file work on an io thread"},
        {"a listing", [&] { (void)platform::list_folder(dir.path()); }, "file work on an io thread"},
        {"a removal", [&] { (void)platform::remove_tree(dir / "nothing"); }, "file work on an io thread"},
        {"an append", [&] { (void)platform::File::open_append(dir / "log"); }, "file work on an io thread"},
        {"a database", [&] { (void)db::Database::open(dir / "a.db"); }, "opening an SQLite database on an io thread"},
        {"a password check",
         [] { (void)crypto::verify_password("$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo", "x"); },
         "a password hash on an io thread"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.call();  // unmarked: goes through
        EXPECT_DEATH(
            {
                base::mark_io_thread(true);
                c.call();
            },
            c.fault);
    }
}

// A coroutine started on an io thread leaves it, and what follows (a blocking job too) runs
// on the pool, in place.
TEST(IoThreadCheck, LeavingTheIoThreadLetsACoroutineBlock) {
    test::TempDir dir;
    const auto file = dir / "a file";
    ASSERT_TRUE(platform::write_file_atomic(file, "bytes"));
    auto rt = http::Runtime::make(1, 2);
    struct Seen {
        bool started_on_io = false, left = false, same_thread = false;
        std::string read;
    } seen;
    std::atomic<bool> done{false};
    auto work = [&]() -> http::Task<void> {
        seen.started_on_io = base::on_io_thread();
        co_await http::leave_io_thread();
        seen.left = !base::on_io_thread();
        const auto here = std::this_thread::get_id();
        auto job = [&] { return std::make_pair(platform::read_file(file), std::this_thread::get_id()); };
        auto [bytes, where] = co_await http::blocking(job);
        seen.read = bytes ? *bytes : "";
        seen.same_thread = where == here;
    };
    rt->post([&] { http::start(work(), [&](std::exception_ptr) { done = true; }); });
    while (!done) std::this_thread::yield();
    rt->shut_down();
    EXPECT_TRUE(seen.started_on_io);
    EXPECT_TRUE(seen.left);
    EXPECT_TRUE(seen.same_thread);
    EXPECT_EQ(seen.read, "bytes");
}

}  // namespace
}  // namespace ostrel
