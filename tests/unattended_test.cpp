/*
 * Exercises the unattended side of the store: the weekly chores, the service registration, the
 * texts shown about them and the loop that runs as a service. Most tests build settings under a
 * temporary folder, pass them with a FakeServiceManager and a string stream to the code under
 * test, then compare the printed text, the errors and what the fake recorded. The fake's
 * is_systemd switch selects the Linux or the Windows branch, so both are checked on one machine.
 * Folders, scripts and file modes are real files on disk, while users, chores, firewall rules and
 * services exist in the fake. The expected strings are exact, so a change of wording in the
 * program has to be made here too.
 */
#include "unattended/unattended.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "platform/process.h"
#include "platform/services_fake.h"
#include "support/temp_dir.h"
#include "text/socket_addr.h"

using namespace ostrel;
using namespace ostrel::unattended;
using platform::FakeServiceManager;
using platform::RunState;
using test::TempDir;

namespace {

// Looks up the effective user, not the real one, and falls back to "root" when the user id has no
// passwd entry, because getpwuid then returns null. The return copies the name into a string,
// which matters as passwd data sits in storage that a later lookup may overwrite.
std::string me() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "root";
}

// The address must parse, because the result is dereferenced unchecked. serve.home stays unset,
// and the tests that expect base/logs and base/tasks show that the home is then the folder holding
// the root: "/srv/ostrel/data" gives "/srv/ostrel". The service user is the one running the test,
// so an install has no user to make unless a test changes it.
config::EffectiveSettings settings_at(const fs::path& base, std::string listen = "0.0.0.0:8484") {
    config::EffectiveSettings s;
    s.serve.root = base / "data";
    s.serve.accounts = base / "accounts.json";
    s.serve.listen = *text::parse_socket_addr(listen);
    s.service_user = me();
    return s;
}

// The path of the test binary itself, which is what the chores' scripts name when no other program
// is passed.
fs::path exe() { return *platform::current_executable(); }

// This test runs from a build tree, which a service is refused: what it registers instead.
const fs::path kInstalled = "/usr/local/bin/ostrel-store";

}  // namespace

// --- scripts -------------------------------------------------------------------------------

TEST(ChoreScripts, ShellScriptsByteForByteWithAndWithoutASettingsFile) {
    // Both the base and the home end in a slash, while the paths expected below have single
    // slashes: a doubled one would show up in the byte comparison.
    config::EffectiveSettings s = settings_at("/srv/ostrel/");
    s.serve.home = "/srv/ostrel/";
    const fs::path program = "/opt/ostrel/ostrel-store";

    // The third argument selects the script kind: true gives .sh files for systemd timers, false
    // gives .cmd files for the Windows scheduler. The last one decides how the commands find the
    // store, by --config when a settings file is given and by --root and --accounts when not.
    auto with_file = chore_task_definitions(s, program, true, fs::path("/etc/ostrel-store.conf"));
    ASSERT_EQ(with_file.size(), 2u);
    EXPECT_EQ(with_file[0].name, "Ostrel Store Collect");
    EXPECT_EQ(with_file[0].unit, "ostrel-store-collect");
    EXPECT_EQ(with_file[0].script, "/srv/ostrel/tasks/collect.sh");
    EXPECT_EQ(with_file[0].day, "SUN");
    EXPECT_EQ(with_file[0].time, "03:00");
    // The exec line redirects the shell itself, so the lines after it need no redirection of their
    // own, and errors reach the log as well. Nothing makes the shell stop at a failure, so verify
    // runs even after a failed collect, and its status becomes the script's.
    EXPECT_EQ(with_file[0].text,
              "#!/bin/sh\n"
              "# Written by \"ostrel-store tasks install\" and run weekly by the systemd timer "
              "ostrel-store-collect.timer.\n"
              "# Fine to run by hand.  Collects what retention has aged out, then checks the store still holds "
              "everything its runs name.\n"
              "# Says what it did in /srv/ostrel/logs/collect.log.\n"
              "exec >> \"/srv/ostrel/logs/collect.log\" 2>&1\n"
              "echo \"==== $(date) ====\"\n"
              "\"/opt/ostrel/ostrel-store\" --config \"/etc/ostrel-store.conf\" collect --delete --compact\n"
              "\"/opt/ostrel/ostrel-store\" --config \"/etc/ostrel-store.conf\" verify\n");
    EXPECT_EQ(with_file[1].name, "Ostrel Store Summarize");
    EXPECT_EQ(with_file[1].script, "/srv/ostrel/tasks/summarize.sh");
    EXPECT_EQ(with_file[1].day, "MON");
    EXPECT_EQ(with_file[1].time, "07:00");

    auto without = chore_task_definitions(s, program, true, std::nullopt);
    // The other script is checked here, so that the two comparisons cover both chores and both
    // ways of naming the store. The options that locate the store come before the subcommand, and
    // --outbox after it.
    EXPECT_EQ(without[1].text,
              "#!/bin/sh\n"
              "# Written by \"ostrel-store tasks install\" and run weekly by the systemd timer "
              "ostrel-store-summarize.timer.\n"
              "# Fine to run by hand.  Writes one letter per account into /srv/ostrel/outbox, dated, for whatever\n"
              "# sends this site's mail to pick up - see README.md, \"One letter per account\".\n"
              "# Says what it did in /srv/ostrel/logs/summarize.log.\n"
              "exec >> \"/srv/ostrel/logs/summarize.log\" 2>&1\n"
              "echo \"==== $(date) ====\"\n"
              "\"/opt/ostrel/ostrel-store\" --root \"/srv/ostrel/data\" --accounts \"/srv/ostrel/accounts.json\" "
              "summarize --outbox \"/srv/ostrel/outbox\"\n");
}

// A batch file has no counterpart to the shell's exec redirection, so each line that prints or
// runs something carries its own ">>" to the log. Comparing the whole text also catches a single
// line that ends in a bare line feed.
TEST(ChoreScripts, BatchScriptsEndEveryLineInCrLf) {
    config::EffectiveSettings s = settings_at("/srv/ostrel");
    auto tasks = chore_task_definitions(s, "/opt/ostrel-store.exe", false, std::nullopt);
    EXPECT_EQ(tasks[0].script, fs::path("/srv/ostrel") / "tasks" / "collect.cmd");
    EXPECT_EQ(tasks[1].text,
              "@echo off\r\n"
              "rem Written by \"ostrel-store tasks install\" and run weekly by the scheduled task "
              "\"Ostrel Store Summarize\".\r\n"
              "rem Fine to run by hand.  Writes one letter per account into /srv/ostrel/outbox, dated, for whatever\r\n"
              "rem sends this site's mail to pick up - see README.md, \"One letter per account\".\r\n"
              "rem Says what it did in /srv/ostrel/logs/summarize.log.\r\n"
              "echo ==== %DATE% %TIME% ==== >> \"/srv/ostrel/logs/summarize.log\"\r\n"
              "\"/opt/ostrel-store.exe\" --root \"/srv/ostrel/data\" --accounts \"/srv/ostrel/accounts.json\" "
              "summarize --outbox \"/srv/ostrel/outbox\" >> \"/srv/ostrel/logs/summarize.log\" 2>&1\r\n");
    auto with_file = chore_task_definitions(s, "/opt/ostrel-store.exe", false, fs::path("/etc/o.conf"));
    // The searched text starts and ends with CR LF, so it matches only when verify stands on a
    // line of its own with its redirection complete.
    EXPECT_NE(with_file[0].text.find("\r\n\"/opt/ostrel-store.exe\" --config \"/etc/o.conf\" verify >> "
                                     "\"/srv/ostrel/logs/collect.log\" 2>&1\r\n"),
              std::string::npos);
    EXPECT_TRUE(with_file[0].text.ends_with("\r\n"));
}

TEST(WeeklyChores, StepsLogsAndNotes) {
    // The folder is derived from the root here too, so a log_dir set elsewhere must not move the
    // chores' logs.
    config::EffectiveSettings s = settings_at("/srv/ostrel");
    s.log_dir = "/var/log/elsewhere";  // the chores' logs stay under the home
    auto with_file = weekly_chores(s, fs::path("/etc/o.conf"));
    ASSERT_EQ(with_file.size(), 2u);
    using Steps = std::vector<std::vector<std::string>>;
    // Each step is one argument list without the program in front, and the order matters: collect
    // deletes and compacts first, then verify checks what is left. The same steps appear as the
    // command lines of the scripts tested above.
    EXPECT_EQ(with_file[0].steps, (Steps{{"--config", "/etc/o.conf", "collect", "--delete", "--compact"},
                                         {"--config", "/etc/o.conf", "verify"}}));
    EXPECT_EQ(with_file[0].log, fs::path("/srv/ostrel/logs/collect.log"));
    EXPECT_EQ(with_file[0].kind, "collect");
    EXPECT_EQ(with_file[0].title, "Collect and verify");
    EXPECT_EQ(with_file[1].title, "The letters");
    using Notes = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(with_file[0].notes, (Notes{{"collection", "Collection"}, {"verification", "Verification"}}));
    EXPECT_EQ(with_file[1].notes, (Notes{{"summary", "Letters"}}));
    auto without = weekly_chores(s, std::nullopt);
    // Without a settings file the same chore has to carry the root and the accounts as options,
    // ahead of the subcommand.
    EXPECT_EQ(without[1].steps, (Steps{{"--root", "/srv/ostrel/data", "--accounts", "/srv/ostrel/accounts.json",
                                        "summarize", "--outbox", "/srv/ostrel/outbox"}}));
}

// --- the chores through the fake scheduler -------------------------------------------------

TEST(TasksInstall, WritesScriptsRegistersAndReplacesOnASecondRun) {
    TempDir dir;
    FakeServiceManager fake;
    // The fake starts in its systemd mode, so this run writes .sh scripts. The chores accept the
    // test binary as their program although it lies in a build tree.
    auto s = settings_at(dir.path());
    std::ostringstream out;
    ASSERT_TRUE(install_weekly_chores(fake, out, s, std::nullopt));
    const fs::path script = dir / "tasks/collect.sh";
    EXPECT_EQ(out.str(), "Ostrel Store Collect: weekly on SUN at 03:00, running " + script.string() +
                             "\nOstrel Store Summarize: weekly on MON at 07:00, running " +
                             (dir / "tasks/summarize.sh").string() + "\n");
    // The install has to make the log folder, because the script opens its log there before doing
    // anything else and a shell whose exec redirection fails goes no further.
    EXPECT_TRUE(fs::is_directory(dir / "logs"));
    ASSERT_EQ(fake.chores.size(), 2u);
    // The fake files a chore under its unit name, "ostrel-store-collect", while
    // query_scheduled_task below is asked by the display name, "Ostrel Store Summarize".
    EXPECT_EQ(fake.chores["ostrel-store-collect"].user, me());
    EXPECT_EQ(fake.chores["ostrel-store-collect"].script, script);
    struct stat st {};
    ASSERT_EQ(::stat(script.c_str(), &st), 0);
    // st_mode also holds the file type, so the mask keeps just the permission bits: 0100755 for a
    // regular file becomes 0755. The execute bits let the script also be run by hand, as its
    // header promises.
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // An edit made by hand does not survive a second install: the script is written afresh and the
    // chores are replaced, so their number stays at two. The expected text is generated from
    // exe(), which pins the running program as the one the scripts call.
    test::write_text(script, "edited\n");
    ASSERT_TRUE(install_weekly_chores(fake, out, s, std::nullopt));
    EXPECT_EQ(fake.chores.size(), 2u);
    EXPECT_EQ(test::read_text(script), chore_task_definitions(s, exe(), true, std::nullopt)[0].text);
    EXPECT_EQ(query_scheduled_task(fake, "Ostrel Store Summarize"), std::optional<bool>(true));

    std::ostringstream removed;
    ASSERT_TRUE(remove_weekly_chores(fake, removed, s, std::nullopt));
    EXPECT_EQ(removed.str(), "Ostrel Store Collect: removed\nOstrel Store Summarize: removed\n");
    // Removal takes the registrations away and leaves the files: the scripts and the logs of
    // earlier runs stay on disk. The query then answers false, which is distinct from an empty
    // optional.
    EXPECT_TRUE(fake.chores.empty());
    EXPECT_TRUE(fs::exists(script));
    EXPECT_TRUE(fs::is_directory(dir / "logs"));
    EXPECT_EQ(query_scheduled_task(fake, "Ostrel Store Summarize"), std::optional<bool>(false));
    // Nothing registered: still removed, never a failure.
    ASSERT_TRUE(remove_weekly_chores(fake, removed, s, std::nullopt));
}

// Entries in fake.failing are keyed by operation and hold the error text to return. The first
// registration fails, so the second chore is not tried and no line is printed, since a chore's
// line follows its registration. The message passes through unchanged, with no context wrapped
// round it.
TEST(TasksInstall, AFailingSchedulerStopsTheChoresAfterIt) {
    TempDir dir;
    FakeServiceManager fake;
    fake.failing["register_chore"] = "schtasks /Create: Access is denied.";
    std::ostringstream out;
    auto r = install_weekly_chores(fake, out, settings_at(dir.path()), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "schtasks /Create: Access is denied.");
    EXPECT_TRUE(fake.chores.empty());
    EXPECT_EQ(out.str(), "");
}

// Inside double quotes a shell still acts on "$", a backtick, a backslash and a closing quote, so
// quoting alone cannot keep such a path whole. A line break is worse placed still: the scripts
// name paths in "#" lines, and whatever followed the break would leave the comment and be run as a
// command.
TEST(TasksInstall, RefusesAPathTheScriptsQuotesWouldNotKeep) {
    // The base is a folder name under the temporary folder, settings_file is set when the settings
    // path is the one at fault, and what is the wording the error uses for the character.
    struct Case {
        std::string base;
        std::optional<std::string> settings_file;
        std::string what;
    };
    const Case cases[] = {
        {"price$HOME", std::nullopt, "\"$\""},
        {"back`tick`", std::nullopt, "\"`\""},
        {"a\\b", std::nullopt, "\"\\\""},
        {"quote\"d", std::nullopt, "\"\"\""},
        {"line\nbreak", std::nullopt, "a line break"},
        {"plain", "conf$x.toml", "\"$\""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        FakeServiceManager fake;
        auto s = settings_at(dir / c.base);
        std::optional<fs::path> file;
        if (c.settings_file) file = dir / *c.settings_file;
        std::ostringstream out;
        auto r = install_weekly_chores(fake, out, s, file);
        ASSERT_FALSE(r) << c.base;
        // The error names the first path at fault. In the last case the base is "plain", so the
        // settings file is to blame; in the others it is the data folder, not the accounts file or
        // the log beside it.
        const std::string named = file ? file->string() : (dir / c.base / "data").string();
        EXPECT_EQ(r.error().message(), named + " holds " + c.what +
                                           ", which the weekly chores' script would expand or run rather than keep "
                                           "as part of the path - move it to a path without it")
            << c.base;
        // The paths are checked before anything is made: a refused install leaves no tasks folder
        // and no chore behind.
        EXPECT_FALSE(fs::exists(dir / c.base / "tasks")) << c.base;
        EXPECT_TRUE(fake.chores.empty());
    }
    // In a batch script "%" is what would expand; "$" is kept.
    FakeServiceManager windows;
    // The forbidden characters depend on the kind of script. With the batch branch chosen, "100%"
    // is refused because cmd expands "%", while "price$", refused above, is accepted.
    windows.is_systemd = false;
    TempDir dir;
    std::ostringstream out;
    auto r = install_weekly_chores(windows, out, settings_at(dir / "100%"), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("holds \"%\""), std::string::npos);
    EXPECT_TRUE(install_weekly_chores(windows, out, settings_at(dir / "price$"), std::nullopt));
}

// --- when a chore runs next ----------------------------------------------------------------

namespace {

// Sets the process's time zone for one scope and puts the former one back at the end, even when an
// ASSERT returns early. The environment belongs to the whole process, so nothing else may depend
// on local time meanwhile.
struct LocalZone {
    explicit LocalZone(const char* zone) {
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer hold it afterwards.
        if (const char* was = std::getenv("TZ")) before = was;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // A TZ that was not set has to be removed again rather than set to an empty string, which the
    // C library reads differently. tzset follows in both branches, so that the library takes up
    // the change.
    ~LocalZone() {
        if (before) {
            ::setenv("TZ", before->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // Empty means that TZ was not set at all.
    std::optional<std::string> before;
};

// Turns a UTC date into seconds. struct tm counts years from 1900 and months from 0, so utc(2026,
// 1, 4, 3, 0) fills in 126 and 0. timegm ignores the local zone; mktime would read the same fields
// as London time and shift the summer cases by an hour.
std::time_t utc(int y, int mo, int d, int h, int mi) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    return ::timegm(&t);
}

}  // namespace

TEST(NextWeeklyRun, DaysTimesAndBothClockChanges) {
    // For a zone it cannot find the C library quietly uses UTC, and the summer cases would then
    // fail with no hint of the cause.
    ASSERT_TRUE(fs::exists("/usr/share/zoneinfo/Europe/London")) << "tzdata is needed";
    LocalZone london("Europe/London");
    // The day and time are read as London local time, while now and want are UTC instants. An
    // empty want means that the day or time must be rejected.
    struct Case {
        std::string day, time;
        std::time_t now;
        std::optional<std::time_t> want;
    };
    // The answer lies strictly after now: at 02:59 the 03:00 run is a minute away, at 03:00
    // exactly it is a week away. In summer time 03:00 is 02:00 UTC. When 01:30 is skipped on 29
    // March, the next is 5 April, 00:30 UTC. On 25 October the first 01:30 falls at 00:30 UTC;
    // asked at 01:00 UTC, the second is still ahead but does not count, so the answer is 1
    // November. A sign or a single digit is accepted, lower case is not.
    const Case cases[] = {
        // Sunday 2026-01-04, GMT.
        {"SUN", "03:00", utc(2026, 1, 4, 2, 59), utc(2026, 1, 4, 3, 0)},
        {"SUN", "03:00", utc(2026, 1, 4, 3, 0), utc(2026, 1, 11, 3, 0)},
        {"MON", "07:00", utc(2026, 1, 4, 3, 0), utc(2026, 1, 5, 7, 0)},
        {"SAT", "+3:05", utc(2026, 1, 4, 3, 0), utc(2026, 1, 10, 3, 5)},
        {"SAT", "3:5", utc(2026, 1, 4, 3, 0), utc(2026, 1, 10, 3, 5)},
        {"sun", "03:00", utc(2026, 1, 4, 3, 0), std::nullopt},
        {"SUNDAY", "03:00", utc(2026, 1, 4, 3, 0), std::nullopt},
        {"SUN", "24:00", utc(2026, 1, 4, 3, 0), std::nullopt},
        {"SUN", "23:60", utc(2026, 1, 4, 3, 0), std::nullopt},
        {"SUN", "3", utc(2026, 1, 4, 3, 0), std::nullopt},
        {"SUN", "-1:00", utc(2026, 1, 4, 3, 0), std::nullopt},
        {"SUN", ":00", utc(2026, 1, 4, 3, 0), std::nullopt},
        // Clocks go forward on Sunday 2026-03-29 at 01:00 GMT: 01:30 does not happen that day.
        {"SUN", "01:30", utc(2026, 3, 28, 12, 0), utc(2026, 4, 5, 0, 30)},
        {"SUN", "03:00", utc(2026, 3, 28, 12, 0), utc(2026, 3, 29, 2, 0)},
        // Clocks go back on Sunday 2026-10-25 at 02:00 BST: 01:30 happens twice, the first counts.
        {"SUN", "01:30", utc(2026, 10, 24, 12, 0), utc(2026, 10, 25, 0, 30)},
        {"SUN", "01:30", utc(2026, 10, 25, 1, 0), utc(2026, 11, 1, 1, 30)},
        {"SUN", "03:00", utc(2026, 10, 24, 12, 0), utc(2026, 10, 25, 3, 0)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_weekly_run(c.day, c.time, c.now), c.want) << c.day << " " << c.time << " " << c.now;
    }
}

// --- the service through the fake manager --------------------------------------------------

TEST(Service, InstallStartStatusStopUninstallThroughTheManager) {
    TempDir dir;
    FakeServiceManager fake;
    auto s = settings_at(dir.path());
    const fs::path conf = dir / "ostrel-store.conf";
    // An empty file is enough here, as the program is never executed; it has to exist for
    // program_present to be true later on.
    const fs::path prog = dir / "bin/ostrel-store";
    fs::create_directories(prog.parent_path());
    test::write_text(prog, "");
    std::ostringstream out;

    // The fourth argument is the log folder. Left empty, it becomes the home's logs folder, which
    // the printed line names.
    ASSERT_TRUE(install_and_start_service(fake, out, s, std::nullopt, conf, prog));
    EXPECT_EQ(out.str(), "Ostrel Store is installed and running, starts with the machine, and logs to " +
                             (dir / "logs").string() + ".\n");
    // The checks below dereference the definition, so an empty one has to end the test here.
    ASSERT_TRUE(fake.service);
    EXPECT_EQ(fake.service->program, prog);
    EXPECT_EQ(fake.service->arguments,
              (std::vector<std::string>{"--config", conf.string(), "service", "run"}));
    // systemd adds its own full stop; the store's folders and port would go stale after a move.
    EXPECT_EQ(fake.service->description, "Ostrel Store, the store Ostrel clients send their backups to");
    // Its updater runs the same program from the same settings, on the request the store writes.
    ASSERT_TRUE(fake.service->updater);
    const fs::path request = dir / "update-request" / "request.json";
    EXPECT_EQ(fake.service->updater->program, prog);
    EXPECT_EQ(fake.service->updater->request, request);
    EXPECT_EQ(fake.service->updater->arguments,
              (std::vector<std::string>{"--config", conf.string(), "service", "update", "--request", request.string()}));
    EXPECT_TRUE(fs::is_directory(request.parent_path()));
    // The manager has to report the same request file as was registered: the store writes to it
    // and the updater reads from it, so a difference would leave updates unnoticed.
    EXPECT_EQ(fake.update_request_file(), request);
    EXPECT_EQ(fake.service->user, me());
    EXPECT_EQ(fake.firewall, (std::map<std::string, unsigned>{{"Ostrel Store", 8484}}));
    EXPECT_TRUE(fs::is_directory(dir / "logs"));

    auto state = service_state(fake, prog);
    EXPECT_TRUE(state.installed);
    EXPECT_TRUE(state.running);
    EXPECT_TRUE(state.systemd);
    EXPECT_EQ(state.program, prog);
    EXPECT_TRUE(state.program_present);
    EXPECT_TRUE(state.this_copy);
    // This process is neither the registered service nor started by it, although the registered
    // program counts as this copy.
    EXPECT_FALSE(state.is_the_service);

    // Under systemd a second install brings the unit up to date and starts it again; Windows
    // keeps one registration.
    std::ostringstream second;
    ASSERT_TRUE(install_and_start_service(fake, second, s, std::nullopt, conf, prog));
    EXPECT_EQ(second.str(), out.str());
    // The list is taken once, so that begin and end belong to the same container. It covers both
    // installs, and a count of one each shows that the first neither replaced nor restarted
    // anything.
    auto calls = fake.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "replace " + prog.string()), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "restart"), 1);
    // Switching the branch on the same fake keeps the registration, so a Windows install now meets
    // an existing service and has to refuse. The switch is set back below because the later steps
    // expect systemd.
    fake.is_systemd = false;
    auto again = install_service(fake, out, s, std::nullopt, conf, prog);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "creating the service - is it already installed?  \"service uninstall\" first");
    fake.is_systemd = true;

    // Runs one operation on a fresh stream and returns what it printed. The error is read only on
    // failure, as a successful result holds none.
    auto said = [&](auto op) {
        std::ostringstream o;
        auto r = op(o);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return o.str();
    };
    EXPECT_EQ(said([&](std::ostream& o) { return print_service_status(fake, o); }), "Ostrel Store: Running\n");
    EXPECT_EQ(said([&](std::ostream& o) { return stop_service(fake, o); }), "Ostrel Store stopped.\n");
    EXPECT_EQ(said([&](std::ostream& o) { return print_service_status(fake, o); }), "Ostrel Store: Stopped\n");
    // Stopping a service that is already stopped succeeds with the same words, so callers need not
    // look at the state first.
    EXPECT_EQ(said([&](std::ostream& o) { return stop_service(fake, o); }), "Ostrel Store stopped.\n");
    EXPECT_EQ(said([&](std::ostream& o) { return start_service(fake, o); }), "Ostrel Store started.\n");
    // The service was started again just above, so this removes a running one, and the firewall
    // rule goes with it.
    EXPECT_EQ(said([&](std::ostream& o) { return uninstall_service(fake, o); }), "Ostrel Store is removed.\n");
    EXPECT_FALSE(fake.service);
    EXPECT_TRUE(fake.firewall.empty());

    // The four operations share one signature, which lets a braced list of them deduce a single
    // pointer type. With nothing registered they all fail alike.
    for (auto op : {start_service, stop_service, print_service_status, uninstall_service}) {
        std::ostringstream o;
        auto r = op(fake, o);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "opening the service - is it installed?");
    }
    // With nothing registered there is no program, yet program_present and this_copy are true, so
    // that code looking for a moved or foreign copy finds nothing to complain about.
    auto gone = service_state(fake, exe());
    EXPECT_FALSE(gone.installed);
    EXPECT_FALSE(gone.running);
    EXPECT_FALSE(gone.program);
    EXPECT_TRUE(gone.program_present);
    EXPECT_TRUE(gone.this_copy);
}

// The layout "config init" makes, in a folder of the test's own: the settings and the
// credentials in etc/ostrel, the store's folders under lib.
struct InitLayout {
    // Members are initialised in the order of declaration and each path is built from the ones
    // before it, so dir has to stay first and etc ahead of conf and accounts.
    TempDir dir;
    fs::path etc = dir / "etc/ostrel";
    fs::path conf = etc / "ostrel-store.conf";
    fs::path accounts = etc / "accounts.json";
    fs::path home = dir / "lib";
    config::EffectiveSettings settings;
    // The modes are set explicitly, and wider than the install leaves them, so that the tightening
    // can be seen whatever the umask is. settings_at puts the accounts file under the home, hence
    // the new path, and "ostrel" replaces the current user so that the install has a user to make.
    InitLayout() {
        fs::create_directories(etc);
        test::write_text(conf, "[store]\n");
        test::write_text(accounts, "{\n  \"credentials\": []\n}\n");
        fs::permissions(conf, fs::perms(0644));
        fs::permissions(accounts, fs::perms(0644));
        fs::permissions(etc, fs::perms(0755));
        settings = settings_at(home);
        settings.serve.root = home / "data";
        settings.serve.accounts = accounts;
        settings.service_user = "ostrel";
    }
    // Keeps the nine permission bits and drops set-id and sticky bits, so that the result compares
    // with plain octal values.
    static unsigned mode(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777; }
};

TEST(ServiceUser, InstallMakesTheUserAndGivesItWhatTheStoreWrites) {
    InitLayout at;
    FakeServiceManager fake;
    std::ostringstream out;
    // The root lies under lib and the accounts under etc/ostrel, so the home in the message shows
    // that it comes from the root, not from the accounts file.
    ASSERT_TRUE(install_and_start_service(fake, out, at.settings, std::nullopt, at.conf, kInstalled));
    EXPECT_EQ(out.str(), "Made the system user ostrel, with no login and its home at " + at.home.string() +
                             ".\nOstrel Store is installed and running, starts with the machine, and logs to " +
                             (at.home / "logs").string() + ".\n");
    EXPECT_EQ(fake.users["ostrel"], at.home);
    EXPECT_EQ(fake.service->user, "ostrel");

    // The home as a whole (root, logs, outbox and tasks lie in it), and the settings' folder
    // with its two files: the page writes a .part beside the settings file.
    std::vector<std::string> given;
    for (const auto& c : fake.calls())
        if (c.starts_with("give_to_user")) given.push_back(c);
    // The order is part of the check: the home as a tree, then the two files, and their folder
    // last. The folder is given without "tree", so nothing else in it would change hands along
    // with it.
    EXPECT_EQ(given, (std::vector<std::string>{"give_to_user " + at.home.string() + " ostrel tree",
                                               "give_to_user " + at.accounts.string() + " ostrel",
                                               "give_to_user " + at.conf.string() + " ostrel",
                                               "give_to_user " + at.etc.string() + " ostrel"}));
    for (const char* f : {"data", "logs", "outbox", "tasks"}) EXPECT_TRUE(fs::is_directory(at.home / f)) << f;
    // From 0644 and 0755 the files and their folder go to owner only. That works only together
    // with the change of owner above, since the service could not read them otherwise.
    EXPECT_EQ(InitLayout::mode(at.conf), 0600u);
    EXPECT_EQ(InitLayout::mode(at.accounts), 0600u);
    EXPECT_EQ(InitLayout::mode(at.etc), 0700u);

    const platform::Confinement& c = fake.service->confinement;
    // The folder covers both files, so they are not listed one by one. When the folder cannot be
    // given, as in the next test, the files take its place in this list.
    EXPECT_EQ(c.writable, (std::vector<fs::path>{at.etc, at.home}));
    EXPECT_TRUE(c.protect_home);
    // A private /tmp hides the real one from a service, so it has to be off when the store itself
    // lies there, as it often does in a test.
    EXPECT_EQ(c.private_tmp, !at.dir.path().string().starts_with("/tmp"));

    // Again: the user is there, the unit brought up to date.
    std::ostringstream again;
    // The fake already knows the user, so the line about making one must not appear a second time.
    ASSERT_TRUE(install_and_start_service(fake, again, at.settings, std::nullopt, at.conf, kInstalled));
    EXPECT_EQ(again.str().find("Made the system user"), std::string::npos);
}

TEST(ServiceUser, WhatCannotBeGivenIsSaidAndWhatFailsStopsTheInstall) {
    {
        // A settings folder with more than the store's files in it is not given away.
        InitLayout at;
        // One foreign file is enough to keep the whole folder from being given away.
        test::write_text(at.etc / "somebody-else.conf", "");
        FakeServiceManager fake;
        std::ostringstream out;
        ASSERT_TRUE(install_service(fake, out, at.settings, std::nullopt, at.conf, kInstalled));
        EXPECT_NE(out.str().find("Note: " + at.etc.string() + " holds more than the store's own files, so it is not "
                                 "given to the service: the settings page cannot save the files there until they "
                                 "are in a folder of their own.\n"),
                  std::string::npos)
            << out.str();
        for (const auto& call : fake.calls()) EXPECT_NE(call, "give_to_user " + at.etc.string() + " ostrel");
        // The folder keeps its 0755 while the store's own files are still tightened to 0600: the
        // exception covers the folder alone.
        EXPECT_EQ(InitLayout::mode(at.etc), 0755u);
        EXPECT_EQ(InitLayout::mode(at.conf), 0600u);
        // Now the two files are listed singly beside the home, so the service can write them in
        // place but cannot create anything next to them.
        EXPECT_EQ(fake.service->confinement.writable, (std::vector<fs::path>{at.accounts, at.conf, at.home}));
    }
    {
        // No user, and none can be made: nothing is registered.
        InitLayout at;
        FakeServiceManager fake;
        // The user is made before the service is registered, so a failure here leaves no unit that
        // names an unknown user.
        fake.failing["ensure_user"] = "useradd: cannot lock /etc/passwd";
        std::ostringstream out;
        auto r = install_and_start_service(fake, out, at.settings, std::nullopt, at.conf, kInstalled);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "useradd: cannot lock /etc/passwd");
        EXPECT_FALSE(fake.service);
    }
    {
        // Started, but not running when asked: said as the service manager says it, never "running".
        InitLayout at;
        FakeServiceManager fake;
        // The start itself succeeds here and the service fails afterwards, so the install has to
        // ask for the state again before it claims success.
        fake.fails_after_start = true;
        std::ostringstream out;
        auto r = install_and_start_service(fake, out, at.settings, std::nullopt, at.conf, kInstalled);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "ostrel-store.service did not start: systemd says it is failed (Result=exit-code, "
                  "ExecMainStatus=1).  \"journalctl -u ostrel-store\" says why.");
        // The success line contains the word "running", so finding it would mean that it was
        // printed before the state was checked.
        EXPECT_EQ(out.str().find("running"), std::string::npos);
    }
    {
        // A program in a build tree: refused before anything is made or registered.
        InitLayout at;
        // A CMakeCache.txt in a folder above the program marks a build tree, here three levels up
        // from the program file. The program itself is not created, so the refusal rests on the
        // path alone.
        test::write_text(at.dir / "build/CMakeCache.txt", "");
        FakeServiceManager fake;
        std::ostringstream out;
        auto r = install_service(fake, out, at.settings, std::nullopt, at.conf, at.dir / "build/src/main/ostrel-store");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().find("is inside the build tree") != std::string::npos) << r.error().message();
        EXPECT_FALSE(fake.service);
        EXPECT_FALSE(fs::exists(at.home / "logs"));
        // A lookup by find leaves the map as it is, where indexing would add the very user whose
        // absence is checked.
        EXPECT_TRUE(fake.users.find("ostrel") == fake.users.end());
    }
}

TEST(Service, LoopbackListenersGetNoFirewallRule) {
    for (const char* listen : {"127.0.0.1:8484", "127.9.9.9:1", "[::1]:8484"}) {
        TempDir dir;
        FakeServiceManager fake;
        std::ostringstream out;
        ASSERT_TRUE(install_service(fake, out, settings_at(dir.path(), listen), dir / "logs", std::nullopt, kInstalled));
        EXPECT_TRUE(fake.firewall.empty()) << listen;
        // The recorded calls are checked as well as the resulting map, since a rule that was added
        // and then removed would leave the map empty too.
        for (const auto& call : fake.calls()) EXPECT_FALSE(call.starts_with("add_firewall_rule")) << listen;
        // install_service only registers; starting is left to install_and_start_service or to the
        // command.
        EXPECT_EQ(fake.state, RunState::stopped);
    }
}

TEST(Service, RefusedAndFailedInstalls) {
    TempDir dir;
    auto s = settings_at(dir.path());
    std::ostringstream out;
    {
        FakeServiceManager fake;
        // The fake now refuses access to the service manager, and installing and uninstalling must
        // explain that in the same words.
        fake.manage = false;
        auto r = install_service(fake, out, s, std::nullopt, std::nullopt, kInstalled);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "opening the service manager - this needs an administrator's command prompt");
        EXPECT_FALSE(fake.service);
        auto u = uninstall_service(fake, out);
        ASSERT_FALSE(u);
        EXPECT_EQ(u.error().message(), r.error().message());
    }
    {
        FakeServiceManager fake;
        fake.failing["add_firewall_rule"] = "netsh: denied";
        auto r = install_service(fake, out, s, std::nullopt, std::nullopt, kInstalled);
        ASSERT_FALSE(r);
        // The chain runs from the outer context to the root cause, so the step that failed comes
        // first and the tool's own message last.
        EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"adding the firewall rule", "netsh: denied"}));
        EXPECT_TRUE(fake.service);  // what was done stays done
    }
    {
        FakeServiceManager fake;
        fake.failing["start"] = "it would not";
        auto r = install_and_start_service(fake, out, s, std::nullopt, std::nullopt, kInstalled);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"starting the service", "it would not"}));
    }
    {
        FakeServiceManager fake;
        // A copy is spoiled, because the block after this one installs from s again and needs it
        // intact.
        auto bad = s;
        bad.serve.cert = dir / "cert.pem";  // a certificate without its key
        auto r = install_service(fake, out, bad, std::nullopt, std::nullopt, kInstalled);
        ASSERT_FALSE(r);
        // The settings are checked before registration, so a service that could not start with
        // them is not created.
        EXPECT_FALSE(fake.service);
    }
    {
        // Without a settings file the service runs from the settings as options, logging where asked.
        FakeServiceManager fake;
        ASSERT_TRUE(install_service(fake, out, s, dir / "elsewhere", std::nullopt, kInstalled));
        // The expected list comes from the same helper as the program's, so the check is about
        // what is added and where: the settings' options, then --log-dir, then the subcommand.
        auto want = config::settings_as_arguments(s.serve);
        want.insert(want.end(), {"--log-dir", (dir / "elsewhere").string(), "service", "run"});
        EXPECT_EQ(fake.service->arguments, want);
        EXPECT_TRUE(fs::is_directory(dir / "elsewhere"));
    }
}

TEST(Service, AStopThatDoesNotComeLeavesTheRegistration) {
    FakeServiceManager fake;
    // An empty definition is enough to count as installed, and the state is set by hand because
    // nothing was started through the fake.
    fake.service = platform::ServiceDefinition{};
    fake.state = RunState::running;
    fake.refuses_to_stop = true;
    // The small arguments make the wait end after milliseconds. The message still speaks of a
    // minute, as its text does not follow the arguments.
    auto r = wait_until_stopped(fake, 3, std::chrono::milliseconds(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the service did not stop within a minute");
    EXPECT_TRUE(fake.service);
}

TEST(Service, RemoveFromInsideLeavesItRunning) {
    FakeServiceManager fake;
    fake.service = platform::ServiceDefinition{};
    fake.state = RunState::running;
    fake.firewall["Ostrel Store"] = 8484;
    // Unlike the uninstall, this sends no stop: when the store removes its own service, a stop
    // would end the process doing the work. The registration and the firewall rule go while the
    // service runs on.
    ASSERT_TRUE(remove_service(fake));
    EXPECT_FALSE(fake.service);
    EXPECT_TRUE(fake.firewall.empty());
    for (const auto& call : fake.calls()) EXPECT_NE(call, "send_stop");
    auto again = remove_service(fake);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "opening the service - is it installed?");
}

TEST(Service, StateOfOtherCopies) {
    TempDir dir;
    FakeServiceManager fake;
    test::write_text(dir / "Other.exe", "");
    // Only the program is filled in, and the last member leaves the service without an updater.
    // The file exists but is not the test binary, so it is present and yet another copy.
    fake.service = platform::ServiceDefinition{dir / "Other.exe", {}, "", "", {}, std::nullopt};
    auto other = service_state(fake, exe());
    EXPECT_TRUE(other.program_present);
    EXPECT_FALSE(other.this_copy);
    EXPECT_FALSE(other.running);

    // Neither resolves: the texts are compared without regard to case.
    fake.service->program = "/nowhere/OSTREL-store.EXE";
    // The two paths differ only in the case of "OSTREL" and "EXE", so they count as the same copy
    // even though neither file exists.
    auto missing = service_state(fake, fs::path("/nowhere/ostrel-store.exe"));
    EXPECT_FALSE(missing.program_present);
    EXPECT_TRUE(missing.this_copy);
    // One extra letter makes it another copy, so a matching beginning is not enough. A caller that
    // does not know its own path is not this copy either.
    EXPECT_FALSE(service_state(fake, fs::path("/nowhere/ostrel-store.exe2")).this_copy);
    EXPECT_FALSE(service_state(fake, std::nullopt).this_copy);
}

// --- commands and texts --------------------------------------------------------------------

TEST(ServiceTexts, RegisteredProgramPath) {
    // A quoted path runs to the closing quote, spaces included, or to the end when the quote is
    // never closed. In the unquoted rows it ends before the first space or at the end of the line.
    // Blanks in front are skipped and the case of the letters is kept.
    const std::pair<std::string, std::string> cases[] = {
        {"  \"C:\\Program Files\\Ostrel\\ostrel-store.exe\" --config \"C:\\x.conf\" service run ",
         "C:\\Program Files\\Ostrel\\ostrel-store.exe"},
        {"\"C:\\unclosed", "C:\\unclosed"},
        {"C:\\Ostrel\\OSTREL-STORE.EXE --config x", "C:\\Ostrel\\OSTREL-STORE.EXE"},
        {"/usr/bin/ostrel-store --config x", "/usr/bin/ostrel-store"},
        {"/usr/bin/ostrel-store", "/usr/bin/ostrel-store"},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(registered_program_path(line), want) << line;
}

TEST(ServiceTexts, CommandArguments) {
    // The second argument chooses install or uninstall. --handover and --with-tasks appear only
    // when asked for, while the note is passed both ways, as it is how the caller learns the
    // outcome.
    EXPECT_EQ(service_command_args("/etc/o.conf", true, 4242, true, "/tmp/note.txt"),
              (std::vector<std::string>{"--config", "/etc/o.conf", "service", "install", "--handover", "4242",
                                        "--with-tasks", "--note", "/tmp/note.txt"}));
    EXPECT_EQ(service_command_args("/etc/o.conf", false, std::nullopt, false, "/tmp/n"),
              (std::vector<std::string>{"--config", "/etc/o.conf", "service", "uninstall", "--note", "/tmp/n"}));
}

TEST(ServiceTexts, UnattendedStatusUnderSystemd) {
    // No manager is involved: the text depends on the state, the program and the settings file.
    // The same state is changed step by step below, so each check builds on the ones before it.
    ServiceState st;
    st.systemd = true;
    auto none = unattended_status_text(st, "/opt/o s/ostrel-store", fs::path("/etc/o.conf"));
    EXPECT_EQ(none.paragraphs,
              (std::vector<std::string>{
                  "The store is not installed as a systemd service, so it runs only for as long as whoever started "
                  "it leaves it running.",
                  "Installing or removing a unit needs root, which a store running as its own user deliberately "
                  "does not have, so it is done from a shell:"}));
    // The program path contains a space, which shows why the paths are quoted: these lines are
    // meant to be pasted into a shell.
    EXPECT_EQ(none.commands, (std::vector<std::string>{"sudo \"/opt/o s/ostrel-store\" --config \"/etc/o.conf\" service install",
                                                       "sudo \"/opt/o s/ostrel-store\" --config \"/etc/o.conf\" tasks install"}));
    // Under systemd the page offers commands instead of buttons, so none of the three flags may be
    // set.
    EXPECT_FALSE(none.can_install || none.can_remove || none.needs_administrator);
    st.installed = true;
    auto stopped = unattended_status_text(st, "/usr/bin/ostrel-store", std::nullopt);
    EXPECT_EQ(stopped.paragraphs[0], "ostrel-store.service is installed but not running.");
    EXPECT_EQ(stopped.commands, (std::vector<std::string>{"sudo \"/usr/bin/ostrel-store\" service uninstall",
                                                          "sudo \"/usr/bin/ostrel-store\" tasks uninstall"}));
    st.running = true;
    EXPECT_EQ(unattended_status_text(st, "x", std::nullopt).paragraphs[0],
              "ostrel-store.service is installed and running, and starts with the machine.");

    // A copy in a build tree: the advice installs the program first and runs the installed one.
    TempDir tree;
    test::write_text(tree / "CMakeCache.txt", "");
    fs::create_directories(tree / "src/main");
    test::write_text(tree / "src/main/ostrel-store", "");
    // The state is reset, as installed and running are still set from above and would bring up the
    // uninstall advice.
    st = ServiceState{};
    st.systemd = true;
    auto built = unattended_status_text(st, tree / "src/main/ostrel-store", fs::path("/etc/o.conf"));
    ASSERT_EQ(built.paragraphs.size(), 3u);
    // The text holds the resolved path, so the expected one has to be made canonical too, in case
    // the temporary folder is reached through a symlink.
    EXPECT_EQ(built.paragraphs[2], "This copy runs from the build tree " + fs::canonical(tree.path()).string() +
                                       ", which every build replaces, so a service must not run it: put the program "
                                       "in its place first, as /usr/local/bin/ostrel-store, and install the service "
                                       "from there.");
    // The order is the order of use: cmake puts the program in place first, and the next two
    // commands run the installed program, not this copy.
    EXPECT_EQ(built.commands,
              (std::vector<std::string>{"sudo cmake --install \"" + fs::canonical(tree.path()).string() + "\"",
                                        "sudo \"/usr/local/bin/ostrel-store\" --config \"/etc/o.conf\" service install",
                                        "sudo \"/usr/local/bin/ostrel-store\" --config \"/etc/o.conf\" tasks install"}));
}

TEST(ServiceTexts, UnattendedStatusOnWindows) {
    // systemd is false by default, which selects the Windows wording.
    ServiceState st;
    auto with_file = unattended_status_text(st, "C:\\o.exe", fs::path("C:\\o.conf"));
    EXPECT_EQ(with_file.paragraphs.size(), 1u);
    EXPECT_TRUE(with_file.can_install);
    // may_manage is still false here. Installing is offered all the same, with the flag saying
    // that administrator rights will be asked for.
    EXPECT_TRUE(with_file.needs_administrator);
    auto without = unattended_status_text(st, "C:\\o.exe", std::nullopt);
    ASSERT_EQ(without.paragraphs.size(), 2u);
    EXPECT_EQ(without.paragraphs[1],
              "Installing it from here needs a settings file for the service to run from: \"ostrel-store config "
              "init\" writes one.");
    EXPECT_FALSE(without.can_install);

    st.installed = true;
    st.is_the_service = true;
    auto serving = unattended_status_text(st, "C:\\o.exe", std::nullopt);
    EXPECT_EQ(serving.paragraphs,
              (std::vector<std::string>{"This store is running as the Windows service Ostrel Store: it starts with "
                                        "Windows, whether or not anybody is signed in, and is brought back if it stops."}));
    EXPECT_TRUE(serving.can_remove);
    // may_manage has not been set, so it is being the service that makes administrator rights
    // unnecessary here.
    EXPECT_FALSE(serving.needs_administrator);

    st.is_the_service = false;
    st.may_manage = true;
    st.program = "C:\\Other\\ostrel-store.exe";
    // running has not been set either, which is why the text says "stopped" although the state
    // described the serving service a moment ago.
    st.this_copy = false;
    auto other = unattended_status_text(st, "C:\\o.exe", std::nullopt);
    EXPECT_EQ(other.paragraphs[0],
              "The Windows service Ostrel Store is installed and stopped, and runs C:\\Other\\ostrel-store.exe.");
    EXPECT_EQ(other.paragraphs[1],
              "That is a different copy from the one serving this page.  Remove the service before installing it "
              "from this one.");
    EXPECT_FALSE(other.needs_administrator);
    // this_copy is still false from above, yet the second paragraph is about the absent file: a
    // program that is not there takes precedence over one that is different.
    st.program_present = false;
    st.program.reset();
    st.running = true;
    auto gone = unattended_status_text(st, "C:\\o.exe", std::nullopt);
    EXPECT_EQ(gone.paragraphs[0],
              "The Windows service Ostrel Store is installed and running, and runs a program Windows would not name.");
    EXPECT_TRUE(gone.paragraphs[1].starts_with("That file is not there, so the service cannot start"));
    // The program is present and is this copy, and the service runs, but this process is not it.
    // What is left is a second copy started by hand.
    st.program_present = true;
    st.this_copy = true;
    EXPECT_EQ(unattended_status_text(st, "C:\\o.exe", std::nullopt).paragraphs[1],
              "This page is being served by a copy started by hand, not by the service.");
}

// --- running as the service ----------------------------------------------------------------

TEST(RunService, ExitStatusAfterAStopARestartAndAnError) {
    // The outcome is what the store's main loop returns: false for a plain stop, true for a
    // requested restart, or an error. Each has its own exit status, 0, 3 and 1, so that whoever
    // started the process can tell them apart.
    struct Case {
        Result<bool> outcome;
        int want;
    };
    std::vector<Case> cases;
    cases.push_back({false, 0});
    cases.push_back({true, 3});
    cases.push_back({fail("the root is gone"), 1});
    // service_control_handler takes no object, so it works on state shared by the process. Each
    // run has to start with its stop not yet fired, or the second and third rounds would count 0.
    for (auto& c : cases) {
        std::function<void()> system_fire;
        int fired = 0;
        // The first callable receives the function that a system stop calls, and the second is the
        // service's body. The body hands its own stop action to begin, and from then on both
        // routes lead to that one action.
        int status = run_service([&](std::function<void()> f) { system_fire = std::move(f); },
                                 [&](BeginStop begin) -> Result<bool> {
                                     begin([&] { ++fired; });
                                     // The service manager's stop, then a second one and a shutdown.
                                     system_fire();
                                     EXPECT_EQ(service_control_handler(kControlStop), 0u);
                                     EXPECT_EQ(service_control_handler(kControlShutdown), 0u);
                                     return c.outcome;
                                 });
        EXPECT_EQ(status, c.want);
        // Three requests arrive, one through system_fire and two through the handler, but the stop
        // action runs once.
        EXPECT_EQ(fired, 1);
    }
    // The mark stays set after run_service has returned, even when the last run ended in an error.
    EXPECT_TRUE(running_as_service());
}

// Interrogate is acknowledged with 0 without stopping anything, and the other five listed codes
// are answered with 120. The counter is read before the shutdown code is sent, so a stop caused by
// one of them could not be mistaken for the real one.
TEST(RunService, ControlCodes) {
    int fired = 0;
    (void)run_service([](std::function<void()>) {},
                      [&](BeginStop begin) -> Result<bool> {
                          begin([&] { ++fired; });
                          const std::pair<std::uint32_t, std::uint32_t> not_stops[] = {
                              {kControlInterrogate, 0}, {2, 120}, {3, 120}, {6, 120}, {15, 120}, {0x40, 120}};
                          for (auto [code, answer] : not_stops) EXPECT_EQ(service_control_handler(code), answer) << code;
                          EXPECT_EQ(fired, 0);
                          EXPECT_EQ(service_control_handler(kControlShutdown), 0u);
                          EXPECT_EQ(fired, 1);
                          return false;
                      });
}

// --- notes -----------------------------------------------------------------------------------

TEST(Notes, WriteAndReadTrimmed) {
    // Reading gives "started" for "  started \n" and an empty optional for a note of blanks, for
    // an absent file and for the byte 0xff, which cannot occur in UTF-8. A caller therefore sees
    // either usable text or nothing. Writing does not create folders, so a path in an absent one
    // fails.
    TempDir dir;
    const fs::path note = dir / "note.txt";
    ASSERT_TRUE(write_text(note, "  started \n"));
    EXPECT_EQ(read_trimmed_text(note), std::optional<std::string>("started"));
    ASSERT_TRUE(write_text(note, " \n\t"));
    EXPECT_EQ(read_trimmed_text(note), std::nullopt);
    ASSERT_TRUE(write_text(note, "\xff"));
    EXPECT_EQ(read_trimmed_text(note), std::nullopt);
    EXPECT_EQ(read_trimmed_text(dir / "missing"), std::nullopt);
    EXPECT_FALSE(write_text(dir / "no/such/folder/note", "x"));
}

// --- the install and uninstall commands ----------------------------------------------------

TEST(ServiceCommands, HandoverRegistersWaitsThenStartsAndNotes) {
    TempDir dir;
    FakeServiceManager fake;
    auto s = settings_at(dir.path());
    // The command takes the settings file from the settings themselves instead of a separate
    // argument.
    s.file = dir / "o.conf";
    // /bin/true ends at once, which gives the handover a real process id to wait for without
    // slowing the test.
    auto child = platform::run_elevated(true, "/bin/true", {});
    ASSERT_TRUE(child);
    std::ostringstream out;
    InstallChoices choices;
    choices.handover = child->pid;
    choices.program = kInstalled;
    choices.with_tasks = true;
    choices.note = dir / "note.txt";
    ASSERT_TRUE(service_install_command(fake, out, s, dir / "logs", choices));
    EXPECT_EQ(read_trimmed_text(dir / "note.txt"), std::optional<std::string>("started"));
    EXPECT_EQ(fake.state, RunState::running);
    EXPECT_EQ(fake.chores.size(), 2u);
    std::vector<std::string> order;
    for (const auto& c : fake.calls()) {
        // A recorded call may carry arguments after its name, so the part before the first space
        // is kept; without a space find gives npos and substr keeps it all. "start" is compared
        // whole, so longer names that begin the same way stay out.
        if (c.starts_with("create") || c == "start" || c.starts_with("register_chore")) order.push_back(c.substr(0, c.find(' ')));
    }
    // In a handover the start comes last, after the chores, because the old process may hold the
    // port until it ends.
    EXPECT_EQ(order, (std::vector<std::string>{"create", "register_chore", "register_chore", "start"}));
    EXPECT_EQ(out.str().find("is installed and running"), std::string::npos);  // the handover starts it later
    EXPECT_NE(out.str().find("Ostrel Store started.\n"), std::string::npos);

    // A process that does not end in time: the service is started all the same.
    FakeServiceManager second;
    InstallChoices waiting;
    // The test's own process cannot end while it waits for itself, so with a wait of 0 the time is
    // up at once.
    waiting.handover = platform::current_process_id();
    waiting.program = kInstalled;
    waiting.handover_wait = std::chrono::milliseconds(0);
    ASSERT_TRUE(service_install_command(second, out, s, dir / "logs", waiting));
    EXPECT_EQ(second.state, RunState::running);
    EXPECT_TRUE(second.chores.empty());
}

TEST(ServiceCommands, AFailureIsNotedWithItsCauses) {
    TempDir dir;
    FakeServiceManager fake;
    fake.failing["start"] = "it would not";
    std::ostringstream out;
    InstallChoices choices;
    // Chores are asked for, yet none is registered once the start has failed. Without a handover
    // the service starts first and the chores follow, the reverse of the order above.
    choices.with_tasks = true;
    choices.note = dir / "note.txt";
    choices.program = kInstalled;
    auto r = service_install_command(fake, out, settings_at(dir.path()), dir / "logs", choices);
    ASSERT_FALSE(r);
    // The note is read raw, as the full display spans several lines and the whole chain of causes
    // has to reach whoever reads it.
    EXPECT_EQ(test::read_text(dir / "note.txt"), "failed: " + r.error().display());
    EXPECT_EQ(r.error().display(), "starting the service\n\nCaused by:\n    it would not");
    EXPECT_TRUE(fake.chores.empty());  // the chores come after the service

    // The failed start left the service registered, so there is something to remove. It is marked
    // as running so that the uninstall has to stop it first.
    fake.state = RunState::running;
    // The chores are to be removed as well, and that none were registered does not make the
    // command fail. The new note replaces the failure written before.
    ASSERT_TRUE(service_uninstall_command(fake, out, settings_at(dir.path()), true, dir / "note.txt"));
    EXPECT_EQ(read_trimmed_text(dir / "note.txt"), std::optional<std::string>("removed"));
    EXPECT_FALSE(fake.service);
    auto again = service_uninstall_command(fake, out, settings_at(dir.path()), false, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "opening the service - is it installed?");
}
