// Hostile callers: a flood of wrong passwords costs its sender alone, and nothing a caller
// sends can forge a log line or make one refusal two records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "api_rest_listener.h"
#include "crypto/crypto.h"
#include "crypto/password.h"
#include "support/packs.h"
#include "support/raw_post.h"
#include "serve/listener.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

bool has_raw_control(std::string_view line) {
    return std::any_of(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r' || c == '\x1b'; });
}

TEST(HostileCallers, ALabelCannotForgeALogLine) {
    ApiWorld w;
    LogCatcher log;
    http::Headers h = basic("ann", "tok-ann");
    h.emplace_back("content-type", "application/json");
    auto r = w.call("POST", "/v1/enroll", h,
                    R"({"label": "pc\nERROR ostrel_store::serve: forged\r\u001b[31mred"})");
    ASSERT_EQ(r.status, 200) << r.body;
    bool seen = false;
    for (const auto& line : log.lines()) {
        EXPECT_FALSE(has_raw_control(line)) << line;
        if (line.find(R"("pc\nERROR ostrel_store::serve: forged\r\u{1b}[31mred" ()") != std::string::npos) seen = true;
    }
    EXPECT_TRUE(seen) << ::testing::PrintToString(log.lines());
}

TEST(HostileCallers, ARefusedSignInIsOneInfoRecordWithTheAddressAndTheName) {
    ApiWorld w;
    struct Case {
        std::string name;
        std::string peer;
        std::string want;
    };
    // From two addresses: a second refusal like the first from one address waits for its summary.
    const std::vector<Case> cases = {
        {"ann", "192.0.2.44:51000", "[info] a sign-in as ann from 192.0.2.44 was refused"},
        {"eve\nERROR api forged", "192.0.2.45:51000",
         R"([info] a sign-in as "eve\nERROR api forged" from 192.0.2.45 was refused)"},
    };
    for (const auto& c : cases) {
        LogCatcher log;
        http::Request req = make_request("GET", "/v1/devices", basic(c.name, "the secret tried"));
        req.peer = c.peer;
        auto r = w.call(std::move(req));
        EXPECT_EQ(r.status, 401);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);  // this record and the answer's DEBUG one
        EXPECT_EQ(lines[0], c.want);
        for (const auto& line : lines) EXPECT_EQ(line.find("the secret tried"), std::string::npos) << line;
    }
}

TEST(HostileCallers, ABusyRefusalIsOneErrorRecord) {
    ApiWorld w;
    http::Handler layers = serve::client_layers(w.router, 1, http::Layer(api::body_limit_answer));
    auto one = w.state->accounts->try_password_permit();
    auto two = w.state->accounts->try_password_permit();
    LogCatcher api_log("ostrel_store::api"), serve_log("ostrel_store::serve");
    http::Request req = make_request("GET", "/v1/devices", basic("ann", "a password"));
    auto r = http::run_inline(layers(req));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(api_log.count("[error] 503 Service Unavailable busy signing other computers in."), 1u);
    EXPECT_EQ(api_log.count("[error]") + serve_log.count("[error]"), 1u)
        << ::testing::PrintToString(api_log.lines()) << ::testing::PrintToString(serve_log.lines());
}

// Sixteen clients on one address send wrong passwords as fast as they are answered. Another
// client's pings are answered at once, and a right password from another address gets in.
TEST(HostileCallers, AFloodOfWrongPasswordsCostsOnlyItsSender) {
    auto phc = crypto::hash_password("correct horse");
    ASSERT_TRUE(phc) << phc.error();
    RestOptions o;
    o.more_credentials = R"(, {"account": "pat", "password_phc": ")" + *phc + "\"}";
    RestStore store(o);

    std::atomic<bool> stop{false};
    std::atomic<int> refused{0}, waiting{0}, other{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 16; ++i)
        flood.emplace_back([&] {
            while (!stop) {
                auto r = store.request("GET", "/v1/devices", RestStore::as_account("pat", "wrong guess"));
                if (r.status == 401) ++refused;
                else if (r.status == 429 && !r.header("retry-after").empty()) ++waiting;
                else ++other;
            }
        });
    // Past its free refusals the address waits between checks.
    ASSERT_TRUE(wait_until([&] { return refused > int(accounts::SignInPenalties::kFreeRefusals); }, 120s));

    std::vector<std::chrono::steady_clock::duration> pings;
    for (int i = 0; i < 40; ++i) {
        auto began = std::chrono::steady_clock::now();
        auto r = store.request("GET", "/v1/ping");
        pings.push_back(std::chrono::steady_clock::now() - began);
        EXPECT_EQ(r.status, 200) << r.error;
    }
    auto right = store.request("GET", "/v1/devices", RestStore::as_account("pat", "correct horse"), std::nullopt,
                               "127.0.0.2");
    stop = true;
    for (auto& t : flood) t.join();

    EXPECT_EQ(right.status, 200) << right.error << right.body;
    EXPECT_GT(waiting, 0);
    EXPECT_EQ(other, 0);
    // Each refusal was a hash; after the first few the address waits, and its tries cost nothing.
    EXPECT_LE(refused, 12);
    std::sort(pings.begin(), pings.end());
    // Generous: without the penalty and the jobs, pings took seconds behind the hashes.
    EXPECT_LT(pings[pings.size() / 2], 500ms);
}

// Guesses spread over many addresses, at one account: the account soon waits for addresses it
// does not know, so few passwords are checked, while the computer that signed in to it before
// gets in every time, and so does another account's.
TEST(HostileCallers, GuessesSpreadOverManyAddressesLeaveTheAccountsOwnAddressIn) {
    auto bob = crypto::hash_password("bob's own");
    auto pat = crypto::hash_password("pat's own");
    ASSERT_TRUE(bob && pat);
    RestOptions o;
    o.more_credentials = R"(, {"account": "bob", "password_phc": ")" + *bob + R"("}, {"account": "pat", "password_phc": ")" +
                         *pat + "\"}";
    RestStore store(o);
    auto enrol = [&](const std::string& who, const std::string& password, const std::string& from) {
        return store.request("POST", "/v1/enroll", RestStore::as_account(who, password), R"({"label": "pc"})", from);
    };
    ASSERT_EQ(enrol("bob", "bob's own", "127.0.0.2").status, 200);
    ASSERT_EQ(enrol("pat", "pat's own", "127.0.0.3").status, 200);

    std::atomic<bool> stop{false};
    std::atomic<int> refused{0}, waiting{0}, busy{0}, other{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 12; ++i)
        flood.emplace_back([&, i] {
            for (int n = 0; !stop; ++n) {
                const std::string from = "127.0." + std::to_string(10 + i) + "." + std::to_string(1 + n % 50);
                auto r = store.request("GET", "/v1/devices", RestStore::as_account("bob", "guess"), std::nullopt, from);
                if (r.status == 401) ++refused;
                else if (r.status == 429) ++waiting;
                else if (r.status == 503) ++busy;
                else ++other;
            }
        });
    ASSERT_TRUE(wait_until([&] { return waiting > 50; }, 60s));
    int bob_in = 0, pat_in = 0;
    const int tries = 20;
    std::string seen;
    // At a person's pace: a busy answer is given at once, and twenty of them in a row would all
    // fall in the moment the flood's checks already under way take to end.
    for (int i = 0; i < tries; ++i, std::this_thread::sleep_for(250ms)) {
        auto b = enrol("bob", "bob's own", "127.0.0.2");
        auto p = enrol("pat", "pat's own", "127.0.0.3");
        if (b.status == 200) ++bob_in;
        else seen += std::to_string(b.status) + " " + b.body + "\n";
        if (p.status == 200) ++pat_in;
        else seen += std::to_string(p.status) + " " + p.body + "\n";
    }
    stop = true;
    for (auto& t : flood) t.join();
    EXPECT_GE(bob_in, tries * 95 / 100) << seen.substr(0, 400);
    EXPECT_GE(pat_in, tries * 95 / 100) << seen.substr(0, 400);
    EXPECT_EQ(other, 0);
    // Past the account's free refusals each check waits out a doubling pause.
    EXPECT_LE(refused, 40) << "waiting " << waiting << " busy " << busy;
}

// One account's right password buys no guesses at another's: four wrong for bob and one right
// for mallory, over and over, soon waits.
TEST(HostileCallers, ARightPasswordForOneAccountDoesNotClearGuessesAtAnother) {
    auto bob = crypto::hash_password("bob's own");
    auto mallory = crypto::hash_password("mallory's own");
    ASSERT_TRUE(bob && mallory);
    RestOptions o;
    o.more_credentials = R"(, {"account": "bob", "password_phc": ")" + *bob +
                         R"("}, {"account": "mallory", "password_phc": ")" + *mallory + "\"}";
    RestStore store(o);
    int checked = 0;
    long last = 0;
    for (int round = 0; round < 6 && last != 429; ++round) {
        for (int i = 0; i < 4 && last != 429; ++i) {
            last = store.request("GET", "/v1/devices", RestStore::as_account("bob", "guess"), std::nullopt, "127.0.0.7")
                       .status;
            if (last == 401) ++checked;
        }
        if (last != 429)
            last = store.request("GET", "/v1/devices", RestStore::as_account("mallory", "mallory's own"), std::nullopt,
                                 "127.0.0.7")
                       .status;
    }
    EXPECT_EQ(last, 429);
    EXPECT_LE(checked, static_cast<int>(accounts::SignInPenalties::kFreeRefusals) + 1);
}

// A pack upload that declares its length and sends only a few bytes of it.
std::unique_ptr<SilentPeer> trickling_pack(int port, const std::string& credential) {
    return std::make_unique<SilentPeer>(port, "127.0.0.1",
                                        "POST /v1/packs HTTP/1.1\r\nHost: store\r\nAuthorization: Bearer " +
                                            credential +
                                            "\r\nx-ostrel-version: 1.0.19\r\nContent-Type: "
                                            "application/octet-stream\r\nContent-Length: 4000000\r\n\r\n" +
                                            std::string(5000, 'p'));
}

// One account's slow uploads hold at most half the uploads permits, so another account's
// pack is stored while they run; one computer of an account with several holds one place
// fewer than the account's share, so the account's other computers get in beside it; and once
// the slow uploads have brought nothing for a while, they give their permits back without
// waiting for their end.
TEST(HostileCallers, SlowPacksLeaveRoomForAnotherAccountAndTheAccountsOtherComputer) {
    RestOptions o;
    o.uploads = 4;
    o.more_credentials = R"(, {"account": "bob", "token_sha256": ")" + crypto::sha256_hex("tok-bob") + "\"}";
    RestStore store(o);
    store.state->pack_pace = {std::chrono::milliseconds(1500), 512 * 1024};
    auto [bob_device, bob_credential] = store.enroll("bob", "desk");
    auto [ann_second, ann_second_credential] = store.enroll("ann", "phone");
    std::vector<std::unique_ptr<SilentPeer>> slow;
    // Bob's only computer may hold the whole share of 2; a third is told the account's is taken.
    for (int i = 0; i < 2; ++i) slow.push_back(trickling_pack(store.port(), bob_credential));
    ASSERT_TRUE(wait_until([&] { return store.state->uploads_semaphore.available() == 2; }));
    auto third = store.request("POST", "/v1/packs", RestStore::as_computer(bob_credential), test::pack_body({"bob's"}));
    EXPECT_EQ(third.status, 503);
    EXPECT_EQ(third.body, "this account has 2 uploads in flight already, which is its share of this store; try again "
                          "shortly");
    EXPECT_EQ(third.header("retry-after"), "10");
    // Their pace is judged by the store's clock.
    store.clock.advance(2s);
    ASSERT_TRUE(wait_until([&] { return store.state->uploads_semaphore.available() == 4; }, 20s));
    EXPECT_EQ(store.state->uploads_by_account.held("bob"), 0u);

    // Ann's laptop holds all it may, one; her phone's pack and Bob's are stored beside it.
    slow.push_back(trickling_pack(store.port(), store.ann_credential));
    ASSERT_TRUE(wait_until([&] { return store.state->uploads_semaphore.available() == 3; }));
    auto laptop = store.request("POST", "/v1/packs", store.ann(), test::pack_body({"ann's second"}));
    EXPECT_EQ(laptop.status, 503);
    EXPECT_EQ(laptop.body, "this computer has 1 upload in flight already, which is its share of this account's "
                           "places; try again shortly");
    EXPECT_EQ(laptop.header("retry-after"), "10");
    auto phone = store.request("POST", "/v1/packs", RestStore::as_computer(ann_second_credential),
                               test::pack_body({"ann's phone"}));
    EXPECT_EQ(phone.status, 200) << phone.body;
    auto bob = store.request("POST", "/v1/packs", RestStore::as_computer(bob_credential), test::pack_body({"bob's"}));
    EXPECT_EQ(bob.status, 200) << bob.body;
    // Too slow to keep its place: the permit comes back while the connection stays open.
    store.clock.advance(2s);
    ASSERT_TRUE(wait_until([&] { return store.state->uploads_semaphore.available() == 4; }, 20s));
    EXPECT_EQ(store.state->uploads_by_account.held("ann"), 0u);
    EXPECT_EQ(store.state->uploads_by_computer.held(store.ann_device), 0u);
    auto again = store.request("POST", "/v1/packs", store.ann(), test::pack_body({"ann's second"}));
    EXPECT_EQ(again.status, 200) << again.body;
}

// Guesses from a fresh address each, at one account: once the account waits they get no
// checks, and the owner signing in from a new address, trying again as told, gets in.
TEST(HostileCallers, GuessesFromFreshAddressesLeaveTheOwnerANewAddress) {
    auto bob = crypto::hash_password("bob's own");
    ASSERT_TRUE(bob);
    RestOptions o;
    o.more_credentials = R"(, {"account": "bob", "password_phc": ")" + *bob + "\"}";
    RestStore store(o);
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0}, waiting{0};
    std::atomic<int> next{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 4; ++i)
        flood.emplace_back([&] {
            while (!stop) {
                const int n = next++;
                const std::string from = "127.3." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250);
                auto r = store.request("GET", "/v1/devices", RestStore::as_account("bob", "guess"), std::nullopt, from);
                if (r.status == 401) ++refused;
                else if (r.status == 429) ++waiting;
            }
        });
    ASSERT_TRUE(wait_until([&] { return waiting > 20; }, 60s));
    const int checked_before = refused;
    Reply in;
    for (int i = 0; i < 20 && in.status != 200; ++i, std::this_thread::sleep_for(500ms)) {
        in = store.request("POST", "/v1/enroll", RestStore::as_account("bob", "bob's own"), R"({"label": "new pc"})",
                           "127.0.0.9");
        if (in.status != 200) {
            EXPECT_EQ(in.status, 429) << in.body;
        }
    }
    stop = true;
    for (auto& t : flood) t.join();
    EXPECT_EQ(in.status, 200) << in.body;
    EXPECT_LE(refused, static_cast<int>(accounts::SignInPenalties::kAccountFreeRefusals) + 3);
    EXPECT_LE(refused - checked_before, 2) << "waiting " << waiting;
}

}  // namespace
}  // namespace ostrel::test
