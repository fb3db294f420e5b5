/*
 * Checks first-time setup, sign-in and sessions of the admin pages by sending requests through
 * test::AdminSite and looking at redirects, cookies, page text and the files left on disk. A setup
 * or sign-in that succeeds answers with a Set-Cookie, and its part before the first semicolon goes
 * back as the cookie header of later calls. A refusal is a redirect whose error query value
 * carries the message form-encoded, so the expected texts are written encoded too. Some tests also
 * time the answer on a steady clock, because a wrong code or password must cost the caller at
 * least a second.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "admin_fixture.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::location;
using Clock = std::chrono::steady_clock;

std::string setup_code_of(const test::AdminSite& site) {
    // The file holds the code and a newline, and the newline is cut off here. For an empty file
    // size() - 1 wraps to the largest value, and substr then gives back an empty string.
    std::string text = test::read_text(site.home / "setup-code.txt");
    return text.substr(0, text.size() - 1);
}

TEST(AdminSetup, CodeFileIsPrivateAndFromTheAlphabet) {
    test::AdminSite site;
    auto path = site.home / "setup-code.txt";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = test::read_text(path);
    // Four letters, the hyphen at index 4, four more letters and the newline at index 9 make ten.
    // read_setup_code must give the first nine, without the newline.
    ASSERT_EQ(text.size(), 10u);
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text[9], '\n');
    EXPECT_EQ(admin::read_setup_code(*site.state), text.substr(0, 9));
    // One code shows at most eight of the alphabet's 32 characters, so many are drawn to give a
    // stray one a chance to appear. The alphabet has no I, O, 0 or 1. A hyphen would fail as well,
    // so setup_code_letters must have dropped it.
    for (int i = 0; i < 200; ++i)
        for (char c : admin::setup_code_letters(admin::make_setup_code()))
            EXPECT_NE(std::string_view("ABCDEFGHJKLMNPQRSTUVWXYZ23456789").find(c), std::string_view::npos) << c;
}

TEST(AdminSetup, TheWholeFlow) {
    test::AdminSite site;
    // Until a password is set, the dashboard, the login page and even a posted login all lead to
    // setup.
    EXPECT_EQ(location(site.call("GET", "/")), "/setup");
    EXPECT_EQ(location(site.call("GET", "/login")), "/setup");
    EXPECT_EQ(location(site.call("POST", "/login", "user=a&password=b")), "/setup");
    auto page = site.call("GET", "/setup?error=So+%26+so");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<p class=\"warn\">So &amp; so</p>\n"), std::string::npos);
    EXPECT_NE(page.body.find("action=\"/setup\""), std::string::npos);

    std::string code = setup_code_of(site);
    // The form is valid apart from the code, so the refusal can only be about the code. The clock
    // starts before the call and covers the whole answer.
    auto started = Clock::now();
    auto wrong = site.call("POST", "/setup", "code=AAAA-AAAA&user=me&password=12345678&again=12345678");
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(1000));
    EXPECT_EQ(location(wrong),
              "/setup?error=That+is+not+the+setup+code.++It+is+on+the+store%27s+console+or+in+its+log%2C+and+in+"
              "setup-code.txt+beside+the+store.");

    // Lower case, no hyphen, blanks: still the code.
    std::string letters = admin::setup_code_letters(code);
    // With the code ABCD-EFGH, letters is ABCDEFGH and typed ends as a blank, abcd, a blank, efgh.
    // The middle blank goes in first, because one at the front would shift index 4.
    std::string typed = letters;
    typed.insert(4, 1, ' ');
    typed.insert(0, 1, ' ');
    for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case {
        std::string rest;
        std::string error;
    };
    // Each row breaks one rule and keeps the others, behind the right code, so the message shows
    // which check answered: a name of three blanks, 65 characters where 64 are allowed, seven
    // password characters where eight are needed, and passwords that differ in the last digit. A
    // refusal must not use the code up, since the setup below succeeds with the same one.
    const Case refusals[] = {
        {"&user=+++&password=12345678&again=12345678", "Choose+a+name%2C+up+to+64+characters."},
        {"&user=" + std::string(65, 'n') + "&password=12345678&again=12345678", "Choose+a+name%2C+up+to+64+characters."},
        {"&user=me&password=1234567&again=1234567", "Choose+a+password+of+at+least+eight+characters."},
        {"&user=me&password=12345678&again=12345679", "The+two+passwords+differ."},
    };
    for (const auto& c : refusals)
        EXPECT_EQ(location(site.call("POST", "/setup", "code=" + typed + c.rest)), "/setup?error=" + c.error);

    // The name is exactly at the limit. The plus signs around it decode to blanks, so it must be
    // trimmed before it is measured, or it would count 66 and be refused.
    std::string name(64, 'n');
    auto done = site.call("POST", "/setup", "code=" + typed + "&user=+" + name + "+&password=12345678&again=12345678");
    ASSERT_EQ(done.status, 303);
    EXPECT_EQ(location(done), "/settings?saved=1&restart=0");
    std::string cookie(done.header("set-cookie").value_or(""));
    // The session value is 64 characters long, so the whole is the cookie with an empty value plus
    // 64.
    ASSERT_EQ(cookie.size(), std::string("ostrel_store_session=; Path=/; HttpOnly; SameSite=Strict").size() + 64);
    EXPECT_TRUE(cookie.starts_with("ostrel_store_session="));
    EXPECT_TRUE(cookie.ends_with("; Path=/; HttpOnly; SameSite=Strict"));
    // The code serves for one setup: both the file and the copy read through the state must be
    // gone.
    EXPECT_FALSE(fs::exists(site.home / "setup-code.txt"));
    EXPECT_FALSE(admin::read_setup_code(*site.state));

    // The settings are read back from disk. The password is kept there as a hash, so it is checked
    // through check_admin_password and not compared as text.
    auto file = config::parse_settings_file(test::read_text(site.conf));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->admin.user, name);
    ASSERT_TRUE(file->admin.password_phc);
    EXPECT_TRUE(admin::check_admin_password(*file->admin.password_phc, "12345678"));

    http::Headers jar{{"cookie", cookie.substr(0, cookie.find(';'))}};
    auto dash = site.call("GET", "/", "", jar);
    EXPECT_EQ(dash.status, 200);
    EXPECT_NE(dash.body.find("Signed in as <b>" + name + "</b>"), std::string::npos);
    EXPECT_NE(dash.body.find("There is no serving store behind this page, so there is nothing to show."),
              std::string::npos);
    EXPECT_EQ(dash.body.find("live-on"), std::string::npos);
    // While the store waits for its root, the dashboard says why, escaped as any text.
    admin::note_waiting_for_root(*site.state, "the registry /srv/<data>/devices.db is damaged: database disk image is malformed");
    EXPECT_NE(site.call("GET", "/dashboard/body", "", jar)
                  .body.find("<p class=\"warn\">The store is not serving: the registry /srv/&lt;data&gt;/devices.db is "
                             "damaged: database disk image is malformed.  It tries again every thirty seconds, and "
                             "computers are told the store is away meanwhile.</p>"),
              std::string::npos);
    // Once a password exists, setup is closed: even a post with a wrong code goes to login instead
    // of getting an error about the code.
    EXPECT_EQ(location(site.call("GET", "/setup")), "/login");
    EXPECT_EQ(location(site.call("POST", "/setup", "code=x")), "/login");
}

TEST(AdminSetup, WithoutASettingsFile) {
    test::AdminSite site("", false);
    // Without a settings file there is nowhere to keep a password, so the page explains this in
    // place of the form. A post can arrive all the same, and its error is about the missing file,
    // not about the wrong code x.
    auto page = site.call("GET", "/setup");
    EXPECT_NE(page.body.find("The store was started without a settings file"), std::string::npos);
    EXPECT_EQ(page.body.find("<form method=\"post\" action=\"/setup\""), std::string::npos);
    EXPECT_EQ(location(site.call("POST", "/setup", "code=x")), "/setup?error=there+is+no+settings+file");
}

TEST(AdminSetup, APasswordSetAtStartRemovesAnOldCodeFile) {
    test::TempDir dir;
    test::write_text(dir / "home/setup-code.txt", "AAAA-AAAA\n");
    config::EffectiveSettings s;
    s.admin = config::AdminSettings{};
    s.admin->password_phc = *crypto::hash_password("whatever it is");
    // The old code file has to be on disk before this call, as the removal happens while the state
    // is made from settings that carry a password hash.
    auto st = admin::new_admin_state(s, std::nullopt, dir / "home");
    EXPECT_FALSE(admin::read_setup_code(*st));
    EXPECT_FALSE(fs::exists(dir / "home/setup-code.txt"));
}

// A home that is not there (its disk not mounted) is never made on the bare mount point: the
// code goes to the state folder beside the settings file, which the page and `config
// setup-code` name, and the first password takes it away.
TEST(AdminSetup, WithTheHomeNotThereTheCodeGoesBesideTheSettingsFile) {
    test::AdminSite site("[admin]\nlisten = \"127.0.0.1:8000\"\n", true, false);
    EXPECT_FALSE(fs::exists(site.home));
    const fs::path file = site.dir / "state" / "setup-code.txt";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(test::read_text(file), *admin::read_setup_code(*site.state) + "\n");
    EXPECT_NE(site.call("GET", "/setup").body.find("<code>" + file.string() + "</code>"), std::string::npos);
    EXPECT_EQ(config::setup_code_path(site.home, site.dir / "state"), file);
    // setup_code_path looks at whether the home exists at the moment of the call, so making the
    // folder changes its answer from the state folder to the home.
    fs::create_directories(site.home);
    EXPECT_EQ(config::setup_code_path(site.home, site.dir / "state"), site.home / "setup-code.txt");
    // The home must be missing again before the setup post. fs::remove takes only an empty folder
    // and would throw if a file had been written into it.
    fs::remove(site.home);
    const std::string code = *admin::read_setup_code(*site.state);
    auto done = site.call("POST", "/setup", "code=" + code + "&user=Admin&password=correct+horse&again=correct+horse");
    EXPECT_EQ(done.status, 303);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(site.home));
}

TEST(AdminSignIn, RightAndWrong) {
    test::AdminSite site;
    // sign_in leaves the site with this name and password set, which the posts below depend on,
    // and returns the headers that carry the session cookie.
    auto jar = site.sign_in("Admin", "correct horse");
    EXPECT_EQ(site.call("GET", "/", "", jar).status, 200);

    // Blanks around the name and other capitals: the same name.
    auto again = site.call("POST", "/login", "user=++aDMIN+&password=correct+horse");
    EXPECT_EQ(location(again), "/");

    const std::string refused = "/login?error=That+is+not+the+name+and+password+of+this+page.";
    // A wrong password, a wrong name and the right password with a trailing blank all get the same
    // message, so the answer does not tell which part was wrong. The last body shows that a
    // password, unlike the name, is not trimmed.
    for (std::string body : {"user=Admin&password=wrong", "user=someone&password=correct+horse",
                             "user=Admin&password=correct+horse+"}) {
        auto started = Clock::now();
        auto r = site.call("POST", "/login", body);
        EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(1000)) << body;
        EXPECT_EQ(location(r), refused) << body;
        EXPECT_FALSE(r.header("set-cookie")) << body;
    }
    // The permit is back once the answer is made.
    EXPECT_TRUE(site.state->sign_in_permit.free());

    auto page = site.call("GET", "/login?error=%3Cb%3E");
    EXPECT_NE(page.body.find("<p class=\"warn\">&lt;b&gt;</p>\n"), std::string::npos);
}

// The page's sign-in costs a guessing address what the client listener's does: past its free
// refusals it is told to wait, at once and without a check, and another address is not.
TEST(AdminSignIn, AnAddressThatKeepsGuessingWaitsAndOthersDoNot) {
    test::AdminSite site;
    (void)site.sign_in("Admin", "correct horse");
    // The guessing address is set only after signing in. The address used at the end has the same
    // port, so the two differ in the address alone.
    site.peer = "192.0.2.9:5000";
    const std::string refused = "/login?error=That+is+not+the+name+and+password+of+this+page.";
    // Each refusal's own second of penalty serves the first wait; the next is two seconds.
    for (std::uint32_t i = 0; i < accounts::SignInPenalties::kFreeRefusals + 2; ++i)
        EXPECT_EQ(location(site.call("POST", "/login", "user=Admin&password=wrong")), refused) << i;
    // The right password is sent on purpose. A refusal after a check takes at least a second, so
    // an answer within half a second that gives no cookie shows the password was not looked at.
    auto started = Clock::now();
    auto waiting = site.call("POST", "/login", "user=Admin&password=correct+horse");
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(500));
    // Only the start is compared, because the waiting time at the end depends on how long the
    // refusals took.
    EXPECT_TRUE(location(waiting).starts_with(
        "/login?error=Too+many+sign-ins+from+this+address+were+refused%3B+try+again+in+"))
        << location(waiting);
    EXPECT_FALSE(waiting.header("set-cookie"));
    site.peer = "192.0.2.10:5000";
    EXPECT_EQ(location(site.call("POST", "/login", "user=Admin&password=correct+horse")), "/");
}

TEST(AdminSessions, SignOutAndTwoSessions) {
    test::AdminSite site;
    auto one = site.sign_in();
    auto two = site.call("POST", "/login", "user=admin&password=correct+horse");
    std::string c2(two.header("set-cookie").value_or(""));
    http::Headers jar2{{"cookie", c2.substr(0, c2.find(';'))}};
    // If both sign-ins shared one session, signing out would end both, and the last check on jar2
    // could not hold.
    ASSERT_NE(one, jar2);

    auto out = site.call("POST", "/logout", "", one);
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(location(out), "/login");
    // The empty value with Max-Age=0 makes a browser drop its cookie at once.
    EXPECT_EQ(out.header("set-cookie"),
              std::optional<std::string_view>("ostrel_store_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0"));
    // The old cookie is sent again, as a browser that kept it would do, so the session must have
    // ended on the server too. The second session has to go on.
    EXPECT_EQ(location(site.call("GET", "/", "", one)), "/login");
    EXPECT_EQ(location(site.call("POST", "/restart", "", one)), "/login");
    EXPECT_EQ(site.call("GET", "/", "", jar2).status, 200);
    // Without a cookie, the same answer.
    EXPECT_EQ(site.call("POST", "/logout").header("set-cookie"), out.header("set-cookie"));
}

TEST(AdminSessions, ANewPasswordEndsTheSessionsOpenedBefore) {
    test::AdminSite site;
    auto jar = site.sign_in("admin", "first password");
    ASSERT_EQ(site.call("GET", "/", "", jar).status, 200);
    auto phc = crypto::hash_password("second password");
    test::write_text(site.conf, "[admin]\nlisten = \"127.0.0.1:8000\"\npassword_phc = \"" + *phc + "\"\n");
    // The settings file was rewritten under a running site, so the next request must notice the
    // new hash without a restart.
    EXPECT_EQ(location(site.call("GET", "/", "", jar)), "/login");
    // Taking the password away sends every page to setup.
    test::write_text(site.conf, "[admin]\nlisten = \"127.0.0.1:8000\"\n");
    EXPECT_EQ(location(site.call("GET", "/dashboard/body", "", jar)), "/setup");
}

TEST(AdminSessions, CookieHeaderReading) {
    struct Case {
        http::Headers headers;
        std::optional<std::string> want;
    };
    // Blanks around the value are dropped, and an empty value still counts as a cookie, unlike
    // nullopt. The name must match as a whole, so my_ostrel_store_session is not it. Two cookie
    // headers give nothing even though one holds the session, and so does a control byte in the
    // value, while a tab inside it is kept.
    const Case cases[] = {
        {{{"cookie", "a=1;  ostrel_store_session=abc ; b=2"}}, "abc"},
        {{{"cookie", "ostrel_store_session="}}, ""},
        {{{"cookie", "my_ostrel_store_session=abc"}}, std::nullopt},
        {{{"cookie", "a=1"}, {"cookie", "ostrel_store_session=abc"}}, std::nullopt},
        {{{"cookie", "ostrel_store_session=ab\x01"}}, std::nullopt},
        {{{"cookie", "ostrel_store_session=a\tb"}}, "a\tb"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(admin::read_session_cookie(c.headers), c.want);
}

}  // namespace
}  // namespace ostrel
