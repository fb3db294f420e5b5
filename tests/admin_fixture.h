/*
 * Builds requests that look as if a browser on the page's own address had sent them, and runs each
 * answer to its end before returning it. An AdminSite writes the settings file, makes the state
 * from it and then the router from that state. No cookie is remembered between calls: sign_in
 * returns a header that the caller must pass to each call meant to be signed in.
 */
#pragma once
// A settings page over a settings file in a temporary home, driven through its router
// without a listener.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "admin/admin.h"
#include "config/settings_file.h"
#include "crypto/password.h"
#include "support/temp_dir.h"

namespace ostrel::test {

namespace fs = std::filesystem;

// A body handed over whole, refused past the reader's limit as the listener refuses it.
class FixedBody : public http::BodySource {
public:
    explicit FixedBody(std::string b) : body_(std::move(b)) {}
    // The callback runs once, before this returns, so a handler can finish inline. A body of
    // exactly the limit is still handed over.
    void read_all(std::uint64_t limit, std::function<void(http::BodyResult)> done) override {
        if (body_.size() > limit)
            done(tl::unexpected(http::BodyFailure::TooLarge));
        else
            done(body_);
    }

private:
    std::string body_;
};

// One address serves as local end, Host and, with a scheme in front, Origin, so a plain call
// counts as coming from the page itself.
inline constexpr std::string_view kSite = "127.0.0.1:8000";
inline constexpr std::string_view kForm = "application/x-www-form-urlencoded";

struct AdminSite {
    TempDir dir;
    fs::path conf = dir / "ostrel-store.conf";
    fs::path home = dir / "home";
    admin::AdminStatePtr state;
    http::Handler router;
    std::string peer;  // the caller's "ip:port"

    // Without a file the state gets no settings path at all, and without a home the path is passed
    // but the folder is not made.
    explicit AdminSite(std::string file_text = "[admin]\nlisten = \"127.0.0.1:8000\"\n", bool with_file = true,
                       bool with_home = true) {
        std::optional<fs::path> path;
        if (with_file) {
            write_text(conf, file_text);
            path = conf;
        }
        config::EffectiveSettings s;
        s.admin = config::AdminSettings{};
        s.admin->listen.port = 8000;
        s.serve.state_folder = dir / "state";
        if (with_home) fs::create_directories(home);
        state = admin::new_admin_state(s, path, home);
        router = admin::admin_router(state);
    }

    // Passing nullopt as the type sends a POST with no content type. GET requests carry neither
    // that header nor an origin.
    http::Response call(std::string method, std::string target, std::string body = "",
                        http::Headers extra = {}, std::optional<std::string> type = std::string(kForm)) {
        http::Request req;
        req.method = std::move(method);
        req.target = std::move(target);
        req.local = std::string(kSite);
        req.peer = peer;
        req.headers.emplace_back("host", std::string(kSite));
        if (req.method == "POST") {
            req.headers.emplace_back("origin", "http://" + std::string(kSite));
            if (type) req.headers.emplace_back("content-type", *type);
        }
        for (auto& h : extra) http::set_header(req.headers, h.first, h.second);
        req.body = std::make_shared<FixedBody>(std::move(body));
        return http::run_inline(router(req));
    }

    // Sets an admin password in the file and signs in; gives the cookie header to send.
    http::Headers sign_in(const std::string& user = "admin", const std::string& password = "correct horse") {
        // This replaces the whole settings file, including any text given to the constructor. The
        // name and password go into the form unencoded, so they must not contain &, + or %.
        auto phc = crypto::hash_password(password);
        EXPECT_TRUE(phc);
        write_text(conf, "[admin]\nlisten = \"127.0.0.1:8000\"\nuser = \"" + user + "\"\npassword_phc = \"" + *phc +
                             "\"\n");
        auto r = call("POST", "/login", "user=" + user + "&password=" + password);
        EXPECT_EQ(r.status, 303);
        auto cookie = r.header("set-cookie");
        EXPECT_TRUE(cookie);
        std::string value(cookie.value_or(""));
        // Only the part before the first semicolon, name and value, is sent back; the attributes
        // after it are meant for the browser.
        return {{"cookie", value.substr(0, value.find(';'))}};
    }
};

inline std::string location(const http::Response& r) { return std::string(r.header("location").value_or("")); }

}  // namespace ostrel::test
