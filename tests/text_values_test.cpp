#include "text/socket_addr.h"
#include "text/unicode.h"
#include "text/values.h"

#include <gtest/gtest.h>

namespace ostrel::text {
namespace {

TEST(ParseHour, Cases) {
    struct Case {
        std::string_view text;
        std::uint32_t hour, minute;  // when it reads
        std::string_view reason;     // when it does not
    };
    const Case cases[] = {
        {"07:00", 7, 0, ""},
        {"7:5", 7, 5, ""},
        {"007:05", 7, 5, ""},
        {"23:59", 23, 59, ""},
        {"0:0", 0, 0, ""},
        {"+7:+30", 7, 30, ""},
        {"  07:30\t", 7, 30, ""},
        {"24:00", 0, 0, "24:00 is not a time of day"},
        {"12:60", 0, 0, "12:60 is not a time of day"},
        {"4294967295:00", 0, 0, "4294967295:00 is not a time of day"},
        {"4294967296:00", 0, 0, "4294967296:00 is not a time written as HH:MM"},
        {"0700", 0, 0, "0700 is not a time written as HH:MM"},
        {"07.00", 0, 0, "07.00 is not a time written as HH:MM"},
        {"07:00:00", 0, 0, "07:00:00 is not a time written as HH:MM"},
        {"-1:00", 0, 0, "-1:00 is not a time written as HH:MM"},
        {":30", 0, 0, ":30 is not a time written as HH:MM"},
        {"7:", 0, 0, "7: is not a time written as HH:MM"},
        {"+:30", 0, 0, "+:30 is not a time written as HH:MM"},
        {"07 :00", 0, 0, "07 :00 is not a time written as HH:MM"},
        {"07: 00", 0, 0, "07: 00 is not a time written as HH:MM"},
        {"7a:00", 0, 0, "7a:00 is not a time written as HH:MM"},
        {"", 0, 0, " is not a time written as HH:MM"},
        // The reason shows the text exactly as it came, spaces included.
        {" 25:00 ", 0, 0, " 25:00  is not a time of day"},
    };
    for (const auto& c : cases) {
        auto r = parse_hour(c.text);
        if (c.reason.empty()) {
            ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
            EXPECT_EQ(r->hour, c.hour) << c.text;
            EXPECT_EQ(r->minute, c.minute) << c.text;
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error(), c.reason);
        }
    }
}

TEST(HostOfAddress, Cases) {
    struct Case {
        std::string_view text, host;
    };
    const Case cases[] = {
        {"host:8484", "host"},     {"host", "host"},          {" host:8484 ", "host"},
        {"host:", "host"},         {"host:abc", "host:abc"},  {"[::1]:8484", "[::1]"},
        {"[::1", "[::1"},          {"::1", "::1"},            {"a:1:2", "a:1:2"},
        {"", ""},                  {"[::1]abc", "[::1]"},
    };
    for (const auto& c : cases) EXPECT_EQ(host_of_address(c.text), c.host) << c.text;
}

TEST(CheckStoreAddress, Cases) {
    const std::string sentence =
        "should be the address a computer types in Ostrel's sign-in screen - "
        "backup.example.com:8484 - with no https:// and no path";
    struct Case {
        std::string text;
        std::string answer;  // the cleaned address, when taken
        std::string reason;  // else
    };
    const std::string long_host(196, 'a');  // + ":123" = 200 bytes
    const Case cases[] = {
        {"https://host:8484/", "host:8484", ""},
        {"  host.example.com  ", "host.example.com", ""},
        {"host:8484///", "host:8484", ""},
        {"[::1]:8484", "[::1]:8484", ""},
        {"[::1]", "[::1]", ""},
        {"[::1]abc", "[::1]abc", ""},
        {"host:65535", "host:65535", ""},
        {"host:00080", "host:00080", ""},
        {long_host + ":123", long_host + ":123", ""},
        {long_host + ":1234", "", "is " + long_host + ":1234, which " + sentence},
        {"HTTPS://host", "", "is HTTPS://host, which " + sentence},
        {"http://host:8484", "", "is http://host:8484, which " + sentence},
        {"host/backup", "", "is host/backup, which " + sentence},
        {"me@host", "", "is me@host, which " + sentence},
        {"ho st", "", "is ho st, which " + sentence},
        {"ho\x01st", "", "is ho\x01st, which " + sentence},
        {"host\xc2\x85x", "", "is host\xc2\x85x, which " + sentence},
        {"::1", "", "is ::1, which " + sentence},
        {"host:abc", "", "is host:abc, which " + sentence},
        {"ho_st", "", "is ho_st, which " + sentence},
        {"host:", "", "is host:, whose port  is not one; it " + sentence},
        {"host:0", "", "is host:0, whose port 0 is not one; it " + sentence},
        {"host:65536", "", "is host:65536, whose port 65536 is not one; it " + sentence},
        {"host:99999999999999999999", "",
         "is host:99999999999999999999, whose port 99999999999999999999 is not one; it " +
             sentence},
        {"[::1]:abc", "", "is [::1]:abc, whose port abc is not one; it " + sentence},
        {"https://", "", "is empty; it " + sentence},
        {"///", "", "is empty; it " + sentence},
        {"   ", "", "is empty; it " + sentence},
    };
    for (const auto& c : cases) {
        auto r = check_store_address(c.text);
        if (c.reason.empty()) {
            ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
            EXPECT_EQ(*r, c.answer);
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error(), c.reason);
        }
    }
}

TEST(ParseMailSecurityAndPolicy, Cases) {
    EXPECT_EQ(parse_mail_security("SSL").value(), MailSecurity::tls);
    EXPECT_EQ(parse_mail_security("tls").value(), MailSecurity::tls);
    EXPECT_EQ(parse_mail_security(" Plain ").value(), MailSecurity::none);
    EXPECT_EQ(parse_mail_security("none").value(), MailSecurity::none);
    EXPECT_EQ(parse_mail_security("StartTLS").value(), MailSecurity::starttls);
    EXPECT_EQ(parse_mail_security("SSL3").error(), "mail.security is ssl3; it is starttls, tls or none");
    EXPECT_EQ(parse_mail_security("").error(), "mail.security is ; it is starttls, tls or none");

    EXPECT_EQ(parse_update_policy("Fetch").value(), UpdatePolicy::fetch);
    EXPECT_EQ(parse_update_policy(" notify ").value(), UpdatePolicy::notify);
    EXPECT_EQ(parse_update_policy("APPLY").value(), UpdatePolicy::apply);
    EXPECT_EQ(parse_update_policy("Weekly").error(),
              "weekly is not a policy: notify, fetch or apply");
    // Letters outside ASCII keep their case.
    EXPECT_EQ(parse_update_policy("\xc3\x89T\xc3\x89").error(),
              "\xc3\x89t\xc3\x89 is not a policy: notify, fetch or apply");
}

TEST(Unicode, TrimAndCount) {
    EXPECT_EQ(trim("\xe3\x80\x80 a b\xc2\xa0\t"), "a b");  // U+3000 and U+00A0 are white space
    EXPECT_EQ(trim("\xe2\x80\x8b" "a"), "\xe2\x80\x8b" "a");  // U+200B is not
    EXPECT_EQ(trim(" \n "), "");
    EXPECT_TRUE(is_blank("\xe2\x80\xa8"));
    EXPECT_EQ(char_count("h\xc3\xa9llo"), 5u);
    EXPECT_EQ(trim("\xff x \xff"), "\xff x \xff");
    EXPECT_TRUE(has_control_character("a\tb"));
    EXPECT_TRUE(has_control_character("a\xc2\x9f"));
    EXPECT_FALSE(has_control_character("a\xc2\xa0"));
    EXPECT_TRUE(is_valid_utf8("h\xc3\xa9 \xef\xbf\xbd"));
    EXPECT_FALSE(is_valid_utf8("h\xc3"));
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
}

TEST(SocketAddr, ParseAndShow) {
    struct Case {
        std::string_view text;
        std::string_view shown;  // empty: refused
    };
    const Case cases[] = {
        {"127.0.0.1:8484", "127.0.0.1:8484"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"[::1]:8484", "[::1]:8484"},
        {"[::]:1", "[::]:1"},
        {"[2001:DB8:0:0:1:0:0:1]:80", "[2001:db8::1:0:0:1]:80"},
        {"[2001:db8:0:1:1:1:1:1]:80", "[2001:db8:0:1:1:1:1:1]:80"},
        {"[::ffff:127.0.0.1]:8484", "[::ffff:127.0.0.1]:8484"},
        {"[fe80::1%3]:80", "[fe80::1%3]:80"},
        {"127.0.0.1:08484", "127.0.0.1:8484"},
        {"localhost:8484", ""},
        {"127.0.0.1", ""},
        {"127.0.0.1:", ""},
        {"127.0.0.1:65536", ""},
        {"127.0.0.01:80", ""},
        {"256.0.0.1:80", ""},
        {"::1:8484", ""},
        {"[::1]", ""},
        {"[1::2::3]:80", ""},
        {" 127.0.0.1:80", ""},
    };
    for (const auto& c : cases) {
        auto a = parse_socket_addr(c.text);
        if (c.shown.empty()) {
            EXPECT_FALSE(a.has_value()) << c.text;
        } else {
            ASSERT_TRUE(a.has_value()) << c.text;
            EXPECT_EQ(a->text(), c.shown);
        }
    }
    EXPECT_TRUE(parse_socket_addr("127.0.0.2:1")->is_loopback());
    EXPECT_TRUE(parse_socket_addr("[::1]:1")->is_loopback());
    EXPECT_FALSE(parse_socket_addr("[::ffff:127.0.0.1]:1")->is_loopback());
    EXPECT_FALSE(parse_socket_addr("0.0.0.0:1")->is_loopback());
    EXPECT_TRUE(parse_socket_addr("[::]:1")->is_unspecified());
}

}  // namespace
}  // namespace ostrel::text
