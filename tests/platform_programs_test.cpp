/*
 * Runs real programs and checks what comes back: an error message built from the command line and
 * its output, both output streams whole, or a process id to wait on. The wait tests take the pid
 * from run_elevated and pass it to wait_process_gone, with a zero limit for a single look and a
 * longer one for waiting. The PowerShell arguments are only built and compared as text. Most of it
 * needs sh and the usual Unix tools.
 */
#include "platform/programs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

using namespace ostrel::platform;
using namespace std::chrono_literals;

TEST(RunProgram, ErrorNamesTheCommandAndWhatItPrintedTrimmed) {
    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    // In the first row the spaces around "oops" are trimmed, in the second the line break between
    // "out" and "err" is dropped, and in the third the byte 0xFF, which is not UTF-8, becomes the
    // replacement character EF BF BD.
    const Case cases[] = {
        {{"-c", "echo '  oops  ' >&2; exit 1"}, "sh -c echo '  oops  ' >&2; exit 1: oops"},
        {{"-c", "echo out; echo err >&2; exit 3"}, "sh -c echo out; echo err >&2; exit 3: outerr"},
        {{"-c", "printf '\\377x'; exit 2"}, "sh -c printf '\\377x'; exit 2: \xEF\xBF\xBDx"},
    };
    for (const auto& c : cases) {
        auto r = run_program("sh", c.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
    }
    EXPECT_TRUE(run_program("sh", {"-c", "echo dropped; exit 0"}));
    // A program that cannot be started gives the bare system error, without the command in front.
    auto missing = run_program("/nonexistent/tool", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), std::error_code(ENOENT, std::generic_category()).message());
}

TEST(RunProgram, CapturesBothOutputsWhole) {
    // Both amounts exceed a Linux pipe's usual 64 KiB, so reading one stream to its end before the
    // other would hang: the child blocks on the full pipe and never closes the first.
    auto r = run_captured("sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' a; head -c 100000 /dev/zero | tr '\\0' b >&2"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->out, std::string(200000, 'a'));
    EXPECT_EQ(r->err, std::string(100000, 'b'));
}

TEST(RunElevated, ArgumentsForThePromptQuoteOnlyWhatNeedsIt) {
    auto a = elevation_arguments("C:\\Program Files\\it's\\ostrel-store.exe",
                                 {"--config", "C:\\my settings\\ostrel-store.conf", "service", "install", ""});
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0], "-NoProfile");
    EXPECT_EQ(a[1], "-Command");
    // Two layers of quoting: PowerShell's single quotes, in which ' is doubled, and inside them
    // double quotes around arguments that hold a space or are empty.
    EXPECT_EQ(a[2],
              "Start-Process -FilePath 'C:\\Program Files\\it''s\\ostrel-store.exe' -ArgumentList '--config "
              "\"C:\\my settings\\ostrel-store.conf\" service install \"\"' -Verb RunAs -WindowStyle Hidden");
    auto q = elevation_arguments("p", {"it's here"});
    EXPECT_EQ(q[2], "Start-Process -FilePath 'p' -ArgumentList '\"it''s here\"' -Verb RunAs -WindowStyle Hidden");
}

TEST(WaitProcessGone, ZeroLimitAsksOnceAndAChildIsSeenGoneSoonAfterItsEnd) {
    EXPECT_FALSE(wait_process_gone(static_cast<unsigned>(::getpid()), 0ms));
    auto quick = run_elevated(true, "/bin/true", {});
    ASSERT_TRUE(quick);
    EXPECT_TRUE(wait_process_gone(quick->pid, 10s));
    // An ended child nobody has waited for keeps its pid, so it must count as gone even while
    // signalling that pid would succeed.
    EXPECT_TRUE(wait_process_gone(quick->pid, 0ms));

    auto slow = run_elevated(true, "/bin/sleep", {"1"});
    ASSERT_TRUE(slow);
    EXPECT_FALSE(wait_process_gone(slow->pid, 0ms));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_process_gone(slow->pid, 90s));
    // The sleep takes 1 s, so this fails if the wait looks too rarely or sits out its limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_FALSE(run_elevated(true, "/nonexistent/tool", {}));
}

// A process of another user may not be signalled; it is alive all the same.
TEST(WaitProcessGone, AProcessOfAnotherUserIsAlive) {
    if (::geteuid() != 0) {
        EXPECT_FALSE(wait_process_gone(1, 0ms));
        return;
    }
    const pid_t parent = ::getpid();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        // The group is dropped before the user, since after setuid the right to change it is gone.
        // Exit status 2 means the switch failed, 1 that the parent was taken for gone, 0 that it
        // was seen alive.
        if (!nobody || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
        ::_exit(wait_process_gone(static_cast<unsigned>(parent), 0ms) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MayManage, IsRoot) { EXPECT_EQ(may_manage_services(), ::geteuid() == 0); }
