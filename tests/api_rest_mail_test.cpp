// Mail wishes through a real listener and libcurl: the account's letter as it reads without
// and with wishes kept, the checks of what is posted, and a computer's own letters.

#include "api_rest_listener.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace ostrel::test {
namespace {

// Drives the mail routes over HTTP, then looks past the answers into the registry and the captured
// log for what was really kept. Each test makes its own RestStore, so nothing carries over between
// tests, yet inside a test the order counts: an accepted post replaces the wishes that the next
// GET reads, and where a LogCatcher listens it adds a line that is counted at the end. Refusals
// stand in tables of body, status and text, where an empty text leaves the answer's wording
// unchecked.
TEST(ApiRestMail, TheAccountLetterReadBackWithoutAndWithWishes) {
    RestStore w;
    // This piece closes the JSON object, so it goes last in each expected body; the members before
    // it change with the wishes while the schedule stays as it is.
    const std::string schedule = R"("store_schedule":"Mondays at 07:00"})";
    auto got = w.request("GET", "/v1/account/mail", w.ann());
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, R"({"wants":false,"address":"","frequency":"never","cc":"",)" + schedule);
    // An account named by an address is written to there until it says otherwise.
    auto made = w.request("POST", "/v1/provision/accounts", {"Authorization: Bearer prov-key"},
                          R"({"name":"Kim@Shop.org","token":true})");
    ASSERT_EQ(made.status, 201) << made.body;
    auto answer = json::read<json::Value>(made.body);
    ASSERT_TRUE(answer && answer->find("id") && answer->find("id")->as_string());
    auto kim = w.enroll(*answer->find("id")->as_string(), "kims");
    EXPECT_EQ(w.request("GET", "/v1/account/mail", w.as_computer(kim.second)).body,
              R"({"wants":false,"address":"Kim@Shop.org","frequency":"never","cc":"",)" + schedule);

    auto post = [&](const std::string& body) { return w.request("POST", "/v1/account/mail", w.ann(), body); };
    // Wishes are tidied before they are kept: the blanks around the address go, and the cc list is
    // cut at commas and semicolons with the empty pieces dropped, which leaves two addresses here.
    ASSERT_EQ(post(R"({"frequency":"schedule","address":" ann@mail.org ","cc":"b@mail.org;;c@mail.org,",)"
                   R"("days":"mon, fri","at":"18:05"})")
                  .status,
              204);
    // The post did not say wants; it reads true because the frequency is other than never, and
    // days and at appear now that they are set.
    EXPECT_EQ(w.request("GET", "/v1/account/mail", w.ann()).body,
              R"({"wants":true,"address":"ann@mail.org","frequency":"schedule","cc":"b@mail.org, c@mail.org",)"
              R"("days":"mon, fri","at":"18:05",)" +
                  schedule);
    // A second post replaces every wish but keeps when the last letter went.
    ASSERT_TRUE(w.state->registry->note_letter_sent("ann"));
    auto sent_at = w.state->registry->account_mail_of("ann");
    ASSERT_TRUE(sent_at && *sent_at && (*sent_at)->last_letter_at);
    // With frequency never the address goes unchecked, so even this text is accepted. The cc list
    // gets no such pass: the next test has one refused under never.
    ASSERT_EQ(post(R"({"frequency":"never","address":"not an address"})").status, 204);
    auto kept = w.state->registry->account_mail_of("ann");
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->last_letter_at, (*sent_at)->last_letter_at);
    // The second body did not name days, so the earlier "mon, fri" is cleared rather than carried
    // over.
    EXPECT_FALSE((*kept)->days);
    EXPECT_EQ(w.request("GET", "/v1/account/mail", w.ann()).body,
              R"({"wants":false,"address":"not an address","frequency":"never","cc":"",)" + schedule);
}

TEST(ApiRestMail, WhatIsPostedForTheAccountLetter) {
    RestStore w;
    LogCatcher log;
    std::string ten, eleven;
    for (int i = 0; i < 10; ++i) ten += "p" + std::to_string(i) + "@mail.org,";
    eleven = ten + "q@mail.org";
    struct Case {
        std::string body;
        long status;
        std::string text;
    };
    // The address refusal opens with the address itself, so in the first row, where none was
    // given, the text begins with a blank.
    const std::vector<Case> cases = {
        {R"({"wants":true})", 400, " is not an email address"},
        {R"({})", 204, ""},
        {R"({"frequency":"daily","address":"a@host.example"})", 400,
         "a@host.example cannot receive mail: .example is reserved, and no mail server delivers to it"},
        {R"({"frequency":"never","cc":"bad"})", 400, "bad is not an email address"},
        {R"({"frequency":"never","cc":")" + ten + R"("})", 204, ""},
        {R"({"frequency":"never","cc":")" + eleven + R"("})", 400, "at most ten other addresses"},
        {R"({"frequency":"never","days":"funday"})", 400, ""},
        {R"({"frequency":"never","days":"   ","at":""})", 204, ""},
        {R"({"frequency":"never","at":"25:00"})", 400, ""},
        {R"({"frequency":"sometimes"})", 422, ""},
    };
    for (const auto& c : cases) {
        auto r = w.request("POST", "/v1/account/mail", w.ann(), c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        if (!c.text.empty()) {
            EXPECT_EQ(r.body, c.text) << c.body;
        }
    }
    EXPECT_TRUE(w.request("POST", "/v1/account/mail", w.ann(), R"({"days":"funday"})").body.starts_with("days "));
    EXPECT_TRUE(w.request("POST", "/v1/account/mail", w.ann(), R"({"at":"25:00"})").body.starts_with("the hour: "));
    ASSERT_EQ(w.request("POST", "/v1/account/mail", w.ann(),
                        R"({"frequency":"attention","address":"a@mail.org","cc":"b@mail.org"})")
                  .status,
              204);
    EXPECT_EQ(log.count("[info] ann: " + w.ann_device +
                        " asked for the account's letter only when something needs attention, to a@mail.org, also to "
                        "b@mail.org"),
              1u);
    // Three rows of the table were accepted, and each counts as never: the empty object, the ten
    // cc addresses and the blank days.
    EXPECT_EQ(log.count("[info] ann: " + w.ann_device + " asked for the account's letter never"), 3u);
}

TEST(ApiRestMail, AComputersOwnLetters) {
    RestStore w;
    LogCatcher log;
    EXPECT_EQ(w.request("GET", "/v1/devices/self/mail", w.ann()).body, R"({"mode":"off","address":""})");
    struct Case {
        std::string body;
        long status;
        std::string text;
    };
    // The last row has to be the accepted "every", because the GET after the loop reads what it
    // left. Mode off takes a text that is no address, while quiet and every need one that can
    // receive mail.
    const std::vector<Case> cases = {
        {R"({"mode":"quiet"})", 400, " is not an email address"},
        {R"({"mode":"every","address":"me@box.test"})", 400,
         "me@box.test cannot receive mail: .test is reserved, and no mail server delivers to it"},
        {R"({"mode":"sometimes","address":"me@mail.org"})", 422, ""},
        {R"({"mode":"off","address":"  anything at all  "})", 204, ""},
        {R"({"mode":"every","address":"  me@mail.org "})", 204, ""},
    };
    for (const auto& c : cases) {
        auto r = w.request("POST", "/v1/devices/self/mail", w.ann(), c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        if (!c.text.empty()) {
            EXPECT_EQ(r.body, c.text) << c.body;
        }
    }
    EXPECT_EQ(w.request("GET", "/v1/devices/self/mail", w.ann()).body, R"({"mode":"every","address":"me@mail.org"})");
    EXPECT_EQ(log.count("[info] ann: " + w.ann_device + " asked to hear about itself: off at anything at all"), 1u);
    EXPECT_EQ(log.count("[info] ann: " + w.ann_device + " asked to hear about itself: every at me@mail.org"), 1u);
    // The same route answered without the 1.0.1 above; with it the answer is 426, Upgrade
    // Required.
    EXPECT_EQ(w.request("GET", "/v1/devices/self/mail", w.as_computer(w.ann_credential, "1.0.1")).status, 426);
}

}  // namespace
}  // namespace ostrel::test
