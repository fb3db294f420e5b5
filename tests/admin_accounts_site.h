#pragma once
// The settings page on a real listener over a credentials file and, when asked, a serving
// store in the same temporary folder, with libcurl browsers that keep their own cookies and
// a capture of the site's log lines.

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "accounts/accounts.h"
#include "admin_site_client.h"
#include "admin/admin.h"
#include "crypto/password.h"
#include "serve/http/server.h"
#include "serve/state.h"
#include "support/temp_dir.h"

namespace ostrel::test {

using PageReply = SiteReply;
using PageBrowser = SiteBrowser;

// The value of one field of a Location's query, decoded.
inline std::optional<std::string> query_value(const std::string& location, std::string_view name) {
    auto q = location.find('?');
    if (q == std::string::npos) return std::nullopt;
    for (auto& [k, v] : admin::split_form(std::string_view(location).substr(q + 1)))
        if (k == name) return v;
    return std::nullopt;
}

struct AccountsSite {
    TempDir dir;
    fs::path conf = dir / "ostrel-store.conf";
    fs::path home = dir / "home";
    fs::path credentials = dir / "accounts.json";
    admin::AdminStatePtr state;
    std::shared_ptr<serve::ServeState> serving;
    std::ostringstream log;
    std::unique_ptr<SiteListener> listener;

    // `tune` changes the start-up settings before the state is made (mail, the store's address).
    explicit AccountsSite(bool with_store = true, const std::function<void(config::EffectiveSettings&)>& tune = {}) {
        write_text(credentials, R"({"credentials": []})");
        auto phc = crypto::hash_password("correct horse");
        EXPECT_TRUE(phc);
        write_text(conf, "[admin]\nlisten = \"127.0.0.1:8000\"\nuser = \"admin\"\npassword_phc = \"" + *phc + "\"\n");
        config::EffectiveSettings s;
        s.serve.root = dir.path();
        s.serve.accounts = credentials;
        s.serve.plain_http = true;
        s.admin = config::AdminSettings{};
        if (tune) tune(s);
        fs::create_directories(home);
        state = admin::new_admin_state(s, conf, home);
        if (with_store) {
            auto accounts = accounts::load_accounts(credentials);
            EXPECT_TRUE(accounts);
            auto registry = open_registry(dir.path(), false, SystemClock::instance());
            EXPECT_TRUE(registry);
            serving = std::make_shared<serve::ServeState>(s.serve, ChunkStore(dir.path(), false), std::move(*registry),
                                                          std::shared_ptr<accounts::Accounts>(std::move(*accounts)),
                                                          new_activity(4), std::nullopt, RetentionPolicy{}, false);
            admin::attach_serving_store(*state, serving);
        }
        spdlog::drop("ostrel_store::admin");
        auto logger = std::make_shared<spdlog::logger>("ostrel_store::admin",
                                                       std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);

        state->settings.admin->listen.port = 0;
        listener = std::make_unique<SiteListener>(admin::admin_router(state));
    }
    ~AccountsSite() {
        listener.reset();
        spdlog::drop("ostrel_store::admin");
    }
    [[nodiscard]] std::string base() const { return listener->base(); }

    // A browser signed in to the page.
    std::unique_ptr<PageBrowser> browser() {
        auto b = std::make_unique<PageBrowser>(base());
        auto r = b->post("/login", "user=admin&password=correct+horse");
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(r.location, "/");
        return b;
    }
    std::string enroll(const std::string& account, const std::string& label) {
        auto out = serving->registry->enroll_device(account, label, std::nullopt, std::nullopt);
        EXPECT_TRUE(out);
        return std::get<Enrolled>(*out).device_id;
    }
    // Adds an account straight into the file, and has the serving store read it again.
    void add(const std::string& name, const std::string& password = "password1") {
        auto added = accounts::add_password_account(credentials, name, password, "", std::nullopt);
        EXPECT_TRUE(added) << added.error().message();
        if (serving) (void)serving->accounts->reload_accounts();
    }
};

}  // namespace ostrel::test
