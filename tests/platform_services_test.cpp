/*
 * Checks the systemd side of services in two steps. The text functions turn a definition into a
 * unit file, compared whole so that any change in a line or in the escaping shows. The manager
 * then writes those texts into a temporary folder and calls a stub script in place of systemctl,
 * which logs each call. The log is appended to and never cleared, so the expected calls cover the
 * whole test so far, in order. What the manager reports about a registration is read back from the
 * unit files it wrote.
 */
#include "platform/services.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "support/temp_dir.h"

using namespace ostrel::platform;
using ostrel::test::read_text;
using ostrel::test::TempDir;
using ostrel::test::write_text;

namespace {

// The values are chosen for what a unit must escape: % starts a specifier, $ a variable, and the
// quote and backslash would break a quoted argument. No updater is set, so create writes the
// store's unit alone.
const ServiceDefinition kService{"/opt/ostrel 100%/ostrel-store",
                                 {"--config", "/etc/o\"$HOME\\.conf", "service", "run"},
                                 "The store Ostrel clients send their backups to.  Keeps /srv/100%/data and listens on "
                                 "0.0.0.0:8484.",
                                 "ostrel",
                                 {{"/srv/100%/data", "/etc/ostrel"}, true, true},
                                 std::nullopt};

// The request path appears twice, as an argument for the updater and as the file to be watched;
// both must name the same file.
const UpdaterDefinition kUpdater{"/usr/local/bin/ostrel-store",
                                 {"--config", "/etc/ostrel/ostrel-store.conf", "service", "update", "--request",
                                  "/var/lib/ostrel 100%/update-request/request.json"},
                                 "/var/lib/ostrel 100%/update-request/request.json"};

// The day is in upper case and the time has no seconds; the timer's text turns them into systemd's
// form.
const ChoreDefinition kCollect{"Ostrel Store Collect", "ostrel-store-collect",
                               "collect what retention has aged out, and verify", "/srv/ostrel/tasks/collect.sh",
                               "SUN", "03:00", "ostrel", {{"/srv/ostrel"}, true, true}};

// The confinement both kinds of unit carry, after the store's own folders.
const std::string kConfinedTail =
    "ReadWritePaths=-/mnt -/media -/srv\n"
    "ProtectHome=yes\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "DevicePolicy=closed\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "ProtectProc=invisible\n"
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "RemoveIPC=yes\n"
    "CapabilityBoundingSet=\n"
    "AmbientCapabilities=\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged @resources\n"
    "SystemCallErrorNumber=EPERM\n";

// A systemctl that notes its arguments and answers is-active from a file.
struct StubSystemctl {
    TempDir dir;
    std::filesystem::path program = dir / "systemctl";
    StubSystemctl() {
        // Every call appends its arguments as one line to "calls". is-active prints the file
        // "state", or "inactive" if there is none, and is-enabled exits with 1. Any other verb
        // passes both tests and ends with status 0, so it succeeds.
        write_text(program, "#!/bin/sh\necho \"$@\" >> \"" + (dir / "calls").string() +
                                "\"\nif [ \"$1\" = is-active ]; then cat \"" + (dir / "state").string() +
                                "\" 2>/dev/null || echo inactive; fi\nif [ \"$1\" = is-enabled ]; then exit 1; fi\n");
        // Without the execute bit the manager could not start the script.
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    // Gives an empty text when the stub was never called, so that case can be compared as well.
    std::string calls() { return std::filesystem::exists(dir / "calls") ? read_text(dir / "calls") : ""; }
};

}  // namespace

TEST(SystemdUnits, StoreUnitByteForByte) {
    auto text = store_unit_text(kService);
    ASSERT_TRUE(text) << text.error().message();
    // In the description only % is doubled. In ExecStart each argument is quoted as well, so
    // /etc/o"$HOME\.conf comes out as "/etc/o\"$$HOME\\.conf". The "-" before a writable path lets
    // the unit start when that path is missing. Exit status 3 counts as success and still restarts
    // the service, which Restart=on-failure alone would not do. With StartLimitIntervalSec=0
    // systemd does not give up after repeated restarts.
    EXPECT_EQ(*text,
              "# Written by \"ostrel-store service install\"; \"ostrel-store service uninstall\" removes it.\n"
              "[Unit]\n"
              "Description=The store Ostrel clients send their backups to.  Keeps /srv/100%%/data and listens on "
              "0.0.0.0:8484.\n"
              "Wants=network-online.target\n"
              "After=network-online.target\n"
              "StartLimitIntervalSec=0\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "NotifyAccess=main\n"
              "User=ostrel\n"
              "ExecStart=\"/opt/ostrel 100%%/ostrel-store\" \"--config\" \"/etc/o\\\"$$HOME\\\\.conf\" \"service\" \"run\"\n"
              "KillMode=process\n"
              "Restart=on-failure\n"
              "RestartSec=10\n"
              "SuccessExitStatus=3\n"
              "RestartForceExitStatus=3\n"
              "TimeoutStartSec=600\n"
              "UMask=0077\n"
              "NoNewPrivileges=yes\n"
              "ProtectSystem=strict\n"
              "ReadWritePaths=\"-/srv/100%%/data\"\n"
              "ReadWritePaths=\"-/etc/ostrel\"\n" +
                  kConfinedTail +
                  "\n"
                  "[Install]\n"
                  "WantedBy=multi-user.target\n");
    // A folder of the store under /home or /tmp keeps that visible, and writable.
    ServiceDefinition at_home = kService;
    // The two flags take out ProtectHome and PrivateTmp. With ProtectHome=yes, /home would be
    // hidden from the service, and this store folder with it.
    at_home.confinement = {{"/home/sam/store"}, false, false};
    auto open = store_unit_text(at_home);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->find("ProtectHome="), std::string::npos);
    EXPECT_EQ(open->find("PrivateTmp="), std::string::npos);
    // The folder still needs its own line, because ProtectSystem=strict makes the file system
    // read-only apart from the listed paths.
    EXPECT_NE(open->find("ReadWritePaths=\"-/home/sam/store\"\n"), std::string::npos);
}

TEST(SystemdUnits, ChoreUnitsByteForByte) {
    auto service = chore_service_unit_text(kCollect);
    ASSERT_TRUE(service);
    // The script is handed to /bin/sh, so it needs no execute bit. There is no [Install] section
    // because the timer is what starts this unit.
    EXPECT_EQ(*service,
              "# Written by \"ostrel-store tasks install\"; \"ostrel-store tasks uninstall\" removes it.\n"
              "[Unit]\n"
              "Description=Ostrel Store Collect: collect what retention has aged out, and verify\n"
              "\n"
              "[Service]\n"
              "Type=oneshot\n"
              "User=ostrel\n"
              "ExecStart=/bin/sh \"/srv/ostrel/tasks/collect.sh\"\n"
              "UMask=0077\n"
              "NoNewPrivileges=yes\n"
              "ProtectSystem=strict\n"
              "ReadWritePaths=\"-/srv/ostrel\"\n" +
                  kConfinedTail);
    auto timer = chore_timer_unit_text(kCollect);
    ASSERT_TRUE(timer);
    // "SUN" and "03:00" become "Sun *-*-* 03:00:00". Persistent=true makes up for a run missed
    // while the machine was off. Unit= must match the name under which the manager writes the
    // service.
    EXPECT_EQ(*timer,
              "# Written by \"ostrel-store tasks install\"; \"ostrel-store tasks uninstall\" removes it.\n"
              "[Unit]\n"
              "Description=Ostrel Store Collect, weekly\n"
              "\n"
              "[Timer]\n"
              "OnCalendar=Sun *-*-* 03:00:00\n"
              "Persistent=true\n"
              "Unit=ostrel-store-collect.service\n"
              "\n"
              "[Install]\n"
              "WantedBy=timers.target\n");
    ChoreDefinition monday = kCollect;
    monday.day = "MON";
    monday.time = "07:00";
    EXPECT_NE(chore_timer_unit_text(monday)->find("OnCalendar=Mon *-*-* 07:00:00\n"), std::string::npos);
    // The day is matched exactly: "mon" is refused, not corrected.
    monday.day = "mon";
    EXPECT_FALSE(chore_timer_unit_text(monday));
}

// The updater: root's oneshot unit and the path unit that starts it once the request is
// written; the path unit's own text says where the store writes its requests.
TEST(SystemdUnits, UpdaterUnitsByteForByte) {
    auto service = updater_unit_text(kUpdater);
    ASSERT_TRUE(service) << service.error().message();
    // There is no User= line, so a system unit runs this as root, and the store's confinement
    // lines are absent. A oneshot unit counts as starting until its command ends, so
    // TimeoutStartSec=900 limits the whole update.
    EXPECT_EQ(*service,
              "# Written by \"ostrel-store service install\"; \"ostrel-store service uninstall\" removes it.\n"
              "[Unit]\n"
              "Description=Ostrel Store's update, as the store asked for it\n"
              "\n"
              "[Service]\n"
              "Type=oneshot\n"
              "ExecStart=\"/usr/local/bin/ostrel-store\" \"--config\" \"/etc/ostrel/ostrel-store.conf\" \"service\" "
              "\"update\" \"--request\" \"/var/lib/ostrel 100%%/update-request/request.json\"\n"
              "StateDirectory=ostrel-store-update\n"
              "StateDirectoryMode=0700\n"
              "UMask=0022\n"
              "TimeoutStartSec=900\n");
    auto path = updater_path_unit_text(kUpdater);
    ASSERT_TRUE(path);
    // PathExists takes the rest of the line as the path, so the space stays unquoted and only % is
    // doubled.
    EXPECT_EQ(*path,
              "# Written by \"ostrel-store service install\"; \"ostrel-store service uninstall\" removes it.\n"
              "[Unit]\n"
              "Description=Ostrel Store's update, once the store asks for one\n"
              "\n"
              "[Path]\n"
              "PathExists=/var/lib/ostrel 100%%/update-request/request.json\n"
              "Unit=ostrel-store-update.service\n"
              "\n"
              "[Install]\n"
              "WantedBy=paths.target\n");
    // The way back: %% is read as a single %, so the path equals the one in the definition.
    EXPECT_EQ(watched_request_file(*path), std::optional<std::filesystem::path>(kUpdater.request));
    // Only an absolute path is accepted as the watched file.
    EXPECT_EQ(watched_request_file("[Path]\nPathExists=relative/request.json\n"), std::nullopt);
    // The service's text names the request too, but as an argument; without a PathExists line
    // there is no answer.
    EXPECT_EQ(watched_request_file(*service), std::nullopt);
    UpdaterDefinition broken = kUpdater;
    // Written as it stands, the line break would add a second PathExists line and have systemd
    // watch another file.
    broken.request = "/var/lib/ostrel\nPathExists=/etc/x";
    EXPECT_FALSE(updater_path_unit_text(broken));
}

TEST(SystemdUnits, ALineBreakIsRefusedWherePutIntoAUnit) {
    ServiceDefinition s = kService;
    // This would end the ExecStart line and open a section with a command of its own, so the whole
    // text is refused and the message says which value was at fault.
    s.arguments[1] = "/etc/o\n[Service]\nExecStartPre=/bin/rm";
    auto r = store_unit_text(s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("an argument holds a line break, which a systemd unit cannot carry"));
    // Back to the good definition, so the next refusal can only come from the user name.
    s = kService;
    s.user = "ostrel\nUser=root";
    EXPECT_FALSE(store_unit_text(s));
    ChoreDefinition c = kCollect;
    // A carriage return is refused like a line feed.
    c.script = "/srv/a\rb/collect.sh";
    EXPECT_FALSE(chore_service_unit_text(c));
}

TEST(SystemdManager, RegistersStartsReportsAndRemovesThroughSystemctl) {
    TempDir units;
    StubSystemctl systemctl;
    // The unit folder and the program are passed in, which keeps the test away from the machine's
    // own systemd.
    auto m = systemd_service_manager(units.path(), systemctl.program.string());
    EXPECT_TRUE(m->systemd());
    EXPECT_EQ(m->may_manage(), ::geteuid() == 0);
    EXPECT_FALSE(m->registration());
    // With no unit file there is no state to report, and systemctl is not even asked: the log
    // below starts with daemon-reload.
    EXPECT_FALSE(m->run_state());

    ASSERT_TRUE(m->create(kService));
    EXPECT_EQ(read_text(units / "ostrel-store.service"), *store_unit_text(kService));
    // The reload comes first so that systemd knows the new file before it is enabled.
    EXPECT_EQ(systemctl.calls(), "daemon-reload\nenable ostrel-store.service\n");
    // A second create stops at the existing file, before any call; the full log at the end has no
    // trace of it.
    auto again = m->create(kService);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), (units / "ostrel-store.service").string() + " is there already");

    auto reg = m->registration();
    ASSERT_TRUE(reg);
    // Taken from ExecStart in the unit file, with quotes and the doubled % undone.
    EXPECT_EQ(reg->program, kService.program);
    // No state file exists yet, so the stub says "inactive". The fallback is paused, which no case
    // here expects, so a missing answer fails the check.
    EXPECT_EQ(m->run_state().value_or(RunState::paused), RunState::stopped);
    // The first pair is spelled out so that the braced ones after it can take its type.
    for (auto [word, state] : {std::pair{"active", RunState::running}, {"activating", RunState::start_pending},
                               {"deactivating", RunState::stop_pending}, {"failed", RunState::stopped}}) {
        write_text(systemctl.dir / "state", std::string(word) + "\n");
        EXPECT_EQ(m->run_state().value_or(RunState::paused), state) << word;
    }

    ASSERT_TRUE(m->start());
    // Stops with --no-block, so systemctl returns without waiting for the service to end.
    m->send_stop();
    // This succeeds without a systemctl call; the log goes straight from stop to disable.
    ASSERT_TRUE(m->add_firewall_rule("Ostrel Store", 8484, kService.program));
    ASSERT_TRUE(m->remove());
    EXPECT_FALSE(std::filesystem::exists(units / "ostrel-store.service"));
    EXPECT_FALSE(m->registration());

    ASSERT_TRUE(m->register_chore(kCollect));
    // Unlike create, registering a chore again is allowed: the files are written anew and the
    // timer is enabled once more.
    ASSERT_TRUE(m->register_chore(kCollect));
    EXPECT_EQ(read_text(units / "ostrel-store-collect.service"), *chore_service_unit_text(kCollect));
    EXPECT_EQ(read_text(units / "ostrel-store-collect.timer"), *chore_timer_unit_text(kCollect));
    // The stub's is-enabled exits with 1, which is read as a clear "no" and not as a failure to
    // find out.
    EXPECT_EQ(m->chore_registered(kCollect), std::optional<bool>(false));
    m->remove_chore(kCollect);
    EXPECT_FALSE(std::filesystem::exists(units / "ostrel-store-collect.timer"));
    EXPECT_FALSE(std::filesystem::exists(units / "ostrel-store-collect.service"));
    // Five is-active lines: one from before the loop and four from the words in it. Removing the
    // chore stops and disables the timer before the reload.
    EXPECT_EQ(systemctl.calls(),
              "daemon-reload\nenable ostrel-store.service\n"
              "is-active ostrel-store.service\nis-active ostrel-store.service\nis-active ostrel-store.service\n"
              "is-active ostrel-store.service\nis-active ostrel-store.service\n"
              "start ostrel-store.service\nstop --no-block ostrel-store.service\n"
              "disable ostrel-store.service\ndaemon-reload\n"
              "daemon-reload\nenable --now ostrel-store-collect.timer\n"
              "daemon-reload\nenable --now ostrel-store-collect.timer\n"
              "is-enabled --quiet ostrel-store-collect.timer\n"
              "disable --now ostrel-store-collect.timer\ndaemon-reload\n");
}

TEST(SystemdManager, TheUpdaterIsWrittenWithTheServiceAndGoesWithIt) {
    TempDir units;
    TempDir home;
    StubSystemctl systemctl;
    auto m = systemd_service_manager(units.path(), systemctl.program.string());
    ServiceDefinition s = kService;
    s.updater = kUpdater;
    // The request is moved into a temporary folder because create makes the folder it lies in.
    // Only the watched file changes; the arguments keep their old path, which does not matter as
    // nothing is run.
    s.updater->request = home / "update-request" / "request.json";
    EXPECT_EQ(m->update_request_file(), std::nullopt);
    ASSERT_TRUE(m->create(s));
    EXPECT_EQ(read_text(units / "ostrel-store-update.service"), *updater_unit_text(*s.updater));
    EXPECT_EQ(read_text(units / "ostrel-store-update.path"), *updater_path_unit_text(*s.updater));
    // The request's folder is made by create, though the request itself is not there yet.
    EXPECT_TRUE(std::filesystem::is_directory(home / "update-request"));
    // The manager keeps no note of its own here: the answer agrees with the path unit on disk and
    // goes away with it.
    EXPECT_EQ(m->update_request_file(), s.updater->request);
    ASSERT_TRUE(m->remove());
    for (const char* unit : {"ostrel-store.service", "ostrel-store-update.service", "ostrel-store-update.path"})
        EXPECT_FALSE(std::filesystem::exists(units / unit)) << unit;
    EXPECT_EQ(m->update_request_file(), std::nullopt);
    // One reload covers all three files, and the path unit is started at once with --now while the
    // store is only enabled. On removal the path unit goes first, before the service.
    EXPECT_EQ(systemctl.calls(),
              "daemon-reload\nenable --now ostrel-store-update.path\nenable ostrel-store.service\n"
              "disable --now ostrel-store-update.path\ndisable ostrel-store.service\ndaemon-reload\n");
}

TEST(SystemdManager, ASecondInstallReplacesTheUnitAndSaysTheStateAsSystemdDoes) {
    TempDir units;
    StubSystemctl systemctl;
    // The stub's script is overwritten with one that answers "show" with fixed properties. No
    // permissions are set again, so it relies on the ones the constructor gave the file.
    write_text(systemctl.program, "#!/bin/sh\necho \"$@\" >> \"" + (systemctl.dir / "calls").string() +
                                      "\"\nif [ \"$1\" = show ]; then printf 'ActiveState=failed\\nSubState=failed\\n"
                                      "Result=exit-code\\nExecMainStatus=217\\n'; fi\n");
    auto m = systemd_service_manager(units.path(), systemctl.program.string());
    ASSERT_TRUE(m->create(kService));
    ServiceDefinition newer = kService;
    newer.program = "/usr/local/bin/ostrel-store";
    // Overwrites the unit that create would refuse to touch, then reloads and enables again, so
    // systemd picks up the new program path.
    ASSERT_TRUE(m->replace(newer));
    EXPECT_EQ(read_text(units / "ostrel-store.service"), *store_unit_text(newer));
    EXPECT_EQ(m->registration()->program, newer.program);
    ASSERT_TRUE(m->restart());
    // The words are put together from the four properties: the active state, then the sub-state,
    // result and exit status in brackets.
    EXPECT_EQ(m->state_words(), "failed (failed, result exit-code, exit status 217)");
    EXPECT_EQ(systemctl.calls(),
              "daemon-reload\nenable ostrel-store.service\ndaemon-reload\nenable ostrel-store.service\n"
              "restart ostrel-store.service\n"
              "show -p ActiveState -p SubState -p Result -p ExecMainStatus ostrel-store.service\n");
}

TEST(SystemdManager, AUserThatCannotBeMadeIsRefusedWithTheCommandThatMakesIt) {
    TempDir units;
    auto m = systemd_service_manager(units.path(), "systemctl");
    // The user root exists already, so this succeeds and nothing has to be run.
    auto root = m->ensure_user("root", "/root");
    ASSERT_TRUE(root);
    EXPECT_FALSE(*root);  // there already: nothing made
    // useradd refuses the name (or, not run as root, refuses to run at all).
    auto r = m->ensure_user("no such user!", "/srv/ostrel");
    ASSERT_FALSE(r);
    // The message carries the full useradd command for the reader to run, with the home folder
    // that was asked for and the name as it was given, unquoted.
    EXPECT_EQ(r.error().message(),
              "there is no user no such user! for the service to run as, and it could not be made: make it with "
              "\"useradd --system --user-group --home-dir /srv/ostrel --no-create-home --shell /usr/sbin/nologin no "
              "such user!\", then run this again");
    // Asks the system itself, so an account made in spite of the error would be noticed.
    EXPECT_EQ(::getpwnam("no such user!"), nullptr);
}

TEST(SystemdManager, AFailingSystemctlIsReportedWithWhatItSaid) {
    TempDir units;
    TempDir bin;
    write_text(bin / "systemctl", "#!/bin/sh\necho \"System has not been booted with systemd as init system.\" >&2\nexit 1\n");
    std::filesystem::permissions(bin / "systemctl", std::filesystem::perms::owner_all);
    auto m = systemd_service_manager(units.path(), (bin / "systemctl").string());
    auto r = m->create(kService);
    ASSERT_FALSE(r);
    // daemon-reload is the first call create makes, so its failure is the one reported: the
    // program, its arguments, then what it printed, trimmed.
    EXPECT_EQ(r.error().message(),
              (bin / "systemctl").string() + " daemon-reload: System has not been booted with systemd as init system.");
    // Here systemctl ran and exited with 1, which means "not registered".
    EXPECT_EQ(m->chore_registered(kCollect), std::optional<bool>(false));
    auto none = systemd_service_manager(units.path(), (bin / "missing").string());
    // A systemctl that cannot be started at all says nothing about the chore, so the answer is
    // empty and not false.
    EXPECT_EQ(none->chore_registered(kCollect), std::nullopt);
}
