/*
 * Pins how query strings and posted forms are read, from the raw text up to the refusal a browser
 * sees. The first three tests call the parsers directly: pairs are split and decoded, small
 * numbers are parsed, and records are filled by field name. The last one sends the same kinds of
 * mistakes through an AdminSite, where the parser's reason is put behind a prefix and a bad query
 * gives 400 while a bad form gives 422. Reasons are compared word for word, so a change of wording
 * in the parsers shows up in both places.
 */
#include <gtest/gtest.h>

#include "admin_fixture.h"

namespace ostrel {
namespace {

using admin::FormPairs;

TEST(AdminForms, SplitsAndDecodesPairs) {
    struct Case {
        std::string input;
        FormPairs want;
    };
    // A broken escape such as %zz or a cut-off %4 stays as typed, while a decoded byte that is not
    // UTF-8 becomes U+FFFD, the bytes EF BF BD. In E0 80 80 the second byte is outside the range
    // allowed after E0, so nothing joins up and three marks come out. In the pair list, empty
    // pieces between ampersands are dropped, and only the first equals sign splits, so b=1=2 gives
    // the value "1=2".
    const Case cases[] = {
        {"a=one+two", {{"a", "one two"}}},
        {"a=%21", {{"a", "!"}}},
        {"a=%zz%4", {{"a", "%zz%4"}}},
        {"a=%FF", {{"a", "\xEF\xBF\xBD"}}},
        // A cut-short sequence is one U+FFFD, and the byte that cut it is read afresh.
        {"a=%E2%82x", {{"a", "\xEF\xBF\xBDx"}}},
        {"a=%F0%9F%98", {{"a", "\xEF\xBF\xBD"}}},
        {"a=%E2%82%C3%A9", {{"a", "\xEF\xBF\xBD\xC3\xA9"}}},
        // Overlong forms and surrogates: every byte on its own.
        {"a=%E0%80%80", {{"a", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        {"a=%ED%A0%80", {{"a", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        {"a=%F0%9F%98%80", {{"a", "\xF0\x9F\x98\x80"}}},
        {"a=%C3%A9", {{"a", "\xC3\xA9"}}},
        {"name", {{"name", ""}}},
        {"=x&&b=1=2&", {{"", "x"}, {"b", "1=2"}}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(admin::split_form(c.input), c.want) << c.input;
}

TEST(AdminForms, SmallNumbers) {
    struct Case {
        std::string value;
        // The wanted number doubles as the switch between success and failure. Parsed values run
        // from 0 to 255, so -1 can never be one of them.
        int want;  // -1: the reason below
        std::string reason;
    };
    // 255 and 256 mark the upper edge. A leading plus is accepted before digits but not alone, a
    // minus is refused as a bad digit and not as a number too small, and spaces are not trimmed.
    const Case cases[] = {
        {"7", 7, ""},
        {"007", 7, ""},
        {"+7", 7, ""},
        {"255", 255, ""},
        {"", -1, "cannot parse integer from empty string"},
        {"256", -1, "number too large to fit in target type"},
        {"99999999999999999999", -1, "number too large to fit in target type"},
        {"-1", -1, "invalid digit found in string"},
        {" 1", -1, "invalid digit found in string"},
        {"+", -1, "invalid digit found in string"},
        {"-", -1, "invalid digit found in string"},
        {"1a", -1, "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto n = admin::parse_small_number(c.value);
        if (c.want >= 0) {
            ASSERT_TRUE(n) << c.value;
            EXPECT_EQ(*n, c.want);
        } else {
            // The result is checked before its error is read, because only a failed result holds
            // one.
            ASSERT_FALSE(n) << c.value;
            EXPECT_EQ(n.error(), c.reason) << c.value;
        }
    }
}

TEST(AdminForms, RecordsReadByTheirFields) {
    // "Saved" and "junk" are both unknown names here and are skipped without an error, so only
    // restart is filled.
    auto q = admin::read_record<admin::SettingsQuery>("Saved=x&junk=abc&restart=1");
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->saved);  // names are compared case-sensitively
    EXPECT_EQ(q->restart, 1);

    // A repeated field is refused even when both values are equal.
    auto dup = admin::read_record<admin::SettingsQuery>("saved=1&saved=1");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "duplicate field `saved`");

    auto page = admin::read_record<admin::PageQuery>("ok=");
    ASSERT_TRUE(page);
    // A field sent empty is present with an empty value, which differs from one not sent, as error
    // is here.
    EXPECT_EQ(page->ok, std::optional<std::string>(""));
    EXPECT_FALSE(page->error);

    auto add = admin::read_record<admin::AddAccountForm>("token=0&name=a");
    ASSERT_TRUE(add);
    // This flag goes by presence, like a ticked checkbox: even the value 0 sets it, and leaving
    // the field out gives false.
    EXPECT_TRUE(add->token);
    EXPECT_FALSE(add->welcome);

    auto revoke = admin::read_record<admin::ComputerForm>("");
    ASSERT_FALSE(revoke);
    EXPECT_EQ(revoke.error(), "missing field `account`");

    auto id = admin::read_record<admin::AccountIdForm>("id=");
    ASSERT_TRUE(id);
    // An empty value satisfies a required field; only its absence is an error.
    EXPECT_EQ(id->id, "");

    // Unlike a record, the map accepts repeated names and keeps the last value, so "b" replaces
    // "a". An empty name is a key like any other.
    auto map = admin::read_form_map(admin::split_form("store.name=a&store.name=b&=e"));
    EXPECT_EQ(map.at("store.name"), "b");
    EXPECT_EQ(map.at(""), "e");
}

// The refusals come before the sign-in guard, so a browser that is not signed in gets them.
TEST(AdminForms, RefusalsThroughTheRouter) {
    // Nobody signs in on this site, so a guard that ran first would answer these calls with a
    // redirect and the statuses below would not match.
    test::AdminSite site;
    struct Case {
        std::string method, target, body;
        std::optional<std::string> type;
        int status;
        std::string text;
    };
    const std::string form(test::kForm);
    // The type is checked before the fields, so "user=a" gets 415 without a word on what it lacks,
    // and a charset after the type is accepted. The save body is one byte over the limit of 2 x
    // 1024 x 1024 = 2,097,152.
    const Case cases[] = {
        {"GET", "/settings?saved=1&saved=1", "", form, 400, "Failed to deserialize query string: duplicate field `saved`"},
        {"GET", "/settings?saved=", "", form, 400,
         "Failed to deserialize query string: cannot parse integer from empty string"},
        {"GET", "/settings?saved=256", "", form, 400,
         "Failed to deserialize query string: number too large to fit in target type"},
        {"POST", "/login", "user=a", std::nullopt, 415,
         "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
        {"POST", "/login", "user=a", "text/plain", 415,
         "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
        {"POST", "/accounts/remove", "", form, 422, "Failed to deserialize form body: missing field `id`"},
        {"POST", "/accounts/revoke", "", form, 422, "Failed to deserialize form body: missing field `account`"},
        {"POST", "/accounts/update", "id=1&id=2", form + "; charset=UTF-8", 422,
         "Failed to deserialize form body: duplicate field `id`"},
        {"POST", "/save", std::string(2'097'153, 'a'), form, 413,
         "Failed to buffer the request body: length limit exceeded"},
    };
    for (const auto& c : cases) {
        auto r = site.call(c.method, c.target, c.body, {}, c.type);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.text) << c.target;
        EXPECT_EQ(r.header("content-type"), std::optional<std::string_view>("text/plain; charset=utf-8"));
    }
    // A body of exactly the limit is read, and the guard then answers.
    auto whole = site.call("POST", "/save", std::string(2'097'152, 'a'));
    EXPECT_EQ(whole.status, 303);
    // The settings file holds no password yet, so the guard leads to the setup page and not to the
    // sign-in.
    EXPECT_EQ(test::location(whole), "/setup");
    // An action that reads no form takes any body of any type.
    auto out = site.call("POST", "/logout", "junk", {}, "text/plain");
    EXPECT_EQ(out.status, 303);
}

}  // namespace
}  // namespace ostrel
