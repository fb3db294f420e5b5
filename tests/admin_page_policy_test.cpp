// The settings page's content security policy: the page's own inline script, handlers and
// style are allowed by their hashes, as the browser reads them, and nothing else inline is.
#include "admin/page_policy.h"

#include <gtest/gtest.h>

#include "admin_fixture.h"

namespace ostrel {
namespace {

TEST(AdminPagePolicy, InlineScriptHandlersAndStyleAreAllowedByTheirHashes) {
    struct Case {
        const char* name;
        std::string html;
        std::string want;
    };
    const std::string tail =
        "; img-src 'self' data:; connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'; "
        "object-src 'none'";
    const Case cases[] = {
        {"nothing inline", "<p>hello</p><script src=\"/x.js\"></script>",
         "default-src 'self'; script-src 'self'; style-src 'self'" + tail},
        {"a script and a style", "<script>alert(1)</script><style>body{margin:0}</style>",
         "default-src 'self'; script-src 'self' 'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='; style-src "
         "'self' 'sha256-IAdwN3biDCQ3brrgp1m8kBEsPQYyqfREKOEfeoREopc='" +
             tail},
        // A handler is hashed as the browser reads it: with the page's escapes undone.
        {"a handler, escaped as the page writes it",
         "<form onsubmit=\"return confirm(&#39;Remove \\&#39;bob\\&#39;?&#39;)\"></form>",
         "default-src 'self'; script-src 'self' 'unsafe-hashes' "
         "'sha256-iZGgHPUD1XAXglLcQiSUdgUSuEgFEUyQvrRnyUOs3Jw='; style-src 'self'" +
             tail},
        // Text that only names a script is not one.
        {"a script's name in text", "<p>&lt;script&gt;alert(1)&lt;/script&gt; data-onclick=\"x\"</p>",
         "default-src 'self'; script-src 'self'; style-src 'self'" + tail},
    };
    for (const auto& c : cases) EXPECT_EQ(admin::content_security_policy(c.html), c.want) << c.name;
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
