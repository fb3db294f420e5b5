// The client API over a real listener on 127.0.0.1 in the store's own layers, with libcurl as
// the client: every row over plain HTTP/1.1 and over TLS with HTTP/2.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "api_fixture.h"
#include "crypto/crypto.h"
#include "pack/pack.h"
#include "store/chunks.h"
#include "support/faulty_files.h"
#include "support/packs.h"
#include "serve/http/server.h"
#include "serve/listener.h"
#include "tls/tls.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The router in the serve run's layers (request trace, size explainer, a body limit of
// 1 MiB), served plain or over TLS with a certificate made by the store's own code.
class ApiListener {
public:
    ApiListener(ApiWorld& w, bool tls, std::uint64_t max_pack_mb = 1) : rt_(http::Runtime::make(2, 8)) {
        http::Handler handler = serve::client_layers(w.router, max_pack_mb, http::Layer(api::body_limit_answer));
        std::shared_ptr<http::TlsConfig> config;
        if (tls) {
            auto made = tls::make_own_certificate(w.dir / "tls-test", {"localhost", "127.0.0.1"});
            EXPECT_TRUE(made) << made.error().message();
            auto c = http::TlsConfig::from_pem(read_text(made->certificate), read_text(made->key));
            EXPECT_TRUE(c) << c.error().message();
            config = *c;
        }
        auto bound = http::Server::bind(*rt_, "127.0.0.1:0");
        EXPECT_TRUE(bound) << bound.error().message();
        server_ = std::move(*bound);
        base_ = (tls ? "https://" : "http://") + server_->local_address();
        rt_->post([this, handler = std::move(handler), config] {
            http::start(server_->serve(handler, config),
                        [this](std::optional<Result<void>>, std::exception_ptr) { done_ = true; });
        });
    }
    ~ApiListener() {
        server_->stop();
        if (!wait_until([&] { return done_.load(); })) {
            server_->close_open();
            wait_until([&] { return done_.load(); });
        }
        rt_->shut_down();
    }
    [[nodiscard]] const std::string& base() const { return base_; }

private:
    std::unique_ptr<http::Runtime> rt_;
    std::unique_ptr<http::Server> server_;
    std::string base_;
    std::atomic<bool> done_{false};
};

struct Reply {
    long status = 0;
    long version = 0;
    std::string headers;  // as received, lower-cased names
    std::string body;
    std::string error;
    [[nodiscard]] std::optional<std::string> header(const std::string& name) const {
        std::string lower;
        for (char c : headers) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto at = lower.find("\n" + name + ":");
        if (at == std::string::npos) return std::nullopt;
        auto start = at + name.size() + 2;
        auto end = headers.find('\r', start);
        std::string v = headers.substr(start, end - start);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
    }
};

size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

Reply send(const std::string& url, bool h2, const std::string& method, const http::Headers& headers,
           const std::optional<std::string>& body) {
    Reply r;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    if (body && std::none_of(headers.begin(), headers.end(), [](auto& h) { return h.first == "content-type"; }))
        list = curl_slist_append(list, "Content-Type:");  // curl's own form type would be a JSON refusal too
    for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &r.version);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return r;
}

struct Row {
    std::string name;
    std::string method;
    std::string path;
    http::Headers headers;
    std::optional<std::string> body;
    int status;
    std::optional<std::string> want_body;  // none: not compared
    http::Headers want_headers = {};
};

const std::string k422 = "Failed to deserialize the JSON body into the target type: ";

std::vector<Row> rows(ApiWorld& w) {
    const http::Headers json = {{"content-type", "application/json"}};
    // A second computer of ann's, replaced by a third.
    auto [desk, desk_credential] = w.enroll("ann", "desk");
    auto replaced = w.state->registry->enroll_device("ann", "desk 2", std::nullopt, std::string_view(desk));
    EXPECT_TRUE(replaced);
    const std::string by = replaced ? std::get<Enrolled>(*replaced).device_id : "";
    return {
        {"replaced computer", "GET", "/v1/whoami", {{"authorization", "Bearer " + desk_credential}}, std::nullopt, 410,
         "this machine (" + desk + ") was replaced by " + by +
             " and may no longer write here. If it has been repaired, enroll it again.",
         {{"x-ostrel-gone", "replaced"}, {"content-type", "text/plain; charset=utf-8"}}},
        {"suspended account", "GET", "/v1/devices", basic("sue", "tok-sue"), std::nullopt, 403,
         "this account is suspended by whoever runs the store.  Nothing on it can back up or restore until they "
         "reinstate it; nothing of it has been removed."},
        {"enrollment token as bearer", "GET", "/v1/whoami", {{"authorization", "Bearer tok-ann"}}, std::nullopt, 401,
         "that is an account credential, which needs the account name with it.  Sign in with the email address the "
         "account was made under as well."},
        {"wrong provisioning key", "GET", "/v1/provision/accounts", {{"authorization", "Bearer nope"}}, std::nullopt,
         401, "that is not this store's provisioning key"},
        {"ping", "GET", "/v1/ping", {}, std::nullopt, 200, "ostrel-store",
         {{"content-type", "text/plain; charset=utf-8"}}},
        {"no route", "GET", "/v1/nothing", {}, std::nullopt, 404, ""},
        {"no such method", "DELETE", "/v1/ping", {}, std::nullopt, 405, ""},
        {"no credential", "GET", "/v1/whoami", {}, std::nullopt, 401, "no credential presented"},
        {"enrol-only sign-in", "GET", "/v1/account/key", basic("ann", "tok-ann"), std::nullopt, 403,
         "this credential may enroll a machine and nothing else. Enroll first, then use the credential the store "
         "issues."},
        {"too old", "GET", "/v1/whoami", w.computer("1.0.18"), std::nullopt, 426, std::nullopt,
         {{"x-ostrel-needs", "1.0.19"}}},
        {"not JSON", "POST", "/v1/devices/self/mail", w.computer(), R"({"mode":"off"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"malformed", "POST", "/v1/devices/self/mail", json, R"({"mode":"off",})", 400,
         "Failed to parse the request body as JSON: ?: trailing comma at line 1 column 15"},
        {"not the record", "POST", "/v1/devices/self/mail", json, R"({"mode":"often"})", 422,
         k422 + "mode: unknown variant `often`, expected one of `off`, `quiet`, `every` at line 1 column 15"},
        {"readable body, then the guard", "POST", "/v1/chunks/missing", json, R"({"hashes":[]})", 401,
         "no credential presented"},
        {"over the size limit", "POST", "/v1/packs", {{"content-type", "application/octet-stream"}},
         std::string(1'048'577, 'x'), 413,
         "what was sent (1048577 bytes) is larger than this store accepts at once; see max_pack_mb"},
        {"just within the limit", "POST", "/v1/sets/s1/snapshots", {}, std::string(1'048'576, 'x'), 401,
         "no credential presented"},
        {"whoami", "GET", "/v1/whoami", w.computer(), std::nullopt, 200, std::nullopt,
         {{"content-type", "application/json"}}},
    };
}

void run_rows(ApiWorld& w, const ApiListener& l, bool h2) {
    for (const auto& row : rows(w)) {
        SCOPED_TRACE(row.name + (h2 ? " over HTTP/2" : " over HTTP/1.1"));
        auto r = send(l.base() + row.path, h2, row.method, row.headers, row.body);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.version, h2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
        EXPECT_EQ(r.status, row.status) << r.body;
        if (row.want_body) {
            EXPECT_EQ(r.body, *row.want_body);
        }
        EXPECT_EQ(r.header("server").value_or("(none)"), "ostrel-store/0.2.22") << r.headers;
        for (const auto& [k, v] : row.want_headers) EXPECT_EQ(r.header(k).value_or("(none)"), v) << k;
    }

    HealthReport kept{"ok", std::nullopt, "0.2.22", 5, 1'766'000'000, {}, {"all well"}};
    w.state->activity->keep_health(kept);
    auto health = send(l.base() + "/v1/health", h2, "GET", {}, std::nullopt);
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body,
              R"({"status":"ok","version":"0.2.22","uptime_seconds":5,"checked":1766000000,"problems":[],)"
              R"("notes":["all well"]})");

    (void)w.state->activity->note_root_reachable(false);
    auto no_root = send(l.base() + "/v1/whoami", h2, "GET", w.computer(), std::nullopt);
    EXPECT_EQ(no_root.status, 503);
    EXPECT_EQ(no_root.header("retry-after").value_or(""), "30");
    EXPECT_TRUE(no_root.body.starts_with("this store cannot reach its disk right now, and has not been able to since "))
        << no_root.body;
    (void)w.state->activity->note_root_reachable(true);

    api::set_stopping();
    auto away = send(l.base() + "/v1/health", h2, "GET", {}, std::nullopt);
    EXPECT_EQ(away.status, 503);
    EXPECT_EQ(away.body, "The store is stopping for a moment and will be back.  Come back in a minute.");
    EXPECT_EQ(away.header("retry-after").value_or(""), "60");
    EXPECT_EQ(away.header("x-ostrel-stopping").value_or(""), "1");
    EXPECT_EQ(away.header("server").value_or(""), "ostrel-store/0.2.22");
    EXPECT_EQ(send(l.base() + "/v1/ping?probe=1", h2, "GET", {}, std::nullopt).status, 200);
    api::clear_stopping();

    serve::moving_flag = true;
    auto moving = send(l.base() + "/v1/nothing", h2, "GET", {}, std::nullopt);
    EXPECT_EQ(moving.status, 503);
    EXPECT_EQ(moving.header("x-ostrel-maintenance").value_or(""), "1");
    EXPECT_EQ(moving.header("retry-after").value_or(""), "60");
    EXPECT_EQ(send(l.base() + "/v1/ping", h2, "GET", {}, std::nullopt).status, 200);
    serve::moving_flag = false;
    EXPECT_TRUE(wait_until([] { return serve::requests_in_flight.load() == 0; }));
}

// Each 413 names the limit that refused it: a record from a sender not yet known stops at
// 1 MiB, anything at max_pack_mb; a computer's credential may make a record longer, and only
// once the store has checked it.
TEST(ApiListener, EachBodyIsHeldToItsLimitAndTheRefusalNamesIt) {
    ApiWorld w;
    const http::Headers json = {{"content-type", "application/json"}};
    http::Headers signed_in_json = json;
    for (auto& h : w.computer()) signed_in_json.push_back(h);
    http::Headers stranger = json;
    stranger.emplace_back("authorization", "Bearer not-a-credential-of-this-store");
    const std::string record =
        "what was sent (1048577 bytes) is larger than the 1048576 bytes this store takes before it knows who sends "
        "it; a signed-in computer may send more";
    const std::string pack_mb =
        "what was sent (4194305 bytes) is larger than this store accepts at once; see max_pack_mb";
    const Row cases[] = {
        {"an enrolment", "POST", "/v1/enroll", json, std::string(1'048'577, ' '), 413, record},
        {"a run", "POST", "/v1/sets/s1/snapshots", {}, std::string(1'048'577, ' '), 413, record},
        {"a record at its limit", "POST", "/v1/enroll", json, std::string(1'048'576, ' '), 400, std::nullopt},
        {"a pack", "POST", "/v1/packs", {{"content-type", "application/octet-stream"}}, std::string(3'000'000, 'p'),
         401, "no credential presented"},
    };
    for (bool h2 : {false, true}) {
        ApiListener l(w, h2, 4);
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name + (h2 ? " over HTTP/2" : " over HTTP/1.1"));
            auto r = send(l.base() + row.path, h2, row.method, row.headers, row.body);
            EXPECT_EQ(r.status, row.status) << r.body;
            if (row.want_body) {
                EXPECT_EQ(r.body, *row.want_body);
            }
        }
    }
    // Answers given while a long body is still being sent: over HTTP/1.1, where curl reads them.
    const Row long_cases[] = {
        {"a record over max_pack_mb", "POST", "/v1/chunks/missing", w.computer(), std::string(4'194'305, ' '), 413,
         pack_mb},
        // A computer's record to a route that reads it before the credential: the limit's refusal.
        {"a long record read before its credential", "POST", "/v1/account/mail", signed_in_json,
         std::string(1'048'577, ' '), 413, record},
        // Let past the limit by its Bearer word, refused by the check of the credential, unread.
        {"a long record with a stranger's credential", "POST", "/v1/chunks/missing", stranger,
         std::string(2'000'000, ' '), 401, std::nullopt},
    };
    ApiListener l(w, false, 4);
    for (const auto& row : long_cases) {
        SCOPED_TRACE(row.name);
        LogCatcher log;
        auto r = send(l.base() + row.path, false, row.method, row.headers, row.body);
        EXPECT_EQ(r.status, row.status) << r.body;
        if (row.want_body) {
            EXPECT_EQ(r.body, *row.want_body);
            EXPECT_EQ(log.count("[warning] a request to " + row.path + " of "), 1u);
        }
    }
}

// A first backup asks about every chunk at once: 100,000 hashes (6.6 MB) from a signed-in
// computer are answered, over both protocols; the same list from no one is refused at 1 MiB.
TEST(ApiListener, ASignedInComputerAsksAboutAHundredThousandChunks) {
    ApiWorld w;
    std::string body = R"({"hashes":[)";
    for (int i = 0; i < 100'000; ++i) {
        if (i) body += ',';
        body += '"' + crypto::sha256_hex("chunk " + std::to_string(i)) + '"';
    }
    body += "]}";
    ASSERT_GT(body.size(), 6'600'000u);
    http::Headers headers = w.computer();
    headers.emplace_back("content-type", "application/json");
    for (bool h2 : {false, true}) {
        SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
        ApiListener l(w, h2, 16);
        auto r = send(l.base() + "/v1/chunks/missing", h2, "POST", headers, body);
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
        EXPECT_EQ(std::count(r.body.begin(), r.body.end(), ','), 99'999);
        if (h2) continue;  // an answer given mid-upload over HTTP/2 is another matter
        auto anonymous = send(l.base() + "/v1/chunks/missing", h2, "POST", {{"content-type", "application/json"}}, body);
        EXPECT_EQ(anonymous.status, 413);
        EXPECT_NE(anonymous.body.find("1048576 bytes this store takes before it knows who sends it"), std::string::npos)
            << anonymous.body;
    }
}

// A backup client on libcurl (Debian's 7.88) sees why its large upload was refused while it
// was still sending it: a credential the store does not know, and a pack past max_pack_mb.
TEST(ApiListener, ThePacksRefusalWhileCurlStillUploadsReachesIt) {
    ApiWorld w;
    const std::string pack(32 << 20, 'p');
    const http::Headers octets = {{"content-type", "application/octet-stream"}};
    http::Headers stale = octets;
    stale.emplace_back("authorization", "Bearer 0123456789abcdef0123456789abcdef");
    http::Headers signed_in = octets;
    for (auto& h : w.computer()) signed_in.push_back(h);
    for (bool h2 : {true, false}) {
        ApiListener roomy(w, true, 64);
        ApiListener small(w, true, 16);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(h2 ? "HTTP/2" : "HTTP/1.1") + " round " + std::to_string(round));
            auto unknown = send(roomy.base() + "/v1/packs", h2, "POST", stale, pack);
            EXPECT_EQ(unknown.error, "");
            EXPECT_EQ(unknown.status, 401) << unknown.body;
            auto over = send(small.base() + "/v1/packs", h2, "POST", signed_in, pack);
            EXPECT_EQ(over.error, "");
            EXPECT_EQ(over.status, 413) << over.body;
        }
    }
}

TEST(ApiListener, PlainHttp11) {
    ApiWorld w;
    ApiListener l(w, false);
    run_rows(w, l, false);
}

TEST(ApiListener, TlsHttp2) {
    ApiWorld w;
    ApiListener l(w, true);
    run_rows(w, l, true);
}

// A chunk is answered with the bytes read and checked, or refused before any of them: a read
// of its pack that fails, at any read of the answer's, is a 503, never a 200 cut short. A
// chunk that finds no room to be held is refused as a busy store, and served once there is.
TEST(ApiListener, AChunkIsAnsweredWithTheBytesCheckedOrNotAtAll) {
    ApiWorld w;
    std::mt19937_64 rng(7);
    std::string chunk(700'000, '\0');
    for (auto& c : chunk) c = static_cast<char>(rng());
    auto account = w.state->chunk_store.open_account("ann");
    ASSERT_TRUE(account) << account.error().message();
    auto pack = parse_pack(pack_body({chunk}));
    ASSERT_TRUE(pack);
    ASSERT_TRUE(store_pack(**account, *pack, std::nullopt));
    const std::string url = "/v1/chunks/" + crypto::sha256_hex(chunk);
    http::Headers as_ann;
    for (const auto& [k, v] : w.computer()) as_ann.emplace_back(k, v);

    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "HTTP/2" : "HTTP/1.1");
        ApiListener l(w, tls);
        FaultyFiles faults(w.dir / "holding");
        FaultyFiles::Use use(faults);
        int failed = 0;
        for (int nth = 1; nth <= 8; ++nth) {
            SCOPED_TRACE(nth);
            faults.arm(FaultyFiles::Call::Read, nth);
            Reply r = send(l.base() + url, tls, "GET", as_ann, std::nullopt);
            const bool hit = faults.hit();
            faults.disarm();
            forget_open_packs_under(w.dir.path());
            EXPECT_TRUE(r.error.empty()) << r.error;
            if (r.status == 200) {
                EXPECT_TRUE(r.body == chunk) << r.body.size() << " bytes";
                EXPECT_FALSE(hit);
            } else {
                ++failed;
                EXPECT_EQ(r.status, 503);
                EXPECT_TRUE(r.body.starts_with("this store cannot reach its disk right now (")) << r.body;
            }
        }
        EXPECT_GT(failed, 0);
    }

    ApiListener l(w, false);
    auto taken = w.state->chunk_answers.try_take(w.state->chunk_answers.available() - chunk.size() + 1);
    ASSERT_TRUE(taken);
    Reply busy = send(l.base() + url, false, "GET", as_ann, std::nullopt);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "this store is busy; try again shortly");
    taken.reset();
    Reply served = send(l.base() + url, false, "GET", as_ann, std::nullopt);
    EXPECT_EQ(served.status, 200);
    EXPECT_TRUE(served.body == chunk);
    EXPECT_TRUE(wait_until([&] { return w.state->chunk_answers.available() == serve::kChunkAnswerBytes; }));
}

}  // namespace
}  // namespace ostrel::test
