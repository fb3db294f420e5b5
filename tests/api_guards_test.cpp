// The credential checks and the client version floor, through the router's routes.
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "notify/notifier.h"
#include "store/account.h"
#include "store/keys.h"
#include "time_words/time_words.h"

namespace ostrel::test {
namespace {

// Sends requests through the ApiWorld fixture and compares the status, body and headers that come
// back. Rows of Case go through check, while some tests call the api::require_ functions directly
// to see the value or error behind an answer. Tests build their own world, so registry and clock
// changes stay within one test. Inside a test the order counts: enrolling, revoking, holding
// permits or moving the clock decides what the later requests are told. A LogCatcher is made ahead
// of the calls whose records it counts.
struct Case {
    std::string name;
    std::string method;
    std::string target;
    http::Headers headers;
    int status;
    std::string body;
    // Defaulted so that a row can stop after its body when it expects no particular headers.
    http::Headers want_headers = {};
};

// The request body is a separate argument because Case holds only the expected answer's body; left
// out, the request is sent without one.
void check(ApiWorld& w, const Case& c, std::optional<std::string> body = std::nullopt) {
    SCOPED_TRACE(c.name);
    auto r = w.call(c.method, c.target, c.headers, body);
    EXPECT_EQ(r.status, c.status);
    // An empty body in a row means "not compared", so a row cannot demand an empty answer. The 200
    // rows use this, and so does the replaced computer's enrolment.
    if (!c.body.empty()) {
        EXPECT_EQ(r.body, c.body);
    }
    // Checked for refusals as well as successes, so an early refusal must carry the server header
    // too. The version is spelled out, so a new store version has to be entered here and in the
    // notification text of the turned-away test.
    EXPECT_EQ(r.header("server").value_or(""), "ostrel-store/0.2.22");
    // A missing header reads as "(none)", which keeps it apart from a header that is present but
    // empty.
    for (const auto& [k, v] : c.want_headers) EXPECT_EQ(r.header(k).value_or("(none)"), v) << k;
}

// Takes the headers by value, so the caller's own set is left as it was.
http::Headers with_json(http::Headers h) {
    h.emplace_back("content-type", "application/json");
    return h;
}

const std::string kEnrollFirst =
    "this credential may enroll a machine and nothing else. Enroll first, then use the credential the store issues.";
const std::string kSuspended =
    "this account is suspended by whoever runs the store.  Nothing on it can back up or restore until they "
    "reinstate it; nothing of it has been removed.";
const std::string kUnreadable =
    "that credential could not be read.  It should be the account name and the credential, separated by a colon, "
    "base64 encoded.";

TEST(ApiGuards, ReadingTheCredential) {
    ApiWorld w;
    auto bearer = [](std::string t) { return http::Headers{{"authorization", "Bearer " + t}}; };
    // The rows climb from nothing usable, through unreadable, to known but of the wrong kind.
    // "Basic" and "Bearer" are matched with their case. The unpadded row has ten characters, not a
    // multiple of four, and is refused as unreadable. An empty secret still has its colon, so it
    // is readable and fails at the sign-in instead. Sue's token on whoami gets the suspension text
    // where ann's gets kEnrollFirst, so suspension is answered ahead of the wrong kind of
    // credential.
    const std::vector<Case> cases = {
        {"none", "GET", "/v1/whoami", {}, 401, "no credential presented"},
        {"short", "GET", "/v1/whoami", {{"authorization", "Basic"}}, 401, "no credential presented"},
        {"lower-case scheme", "GET", "/v1/whoami", {{"authorization", "bearer " + w.ann_credential}}, 401,
         "no credential presented"},
        {"lower-case basic", "GET", "/v1/whoami", {{"authorization", "basic " + base64("ann:tok-ann")}}, 401,
         "no credential presented"},
        {"not base64", "GET", "/v1/whoami", {{"authorization", "Basic ***!"}}, 401, kUnreadable},
        {"unpadded base64", "GET", "/v1/whoami", {{"authorization", "Basic YW5uOnRvaw"}}, 401, kUnreadable},
        {"no colon", "GET", "/v1/whoami", {{"authorization", "Basic " + base64("anntok")}}, 401, kUnreadable},
        {"empty secret goes to the sign-in", "GET", "/v1/whoami", basic("ann", ""), 401,
         "that is not an email address and password this store accepts"},
        {"wrong secret", "GET", "/v1/whoami", basic("ann", "nope"), 401,
         "that is not an email address and password this store accepts"},
        {"account sign-in on a computer route", "GET", "/v1/whoami", basic("ann", "tok-ann"), 403, kEnrollFirst},
        {"trimmed base64", "GET", "/v1/whoami", {{"authorization", "Basic  " + base64("ann:tok-ann") + " "}}, 403,
         kEnrollFirst},
        {"suspended by token", "GET", "/v1/whoami", basic("sue", "tok-sue"), 403, kSuspended},
        {"suspended on enrolment", "GET", "/v1/devices", basic("sue", "tok-sue"), 403, kSuspended},
        {"enrollment token as bearer", "GET", "/v1/whoami", bearer("tok-ann"), 401,
         "that is an account credential, which needs the account name with it.  Sign in with the email address "
         "the account was made under as well."},
        {"unknown bearer", "GET", "/v1/whoami", bearer("ost_0123"), 401, "not a credential this store knows"},
        {"a computer on an account route", "GET", "/v1/devices", w.computer(), 403,
         "enrolling a machine needs the credential a person types, not the one a machine was issued."},
        {"computer route passes to the operation", "GET", "/v1/whoami", w.computer(), 200, ""},
    };
    for (const auto& c : cases) check(w, c);
    // The same credential that whoami refuses with 403 is good for an account route, and yields
    // the account name.
    auto account = api::require_account(basic("ann", "tok-ann"), *w.state);
    ASSERT_TRUE(account) << account.error().message;
    EXPECT_EQ(*account, "ann");
    // Kept out of the table because it needs a request body, which check takes separately.
    check(w, {"enrol with a computer's credential", "POST", "/v1/enroll",
              with_json(w.computer()), 403,
              "enrolling a machine needs the credential a person types, not the one a machine was issued."},
          "{}");
}

TEST(ApiGuards, PasswordChecksAreBoundedNotQueued) {
    ApiWorld w;
    // Two permits are all there are. Both stay in named variables so that the request below finds
    // none left; with a larger limit its password would be checked and the 503 would not come.
    auto one = w.state->accounts->try_password_permit();
    auto two = w.state->accounts->try_password_permit();
    ASSERT_TRUE(one && two);
    auto r = w.call("GET", "/v1/devices", basic("ann", "a password"));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "busy signing other computers in.  Try again in a moment.");
    // The wait is told in the body alone; this 503 has no retry-after, unlike the one for an
    // unreachable root.
    EXPECT_FALSE(r.header("retry-after"));
    // A token signs in without a permit.
    EXPECT_TRUE(api::require_account(basic("ann", "tok-ann"), *w.state));
}

TEST(ApiGuards, ReplacedAndSignedOutComputers) {
    ApiWorld w;
    auto old = w.ann_credential;
    // The last argument names the device being replaced, which is what turns the old credential
    // from valid to gone.
    auto out = w.state->registry->enroll_device("ann", "laptop 2", std::nullopt, std::string_view(w.ann_device));
    ASSERT_TRUE(out);
    // A reference into out, so out has to outlive it. std::get throws if the result holds another
    // alternative than Enrolled.
    const auto& fresh = std::get<Enrolled>(*out);
    check(w, {"replaced", "GET", "/v1/whoami", {{"authorization", "Bearer " + old}}, 410,
              "this machine (" + w.ann_device + ") was replaced by " + fresh.device_id +
                  " and may no longer write here. If it has been repaired, enroll it again.",
              {{"x-ostrel-gone", "replaced"}}});
    // Enrolment answers 403 where whoami answers 410 for the same credential. Only the status is
    // compared, as the body is left empty.
    check(w, {"replaced, on enrolment", "POST", "/v1/enroll",
              {{"authorization", "Bearer " + old}, {"content-type", "application/json"}}, 403, ""},
          "{}");
    // Neither refused request above counts as the replaced computer having been seen.
    EXPECT_FALSE(w.state->activity->since_last_seen(w.ann_device));

    ASSERT_TRUE(w.state->registry->revoke_device_by_operator("ann", fresh.device_id));
    // Read back after the revocation because the expected message quotes the stored time.
    auto row = w.state->registry->find_account_device("ann", fresh.device_id);
    // Three things in turn: the lookup worked, the device was found, and it has a revocation time.
    // The later dereferences rely on all three.
    ASSERT_TRUE(row && *row && (*row)->revoked_at);
    // Same 410 as a replacement; x-ostrel-gone is what tells the two apart without reading the
    // text.
    check(w, {"signed out", "GET", "/v1/whoami", {{"authorization", "Bearer " + fresh.credential}}, 410,
              "this machine (" + fresh.device_id + ") was signed out of the account by whoever runs the store, on " +
                  time_words::stored_time_text(*(*row)->revoked_at) +
                  ", and may no longer write here. Nothing was deleted: to back up here again, sign in again on "
                  "it and choose that it replaces itself.",
              {{"x-ostrel-gone", "revoked"}}});
}

TEST(ApiGuards, RootAwayRefusesBeforeTheCredential) {
    ApiWorld w;
    (void)w.state->activity->note_root_reachable(false);
    // Sent without a credential on purpose: with the root reachable this is a 401, so a 503 proves
    // the root is looked at first.
    auto r = w.call("GET", "/v1/whoami", {});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("retry-after").value_or(""), "30");
    // The time in the middle varies, so only the text before and after it is compared.
    EXPECT_TRUE(r.body.starts_with("this store cannot reach its disk right now, and has not been able to since "))
        << r.body;
    EXPECT_TRUE(r.body.ends_with("; try again shortly"));
    // Provisioning does not look at the root.
    auto p = api::require_provisioning_key({{"authorization", "Bearer prov-key"}}, *w.state);
    ASSERT_TRUE(p) << p.error().message;
    // A good key yields the path of the accounts file.
    EXPECT_EQ(*p, w.dir / "accounts.json");
    EXPECT_EQ(w.call("GET", "/v1/ping").status, 200);
}

TEST(ApiGuards, ProvisioningKey) {
    ApiWorld w;
    LogCatcher log;
    const std::string takes = "the provisioning API takes its key as a Bearer credential";
    const std::vector<Case> cases = {
        {"bare bearer", "GET", "/v1/provision/accounts", {{"authorization", "Bearer"}}, 401, takes},
        {"bearer and blanks", "GET", "/v1/provision/accounts", {{"authorization", "Bearer    "}}, 401, takes},
        {"basic", "GET", "/v1/provision/accounts", basic("ann", "tok-ann"), 401, takes},
        {"wrong key", "DELETE", "/v1/provision/accounts/ann", {{"authorization", "Bearer prov-kez"}}, 401,
         "that is not this store's provisioning key"},
    };
    for (const auto& c : cases) check(w, c);
    // Blanks before the key and a blank and tab after it make no difference.
    EXPECT_TRUE(api::require_provisioning_key({{"authorization", "Bearer   prov-key \t"}}, *w.state))
        << "the key is trimmed before it is hashed";
    // Five calls were made and one record is expected: only "prov-kez" is a key that fails to
    // match. The first three rows are refused for their form, before there is a key to compare,
    // and the last call succeeds.
    EXPECT_EQ(log.count("[warning] the provisioning API was asked for with a key that is not this store's"), 1u);

    // This world has no provisioning key, so a key that works in the other one gets a 404, not a
    // 401.
    ApiWorld none(false);
    check(none, {"no key set", "GET", "/v1/provision/accounts", {{"authorization", "Bearer prov-key"}}, 404,
                 "this store serves no provisioning API: no key is set.  \"ostrel-store config provisioning-key\" "
                 "makes one."});
}

TEST(ApiGuards, PlanAndKey) {
    ApiWorld w;
    // The account's plan has already ended, yet a computer can be enrolled on it and read.
    auto [old_device, old_credential] = w.enroll("old", "desk");
    // A lapsed plan still reads.
    check(w, {"lapsed reads", "GET", "/v1/whoami", {{"authorization", "Bearer " + old_credential}}, 200, ""});
    // Made after the read, so what it holds comes from the refused write.
    LogCatcher log;
    auto refused = api::require_plan(*w.state, "old");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 507);
    EXPECT_EQ(refused.error().message,
              "this account's plan ended on 2020-01-31.  Nothing more is stored until it is renewed; everything "
              "already here stays, and can still be restored.");
    EXPECT_EQ(log.count("[warning] old: its plan ended on 2020-01-31, and a write was refused"), 1u);
    // The refusal leaves three traces, each checked here: a log record, this counter and a
    // notification.
    EXPECT_EQ(w.state->activity->refused_full.load(), 1u);
    auto recent = notify::recent_notifications();
    ASSERT_FALSE(recent.empty());
    EXPECT_EQ(recent.front().event, notify::NotifyEvent::plan_expired);
    EXPECT_EQ(recent.front().title, "old");
    EXPECT_EQ(recent.front().detail,
              "old's plan ended on 2020-01-31, and a backup was refused.  Everything already stored stays readable.");
    EXPECT_TRUE(api::require_plan(*w.state, "ann"));
    // Suspension is refused here as well, with 403 where a lapsed plan gives 507.
    auto sue = api::require_plan(*w.state, "sue");
    ASSERT_FALSE(sue);
    EXPECT_EQ(sue.error().status, 403);

    auto store = w.state->chunk_store.open_account("ann");
    ASSERT_TRUE(store);
    // Until a key is recorded there is nothing to compare with, so whatever the header says is
    // accepted. Recording the key below ends that, so this check has to come first.
    EXPECT_TRUE(api::require_key_id({{"x-ostrel-key-id", "anything"}}, **store)) << "no key recorded yet";
    const std::string key = "0123456789abcdef0123456789abcdef";
    auto recorded = record_key(**store, key);
    ASSERT_TRUE(recorded) << recorded.error().message();
    // Surrounding blanks and letter case are ignored when key ids are compared.
    EXPECT_TRUE(api::require_key_id({{"x-ostrel-key-id", " 0123456789ABCDEF0123456789abcdef "}}, **store));
    auto absent = api::require_key_id({}, **store);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().status, 412);
    EXPECT_EQ(absent.error().message,
              "this account's backups are kept under a key this computer has not unlocked.  Open the account button "
              "and unlock it with the account's passphrase or recovery key.");
    auto other = api::require_key_id({{"x-ostrel-key-id", "Other"}}, **store);
    ASSERT_FALSE(other);
    // The computer's key id is quoted as it was sent, capital letter included, beside the recorded
    // one.
    EXPECT_EQ(other.error().message,
              "this computer holds a different key (Other) from the one this account's backups are kept under "
              "(" + key + ").  Open the account button and unlock the account's own key.");
}

// The {} is filled in by too_old; it is plain text here, not a format call.
const std::string kOld =
    "this store needs Ostrel 1.0.19 or newer, and this computer runs Ostrel {}.  Nothing is backed up or restored "
    "until it is updated: ask whoever runs the store to roll a release out to it, or check for updates from "
    "Ostrel's tray icon.";

// Fills the first {} in a copy of kOld. If the marker were lost from the text, find would return
// npos and replace would throw.
std::string too_old(const std::string& v) {
    auto s = kOld;
    s.replace(s.find("{}"), 2, v);
    return s;
}

TEST(ApiGuards, VersionFloor) {
    ApiWorld w;
    struct V {
        std::string version;
        int status;
        std::string body;
    };
    // Only a readable version below 1.0.19 is refused. Parts count from the left: 0.9.99 is older
    // despite its larger later numbers. " 1.0.18\t" is trimmed, so the refusal quotes it without
    // blanks, while a blank inside makes the whole value unreported, and an unreported version is
    // served.
    const std::vector<V> cases = {
        {"1.0.18", 426, too_old("1.0.18")},
        {"0.9.99", 426, too_old("0.9.99")},
        {" 1.0.18\t", 426, too_old("1.0.18")},
        {"1.0.19", 200, ""},
        {"1.1.0", 200, ""},
        {"2.0.0", 200, ""},
        {"1.0.x", 200, ""},              // not a version: never older
        {"1.0.18 beta", 200, ""},         // a blank inside: not reported
        {"", 200, ""},
        {std::string(41, '1'), 200, ""},  // longer than 40: not reported
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        auto r = w.call("GET", "/v1/whoami", w.computer(c.version));
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 426) {
            EXPECT_EQ(r.body, c.body);
            EXPECT_EQ(r.header("x-ostrel-needs").value_or(""), "1.0.19");
        }
    }
    // Without the floor (releases and updates) an old client is served.
    auto served = api::require_computer(w.computer("1.0.18"), *w.state, false);
    ASSERT_TRUE(served) << served.error().message;
    EXPECT_EQ(served->device_id, w.ann_device);
    EXPECT_EQ(served->account, "ann");
    // Only 426 is ruled out; what else these routes answer is not this test's concern.
    for (std::string path : {"/v1/devices/self/update", "/v1/releases"})
        EXPECT_NE(w.call("GET", path, w.computer("1.0.18")).status, 426) << path;
}

TEST(ApiGuards, TurnedAwayIsNotedOnceAndClearedWhenServed) {
    ApiWorld w;
    LogCatcher log;
    // Reads the row afresh at each call, so values compared across requests are never stale. It
    // dereferences without checking, which relies on the fixture's device being there.
    auto row = [&] { return **w.state->registry->find_account_device("ann", w.ann_device); };
    EXPECT_EQ(w.call("GET", "/v1/whoami", w.computer("1.0.18")).status, 426);
    auto first = row();
    EXPECT_EQ(first.version, "1.0.18");
    EXPECT_EQ(first.refused_version, "1.0.18");
    ASSERT_TRUE(first.refused_since);
    const std::string warn = "[warning] " + w.ann_device +
                             " runs Ostrel 1.0.18, older than this store serves (1.0.19), and is turned away until it "
                             "is updated";
    EXPECT_EQ(log.count(warn), 1u);

    w.clock.advance(std::chrono::seconds(10));
    EXPECT_EQ(w.call("GET", "/v1/whoami", w.computer("1.0.17")).status, 426);
    EXPECT_EQ(row().refused_version, "1.0.18") << "a refusal within 600 s is not written again";
    // Now 610 seconds after the refusal that was written, so the next one is written too and its
    // version replaces 1.0.18.
    w.clock.advance(std::chrono::seconds(600));
    EXPECT_EQ(w.call("GET", "/v1/whoami", w.computer("1.0.17")).status, 426);
    EXPECT_EQ(row().refused_version, "1.0.17");
    // The version moves on but the start does not: refused_since marks when the run of refusals
    // began, which the age below is counted from.
    EXPECT_EQ(row().refused_since, first.refused_since);
    EXPECT_EQ(log.count(warn), 1u) << "the WARN comes with the first refusal only";

    // The hourly look tells of a computer turned away a day or more.
    std::uint64_t since = std::stoull(*first.refused_since);
    // One second short of the 86,400 asked for, so nobody is told yet.
    w.clock.set(static_cast<std::int64_t>(since + 86'399));
    EXPECT_EQ(api::look_at_turned_away(*w.state, 86'400), 0u);
    // Exactly two days after the first refusal, which gives the "2 days" in the text below.
    w.clock.set(static_cast<std::int64_t>(since + 172'800));
    EXPECT_EQ(api::look_at_turned_away(*w.state, 86'400), 1u);
    auto told = notify::recent_notifications().front();
    EXPECT_EQ(told.event, notify::NotifyEvent::computer_outdated);
    EXPECT_EQ(told.title, "laptop (ann)");
    // Names 1.0.17, the last version written to the row, not the one first refused.
    EXPECT_EQ(told.detail,
              "laptop on ann has been trying to back up for 2 days but needs an Ostrel update to work with this store: "
              "Ostrel 1.0.17 does not work with Ostrel Store 0.2.22, which serves Ostrel 1.0.19 and newer.  Roll a "
              "release out to it from the Computers page.");

    // A version that does not read as one is served, and clears the refusal.
    EXPECT_EQ(w.call("GET", "/v1/whoami", w.computer("1.0.x")).status, 200);
    // Being served once clears the refusal, so a later one would start a new run.
    EXPECT_FALSE(row().refused_since);
    EXPECT_EQ(row().version, "1.0.x");
    EXPECT_EQ(log.count("[info] " + w.ann_device + " runs Ostrel 1.0.x now, and is served again"), 1u);
    EXPECT_EQ(api::look_at_turned_away(*w.state, 86'400), 0u);
}

// Days are whole and rounded down: 172,799 seconds is one short of two days and still reads "1
// day". Under a day the words are those of duration_words.
TEST(ApiGuards, AgeWords) {
    EXPECT_EQ(api::turned_away_age_words(86'400), "1 day");
    EXPECT_EQ(api::turned_away_age_words(172'799), "1 day");
    EXPECT_EQ(api::turned_away_age_words(172'800), "2 days");
    EXPECT_EQ(api::turned_away_age_words(3'600), time_words::duration_words(3'600));
}

}  // namespace
}  // namespace ostrel::test
