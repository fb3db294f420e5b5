// Ping, health and whoami, and the answer records' shapes.
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "store/account.h"

namespace ostrel::test {
namespace {

// Pins the JSON the store answers with, text for text, so a renamed, moved or newly left-out field
// fails here. The first two tests send requests through an ApiWorld, whose clock and activity
// carry over from one call to the next, and the third writes the answer records directly with no
// request at all. Whether an empty value is written as null or left out differs from record to
// record, and these strings settle it.
TEST(ApiBasics, HealthIsTheKeptReportForThirtySeconds) {
    ApiWorld w;
    HealthReport kept{"degraded", std::string("Home \"store\""), "0.2.22", 42, 1'766'000'000, {"a problem"}, {}};
    // The report is put in by hand and the clock has not moved, so the request returns it
    // unchanged instead of probing the store.
    w.state->activity->keep_health(kept);
    auto r = w.call("GET", "/v1/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    EXPECT_EQ(r.body,
              R"({"status":"degraded","name":"Home \"store\"","version":"0.2.22","uptime_seconds":42,)"
              R"("checked":1766000000,"problems":["a problem"],"notes":[]})");
    // Only "failing" turns the status into 503; the degraded report above still answered 200. The
    // name is now unset, and its key disappears from the body instead of turning null.
    kept.status = "failing";
    kept.name.reset();
    w.state->activity->keep_health(kept);
    auto failing = w.call("GET", "/v1/health");
    EXPECT_EQ(failing.status, 503);
    EXPECT_EQ(failing.body,
              R"({"status":"failing","version":"0.2.22","uptime_seconds":42,"checked":1766000000,)"
              R"("problems":["a problem"],"notes":[]})");

    // Older than 30 seconds: probed afresh, and the fresh one is kept for the next request.
    w.clock.advance(std::chrono::seconds(31));
    // 31 seconds is just past the 30 for which a report is good. The next call, with the clock
    // standing still, gets the same body, which shows the fresh report was kept.
    auto fresh = w.call("GET", "/v1/health");
    EXPECT_NE(fresh.body, failing.body);
    EXPECT_EQ(w.call("GET", "/v1/health").body, fresh.body);
    auto report = json::read<HealthReport>(fresh.body);
    ASSERT_TRUE(report) << fresh.body;
    EXPECT_EQ(report->version, "0.2.22");
    // What a real probe finds depends on the machine, so the expected status is worked out from
    // the report itself.
    EXPECT_EQ(fresh.status, report->status == "failing" ? 503 : 200);
}

TEST(ApiBasics, Whoami) {
    ApiWorld w;
    // The account is opened first to learn its identity, which the answer must repeat.
    auto store = w.state->chunk_store.open_account("ann");
    ASSERT_TRUE(store);
    auto r = w.call("GET", "/v1/whoami", w.computer());
    EXPECT_EQ(r.status, 200) << r.body;
    // The account holds nothing, so chunks and bytes are 0. It has no end date, and the expires
    // key is missing altogether, while the unset key_id is written as null.
    EXPECT_EQ(r.body, R"({"account":"ann","device_id":")" + w.ann_device + R"(","display":"ann","identity":")" +
                          (*store)->identity() +
                          R"(","chunks":0,"bytes":0,"quota_bytes":1000,"key_id":null,)"
                          R"("retention":{"enabled":false,"keep_all_days":0,"daily_days":0,"weekly_weeks":0,)"
                          R"("monthly_months":0,"yearly_years":0},"store_version":"0.2.22","oldest_client":"1.0.19"})");
    // The whoami request itself is what marks the device as seen; nothing else in this test does.
    EXPECT_TRUE(w.state->activity->since_last_seen(w.ann_device)) << "noted as seen";

    // A lapsed plan still reads, and shows its end; no quota is null.
    auto [id, cred] = w.enroll("old", "desk");
    // This account's end, 2020-01-31, has passed, yet the answer is 200. The key now appears,
    // between quota_bytes and key_id.
    auto old = w.call("GET", "/v1/whoami", {{"authorization", "Bearer " + cred}});
    EXPECT_EQ(old.status, 200);
    EXPECT_NE(old.body.find(R"("quota_bytes":null,"expires":"2020-01-31","key_id":null)"), std::string::npos)
        << old.body;
}

TEST(ApiBasics, AnswerRecords) {
    // These records are filled by position, so a field added or moved in one of them has to be
    // followed here.
    api::WhoamiAnswer who{"a", "d", "A", "i", 1, 2, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt, RetentionPolicy{}, "0.2.22", "1.0.19"};
    EXPECT_EQ(json::write(who),
              R"({"account":"a","device_id":"d","display":"A","identity":"i","chunks":1,"bytes":2,)"
              R"("quota_bytes":null,"key_id":null,"retention":{"enabled":false,"keep_all_days":0,"daily_days":0,)"
              R"("weekly_weeks":0,"monthly_months":0,"yearly_years":0},"store_version":"0.2.22",)"
              R"("oldest_client":"1.0.19"})");
    // The three optional fields, left out while empty, now appear together after quota_bytes and
    // in this order.
    who.expires = "2030-01-01";
    who.max_computers = 3;
    who.store_name = "S";
    EXPECT_NE(json::write(who).find(R"("quota_bytes":null,"expires":"2030-01-01","max_computers":3,"store_name":"S")"),
              std::string::npos);

    EXPECT_EQ(json::write(api::EnrollAnswer{"a", "A", "d", "ost_x", std::nullopt, {}}),
              R"({"account":"a","display":"A","device_id":"d","credential":"ost_x","sets":[]})");
    // Here an empty expires or max_computers is written as null, unlike in the whoami answer,
    // where it is left out.
    EXPECT_EQ(json::write(api::ProvisionedAccount{"n", "i", "", 1, 0, std::nullopt, std::nullopt, false, std::nullopt,
                                                  "open", 0, 0}),
              R"({"name":"n","id":"i","note":"","passwords":1,"tokens":0,"quota_bytes":null,"expires":null,)"
              R"("suspended":false,"max_computers":null,"standing":"open","used_bytes":0,"computers":0})");
    // The third field is left out when empty, so nothing hints at it in the answer.
    EXPECT_EQ(json::write(api::ProvisionAnswer{"n", "i", std::nullopt}), R"({"name":"n","id":"i"})");
    EXPECT_EQ(json::write(std::vector<api::WaitingRequest>{}), "[]");
    EXPECT_EQ(json::write(std::vector<api::ArchiveSummary>{{"s", 0, std::nullopt, 0}}),
              R"([{"set_id":"s","runs":0,"last_run":null,"files":0}])");
    EXPECT_EQ(json::write(api::SentRequest{"i", "t", "T", "1", "waiting", {}, {}, {}, {}, {}}),
              R"({"id":"i","to_device":"t","to_label":"T","created":"1","state":"waiting","taken":null,)"
              R"("finished":null,"files":null,"failed":null,"result":null})");
    EXPECT_EQ(json::write(api::AccountMailAnswer{true, "a@b", LetterFrequency::weekly, "", std::nullopt, "07:00",
                                                 std::nullopt}),
              R"({"wants":true,"address":"a@b","frequency":"weekly","cc":"","at":"07:00"})");
    EXPECT_EQ(json::write(api::WantedAnswer{}), R"({"wanted":null})");
    EXPECT_EQ(json::write(api::ReleasesAnswer{std::nullopt, {}, false, "1.0.19"}),
              R"({"newest":null,"releases":[],"clients_may_self_update":false,"oldest_client":"1.0.19"})");
    // The keys are put in as b, then a, and come out as a, then b: an object is written in key
    // order, not in order of insertion. The quote and the line break in the value are escaped.
    json::Object o;
    o["b"] = json::Value(1);
    o["a"] = json::Value("x\"\n");
    EXPECT_EQ(json::write(api::AccountKeyAnswer{std::nullopt, {json::Value(o)}}),
              R"({"key_id":null,"wrapped":[{"a":"x\"\n","b":1}]})");
    EXPECT_EQ(json::write(api::SetOwnerAnswer{"s", false, std::nullopt, std::nullopt}),
              R"({"set_id":"s","mine":false,"device_id":null,"label":null})");
}

}  // namespace
}  // namespace ostrel::test
