// Outbox files byte for byte, the letters' JSON, the mail date, and the archive currency words.
#include <gtest/gtest.h>

#include "letters/letters.h"

namespace ostrel::letters {
namespace {

// One sample gathers the awkward input: an id with a quote, spaces and a '#', a subject outside
// ASCII, a body mixing CRLF with bare line feeds, and html with no line feed at its end.
Letter small_letter() {
    Letter l;
    l.account_id = "ann's box #1 and more letters";
    l.account = "ann";
    l.to = "ann@home.org";
    l.subject = "Résumé - all well";
    l.body = "Hello,\r\n\r\nAll is well.\n";
    l.html = "<p>Hi</p>\n<p>there</p>";
    return l;
}

// The boundary joins the time with the id's letters and digits, cut at 16: "ann's box #1 and more
// letters" drops the quote, the spaces and the '#' and ends as annsbox1andmorel. The header
// X-Ostrel-Account keeps the id whole. Both parts come out with CRLF line ends, and the html gains
// the line end it lacked, so the next boundary starts on its own line.
TEST(LetterEml, ByteForByte) {
    const std::uint64_t t = 1743454799;  // 2025-03-31 20:59:59 UTC
    EXPECT_EQ(letter_eml(small_letter(), "Ostrel Backup <ostrel@store.org>", t),
              "From: Ostrel Backup <ostrel@store.org>\r\n"
              "To: ann@home.org\r\n"
              "Subject: Résumé - all well\r\n"
              "Date: Mon, 31 Mar 2025 20:59:59 +0000\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: multipart/alternative; boundary=\"=_ostrel_1743454799_annsbox1andmorel\"\r\n"
              "X-Ostrel-Account: ann's box #1 and more letters\r\n"
              "\r\n"
              "--=_ostrel_1743454799_annsbox1andmorel\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "\r\n"
              "Hello,\r\n"
              "\r\n"
              "All is well.\r\n"
              "--=_ostrel_1743454799_annsbox1andmorel\r\n"
              "Content-Type: text/html; charset=utf-8\r\n"
              "\r\n"
              "<p>Hi</p>\r\n"
              "<p>there</p>\r\n"
              "--=_ostrel_1743454799_annsbox1andmorel--\r\n");
}

TEST(LetterEml, NoToHeaderWithoutAnAddressAndNoLineBreakFromANameInAnyHeader) {
    Letter l = small_letter();
    l.to.reset();
    l.account_id = "x\r\nBcc: someone@else.org";
    l.subject = "line\nInjected: yes";
    l.body.clear();
    std::string eml = letter_eml(l, "a\r\nb <a@b.org>", 0);
    EXPECT_EQ(eml.find("To:"), std::string::npos);
    // The words may stay inside a header's value; what must not survive is the line break before
    // them, which would turn them into a header of their own.
    EXPECT_EQ(eml.find("\r\nBcc:"), std::string::npos);
    EXPECT_EQ(eml.find("\r\nInjected:"), std::string::npos);
    EXPECT_EQ(eml.find("\r\nb <a@b.org>"), std::string::npos);
    EXPECT_NE(eml.find("Date: Thu, 1 Jan 1970 00:00:00 +0000\r\n"), std::string::npos);
    // An empty body gives no lines; every line feed stands after a carriage return.
    EXPECT_NE(eml.find("charset=utf-8\r\n\r\n--=_ostrel_0_xBccsomeoneelse"), std::string::npos);
    for (std::size_t i = eml.find('\n'); i != std::string::npos; i = eml.find('\n', i + 1)) {
        // Index 0 has nothing before it, so this must stop the test before i - 1 wraps round.
        ASSERT_GT(i, 0u);
        EXPECT_EQ(eml[i - 1], '\r');
    }
}

TEST(MailDate, Table) {
    struct Case {
        std::uint64_t t;
        const char* want;
    };
    // The rows cover the epoch, the leap day of 2000, the last second of a month, and a one-digit
    // day, which gets no leading zero while hours, minutes and seconds do.
    const Case cases[] = {
        {0, "Thu, 1 Jan 1970 00:00:00 +0000"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 +0000"},
        {1706745599, "Wed, 31 Jan 2024 23:59:59 +0000"},
        {1741169103, "Wed, 5 Mar 2025 10:05:03 +0000"},
    };
    for (const auto& c : cases) EXPECT_EQ(mail_date_text(c.t), c.want) << c.t;
}

TEST(LettersJson, KeysInOrderAndANullTo) {
    Letter l;
    l.account_id = "operator";
    l.account = "the store";
    // Everything left unset still gets its key: an absent address prints as null, a text as an
    // empty string.
    l.attention = {"one"};
    EXPECT_EQ(letters_json({l}),
              "[\n  {\n    \"account_id\": \"operator\",\n    \"account\": \"the store\",\n    \"to\": null,\n"
              "    \"subject\": \"\",\n    \"body\": \"\",\n    \"html\": \"\",\n    \"attention\": [\n      \"one\"\n"
              "    ],\n    \"report\": \"\",\n    \"report_html\": \"\",\n    \"standing\": \"\",\n    \"date\": \"\"\n"
              "  }\n]");
}

TEST(ArchiveCurrencyWords, Table) {
    struct Case {
        ContactSummary s;
        std::string want;
    };
    // A first number of 0 gives "Never backed up" even with the flag true, and so does a false
    // flag with a first number of 2. The last number is an age in seconds: 172800 is two days, and
    // its words are taken from ago_words so that this table doesn't fix them.
    const Case cases[] = {
        {{0, 0, false, 0}, "Never backed up"},
        {{0, 0, true, 0}, "Never backed up"},
        {{2, 0, false, 0}, "Never backed up"},
        {{2, 2, true, 10}, "Up to date"},
        {{3, 2, true, 10}, "2 of 3 up to date"},
        {{3, 0, true, 172800}, "Behind - newest run " + time_words::ago_words(172800)},
    };
    for (const auto& c : cases) EXPECT_EQ(archive_currency_words(c.s), c.want);
}

}  // namespace
}  // namespace ostrel::letters
