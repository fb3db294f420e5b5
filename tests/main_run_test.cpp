// The program run as an operator runs it: what it prints, where, and its exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/password.h"
#include "main/logging.h"
#include "main/main.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/zip_file.h"

namespace ostrel {
namespace {

using test::Ran;
using test::RunOptions;
using test::TempDir;
namespace fs = std::filesystem;

Ran run(const std::vector<std::string>& args, const RunOptions& options = {}) {
    return test::run_program(OSTREL_BINARY, args, options);
}

// What the program writes to a terminal: run on a pseudo-terminal, NO_COLOR as given (none:
// unset), everything it wrote read until it ends.
std::string on_terminal(const std::vector<std::string>& args, const char* no_color) {
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::unsetenv("SPDLOG_LEVEL");
        if (no_color) ::setenv("NO_COLOR", no_color, 1);
        else ::unsetenv("NO_COLOR");
        std::vector<char*> argv = {const_cast<char*>(OSTREL_BINARY)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(OSTREL_BINARY, argv.data());
        ::_exit(127);
    }
    std::string out;
    if (pid < 0) return out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR) continue;
        else break;  // EIO once the program has ended and its side is closed
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

TEST(Program, AboutIsOneLineOfJsonAndReadsNoSettings) {
    TempDir dir;
    test::write_text(dir / "broken.conf", "this is not toml =\n");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"about"}, {"--config", (dir / "broken.conf").string(), "about"}, {"--config", (dir / "missing.conf").string(), "about"}}) {
        Ran r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out,
                  "{\"data_format\":1,\"oldest_client\":\"1.0.19\",\"platform\":\"linux-x86_64\","
                  "\"product\":\"ostrel-store\",\"version\":\"0.2.22\"}\n");
        EXPECT_EQ(r.err, "");
    }
}

// Started as a shell starts it, SIGPIPE at its default, with its output going to a pipe
// nobody reads any more: the write fails and the program ends by itself, not by the signal.
TEST(Program, OutputToAClosedPipeDoesNotKillIt) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, ends[1], 1);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &pipe_signal);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::string program = OSTREL_BINARY, about = "about";
    char* argv[] = {program.data(), about.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &files, &attr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    ::close(ends[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status));
}

TEST(Program, HashTokenAndConfigPathNeedNoSettings) {
    TempDir dir;
    test::write_text(dir / "broken.conf", "[nothing\n");
    std::string broken = (dir / "broken.conf").string();

    Ran token = run({"--config", broken, "hash-token", "abc"});
    EXPECT_EQ(token.status, 0);
    EXPECT_EQ(token.out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n");
    Ran empty = run({"hash-token", ""});
    EXPECT_EQ(empty.out, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");

    // The usual place, even when --config names another file.
    Ran path = run({"--config", broken, "config", "path"});
    EXPECT_EQ(path.status, 0);
    EXPECT_EQ(path.out, "/etc/ostrel/ostrel-store.conf\n");
}

TEST(Program, HashPasswordWritesAnArgon2idHashOfThePassword) {
    Ran r = run({"--config", "/nonexistent/ostrel-store.conf", "hash-password", "correct horse"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.out.starts_with("$argon2id$v=19$m=65536,t=4,p=1$")) << r.out;
    ASSERT_TRUE(r.out.ends_with("\n"));
    std::string phc = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(crypto::verify_password(phc, "correct horse"), true);
    EXPECT_EQ(crypto::verify_password(phc, "correct horse "), false);
}

TEST(Program, UsageErrorsGoToStandardErrorWithStatusTwo) {
    Ran misplaced = run({"report", "--root", "x"});
    EXPECT_EQ(misplaced.status, 2);
    EXPECT_EQ(misplaced.out, "");
    EXPECT_EQ(misplaced.err,
              "error: unexpected argument '--root' found; it belongs before the subcommand's name\n\n"
              "Usage: ostrel-store report [OPTIONS]\n\n"
              "For more information, try '--help'.\n");

    Ran alone = run({"config"});
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.out, "");
    EXPECT_TRUE(alone.err.starts_with("The settings file: what every setting comes to and where it came from"));

    Ran help = run({"config", "help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out, alone.err);

    Ran version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "ostrel-store 0.2.22\n");
}

TEST(Program, ServiceUpdatePutsAReleaseInPlaceOfACopyOfItself) {
    TempDir dir;
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    const fs::path copy = bin / "ostrel-store";
    fs::copy_file(OSTREL_BINARY, copy);
    fs::create_directories(dir / "releases");
    const std::string fresh = test::program_saying("ostrel-store 0.2.23");
    test::make_zip(dir / "releases" / "ostrel-store-0.2.23-linux-x64.zip", {{"ostrel-store", fresh}});
    const fs::path note = dir / "service-update.txt";
    Ran r = run_program(copy.string(), {"--no-config", "--root", (dir / "data").string(), "service", "update", "--note",
                                        note.string()},
                        RunOptions().without("SPDLOG_LEVEL"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Putting the release 0.2.23 (ostrel-store-0.2.23-linux-x64.zip) (0.2.23) in the place of " +
                         copy.string() + " (0.2.22).\nThe program that was running is kept at " +
                         (bin / "ostrel-store.0.2.22").string() +
                         ".\nThe store is not installed as a service here: start it again yourself.\n");
    EXPECT_EQ(test::read_text(note), "updated to 0.2.23; start it again");
    EXPECT_EQ(test::read_text(copy), fresh);
    EXPECT_EQ(fs::file_size(bin / "ostrel-store.0.2.22"), fs::file_size(OSTREL_BINARY));

    // An older program is put in place only with --force; the note says why not.
    const fs::path older = dir / "older";
    test::write_text(older, test::program_saying("ostrel-store 0.2.21"));
    fs::permissions(older, fs::perms(0755));
    Ran refused = run_program((bin / "ostrel-store.0.2.22").string(),
                              {"--no-config", "--root", (dir / "data").string(), "service", "update", older.string(),
                               "--note", note.string()},
                              RunOptions().without("SPDLOG_LEVEL"));
    const std::string why = "the file " + older.string() + " is 0.2.21, and this is 0.2.22; --force puts it in place anyway";
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Error: " + why + "\n");
    EXPECT_EQ(test::read_text(note), "failed: " + why);
    EXPECT_EQ(test::read_text(copy), fresh);

    // A request is taken only where the updater's unit gives it a folder of its own to stage in.
    const fs::path request = dir / "update-request" / "request.json";
    test::write_text(request, "{\"release\":\"ostrel-store-0.2.23-linux-x64.zip\"}");
    Ran asked = run_program((bin / "ostrel-store.0.2.22").string(),
                            {"--no-config", "--root", (dir / "data").string(), "service", "update", "--request",
                             request.string()},
                            RunOptions().without("SPDLOG_LEVEL").without("STATE_DIRECTORY"));
    EXPECT_EQ(asked.status, 1);
    EXPECT_NE(asked.err.find("--request is for the updater's unit"), std::string::npos) << asked.err;
    EXPECT_TRUE(fs::exists(request));
    EXPECT_EQ(test::read_text(copy), fresh);
}

TEST(Program, ConfigCommands) {
    TempDir dir;
    std::string conf = (dir / "ostrel-store.conf").string();

    // No file: the key's command names the path and makes nothing.
    Ran no_file = run({"--config", conf, "config", "provisioning-key"});
    EXPECT_EQ(no_file.status, 1);
    EXPECT_EQ(no_file.out, "");
    EXPECT_EQ(no_file.err, "Error: there is no settings file at " + conf +
                               ".  \"config init\" writes one; the key's hash goes in it.\n");
    EXPECT_FALSE(fs::exists(conf));

    // With "here" the store's folders go beside a copy of the program, so that nothing is made
    // in the machine's own places; the settings file still goes where --config says.
    fs::create_directories(dir / "bin");
    fs::path exe = fs::canonical(dir / "bin") / "ostrel-store";
    fs::copy_file(OSTREL_BINARY, exe);
    std::string base = exe.parent_path().string();
    Ran init = test::run_program(exe.string(), {"config", "init", "here", "--config", conf});
    EXPECT_EQ(init.status, 0) << init.err;
    EXPECT_EQ(init.err, "");
    EXPECT_EQ(init.out,
              "Wrote " + conf + ".  Every setting is in it at its default, with the store's folders under " + base +
                  "; edit what should differ.\n"
                  "Started from it, the store makes its own certificate under the root, in tls.  To serve one from an "
                  "authority instead, take the # off cert and key under [tls] and name the files.\n"
                  "Nobody may sign in until " + base + "/accounts.json has a credential in it: see README.md, \"Who may "
                  "write to it\".\n");
    ASSERT_TRUE(fs::exists(conf));
    for (const char* made : {"data", "logs", "outbox", "tasks", "accounts.json"}) {
        EXPECT_TRUE(fs::exists(exe.parent_path() / made)) << made;
    }
    EXPECT_FALSE(fs::exists(exe.parent_path() / "ostrel-store.conf"));

    Ran key = run({"--config", conf, "config", "provisioning-key"});
    EXPECT_EQ(key.status, 0) << key.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(key.out, m, std::regex("^The provisioning key, shown this once:\n  ([0-9a-f]{64})\n")))
        << key.out;
    std::string hash = run({"hash-token", m[1].str()}).out;
    hash.pop_back();
    std::string file = test::read_text(conf);
    EXPECT_NE(file.find(hash), std::string::npos);
    EXPECT_EQ(file.find(m[1].str()), std::string::npos);  // only the hash is kept

    Ran code = run({"--config", conf, "config", "setup-code"});
    EXPECT_EQ(code.status, 0);
    EXPECT_EQ(code.out, "No setup code is waiting at " + base + "/setup-code.txt.  Either the page has its password "
                        "already, or the store is not running with a page.\n");
    test::write_text(exe.parent_path() / "setup-code.txt", " \t 4711-0815 \n\n");
    Ran waiting = run({"--config", conf, "config", "setup-code"});
    EXPECT_EQ(waiting.status, 0);
    EXPECT_EQ(waiting.out, "4711-0815\n");

    Ran show = run({"--config", conf, "config", "show"});
    EXPECT_EQ(show.status, 0);
    EXPECT_TRUE(show.out.starts_with("Settings, with " + conf + " read:")) << show.out;
    EXPECT_EQ(show.err, "");  // no logging before config show

    test::write_text(dir / "broken.conf", "[store]\nwriters = \"many\"\n");
    Ran broken = run({"--config", (dir / "broken.conf").string(), "config", "show"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.out, "");
    EXPECT_TRUE(broken.err.starts_with("Error: ")) << broken.err;
}

// No writer, or no size a pack may have: a store that would start and never take a pack is
// refused as its settings are read, from the file or the command line, naming the setting.
TEST(Program, AStoreThatCouldTakeNoPackIsRefused) {
    TempDir dir;
    const std::string writers =
        "store.writers is 0, so no pack could ever be written; it is 1 or more (4 is the default)\n";
    const std::string size =
        "store.max_pack_mb is 0, so every pack would be too large to take; it is 1 or more (256 is the "
        "default, and the client sends 32)\n";
    std::string conf = (dir / "zero.conf").string();
    test::write_text(conf, "[store]\nwriters = 0\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"--config", conf, "config", "show"}, "Error: in " + conf + "\n\nCaused by:\n    " + writers},
        {{"--no-config", "--writers", "0", "config", "show"}, "Error: " + writers},
        {{"--no-config", "--max-pack-mb", "0", "--root", (dir / "data").string()}, "Error: " + size},
    };
    for (const auto& c : cases) {
        Ran r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(fs::exists(dir / "data"));
}

// The commands that look at a store do not make one: a root that is not there (a disk not
// mounted, a mistyped path) is refused by name and left as it was.
TEST(Program, CommandsRefuseARootThatIsNotThere) {
    TempDir dir;
    test::write_text(dir / "accounts.json", "{\"credentials\": []}\n");
    const fs::path root = dir / "mnt" / "data";
    for (std::vector<std::string> command : {std::vector<std::string>{"report"}, {"verify"}, {"collect"},
                                             {"collect", "--delete"}, {"summarize", "--print"},
                                             {"accounts", "let-go", "ann"}}) {
        std::vector<std::string> args = {"--no-config", "--root", root.string(), "--accounts",
                                         (dir / "accounts.json").string()};
        args.insert(args.end(), command.begin(), command.end());
        Ran r = run(args, RunOptions().set("NO_COLOR", "1"));
        EXPECT_EQ(r.status, 1) << command[0];
        EXPECT_EQ(r.out, "") << command[0];
        EXPECT_TRUE(r.err.ends_with("Error: " + root.string() +
                                    " is not there, so there is no store to look at.  Is its disk mounted, or does "
                                    "store.root name another folder?\n"))
            << command[0] << ": " << r.err;
        EXPECT_FALSE(fs::exists(dir / "mnt")) << command[0];
    }
}

// A root this store made, found again without its marker (its disk not mounted, the mount
// point left bare), is refused by every command that removes from it or writes into it, with
// the sentence the serve run says, and nothing is written into it.
TEST(Program, RemovalsAndWritesRefuseARootThatLostItsDisk) {
    TempDir dir;
    test::write_text(dir / "accounts.json", "{\"credentials\": []}\n");
    const fs::path root = dir / "mnt" / "data";
    fs::create_directories(root);
    const std::vector<std::string> files = {"--no-config", "--root", root.string(), "--accounts",
                                            (dir / "accounts.json").string()};
    auto with = [&](std::vector<std::string> command) {
        std::vector<std::string> args = files;
        args.insert(args.end(), command.begin(), command.end());
        return run(args, RunOptions().set("NO_COLOR", "1"));
    };
    ASSERT_EQ(with({"collect"}).status, 0);  // makes the store, noted in the state folder
    ASSERT_TRUE(fs::exists(root / "format"));
    EXPECT_FALSE(fs::exists(dir / "mnt" / "made-roots.json"));
    const std::string notes = test::read_text(fs::path(std::getenv("STATE_DIRECTORY")) / "made-roots.json");
    const std::string made = notes.substr(notes.find("\"made\": \"") + 9, 10);

    fs::remove_all(root);
    fs::create_directories(root);
    for (std::vector<std::string> command :
         {std::vector<std::string>{"collect", "--delete"}, {"collect", "--delete", "--compact"},
          {"accounts", "remove-archive", "ann", "docs", "--yes"}, {"accounts", "remove-computer", "ann", "laptop", "--yes"},
          {"accounts", "let-go", "ann"}, {"accounts", "computers"}, {"accounts", "revoke", "ann", "laptop"},
          {"verify"}}) {
        const std::string name = command[0] + " " + command.back();
        Ran r = with(command);
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_NE(r.err.find("the root " + root.string() + " holds no store, though one was made there on " + made +
                             ": is its disk mounted?"),
                  std::string::npos)
            << name << ": " << r.err;
        EXPECT_TRUE(fs::is_empty(root)) << name;
    }
}

// Console log lines: on standard error, in one form, coloured only on a terminal and unless
// NO_COLOR is set, and
// filtered by the environment.
TEST(Program, LogsSettingsReadOnStandardError) {
    TempDir dir;
    test::write_text(dir / "s.conf", "");
    std::string conf = (dir / "s.conf").string();
    const std::vector<std::string> args = {"--config", conf, "report", "--json"};

    Ran plain = run(args, RunOptions().set("NO_COLOR", "1").without("SPDLOG_LEVEL"));
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.out, "");  // standard output stays the command's own
    // report runs once logging is up, and fails for want of a credentials file.
    const std::string refusal = "Error: could not read [^\n]*accounts\\.json: No such file or directory\n";
    std::regex line("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z  INFO ostrel_store::main: settings read from " + conf +
                    "\n" + refusal + "$");
    EXPECT_TRUE(std::regex_match(plain.err, line)) << plain.err;

    // Colour on a terminal only: a pipe (or a file, or the journal) gets none either way.
    const std::string green = "\x1b[32m INFO\x1b[m ostrel_store::main: settings read from ";
    Ran piped = run(args, RunOptions().without("SPDLOG_LEVEL").without("NO_COLOR"));
    EXPECT_EQ(piped.err.find('\x1b'), std::string::npos) << piped.err;
    EXPECT_NE(on_terminal(args, nullptr).find(green), std::string::npos);
    EXPECT_NE(on_terminal(args, "").find(green), std::string::npos);
    EXPECT_EQ(on_terminal(args, "1").find('\x1b'), std::string::npos);

    Ran quiet = run(args, RunOptions().set("NO_COLOR", "1").set("SPDLOG_LEVEL", "warn"));
    EXPECT_TRUE(std::regex_match(quiet.err, std::regex(refusal))) << quiet.err;
    Ran target_off = run(args, RunOptions().set("NO_COLOR", "1").set("SPDLOG_LEVEL", "ostrel_store::main=off"));
    EXPECT_TRUE(std::regex_match(target_off.err, std::regex(refusal))) << target_off.err;
    Ran unreadable = run(args, RunOptions().set("NO_COLOR", "1").set("SPDLOG_LEVEL", "loud"));
    EXPECT_TRUE(std::regex_match(unreadable.err, line)) << unreadable.err;
}

// What systemd gives the units it starts; `service run` is refused without it.
constexpr const char* kInvocation = "0123456789abcdef0123456789abcdef";

TEST(Program, ServiceRunLogsToTheFileOfTheUtcDay) {
    TempDir dir;
    test::write_text(dir / "s.conf", "");
    fs::path logs = dir / "deep" / "logs";
    fs::create_directories(dir / "root");
    // An address of no interface here: the serve run cannot listen, logs why and ends with 1.
    Ran r = run({"--config", (dir / "s.conf").string(), "--root", (dir / "root").string(), "--listen", "192.0.2.1:9",
                 "--plain-http", "--log-dir", logs.string(), "service", "run"},
                RunOptions().without("SPDLOG_LEVEL").set("INVOCATION_ID", kInvocation));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    fs::path file = logs / logs::log_file_name(std::chrono::system_clock::now());
    ASSERT_TRUE(fs::exists(file)) << file;
    std::string text = test::read_text(file);
    EXPECT_NE(text.find("  INFO ostrel_store::main: settings read from "), std::string::npos) << text;
    EXPECT_EQ(text.find("\x1b["), std::string::npos);  // no colour in the file
    EXPECT_NE(text.find(" ERROR ostrel_store::unattended: "), std::string::npos) << text;

    // A log folder that cannot be made ends the run before anything else.
    test::write_text(dir / "file", "");
    Ran blocked = run({"--no-config", "--log-dir", (dir / "file" / "logs").string(), "service", "run"},
                      RunOptions().set("INVOCATION_ID", kInvocation));
    EXPECT_EQ(blocked.status, 1);
    EXPECT_TRUE(blocked.err.starts_with("Error: ")) << blocked.err;
    EXPECT_EQ(blocked.err.find("does not do"), std::string::npos) << blocked.err;
}

TEST(ErrorReport, PrintsTheCausesAsTheyStand) {
    EXPECT_EQ(error_report(Error("the root is gone")), "Error: the root is gone\n");
    EXPECT_EQ(error_report(Error("no such file").context("reading a.json")),
              "Error: reading a.json\n\nCaused by:\n    no such file\n");
    Error several("line one\nline two");
    several.context("opening the registry").context("starting");
    EXPECT_EQ(error_report(several),
              "Error: starting\n\nCaused by:\n"
              "    0: opening the registry\n"
              "    1: line one\n"
              "       line two\n");
    Error multi_line("TOML parse error\n  |\n1 | x");
    multi_line.context("in a.conf");
    EXPECT_EQ(error_report(multi_line), "Error: in a.conf\n\nCaused by:\n    TOML parse error\n      |\n    1 | x\n");
}

}  // namespace
}  // namespace ostrel
