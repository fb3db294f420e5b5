#pragma once
// A running store's client API on a real listener on 127.0.0.1, and a libcurl client for it:
// the world of the client API tests (accounts "ann", "sue", "old"; provisioning key
// "prov-key") with a home folder of its own, served over plain HTTP/1.1.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "serve/http/server.h"

namespace ostrel::test {

// What a store is started with, besides the fixture's accounts.
struct RestOptions {
    bool provisioning = true;
    bool hosted = false;
    bool clients_may_self_update = false;
    bool accounts_file = true;  // false: credentials in memory only
    std::string more_credentials = {};  // entries of the credentials list after the fixture's, each led by ","
    std::uint64_t uploads = 16;
};

struct Reply {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string error;

    [[nodiscard]] std::string header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (k == name) return v;
        return {};
    }
    [[nodiscard]] bool has_header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (k == name) return true;
        return false;
    }
};

inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class RestStore {
public:
    TempDir dir;
    ManualClock clock{1'766'000'000};
    std::shared_ptr<serve::ServeState> state;
    std::string ann_device, ann_credential;

    explicit RestStore(RestOptions o = {}) {
        write_text(dir / "accounts.json", R"({"credentials": [
            {"account": "ann", "token_sha256": ")" + crypto::sha256_hex("tok-ann") + R"(", "quota_bytes": 1000},
            {"account": "sue", "token_sha256": ")" + crypto::sha256_hex("tok-sue") + R"(", "status": "suspended"},
            {"account": "old", "token_sha256": ")" + crypto::sha256_hex("tok-old") + R"(", "expires": "2020-01-31"}
        )" + o.more_credentials + "]}");
        auto loaded = accounts::load_accounts(dir / "accounts.json");
        EXPECT_TRUE(loaded) << loaded.error().message();
        std::shared_ptr<accounts::Accounts> accounts = std::move(*loaded);
        if (!o.accounts_file)
            accounts = std::make_shared<accounts::Accounts>(std::filesystem::path(), *accounts->current_credentials(),
                                                            std::nullopt);
        std::filesystem::create_directories(dir / "home");
        config::ServeSettings s;
        s.root = dir.path();
        s.accounts = dir / "accounts.json";
        s.home = dir / "home";
        s.hosted = o.hosted;
        s.uploads = o.uploads;
        s.clients_may_self_update = o.clients_may_self_update;
        if (o.provisioning) s.provisioning_key_sha256 = crypto::sha256_hex("prov-key");
        auto registry = open_registry(dir.path(), false, clock);
        EXPECT_TRUE(registry) << registry.error().message();
        state = std::make_shared<serve::ServeState>(s, ChunkStore(dir.path(), false), std::move(*registry), accounts,
                                                    new_activity(4, clock), std::nullopt, RetentionPolicy{}, false);
        rt_ = http::Runtime::make(2, 8);
        auto bound = http::Server::bind(*rt_, "127.0.0.1:0");
        EXPECT_TRUE(bound) << bound.error().message();
        server_ = std::move(*bound);
        rt_->post([this, handler = api::api_router(state)] {
            http::start(server_->serve(handler, nullptr),
                        [this](std::optional<Result<void>>, std::exception_ptr) { done_ = true; });
        });
        auto [id, credential] = enroll("ann", "laptop");
        ann_device = id;
        ann_credential = credential;
    }
    ~RestStore() {
        server_->stop();
        if (!wait_until([&] { return done_.load(); })) {
            server_->close_open();
            wait_until([&] { return done_.load(); });
        }
        rt_->shut_down();
    }
    RestStore(const RestStore&) = delete;
    RestStore& operator=(const RestStore&) = delete;

    std::pair<std::string, std::string> enroll(const std::string& account, const std::string& label,
                                               std::optional<std::string> group = std::nullopt) {
        auto out = state->registry->enroll_device(account, label, group, std::nullopt);
        EXPECT_TRUE(out) << out.error().message();
        const auto& e = std::get<Enrolled>(*out);
        return {e.device_id, e.credential};
    }
    [[nodiscard]] std::filesystem::path releases() const { return dir / "home" / "releases"; }
    [[nodiscard]] int port() const {
        const std::string a = server_->local_address();
        return std::stoi(a.substr(a.rfind(':') + 1));
    }

    // One request over a new connection, from `from` (a local address such as 127.0.0.2) when
    // given. Headers are "name: value" lines.
    Reply request(const std::string& method, const std::string& path, std::vector<std::string> headers = {},
                  std::optional<std::string> body = std::nullopt, const std::string& from = {}) {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
        CURL* h = curl_easy_init();
        Reply r;
        std::string url = "http://" + server_->local_address() + path;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
        if (!from.empty()) curl_easy_setopt(h, CURLOPT_INTERFACE, from.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &collect_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
        if (body) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
            headers.emplace_back("content-type: application/json");
        }
        if (method != "GET" && method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (method == "POST" && !body) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
        }
        curl_slist* list = nullptr;
        headers.emplace_back("Expect:");
        for (const auto& hd : headers) list = curl_slist_append(list, hd.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
        CURLcode rc = curl_easy_perform(h);
        if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
        curl_slist_free_all(list);
        curl_easy_cleanup(h);
        return r;
    }

    // The headers of a computer's Bearer credential and its client version.
    static std::vector<std::string> as_computer(const std::string& credential, const std::string& version = "1.0.19") {
        return {"Authorization: Bearer " + credential, "x-ostrel-version: " + version};
    }
    static std::vector<std::string> as_account(const std::string& name, const std::string& secret) {
        return {"Authorization: Basic " + base64(name + ":" + secret)};
    }
    std::vector<std::string> ann() const { return as_computer(ann_credential); }

private:
    static size_t collect(char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    }
    static size_t collect_header(char* data, size_t size, size_t n, void* out) {
        std::string line(data, size * n);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = text_lower(line.substr(0, colon));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
            static_cast<std::vector<std::pair<std::string, std::string>>*>(out)->emplace_back(name, value);
        }
        return size * n;
    }
    static std::string text_lower(std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    std::unique_ptr<http::Runtime> rt_;
    std::unique_ptr<http::Server> server_;
    std::atomic<bool> done_{false};
};

}  // namespace ostrel::test
