// The Maintenance page with its chore runner and log, and the move page's actions, through
// the settings page's router over real folders.
#include <gtest/gtest.h>

#include <thread>

#include "activity/chore.h"
#include "admin/maintenance.h"
#include "admin_fixture.h"
#include "platform/share.h"
#include "share/share.h"
#include "registry/registry.h"
#include "relocate/relocate.h"
#include "store/root.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::location;

// Two chores whose steps are shell lines, run by /bin/sh as the runner runs the store.
class ShellChores final : public admin::ChoreLook {
public:
    fs::path logs;
    // Each inner list holds the arguments of one step. The runner puts the program's path in front
    // of them, so {"-c", "echo x"} runs as /bin/sh -c "echo x". A test sets the list before each
    // run it starts.
    std::vector<std::vector<std::string>> collect_steps;
    // Built afresh from collect_steps on each call, so a test can change the steps between two
    // runs. The settings and the path passed in are ignored. The first field of a chore is the id
    // that a form sends as chore=, and the fourth is the log file that the tests read back.
    std::vector<admin::Chore> chores(const config::EffectiveSettings&, const std::optional<fs::path>&) const override {
        return {admin::Chore{"collect", "Collect and verify", "Ostrel Store Collect", logs / "collect.log",
                             collect_steps, "SUN", "03:00", {{"collection", "Collection"}, {"verification", "Verification"}}},
                admin::Chore{"summarize", "The letters", "Ostrel Store Summarize", logs / "summarize.log",
                             {{"-c", "echo letters"}}, "MON", "07:00", {{"summary", "Letters"}}}};
    }
    // This and next_run answer with constants, so no test depends on the machine's scheduler or on
    // the time of day.
    std::optional<bool> scheduled(const std::string&) const override { return false; }
    std::optional<std::time_t> next_run(std::string_view, std::string_view, std::time_t) const override {
        return std::nullopt;
    }
};

// A signed-in site whose chores are ShellChores and whose program is /bin/sh, so that a run starts
// real processes and writes real logs under the site's own folders.
struct Maintenance : ::testing::Test {
    test::AdminSite site;
    // The fixture keeps its own pointer to the object it hands to the state, so a test can still
    // set the steps after SetUp, on the same object that the page asks.
    std::shared_ptr<ShellChores> chores = std::make_shared<ShellChores>();
    http::Headers jar;
    void SetUp() override {
        chores->logs = site.home / "logs";
        site.state->chore_look = chores;
        // A step runs the program named here with the step's arguments. With the shell in its
        // place, a test can write the outcome it needs as one line: some output, an exit code or a
        // signal.
        site.state->exe_path = "/bin/sh";
        site.state->settings.serve.root = site.dir / "root";
        fs::create_directories(site.dir / "root");
        jar = site.sign_in();
    }
    // A run goes on after its POST is answered, so a test waits here before it reads the log. It
    // looks 1000 times, 5 ms apart, and so gives up after about five seconds. FAIL() leaves this
    // helper but not the test that called it, so the checks after the call still run.
    void wait_until_idle() {
        for (int i = 0; i < 1000; ++i) {
            {
                // chores_running is read under its lock. The inner braces release the lock before
                // the sleep, or the thread that has to change the list would be held up by the
                // very loop that waits for it.
                std::lock_guard lock(site.state->chores_lock);
                if (site.state->chores_running.empty()) return;
            }
            std::this_thread::sleep_for(5ms);
        }
        FAIL() << "the chore did not end";
    }
};

TEST_F(Maintenance, ARunFromThePageLogsEachStepAndStopsAtAFailure) {
    // The first step prints a line, shows what its environment says of who started it, and ends
    // with exit code 3. The second would leave the word "verifying" in the log if the run went on
    // past the failure.
    chores->collect_steps = {{"-c", "echo collecting; echo \"by $OSTREL_CHORE_BY\"; exit 3"}, {"-c", "echo verifying"}};
    auto started = site.call("POST", "/maintenance/run", "chore=collect", jar);
    EXPECT_EQ(location(started), "/maintenance");
    auto page = site.call("GET", "/maintenance", "", jar);
    EXPECT_NE(page.body.find("<p class=\"warn\">Collect and verify is under way.  This page shows its log as it goes, "
                             "and says when it is done.</p>"),
              std::string::npos);
    wait_until_idle();
    const std::string log = test::read_text(chores->logs / "collect.log");
    EXPECT_TRUE(log.starts_with("==== ")) << log;
    // What stands between the two marks of the heading is not checked, as it differs from run to
    // run. The "> " line joins the program and its arguments with spaces and adds no quotes, and
    // the "by" line proves that the step was given OSTREL_CHORE_BY.
    EXPECT_NE(log.find(" ==== started from the settings page\n> /bin/sh -c echo collecting; echo \"by "
                       "$OSTREL_CHORE_BY\"; exit 3\ncollecting\nby the settings page\n(exited with exit code: 3; the "
                       "rest of this chore was not run)\n==== done ====\n"),
              std::string::npos)
        << log;
    // The log shows a step's command line ahead of its output, so the missing word means that the
    // second step was not even begun, not merely that it printed nothing.
    EXPECT_EQ(log.find("verifying"), std::string::npos);

    // A step ended by a signal is a failure too.
    chores->collect_steps = {{"-c", "kill -9 $$"}, {"-c", "echo verifying"}};
    // In the shell $$ is its own process id, so this step kills itself. It then has no exit code
    // to report, and a runner that looked at exit codes alone could take it for a success and go
    // on to the second step.
    site.call("POST", "/maintenance/run", "chore=collect", jar);
    wait_until_idle();
    EXPECT_NE(test::read_text(chores->logs / "collect.log")
                  .find("(exited with signal: 9; the rest of this chore was not run)\n==== done ====\n"),
              std::string::npos);

    // The log's own address gives the file whole and unchanged, byte for byte.
    auto whole = site.call("GET", "/maintenance/log?chore=collect", "", jar);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, test::read_text(chores->logs / "collect.log"));
    // The summarize chore is not run in this test, so it has no log yet. The answer says so and
    // names the path where the log will be.
    auto none = site.call("GET", "/maintenance/log?chore=summarize", "", jar);
    EXPECT_EQ(none.body, "Nothing written to " + (chores->logs / "summarize.log").string() + " yet.\n");
    EXPECT_EQ(site.call("GET", "/maintenance/log?chore=nothing", "", jar).status, 404);
    // Ids are matched exactly, capitals included: "collect" is a chore and "Collect" is not. The
    // refusal is read from the page fetched next.
    site.call("POST", "/maintenance/run", "chore=Collect", jar);
    EXPECT_NE(site.call("GET", "/maintenance", "", jar).body.find("There is no such chore."), std::string::npos);
}

TEST_F(Maintenance, ANoteLeftByADeadRunStillCountsAsUnderWay) {
    const fs::path root = site.state->settings.serve.root;
    // The note bears the name of "collection", one of the two operations listed for the collect
    // chore. Its pid is higher than Linux gives out, so no process can have it, and a start time
    // of 1 is so long ago that the page adds its words about a long time.
    test::write_text(root / "running-collection.json", R"({"pid":999999999,"started":1,"by":"the schedule"})");
    auto refused = site.call("POST", "/maintenance/run", "chore=collect", jar);
    // A refused run redirects to the same place as one that began, so the words on the page are
    // what tells the two apart.
    EXPECT_EQ(location(refused), "/maintenance");
    auto page = site.call("GET", "/maintenance", "", jar);
    EXPECT_NE(page.body.find("Collect and verify is already under way.  Running: the collection started "),
              std::string::npos);
    EXPECT_NE(page.body.find("That is a long time; if nothing is running"), std::string::npos);
    EXPECT_NE(page.body.find("<meta http-equiv=\"refresh\" content=\"10\">\n"), std::string::npos);
    // The move's own look does look for the process.
    EXPECT_EQ(admin::chore_under_way(root), std::nullopt);
    EXPECT_EQ(admin::chore_log_lines(root / "nothing", 60), "");
    // With two lines asked for, the last two come back as "2\n3". The newline that ends the file
    // is left out and does not count as an empty line of its own, which would have given "3\n"
    // instead.
    test::write_text(root / "ten.log", "1\r\n2\n3\n");
    EXPECT_EQ(admin::chore_log_lines(root / "ten.log", 2), "2\n3");
}

// A signed-in site with a move desk and an opened root and registry, for the tests of the move
// page and of the lines about where the data is.
struct MovePage : ::testing::Test {
    test::AdminSite site;
    http::Headers jar;
    // Members are initialized in the order they are declared, so this has to stay below site,
    // whose folder it uses.
    fs::path root = site.dir / "root";
    void SetUp() override {
        site.state->move_desk = relocate::move_desk();
        site.state->settings.serve.root = root;
        // Beside the root, not in it: an accounts file inside the root blocks a move, as
        // WhatKeepsTheDataFromMoving shows.
        site.state->settings.serve.accounts = site.dir / "accounts.json";
        // A fatal failure in SetUp keeps the test's body from running, so no test goes on with a
        // root or registry that did not open.
        ASSERT_TRUE(open_root(root, false));
        ASSERT_TRUE(open_registry(root, false));
        jar = site.sign_in();
    }
    std::string page() { return site.call("GET", "/maintenance/move", "", jar).body; }
};

TEST_F(MovePage, TestThenRefusalsAndCancel) {
    const fs::path place = site.dir / "new";
    // The target decodes to a space, a quote, the path, a quote and a space, as when a quoted path
    // is pasted in. The page must then show the bare path, so both the spaces and the quotes have
    // to be stripped.
    EXPECT_EQ(location(site.call("POST", "/maintenance/move/test", "target=+%22" + place.string() + "%22+", jar)),
              "/maintenance/move#test");
    std::string body = page();
    EXPECT_NE(body.find("<h3 id=\"test\">What the test found</h3>\n<p>At <code>" + place.string() + "</code>:</p>"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("action=\"/maintenance/move/start\""), std::string::npos);
    EXPECT_NE(body.find("This store is not running as a service."), std::string::npos);
    EXPECT_EQ(body.find("<li class=\"warn\">"), std::string::npos);
    // Here the machine mounts a share: the page names mount points, and nothing only Windows has.
    EXPECT_NE(body.find("placeholder=\"/mnt/big/ostrel, or /mnt/nas/ostrel where a share is mounted\""),
              std::string::npos);
    for (const char* windows : {"\\\\server", "sealed by Windows", "drive letters", "E:\\"})
        EXPECT_EQ(body.find(windows), std::string::npos) << windows;

    site.call("POST", "/maintenance/move/test", "target=%2Fx&share_password=pw", jar);
    body = page();
    EXPECT_NE(body.find("<li class=\"warn\">A password was typed with no name beside it.  Give the name it belongs to, "
                        "as the server knows it.</li>"),
              std::string::npos);
    EXPECT_NE(body.find("Nothing is moved until a test finds no problem."), std::string::npos);

    // Each of these four asks for something that the present state does not allow, and the page
    // fetched after it must give the reason.
    site.call("POST", "/maintenance/move/start", "target=", jar);
    EXPECT_NE(page().find("<p class=\"warn\">Type where the data should go, and test it.</p>"), std::string::npos);
    site.call("POST", "/maintenance/move/cancel", "", jar);
    EXPECT_NE(page().find("There is no move to cancel, or it is too near done"), std::string::npos);
    site.call("POST", "/maintenance/move/remove", "", jar);
    EXPECT_NE(page().find("<p class=\"warn\">No move has left anything behind.</p>"), std::string::npos);
    site.call("POST", "/maintenance/move/sign-in", "share_user=x", jar);
    EXPECT_NE(page().find("The data is not on a share that is signed in to from here."), std::string::npos);
}

// What a move left, as the page tells it: whole and untouched until a removal begins; partly
// removed once one began and was cut short (the store killed midway, `format` among what went),
// finished by the same button; gone from the page once it is removed.
TEST_F(MovePage, AnOldCopyWhoseRemovalWasCutShortIsSaidPartlyRemovedAndFinishedByTheButton) {
    // A small stand-alone store with its `format` file and one pack, so that the removal has
    // nested folders to go through.
    const fs::path old_copy = site.dir / "old";
    fs::create_directories(old_copy / "accounts" / "ann" / "packs");
    test::write_text(old_copy / "format", "1\n");
    test::write_text(old_copy / "accounts" / "ann" / "packs" / "a.pack", "pack");
    fs::create_directories(site.home);
    Record r;
    r.from = old_copy;
    r.to = root;
    r.started = 100;
    r.pid = 1;
    r.state = MoveState::done;
    r.ended = 200;
    r.said = "The store's data was moved.  The old copy is kept at " + old_copy.string() + " until it is removed.";
    // The leftover names the folder and its kind. With it set and removal_began unset, the page
    // calls the old copy whole and untouched.
    r.leftover = Leftover{old_copy, LeftoverKind::old};
    relocate::write_move_record(site.home, r);
    const std::string untouched = "</code>, whole and untouched.";
    EXPECT_NE(page().find(untouched), std::string::npos);

    // Cut short after `format` went.
    r.removal_began = 150;
    relocate::write_move_record(site.home, r);
    // With `format` gone the folder no longer looks like a store, so the removal below has to go
    // by the move record to find it and finish.
    fs::remove(old_copy / "format");
    std::string body = page();
    EXPECT_EQ(body.find(untouched), std::string::npos) << body;
    EXPECT_NE(body.find("onsubmit=\"return confirm('Remove what is left of the old copy?  Its removal was cut short, "
                        "so it is no longer the whole data as it was before the move, and removing the rest cannot be "
                        "undone.')\"><p><button type=\"submit\" class=\"restart\">Remove the old copy</button> <span "
                        "class=\"help\">The old copy at <code>" +
                        old_copy.string() + "</code> is partly removed: its removal began "),
              std::string::npos)
        << body;
    EXPECT_NE(body.find(" and did not finish, so what is left there is no longer the data as it was before the move.  "
                        "Remove it to finish.</span></p></form>"),
              std::string::npos)
        << body;

    EXPECT_EQ(location(site.call("POST", "/maintenance/move/remove", "", jar)), "/maintenance/move");
    // The POST is answered while the removal may still be at work, so the test waits up to 20
    // seconds for it. The steady clock keeps that limit right if the machine's time is changed.
    for (auto end = std::chrono::steady_clock::now() + 20s;
         relocate::removal_under_way() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    // Fatal, because the checks below would otherwise look at a folder and a record that are still
    // being changed.
    ASSERT_FALSE(relocate::removal_under_way());
    EXPECT_FALSE(fs::exists(old_copy));
    body = page();
    EXPECT_EQ(body.find("Remove the old copy"), std::string::npos) << body;
    EXPECT_NE(body.find("The store's data was moved.  The old copy has since been removed."), std::string::npos)
        << body;
    // The record of the move outlives the old copy. Only the leftover and the start of its removal
    // are cleared, so the page can still tell that the data was moved.
    auto record = relocate::read_move_record(site.home);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->leftover);
    EXPECT_FALSE(record->removal_began);
}

TEST_F(MovePage, WhatKeepsTheDataFromMoving) {
    site.state->settings.serve.accounts = root / "accounts.json";
    // Sent without a test before it, and the page must still give the accounts file as the reason.
    // The form for testing a place is then not offered either.
    site.call("POST", "/maintenance/move/start", "target=%2Fx", jar);
    std::string body = page();
    EXPECT_NE(body.find("The accounts file, " + (root / "accounts.json").string() +
                        ", is inside the root.  A move would copy it with the data, and the settings would go on "
                        "naming the one left behind.  Put it beside the root and change &quot;accounts&quot; on the "
                        "settings page first."),
              std::string::npos)
        << body;
    EXPECT_EQ(body.find("action=\"/maintenance/move/test\""), std::string::npos);
    // "root2" begins with the same letters as "root", so a check that compared the paths as plain
    // text would take this file for one inside the root.
    site.state->settings.serve.accounts = site.dir / "root2" / "accounts.json";  // a sibling, not inside
    EXPECT_TRUE(admin::root_override_notes(*site.state).empty());

    test::AdminSite bare("", false);
    bare.state->move_desk = relocate::move_desk();
    auto notes = admin::root_override_notes(*bare.state);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].starts_with("This store was started without a settings file"));
}

// The line saying the data is on a share, on the settings page (under store.root) and on the
// Maintenance page: for a share the machine mounted, by its mount's source; for a share named
// by its path, with the way to give a new password and the warning when signing in failed.
TEST_F(MovePage, TheShareLinesOfTheSettingsAndTheMaintenancePages) {
    struct Case {
        const char* what;
        fs::path root;
        // What the mount probe is made to answer. Without a value the probe is left as it is, for
        // the shares that are known by their path alone.
        std::optional<platform::MountFacts> mount;
        bool trouble;
        std::string line;  // empty: none
        std::string maintenance;
    };
    // The root in these cases is //nas/backups/ostrel. The page names the share by its first two
    // parts, written with backslashes, and leaves out the folder within it.
    const std::string named =
        "The data is on the share <code>\\\\nas\\backups</code>, which the store opens as the account its service "
        "runs under.  A name or password that has changed on that server is given under <a "
        "href=\"/maintenance/move#sign-in\">Signing in to \\\\nas\\backups</a>.";
    // The mount's source is nas:/export/b&k, so its ampersand must come out escaped. A share that
    // the machine mounted gets no link for signing in.
    const std::string mounted =
        "The data is on the share <code>nas:/export/b&amp;k</code>, which the store opens as the account its service "
        "runs under.";
    const Case cases[] = {
        {"a local disk", root, platform::MountFacts{0xEF53, "ext4", "/dev/sda1"}, false, "", ""},
        {"a mounted NFS share", root, platform::MountFacts{0x6969, "nfs4", "nas:/export/b&k"}, false, mounted,
         "<p>" + mounted + "</p>"},
        {"a share by its path", "//nas/backups/ostrel", std::nullopt, false, named, "<p>" + named + "</p>"},
        {"a share by its path that refused the sign-in", "//nas/backups/ostrel", std::nullopt, true, named,
         "<p class=\"warn\">" + named + "  The store could not sign in the last time it tried.</p>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        site.state->settings.serve.root = c.root;
        platform::MountProbe before;
        if (c.mount) {
            auto facts = *c.mount;
            before = platform::set_mount_probe([facts](std::string_view) { return facts; });
        }
        if (c.trouble) {
            (void)share::note_share_trouble("\\\\nas\\backups", "\\\\nas\\backups", "ostrel", "", "refused", true);
        } else {
            // Trouble is kept for the whole process and not by the site, so a case without it has
            // to clear what an earlier one may have noted.
            share::clear_share_trouble("\\\\nas\\backups");
        }
        const std::string settings = site.call("GET", "/settings", "", jar).body;
        const std::string maintenance = site.call("GET", "/maintenance", "", jar).body;
        // The earlier probe is put back as soon as both pages are fetched. Any later and the
        // `continue` for the local disk would skip it, leaving the false answer in place for the
        // cases and tests that follow.
        if (c.mount) platform::set_mount_probe(std::move(before));
        if (c.line.empty()) {
            EXPECT_EQ(settings.find("The data is on the share"), std::string::npos);
            EXPECT_EQ(maintenance.find("The data is on the share"), std::string::npos);
            continue;
        }
        // The settings page shows the same line whether or not signing in failed. The warning
        // belongs to the Maintenance page, which is why the two texts are kept apart in Case.
        EXPECT_NE(settings.find("<div class=\"help\">" + c.line + "</div>"), std::string::npos) << settings;
        EXPECT_NE(maintenance.find(c.maintenance), std::string::npos) << maintenance;
    }
    // The last case notes trouble, which would otherwise stay for the tests that run after this
    // one in the same process.
    share::clear_share_trouble("\\\\nas\\backups");
}

}  // namespace
}  // namespace ostrel
