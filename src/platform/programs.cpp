/*
 * Starts other programs with posix_spawn and either collects their output, sends it to a file or
 * leaves them running. run_captured is the core for short commands: it reads both output pipes
 * until they close or time runs out, then reaps the child, and run_program turns its result into
 * success or an error text. run_elevated does not wait, but leaves the reaping to a detached
 * thread. Children read /dev/null as standard input, so none can wait for typing.
 */
#include "platform/programs.h"

#include "base/utf8.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ostrel::platform {

namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// Closes what it holds when dropped.
struct Fd {
    // -1 means nothing is held, which makes a second close harmless after an early one.
    int fd = -1;
    ~Fd() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The pointers borrow from `program` and `arguments`, which must outlive the spawn call. The null
// at the end marks the end of the list for the child.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

int status_of(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    // The shell's convention: a child killed by SIGKILL (9) answers 137, apart from ordinary small
    // exit codes.
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return 1;
}

// Waits for a child, going on past signals.
int reap(pid_t pid) {
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        // With any other error, such as no such child, the real status cannot be had, and 1 stands
        // for failure.
        if (errno != EINTR) return 1;
    }
    return status_of(wstatus);
}

// Starts a child with standard input from /dev/null and, when given, its outputs into the
// write ends of pipes; `own_group` puts it in a new process group, led by itself.
tl::expected<pid_t, std::error_code> spawn(const std::string& program, const std::vector<std::string>& arguments,
                                           int out_fd, int err_fd, bool own_group = false) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copy made by dup2 does not inherit close-on-exec, so the child keeps its output while
    // the original pipe descriptors close at exec. A negative descriptor leaves that output shared
    // with this process.
    if (out_fd >= 0) ::posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (err_fd >= 0) ::posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    if (own_group) {
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attributes, 0);
    }
    auto argv = argv_of(program, arguments);
    pid_t pid = 0;
    // Searches PATH when `program` has no slash. The error is the return value, not errno.
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return tl::unexpected(errno_code(rc));
    return pid;
}


std::string_view trim_space(std::string_view s) {
    constexpr std::string_view space = " \t\r\n\v\f";
    auto b = s.find_first_not_of(space);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(space) - b + 1);
}

}  // namespace

// Runs a program to its end with both outputs in `out` and one environment variable set to
// `value`. `program` is not looked up in PATH here, so it has to be a path. An answer of {true, 9}
// means it was killed by signal 9, and {false, 3} that it exited with 3.
tl::expected<ProgramEnd, std::error_code> run_into_file(const std::string& program,
                                                        const std::vector<std::string>& arguments, int out,
                                                        const std::string& name, const std::string& value) {
    std::vector<std::string> env;
    const std::string prefix = name + "=";
    // Its output goes to a file, which colour codes would litter.
    constexpr std::string_view no_colour = "NO_COLOR=";
    for (char** e = environ; e && *e; ++e) {
        std::string_view v(*e);
        // Old entries are dropped so that the child sees one value for each name. The prefix
        // includes the equals sign: setting HOME leaves HOMEDIR=... alone.
        if (!v.starts_with(prefix) && !v.starts_with(no_colour)) env.emplace_back(*e);
    }
    env.push_back(prefix + value);
    env.emplace_back("NO_COLOR=1");
    std::vector<char*> envp;
    // Pointers are taken only once `env` is complete, since growing the vector can move its
    // strings and leave earlier pointers dangling.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out, 1);
    ::posix_spawn_file_actions_adddup2(&actions, out, 2);
    auto argv = argv_of(program, arguments);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return tl::unexpected(errno_code(rc));
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) return ProgramEnd{false, 1};
    }
    if (WIFSIGNALED(wstatus)) return ProgramEnd{true, WTERMSIG(wstatus)};
    return ProgramEnd{false, WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1};
}

tl::expected<ProgramOutput, std::error_code> run_captured(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          std::optional<std::chrono::milliseconds> limit) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return tl::unexpected(errno_code(errno));
    Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return tl::unexpected(errno_code(errno));
    Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};
    // A new group is made only when there is a limit, as that is when the child may have to be
    // killed along with what it started.
    auto pid = spawn(program, arguments, out_w.fd, err_w.fd, limit.has_value());
    if (!pid) return tl::unexpected(pid.error());
    // The parent's write ends must go, or the pipes would never report their end and the loop
    // below would not finish.
    out_w.close();
    err_w.close();

    ProgramOutput result;
    pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buf[4096];
    const auto end = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    // Both pipes are watched together: reading one to its end first could block for good while the
    // child is stuck writing to the other, full one.
    while (open > 0) {
        int wait = -1;
        if (limit) {
            // Rounded up, so 0.4 ms left waits 1 ms rather than counting as expired.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                // Its whole group, so that nothing it started goes on holding the pipes.
                ::kill(-*pid, SIGKILL);
                ::kill(*pid, SIGKILL);
                // What was read so far stays in the result.
                result.timed_out = true;
                break;
            }
            // Capped at a minute so the count fits poll's int; a longer limit just goes round the
            // loop again.
            wait = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
        }
        int n = ::poll(fds, 2, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            // A hangup also sets revents, and the read then yields what is left in the pipe or its
            // end.
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[k]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // poll skips negative descriptors, so a finished pipe no longer wakes it while the
                // other is still open.
                fds[k].fd = -1;
                --open;
            }
        }
    }
    result.status = reap(*pid);
    return result;
}

// A nonzero exit becomes an error made of the command line followed by what the program printed,
// with its outer white space trimmed.
Result<void> run_program(const std::string& program, const std::vector<std::string>& arguments) {
    auto ran = run_captured(program, arguments);
    if (!ran) return fail(ran.error().message());
    if (ran->status == 0) return {};
    std::string joined;
    for (const auto& a : arguments) {
        if (!joined.empty()) joined += ' ';
        joined += a;
    }
    return fail(program + " " + joined + ": " + std::string(trim_space(valid_utf8(ran->out))) +
                std::string(trim_space(valid_utf8(ran->err))));
}

tl::expected<StartedChild, std::error_code> run_elevated(bool, const std::filesystem::path& program,
                                                         const std::vector<std::string>& arguments) {
    // The first parameter is ignored: the child starts with this process's own rights and shares
    // its outputs.
    auto pid = spawn(program.string(), arguments, -1, -1);
    if (!pid) return tl::unexpected(pid.error());
    // Someone has to wait for the child, or it would stay a zombie after it ends. The thread
    // copies the pid because this function returns first.
    std::thread([p = *pid] { (void)reap(p); }).detach();
    return StartedChild{static_cast<unsigned>(*pid)};
}

// Builds the PowerShell arguments that start `program` through Start-Process with the RunAs verb.
std::vector<std::string> elevation_arguments(const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments) {
    auto doubled = [](std::string_view s) {
        std::string out;
        for (char c : s) {
            out += c;
            // Inside a single-quoted PowerShell string a quote is written twice: O'Neil becomes
            // O''Neil.
            if (c == '\'') out += '\'';
        }
        return out;
    };
    std::string joined;
    for (const auto& a : arguments) {
        if (!joined.empty()) joined += ' ';
        // Empty arguments and those with a space are put in double quotes to stay whole in the
        // joined line: {"set", "my dir"} gives set "my dir".
        joined += a.empty() || a.find(' ') != std::string::npos ? "\"" + a + "\"" : a;
    }
    return {"-NoProfile", "-Command",
            "Start-Process -FilePath '" + doubled(program.string()) + "' -ArgumentList '" + doubled(joined) +
                "' -Verb RunAs -WindowStyle Hidden"};
}

// Looks every half second until the process is gone or `limit` has passed. The limit is tested
// only between sleeps, so 1200 ms gives up at about 1500 ms, and a limit of zero looks once.
bool wait_process_gone(unsigned pid, std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Zero and values that would turn negative as a pid_t address process groups in kill, so
        // they count as gone.
        if (pid == 0 || pid > static_cast<unsigned>(INT32_MAX)) return true;
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return true;
        if (std::chrono::steady_clock::now() - start >= limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

// Goes by the effective user, so a process running as root through setuid counts too.
bool may_manage_services() { return ::geteuid() == 0; }

}  // namespace ostrel::platform
