// The provisioning API through a real listener and libcurl: the key check, accounts made,
// read, changed and removed in the credentials file, and signing in with them at once.

#include "api_rest_listener.h"

#include <gtest/gtest.h>

#include <thread>

#include "json/json.h"
#include "notify/notifier.h"

namespace ostrel::test {
namespace {

// Sends provisioning requests to a running store and follows each change to where it must show:
// the answer, the accounts file, the log, the notifications and a sign-in made straight
// afterwards. The parse and member helpers turn a JSON answer into plain text, so that most checks
// are one line. Within a test the steps build on each other, since an account made or changed
// early is counted or read again later. The expected totals rest on the fixture's three accounts,
// ann, sue and old.
const std::vector<std::string> kKey = {"Authorization: Bearer prov-key"};

// A body that does not parse is recorded as a failure without stopping the test, and the caller
// gets a default value to go on with.
json::Value parse(const Reply& r) {
    auto v = json::read<json::Value>(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value{};
}

// Flattens one member to text so that values of different types can be compared alike: a quota of
// 5 gives "5" and false gives "false". An absent member and a null one stay apart, as "<absent>"
// and "null", because several routes answer null on purpose. A value of another type, such as an
// array, gives "?".
std::string member(const Reply& r, std::string_view key) {
    auto v = parse(r);
    const auto* m = v.find(key);
    if (!m) return "<absent>";
    if (m->is_null()) return "null";
    if (const auto* s = m->as_string()) return *s;
    if (auto n = m->as_u64()) return std::to_string(*n);
    if (const auto* b = m->as_bool()) return *b ? "true" : "false";
    return "?";
}

TEST(ApiRestProvision, TheKeyCheckOnEveryRoute) {
    // The three stores differ in one point each: the first has no key set, the second has a key
    // and an accounts file, the third has a key but holds its credentials in memory.
    RestStore none({.provisioning = false});
    RestStore keyed;
    RestStore in_memory({.accounts_file = false});
    LogCatcher log;
    struct Case {
        RestStore* store;
        std::vector<std::string> headers;
        long status;
        std::string body;
    };
    // The rows separate a header that is no Bearer credential from one with the wrong key. The
    // scheme is matched with its capital, so "bearer" is malformed, and so is a Bearer header
    // holding nothing but blanks. The last row has the right key and still fails, since there is
    // no file to write.
    const std::vector<Case> cases = {
        {&none, kKey, 404,
         "this store serves no provisioning API: no key is set.  \"ostrel-store config provisioning-key\" makes "
         "one."},
        {&keyed, {}, 401, "the provisioning API takes its key as a Bearer credential"},
        {&keyed, {"Authorization: bearer prov-key"}, 401, "the provisioning API takes its key as a Bearer credential"},
        {&keyed, {"Authorization: Basic " + base64("a:b")}, 401,
         "the provisioning API takes its key as a Bearer credential"},
        {&keyed, {"Authorization: Bearer    "}, 401, "the provisioning API takes its key as a Bearer credential"},
        {&keyed, {"Authorization: Bearer prov-kez"}, 401, "that is not this store's provisioning key"},
        {&in_memory, kKey, 503, "this store was started from credentials in memory and has no accounts file to write"},
    };
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "/v1/provision/accounts"},
        {"GET", "/v1/provision/accounts/ann"},
        {"PATCH", "/v1/provision/accounts/ann"},
        {"DELETE", "/v1/provision/accounts/ann"},
        {"POST", "/v1/provision/accounts"},
    };
    for (const auto& c : cases)
        for (const auto& [method, path] : routes) {
            // POST and PATCH need a well-formed body here, because a broken one is answered 400
            // before the key is considered, and that would hide the status under test. Seven rows
            // over five routes make 35 requests, of which the five with the wrong key are logged.
            std::optional<std::string> body;
            if (method == "POST") body = R"({"name":"x@shop.org","token":true})";
            if (method == "PATCH") body = "{}";
            auto r = c.store->request(method, path, c.headers, body);
            EXPECT_EQ(r.status, c.status) << method << " " << path << " " << c.body;
            EXPECT_EQ(r.body, c.body) << method << " " << path;
        }
    // One WARN for each request with a wrong key, none for a malformed header.
    EXPECT_EQ(log.count("[warning] the provisioning API was asked for with a key that is not this store's"), 5u);
    // Blanks and tabs around the key are passed over; a body that is not JSON is refused first.
    EXPECT_EQ(keyed.request("GET", "/v1/provision/accounts", {"Authorization: Bearer \t prov-key \t"}).status, 200);
    EXPECT_EQ(none.request("POST", "/v1/provision/accounts", {}, "{").status, 400);
}

TEST(ApiRestProvision, AProvisionedAccountSignsInAtOnce) {
    RestStore w;
    LogCatcher log;
    auto made = w.request("POST", "/v1/provision/accounts", kKey, R"({"name":"Kim@Shop.org","token":true})");
    ASSERT_EQ(made.status, 201) << made.body;
    std::string token = member(made, "token");
    // 64 hex digits stand for 32 bytes, and the next check holds them to lower case.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::string id = member(made, "id");
    EXPECT_EQ(member(made, "name"), "Kim@Shop.org");
    EXPECT_EQ(log.count("[info] Kim@Shop.org was added through the provisioning API, filed under " + id), 1u);
    // The list is not tied to this store and has the newest entry first, so it is read right after
    // the create, before another event can take the front.
    auto told = notify::recent_notifications();
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.front().event, notify::NotifyEvent::account_added);
    EXPECT_EQ(told.front().title, "Kim@Shop.org");
    EXPECT_EQ(told.front().detail, "Kim@Shop.org was added through the provisioning API, filed under " + id + ".");
    // Neither the log nor the notification carries the token.
    EXPECT_EQ(told.front().detail.find(token), std::string::npos);
    // The fixture brings three credentials and Kim's token is the fourth.
    EXPECT_EQ(log.count("[info] the accounts file was written through the provisioning API, and 4 credential(s) now "
                        "apply"),
              1u);
    // The token is never kept: the file holds its hash.
    EXPECT_EQ(read_text(w.dir / "accounts.json").find(token), std::string::npos);

    // Signing in with the token just answered shows that the running store took up the new file
    // without a restart. The list is empty because this account has enrolled no computer.
    EXPECT_EQ(w.request("GET", "/v1/devices", RestStore::as_account("Kim@Shop.org", token)).body, "[]");

    auto with_password =
        w.request("POST", "/v1/provision/accounts", kKey, R"({"name":"lee","password":"correct horse"})");
    ASSERT_EQ(with_password.status, 201);
    // The whole body is compared, which also shows that no token is answered when a password was
    // given. A plain word serves as its own id.
    EXPECT_EQ(with_password.body, R"({"name":"lee","id":"lee"})");
    EXPECT_EQ(w.request("GET", "/v1/devices", RestStore::as_account("lee", "correct horse")).status, 200);

    // Read back by its id, or by its name in other capitals; the token shows as a count only.
    for (const std::string& who : {id, std::string("kim@shop.org")}) {
        auto got = w.request("GET", "/v1/provision/accounts/" + who, kKey);
        EXPECT_EQ(got.status, 200) << who;
        // Comparing the body as one string fixes the order of the members as well as their values,
        // so a member added to the answer has to be added here.
        EXPECT_EQ(got.body, R"({"name":"Kim@Shop.org","id":")" + id +
                                R"(","note":"","passwords":0,"tokens":1,"quota_bytes":null,"expires":null,)"
                                R"("suspended":false,"max_computers":null,"standing":"open","used_bytes":0,"computers":0})")
            << who;
    }
    // Other capitals find an account named by an email address, as above, but not one named by a
    // plain word: lee exists and LEE does not.
    EXPECT_EQ(w.request("GET", "/v1/provision/accounts/LEE", kKey).body, "there is no account called LEE here");
    // Creating the account, and even signing in to it, makes no directory for it under accounts.
    EXPECT_FALSE(std::filesystem::exists(w.dir / "accounts" / id));
}

TEST(ApiRestProvision, CreateRefusalsAndPlans) {
    RestStore own;
    RestStore hosted({.hosted = true});
    // This account is there for the 409 row, which asks for the same address in other capitals,
    // and it is the fourth in the list counted at the end.
    ASSERT_EQ(own.request("POST", "/v1/provision/accounts", kKey, R"({"name":"Zed@Shop.org","token":true})").status,
              201);
    struct Case {
        RestStore* store;
        std::string body;
        long status;
        std::string text;
    };
    // A blank expires on the hosted store counts as not given, so that row gets the same text as
    // the one without a plan. "next week" is given but is no day, so it is refused as well, here
    // by status alone.
    const std::vector<Case> cases = {
        {&own, R"({"name":"a"})", 400,
         "give a password, or token: true for an enrollment token made here and answered once"},
        {&own, R"({"name":"a","password":"long enough","token":true})", 400, "a password or token: true, not both"},
        {&own, R"({"name":"a","password":""})", 400, "a password of at least 8 characters, please"},
        {&own, R"({"name":"  ","token":true})", 400, "an account needs a name - an email address, or a word"},
        {&own, R"({"name":"a","token":true,"max_computers":0})", 400,
         "a plan allows at least 1 computer; \"unlimited\" is any number"},
        {&own, R"({"name":"zed@shop.org","token":true})", 409,
         "zed@shop.org is already an account here (as Zed@Shop.org).  set-password changes its password; remove "
         "takes it away."},
        {&hosted, R"({"name":"b","token":true})", 400,
         "every account on a hosted store has a plan: give quota_bytes (0 for a lapsed plan), expires, or both"},
        {&hosted, R"({"name":"b","token":true,"expires":"   "})", 400,
         "every account on a hosted store has a plan: give quota_bytes (0 for a lapsed plan), expires, or both"},
        {&hosted, R"({"name":"b","token":true,"expires":"next week"})", 400, ""},
    };
    for (const auto& c : cases) {
        auto r = c.store->request("POST", "/v1/provision/accounts", kKey, c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
        if (!c.text.empty()) {
            EXPECT_EQ(r.body, c.text) << c.body;
        }
    }

    // A quota of 0 satisfies the hosted store's demand for a plan, although the account then
    // stands as lapsed.
    ASSERT_EQ(hosted.request("POST", "/v1/provision/accounts", kKey, R"({"name":"c","token":true,"quota_bytes":0})")
                  .status,
              201);
    EXPECT_EQ(member(hosted.request("GET", "/v1/provision/accounts/c", kKey), "standing"), "lapsed");
    // The word None also counts as giving expires, so the create passes, and the account reads
    // back with no end day.
    ASSERT_EQ(hosted.request("POST", "/v1/provision/accounts", kKey, R"({"name":"d","token":true,"expires":"None"})")
                  .status,
              201);
    EXPECT_EQ(member(hosted.request("GET", "/v1/provision/accounts/d", kKey), "expires"), "null");
    // The fixture's accounts: suspended stands first, an ended plan next.
    EXPECT_EQ(member(own.request("GET", "/v1/provision/accounts/sue", kKey), "standing"), "suspended");
    EXPECT_EQ(member(own.request("GET", "/v1/provision/accounts/old", kKey), "standing"), "expired");
    auto list = parse(own.request("GET", "/v1/provision/accounts", kKey));
    ASSERT_EQ(list.as_array()->size(), 4u);
    EXPECT_EQ(*list.as_array()->front().find("name")->as_string(), "ann");
    EXPECT_EQ(list.as_array()->front().find("computers")->as_u64(), 1u);
}

// Two creates at once both land: each edit holds the credentials file's lock from its
// reading to its rename.
TEST(ApiRestProvision, CreatesAtOnceAllLand) {
    RestStore w;
    std::vector<std::thread> threads;
    // The threads add to this side by side, so it has to be atomic. Each thread takes its own copy
    // of i, as the loop changes the original while they run.
    std::atomic<int> made{0};
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] {
            auto r = w.request("POST", "/v1/provision/accounts", kKey,
                               R"({"name":"user)" + std::to_string(i) + R"(@shop.org","token":true})");
            if (r.status == 201) ++made;
        });
    // The threads use w and made by reference, so they are joined before either is read or goes
    // out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(made.load(), 6);
    // Three fixture accounts and six new ones make nine. This is the check that finds a lost edit:
    // a create could be answered 201 and still be overwritten by another that had read the older
    // file.
    EXPECT_EQ(parse(w.request("GET", "/v1/provision/accounts", kKey)).as_array()->size(), 9u);
}

TEST(ApiRestProvision, ChangesMemberByMemberAndRemoval) {
    RestStore w;
    LogCatcher log;
    auto patch = [&](const std::string& who, const std::string& body) {
        return w.request("PATCH", "/v1/provision/accounts/" + who, kKey, body);
    };
    EXPECT_EQ(patch("nobody", "{}").body, "there is no account called nobody here");
    // An empty object changes nothing and answers with the account as it stands, here with the
    // fixture's quota of 1000.
    EXPECT_EQ(member(patch("ann", "{}"), "quota_bytes"), "1000");
    EXPECT_EQ(member(patch("ann", R"({"quota_bytes":0})"), "standing"), "lapsed");
    // Null takes the quota away, which differs from 0: no limit set reads as null, while 0 makes
    // the plan lapsed.
    EXPECT_EQ(member(patch("ann", R"({"quota_bytes":null})"), "quota_bytes"), "null");
    EXPECT_EQ(member(patch("ann", R"({"note":"  gold  "})"), "note"), "gold");
    // For the note, null means "not given" and leaves it alone; a blank text, as in the next step,
    // is what clears it.
    EXPECT_EQ(member(patch("ann", R"({"note":null})"), "note"), "gold");
    EXPECT_EQ(member(patch("ann", R"({"note":"   "})"), "note"), "");
    EXPECT_EQ(member(patch("ann", R"({"expires":"2099-01-01"})"), "expires"), "2099-01-01");
    EXPECT_EQ(member(patch("ann", R"({"expires":"None"})"), "expires"), "null");
    auto bad_day = patch("ann", R"({"expires":"next week"})");
    EXPECT_EQ(bad_day.status, 400);
    EXPECT_TRUE(bad_day.body.starts_with("expires ")) << bad_day.body;
    // Eight changes to ann were accepted so far, the empty object and the null note among them.
    // The refused day and the account that does not exist add no line.
    EXPECT_EQ(log.count("[info] ann was changed through the provisioning API"), 8u);

    // A plan ending today stands until midnight UTC (the store's clock reads 2025-12-17 19:33:20).
    EXPECT_EQ(member(patch("ann", R"({"expires":"2025-12-17","quota_bytes":1000})"), "standing"), "open");
    // From 19:33:20 to midnight is 4 h 26 min 40 s, or 16,000 s. One second less stops the clock
    // at 23:59:59, with the plan still open, and the next second ends it.
    w.clock.advance(std::chrono::seconds(16'000 - 1));
    EXPECT_EQ(member(w.request("GET", "/v1/provision/accounts/ann", kKey), "standing"), "open");
    w.clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(member(w.request("GET", "/v1/provision/accounts/ann", kKey), "standing"), "expired");
    // Null removes the end day, as None did above.
    ASSERT_EQ(patch("ann", R"({"expires":null})").status, 200);

    // Each member is its own edit: those before a refused one stay written.
    auto refused = patch("ann", R"({"quota_bytes":5,"suspended":true,"max_computers":0,"password":"long enough"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "a plan allows at least 1 computer; \"unlimited\" is any number");
    auto now = w.request("GET", "/v1/provision/accounts/ann", kKey);
    EXPECT_EQ(member(now, "quota_bytes"), "5");
    EXPECT_EQ(member(now, "standing"), "suspended");
    EXPECT_EQ(member(now, "passwords"), "0");
    EXPECT_EQ(patch("ann", R"({"suspended":false,"password":"short"})").body,
              "a password of at least 8 characters, please");
    EXPECT_EQ(member(w.request("GET", "/v1/provision/accounts/ann", kKey), "suspended"), "false");
    ASSERT_EQ(patch("ann", R"({"password":"a good password"})").status, 200);
    // The store reloaded the file: the new password signs in at once.
    EXPECT_EQ(w.request("GET", "/v1/devices", RestStore::as_account("ann", "a good password")).status, 200);

    auto removed = w.request("DELETE", "/v1/provision/accounts/ann", kKey);
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body, R"({"name":"ann","id":"ann"})");
    EXPECT_EQ(log.count("[info] ann's credentials were removed through the provisioning API; what it stored is kept"),
              1u);
    // The name is gone at once, so a second removal finds no account.
    EXPECT_EQ(w.request("DELETE", "/v1/provision/accounts/ann", kKey).body, "there is no account called ann here");
    EXPECT_EQ(w.request("GET", "/v1/devices", RestStore::as_account("ann", "a good password")).status, 401);
    // Its computers keep their rows.
    auto rows = w.state->registry->account_devices("ann");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
}

}  // namespace
}  // namespace ostrel::test
