// Mail on the wire: the MIME writer byte for byte, addresses, the server text, and sending to
// a real SMTP peer on 127.0.0.1 in each security.

#include <gtest/gtest.h>

#include "base/clock.h"
#include "mail/mail.h"
#include "mail_smtp_peer.h"
#include "support/temp_dir.h"
#include "tls/tls.h"

namespace ostrel::mail {
namespace {

using test::SmtpPeer;

// Splits at CRLF without keeping it. A last piece with no CRLF fails the test and is left out; the
// break is needed because npos + 2 wraps round to 1 and the loop would start over.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t end = s.find("\r\n", start);
        EXPECT_NE(end, std::string::npos) << "a line without CRLF";
        if (end == std::string::npos) break;
        out.push_back(s.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

// The date and id equal the fixed clock and id of the MailSending fixture, so a message that went
// over the wire can be compared with this one written out directly.
Message plain_message() {
    Message m;
    m.from = {"Ostrel Backup", "ostrel-store@backup.ostrel.org"};
    m.to = {"", "ops@ostrel.org"};
    m.subject = "[Ostrel Store] The store started";
    m.text = "The store started.\n\n-- \nFrom the Ostrel Store.\n";
    m.date = 1'700'000'000;
    m.unique = "0123456789abcdef";
    return m;
}

// Pins the header order, the bare address when a mailbox has no name, the Message-ID built from
// the id and the sender's domain, and the blank kept after "--" in the signature line.
TEST(MailMessage, PlainTextMessageByteForByte) {
    auto written = write_message(plain_message());
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written,
              "From: Ostrel Backup <ostrel-store@backup.ostrel.org>\r\n"
              "To: ops@ostrel.org\r\n"
              "Subject: [Ostrel Store] The store started\r\n"
              "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
              "Message-ID: <0123456789abcdef@backup.ostrel.org>\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: 7bit\r\n"
              "\r\n"
              "The store started.\r\n"
              "\r\n"
              "-- \r\n"
              "From the Ostrel Store.\r\n");
}

TEST(MailMessage, NonAsciiSubjectAndTextAreEncodedAndHtmlComesSecond) {
    Message m = plain_message();
    m.subject = "Sauvegarde réussie";
    // The comma would need quotes in a plain name; here the whole name goes into the encoded word
    // instead.
    m.from.name = "Bäckup, the store";
    // The 1500 letters are longer than the 998 bytes a mail line may have, so the text has to be
    // broken up, and the '=' must itself be escaped as =3D.
    m.text = "Fichiers sauvegardés: 12 = tout.\n" + std::string(1500, 'x') + "\n";
    m.html = "<p>Fichiers sauvegard\xc3\xa9s</p>";
    auto written = write_message(m);
    ASSERT_TRUE(written) << written.error();
    std::vector<std::string> lines = lines_of(*written);
    // lines_of has removed the CRLF, which the limit of 998 does not count.
    for (const std::string& l : lines) EXPECT_LE(l.size(), 998u);
    EXPECT_EQ(lines[0], "From: =?utf-8?b?QsOkY2t1cCwgdGhlIHN0b3Jl?= <ostrel-store@backup.ostrel.org>");
    EXPECT_EQ(lines[2], "Subject: =?utf-8?b?U2F1dmVnYXJkZSByw6l1c3NpZQ==?=");
    EXPECT_NE(written->find("Content-Type: multipart/alternative; boundary=\"=_0123456789abcdef\"\r\n\r\n"
                            "--=_0123456789abcdef\r\nContent-Type: text/plain; charset=utf-8\r\n"
                            "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                            "Fichiers sauvegard=C3=A9s: 12 =3D tout.\r\n"),
              std::string::npos);
    // In multipart/alternative the last part is the preferred one, so HTML must follow the plain
    // text.
    std::size_t text_at = written->find("text/plain");
    std::size_t html_at = written->find("text/html");
    ASSERT_NE(html_at, std::string::npos);
    EXPECT_LT(text_at, html_at);
    EXPECT_TRUE(written->ends_with("--=_0123456789abcdef--\r\n"));
    // Cuts out the text part's body, up to the next boundary. The cut falls right after a CRLF, so
    // lines_of sees whole lines; 76 is the quoted-printable limit, soft breaks included.
    std::size_t body_at = written->find("quoted-printable\r\n\r\n");
    std::size_t body_end = written->find("--=_", body_at);
    for (const std::string& l : lines_of(written->substr(body_at, body_end - body_at))) EXPECT_LE(l.size(), 76u);
}

TEST(MailMessage, EachPartGetsTheEncodingItsBytesNeed) {
    struct Case {
        std::string text;
        bool raw_utf8;
        std::string want;  // the part's encoding and body
    };
    // ASCII goes as 7bit, and UTF-8 goes raw only when raw_utf8 allows it. Otherwise a few odd
    // bytes give quoted-printable, where a blank at the line's end must become =20. A NUL or
    // mostly non-ASCII text gives base64: the three Cyrillic letters take 12 characters with their
    // line end, against 18 for the letters alone in quoted-printable. The string with the NUL
    // needs its length spelled out, or it would stop at "a".
    for (const Case& c : std::vector<Case>{
             {"plain\n", false, "7bit\r\n\r\nplain\r\n"},
             {"caf\xc3\xa9\n", true, "8bit\r\n\r\ncaf\xc3\xa9\r\n"},
             {"caf\xc3\xa9 \n", false, "quoted-printable\r\n\r\ncaf=C3=A9=20\r\n"},
             {std::string("a\0b\n", 4), false, "base64\r\n\r\nYQBiDQo=\r\n"},
             {"\xd0\x9f\xd1\x80\xd0\xb8\n", false, "base64\r\n\r\n0J/RgNC4DQo=\r\n"},
         }) {
        Message m = plain_message();
        m.text = c.text;
        m.raw_utf8 = c.raw_utf8;
        auto written = write_message(m);
        ASSERT_TRUE(written);
        // 27 is the length of the searched text. There is one part and this is its last header, so
        // the tail runs from the encoding's name to the end of the message.
        std::string tail = written->substr(written->find("Content-Transfer-Encoding: ") + 27);
        EXPECT_EQ(tail, c.want);
    }
}

// "Subject: " and the 60 letters make 69 characters, and the next word would bring the line to
// 100. The break goes before that word, and the blank already there opens the continuation line,
// so unfolding gives the subject back.
TEST(MailMessage, LongPlainSubjectIsFoldedAtBlanks) {
    Message m = plain_message();
    m.subject = std::string(60, 'a') + " " + std::string(30, 'b') + " end";
    auto written = write_message(m);
    ASSERT_TRUE(written);
    EXPECT_NE(written->find("Subject: " + std::string(60, 'a') + "\r\n " + std::string(30, 'b') + " end\r\n"),
              std::string::npos);
}

TEST(MailMessage, LongEncodedSubjectKeepsEachLineTo76AndWholeCharacters) {
    Message m = plain_message();
    m.subject = "";
    // Each round adds 20 bytes, 240 in all, or 320 base64 digits, which cannot fit in one line of
    // 76.
    for (int i = 0; i < 12; ++i) m.subject += "Sauvegarde réussie ";
    m.extra_headers = {{"X-Ostrel-Account", "Société " + std::string(60, 'x')}};
    auto written = write_message(m);
    ASSERT_TRUE(written);
    std::string decoded;
    for (const std::string& l : lines_of(*written)) {
        if (l.find("=?") == std::string::npos) continue;
        EXPECT_LE(l.size(), 76u) << l;
        // Only the subject's first line and folded lines are decoded; a folded line does not show
        // which header it belongs to.
        if (!l.starts_with("Subject: ") && !l.starts_with(" ")) continue;
        // 10 is the length of "=?utf-8?b?"; the digits run from there to the closing "?=".
        std::size_t at = l.find("=?utf-8?b?") + 10;
        std::string b64 = l.substr(at, l.rfind("?=") - at);
        std::string word;
        constexpr std::string_view digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // Four digits make 24 bits and up to three bytes. '=' is not among the digits, so it
        // counts as padding and adds zero bits: "w6k=" gives 48, 58, 36, 0 with pad 1, hence the
        // two bytes C3 A9, which are "é".
        for (std::size_t i = 0; i + 4 <= b64.size(); i += 4) {
            unsigned v = 0;
            int pad = 0;
            for (std::size_t k = 0; k < 4; ++k) {
                std::size_t d = digits.find(b64[i + k]);
                if (d == std::string_view::npos) ++pad;
                v = v << 6 | static_cast<unsigned>(d == std::string_view::npos ? 0 : d);
            }
            for (int k = 0; k < 3 - pad; ++k) word += static_cast<char>((v >> (16 - 8 * k)) & 0xff);
        }
        // C3 is the first byte of "é", the only non-ASCII character in the subject, so a word
        // ending in it would have split that character between two encoded words.
        EXPECT_NE(static_cast<unsigned char>(word.back()), 0xc3u) << "a character cut in two";
        decoded += word;
        // Stops once the subject is complete, before folded lines of a later header could be added
        // to it.
        if (decoded.size() >= m.subject.size()) break;
    }
    EXPECT_EQ(decoded, m.subject);
}

TEST(MailMessage, NoHeaderTakesALineBreakFromOutside) {
    Message m = plain_message();
    // In a subject CR and LF each become a blank, hence the two blanks expected below; in an extra
    // header or a mailbox name a line break makes the whole message fail.
    m.subject = "held\r\nBcc: everyone@ostrel.org";
    auto written = write_message(m);
    ASSERT_TRUE(written);
    EXPECT_NE(written->find("Subject: held  Bcc: everyone@ostrel.org\r\n"), std::string::npos);
    for (const std::string& l : lines_of(*written)) EXPECT_FALSE(l.starts_with("Bcc:")) << l;

    m = plain_message();
    m.extra_headers = {{"X-Ostrel-Account", "acme\nBcc: x@ostrel.org"}};
    EXPECT_FALSE(write_message(m));
    m = plain_message();
    m.to.name = "Ops\r\nBcc: x@ostrel.org";
    EXPECT_FALSE(write_message(m));
    // A header name so long that its line could not keep to 998 bytes.
    m = plain_message();
    // The name has 997 characters and ": " makes 999, over the limit before any value. The
    // 76-character name below gives a line of 79 with its value, past 76 but allowed.
    m.extra_headers = {{"X-" + std::string(995, 'a'), "v"}};
    EXPECT_FALSE(write_message(m));
    m.extra_headers = {{"X-" + std::string(74, 'a'), "v"}};
    EXPECT_TRUE(write_message(m));
    // An id too long for a boundary, an address too long for the Message-ID line.
    m = plain_message();
    // A boundary may have at most 70 characters and "=_" takes two of them, so an id of 68 passes
    // and 69 does not.
    m.unique = std::string(69, 'u');
    EXPECT_FALSE(write_message(m));
    m.unique = std::string(68, 'u');
    EXPECT_TRUE(write_message(m));
    // With the id of 68 the Message-ID line comes to 13 + 68 + 1 + 950 + 1 = 1033 bytes, while the
    // From line, at 974, would still fit.
    m.from.address = "a@" + std::string(950, 'd');
    EXPECT_FALSE(write_message(m));

    for (std::string_view bad : {"ops@ostrel.org\r\nBcc: x@ostrel.org", "Ops\n <ops@ostrel.org>",
                                 "ops@ostrel.org\rRCPT TO:<x@ostrel.org>"}) {
        EXPECT_FALSE(parse_mailbox(bad)) << bad;
    }
    config::MailSettings s;
    // No server is needed here: the recipient is turned down before the sending, as the error's
    // wording shows.
    s.smtp = "127.0.0.1:1";
    s.from = "Ostrel Backup <ostrel-store@ostrel.org>";
    s.security = text::MailSecurity::none;
    auto sent = send_letter_smtp(s, "ops@ostrel.org\r\nBcc: x@ostrel.org", "s", "t", std::nullopt);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().starts_with("ops@ostrel.org\r\nBcc: x@ostrel.org is not an address: ")) << sent.error();
}

TEST(MailAddress, Mailboxes) {
    struct Case {
        std::string_view text;
        std::string name;
        std::string address;
    };
    // Blanks around the text are dropped. Quotes let a name hold a comma, and the backslashes
    // before inner quotes are taken out.
    for (const Case& c : std::vector<Case>{
             {"ops@ostrel.org", "", "ops@ostrel.org"},
             {"  Ostrel Backup <ostrel-store@localhost> ", "Ostrel Backup", "ostrel-store@localhost"},
             {"\"Backup, the \\\"store\\\"\" <b@ostrel.org>", "Backup, the \"store\"", "b@ostrel.org"},
         }) {
        auto m = parse_mailbox(c.text);
        ASSERT_TRUE(m) << c.text << ": " << m.error();
        EXPECT_EQ(m->name, c.name);
        EXPECT_EQ(m->address, c.address);
    }
    // The refused texts include an empty side of the '@', a blank in the local part, a bracket
    // never closed and two dots in a row.
    for (std::string_view bad : {"", "no-at-sign", "a@", "@b.org", "a b@c.org", "Name <a@b.org", "a..b@c.org"}) {
        EXPECT_FALSE(parse_mailbox(bad)) << bad;
    }
}

TEST(MailAddress, CheckMailAddress) {
    struct Case {
        std::string text;
        std::string want;  // empty: passes
    };
    std::string long_one = std::string(190, 'a') + "@ostrel.org";  // 201 bytes
    // Only the last label counts as reserved, so example.localhost.org passes, and its case does
    // not matter, though the sentence keeps the address as typed. This check is stricter than
    // parse_mailbox, which takes ostrel-store@localhost above.
    for (const Case& c : std::vector<Case>{
             {"  ops@ostrel.org  ", ""},
             {"ops@example.localhost.org", ""},
             {"ops@ostrel org", "ops@ostrel org is not an email address"},
             {"ops.ostrel.org", "ops.ostrel.org is not an email address"},
             {long_one, long_one + " is not an email address"},
             {"ops@LOCALHOST", "ops@LOCALHOST cannot receive mail: .localhost is reserved, and no mail server "
                               "delivers to it"},
             {"ops@box.Local", "ops@box.Local cannot receive mail: .local is reserved, and no mail server "
                               "delivers to it"},
             {"a@b.test", "a@b.test cannot receive mail: .test is reserved, and no mail server delivers to it"},
             {"a@example", "a@example cannot receive mail: .example is reserved, and no mail server delivers to it"},
             {"a@x.invalid", "a@x.invalid cannot receive mail: .invalid is reserved, and no mail server delivers "
                             "to it"},
         }) {
        auto ok = check_mail_address(c.text);
        // error() may be read only on a failure, so an address that wrongly passes is compared as
        // "passed".
        if (c.want.empty()) EXPECT_TRUE(ok) << c.text << ": " << ok.error();
        else EXPECT_EQ(ok ? std::string("passed") : ok.error(), c.want);
    }
}

TEST(MailServer, HostAndPort) {
    struct Case {
        std::string_view text;
        std::uint16_t fallback;
        ServerAddress want;
    };
    // The fallback applies when no port can be read, and the text then stays whole as the host.
    // "::1" without brackets is an IPv6 address, not port 1 on a host. A plus sign before digits
    // and leading zeros are accepted, but the value must fit in 16 bits: 00065536 is one too many.
    for (const Case& c : std::vector<Case>{
             {"mail.ostrel.org:2525", 465, {"mail.ostrel.org", 2525}},
             {" mail.ostrel.org ", 587, {"mail.ostrel.org", 587}},
             {"[::1]:2525", 25, {"[::1]", 2525}},
             {"::1", 25, {"::1", 25}},
             {"mail.ostrel.org:99999", 25, {"mail.ostrel.org:99999", 25}},
             {"mail.ostrel.org:", 25, {"mail.ostrel.org:", 25}},
             {"mail.ostrel.org:+", 25, {"mail.ostrel.org:+", 25}},
             {"mail.ostrel.org:+26", 25, {"mail.ostrel.org", 26}},
             {"mail.ostrel.org:0002525", 25, {"mail.ostrel.org", 2525}},
             {"mail.ostrel.org:00065536", 25, {"mail.ostrel.org:00065536", 25}},
         }) {
        EXPECT_EQ(split_server(c.text, c.fallback), c.want) << c.text;
    }
    EXPECT_EQ(default_port(text::MailSecurity::tls), 465);
    EXPECT_EQ(default_port(text::MailSecurity::starttls), 587);
    EXPECT_EQ(default_port(text::MailSecurity::none), 25);
}

class MailSending : public ::testing::Test {
protected:
    void SetUp() override {
        auto files = tls::make_own_certificate(dir_.path(), {"127.0.0.1"});
        ASSERT_TRUE(files) << files.error().display();
        cert_ = files->certificate;
        key_ = files->key;
        // The certificate is the test's own, so the client has to be told to trust it.
        options_.ca_file = cert_;
        options_.clock = &clock_;
        options_.unique = [] { return std::string("0123456789abcdef"); };
    }
    // Leaves user and password unset, so a test that wants a sign-in adds them itself.
    config::MailSettings settings(const SmtpPeer& peer, text::MailSecurity security) {
        config::MailSettings s;
        s.smtp = peer.server();
        s.from = "Ostrel Backup <ostrel-store@backup.ostrel.org>";
        s.security = security;
        return s;
    }

    test::TempDir dir_;
    std::filesystem::path cert_, key_;
    ManualClock clock_{1'700'000'000};
    SendOptions options_;
};

TEST_F(MailSending, EachSecurityDeliversTheMessageByteForByte) {
    struct Case {
        SmtpPeer::Mode mode;
        text::MailSecurity security;
        bool tls;
    };
    for (const Case& c : {Case{SmtpPeer::Mode::plain, text::MailSecurity::none, false},
                          Case{SmtpPeer::Mode::starttls, text::MailSecurity::starttls, true},
                          Case{SmtpPeer::Mode::tls, text::MailSecurity::tls, true}}) {
        // Each case gets a new peer on a new port, so its message is always the first.
        SmtpPeer peer(c.mode, cert_, key_);
        auto sent = send_letter_smtp(settings(peer, c.security), "ops@ostrel.org", "[Ostrel Store] The store started",
                                     "The store started.\n\n-- \nFrom the Ostrel Store.\n", std::nullopt, options_);
        ASSERT_TRUE(sent) << sent.error();
        ASSERT_TRUE(peer.wait_for(1));
        SmtpPeer::Received got = peer.received().at(0);
        // Proves that what write_message gives is what arrives, dot-stuffing undone, in plain and
        // under TLS alike.
        EXPECT_EQ(got.data, *write_message(plain_message()));
        // The peer keeps the rest of the line, and a client may put parameters after the address.
        EXPECT_TRUE(got.mail_from.starts_with("<ostrel-store@backup.ostrel.org>")) << got.mail_from;
        EXPECT_EQ(got.rcpt, std::vector<std::string>{"<ops@ostrel.org>"});
        EXPECT_EQ(got.tls, c.tls);
        EXPECT_FALSE(got.auth) << "no sign-in without a user and a password";
    }
}

TEST_F(MailSending, SignsInOnlyWithBothUserAndPassword) {
    SmtpPeer peer(SmtpPeer::Mode::starttls, cert_, key_);
    config::MailSettings s = settings(peer, text::MailSecurity::starttls);
    s.user = "backup";
    ASSERT_TRUE(send_letter_smtp(s, "ops@ostrel.org", "one", "one", std::nullopt, options_));
    s.password = "s3cret";
    ASSERT_TRUE(send_letter_smtp(s, "ops@ostrel.org", "two", "two", std::nullopt, options_));
    ASSERT_TRUE(peer.wait_for(2));
    auto got = peer.received();
    EXPECT_FALSE(got[0].auth);
    ASSERT_TRUE(got[1].auth);
    // The PLAIN response is an empty identity, NUL, user, NUL, password: 1 + 6 + 1 + 6 = 14 bytes.
    // The length is given because the text begins with a NUL.
    EXPECT_EQ(*got[1].auth, std::string("\0backup\0s3cret", 14));

    s.user.reset();
    ASSERT_TRUE(send_letter_smtp(s, "ops@ostrel.org", "three", "three", std::nullopt, options_));
    ASSERT_TRUE(peer.wait_for(3));
    EXPECT_FALSE(peer.received()[2].auth) << "a password without a user signs nothing in";
}

TEST_F(MailSending, StarttlsIsRequiredNotHopedFor) {
    // This peer does not offer STARTTLS, so the sending must fail rather than go on unencrypted;
    // the empty list at the end shows that no message got through.
    SmtpPeer peer(SmtpPeer::Mode::plain);
    auto sent = send_letter_smtp(settings(peer, text::MailSecurity::starttls), "ops@ostrel.org", "s", "t",
                                 std::nullopt, options_);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().starts_with(peer.server() + " (starttls) did not take the message: ")) << sent.error();
    EXPECT_TRUE(peer.received().empty());
}

TEST_F(MailSending, AServerThatRefusesOrIsNotThereIsASentence) {
    SmtpPeer peer(SmtpPeer::Mode::plain);
    peer.refuse_recipients(true);
    auto sent = send_letter_smtp(settings(peer, text::MailSecurity::none), "ops@ostrel.org", "s", "t", std::nullopt,
                                 options_);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().starts_with(peer.server() + " (none) did not take the message: ")) << sent.error();

    config::MailSettings s = settings(peer, text::MailSecurity::tls);
    // The sentence names the From address and not the server, so the sender is judged before the
    // connection can decide the outcome.
    s.from = "not an address";
    sent = send_letter_smtp(s, "ops@ostrel.org", "s", "t", std::nullopt, options_);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().starts_with("the From address, not an address, is not an address: ")) << sent.error();
}

TEST_F(MailSending, AServerThatNeverGreetsTimesOut) {
    // Listening but never answering: the connection is made, the greeting never comes.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The system completes connections from the backlog by itself, so the client gets through
    // although nothing here calls accept.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    config::MailSettings s;
    s.smtp = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    s.from = "ostrel-store@backup.ostrel.org";
    s.security = text::MailSecurity::none;
    SendOptions quick = options_;
    // Only this copy has the short limit, which keeps the wait for the missing greeting to about a
    // second.
    quick.timeout = std::chrono::seconds(1);
    auto sent = send_letter_smtp(s, "ops@ostrel.org", "s", "t", std::nullopt, quick);
    ::close(fd);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().starts_with(s.smtp + " (none) did not take the message: ")) << sent.error();
}

TEST_F(MailSending, ACertificateNotTrustedIsRefused) {
    SmtpPeer peer(SmtpPeer::Mode::tls, cert_, key_);
    SendOptions platform_roots = options_;
    // Without the file only the platform's own roots are left, and none of them vouches for a
    // certificate made in this fixture, so the handshake fails before any mail command.
    platform_roots.ca_file.reset();
    auto sent = send_letter_smtp(settings(peer, text::MailSecurity::tls), "ops@ostrel.org", "s", "t", std::nullopt,
                                 platform_roots);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().starts_with(peer.server() + " (tls) did not take the message: ")) << sent.error();
    EXPECT_TRUE(peer.received().empty());
}

}  // namespace
}  // namespace ostrel::mail
