// The serve run in this process, with stand-ins for the pieces above it: the settings
// page on loopback only, a restart asked while the root is waited for and while serving, the
// start of service in its order; and the stop signal on its own.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "notify/notify.h"
#include "serve/serve.h"
#include "serve/stop.h"
#include "serve_fixture.h"
#include "support/temp_dir.h"

namespace ostrel::serve {
namespace {

using namespace std::chrono_literals;

// Runs the whole serve run inside the test process and checks what it does through its log lines,
// its HTTP answers and the calls its pieces receive. A test builds its inputs from the fixture,
// starts the run on a second thread, waits for a log line to learn how far it has got, then asks
// for a stop through the page control and joins. Listening ports are asked for as 0, so real
// addresses are read back from the log or the bound-address callback. The last two tests use the
// stop signal without a serve run.
struct ServeLog : test::LogCatcher {
    ServeLog() : LogCatcher("ostrel_store::serve") {}
};

// A curl write callback: the data has no terminating zero, so its length is passed on, and
// returning any other count than the bytes given would make curl fail the transfer.
size_t append(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// The body of a plain GET, or the error's words.
std::string fetch(const std::string& url) {
    CURL* h = curl_easy_init();
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // The option is read as a long through a variadic call, hence the L.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    // An HTTP error status still counts as CURLE_OK here, so a 404 gives its body, while a refused
    // connection gives text starting with "failed", which the restart test looks for.
    return rc == CURLE_OK ? body : std::string("failed: ") + curl_easy_strerror(rc);
}

// The text lives in the closure and not in the coroutine, so the handler has to outlive each task
// it hands out.
http::Handler answering(std::string text) {
    return [text](http::Request&) -> http::Task<http::Response> { co_return http::Response::text(200, text); };
}

// The settings page's stop requests, as the admin site would hold them.
struct PageControl {
    std::mutex lock;
    std::function<void(bool, std::string)> asked;
    // Written by the test's thread and read by the serve run through restart_asked, hence atomic.
    std::atomic<bool> restart{false};
    void ask(bool restart_wanted) {
        // Set before the callback is called, so a run woken by it already finds the right answer
        // in restart_asked.
        restart = restart_wanted;
        std::function<void(bool, std::string)> f;
        {
            // The callback is copied under the lock and called after it is let go, so one that
            // comes back to the page cannot deadlock.
            std::lock_guard g(lock);
            f = asked;
        }
        // A fatal assertion returns from this function alone; it keeps an empty function from
        // being called, which would throw.
        ASSERT_TRUE(f);
        f(restart_wanted, "the settings page");
    }
};

// A piece that notes what the serve run asks of it.
template <class Base>
class Noting : public Base {
public:
    std::string name;
    // Does nothing by default, so a test that has no interest in the order of calls need not set
    // it.
    std::function<void(std::string)> note = [](std::string) {};
    // Kept so that a test can compare the states given to different pieces; it also keeps the
    // state alive after the run has ended.
    std::shared_ptr<ServeState> attached;
    void attach(const std::shared_ptr<ServeState>& state) override {
        attached = state;
        note("attach " + name);
    }
    void begin_service(const ServeState&) override { note("begin " + name); }
    std::vector<http::Task<void>> tasks(const std::shared_ptr<ServeState>&) override {
        note("tasks " + name);
        return {};
    }
};

// The settings page answering one text, its stop requests held by a PageControl.
class FakePage final : public Noting<SettingsPage> {
public:
    FakePage(PageControl& page, text::SocketAddr address) : page_(page), where(std::move(address)) { name = "page"; }
    // Read from the field at each call, so a test may change the address after inputs() has made
    // the page, as long as the run has not begun.
    text::SocketAddr address() const override { return where; }
    http::Handler router() override { return answering("the settings page"); }
    void watch_stop_asked(std::function<void(bool, std::string)> f) override {
        std::lock_guard g(page_.lock);
        page_.asked = std::move(f);
    }
    bool restart_asked() const override { return page_.restart.load(); }

private:
    PageControl& page_;

public:
    text::SocketAddr where;
};

class FakeClientApi final : public Noting<ClientApi> {
public:
    FakeClientApi() { name = "client api"; }
    http::Handler router(std::shared_ptr<ServeState>) override { return answering("the client router"); }
    http::Handler away_router(std::uint64_t, std::uint32_t) override { return answering("the away answer"); }
    http::Layer body_limit_answer() override {
        return [](http::Request& req, const http::Handler& next) { return next(req); };
    }
};

class ServeStop : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the runtime is made, as curl's global set-up is not thread-safe in every
        // build.
        curl_global_init(CURL_GLOBAL_ALL);
        // One name has capitals and a space and the other is plain, so the start of service can be
        // checked for both; each hash is 64 hex digits, the length of a SHA-256.
        test::write_text(dir / "accounts.json", R"({"credentials": [)"
                                                R"({"account": "Alice Smith", "token_sha256": ")" +
                                                    std::string(64, 'a') + R"("},)"
                                                R"({"account": "bob", "token_sha256": ")" +
                                                    std::string(64, 'b') + R"("}]})");
        runtime = http::Runtime::make(2, 4);
    }
    void TearDown() override { runtime->shut_down(); }

    ServeInputs inputs(fs::path root) {
        config::ServeSettings s;
        s.root = std::move(root);
        s.accounts = dir / "accounts.json";
        s.listen = *text::parse_socket_addr("127.0.0.1:0");
        s.plain_http = true;
        ServeInputs in{*runtime, s, RetentionPolicy{}, StopSource{}, Pieces{}, {}};
        // The fixture and the inputs share this one page, which is how a test can still alter it
        // once the inputs are made.
        settings_page = std::make_shared<FakePage>(page, *text::parse_socket_addr("127.0.0.1:0"));
        in.pieces.settings_page = settings_page;
        return in;
    }
    // Blocks the calling thread until the run ends, so a test that has to act during the run calls
    // this from a thread of its own.
    Result<bool> run(ServeInputs in) { return runtime->block_on(serve_run(std::move(in))); }

    test::TempDir dir;
    ServeLog log;
    PageControl page;
    std::shared_ptr<FakePage> settings_page;
    std::unique_ptr<http::Runtime> runtime;
};

TEST_F(ServeStop, TheSettingsPageIsServedOnLoopbackOnly) {
    struct Case {
        std::string address;
        bool refused;
    };
    const std::vector<Case> cases = {{"0.0.0.0:8485", true}, {"[::2]:8485", true}, {"[::ffff:127.0.0.1]:8485", true}};
    for (const auto& c : cases) {
        ServeInputs in = inputs(dir / "root");
        auto address = text::parse_socket_addr(c.address);
        ASSERT_TRUE(address) << c.address;
        settings_page->where = *address;
        auto r = run(std::move(in));
        ASSERT_FALSE(r) << c.address;
        EXPECT_EQ(r.error().message(), "the settings page is served on loopback only, not " + c.address);
    }
    EXPECT_FALSE(fs::exists(dir / "root"));  // nothing later was started
}

TEST_F(ServeStop, ARestartAskedWhileTheRootIsWaitedFor) {
    // A plain file stands where the root's parent folder would be, so the root stays out of reach
    // for the whole test.
    test::write_text(dir / "file", "x");
    ServeInputs in = inputs(dir / "file" / "root");
    settings_page->where = *text::parse_socket_addr("127.5.5.5:0");
    Result<bool> result = fail("not run");
    // Declared after the inputs and the result it uses by reference, so it is joined before they
    // are destroyed; the result is read only after the join.
    std::jthread serving([&] { result = run(std::move(in)); });
    ASSERT_TRUE(log.wait_for("cannot be reached")) << log.text();
    std::smatch m;
    // The match points into this string, so it needs a named copy, and the address is copied out
    // of the match before the string is assigned again below.
    std::string text = log.text();
    ASSERT_TRUE(std::regex_search(text, m, std::regex("settings page on (http://127\\.5\\.5\\.5:[0-9]+)"))) << text;
    const std::string page_url = m[1].str() + "/";
    EXPECT_EQ(fetch(page_url), "the settings page");  // up while the root is away
    // The computers' port is up too (a run without the client API answers every path not found).
    ASSERT_TRUE(log.wait_for("as plain HTTP, without TLS")) << log.text();
    text = log.text();
    ASSERT_TRUE(std::regex_search(text, m, std::regex("listening on (127\\.0\\.0\\.1:[0-9]+)"))) << text;
    const std::string port_url = "http://" + m[1].str() + "/v1/whoami";
    EXPECT_EQ(fetch(port_url), "not found");

    page.ask(true);
    serving.join();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(*result);
    text = log.text();
    auto asked = text.find("info the settings page asked for the store to be started again\n");
    auto ended = text.find("info asked to stop while waiting for the root\n");
    EXPECT_NE(asked, std::string::npos) << text;
    EXPECT_LT(asked, ended) << text;
    // That word belongs to a run that got as far as serving; this one ended while still waiting
    // for the root.
    EXPECT_EQ(text.find("stopped"), std::string::npos) << text;
    // The settings page and the computers' port stopped taking connections with the stop.
    for (const std::string& url : {page_url, port_url}) {
        // The ports may close a little after the run returns, so each is tried until it refuses or
        // ten seconds have gone by.
        auto end = std::chrono::steady_clock::now() + 10s;
        while (!fetch(url).starts_with("failed") && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(fetch(url).starts_with("failed")) << url;
    }
}

TEST_F(ServeStop, TheStartOfServiceThenARestartFromTheSettingsPage) {
    ServeInputs in = inputs(dir / "root");
    fs::create_directories(dir / "root" / "accounts" / "bob");  // only bob has a folder yet
    // The notes are made on the serving side while this thread reads the list, so both take the
    // lock.
    std::mutex calls_lock;
    std::vector<std::string> calls;
    auto note = [&](std::string what) {
        std::lock_guard g(calls_lock);
        calls.push_back(std::move(what));
    };
    auto other = std::make_shared<Noting<Piece>>();
    other->name = "other";
    auto client_api = std::make_shared<FakeClientApi>();
    other->note = note;
    settings_page->note = note;
    client_api->note = note;
    in.pieces.others = {other};
    in.pieces.client_api = client_api;
    std::string bound;
    // Port 0 is replaced by the one the system picked; the test reads it only after the log has
    // told of serving.
    in.bound_address = [&](const std::string& a) { bound = a; };

    Result<bool> result = fail("not run");
    std::jthread serving([&] { result = run(std::move(in)); });
    ASSERT_TRUE(log.wait_for("as plain HTTP, without TLS")) << log.text();
    // With a client API given, its router answers this path, where the run without one said "not
    // found".
    EXPECT_EQ(fetch("http://" + bound + "/v1/anything"), "the client router");
    {
        std::lock_guard g(calls_lock);
        // Every piece is attached before any begins; the settings page first, the client API last.
        EXPECT_EQ(calls, (std::vector<std::string>{"attach page", "attach other", "attach client api", "begin page",
                                                   "begin other", "begin client api", "tasks page", "tasks other",
                                                   "tasks client api"}));
    }
    // Checked first because two null pointers would also compare equal on the next line.
    ASSERT_TRUE(settings_page->attached);
    EXPECT_EQ(settings_page->attached, client_api->attached);
    EXPECT_FALSE(settings_page->attached->served_certificate);
    const std::string started = "The store started, serving on 127.0.0.1:0 with its root at " + (dir / "root").string() + ".";
    auto recent = notify::recent_notifications();
    // The recent list belongs to the process and may hold other entries, so the one for this run
    // is searched for; its title and text carry the configured port 0, not the bound one.
    EXPECT_TRUE(std::any_of(recent.begin(), recent.end(), [&](const notify::RecentNotification& n) {
        return n.event == notify::NotifyEvent::store_started && n.title == "127.0.0.1:0" && n.detail == started;
    }));
    // The flag is the process's and not the run's, so it is seen clear here before the stop below
    // is seen to set it.
    EXPECT_FALSE(is_stopping());
    std::string text = log.text();
    // "Alice Smith" becomes alice-smith, in lower case with a hyphen for the space, followed by 12
    // hex digits that are matched by pattern only.
    EXPECT_TRUE(std::regex_search(text, std::regex("info account Alice Smith is filed under alice-smith-[0-9a-f]{12}\n")))
        << text;
    EXPECT_EQ(text.find("account bob is filed"), std::string::npos) << text;

    page.ask(true);
    serving.join();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(*result);
    EXPECT_TRUE(is_stopping());  // stays set after the run
    text = log.text();
    EXPECT_NE(text.find("info stopped, to be started again\n"), std::string::npos) << text;
}

TEST(StopSignal, EveryWaiterOnceAndTakenBackOnesNever) {
    StopSignal s;
    int first = 0, forgotten = 0, late = 0;
    s.on_raised([&] { ++first; });
    auto id = s.on_raised([&] { ++forgotten; });
    s.forget(id);
    EXPECT_FALSE(s.raised());
    s.raise();
    // The second raise must call nobody again, so the first counter stays at 1.
    s.raise();
    EXPECT_TRUE(s.raised());
    // Registered after the raise, this one is called at once and not kept for a later raise, so
    // its counter is 1 as well.
    s.on_raised([&] { ++late; });
    EXPECT_EQ(first, 1);
    EXPECT_EQ(forgotten, 0);
    EXPECT_EQ(late, 1);
}

TEST(StopSignal, SleepOrStopOnTheRuntime) {
    auto runtime = http::Runtime::make(1, 2);
    auto signal = std::make_shared<StopSignal>();
    // False means the full 20ms passed with no stop.
    EXPECT_FALSE(runtime->block_on(sleep_or_stop(signal, 20ms)));
    std::thread raiser([signal] {
        std::this_thread::sleep_for(50ms);
        signal->raise();
    });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(runtime->block_on(sleep_or_stop(signal, 60'000ms)));
    // The raise comes after about 50ms and the full sleep is 60s, so anything under 30s shows the
    // sleep was cut short, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    // A thread still joinable when destroyed ends the process; the checks above are non-fatal, so
    // this line is reached even when one fails.
    raiser.join();
    EXPECT_TRUE(runtime->block_on(sleep_or_stop(signal, 60'000ms)));  // already raised
    runtime->shut_down();
}

}  // namespace
}  // namespace ostrel::serve
