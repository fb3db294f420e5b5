// `service run` on the real program: what the service manager starts. It logs to a file a
// day, stops in order on SIGTERM with status 0, and ends with status 3 when the settings
// page asks for a restart, which the service manager's Restart=on-failure turns into a start.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <regex>

#include "admin_site_client.h"
#include "crypto/password.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

extern char** environ;

namespace ostrel {
namespace {

namespace fs = std::filesystem;

class ServiceRun : public ::testing::Test {
protected:
    test::TempDir dir;
    pid_t pid = 0;
    std::string base;

    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    std::string logged() {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir / "logs", ec)) all += test::read_text(e.path());
        return all;
    }

    // Starts `service run` from a settings file and waits for both listeners.
    void start() {
        auto phc = crypto::hash_password("correct horse");
        ASSERT_TRUE(phc);
        test::write_text(dir / "accounts.json", "{\"credentials\": []}\n");
        test::write_text(dir / "ostrel-store.conf",
                         "[store]\nroot = \"" + (dir / "data").string() + "\"\naccounts = \"" +
                             (dir / "accounts.json").string() + "\"\nlisten = \"127.0.0.1:0\"\nlog_dir = \"" +
                             (dir / "logs").string() + "\"\n\n[tls]\nplain_http = true\n\n[admin]\nlisten = "
                             "\"127.0.0.1:0\"\npassword_phc = \"" + *phc + "\"\n");
        std::vector<std::string> args{OSTREL_BINARY, "--config", (dir / "ostrel-store.conf").string(), "service", "run"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // As systemd starts it: with an INVOCATION_ID, which a run typed by hand has not.
        std::vector<std::string> env{"INVOCATION_ID=0123456789abcdef0123456789abcdef"};
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid, OSTREL_BINARY, nullptr, nullptr, argv.data(), envp.data()), 0);
        const std::regex page("settings page on (http://127\\.0\\.0\\.1:[0-9]+)");
        std::string said;
        bool up = test::poll_until([&] {
            said = logged();
            std::smatch m;
            if (base.empty() && std::regex_search(said, m, page)) base = m[1];
            return !base.empty() && said.find("listening on 127.0.0.1:") != std::string::npos;
        });
        ASSERT_TRUE(up) << "the store did not come up:\n" << said;
    }

    int ended_status() {
        int status = 0;
        bool ended = test::poll_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
        if (!ended) return -1;
        pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

TEST_F(ServiceRun, SigtermStopsInOrderWithStatusZero) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(ended_status(), 0) << logged();
    EXPECT_NE(logged().find("stopping - finishing what is in flight"), std::string::npos) << logged();
}

TEST_F(ServiceRun, ARestartFromTheSettingsPageEndsWithStatusThree) {
    ASSERT_NO_FATAL_FAILURE(start());
    {
        test::SiteBrowser browser(base);
        EXPECT_EQ(browser.post("/login", "user=admin&password=correct+horse").header("location"), "/");
        EXPECT_EQ(browser.post("/restart", "").status, 200);
    }
    EXPECT_EQ(ended_status(), 3) << logged();
    EXPECT_NE(logged().find("the settings page asked for the store to be started again"), std::string::npos)
        << logged();
}

// A refused chore path ends the run before anything is written or registered; the note on
// command line settings that a run from the file leaves behind comes first.
TEST(TasksCommand, ARefusedPathEndsItBeforeAnythingIsWritten) {
    test::TempDir dir;
    const fs::path home = dir / "price$";
    test::write_text(dir / "o.conf", "[store]\nroot = \"" + (home / "data").string() + "\"\naccounts = \"" +
                                         (dir / "accounts.json").string() + "\"\n");
    // A copy out of the build tree, which "tasks install" would refuse first.
    const fs::path program = dir / "bin/ostrel-store";
    fs::create_directories(program.parent_path());
    fs::copy_file(OSTREL_BINARY, program);
    auto ran = test::run_program(program.string(), {"--config", (dir / "o.conf").string(), "--writers", "2", "tasks", "install"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "Note: the tasks will run from " + (dir / "o.conf").string() +
                           ", so these command line settings are not carried over - put them in the file: "
                           "store.writers\n");
    EXPECT_NE(ran.err.find("Error: " + (home / "tasks/collect.sh").string() + " holds \"$\""), std::string::npos)
        << ran.err;
    EXPECT_FALSE(fs::exists(home / "tasks"));
}

// What a service must not be made of, refused before anything is made: a program that the
// next build replaces, and a `service run` typed at a console, which systemd did not start.
TEST(ServiceCommand, RefusedByHandAndFromABuildTree) {
    test::TempDir dir;
    test::write_text(dir / "o.conf", "[store]\nroot = \"" + (dir / "data").string() + "\"\nlog_dir = \"" +
                                         (dir / "logs").string() + "\"\n\n[tls]\nplain_http = true\n");
    const fs::path tree = fs::path(OSTREL_BINARY).parent_path().parent_path().parent_path();
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {{"service", "run"},
         {"Error: this is how the service manager starts the store, not something to run by hand\n\nCaused by:\n    "
          "systemd was not what started it: neither INVOCATION_ID nor NOTIFY_SOCKET is set."}},
        {{"service", "install", "--with-tasks"},
         {"Error: " + std::string(OSTREL_BINARY) + " is inside the build tree " + tree.string() +
              ", which the next build replaces under the running service: put the program in its place first with "
              "\"sudo cmake --install " + tree.string() + "\" (or \"sudo ./scripts/install\"), which makes it "
              "/usr/local/bin/ostrel-store, then run \"sudo /usr/local/bin/ostrel-store --config \"" +
              (dir / "o.conf").string() + "\" service install\"\n"}},
        {{"tasks", "install"}, {"is inside the build tree " + tree.string()}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--config", (dir / "o.conf").string()};
        args.insert(args.end(), c.words.begin(), c.words.end());
        test::RunOptions options;
        options.without("INVOCATION_ID").without("NOTIFY_SOCKET");
        auto ran = test::run_program(OSTREL_BINARY, args, options);
        EXPECT_EQ(ran.status, 1) << c.words[0] << " " << c.words[1];
        for (const auto& s : c.said) EXPECT_NE(ran.err.find(s), std::string::npos) << ran.err;
        EXPECT_FALSE(fs::exists(dir / "logs")) << c.words[0] << " " << c.words[1];
        EXPECT_FALSE(fs::exists(dir / "data")) << c.words[0] << " " << c.words[1];
    }
}

}  // namespace
}  // namespace ostrel
