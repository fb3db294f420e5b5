// Installing and removing the service from the settings page, on a real listener: the program
// started is a script that says what it was asked and leaves an outcome, and the look at the
// service is a fixed one that records a removal from inside the service.

#include <gtest/gtest.h>

#include <atomic>

#include "admin/service_actions.h"
#include "admin_accounts_site.h"
#include "support/wait_file.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// Answers each look with the same prepared state and records a removal instead of doing one. The
// methods are const, so the records are mutable, and they are atomic because the listener's side
// writes them while the test reads.
class FixedLook final : public admin::ServiceLook {
public:
    // Without a second argument remove_here reports success; with one, that text is handed back as
    // the reason it failed.
    explicit FixedLook(admin::UnattendedShown shown, std::optional<std::string> fails = std::nullopt)
        : shown_(std::move(shown)), fails_(std::move(fails)) {}
    admin::UnattendedShown look(const std::optional<fs::path>&) const override { return shown_; }
    admin::HereRemoval remove_here(const config::EffectiveSettings&, const std::optional<fs::path>&,
                                   bool with_tasks) const override {
        // Stored before removed, so whoever sees removed set can rely on tasks_too as well.
        tasks_too = with_tasks;
        removed = true;
        return admin::HereRemoval{std::nullopt, fails_};
    }
    mutable std::atomic<bool> removed{false};
    mutable std::atomic<bool> tasks_too{false};

private:
    admin::UnattendedShown shown_;
    std::optional<std::string> fails_;
};

// The three flags choose the path through the page: whether installing or removing is offered, and
// whether the store is itself the service. The paragraphs come back in the note when an install is
// refused.
admin::UnattendedShown shown(bool install, bool remove, bool is_service, bool may_manage = true) {
    admin::UnattendedShown s;
    s.paragraphs = {"The store runs only while its window stays open.", "Installing it needs a settings file."};
    s.can_install = install;
    s.can_remove = remove;
    s.is_the_service = is_service;
    s.may_manage = may_manage;
    return s;
}

// The order of the members matters: site is built first, since browser and asked are both made
// from it.
struct World {
    test::AccountsSite site;
    std::unique_ptr<test::PageBrowser> browser = site.browser();
    fs::path asked = site.dir / "asked";
    // The outcome is the text the script leaves in the note file; serving set to false gives a
    // site whose store is not serving.
    explicit World(const std::string& outcome = "installed", bool serving = true) : site(serving) {
        fs::create_directories(site.home);
        // The store starts this path as its own program. The script lists its arguments one to a
        // line and remembers the last, which must therefore be the note file's path. It writes the
        // outcome there only after the list has its final name, so a test that has seen the
        // outcome can read the list.
        site.state->exe_path = site.dir / "ostrel-store";
        // What it was asked is written whole, then renamed: the test reads it as soon as it is there.
        test::write_text(site.state->exe_path,
                         "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; last=\"$a\"; done > '" + asked.string() +
                             ".part'\nmv '" + asked.string() + ".part' '" + asked.string() + "'\nprintf '%s' '" +
                             outcome + "' > \"$last\"\n");
        fs::permissions(site.state->exe_path, fs::perms(0755));
    }
    // Puts the look in place before the page is asked for anything. The caller may keep the
    // pointer to read what was recorded.
    std::shared_ptr<FixedLook> look(admin::UnattendedShown s, std::optional<std::string> fails = std::nullopt) {
        auto l = std::make_shared<FixedLook>(std::move(s), std::move(fails));
        site.state->service_look = l;
        return l;
    }
    std::optional<std::string> note() { return admin::take_note(site.state->note_lock, site.state->service_note); }
    // Compares under the lock and leaves the note where it is, so it can poll while the watching
    // side has yet to write.
    bool note_comes(const std::string& want) {
        return test::wait_for([&] {
            std::lock_guard lock(site.state->note_lock);
            return site.state->service_note == want;
        });
    }
    bool stop_comes() {
        return test::wait_for([&] { return site.state->stop_request.take(); });
    }
};

TEST(AdminService, InstallHandsOverOnceTheServiceIsRegistered) {
    World w;
    w.look(shown(true, false, false));
    auto r = w.browser->post("/service/install", "tasks=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<meta http-equiv=\"refresh\" content=\"12;url=/\"><h1>Installing the service</h1><p>Once it is "
                          "registered, this store finishes what is in flight and stops"),
              std::string::npos)
        << r.body;
    // The stop is asked for once the script has left "installed" in the note file, so waiting for
    // it covers the whole hand-over.
    ASSERT_TRUE(w.stop_comes());
    // A plain stop, not a restart: the service takes over, and a store started again would stand
    // in its way.
    EXPECT_FALSE(w.site.state->restart_asked.load());
    ASSERT_TRUE(test::wait_for_file(w.asked));
    // The handover number is this test's own process id, because the store runs inside the test.
    // The posted tasks=1 turns into --with-tasks.
    EXPECT_EQ(test::read_text(w.asked), "--config\n" + w.site.conf.string() + "\nservice\ninstall\n--handover\n" +
                                            std::to_string(::getpid()) + "\n--with-tasks\n--note\n" +
                                            (w.site.home / "service-change.txt").string() + "\n");
}

TEST(AdminService, AnInstallThatFailsOrIsRefusedSaysWhy) {
    {
        // The outcome is fitted into the note after "it", which is why a failing program begins
        // its text with "failed:".
        World w("failed: creating the service: refused");
        // With may_manage false the page first says that permission will be asked for on the
        // computer's own screen.
        w.look(shown(true, false, false, false));
        auto r = w.browser->post("/service/install", "");
        EXPECT_NE(r.body.find("<p>Windows is asking for permission on this computer's own screen: say yes there.  Once"),
                  std::string::npos);
        EXPECT_TRUE(w.note_comes("The service was not installed - it failed: creating the service: refused"));
        // A failed install must leave the store running, since no service is there to take over.
        EXPECT_FALSE(w.site.state->stop_request.take());
    }
    {
        World w;
        // Nothing can be installed, so the refusal comes before any program is started. The note
        // is "Not installed." and the look's paragraphs, joined by two spaces.
        w.look(shown(false, false, false));
        auto r = w.browser->post("/service/install", "");
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(r.location, "/settings#unattended");
        EXPECT_EQ(w.note(), "Not installed.  The store runs only while its window stays open.  Installing it needs a "
                            "settings file.");
        EXPECT_FALSE(fs::exists(w.asked));
    }
    {
        // The store is not serving, and that is checked before the look's own flags: the removal
        // is refused for this reason although can_remove is false too.
        World w("installed", false);
        w.look(shown(true, false, false));
        EXPECT_EQ(w.browser->post("/service/install", "").location, "/settings#unattended");
        EXPECT_EQ(w.note(), "The service can be installed only while the store is serving.");
        EXPECT_EQ(w.browser->post("/service/remove", "").location, "/settings#unattended");
        EXPECT_EQ(w.note(), "The service can be removed only while the store is serving.");
    }
    World quiet;
    // Called directly with a small count and a pause of one millisecond, so that giving up is
    // quick. No note file exists, which counts as a prompt nobody answered.
    admin::watch_service_install(quiet.site.home / "service-change.txt", quiet.site.state, 2, std::chrono::milliseconds(1));
    EXPECT_EQ(quiet.note(), "Nothing was installed: Windows' prompt was declined, or nobody answered it.");
    // Half an outcome, as if read while being written: it is neither a success nor a full failure,
    // so the watch goes on waiting and ends as if nothing had come.
    test::write_text(quiet.site.home / "service-change.txt", "fail");
    admin::watch_service_removal(quiet.site.home / "service-change.txt", quiet.site.state, 2, std::chrono::milliseconds(1));
    EXPECT_EQ(quiet.note(), "Nothing was removed: Windows' prompt was declined, or nobody answered it.");
}

TEST(AdminService, RemovedByTheRemoverTheStoreCarriesOn) {
    World w("removed");
    w.look(shown(false, true, false));
    auto r = w.browser->post("/service/remove", "");
    EXPECT_NE(r.body.find("<h1>Removing the service</h1><p>This page reloads, and says what came of it.</p>"),
              std::string::npos);
    EXPECT_TRUE(w.note_comes("The service is removed.  This store carries on for as long as it is left running."));
    // No box was ticked, so --with-tasks is missing, and there is no --handover because this store
    // goes on running.
    EXPECT_EQ(test::read_text(w.asked), "--config\n" + w.site.conf.string() + "\nservice\nuninstall\n--note\n" +
                                            (w.site.home / "service-change.txt").string() + "\n");
    EXPECT_FALSE(w.site.state->stop_request.take());
}

TEST(AdminService, RemovedFromInsideTheServiceTheStoreStopsForGood) {
    World w;
    // The store is the service here, so it calls remove_here itself and starts no program; the
    // asked file must not appear.
    auto look = w.look(shown(false, true, true));
    auto r = w.browser->post("/service/remove", "tasks=1");
    EXPECT_NE(r.body.find("<h1>The service is removed</h1>"), std::string::npos);
    // The stop is waited for first, since the removal it follows has then been recorded and the
    // flags can be read.
    ASSERT_TRUE(w.stop_comes());
    EXPECT_TRUE(look->removed.load());
    EXPECT_TRUE(look->tasks_too.load());
    EXPECT_FALSE(fs::exists(w.asked));
    EXPECT_NE(w.site.log.str().find("removing the store's service was asked for from the settings page"), std::string::npos);

    // When the removal fails the service is still registered, so the reason goes into the note and
    // no stop is asked for.
    World failing;
    failing.look(shown(false, true, true), "removing the service's registration: access denied");
    failing.browser->post("/service/remove", "");
    EXPECT_TRUE(failing.note_comes("The service was not removed: removing the service's registration: access denied"));
    EXPECT_FALSE(failing.site.state->stop_request.take());
}

}  // namespace
}  // namespace ostrel
