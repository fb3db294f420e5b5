// The settings page and its actions through a real listener, with libcurl as the browser.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "admin_fixture.h"
#include "admin_site_client.h"
#include "config/effective.h"
#include "crypto/password.h"
#include "mail_smtp_peer.h"
#include "notify/notifier.h"
#include "schedule/schedule.h"
#include "serve_fixture.h"
#include "platform/listen.h"
#include "support/held_port.h"
#include "text/html.h"

namespace ostrel {
namespace {

using test::SiteBrowser;
using test::SiteListener;
namespace fs = std::filesystem;

// Hashed once and kept. A salted hash may differ from call to call, and the tests build the same
// file text twice and compare the two.
const std::string& admin_phc() {
    static const std::string phc = *crypto::hash_password("correct horse");
    return phc;
}

// Goes last in the files below, so a table that a save appends comes after it.
std::string admin_table() {
    return "[admin]\nlisten = \"127.0.0.1:8000\"\nuser = \"admin\"\npassword_phc = \"" + admin_phc() + "\"\n";
}

// A file the operator keeps by hand: comments everywhere, a literal string, a trailing
// comment after each value.
std::string commented_file() {
    // Each line is there for a reason: a save must leave the quoting of root, the comments behind
    // the values and the password alone unless that very key changes.
    return "# The store's settings, kept by hand and from the page.\n"
           "\n"
           "[store]\n"
           "# What the people backing up here call it.\n"
           "name = \"Old name\"   # shown by the client\n"
           "root = '/srv/ostrel'  # a literal string, kept as written\n"
           "writers = 4  # uploads in flight\n"
           "\n"
           "[tls]\n"
           "plain_http = true   # behind the proxy\n"
           "\n"
           "[mail]\n"
           "smtp = \"mail.backups.net:587\"  # the provider\n"
           "password = \"s3cret-pass\"   # an app password\n"
           "\n" +
           admin_table();
}

// A site over the given file, signed in through its own sign-in form.
struct SignedIn {
    // The order matters: the listener serves the site's router and the browser needs the
    // listener's address. They go away in reverse, so nothing is served from a site that is
    // already gone.
    test::AdminSite site;
    SiteListener listener{site.router};
    SiteBrowser browser{listener.base()};

    // The file must hold the [admin] table above, or the sign-in fails. A fatal assertion cannot
    // be used in a constructor, so a failure here is recorded and the test runs on.
    explicit SignedIn(const std::string& file) : site(file) {
        auto r = browser.post("/login", "user=admin&password=correct+horse");
        EXPECT_EQ(r.header("location"), "/");
    }
    std::string file_text() { return test::read_text(site.conf); }
};

// Gives the decoded reason for a refusal. Any other answer comes back in words that match no
// expected reason, so the failed comparison shows where the page really led.
std::string error_of(const test::SiteReply& r) {
    std::string loc = r.header("location");
    const std::string head = "/settings?error=";
    if (!loc.starts_with(head)) return "(no error: " + loc + ")";
    return test::decode_query(loc.substr(head.size()));
}

TEST(AdminSettingsSave, ChangesExactlyThePostedLines) {
    SignedIn s(commented_file());
    // A mode stricter than a usual new file's, so that a save which replaced the file without
    // carrying the mode over would show.
    ASSERT_EQ(::chmod(s.site.conf.c_str(), 0600), 0);
    // Run as root, the file is given another owner, which the save must keep.
    const bool root = ::geteuid() == 0;
    const uid_t owner = root ? 4321 : ::getuid();
    const gid_t group = root ? 4321 : ::getgid();
    if (root) {
        ASSERT_EQ(::chown(s.site.conf.c_str(), owner, group), 0);
    }

    // Equal values (one spelled differently), a blank password, a changed name, a new key in
    // a table that has others, and the day boxes of a table the file does not have.
    auto r = s.browser.post("/save",
                            "store.name=New+name&store.root=%2Fsrv%2Fostrel&store.writers=+%2B4+&tls.plain_http=true"
                            "&mail.password=&mail.operator=ops%40backups.net&mail.smtp=mail.backups.net%3A587"
                            "&summarize.days.form=1&summarize.days.mon=1&summarize.days.fri=1");
    EXPECT_EQ(r.status, 303);
    // One changed key that waits for a restart is enough for restart=1; the others in the same
    // form do not lower it.
    EXPECT_EQ(r.header("location"), "/settings?saved=1&restart=1");

    // What is expected is the old text with just the changed lines edited. The posted writers
    // value decodes to " +4 ", which trims and reads as 4, so that line keeps its spelling and
    // comment.
    std::string want = commented_file();
    // Edits the first place where the text occurs. A failed ASSERT leaves only this lambda, not
    // the test.
    auto swap = [&](const std::string& from, const std::string& to) {
        auto at = want.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        want.replace(at, from.size(), to);
    };
    swap("name = \"Old name\"", "name = \"New name\"");
    // A blank password field means no change, since the page never shows the password. The new
    // operator key goes after the last line of its table, before the blank line.
    swap("password = \"s3cret-pass\"   # an app password\n",
         "password = \"s3cret-pass\"   # an app password\noperator = \"ops@backups.net\"\n");
    // The file has no such table, so it is added at the end after an empty line, with the ticked
    // days joined into one value.
    want += "\n[summarize]\ndays = \"mon, fri\"\n";
    EXPECT_EQ(s.file_text(), want);

    struct stat st {};
    ASSERT_EQ(::stat(s.site.conf.c_str(), &st), 0);
    // The mask keeps the permission bits and the three special bits, and drops the file type that
    // stat also reports.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_gid, group);
    // The name with .part must be gone after a finished save.
    EXPECT_FALSE(fs::exists(s.site.dir / "ostrel-store.conf.part"));

    // A setting that takes effect at the next run: no restart, the rest of the file alone.
    auto next = s.browser.post("/save", "collect.keep_all_days=9");
    EXPECT_EQ(next.header("location"), "/settings?saved=1&restart=0");
    want += "\n[collect]\nkeep_all_days = 9\n";
    EXPECT_EQ(s.file_text(), want);
    // A mail setting reaches the running store's letters only when it starts again.
    auto mail = s.browser.post("/save", "mail.operator=+other%40backups.net+&collect.keep_all_days=9");
    // The posted keep_all_days equals the one just saved and changes nothing. The address is
    // trimmed of the spaces around it before it is written.
    EXPECT_EQ(mail.header("location"), "/settings?saved=1&restart=1");
    swap("operator = \"ops@backups.net\"", "operator = \"other@backups.net\"");
    EXPECT_EQ(s.file_text(), want);
}

TEST(AdminSettingsSave, RemovesBlankedValuesAndReadsDays) {
    SignedIn s("[summarize]\ndays = \"mon\"\n\n[tls]\nallow_insecure_remote = false # was asked for\n\n" +
               admin_table());
    // Blanking an ordinary setting takes out its whole line, with the comment behind it, but
    // leaves the table's heading. The days are put into week order, so "fri, mon" is written as
    // "mon, fri".
    auto r = s.browser.post("/save", "tls.allow_insecure_remote=&summarize.days=fri%2C+mon");
    EXPECT_EQ(r.header("location"), "/settings?saved=1&restart=1");
    EXPECT_EQ(s.file_text(), "[summarize]\ndays = \"mon, fri\"\n\n[tls]\n\n" + admin_table());

    // A browser does not send boxes that are not ticked, so the form field tells the store that
    // the day boxes were on the page at all. All seven ticked are written as "daily".
    std::string all = "summarize.days.form=1";
    for (const char* d : {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}) all += std::string("&summarize.days.") + d + "=1";
    s.browser.post("/save", all);
    EXPECT_NE(s.file_text().find("days = \"daily\""), std::string::npos);
}

TEST(AdminSettingsSave, AFeedEmptiedOnThePageIsWrittenBlankAndNeverLooks) {
    // Reads the text as the store would at its start, with no other options, and gives the feed
    // that results; an empty answer means no looking for updates.
    auto feed_in_effect = [](const std::string& text) {
        auto file = config::parse_settings_file(text);
        EXPECT_TRUE(file) << file.error().message();
        return config::resolve_settings({}, config::LoadedConfig{*file, "ostrel-store.conf"}).serve.feed;
    };
    // Not in the file: the field shows the built-in archive, and saving it unchanged writes nothing.
    SignedIn s("[update]\nstore = \"notify\"\n\n" + admin_table());
    // The field shows the built-in address although the file names none. Posting it back must
    // count as no change, or each save would fix today's default in the file.
    const std::string builtin(config::kDefaultFeed);
    EXPECT_NE(s.browser.get("/settings").body.find("name=\"update.feed\" id=\"update.feed\" value=\"" +
                                                   text::escape_html(builtin) + "\""),
              std::string::npos);
    EXPECT_EQ(feed_in_effect(s.file_text()), builtin);
    std::string encoded;
    // Just the colon and the slash are encoded, as %3A and %2F.
    for (char c : builtin) encoded += (c == ':' || c == '/') ? fmt::format("%{:02X}", c) : std::string(1, c);
    s.browser.post("/save", "update.feed=" + encoded);
    EXPECT_EQ(s.file_text(), "[update]\nstore = \"notify\"\n\n" + admin_table());

    // Emptied, absent or named: written blank, which turns the look off.
    for (const std::string& before : {std::string("[update]\nstore = \"notify\"\n\n"),
                                      std::string("[update]\nfeed = \"https://mirror.example/rel/\"\n\n")}) {
        // Other settings lose their line when blanked. Here that would bring the built-in feed
        // back, so the key is written with a blank value instead.
        SignedIn t(before + admin_table());
        auto r = t.browser.post("/save", "update.feed=+");
        EXPECT_EQ(r.header("location"), "/settings?saved=1&restart=1");
        EXPECT_NE(t.file_text().find("feed = \"\""), std::string::npos) << t.file_text();
        EXPECT_EQ(feed_in_effect(t.file_text()), std::nullopt) << t.file_text();
        // Saved again blank, it stays as it is.
        const std::string once = t.file_text();
        // Blank against blank is no change, so nothing is written and no restart is asked for.
        EXPECT_EQ(t.browser.post("/save", "update.feed=").header("location"), "/settings?saved=1&restart=0");
        EXPECT_EQ(t.file_text(), once);
    }
}

TEST(AdminSettingsSave, EachRefusalLeavesTheFileAlone) {
    SignedIn s(commented_file());
    struct Case {
        std::string form, want;
    };
    // The values sit on the edges of the checks. 9223372036854775808 is one more than a signed
    // 64-bit number can hold; True fails because only the lower-case words count; a day box sent
    // as 0 is not ticked; and the new password, trimmed to "1234567", has seven characters where
    // eight are needed. A zero is a whole number, so it passes the row's check and is refused by
    // the reader.
    const std::vector<Case> cases = {
        // The rows' own checks: the key, then the value as trimmed.
        {"store.writers=%2B", "store.writers: + is not a whole number"},
        {"store.writers=9223372036854775808", "store.writers: 9223372036854775808 is not a whole number"},
        {"collect.daily_days=seven", "collect.daily_days: seven is not a whole number"},
        {"tls.plain_http=True", "tls.plain_http: True is not true or false"},
        // A whole number the store would not start with is the start-up reader's to refuse.
        {"store.writers=0",
         "the file would not be one the store accepts: store.writers is 0, so no pack could ever be written; it is "
         "1 or more (4 is the default)"},
        {"store.max_pack_mb=0",
         "the file would not be one the store accepts: store.max_pack_mb is 0, so every pack would be too large to "
         "take; it is 1 or more (256 is the default, and the client sends 32)"},
        {"mail.operator=not+an+address",
         "the file would not be one the store accepts: mail.operator is not an address, which is not an email "
         "address"},
        {"store.name=a%0Ab", "store.name: one line, please"},
        {"summarize.days.form=1&summarize.days.mon=0",
         "summarize.days: tick at least one day; a letter on no day is \"never\", which is each account's own "
         "choice"},
        {"summarize.days=someday", "summarize.days " + schedule::parse_days("someday").error()},
        {"admin.new_password=+1234567+", "a password of at least eight characters, please"},
    };
    const std::string before = s.file_text();
    // All cases share one site and one session. Each must leave the file exactly as it was, so no
    // case depends on the one before it.
    for (const auto& c : cases) {
        auto r = s.browser.post("/save", c.form);
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(error_of(r), c.want) << c.form;
        EXPECT_EQ(s.file_text(), before) << c.form;
    }
    // Past the rows' own checks, the start-up reader has the last word, in its own words.
    for (const std::string form : {"store.writers=-3", "collect.grace_hours=-1", "collect.over_percent=4294967296",
                                   "report.quiet_after_days=-2", "store.listen=localhost%3A8484",
                                   "admin.listen=127.0.0.1"}) {
        auto r = s.browser.post("/save", form);
        // These values pass the rows' checks and fail in the parser: negative counts, an address
        // without a port, a host name where a number is needed, and 4294967296, one more than 32
        // bits can hold. Only the start of the message is compared, as the rest is the parser's.
        EXPECT_TRUE(error_of(r).starts_with("the file would not be one the store accepts: TOML parse error"))
            << form << ": " << error_of(r);
        EXPECT_EQ(s.file_text(), before) << form;
    }
    auto long_name = s.browser.post("/save", "store.name=" + std::string(61, 'n'));
    EXPECT_TRUE(error_of(long_name).starts_with("the file would not be one the store accepts: store.name"))
        << error_of(long_name);
    EXPECT_EQ(s.file_text(), before);
}

TEST(AdminSettingsSave, AListenAddressThatCannotBeBoundIsRefused) {
    SignedIn s(admin_table());
    const std::string before = s.file_text();
    // The expected reason is taken from the system's own message for the error, so that the test
    // does not depend on its wording.
    const std::string in_use = std::error_code(EADDRINUSE, std::generic_category()).message();
    // Keeps a port taken until let_go, so the check made by the save really fails to listen there.
    test::HeldPort held;
    const std::string& at = held.address;
    for (const char* key : {"admin.listen", "store.listen"}) {
        auto r = s.browser.post("/save", std::string(key) + "=127.0.0.1%3A" + std::to_string(held.port));
        EXPECT_EQ(error_of(r), std::string(key) + " takes an address this machine can listen on; " + at +
                                   " was given, and listening there failed: " + in_use);
        EXPECT_EQ(s.file_text(), before) << key;
    }
    // The port this running page holds itself is let go of at the restart: no refusal. A free
    // one is saved, and nothing stays bound by the check.
    EXPECT_EQ(s.browser.post("/save", "admin.listen=127.0.0.2%3A8000").header("location"), "/settings?saved=1&restart=1");
    held.let_go();
    // The very port refused above, now free, is accepted; what changed is the machine, not the
    // form.
    EXPECT_EQ(s.browser.post("/save", "store.listen=" + std::string("127.0.0.1%3A") + std::to_string(held.port))
                  .header("location"),
              "/settings?saved=1&restart=1");
    EXPECT_NE(s.file_text().find("listen = \"" + at + "\""), std::string::npos) << s.file_text();
    // The check let go of the port it tried.
    EXPECT_FALSE(platform::try_listen({false, {127, 0, 0, 1}, 0, held.port}));
}

TEST(AdminSettingsSave, AFileGoneAwayIsSaidSo) {
    SignedIn s(admin_table());
    s.site.state->settings.admin->password_phc = admin_phc();
    fs::remove(s.site.conf);
    // Saving and the test message each read the file anew and put their own words before the
    // system's reason.
    std::string gone = std::error_code(ENOENT, std::generic_category()).message();
    EXPECT_EQ(error_of(s.browser.post("/save", "store.name=x")), "reading " + s.site.conf.string() + ": " + gone);
    EXPECT_EQ(error_of(s.browser.post("/mail/test", "to=a%40backups.net")), "the file could not be read: " + gone);
    // A save must not create a new file holding one key, since the rest of the operator's settings
    // would be missing from it.
    EXPECT_FALSE(fs::exists(s.site.conf));
    EXPECT_TRUE(s.browser.get("/settings").has("<p class=\"warn\">The file could not be read: "));
}

TEST(AdminSettingsSave, NewPasswordIsHashedAndKeepsThisSession) {
    SignedIn s(admin_table());
    // The password is trimmed at its ends but keeps the space inside, so "new password" is what
    // gets hashed.
    auto r = s.browser.post("/save", "admin.new_password=+new+password+&admin.user=boss");
    // Neither the user nor the password waits for a restart; sign-in takes them up while the store
    // runs.
    EXPECT_EQ(r.header("location"), "/settings?saved=1&restart=0");
    auto file = config::parse_settings_file(s.file_text());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->admin.user, "boss");
    ASSERT_TRUE(file->admin.password_phc);
    // Comparing with an optional that holds true makes an empty answer fail as well as a false
    // one.
    EXPECT_EQ(crypto::verify_password(*file->admin.password_phc, "new password"), std::optional<bool>(true));
    // The session that made the change goes on; a fresh browser must sign in again.
    EXPECT_EQ(s.browser.get("/settings").status, 200);
    SiteBrowser other(s.listener.base());
    EXPECT_EQ(other.get("/settings").header("location"), "/login");
}

TEST(AdminSettingsSave, WithoutASettingsFile) {
    test::AdminSite site("", false);
    auto phc = admin_phc();
    // With no file to read it from, the sign-in goes by the hash in the running settings, so it
    // has to be put there before the login.
    site.state->settings.admin->password_phc = phc;
    SiteListener listener(site.router);
    SiteBrowser browser(listener.base());
    browser.post("/login", "user=admin&password=correct+horse");
    auto r = browser.post("/save", "store.name=x");
    EXPECT_EQ(r.header("location"), "/settings?error=there+is+no+settings+file+to+edit");
    EXPECT_EQ(browser.post("/mail/test", "to=a%40backups.net").header("location"),
              "/settings?error=there+is+no+settings+file%2C+so+there+are+no+mail+settings");
    auto page = browser.get("/settings");
    EXPECT_TRUE(page.has("The store was started without a settings file, so there is nothing to edit."));
    // Without a file the page must not offer a save that could only be refused.
    EXPECT_FALSE(page.has("Save to the file"));
}

TEST(AdminSettingsPage, ShowsTheFileWithoutItsSecrets) {
    SignedIn s("[summarize]\ndays = \"mon, thu\"\n\n[tls]\nplain_http = true\n\n[mail]\nsmtp = \"m.backups.net\"\n"
               "password = \"s3cret-pass\"\n\n" +
               admin_table());
    // The column for what is in effect is filled from the running store's rows, not from the file,
    // so the row is put there by hand; it holds "(set)" in place of the password.
    s.site.state->settings.rows.push_back({"mail.password", "(set)", config::SettingOrigin::file});
    s.site.state->settings.serve.plain_http = true;
    auto page = s.browser.get("/settings?saved=1&restart=1");
    EXPECT_EQ(page.status, 200);
    EXPECT_FALSE(page.has("s3cret-pass"));
    EXPECT_FALSE(page.has(admin_phc()));
    // The field has a placeholder and no value, so the password never reaches the browser and an
    // untouched field is posted blank, which a save takes as no change.
    EXPECT_TRUE(page.has("<input type=\"password\" name=\"mail.password\" id=\"mail.password\" placeholder=\"(set - "
                         "type to change)\" size=\"40\" autocomplete=\"new-password\">"));
    EXPECT_TRUE(page.has("(set) <span class=\"origin\">(file)</span>"));
    EXPECT_TRUE(page.has("<p class=\"good\">Saved.  Some of what changed takes effect only when the store is started "
                         "again - the button at the foot of the page does that.</p>"));
    EXPECT_TRUE(page.has("name=\"summarize.days.mon\" value=\"1\" checked> Mon"));
    EXPECT_TRUE(page.has("name=\"summarize.days.thu\" value=\"1\" checked> Thu"));
    EXPECT_TRUE(page.has("name=\"summarize.days.tue\" value=\"1\"> Tue"));
    EXPECT_TRUE(page.has("<option value=\"true\" selected>true</option>"));
    // With plain_http in effect the store serves no certificate, so the section for making one is
    // left out.
    EXPECT_FALSE(page.has("<h2>Certificate</h2>"));
    EXPECT_TRUE(page.has("</p>\n<table>\n<tr><th>Setting</th><th>In the file</th><th>In effect now</th><th></th></tr>\n"));
    EXPECT_FALSE(page.has("<table class="));
    // The restart flag says nothing alone: without saved=1 no message appears.
    EXPECT_FALSE(s.browser.get("/settings?saved=0&restart=1").has("Saved."));
    // The text comes from the address of the page, so it must be escaped before it is shown.
    auto refused = s.browser.get("/settings?error=%3Cb%3E");
    EXPECT_TRUE(refused.has("<p class=\"warn\">Not saved: &lt;b&gt;</p>"));
}

TEST(AdminSettingsRestart, AnswersItsPageAndAsksTheStop) {
    SignedIn s(admin_table());
    auto r = s.browser.post("/restart", "");
    EXPECT_EQ(r.status, 200);
    // The page asks the browser to come back to the front page after 8 seconds, by when the store
    // may be up again.
    EXPECT_TRUE(r.has("<meta http-equiv=\"refresh\" content=\"8;url=/\"><h1>Starting again</h1><p>The store is "
                      "finishing what is in flight and stopping."));
    EXPECT_TRUE(r.body.ends_with("</main></body></html>\n"));
    EXPECT_FALSE(r.has("Signed in as"));
    // Two marks are set: the stop request ends the store, and restart_asked tells the end of the
    // program that it is to be started again. Installing the service sets the first without the
    // second.
    EXPECT_TRUE(s.site.state->restart_asked.load());
    EXPECT_TRUE(s.site.state->stop_request.take());
    EXPECT_TRUE(s.browser.get("/settings").has("The store is stopping to start again."));
}

TEST(AdminSettingsCertificate, MakesOneOfItsOwnOrRefuses) {
    SignedIn s(admin_table());
    // A reference into the running settings, so a change made through it is seen by the next
    // request without a restart.
    auto& serve = s.site.state->settings.serve;
    serve.root = s.site.dir / "root";
    serve.plain_http = true;
    EXPECT_EQ(s.browser.post("/certificate", "").header("location"),
              "/settings?error=this+store+does+not+serve+a+certificate+of+its+own");
    // A refusal must not set the flag, or the settings page would tell of a new certificate that
    // does not exist.
    EXPECT_FALSE(s.site.state->certificate_remade.load());

    serve.plain_http = false;
    // Catching begins after the refusal, and two lines are expected below: one for each
    // certificate made.
    test::LogCatcher log("ostrel_store::admin");
    EXPECT_TRUE(s.browser.get("/settings").has("<p><code>(not made yet)</code></p>"));
    EXPECT_EQ(s.browser.post("/certificate", "").header("location"), "/settings?saved=1&restart=1");
    EXPECT_TRUE(fs::exists(serve.root / "tls" / "certificate.pem"));
    auto page = s.browser.get("/settings");
    EXPECT_TRUE(page.has("<p class=\"warn\">A new certificate has been made."));
    // No store serves here to take it up, so it comes with the next start.
    EXPECT_TRUE(page.has("in case this was a mistake.  The new certificate is served once the store is started "
                         "again.</p>"));
    EXPECT_FALSE(page.has("(not made yet)"));

    // A second one puts the first aside and says where.
    EXPECT_EQ(s.browser.post("/certificate", "").header("location"), "/settings?saved=1&restart=1");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("warning a certificate was made from the settings page, fingerprint ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("warning a new certificate was made from the settings page, fingerprint "))
        << lines[1];
    // The 25 is the length of the words searched for, so what is left of the line is the path of
    // the old certificate. Changing that wording means changing this number too.
    auto kept = lines[1].substr(lines[1].find("; the old one is kept as ") + 25);
    EXPECT_TRUE(fs::exists(kept)) << lines[1];
    // The old certificate must have a name of its own, or the new one would have been written over
    // it.
    EXPECT_NE(kept, (serve.root / "tls" / "certificate.pem").string());
}

// The running store sends with the mail settings it started with: a save of new ones asks
// for the store to start again, and until then nothing it sends or shows takes them up.
TEST(AdminSettingsSave, MailTakesEffectWhenTheStoreStartsAgain) {
    test::SmtpPeer peer(test::SmtpPeer::Mode::plain);
    SignedIn s(admin_table());
    // Fills the rows with the defaults that hold when there is no settings file.
    s.site.state->settings.rows = config::resolve_settings({}, std::nullopt).rows;
    // The notifier belongs to the whole process, so it is set here to have no mail settings,
    // whatever another test left in it.
    notify::setup_notifier({}, std::nullopt, std::nullopt, 3, std::nullopt);

    // The peer's address has a colon in it, so it is encoded for the form.
    auto saved = s.browser.post("/save", "mail.smtp=" + text::encode_for_query(peer.server()) +
                                             "&mail.security=none&mail.operator=ops%40backups.net");
    EXPECT_EQ(saved.header("location"), "/settings?saved=1&restart=1");
    EXPECT_TRUE(s.browser.get("/settings?saved=1&restart=1")
                    .has("<p class=\"good\">Saved.  Some of what changed takes effect only when the store is started "
                         "again - the button at the foot of the page does that.</p>"));
    // Still empty after the save: the file has the new server, but the running notifier keeps what
    // it was set up with.
    EXPECT_FALSE(notify::notifier_mail_settings());
    EXPECT_NE(s.browser.get("/notifications").body.find("No mail server is set"), std::string::npos);
    // The same value again changes nothing, and asks for nothing.
    EXPECT_EQ(s.browser.post("/save", "mail.security=none").header("location"), "/settings?saved=1&restart=0");
}

TEST(AdminSettingsMailTest, SendsWithTheFileSettings) {
    test::SmtpPeer peer(test::SmtpPeer::Mode::plain);
    // Names the server and the operator but no sender, so the letter has to go out under the
    // default address set below.
    SignedIn s("[mail]\nsmtp = \"" + peer.server() + "\"\nsecurity = \"none\"\nuser = \"sender\"\n" +
               "operator = \"ops@backups.net\"\n\n" + admin_table());
    s.site.state->settings.from = std::string(config::kDefaultFrom);
    // Three spaces trim to nothing, and a blank recipient falls back to mail.operator, as the
    // answer shows.
    auto r = s.browser.post("/mail/test", "to=+++");
    EXPECT_EQ(r.header("location"), "/settings?ok=A+test+message+was+sent+to+ops%40backups.net.");
    // The message is waited for, because reading the first entry of an empty list would throw.
    ASSERT_TRUE(peer.wait_for(1));
    auto got = peer.received().at(0);
    EXPECT_EQ(got.rcpt, std::vector<std::string>{"<ops@backups.net>"});
    EXPECT_NE(got.mail_from.find("ostrel-store@localhost"), std::string::npos) << got.mail_from;
    EXPECT_NE(got.data.find("A test message from the Ostrel store"), std::string::npos);
    EXPECT_NE(got.data.find("If you are reading it, the store can send its letters."), std::string::npos);

    // The file is rewritten behind the running store and the next post already goes by it: the
    // test message uses the file as it is now, while ordinary letters keep the settings from the
    // start.
    test::write_text(s.site.conf, "[mail]\nsecurity = \"none\"\n\n" + admin_table());
    EXPECT_EQ(error_of(s.browser.post("/mail/test", "to=a%40backups.net")),
              "the file names no mail server: fill in mail.smtp and save, then try again");
    // A server is named again but there is no operator, so a blank recipient has nothing to fall
    // back to and the post is refused.
    test::write_text(s.site.conf, "[mail]\nsmtp = \"" + peer.server() + "\"\n\n" + admin_table());
    EXPECT_EQ(error_of(s.browser.post("/mail/test", "")),
              "say who the test message is to, or set mail.operator and save");
}

}  // namespace
}  // namespace ostrel
