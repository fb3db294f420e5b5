// The settings page's content security policy: the pages' own inline scripts, handlers and
// styles are allowed by their hashes, as the browser reads them, and nothing else inline is,
// whatever an answer holds.
#include "admin/page_policy.h"

#include <gtest/gtest.h>

#include "admin_fixture.h"
#include "text/html.h"

namespace ostrel {
namespace {

TEST(AdminPagePolicy, OnlyThePagesOwnTextsAreAllowedByTheirHashes) {
    const std::string script = "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='";   // alert(1)
    const std::string handler = "'sha256-iZGgHPUD1XAXglLcQiSUdgUSuEgFEUyQvrRnyUOs3Jw='";  // as the browser reads it
    const std::string style = "'sha256-IAdwN3biDCQ3brrgp1m8kBEsPQYyqfREKOEfeoREopc='";    // body{margin:0}
    const std::string before = admin::content_security_policy();
    for (const auto& h : {script, handler, style}) EXPECT_EQ(before.find(h), std::string::npos) << h;
    // What the page head brings: its web font's style sheet and fonts, and its own script and style.
    EXPECT_TRUE(before.starts_with("default-src 'self'; script-src 'self' 'unsafe-hashes' 'sha256-")) << before;
    EXPECT_NE(before.find("; style-src 'self' 'unsafe-hashes' https://fonts.googleapis.com 'sha256-"), std::string::npos)
        << before;
    EXPECT_NE(before.find("; font-src 'self' https://fonts.gstatic.com; img-src 'self' data:; connect-src 'self'; "
                          "form-action 'self'; frame-ancestors 'none'; base-uri 'none'; object-src 'none'"),
              std::string::npos)
        << before;

    // Written through the helpers, a text joins; the handler is escaped for its attribute.
    EXPECT_EQ(text::inline_script("alert(1)"), "<script>alert(1)</script>");
    EXPECT_EQ(text::inline_handler("onsubmit", "return confirm('Remove \\'bob\\'?') && \"x\" < 1"),
              " onsubmit=\"return confirm('Remove \\'bob\\'?') &amp;&amp; &quot;x&quot; &lt; 1\"");
    (void)text::inline_handler("onsubmit", "return confirm('Remove \\'bob\\'?')");
    EXPECT_EQ(text::inline_style("body{margin:0}"), " style=\"body{margin:0}\"");
    const std::string after = admin::content_security_policy();
    for (const auto& h : {script, handler, style}) EXPECT_NE(after.find(h), std::string::npos) << h;
}

// Every answer of the page carries the headers; an HTML page its policy too.
TEST(AdminPagePolicy, EveryAnswerCarriesTheHeaders) {
    test::AdminSite site;
    auto jar = site.sign_in();
    for (const char* path : {"/", "/login", "/accounts", "/nothing-here"}) {
        auto r = site.call("GET", path, "", jar);
        EXPECT_EQ(r.header("x-frame-options").value_or(""), "DENY") << path;
        EXPECT_EQ(r.header("x-content-type-options").value_or(""), "nosniff") << path;
        EXPECT_EQ(r.header("referrer-policy").value_or(""), "no-referrer") << path;
        if (r.header("content-type").value_or("").starts_with("text/html")) {
            EXPECT_TRUE(r.header("content-security-policy").value_or("").starts_with("default-src 'self'; script-src"))
                << path;
        }
    }
}

// Told "no-referrer", a browser sends its own page's forms with "Origin: null": then its word
// on where the form came from decides, so a form from another site is still refused.
TEST(AdminPagePolicy, ANullOriginIsJudgedByWhereTheBrowserSaysTheFormCameFrom) {
    test::AdminSite site;
    (void)site.sign_in();
    auto own = site.call("POST", "/login", "user=admin&password=correct+horse", {{"origin", "null"}, {"sec-fetch-site", "same-origin"}});
    EXPECT_EQ(own.status, 303);
    auto other = site.call("POST", "/login", "user=admin&password=correct+horse", {{"origin", "null"}, {"sec-fetch-site", "cross-site"}});
    EXPECT_EQ(other.status, 403);
    auto bare = site.call("POST", "/login", "user=admin&password=correct+horse", {{"origin", "null"}});
    EXPECT_EQ(bare.status, 403);
}

}  // namespace
}  // namespace ostrel
