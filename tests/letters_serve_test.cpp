// The real ostrel-store, serving with a mail server and a letter schedule of every day at
// 00:00: its letters task sends the store's own letter to the operator at its first turn and
// notes the day, so the turns after it send nothing more.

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

TEST(ServingStore, SendsTheStoresLetterOnItsSchedule) {
    test::SmtpPeer peer(test::SmtpPeer::Mode::plain);
    test::TempDir dir;
    test::write_text(dir / "accounts.json", R"({"credentials": []})");
    const std::string root = (dir / "root").string();
    test::write_text(dir / "s.conf", "[store]\nname = 'Harbour Store'\nroot = '" + root + "'\naccounts = '" +
                                         (dir / "accounts.json").string() +
                                         "'\nlisten = '127.0.0.1:0'\n[tls]\nplain_http = true\n"
                                         "[summarize]\ndays = 'daily'\nat = '00:00'\n[mail]\nsmtp = '" +
                                         peer.server() +
                                         "'\nsecurity = 'none'\nfrom = 'Ostrel Backup <ostrel-store@backup.ostrel.org>'\n"
                                         "operator = 'ops@ostrel.org'\n");
    const std::filesystem::path err = dir / "err";
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        ::setenv("NO_COLOR", "1", 1);
        ::setenv("TZ", "UTC", 1);
        std::string config = (dir / "s.conf").string();
        std::vector<std::string> args{OSTREL_BINARY, "--config", config};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The letters task takes its first turn a minute after the start.
    std::optional<test::SmtpPeer::Received> letter;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (!letter && std::chrono::steady_clock::now() < deadline) {
        for (const auto& r : peer.received()) {
            if (r.data.find("\r\nSubject: Harbour Store: ") != std::string::npos) letter = r;
        }
        if (!letter) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The day's notes are written when the turn ends, and its outcome logged after them;
    // wait for that line before stopping.
    const std::string outcome = "ostrel_store::letters: letters: 1 sent, 0 not due, 0 could not be sent";
    const auto notes_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (letter && test::read_text(err).find(outcome) == std::string::npos &&
           std::chrono::steady_clock::now() < notes_deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::string log = test::read_text(err);
    ASSERT_TRUE(letter) << log;
    EXPECT_EQ(letter->rcpt, std::vector<std::string>{"<ops@ostrel.org>"});
    EXPECT_NE(letter->data.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(log.find("ostrel_store::letters: letters: the store's own letter went to ops@ostrel.org"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(outcome), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(root) / "last-operator-letter.json"));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(root) / "last-summary.json"));
}

}  // namespace
}  // namespace ostrel
