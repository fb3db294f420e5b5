// POST /restart on the real program: the page answers, the store stops in order, and the
// process ends with status 3 so that a service manager starts it again.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <regex>

#include "admin_site_client.h"
#include "crypto/password.h"
#include "support/temp_dir.h"

// Not every system's headers declare it, so it is declared here; the child is given the test's own
// environment.
extern char** environ;

namespace ostrel {
namespace {

TEST(AdminSettingsRestart, TheProgramEndsWithStatusThree) {
    test::TempDir dir;
    auto phc = crypto::hash_password("correct horse");
    ASSERT_TRUE(phc);
    test::write_text(dir / "accounts.json", "{\"credentials\": []}\n");
    // Port 0 lets the system choose a free port for both listeners, so the test cannot know them
    // beforehand and reads the page's address from the log.
    test::write_text(dir / "ostrel-store.conf", "[store]\nroot = \"" + (dir / "data").string() + "\"\naccounts = \"" +
                                                    (dir / "accounts.json").string() +
                                                    "\"\nlisten = \"127.0.0.1:0\"\n\n[tls]\nplain_http = true\n\n"
                                                    "[admin]\nlisten = \"127.0.0.1:0\"\npassword_phc = \"" +
                                                    *phc + "\"\n");
    std::string log = (dir / "said.txt").string();
    std::string conf = (dir / "ostrel-store.conf").string();

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Standard output is opened on the log first and standard error is then made a copy of it. The
    // actions run in the order they were added, so swapping them would send errors elsewhere.
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    std::vector<std::string> args{OSTREL_BINARY, "--config", conf};
    // These pointers lead into the strings of args, which must stay unchanged until the spawn; the
    // list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, OSTREL_BINARY, &files, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&files);

    std::string said, base;
    std::smatch m;
    const std::regex page("settings page on (http://127\\.0\\.0\\.1:[0-9]+)");
    // Two lines must be there: the page's address, and the store's own listener. The page may
    // answer before the store is fully up.
    bool up = test::poll_until([&] {
        said = test::read_text(log);
        if (base.empty() && std::regex_search(said, m, page)) base = m[1];
        return !base.empty() && said.find("listening on 127.0.0.1:") != std::string::npos;
    });
    // The child is ended and collected before FAIL, which leaves the test at once.
    if (!up) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        FAIL() << "the store did not come up:\n" << said;
    }

    {
        test::SiteBrowser browser(base);
        EXPECT_EQ(browser.post("/login", "user=admin&password=correct+horse").header("location"), "/");
        auto r = browser.post("/restart", "");
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.has("<h1>Starting again</h1>"));
    }

    int status = 0;
    // With WNOHANG the call gives 0 while the child runs and its id once it has ended. The status
    // can be collected a single time, so the poll stops there.
    bool ended = test::poll_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(ended) << test::read_text(log);
    // The exit status means something only after a normal exit; a death by signal has to fail here
    // first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    said = test::read_text(log);
    EXPECT_NE(said.find("the settings page asked for the store to be started again"), std::string::npos) << said;
    EXPECT_NE(said.find("Stopped at the settings page's request, to be started again with the file's settings."),
              std::string::npos)
        << said;
}

}  // namespace
}  // namespace ostrel
