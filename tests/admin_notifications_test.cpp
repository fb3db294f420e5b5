// The Notifications page, its choices written into [notify], its test and the wording editors,
// through a real listener with libcurl as the browser.

#include <gtest/gtest.h>

#include "admin_fixture.h"
#include "admin_site_client.h"
#include "crypto/password.h"
#include "mail/mail.h"
#include "notify/notify.h"
#include "wording/wording.h"

namespace ostrel {
namespace {

using test::SiteBrowser;
using test::SiteListener;
namespace fs = std::filesystem;

// The hash is made once and kept. Hashing a password is slow on purpose, and a fresh salt would
// give another text each time, while the tests call this again to build the file they expect and
// compare it whole.
std::string admin_table() {
    static const std::string phc = *crypto::hash_password("correct horse");
    return "[admin]\nlisten = \"127.0.0.1:8000\"\npassword_phc = \"" + phc + "\"\n";
}

// A site behind a real listener, with a browser already signed in. The order of the members
// matters: the listener needs the site's router, and the browser needs the listener's address.
struct SignedIn {
    test::AdminSite site;
    SiteListener listener{site.router};
    SiteBrowser browser{listener.base()};

    explicit SignedIn(const std::string& file, bool with_file = true) : site(file, with_file) {
        // Without a file the site has no hash of the password used below, so one is taken from the
        // parsed table. Otherwise the sign-in would fail.
        if (!with_file) {
            auto phc = config::parse_settings_file(admin_table());
            site.state->settings.admin->password_phc = phc->admin.password_phc;
        }
        // The notifier and the wording folder are the process's: each test starts afresh.
        notify::replace_choices({});
        wording::set_wording_folder(site.home);
        // ASSERT_ macros cannot be used in a constructor, so a failed sign-in is recorded here and
        // the test goes on to fail at its later steps as well.
        EXPECT_EQ(browser.post("/login", "user=admin&password=correct+horse").header("location"), "/");
    }
    std::string file_text() { return test::read_text(site.conf); }
};

// The form the page posts for the built-in choices: the 17 events on by default ticked.
std::string default_form() {
    std::string form;
    for (std::size_t i = 0; i < config::kNotifyEventCount; ++i) {
        auto e = static_cast<config::NotifyEvent>(i);
        std::string name(config::event_name(e));
        // A browser sends nothing for a box that is not ticked but does send an empty address
        // field, so each event has its to_ field here and just the ticked ones have on_. The form
        // ends with "&", so a test can add more fields to it.
        if (config::event_default_is_operator(e)) form += "on_" + name + "=1&";
        form += "to_" + name + "=&";
    }
    return form;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(AdminNotificationsSave, WritesAllTwentyTwoInEventOrder) {
    SignedIn s("[store]\nname = \"Home\"  # ours\n\n" + admin_table());
    auto page = s.browser.get("/notifications");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(count_of(page.body, "value=\"1\" checked>"), 17u);
    // This event is off by default, so its box has no "checked". The empty address with its
    // placeholder shows that a ticked event goes to the operator unless an address is given.
    EXPECT_TRUE(page.has("<tr><td><input type=\"checkbox\" name=\"on_store_started\" value=\"1\"></td><td><b>The store "
                         "started</b></td><td><input name=\"to_store_started\" value=\"\" placeholder=\"the operator\" "
                         "size=\"26\"></td>"));

    auto r = s.browser.post("/notifications/save", default_form());
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(test::decode_query(r.header("location")),
              "/notifications?ok=Saved: 17 of 22 events on, 0 to an address of their own.");

    // What was in the file stays as it was, its comment included, and the new table goes at the
    // end after a blank line. Events that are off are written as false and not left out, so all 22
    // have a line.
    std::string want = "[store]\nname = \"Home\"  # ours\n\n" + admin_table() + "\n[notify]\n";
    for (std::size_t i = 0; i < config::kNotifyEventCount; ++i) {
        auto e = static_cast<config::NotifyEvent>(i);
        want += std::string(config::event_name(e)) + " = " + (config::event_default_is_operator(e) ? "true" : "false") +
                "\n";
    }
    EXPECT_EQ(s.file_text(), want);
    // The running notifier takes up the saved choices at once, without a restart.
    EXPECT_EQ(notify::current_choices().size(), 22u);
}

TEST(AdminNotificationsSave, AddressesTrimmedDroppedOrRefused) {
    SignedIn s("[notify]\n# the hardware people\ndisk_low = false  # for now\n\n" + admin_table());
    std::string form = default_form();
    // The default form already holds empty to_ fields for both events, and the later field counts.
    // The box for disk_low is ticked by default, so the total stays 17. The box for store_started
    // is not, so its address is dropped and the event is saved as off.
    form += "on_disk_low=1&to_disk_low=+disk%40backups.net+&to_store_started=nobody%40backups.net";
    auto r = s.browser.post("/notifications/save", form);
    EXPECT_EQ(test::decode_query(r.header("location")),
              "/notifications?ok=Saved: 17 of 22 events on, 1 to an address of their own.");
    std::string text = s.file_text();
    // The value is replaced where it stood, and the comments above and beside it are kept.
    EXPECT_TRUE(text.starts_with("[notify]\n# the hardware people\ndisk_low = \"disk@backups.net\"  # for now\n"))
        << text;
    EXPECT_NE(text.find("\nstore_started = false\n"), std::string::npos);
    auto choices = notify::current_choices();
    EXPECT_EQ(config::event_choice(choices, config::NotifyEvent::disk_low), config::Said(std::string("disk@backups.net")));

    auto page = s.browser.get("/notifications");
    EXPECT_TRUE(page.has("name=\"to_disk_low\" value=\"disk@backups.net\""));
    EXPECT_TRUE(page.has("name=\"to_store_started\" value=\"\""));

    // A reserved domain beside a ticked event: nothing saved, nothing replaced.
    auto refused = s.browser.post("/notifications/save", "on_root_back=1&to_root_back=it%40nas.test&on_disk_low=1");
    // The expected reason comes from the same check that the page relies on, so the test does not
    // break when its wording changes.
    std::string reason = mail::check_mail_address("it@nas.test").error();
    EXPECT_EQ(test::decode_query(refused.header("location")),
              "/notifications?error=" + reason + " - for The root can be reached again.");
    // One bad address refuses the form as a whole. The same form ticks disk_low without an
    // address, which would have turned its own address into a plain true had any part been saved.
    EXPECT_EQ(s.file_text(), text);
    EXPECT_EQ(notify::current_choices(), choices);

    // Nothing ticked: every event off.
    auto none = s.browser.post("/notifications/save", "");
    EXPECT_EQ(test::decode_query(none.header("location")),
              "/notifications?ok=Saved: 0 of 22 events on, 0 to an address of their own.");
    // All 22 events are false now, but the line for disk_low still has its comment after the
    // value, so it does not end right after "false" and 21 are counted.
    EXPECT_EQ(count_of(s.file_text(), " = false\n"), 21u);
}

TEST(AdminNotificationsSave, WithoutASettingsFileOnlyTheRunningChoices) {
    SignedIn s("", false);
    // An empty ok must show no paragraph at all, and the error decodes to <x>, which must come out
    // escaped because anyone can write it into the address.
    auto page = s.browser.get("/notifications?ok=&error=%3Cx%3E");
    EXPECT_TRUE(page.has("<p class=\"warn\">The store runs without a settings file, so what is chosen here lasts until "
                         "it is started again.</p>"));
    EXPECT_TRUE(page.has("<p class=\"warn\">No mail server is set under Settings, Mail"));
    EXPECT_TRUE(page.has("<p class=\"warn\">&lt;x&gt;</p>"));
    EXPECT_FALSE(page.has("<p class=\"ok\">"));
    EXPECT_TRUE(page.has("<p>Nothing since the store started.</p>"));
    auto r = s.browser.post("/notifications/save", "on_store_started=1");
    EXPECT_EQ(test::decode_query(r.header("location")),
              "/notifications?ok=Saved: 1 of 22 events on, 0 to an address of their own.");
    EXPECT_EQ(config::event_choice(notify::current_choices(), config::NotifyEvent::store_started), config::Said(true));
}

TEST(AdminNotificationsTest, RaisesATestAndListsIt) {
    SignedIn s(admin_table());
    // The address decodes to three spaces, which count as none given, so the test is raised and
    // not refused as a bad address.
    auto r = s.browser.post("/notifications/test", "to=+++");
    EXPECT_EQ(r.header("location"), "/notifications?ok=A+test+was+raised%3B+what+became+of+it+is+below.");
    auto recent = notify::recent_notifications();
    // Fatal, because front() on an empty list is undefined.
    ASSERT_FALSE(recent.empty());
    EXPECT_EQ(recent.front().event, config::NotifyEvent::test);
    EXPECT_EQ(recent.front().title, "");
    auto page = s.browser.get("/notifications");
    EXPECT_TRUE(page.has("<td>A test from the Notifications page</td><td title=\"A test from the Notifications page.  "
                         "If this arrived, the rest will.\"></td>"));
    auto refused = s.browser.post("/notifications/test", "to=a%40b.test");
    EXPECT_EQ(test::decode_query(refused.header("location")),
              "/notifications?error=" + mail::check_mail_address("a@b.test").error());
}

TEST(AdminNotificationsWording, SavedWithLineFeedsAndReset) {
    SignedIn s(admin_table());
    fs::path file = s.site.home / "mail" / "welcome.txt";
    // Browsers send the lines of a text area with CR LF. The file gets plain line feeds, and a
    // last one is added where the text had none.
    auto r = s.browser.post("/notifications/wording", "which=welcome&text=Subject%3A+Hello%0D%0A%0D%0ABody%0D%0Aline");
    EXPECT_EQ(r.header("location"),
              "/notifications?ok=Saved+the+wording+of+%22A+welcome+letter+to+a+new+account%22.&wording=welcome#wording");
    EXPECT_EQ(test::read_text(file), "Subject: Hello\n\nBody\nline\n");

    // The wording named in the address decides which editor is open, and the others stay folded.
    auto page = s.browser.get("/notifications?wording=welcome");
    EXPECT_TRUE(page.has("<details open><summary><b>A welcome letter to a new account</b> <span class=\"help\">- in "
                         "the operator's words</span></summary>"));
    EXPECT_EQ(count_of(page.body, "<details open>"), 1u);
    EXPECT_TRUE(page.has("spellcheck=\"false\">Subject: Hello\n\nBody\nline\n</textarea>"));

    // The text sent along with a reset is ignored. The file is not deleted but written again with
    // the built-in words.
    auto back = s.browser.post("/notifications/wording/reset", "which=welcome&text=ignored");
    EXPECT_EQ(back.header("location"),
              "/notifications?ok=%22A+welcome+letter+to+a+new+account%22+is+in+the+store%27s+own+words+again.&wording="
              "welcome#wording");
    EXPECT_EQ(test::read_text(file), wording::builtin_wording(wording::MailKind::welcome));
    EXPECT_EQ(count_of(s.browser.get("/notifications").body, " disabled>Back to the store's own wording"), 6u);

    // A blank text puts the built-in one back and still says it was saved.
    s.browser.post("/notifications/wording", "which=welcome&text=Subject%3A+x%0A");
    // The text is a space, a line break and a space, which counts as blank once trimmed.
    auto blank = s.browser.post("/notifications/wording", "which=welcome&text=+%0D%0A+");
    EXPECT_TRUE(blank.header("location").starts_with("/notifications?ok=Saved+the+wording"));
    EXPECT_EQ(test::read_text(file), wording::builtin_wording(wording::MailKind::welcome));
}

TEST(AdminNotificationsWording, Refusals) {
    SignedIn s(admin_table());
    // The kind must match exactly. The second one decodes to " welcome", and its space is not
    // trimmed away as it is for an address.
    for (const char* which : {"Welcome", "+welcome", ""}) {
        auto r = s.browser.post("/notifications/wording", std::string("which=") + which + "&text=Subject%3A+x");
        EXPECT_EQ(r.header("location"), "/notifications?error=There+is+no+such+kind+of+mail.") << which;
        EXPECT_EQ(s.browser.post("/notifications/wording/reset", std::string("which=") + which).header("location"),
                  "/notifications?error=There+is+no+such+kind+of+mail.");
    }
    // The first line must begin with "Subject:" in just that case, and an empty line ahead of it
    // is not skipped. The redirect still names the kind, so its editor is open again beside the
    // error.
    for (const char* text : {"SUBJECT%3A+x", "%0ASubject%3A+x"}) {
        auto r = s.browser.post("/notifications/wording", std::string("which=notification&text=") + text);
        EXPECT_EQ(test::decode_query(r.header("location")),
                  "/notifications?error=The first line must be the subject, written as \"Subject: ...\", with a "
                  "blank line after it.&wording=notification#wording")
            << text;
    }
    // A refused text is turned away before anything is written, so no file for this kind appears.
    EXPECT_FALSE(fs::exists(s.site.home / "mail" / "notification.txt"));
}

}  // namespace
}  // namespace ostrel
