// The request records: what each body reads as, and the refusals with their texts.
#include <gtest/gtest.h>

#include "api_fixture.h"

namespace ostrel::test {
namespace {

using api::read_json_body;

// Exercises read_json_body, which turns a request into a typed record or a ready refusal. read()
// builds the request and returns either outcome, and refusal() reduces a failure to its status and
// text for comparison. The tests then cover exact refusal texts, accepted content types, the
// nesting limit, the forms a record may be written in, and the size limit.
template <class R>
tl::expected<R, http::Response> read(std::string body, std::string type = "application/json") {
    http::Headers h;
    // An empty type sends no header at all, which is how the missing content type is tested.
    if (!type.empty()) h.emplace_back("content-type", type);
    auto req = make_request("POST", "/x", h, body);
    return http::run_inline(read_json_body<R>(req));
}

// A body that was read after all gives status 0 and "(read)", which match no expected refusal, so
// the comparison fails with a clear message. Every refusal is also checked to be plain text.
template <class R>
std::pair<int, std::string> refusal(std::string body, std::string type = "application/json") {
    auto r = read<R>(std::move(body), std::move(type));
    if (r) return {0, "(read)"};
    EXPECT_EQ(r.error().header("content-type").value_or(""), "text/plain; charset=utf-8");
    return {r.error().status, r.error().body};
}

// Broken JSON is answered with 400, and sound JSON that does not fit the record with 422. There is
// one twist below: a number or null in place of a mode counts as 400.
const std::string k400 = "Failed to parse the request body as JSON: ";
const std::string k422 = "Failed to deserialize the JSON body into the target type: ";

TEST(ApiBodies, Refusals) {
    struct Case {
        std::string body;
        int status;
        std::string text;
    };
    // The column is the place reached when the trouble was noticed. In
    // {"mode":"quiet","mode":"off"} the second key ends at column 22, so the duplicate is reported
    // there, before its value is read. In ["off","a",1] the record is full after two elements, and
    // the third begins at column 12. A lone brace gives the path "?", as no key has been read yet.
    const std::vector<Case> device_mail = {
        {"", 400, k400 + "EOF while parsing a value at line 1 column 0"},
        {"{}", 422, k422 + "missing field `mode` at line 1 column 2"},
        {R"({"mode":"quiet","mode":"off"})", 422, k422 + "duplicate field `mode` at line 1 column 22"},
        {R"({"mode":"often"})", 422,
         k422 + "mode: unknown variant `often`, expected one of `off`, `quiet`, `every` at line 1 column 15"},
        {R"({"mode":"Quiet"})", 422,
         k422 + "mode: unknown variant `Quiet`, expected one of `off`, `quiet`, `every` at line 1 column 15"},
        {R"({"mode":5})", 400, k400 + "mode: expected value at line 1 column 9"},
        {R"({"mode":null})", 400, k400 + "mode: expected value at line 1 column 9"},
        {"[]", 422, k422 + "invalid length 0, expected struct DeviceMail with 2 elements at line 1 column 2"},
        {R"(["off","a",1])", 400, k400 + "trailing characters at line 1 column 12"},
        {R"("off")", 422, k422 + "invalid type: string \"off\", expected struct DeviceMail at line 1 column 5"},
        {R"({"mode":"quiet","address":null})", 422,
         k422 + "address: invalid type: null, expected a string at line 1 column 30"},
        {"{", 400, k400 + "?: EOF while parsing an object at line 1 column 1"},
    };
    for (const auto& c : device_mail) {
        // Adds the body to any failure message, since all cases share the one comparison.
        SCOPED_TRACE(c.body);
        EXPECT_EQ(refusal<api::DeviceMailBody>(c.body), std::make_pair(c.status, c.text));
    }
    EXPECT_EQ(refusal<api::EnrollRequest>(R"({"label":null})"),
              std::make_pair(422, k422 + "label: invalid type: null, expected a string at line 1 column 13"));
    EXPECT_EQ(refusal<api::AccountMailBody>(R"({"wants":null})"),
              std::make_pair(422, k422 + "wants: invalid type: null, expected a boolean at line 1 column 13"));
    // The sign alone rules the number out, and the text calls it an invalid value; a number with a
    // fraction or exponent is an invalid type instead.
    EXPECT_EQ(refusal<api::ProvisionRequest>(R"({"name":"a","quota_bytes":-1})"),
              std::make_pair(422, k422 + "quota_bytes: invalid value: integer `-1`, expected u64 at line 1 column 28"));
    // A whole value does not help: 1.0 and 1e3 are refused as floating point because of how they
    // are written, and the text shows them as 1 and 1000.
    EXPECT_EQ(refusal<api::ProvisionRequest>(R"({"name":"a","quota_bytes":1.0})"),
              std::make_pair(422, k422 +
                                      "quota_bytes: invalid type: floating point `1`, expected u64 at line 1 column 29"));
    EXPECT_EQ(refusal<api::ProvisionRequest>(R"({"name":"a","quota_bytes":1e3})"),
              std::make_pair(422, k422 + "quota_bytes: invalid type: floating point `1000`, expected u64 at line 1 "
                                         "column 29"));
    EXPECT_EQ(refusal<api::RequestReport>(R"({"state":"done","files":1.5})"),
              std::make_pair(422, k422 + "files: invalid type: floating point `1.5`, expected i64 at line 1 column 27"));
    // A record may also come as an array, but then every required element must be there; the
    // shortfall is reported at the closing bracket, column 9.
    EXPECT_EQ(refusal<api::LeaveRequest>(R"(["a","b"])"),
              std::make_pair(422, k422 + "invalid length 2, expected struct LeaveRequest with 3 elements at line 1 "
                                         "column 9"));
    EXPECT_EQ(refusal<api::AskOwnUpdate>("[]"),
              std::make_pair(422, k422 + "invalid length 0, expected struct AskOwnUpdate with 1 element at line 1 "
                                         "column 2"));
    // Content types.
    for (std::string type : {"", "text/json", "application/jsonx", "json", "application/", "application/json+x",
                             // Parameters that do not read as a media type's.
                             "application/json; charset", "application/json; a=b c", "application/json; =x",
                             "application/json; a=\"open", "application/json; a=\xc3\xa9"})
        EXPECT_EQ(refusal<api::DeviceMailBody>(R"({"mode":"off"})", type).first, 415) << type;
    // The type is matched without regard to case, a +json ending counts, blanks around it are
    // ignored and an empty last parameter is allowed. In the quoted parameter the semicolon and
    // the escaped quote belong to the value and do not end it.
    for (std::string type : {"application/json", "Application/JSON", "application/json; charset=utf-8",
                             "application/problem+json", " application/json ;x=y", "application/json;",
                             "application/json; a=\"b; c\\\"\";;d=e"})
        EXPECT_TRUE(read<api::DeviceMailBody>(R"({"mode":"off"})", type)) << type;
    // The body {} would be refused with 422 for its missing mode, so this text shows the content
    // type is judged first.
    EXPECT_EQ(refusal<api::DeviceMailBody>("{}", "text/json").second,
              "Expected request with `Content-Type: application/json`");
}

TEST(ApiBodies, NestingCountsTheBodyItself) {
    auto nested = [](int levels) {  // the body's object plus `levels` arrays
        return R"({"key_id":"k","wrapped":)" + std::string(levels, '[') + "1" + std::string(levels, ']') + "}";
    };
    // The object around the arrays counts as one level: 126 arrays make 127 levels and pass, and
    // 127 arrays make 128 and are refused.
    EXPECT_TRUE(read<api::RecordKey>(nested(126)));
    auto deep = refusal<api::RecordKey>(nested(127));
    // Too deep a body is treated as unreadable JSON, hence 400 and not 422.
    EXPECT_EQ(deep.first, 400);
    EXPECT_NE(deep.second.find("recursion limit exceeded"), std::string::npos) << deep.second;
    // The same nesting inside a key the record does not know is passed over.
    auto unknown = R"({"key_id":"k","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
    EXPECT_TRUE(read<api::RecordKey>(unknown));
}

TEST(ApiBodies, WhatRecordsRead) {
    // A mode may also be written as an object with the mode as its one key and null as the value.
    // The unknown key x is skipped, and the text after the closing brace is not looked at.
    auto mail = read<api::DeviceMailBody>(R"({"mode":{"quiet":null},"x":[1,{},null]} stray)");
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->mode, DeviceMailMode::quiet);
    EXPECT_EQ(mail->address, "");
    // In the array form fields go by position. The address may be missing from the end and is then
    // empty, but the mode may not.
    auto arr = read<api::DeviceMailBody>(R"(["off"])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->mode, DeviceMailMode::off);

    // All fields of this record have defaults, so both an empty object and an empty array are
    // accepted, where DeviceMailBody refuses both.
    EXPECT_EQ(*read<api::AccountMailBody>("{}"), api::AccountMailBody{});
    EXPECT_EQ(*read<api::AccountMailBody>("[]"), api::AccountMailBody{});
    // Null counts as not given for replaces, while the same record refuses it for label.
    EXPECT_EQ(*read<api::EnrollRequest>(R"({"replaces":null})"), api::EnrollRequest{});
    auto leave = read<api::LeaveRequest>(R"(["i","t","s"])");
    ASSERT_TRUE(leave);
    EXPECT_EQ(*leave, (api::LeaveRequest{"i", "t", "s"}));
    auto report = read<api::RequestReport>(R"({"state":"done","files":-3})");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->files, -3);
    // 4294967295 is 2^32 - 1, the largest number that fits in 32 unsigned bits, and it must arrive
    // unchanged.
    auto prov = read<api::ProvisionRequest>(R"({"name":"a","max_computers":4294967295})");
    ASSERT_TRUE(prov);
    EXPECT_EQ(prov->max_computers, 4294967295u);
    auto missing = read<api::MissingRequest>(R"({"hashes":["a"]}]]]garbage)");
    ASSERT_TRUE(missing);
    ASSERT_EQ(missing->hashes.size(), 1u);
    EXPECT_EQ(missing->hashes[0], "a");

    // Three answers apart: not given, cleared, set.
    auto none = read<api::ProvisionChange>("{}");
    // Null is an order to clear the field, so it must stay distinct from a key that is absent;
    // mixing them up would wipe limits the caller did not mention.
    auto cleared = read<api::ProvisionChange>(R"({"quota_bytes":null,"expires":null,"max_computers":null})");
    auto zero = read<api::ProvisionChange>(R"({"quota_bytes":0,"expires":"2030-01-01","max_computers":2})");
    ASSERT_TRUE(none && cleared && zero);
    EXPECT_FALSE(none->quota_bytes.given());
    EXPECT_TRUE(cleared->quota_bytes.is_clear());
    EXPECT_TRUE(cleared->expires.is_clear());
    EXPECT_TRUE(cleared->max_computers.is_clear());
    EXPECT_TRUE(zero->quota_bytes.is_set());
    // A quota of 0 is a value that was set, not a cleared quota.
    EXPECT_EQ(zero->quota_bytes.value, 0u);
    EXPECT_EQ(zero->expires.value, "2030-01-01");
    EXPECT_EQ(zero->max_computers.value, 2u);
    // For note and suspended there is no clearing: null leaves them as they were, the same as
    // leaving the key out.
    EXPECT_EQ(*read<api::ProvisionChange>(R"({"note":null,"suspended":null})"), *none);
    // Written, each of the three reads back as itself.
    for (const auto* change : {&*none, &*cleared, &*zero})
        EXPECT_EQ(*read<api::ProvisionChange>(json::write(*change)), *change) << json::write(*change);

    // Null reads the same as no wrapped key. The loop below shows that other kinds of JSON value,
    // from object to plain true, are kept.
    auto key_null = read<api::RecordKey>(R"({"key_id":"k","wrapped":null})");
    ASSERT_TRUE(key_null);
    EXPECT_FALSE(key_null->wrapped);
    for (std::string v : {R"({"a":1})", "[1,2]", R"("s")", "7", "true"}) {
        auto k = read<api::RecordKey>(R"({"key_id":"k","wrapped":)" + v + "}");
        ASSERT_TRUE(k) << v;
        EXPECT_TRUE(k->wrapped) << v;
    }
}

// The content type is right, so the reader gets as far as the body and stops at its size: 100
// bytes against a limit of 10. The blanks are not parsed, or the answer would be 400 for an empty
// document.
TEST(ApiBodies, BodyThatCannotBeTakenIn) {
    auto req = make_request("POST", "/x", {{"content-type", "application/json"}}, std::string(100, ' '));
    req.body_limit = 10;
    auto r = http::run_inline(read_json_body<api::MissingRequest>(req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 413);
    EXPECT_EQ(r.error().body, "Failed to buffer the request body: length limit exceeded");
}

}  // namespace
}  // namespace ostrel::test
