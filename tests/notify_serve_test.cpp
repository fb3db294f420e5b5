// The real ostrel-store, serving with a mail server set: it writes the missing wording files
// and mails "store started" to the operator through a real SMTP peer on 127.0.0.1.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "mail_smtp_peer.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

// Runs the built program as a child process against a peer in this one, so the configuration file,
// start-up and mailing are tested together.
TEST(ServingStore, WritesTheWordingAndMailsThatItStarted) {
    test::SmtpPeer peer(test::SmtpPeer::Mode::plain);
    test::TempDir dir;
    test::write_text(dir / "accounts.json", R"({"credentials": []})");
    // Written before the store starts, so the test can tell that a wording file already there is
    // left as it was.
    test::write_text(dir / "mail" / "welcome.txt", "Subject: Welcome to {store}\n\nHello.\n");
    const std::string root = (dir / "root").string();
    // Port 0 lets the system pick a free port, so parallel runs do not collide. store_started must
    // be switched on because it is off by default.
    test::write_text(dir / "s.conf", "[store]\nroot = '" + root + "'\naccounts = '" + (dir / "accounts.json").string() +
                                         "'\nlisten = '127.0.0.1:0'\n[tls]\nplain_http = true\n[mail]\nsmtp = '" +
                                         peer.server() +
                                         "'\nsecurity = 'none'\nfrom = 'Ostrel Backup <ostrel-store@backup.ostrel.org>'\n"
                                         "operator = 'ops@ostrel.org'\npassword = 'never-in-a-log'\n"
                                         "[notify]\nstore_started = true\n");
    const std::filesystem::path err = dir / "err";
    pid_t pid = ::fork();
    // The child leaves this branch by execv or _exit, so it does not run on into the test's own
    // checks. If the program cannot be started, the parent waits out its 30 seconds and then
    // fails.
    if (pid == 0) {
        int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        ::setenv("NO_COLOR", "1", 1);
        std::string config = (dir / "s.conf").string();
        std::vector<std::string> args{OSTREL_BINARY, "--config", config};
        // These pointers lead into the strings of args, which must stay alive and unchanged until
        // execv; the closing null is how execv finds the end.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The result is kept rather than asserted here, so that the child is killed and reaped even
    // when no letter came. The log is read after that, when nothing writes to it any more.
    bool arrived = peer.wait_for(1, std::chrono::seconds(30));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::string log = test::read_text(err);
    ASSERT_TRUE(arrived) << log;
    std::string data = peer.received()[0].data;
    // The address is the one configured, with its 0, not the port the system picked.
    EXPECT_NE(data.find("\r\nSubject: [Ostrel Store] The store started: 127.0.0.1:0\r\n"), std::string::npos) << data;
    EXPECT_NE(data.find("\r\n\r\nThe store started, serving on 127.0.0.1:0 with its root at " + root + ".\r\n"),
              std::string::npos)
        << data;
    EXPECT_EQ(peer.received()[0].rcpt, std::vector<std::string>{"<ops@ostrel.org>"});

    EXPECT_NE(log.find("wrote the store's own wording for 5 kinds of mail under " + (dir / "mail").string()),
              std::string::npos)
        << log;
    EXPECT_EQ(test::read_text(dir / "mail" / "welcome.txt"), "Subject: Welcome to {store}\n\nHello.\n");
    EXPECT_TRUE(std::filesystem::exists(dir / "mail" / "notification.txt"));
    // The password was in the configuration the store read, so its absence from the log is a real
    // check.
    EXPECT_EQ(log.find("never-in-a-log"), std::string::npos);
}

}  // namespace
}  // namespace ostrel
