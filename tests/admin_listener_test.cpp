// The settings page through a real listener on 127.0.0.1, with libcurl as the browser.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "admin_fixture.h"
#include "serve/http/server.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class Listener {
public:
    explicit Listener(http::Handler handler) : rt_(http::Runtime::make(2, 8)) {
        auto bound = http::Server::bind(*rt_, "127.0.0.1:0");
        EXPECT_TRUE(bound);
        server_ = std::move(*bound);
        rt_->post([this, handler = std::move(handler)] {
            http::start(server_->serve(handler, nullptr),
                        [this](std::optional<Result<void>>, std::exception_ptr) { done_ = true; });
        });
    }
    ~Listener() {
        server_->stop();
        if (!wait_until([&] { return done_.load(); }, 5s)) server_->close_open();
        wait_until([&] { return done_.load(); }, 5s);
        rt_->shut_down();
    }
    [[nodiscard]] std::string base() const { return "http://" + server_->local_address(); }

private:
    std::unique_ptr<http::Runtime> rt_;
    std::unique_ptr<http::Server> server_;
    std::atomic<bool> done_{false};
};

struct Reply {
    long status = 0;
    std::string body;
    std::vector<std::string> headers;  // as sent, lower-cased names
    [[nodiscard]] std::string header(const std::string& name) const {
        for (const auto& h : headers)
            if (h.starts_with(name + ":")) return h.substr(name.size() + 2);
        return {};
    }
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* out) {
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto colon = line.find(':');
    if (colon != std::string::npos)
        for (std::size_t i = 0; i < colon; ++i) line[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
    static_cast<std::vector<std::string>*>(out)->push_back(line);
    return size * n;
}

// One browser: a curl handle with its own cookie jar, sending the site's Origin on a POST.
class Browser {
public:
    explicit Browser(std::string base) : base_(std::move(base)) {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
        h_ = curl_easy_init();
        curl_easy_setopt(h_, CURLOPT_COOKIEFILE, "");
    }
    ~Browser() { curl_easy_cleanup(h_); }

    Reply get(const std::string& path) { return go("GET", path, std::nullopt, {}); }
    Reply post(const std::string& path, const std::string& body, std::vector<std::string> extra = {}) {
        return go("POST", path, body, std::move(extra));
    }
    Reply go(const std::string& method, const std::string& path, std::optional<std::string> body,
             std::vector<std::string> extra) {
        Reply r;
        curl_easy_setopt(h_, CURLOPT_URL, (base_ + path).c_str());
        curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(h_, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
        curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &collect_header);
        curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r.headers);
        curl_slist* list = nullptr;
        bool origin_given = false;
        for (const auto& e : extra) {
            list = curl_slist_append(list, e.c_str());
            if (e.starts_with("Origin:")) origin_given = true;
        }
        if (method == "POST") {
            if (!origin_given) list = curl_slist_append(list, ("Origin: " + base_).c_str());
            curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body->c_str());
            curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
        } else {
            curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
        CURLcode rc = curl_easy_perform(h_);
        EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
        curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
        curl_easy_setopt(h_, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(list);
        return r;
    }

private:
    std::string base_;
    CURL* h_;
};

std::string setup_code(const test::AdminSite& site) {
    std::string text = test::read_text(site.home / "setup-code.txt");
    return text.substr(0, 9);
}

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
    EXPECT_EQ(done.header("location"), "/settings?saved=1&restart=0");
    std::string cookie = done.header("set-cookie");
    EXPECT_TRUE(cookie.starts_with("ostrel_store_session=")) << cookie;
    EXPECT_TRUE(cookie.ends_with("; Path=/; HttpOnly; SameSite=Strict")) << cookie;

    auto dash = browser.get("/");
    EXPECT_EQ(dash.status, 200);
    EXPECT_EQ(dash.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(dash.body.find("Signed in as <b>me</b>"), std::string::npos);

    auto out = browser.post("/logout", "");
    EXPECT_EQ(out.header("set-cookie"), "ostrel_store_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    EXPECT_EQ(browser.get("/").header("location"), "/login");

    auto wrong = browser.post("/login", "user=me&password=nope");
    EXPECT_EQ(wrong.header("location"), "/login?error=That+is+not+the+name+and+password+of+this+page.");
    EXPECT_EQ(browser.post("/login", "user=ME&password=12345678").header("location"), "/");
    EXPECT_EQ(browser.get("/").status, 200);
}

TEST(AdminListener, EmptyAnswersAndRefusals) {
    test::AdminSite site;
    Listener listener(site.router);
    Browser browser(listener.base());
    auto missing = browser.get("/nothing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");
    auto wrong = browser.go("DELETE", "/login", std::nullopt, {});
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.body, "");
    auto foreign = browser.post("/logout", "", {"Origin: http://127.0.0.1:1"});
    EXPECT_EQ(foreign.status, 403);
    auto named = browser.go("GET", "/", std::nullopt, {"Host: evil.example"});
    EXPECT_EQ(named.status, 403);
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
    site.sign_in("admin", "correct horse");
    Listener listener(site.router);
    std::atomic<bool> started{false}, wrong_done{false};
    std::thread guesser([&] {
        Browser b(listener.base());
        started = true;
        auto r = b.post("/login", "user=admin&password=wrong");
        EXPECT_EQ(r.header("location"), "/login?error=That+is+not+the+name+and+password+of+this+page.");
        wrong_done = true;
    });
    ASSERT_TRUE(wait_until([&] { return started && !site.state->sign_in_permit.free(); }));
    ASSERT_TRUE(wait_until([&] { return site.state->sign_in_permit.free(); }));
    Browser operator_(listener.base());
    auto r = operator_.post("/login", "user=admin&password=correct+horse");
    EXPECT_FALSE(wrong_done.load());
    EXPECT_EQ(r.header("location"), "/");
    guesser.join();
}

}  // namespace
}  // namespace ostrel
