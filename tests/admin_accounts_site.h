#pragma once
// The settings page on a real listener over a credentials file and, when asked, a serving
// store in the same temporary folder, with libcurl browsers that keep their own cookies and
// a capture of the site's log lines.

#include <curl/curl.h>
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
#include "admin/admin.h"
#include "crypto/password.h"
#include "serve/http/server.h"
#include "serve/state.h"
#include "support/temp_dir.h"

namespace ostrel::test {

struct PageReply {
    long status = 0;
    std::string body;
    std::string location;
};

// The value of one field of a Location's query, decoded.
inline std::optional<std::string> query_value(const std::string& location, std::string_view name) {
    auto q = location.find('?');
    if (q == std::string::npos) return std::nullopt;
    for (auto& [k, v] : admin::split_form(std::string_view(location).substr(q + 1)))
        if (k == name) return v;
    return std::nullopt;
}

class PageBrowser {
public:
    explicit PageBrowser(std::string base) : base_(std::move(base)) {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
        h_ = curl_easy_init();
        curl_easy_setopt(h_, CURLOPT_COOKIEFILE, "");
    }
    ~PageBrowser() { curl_easy_cleanup(h_); }
    PageBrowser(const PageBrowser&) = delete;

    PageReply get(const std::string& path) { return go(path, std::nullopt); }
    PageReply post(const std::string& path, const std::string& body) { return go(path, body); }

    // A form value encoded as a browser sends it.
    std::string enc(std::string_view v) {
        char* e = curl_easy_escape(h_, v.data(), static_cast<int>(v.size()));
        std::string out(e);
        curl_free(e);
        return out;
    }

private:
    static std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    }
    static std::size_t header(char* data, std::size_t size, std::size_t n, void* out) {
        std::string line(data, size * n);
        if (line.size() > 9 && (line.starts_with("location:") || line.starts_with("Location:"))) {
            std::string v = line.substr(9);
            while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            *static_cast<std::string*>(out) = v;
        }
        return size * n;
    }
    PageReply go(const std::string& path, std::optional<std::string> body) {
        PageReply r;
        curl_easy_setopt(h_, CURLOPT_URL, (base_ + path).c_str());
        curl_easy_setopt(h_, CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
        curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &header);
        curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r.location);
        curl_slist* list = nullptr;
        if (body) {
            list = curl_slist_append(list, ("Origin: " + base_).c_str());
            curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body->c_str());
            curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
        } else {
            curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
        }
        curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
        CURLcode rc = curl_easy_perform(h_);
        EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
        curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
        curl_easy_setopt(h_, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(list);
        return r;
    }
    std::string base_;
    CURL* h_;
};

struct AccountsSite {
    TempDir dir;
    fs::path conf = dir / "ostrel-store.conf";
    fs::path home = dir / "home";
    fs::path credentials = dir / "accounts.json";
    admin::AdminStatePtr state;
    std::shared_ptr<serve::ServeState> serving;
    std::ostringstream log;
    std::unique_ptr<http::Runtime> rt = http::Runtime::make(2, 8);
    std::unique_ptr<http::Server> server;
    std::atomic<bool> done{false};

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

        auto bound = http::Server::bind(*rt, "127.0.0.1:0");
        EXPECT_TRUE(bound);
        server = std::move(*bound);
        state->settings.admin->listen.port = 0;
        auto handler = admin::admin_router(state);
        rt->post([this, handler] {
            http::start(server->serve(handler, nullptr),
                        [this](std::optional<Result<void>>, std::exception_ptr) { done = true; });
        });
    }
    ~AccountsSite() {
        server->stop();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!done) server->close_open();
        rt->shut_down();
        spdlog::drop("ostrel_store::admin");
    }
    [[nodiscard]] std::string base() const { return "http://" + server->local_address(); }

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
