// The settings page through a real listener on 127.0.0.1, with libcurl as the browser.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "admin_fixture.h"
#include "admin_site_client.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

using test::poll_until;
using Listener = test::SiteListener;
using Browser = test::SiteBrowser;

// Takes the first nine characters as the code, so whatever follows in the file, such as a line
// end, stays out of the form.
std::string setup_code(const test::AdminSite& site) {
    std::string text = test::read_text(site.home / "setup-code.txt");
    return text.substr(0, 9);
}

// One browser goes through the whole life of a session, and its stored cookie links the steps, so
// their order matters.
TEST(AdminListener, SetupSignInAndOut) {
    test::AdminSite site;
    Listener listener(site.router);
    Browser browser(listener.base());

    auto first = browser.get("/");
    EXPECT_EQ(first.status, 303);
    EXPECT_EQ(first.header("location"), "/setup");
    EXPECT_EQ(first.header("cache-control"), "no-store");

    auto done = browser.post("/setup", "code=" + setup_code(site) + "&user=me&password=12345678&again=12345678");
    EXPECT_EQ(done.status, 303);
    // The right code sets the password and signs in at once: the same reply carries the session
    // cookie.
    EXPECT_EQ(done.header("location"), "/settings?saved=1&restart=0");
    std::string cookie = done.header("set-cookie");
    EXPECT_TRUE(cookie.starts_with("ostrel_store_session=")) << cookie;
    // With no Max-Age or Expires the cookie lasts for the browser session. The sign-out below
    // sends the same name with an empty value and Max-Age=0, which deletes it.
    EXPECT_TRUE(cookie.ends_with("; Path=/; HttpOnly; SameSite=Strict")) << cookie;

    auto dash = browser.get("/");
    EXPECT_EQ(dash.status, 200);
    EXPECT_EQ(dash.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(dash.body.find("Signed in as <b>me</b>"), std::string::npos);

    auto out = browser.post("/logout", "");
    EXPECT_EQ(out.header("set-cookie"), "ostrel_store_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    // A password exists by now, so the way in is /login, where the very first request was sent to
    // /setup.
    EXPECT_EQ(browser.get("/").header("location"), "/login");

    auto wrong = browser.post("/login", "user=me&password=nope");
    EXPECT_EQ(wrong.header("location"), "/login?error=That+is+not+the+name+and+password+of+this+page.");
    // The name is compared without regard to case, so ME signs in as me.
    EXPECT_EQ(browser.post("/login", "user=ME&password=12345678").header("location"), "/");
    EXPECT_EQ(browser.get("/").status, 200);
}

TEST(AdminListener, EmptyAnswersAndRefusals) {
    test::AdminSite site;
    Listener listener(site.router);
    Browser browser(listener.base());
    // The site is not set up yet, but an unknown path gets 404 and not a redirect to the setup
    // page.
    auto missing = browser.get("/nothing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");
    auto wrong = browser.go("DELETE", "/login", std::nullopt, {});
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.body, "");
    // The host is right but the port is not the listener's, which is enough to make the origin
    // foreign.
    auto foreign = browser.post("/logout", "", {"Origin: http://127.0.0.1:1"});
    EXPECT_EQ(foreign.status, 403);
    auto named = browser.go("GET", "/", std::nullopt, {"Host: evil.example"});
    EXPECT_EQ(named.status, 403);
    // To libcurl, a header name with nothing after the colon means that the header is left out, so
    // the post arrives without a type.
    auto untyped = browser.post("/login", "user=a", {"Content-Type:"});
    EXPECT_EQ(untyped.status, 415);
    EXPECT_EQ(untyped.body, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
    auto big = browser.post("/save", std::string(2'097'153, 'a'));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(browser.post("/save", std::string(2'097'152, 'a')).status, 303);  // read whole, then the guard
    auto query = browser.get("/settings?saved=1&saved=1");
    EXPECT_EQ(query.status, 400);
    EXPECT_EQ(query.body, "Failed to deserialize query string: duplicate field `saved`");
    auto bad = browser.post("/accounts/remove", "");
    EXPECT_EQ(bad.status, 422);
    EXPECT_EQ(bad.body, "Failed to deserialize form body: missing field `id`");
}

// A wrong guess serves its second of penalty with the permit given back: the operator's own
// sign-in goes through meanwhile.
TEST(AdminListener, APenaltyDoesNotHoldThePermit) {
    test::AdminSite site;
    // This is called for the password it writes into the file. The cookie it returns is dropped,
    // as both browsers below sign in for themselves.
    site.sign_in("admin", "correct horse");
    Listener listener(site.router);
    // The flags are set in the guessing thread and read in the test's own, so they must be atomic.
    std::atomic<bool> started{false}, wrong_done{false};
    std::thread guesser([&] {
        Browser b(listener.base());
        started = true;
        auto r = b.post("/login", "user=admin&password=wrong");
        EXPECT_EQ(r.header("location"), "/login?error=That+is+not+the+name+and+password+of+this+page.");
        wrong_done = true;
    });
    // Two waits are needed. The permit is also free before the guess arrives, so it must first be
    // seen taken; only then does finding it free mean that it was given back.
    ASSERT_TRUE(poll_until([&] { return started && !site.state->sign_in_permit.free(); }));
    ASSERT_TRUE(poll_until([&] { return site.state->sign_in_permit.free(); }));
    // The operator's sign-in takes the permit while the guess still serves its penalty (how long
    // its own password check then takes is the machine's business, not the permit's).
    test::SiteReply r;
    // The reply is written in this thread and read only after the join.
    std::thread operator_([&] { r = Browser(listener.base()).post("/login", "user=admin&password=correct+horse"); });
    const bool taken = poll_until([&] { return !site.state->sign_in_permit.free(); });
    // This is read before either join. After joining the guesser the flag would be set in any case
    // and prove nothing about the overlap.
    const bool guess_over = wrong_done.load();
    operator_.join();
    guesser.join();
    EXPECT_TRUE(taken);
    EXPECT_FALSE(guess_over) << "the operator's sign-in waited for the penalty";
    EXPECT_EQ(r.header("location"), "/");
}

}  // namespace
}  // namespace ostrel
