// Support access, restore requests and the account's computers, through a real listener and
// libcurl: each route's refusals as a table, and a restore request's whole life between two
// computers of one account.

#include "api_rest_listener.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/json.h"
#include "notify/notifier.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

// Checks that support access is tied to a current computer of the account, that it ends for the
// right reason, and that restore requests pass from the computer that leaves them to the one
// addressed. SupportWorld gives each test the same computers; a test then grants access, moves the
// store's clock by hand and compares the answers with the registry's history and the log. Most
// reads need a grant first, and the order of the steps matters because grants lapse and requests
// change state for good. The small helpers turn JSON rows into text that can be compared.
json::Value parse(const Reply& r) {
    auto v = json::read<json::Value>(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value{};
}

std::string text_of(const json::Value& v, std::string_view key) {
    const auto* m = v.find(key);
    return m && m->as_string() ? *m->as_string() : std::string("<none>");
}

// Keeps the order of the rows, so a comparison also checks the order in which the store lists its
// computers. A body that is no array gives an empty list.
std::vector<std::string> labels(const Reply& r) {
    std::vector<std::string> out;
    auto v = parse(r);
    if (const auto* a = v.as_array())
        for (const auto& row : *a) out.push_back(text_of(row, "label"));
    return out;
}

// Takes the list by value, so the caller's headers stay as they were and one base list can serve
// many rows.
std::vector<std::string> with(std::vector<std::string> h, std::string extra) {
    h.push_back(std::move(extra));
    return h;
}

// Adds three computers to the fixture's laptop: desk and nas in ann's group office, and one on the
// account old for the cases that cross accounts. The laptop has no group, which the group rules
// below rely on.
struct SupportWorld : RestStore {
    std::string desk_device, desk_credential, nas_device, nas_credential, bob_device, bob_credential;
    SupportWorld() {
        // desk is enrolled before nas, and the expected lists follow that order, with the
        // fixture's laptop ahead of both.
        std::tie(desk_device, desk_credential) = enroll("ann", "desk", "office");
        std::tie(nas_device, nas_credential) = enroll("ann", "nas", "office");
        std::tie(bob_device, bob_credential) = enroll("old", "bobs");
        // The account needs a password sign-in for support access: the token does as well.
    }
    std::vector<std::string> ann_sign_in() const { return as_account("ann", "tok-ann"); }
    // A grant takes two proofs in one request: the account's own sign-in, and in x-ostrel-device
    // the credential of the computer that is to get the access. Calling it again for the same
    // computer ends the first access and opens a new one.
    Reply grant(const std::string& credential) {
        return request("POST", "/v1/support", with(ann_sign_in(), "x-ostrel-device: " + credential));
    }
};

TEST(ApiRestSupport, OpeningSupportAccessAndItsRefusals) {
    SupportWorld w;
    LogCatcher log;
    struct Case {
        std::string what;
        std::vector<std::string> headers;
        long status;
        std::string body;
    };
    // The sign-in is judged before the device: a computer's credential in its place gets 403 even
    // with a good x-ostrel-device beside it. The bytes c3 and a9 are both above 126, so that value
    // is treated as if no device had been named. libcurl sends a header written with a semicolon,
    // as in the last row, with an empty value.
    const std::vector<Case> cases = {
        {"no credential", {"x-ostrel-device: " + w.desk_credential}, 401, "no credential presented"},
        {"a computer's credential", with(w.ann(), "x-ostrel-device: " + w.desk_credential), 403,
         "enrolling a machine needs the credential a person types, not the one a machine was issued."},
        {"no device named", w.ann_sign_in(), 400,
         "support access is for a computer: name it with its own credential"},
        {"a byte above 126", with(w.ann_sign_in(), "x-ostrel-device: ost_\xc3\xa9"), 400,
         "support access is for a computer: name it with its own credential"},
        {"an unknown credential", with(w.ann_sign_in(), "x-ostrel-device: ost_nothing"), 403,
         "that is not a current computer on this account"},
        {"another account's computer", with(w.ann_sign_in(), "x-ostrel-device: " + w.bob_credential), 403,
         "that is not a current computer on this account"},
        {"the account's own token", with(w.ann_sign_in(), "x-ostrel-device: tok-ann"), 403,
         "that is not a current computer on this account"},
        // An empty value is a text like any other: no computer has it.
        {"an empty value", with(w.ann_sign_in(), "x-ostrel-device;"), 403,
         "that is not a current computer on this account"},
    };
    for (const auto& c : cases) {
        auto r = w.request("POST", "/v1/support", c.headers);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
    }
    // The four rows that named a device text which is no current computer of ann's are logged; the
    // ones that failed earlier are not.
    EXPECT_EQ(log.count("[warning] support access was asked for on ann for a computer that is not a current one"), 4u);

    auto r = w.grant(w.desk_credential);
    EXPECT_EQ(r.status, 200);
    // 1800 seconds are the 30 minutes that the notification speaks of.
    EXPECT_EQ(r.body, R"({"computer":"desk","idle_seconds":1800})");
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto granted = notify::recent_notifications();
    ASSERT_FALSE(granted.empty());
    EXPECT_EQ(granted.front().event, notify::NotifyEvent::support_granted);
    EXPECT_EQ(granted.front().title, "desk (ann)");
    EXPECT_EQ(granted.front().detail,
              "Somebody at desk presented ann's own sign-in, so that computer may read the account's other "
              "computers' backups until the access goes unused for 30 minutes.");
    EXPECT_EQ(log.count("[warning] support access was granted to desk (" + w.desk_device +
                        ") on ann: it may read the account's other archives until it goes unused"),
              1u);

    // A replaced or signed-out computer is no current computer either.
    ASSERT_EQ(w.request("DELETE", "/v1/devices/self", w.as_computer(w.nas_credential)).status, 204);
    EXPECT_EQ(w.grant(w.nas_credential).status, 403);
}

TEST(ApiRestSupport, TheChecksOfSupportReadsLapsedRequiredAndGroups) {
    SupportWorld w;
    auto other_group = w.enroll("ann", "garage", "home");
    auto desk = w.as_computer(w.desk_credential);

    // A computer that was never granted access is told "required"; one whose access has ended is
    // told "lapsed" instead, so a client can tell the two apart.
    auto never = w.request("GET", "/v1/support/devices", desk);
    EXPECT_EQ(never.status, 403);
    EXPECT_EQ(never.header("x-ostrel-support"), "required");
    EXPECT_EQ(w.request("GET", "/v1/support/devices/" + w.nas_device + "/sets", desk).header("x-ostrel-support"),
              "required");
    // One for the list and one for the sets: each refused read is counted.
    EXPECT_EQ(w.state->activity->refused_support.load(), 2u);

    ASSERT_EQ(w.grant(w.desk_credential).status, 200);
    // Only the computers of its own group, itself among them, in the order they enrolled.
    EXPECT_EQ(labels(w.request("GET", "/v1/support/devices", desk)), (std::vector<std::string>{"desk", "nas"}));
    // The computer without a group sees only those without one.
    ASSERT_EQ(w.grant(w.ann_credential).status, 200);
    EXPECT_EQ(labels(w.request("GET", "/v1/support/devices", w.ann())), (std::vector<std::string>{"laptop"}));

    struct Case {
        std::string device;
        long status;
        std::string support;
        std::string body;
    };
    // A computer of another account gets the same 404 as an id that does not exist, so the answer
    // gives away nothing about other accounts. A computer of the same account in another group is
    // named openly, with a 403 and the header "group".
    const std::vector<Case> cases = {
        {w.desk_device, 200, "", "[]"},
        {w.nas_device, 200, "", "[]"},
        {w.bob_device, 404, "", "there is no such computer on this account"},
        {"nothing", 404, "", "there is no such computer on this account"},
        {other_group.first, 403, "group",
         "this computer is in the group office, and " + other_group.first +
             " is in the group home.  Support access reaches the computers in the same group, unless whoever "
             "runs the store marks this computer as a support computer."},
    };
    for (const auto& c : cases) {
        auto r = w.request("GET", "/v1/support/devices/" + c.device + "/sets", desk);
        EXPECT_EQ(r.status, c.status) << c.device;
        EXPECT_EQ(r.header("x-ostrel-support"), c.support) << c.device;
        EXPECT_EQ(r.body, c.body) << c.device;
    }

    // Marked as a support computer, it reaches every computer of the account.
    ASSERT_TRUE(w.state->registry->set_device_group(w.desk_device, std::string("office"), true));
    // laptop, desk, nas and garage make four. The computer on old stays out, since the mark does
    // not reach across accounts.
    EXPECT_EQ(labels(w.request("GET", "/v1/support/devices", desk)).size(), 4u);
    EXPECT_EQ(w.request("GET", "/v1/support/devices/" + other_group.first + "/sets", desk).status, 200);

    // 1799 s without a use passes; 1801 s ends the access, and the grant's row says why.
    w.clock.advance(1799s);
    EXPECT_EQ(w.request("GET", "/v1/support/devices", desk).status, 200);
    // Even counted from the read just answered, 1801 s have gone by, one more than the 1800 s a
    // grant allows unused.
    w.clock.advance(1801s);
    auto lapsed = w.request("GET", "/v1/support/devices", desk);
    EXPECT_EQ(lapsed.status, 403);
    EXPECT_EQ(lapsed.header("x-ostrel-support"), "lapsed");
    EXPECT_EQ(lapsed.body,
              "support access for this computer has ended - it was not used for half an hour, or it was closed. Ask "
              "for it again with the account's own sign-in to carry on.");
    auto history = w.state->registry->support_history(50);
    ASSERT_TRUE(history);
    bool idle_end = false;
    // The history also holds the laptop's grant, so a row must match both the computer and the
    // reason.
    for (const auto& row : *history)
        if (row.device_id == w.desk_device && row.ended_why == std::optional<std::string>("not used for the idle time"))
            idle_end = true;
    EXPECT_TRUE(idle_end);
}

TEST(ApiRestSupport, ClosingEndsTheAccessAndGrantingAgainEndsTheFirst) {
    SupportWorld w;
    LogCatcher log;
    auto desk = w.as_computer(w.desk_credential);
    // Closing access that was never opened is still answered 204, but nothing is logged, so a
    // client may close without asking first.
    EXPECT_EQ(w.request("DELETE", "/v1/support", desk).status, 204);
    EXPECT_EQ(log.count("[info] support access for"), 0u);

    ASSERT_EQ(w.grant(w.desk_credential).status, 200);
    ASSERT_EQ(w.grant(w.desk_credential).status, 200);
    // Reports 100 bytes read straight to the activity tracker, in place of a real download, while
    // the second grant is open. Closing the access then has a restore to write down.
    w.state->activity->note_chunk_read("ann", w.desk_device, 100, false, true);
    EXPECT_EQ(w.request("DELETE", "/v1/support", desk).status, 204);
    EXPECT_EQ(log.count("[info] support access for " + w.desk_device + " on ann was closed"), 1u);
    // After closing, the answer is "lapsed" as it is after idle time; the reason is told apart
    // only in the history.
    EXPECT_EQ(w.request("GET", "/v1/support/devices", desk).header("x-ostrel-support"), "lapsed");

    auto history = w.state->registry->support_history(50);
    ASSERT_TRUE(history);
    std::vector<std::string> reasons;
    // A grant that has not ended would appear as "open" and fail the comparison, so this also
    // shows that both are over.
    for (const auto& row : *history)
        if (row.kind == "granted") reasons.push_back(row.ended_why.value_or("open"));
    // Sorting leaves the order of the history rows out of the check.
    std::sort(reasons.begin(), reasons.end());
    EXPECT_EQ(reasons, (std::vector<std::string>{"closed", "granted again"}));
    // The restore made under the access is written down at once, marked as such.
    auto restores = w.state->registry->recent_restores(10);
    ASSERT_TRUE(restores);
    ASSERT_EQ(restores->size(), 1u);
    EXPECT_TRUE((*restores)[0].under_support);
    EXPECT_EQ((*restores)[0].bytes, 100);
}

TEST(ApiRestComputers, ListingAndSigningOutAtItsOwnKeyboard) {
    SupportWorld w;
    LogCatcher log;
    // The two credentials are not interchangeable: the list wants the account's sign-in and
    // refuses a computer's, while signing out wants the computer's own and refuses the account's.
    EXPECT_EQ(w.request("GET", "/v1/devices", w.ann()).body,
              "enrolling a machine needs the credential a person types, not the one a machine was issued.");
    EXPECT_EQ(w.request("DELETE", "/v1/devices/self", w.ann_sign_in()).status, 403);
    EXPECT_EQ(w.request("DELETE", "/v1/devices/self", w.as_computer(w.desk_credential, "1.0.1")).status, 426);

    auto listed = w.request("GET", "/v1/devices", w.ann_sign_in());
    EXPECT_EQ(listed.status, 200);
    // The refused sign-outs above changed nothing, so all three of ann's computers are listed, in
    // the order they enrolled.
    EXPECT_EQ(labels(listed), (std::vector<std::string>{"laptop", "desk", "nas"}));
    // The plain auto copies the row out before the parsed document, a temporary, is destroyed at
    // the end of the line. Further down the document is named instead, because row is a reference
    // into it.
    auto first = parse(listed).as_array()->front();
    EXPECT_EQ(text_of(first, "device_id"), w.ann_device);
    EXPECT_TRUE(first.find("revoked_at")->is_null());

    // The desk is given access first so that the sign-out has something to end, which the last
    // checks look for.
    ASSERT_EQ(w.grant(w.desk_credential).status, 200);
    auto desk = w.as_computer(w.desk_credential);
    EXPECT_EQ(w.request("DELETE", "/v1/devices/self", desk).status, 204);
    EXPECT_EQ(log.count("[info] ann: desk (" + w.desk_device + ") signed itself out; its archives wait for a replacement"),
              1u);
    auto out = notify::recent_notifications();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front().event, notify::NotifyEvent::computer_signed_out);
    EXPECT_EQ(out.front().title, "desk (ann)");
    EXPECT_EQ(out.front().detail, "desk signed out of ann at its own keyboard.  Its archives wait for a replacement.");
    // The credential is still recognised, and is answered 410 with "revoked" rather than as an
    // unknown one.
    auto again = w.request("DELETE", "/v1/devices/self", desk);
    EXPECT_EQ(again.status, 410);
    EXPECT_EQ(again.header("x-ostrel-gone"), "revoked");

    auto rows = parse(w.request("GET", "/v1/devices", w.ann_sign_in()));
    // A computer that signed out keeps its place in the list, so desk is still the second row.
    const auto& row = (*rows.as_array())[1];
    EXPECT_EQ(text_of(row, "revoked_by"), "itself");
    EXPECT_TRUE(row.find("revoked_at")->as_string());
    EXPECT_TRUE(row.find("superseded_by")->is_null());
    // The registry is asked directly, because the desk's own requests are now answered 410 before
    // support access could come into it.
    EXPECT_EQ(w.state->registry->use_support(w.desk_device), SupportUse::Ended);
    auto history = w.state->registry->support_history(50);
    ASSERT_TRUE(history);
    std::vector<std::string> ended;
    for (const auto& h : *history)
        if (h.device_id == w.desk_device && h.kind == "granted") ended.push_back(h.ended_why.value_or("open"));
    EXPECT_EQ(ended, std::vector<std::string>{"the computer signed out"});
}

// A restore request left by the laptop for the desk: collected, reported, read back.
TEST(ApiRestRequests, TheWholeLifeOfARequestBetweenTwoComputers) {
    SupportWorld w;
    LogCatcher log;
    auto desk = w.as_computer(w.desk_credential);
    const std::string id = "0123456789abcdef0123456789abcdef";
    // The texts go into the JSON without escaping, so the arguments must hold no quotes or
    // backslashes.
    auto leave = [&](const std::string& rid, const std::string& to, const std::string& sealed) {
        return w.request("POST", "/v1/support/requests", w.ann(),
                         R"({"id":")" + rid + R"(","to":")" + to + R"(","sealed":")" + sealed + R"("})");
    };
    // Leaving a request needs support access for the computer that leaves it, and this refused try
    // does not use up the id.
    EXPECT_EQ(leave(id, w.desk_device, "sealed").header("x-ostrel-support"), "required");
    ASSERT_EQ(w.grant(w.ann_credential).status, 200);

    auto left = leave(id, w.desk_device, "c2VhbGVk");
    EXPECT_EQ(left.status, 200);
    // 604,800 seconds are seven days.
    EXPECT_EQ(left.body, R"({"id":")" + id + R"(","state":"waiting","wait_seconds":604800})");
    EXPECT_EQ(w.state->activity->restore_requests_left.load(), 1u);
    auto told = notify::recent_notifications();
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.front().event, notify::NotifyEvent::restore_request);
    EXPECT_EQ(told.front().title, "laptop (ann)");
    EXPECT_EQ(told.front().detail,
              "laptop asked desk to restore something to it, through ann.  What is asked for is sealed; the store "
              "cannot read it.");
    EXPECT_EQ(log.count("[warning] ann: laptop (" + w.ann_device + ") asked desk (" + w.desk_device +
                        ") to restore something - request " + id),
              1u);
    // Another group's computer may be asked too: the group rule is for reads.
    auto other = w.enroll("ann", "garage", "home");
    // The sender has no group and garage is in home, yet the request is accepted.
    EXPECT_EQ(leave("ffffffffffffffffffffffffffffffff", other.first, "x").status, 200);

    auto waiting = parse(w.request("GET", "/v1/requests", desk));
    // The laptop has left two requests by now, but the desk sees just the one addressed to it.
    ASSERT_EQ(waiting.as_array()->size(), 1u);
    const auto& req = waiting.as_array()->front();
    EXPECT_EQ(text_of(req, "id"), id);
    EXPECT_EQ(text_of(req, "from_device"), w.ann_device);
    EXPECT_EQ(text_of(req, "from_label"), "laptop");
    EXPECT_EQ(text_of(req, "sealed"), "c2VhbGVk");
    // The waiting list goes by the addressee, so the laptop finds nothing here although it is the
    // sender.
    EXPECT_EQ(w.request("GET", "/v1/requests", w.ann()).body, "[]");

    auto report = [&](const std::vector<std::string>& who, const std::string& body) {
        return w.request("POST", "/v1/requests/" + id, who, body);
    };
    // The sender may not report on its own request. It gets the text for a request that does not
    // exist, as this one is not addressed to it.
    EXPECT_EQ(report(w.ann(), R"({"state":"taken"})").body, "there is no such request for this computer");
    EXPECT_EQ(report(desk, R"({"state":"taken"})").status, 204);
    EXPECT_EQ(log.count("[info] ann: " + w.desk_device + " collected the restore request " + id), 1u);
    // A request is collected once. The second try is a 409 that names the present state, so two
    // collections cannot both go ahead.
    auto twice = report(desk, R"({"state":"taken"})");
    EXPECT_EQ(twice.status, 409);
    EXPECT_EQ(twice.body, "that request is already taken");
    // Once the request is taken the sender can no longer withdraw it.
    EXPECT_EQ(w.request("DELETE", "/v1/requests/" + id, w.ann()).status, 409);
    EXPECT_EQ(report(desk, R"({"state":"done","files":5,"sealed":"cmVzdWx0"})").status, 204);
    EXPECT_EQ(log.count("[warning] ann: " + w.desk_device + " says the restore request " + id +
                        " is done - 5 files restored, 0 not"),
              1u);
    // done is final: a later report is refused and names the state that stands.
    EXPECT_EQ(report(desk, R"({"state":"failed"})").body, "that request is already done");

    auto sent = parse(w.request("GET", "/v1/requests/sent", w.ann()));
    ASSERT_EQ(sent.as_array()->size(), 2u);
    const json::Value* done = nullptr;
    // The request to garage is in the sent list too, so the row is found by its id. The pointer
    // leads into sent, which must stay alive while it is used.
    for (const auto& s : *sent.as_array())
        if (text_of(s, "id") == id) done = &s;
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(text_of(*done, "state"), "done");
    EXPECT_EQ(text_of(*done, "to_label"), "desk");
    EXPECT_EQ(done->find("files")->as_i64(), 5);
    // The report gave no failed count. The log wrote that as "0 not", while the list keeps it as
    // null, so unreported can be told from zero.
    EXPECT_TRUE(done->find("failed")->is_null());
    EXPECT_EQ(text_of(*done, "result"), "cmVzdWx0");
    EXPECT_TRUE(done->find("taken")->as_string());
    EXPECT_TRUE(done->find("finished")->as_string());
    // The member is absent, not null: the sender gets the result back but not its own sealed text
    // again.
    EXPECT_EQ(done->find("sealed"), nullptr);

    // Withdrawn while it waits: the addressed computer is then told it is withdrawn.
    const std::string second = "11111111111111111111111111111111";
    ASSERT_EQ(leave(second, w.desk_device, "x").status, 200);
    // Withdrawing is for the sender; the computer addressed is refused even while the request
    // still waits.
    EXPECT_EQ(w.request("DELETE", "/v1/requests/" + second, desk).status, 409);
    EXPECT_EQ(w.request("DELETE", "/v1/requests/" + second, w.ann()).status, 204);
    EXPECT_EQ(log.count("[info] ann: " + w.ann_device + " withdrew the restore request " + second), 1u);
    EXPECT_EQ(w.request("POST", "/v1/requests/" + second, desk, R"({"state":"done"})").body,
              "that request is already withdrawn");
    // An id stays used after a withdrawal, so each new request needs a fresh one.
    EXPECT_EQ(leave(second, w.desk_device, "x").body, "a request by that name has been left here already");

    // A request past its life is expired by the next listing, and no longer waits.
    const std::string third = "22222222222222222222222222222222";
    // One second makes the third request newer than the others, so that it stands first in the
    // sent list at the end.
    w.clock.advance(1s);
    ASSERT_EQ(leave(third, w.desk_device, "x").status, 200);
    // Exactly its life ago it still waits; one second more and it has expired.
    w.clock.advance(604800s);
    auto still = parse(w.request("GET", "/v1/requests", desk));
    // The first request is done and the second withdrawn, so the third is the only one that can
    // still wait for the desk.
    ASSERT_EQ(still.as_array()->size(), 1u);
    EXPECT_EQ(text_of(still.as_array()->front(), "id"), third);
    w.clock.advance(1s);
    EXPECT_EQ(w.request("GET", "/v1/requests", desk).body, "[]");
    // The laptop's access ran out long ago within that week, so it is granted anew before the sent
    // list is read.
    ASSERT_EQ(w.grant(w.ann_credential).status, 200);
    auto later = parse(w.request("GET", "/v1/requests/sent", w.ann()));
    EXPECT_EQ(text_of(later.as_array()->front(), "id"), third);
    EXPECT_EQ(text_of(later.as_array()->front(), "state"), "expired");
}

// The waiting list gives the oldest twenty, the sent list the newest fifty.
TEST(ApiRestRequests, TheListsAreCutToTheOldestAndTheNewest) {
    SupportWorld w;
    ASSERT_EQ(w.grant(w.ann_credential).status, 200);
    std::vector<std::string> ids;
    // Sixty is more than either limit, so both lists have to cut something off.
    for (int i = 0; i < 60; ++i) {
        // The ids are padded with zeros to the 32 lower-case hex digits that the store asks for;
        // the first, 1000, ends in 3e8.
        ids.push_back(fmt::format("{:032x}", 1000 + i));
        // A second between requests gives each its own time, so oldest and newest are clear. The
        // whole minute stays well inside the 1800 s of the grant.
        w.clock.advance(1s);
        auto r = w.request("POST", "/v1/support/requests", w.ann(),
                           R"({"id":")" + ids.back() + R"(","to":")" + w.desk_device + R"(","sealed":"x"})");
        ASSERT_EQ(r.status, 200) << r.body;
    }
    auto id_list = [&](const Reply& r) {
        std::vector<std::string> out;
        // The document needs a name here: looping over the array of a temporary would use it after
        // it is gone.
        auto list = parse(r);
        for (const auto& v : *list.as_array()) out.push_back(text_of(v, "id"));
        return out;
    };
    auto waiting = id_list(w.request("GET", "/v1/requests", w.as_computer(w.desk_credential)));
    // The first twenty left, 1000 to 1019, oldest first.
    EXPECT_EQ(waiting, std::vector<std::string>(ids.begin(), ids.begin() + 20));
    auto sent = id_list(w.request("GET", "/v1/requests/sent", w.ann()));
    // Read from the back this is 1059 down to 1010, so the ten oldest are the ones cut.
    EXPECT_EQ(sent, std::vector<std::string>(ids.rbegin(), ids.rbegin() + 50));
    // Still waiting: nothing taken, finished, counted or said yet.
    auto newest = parse(w.request("GET", "/v1/requests/sent", w.ann())).as_array()->front();
    // find() has to give a value for each name, so the members are present as null, not left out.
    for (const char* member : {"taken", "finished", "files", "failed", "result"})
        EXPECT_TRUE(newest.find(member)->is_null()) << member;
}

TEST(ApiRestRequests, LeavingAndReportingRefusals) {
    SupportWorld w;
    ASSERT_EQ(w.grant(w.ann_credential).status, 200);
    // nas is signed out up front for the row that asks a computer which can no longer collect.
    ASSERT_EQ(w.request("DELETE", "/v1/devices/self", w.as_computer(w.nas_credential)).status, 204);
    const std::string id = "abcdefabcdefabcdefabcdefabcdefab";
    struct Case {
        std::string what;
        std::string id;
        std::string to;
        std::string sealed;
        long status;
        std::string body;
    };
    // The rows reuse one id, which works because a refused request leaves nothing behind under it.
    // 524,288 bytes are 512 KiB, so the long text is one byte over, and an empty one gets the same
    // 413. A signed-out computer is told apart from an unknown one: 409 against 404.
    const std::vector<Case> cases = {
        {"upper-case hex", "ABCDEFABCDEFABCDEFABCDEFABCDEFAB", w.desk_device, "x", 400,
         "a request is named with 32 hex digits"},
        {"31 characters", id.substr(1), w.desk_device, "x", 400, "a request is named with 32 hex digits"},
        {"33 characters", id + "a", w.desk_device, "x", 400, "a request is named with 32 hex digits"},
        {"nothing sealed", id, w.desk_device, "", 413, "a request may be up to 524288 bytes, sealed"},
        {"too much sealed", id, w.desk_device, std::string(524289, 'a'), 413,
         "a request may be up to 524288 bytes, sealed"},
        {"an unknown computer", id, "nothing", "x", 404, "there is no such computer on this account"},
        {"another account's computer", id, w.bob_device, "x", 404, "there is no such computer on this account"},
        {"a signed-out computer", id, w.nas_device, "x", 409,
         "that computer has been replaced or signed out, and will not collect anything left for it"},
    };
    for (const auto& c : cases) {
        auto r = w.request("POST", "/v1/support/requests", w.ann(),
                           R"({"id":")" + c.id + R"(","to":")" + c.to + R"(","sealed":")" + c.sealed + R"("})");
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
    }
    EXPECT_EQ(w.state->activity->restore_requests_left.load(), 0u);
    // The most that may be sealed, and a request to the asking computer itself.
    auto most = w.request("POST", "/v1/support/requests", w.ann(),
                          R"({"id":")" + id + R"(","to":")" + w.ann_device + R"(","sealed":")" +
                              std::string(524288, 'a') + R"("})");
    // Exactly 524,288 is accepted, and so is a computer asking itself. This is also the request on
    // which the reports below are made.
    EXPECT_EQ(most.status, 200);

    struct Report {
        std::string body;
        long status;
        std::string text;
    };
    // The three refusals come first because the last row ends the request. That row also shows
    // that a request may be refused without having been taken, and that the limit itself is
    // allowed for what is said. States are matched in lower case, and withdrawn is not one that
    // can be reported.
    const std::vector<Report> reports = {
        {R"({"state":"Done"})", 400, "a request is taken, done, failed or refused"},
        {R"({"state":"withdrawn"})", 400, "a request is taken, done, failed or refused"},
        {R"({"state":"done","sealed":")" + std::string(524289, 'a') + R"("})", 413,
         "what is said about a request may be up to 524288 bytes, sealed"},
        {R"({"state":"refused","sealed":")" + std::string(524288, 'a') + R"("})", 204, ""},
    };
    for (const auto& r : reports) {
        auto got = w.request("POST", "/v1/requests/" + id, w.ann(), r.body);
        // The first 40 characters are enough to name the row; some of these bodies are half a
        // megabyte long.
        EXPECT_EQ(got.status, r.status) << r.body.substr(0, 40);
        // Here an empty text is compared too, so the 204 must come with no body.
        EXPECT_EQ(got.body, r.text) << r.body.substr(0, 40);
    }
    // The body is read before the credential is looked at.
    EXPECT_EQ(w.request("POST", "/v1/requests/" + id, {}, "not json").status, 400);
}

}  // namespace
}  // namespace ostrel::test
