/*
 * Drives the settings site's router in process, with no socket: a test builds an AdminSite, makes
 * calls on it and reads the status, headers and body that come back. The order of the checks is
 * what most of it pins down: a strange Host or Origin is refused, a store that is being moved
 * turns changes away, and the sign-in guard sends a caller without a session to /login before the
 * action runs. A signed-in call passes the headers from sign_in as its fourth argument. The last
 * test leaves the router aside and checks the functions that escape text and build pieces of a
 * page.
 */
#include <gtest/gtest.h>

#include "admin_fixture.h"
#include "admin/shell.h"
#include "serve/state.h"
#include "text/html.h"
#include "time_words/time_words.h"

namespace ostrel {
namespace {

using test::location;

// No session is passed here, so a 404 or 405 in place of a redirect to /login shows that path and
// method are settled before the guard.
TEST(AdminRouter, UnknownPathsAndMethodsAreEmpty) {
    test::AdminSite site;
    auto missing = site.call("GET", "/nothing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");
    auto wrong = site.call("DELETE", "/login");
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.body, "");
    EXPECT_EQ(wrong.header("allow"), std::optional<std::string_view>("GET,HEAD,POST"));
    EXPECT_EQ(site.call("PUT", "/setup").status, 405);
    // Allow lists HEAD where GET is taken, as on /login; /restart takes POST alone, so neither is
    // named.
    EXPECT_EQ(site.call("GET", "/restart").header("allow"), std::optional<std::string_view>("POST"));
    EXPECT_EQ(missing.header("cache-control"), std::optional<std::string_view>("no-store"));
    EXPECT_EQ(site.call("GET", "/setup").header("cache-control"), std::optional<std::string_view>("no-store"));
}

TEST(AdminRouter, EveryOtherRouteIsGuarded) {
    test::AdminSite site;
    auto jar = site.sign_in();
    const char* gets[] = {"/settings", "/accounts", "/computers", "/updates", "/account", "/maintenance",
                          "/maintenance/move", "/notifications", "/dashboard/body"};
    for (const char* path : gets) {
        EXPECT_EQ(location(site.call("GET", path)), "/login") << path;
        EXPECT_EQ(site.call("GET", path, "", jar).status, 200) << path;
    }
    // The guard runs before the query is looked at: without a session even a real chore leads to
    // /login, and with one an unknown chore gets a plain message.
    EXPECT_EQ(location(site.call("GET", "/maintenance/log?chore=collect")), "/login");
    EXPECT_EQ(site.call("GET", "/maintenance/log?chore=nothing", "", jar).body, "no such chore");
    EXPECT_EQ(location(site.call("POST", "/restart")), "/login");
    // Past the guard, the action answers with its outcome.
    EXPECT_TRUE(location(site.call("POST", "/accounts/remove", "id=x", jar)).starts_with("/accounts?error="));
}

TEST(AdminRouter, HostAndOriginChecks) {
    test::AdminSite site;
    struct Case {
        std::string method;
        http::Headers headers;
        int status;  // 403, or what the page answers
    };
    // Without a session both pages answer 303 once the host check lets them through, so 303 means
    // accepted and 403 refused. A port may be left out, but a colon must be followed by digits up
    // to 65535, so a bare colon and 65536 both fail. For a POST the Origin has to name the same
    // host and port as Host: localhost:9000 passes when both say so.
    const Case cases[] = {
        {"GET", {{"host", "127.0.0.1:8000"}}, 303},
        {"GET", {{"host", "localhost:8000"}}, 303},
        {"GET", {{"host", "LocalHost:8000"}}, 303},
        {"GET", {{"host", "127.1.2.3:8000"}}, 303},
        {"GET", {{"host", "[::1]:8000"}}, 303},
        // Through a tunnel, by its port or none: loopback names are safe against rebinding.
        {"GET", {{"host", "127.0.0.1:8001"}}, 303},
        {"GET", {{"host", "localhost:9000"}}, 303},
        {"GET", {{"host", "[::1]:65535"}}, 303},
        {"GET", {{"host", "127.0.0.1"}}, 303},
        {"GET", {{"host", "localhost"}}, 303},
        {"GET", {{"host", "[::1]"}}, 303},
        {"GET", {{"host", "127.0.0.1:"}}, 403},
        {"GET", {{"host", "127.0.0.1:65536"}}, 403},
        {"GET", {{"host", "localhost:80a"}}, 403},
        {"GET", {{"host", "[::1]x"}}, 403},
        {"GET", {{"host", "evil.example:8000"}}, 403},
        {"GET", {{"host", "evil.example"}}, 403},
        {"GET", {{"host", "192.168.1.2:8000"}}, 403},
        {"GET", {{"host", "0.0.0.0:8000"}}, 403},
        {"GET", {{"host", "localhost.evil:8000"}}, 403},
        {"GET", {{"host", "localhost.:8000"}}, 403},
        {"POST", {{"origin", "http://127.0.0.1:8000"}}, 303},
        {"POST", {{"origin", "http://127.0.0.1:9000"}}, 403},
        {"POST", {{"origin", "null"}}, 403},
        {"POST", {{"origin", "http://localhost:8000"}}, 403},  // not the Host the request names
        {"POST", {{"host", "localhost:9000"}, {"origin", "http://localhost:9000"}}, 303},
    };
    for (const auto& c : cases) {
        auto r = site.call(c.method, c.method == "GET" ? "/" : "/logout", "", c.headers);
        EXPECT_EQ(r.status, c.status) << c.headers.front().second;
    }
    // A POST without Origin passes only when the browser says the form is the site's own.
    http::Request req;
    // The request is built by hand and given straight to check_site_request, which returns the
    // refusal to send, or nothing when the request may go on.
    req.method = "POST";
    req.target = "/logout";
    req.local = "127.0.0.1:8000";
    req.headers = {{"host", "127.0.0.1:8000"}};
    auto refused = admin::check_site_request(req);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, "This form did not come from the settings page itself, so it was not taken.");
    req.headers.emplace_back("sec-fetch-site", "same-origin");
    EXPECT_FALSE(admin::check_site_request(req));
}

TEST(AdminRouter, ClosedForAMove) {
    test::AdminSite site;
    auto jar = site.sign_in();
    const std::string settings_before = test::read_text(site.conf);
    // The flag is shared by the whole process. All answers are collected first and the flag is
    // cleared before the first check, so that later tests do not find the store closed.
    serve::moving_flag.store(true);
    auto closed = site.call("POST", "/save", "store.name=moved", jar);
    auto unsigned_post = site.call("POST", "/accounts/remove", "id=x");
    auto login = site.call("GET", "/login");
    auto page = site.call("GET", "/", "", jar);
    // Signing out still works during a move and needs no session: it leads to /login, not to the
    // closed page.
    auto logout = site.call("POST", "/logout");
    serve::moving_flag.store(false);
    EXPECT_EQ(closed.status, 200);
    EXPECT_NE(closed.body.find("Closed for a moment"), std::string::npos);
    EXPECT_EQ(test::read_text(site.conf), settings_before);
    EXPECT_NE(unsigned_post.body.find("Closed for a moment"), std::string::npos);  // before the guard
    EXPECT_EQ(login.body.find("Closed for a moment"), std::string::npos);
    // Pages only read: they are served while the move carries the last of the data.
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("Closed for a moment"), std::string::npos);
    EXPECT_EQ(location(logout), "/login");
}

TEST(AdminShell, Pieces) {
    // An ampersand is escaped even where it already begins an entity, so text must be escaped once
    // and no more. The apostrophe is left alone, so an attribute holding this text has to use
    // double quotes.
    EXPECT_EQ(text::escape_html("& < > \" ' &amp;"), "&amp; &lt; &gt; &quot; ' &amp;amp;");
    // A space becomes a plus, and other bytes outside the plain set are encoded one by one: the
    // two bytes C3 A9 give %C3%A9.
    EXPECT_EQ(text::encode_for_query("a b-._~%\xC3\xA9&=#+\n"), "a+b-._~%25%C3%A9%26%3D%23%2B%0A");
    // This text sits in a script string inside an HTML attribute, so it is escaped for both: a
    // double quote gets a backslash for the script and an entity for the attribute.
    EXPECT_EQ(text::escape_js_html("it's \"x\"\n</script>"), "it\\'s \\&quot;x\\&quot;\\n\\u003c/script\\u003e");
    EXPECT_EQ(admin::render_nav("computers"),
              "<p class=\"nav\"><a href=\"/\">Dashboard</a> <a href=\"/settings\">Settings</a> <a "
              "href=\"/accounts\">Accounts</a> <span class=\"here\">Computers</span> <a href=\"/updates\">Updates</a> "
              "<a href=\"/maintenance\">Maintenance</a> <a href=\"/notifications\">Notifications</a></p>\n");
    EXPECT_EQ(admin::render_nav("").find("here"), std::string::npos);
    config::EffectiveSettings s;
    EXPECT_EQ(admin::page_heading(s, " settings"), "<h1>Ostrel Store settings</h1>\n");
    s.serve.name = "A<B";
    // The store's name is escaped but the second argument goes out as it is, so callers must pass
    // markup that is already escaped.
    EXPECT_EQ(admin::page_heading(s, " <i>"), "<h1>A&lt;B <i> <span class=\"help\">Ostrel Store</span></h1>\n");
    EXPECT_EQ(admin::setup_code_letters("abcd-2345 "), "ABCD2345");
    EXPECT_EQ(admin::setup_code_letters("- -"), "");
    EXPECT_TRUE(admin::setup_code_matches("abcd 2345", "ABCD-2345"));
    // Two empty codes must not match, or a blank form would pass wherever no code is set.
    EXPECT_FALSE(admin::setup_code_matches("", ""));
    // Seven of the eight letters are not enough; a prefix does not count as a match.
    EXPECT_FALSE(admin::setup_code_matches("ABCD234", "ABCD-2345"));
    // A value that is not a number of seconds is shown as text, escaped.
    EXPECT_EQ(admin::time_cell("<soon>", false), "&lt;soon&gt;");
    std::string hour_ago = std::to_string(SystemClock::instance().seconds_since_1970() - 3600);
    EXPECT_EQ(admin::time_cell(hour_ago, false),
              "<span title=\"" + text::escape_html(time_words::stamp_with_ago(hour_ago)) + "\">1 hour ago</span>");
    EXPECT_NE(time_words::stamp_with_ago(hour_ago).find("1 hour ago"), std::string::npos);
    std::string head(admin::page_head());
    EXPECT_TRUE(head.starts_with("<!doctype html><html><head><meta charset=\"utf-8\">"));
    EXPECT_NE(head.find("ostrelTheme(this.value)"), std::string::npos);
    // Three closing tags of seven characters and a newline come to 22, the ending that the restart
    // page is also checked for.
    EXPECT_EQ(admin::kPageTail.size(), 22u);
}

}  // namespace
}  // namespace ostrel
