// Reading and checking the settings file: the typed reading's refusals with their place in
// the file, the checks in their order with their messages, and finding the file.

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "config/settings_file.h"
#include "support/temp_dir.h"

namespace ostrel::config {
namespace {

// Gives acceptance a text of its own, so that one EXPECT_EQ can compare accepted and refused files
// alike. Just the outermost message is returned, not the causes under it.
std::string refusal(std::string_view text) {
    auto c = parse_settings_file(text);
    if (c) return "(accepted)";
    return c.error().message();
}

// The reader's refusal: where, the line, the carets, the reason.
std::string at(int line, int column, std::string_view shown, int carets, std::string_view reason) {
    std::string l = std::to_string(line);
    std::string gutter(l.size() + 1, ' ');
    // column is in characters, not bytes. In the case with the accented name the comma is
    // character 14, though it is the 15th byte of its line.
    return "TOML parse error at line " + l + ", column " + std::to_string(column) + "\n" + gutter +
           "|\n" + l + " | " + std::string(shown) + "\n" + gutter + "|" +
           std::string(static_cast<std::size_t>(column), ' ') +
           std::string(static_cast<std::size_t>(carets), '^') + "\n" + std::string(reason);
}

TEST(SettingsReading, TypedRefusals) {
    // The sections in the order the refusal lists them. The messages are compared whole, so a new
    // section, or a new key in one of the lists below, has to be added at its own place.
    const std::string tables =
        "`store`, `tls`, `collect`, `report`, `summarize`, `admin`, `mail`, `notify`, `update`";
    struct Case {
        std::string text;
        std::string want;
    };
    // The carets stand under the key when its name is unknown and under the value when the value
    // is wrong. In "writers = -1" the value begins at column 11 and is two characters long, which
    // gives at(2, 11, ..., 2, ...). A value of the wrong kind is an "invalid type", a number out
    // of range an "invalid value": -1 does not fit an unsigned field, and 4294967296 is one more
    // than 32 bits hold.
    const Case cases[] = {
        {"stor = 1\n", at(1, 1, "stor = 1", 4, "unknown field `stor`, expected one of " + tables)},
        {"# c\n\n[stor]\nname = 'x'\n",
         at(3, 2, "[stor]", 4, "unknown field `stor`, expected one of " + tables)},
        {"store = 5\n", at(1, 9, "store = 5", 1, "invalid type: integer `5`, expected struct StoreSection")},
        {"tls = 'x'\n", at(1, 7, "tls = 'x'", 3, "invalid type: string \"x\", expected struct TlsSection")},
        {"admin = 1979-05-27\n",
         at(1, 9, "admin = 1979-05-27", 10,
            "invalid type: datetime `1979-05-27`, expected struct AdminSection")},
        {"[store]\nwritres = 4\n",
         at(2, 1, "writres = 4", 7,
            "unknown field `writres`, expected one of `name`, `address`, `mode`, `root`, `home`, "
            "`accounts`, `listen`, `writers`, `uploads`, `writers_per_account`, "
            "`packs_per_minute`, `max_pack_mb`, `log_dir`, `service_user`")},
        {"[report]\nquiet = 3\n",
         at(2, 1, "quiet = 3", 5, "unknown field `quiet`, expected `quiet_after_days`")},
        {"[mail]\nport = 25\n",
         at(2, 1, "port = 25", 4,
            "unknown field `port`, expected one of `smtp`, `security`, `user`, `password`, "
            "`from`, `operator`")},
        {"[store]\nwriters = -1\n", at(2, 11, "writers = -1", 2, "invalid value: integer `-1`, expected u64")},
        {"[store]\nwriters = '4'\n",
         at(2, 11, "writers = '4'", 3, "invalid type: string \"4\", expected u64")},
        {"[store]\npacks_per_minute = 4294967296\n",
         at(2, 20, "packs_per_minute = 4294967296", 10,
            "invalid value: integer `4294967296`, expected u32")},
        {"[store]\nlisten = 'localhost:8484'\n",
         at(2, 10, "listen = 'localhost:8484'", 16, "invalid socket address syntax")},
        {"[store]\nlisten = 8484\n",
         at(2, 10, "listen = 8484", 4, "invalid type: integer `8484`, expected socket address")},
        {"[store]\nroot = 5\n", at(2, 8, "root = 5", 1, "invalid type: integer `5`, expected path string")},
        {"[tls]\nplain_http = 'true'\n",
         at(2, 14, "plain_http = 'true'", 6, "invalid type: string \"true\", expected a boolean")},
        {"[collect]\ngrace_hours = 48.0\n",
         at(2, 15, "grace_hours = 48.0", 4, "invalid type: floating point `48.0`, expected u64")},
        {"[collect]\ngrace_hours = -1\n",
         at(2, 15, "grace_hours = -1", 2, "invalid value: integer `-1`, expected u64")},
        {"[collect]\nover_percent = 4294967296\n",
         at(2, 16, "over_percent = 4294967296", 10,
            "invalid value: integer `4294967296`, expected u32")},
        {"[summarize]\nquiet_after_days = '3'\n",
         at(2, 20, "quiet_after_days = '3'", 3, "invalid type: string \"3\", expected u64")},
        {"[update]\nclients_may_self_update = \"true\"\n",
         at(2, 27, "clients_may_self_update = \"true\"", 6,
            "invalid type: string \"true\", expected a boolean")},
        {"[update]\nfeed = 5\n", at(2, 8, "feed = 5", 1, "invalid type: integer `5`, expected a string")},
        {"[mail]\nsmtp = ['a']\n",
         at(2, 8, "smtp = ['a']", 5, "invalid type: sequence, expected a string")},
        {"[admin]\nlisten = '127.0.0.1'\n",
         at(2, 10, "listen = '127.0.0.1'", 11, "invalid socket address syntax")},
        {"[notify]\ndisk_low = 5\n",
         at(2, 12, "disk_low = 5", 1, "data did not match any variant of untagged enum Said")},
        {"notify = 5\n", at(1, 10, "notify = 5", 1, "invalid type: integer `5`, expected a map")},
        // A section written as an array is read by position.
        {"report = []\n",
         at(1, 10, "report = []", 2,
            "invalid length 0, expected struct ReportSection with 1 element")},
        {"tls = ['c', 'k', false]\n",
         at(1, 7, "tls = ['c', 'k', false]", 17,
            "invalid length 3, expected struct TlsSection with 4 elements")},
        {"tls = ['c', 'k', false, 'no']\n",
         at(1, 25, "tls = ['c', 'k', false, 'no']", 4,
            "invalid type: string \"no\", expected a boolean")},
        // The first problem in the order of the document, not of the keys.
        {"[tls]\nzzz = 1\n[store]\naaa = 1\n",
         at(2, 1, "zzz = 1", 3,
            "unknown field `zzz`, expected one of `cert`, `key`, `plain_http`, "
            "`allow_insecure_remote`")},
        // Characters count once however many bytes they take.
        {"[store]\nname = 'Caf\xc3\xa9' \nwriters = 'x'\n",
         at(3, 11, "writers = 'x'", 3, "invalid type: string \"x\", expected u64")},
        {"[mail]\nfrom = 'Caf\xc3\xa9', zz = 1\n",
         at(2, 14, "from = 'Caf\xc3\xa9', zz = 1", 1,
            "Error while parsing key-value pair: expected a comment or whitespace, saw ','")},
    };
    // The text is added to a failure, because the cases have no names to tell them apart.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.want) << c.text;
}

TEST(SettingsReading, ParserRefusalsNameThePlace) {
    // A key written twice, a table written twice and a broken string: the parser's own words,
    // at the place.
    EXPECT_EQ(refusal("[store]\nname = 'a'\nname = 'b'\n"),
              at(3, 8, "name = 'b'", 1,
                 "Error while parsing key-value pair: cannot redefine existing string 'name'"));
    // The caret marks the second header, not the first. These refusals have a single caret,
    // however long the text they object to.
    EXPECT_EQ(refusal("[store]\n[store]\n"),
              at(2, 1, "[store]", 1,
                 "Error while parsing table header: cannot redefine existing table 'store'"));
    // The line shown stops before its carriage return, which is the very character refused: "name
    // = 'x" is nine characters long, so column 10 lies just past the end of what is shown.
    EXPECT_EQ(refusal("[store]\r\nname = 'x\r\n"),
              at(2, 10, "name = 'x", 1,
                 "Error while parsing literal string: control characters other than TAB "
                 "(U+0009) are explicitly prohibited"));
}

// A refusal may end up in a terminal or a log, so neither the line shown nor the reason may repeat
// a password. The place still has to be right, so the columns count in the line as written and not
// as shown: the open string in the first case fails at column 20, although "password = (set)" is
// only 16 characters long.
TEST(SettingsReading, SecretsAreNotShownInRefusals) {
    struct Case {
        std::string text;
        std::string want;
    };
    // Where the key stands on the line, the text after it becomes "(set)", up to the end: the
    // closing brace after password_phc goes as well. Where no key marks the secret, as in an array
    // read by position or on a later line of a long string, the whole line is replaced. The reason
    // drops the value too, "integer" instead of "integer `99`". In the array even the 5 given for
    // smtp is left out, while in the inline table, where smtp is named, it is shown.
    const Case cases[] = {
        {"[mail]\npassword = 'hunter2\n",
         at(2, 20, "password = (set)", 1,
            "Error while parsing literal string: control characters other than TAB (U+0009) are "
            "explicitly prohibited")},
        {"[mail]\npassword = 12345678\n",
         at(2, 12, "password = (set)", 8, "invalid type: integer, expected a string")},
        {"admin = { password_phc = 77 }\n",
         at(1, 26, "admin = { password_phc = (set)", 2, "invalid type: integer, expected a string")},
        {"mail = ['s', 'tls', 'u', 99, 'f', 'o']\n",
         at(1, 26, "(not shown: it holds a secret)", 2, "invalid type: integer, expected a string")},
        {"mail = [5, 'tls', 'u', 'hunter2', 'f', 'o']\n",
         at(1, 9, "(not shown: it holds a secret)", 1, "invalid type: integer, expected a string")},
        {"mail = ['s', 'tls', 'u', 'hunter2']\n",
         at(1, 8, "(not shown: it holds a secret)", 28,
            "invalid length 4, expected struct MailSection with 6 elements")},
        {"mail = { smtp = 5, password = 'hunter2' }\n",
         at(1, 17, "mail = { smtp = 5, password = (set)", 1,
            "invalid type: integer `5`, expected a string")},
        // A secret written over several lines: each of its lines is the secret itself.
        {"[mail]\npassword = \"\"\"one\nhunter2\"\"\" oops\n",
         at(3, 12, "(not shown: it holds a secret)", 1,
            "Error while parsing key-value pair: expected a comment or whitespace, saw 'o'")},
        {"[admin]\npassword_phc = '''\n\x01hunter2'''\n",
         at(3, 1, "(not shown: it holds a secret)", 1,
            "Error while parsing literal string: control characters other than TAB (U+0009) are "
            "explicitly prohibited")},
        // Other strings over several lines, closed, leave the lines after them shown.
        {"[mail]\npassword = '''a\nb'''\nsmtp = \"\"\"x\n\\\"\"\"\"\"\"\nport = 25\n",
         at(6, 1, "port = 25", 4,
            "unknown field `port`, expected one of `smtp`, `security`, `user`, `password`, "
            "`from`, `operator`")},
    };
    for (const auto& c : cases) {
        std::string got = refusal(c.text);
        EXPECT_EQ(got, c.want) << c.text;
        // These two look at the message itself, so they still catch a leaked secret if somebody
        // changes the expected texts above to match new output.
        EXPECT_EQ(got.find("hunter2"), std::string::npos);
        EXPECT_EQ(got.find("12345678"), std::string::npos);
    }
}

// Reading and cleaning are separate steps. The reader keeps the outer spaces of a name or an
// address; they are taken off later, when the settings in effect are worked out. A test that
// expects trimmed text here would be asking the wrong step.
TEST(SettingsReading, ReadsEveryForm) {
    // A header, an inline table and dotted keys are the same table; a BOM and CRLF lines are
    // read as if they were not there; the notify entries are kept as written.
    auto c = parse_settings_file(
        "\xEF\xBB\xBF# settings\r\n"
        "store.name = ' Harbour '\r\n"
        "tls = { plain_http = true }\r\n"
        "[collect]\r\n"
        "keep_all_days = -3\r\n"
        "over_percent = 4294967295\r\n"
        "[admin]\r\n"
        "listen = '[::1]:8485'\r\n"
        "[notify]\r\n"
        "disk_low = '  ops@example.com '\r\n"
        "root_back = false\r\n"
        "[mail]\r\n"
        "operator = 'me@example.com'\r\n");
    // ASSERT, because the lines below read through c.
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->store.name, " Harbour ");
    EXPECT_EQ(c->tls.plain_http, true);
    // The tiers of [collect] are signed, so a negative number passes here, while grace_hours
    // refuses one.
    EXPECT_EQ(c->collect.keep_all_days, -3);
    // The largest value 32 bits hold; one more is refused in TypedRefusals.
    EXPECT_EQ(c->collect.over_percent, 4294967295u);
    ASSERT_TRUE(c->admin.listen.has_value());
    EXPECT_EQ(c->admin.listen->text(), "[::1]:8485");
    EXPECT_EQ(c->mail.operator_, "me@example.com");
    // Both kinds of entry come through the same map, text and boolean, and std::get throws if an
    // entry has the other type.
    ASSERT_EQ(c->notify.size(), 2u);
    EXPECT_EQ(std::get<std::string>(c->notify.at("disk_low")), "  ops@example.com ");
    EXPECT_EQ(std::get<bool>(c->notify.at("root_back")), false);

    // By position the elements are cert, key, plain_http and allow_insecure_remote, so the last
    // true lands in allow_insecure_remote. Changing the order of the fields would change what such
    // a file means.
    auto positional = parse_settings_file("tls = ['/c.pem', '/k.pem', false, true]\n");
    ASSERT_TRUE(positional.has_value()) << positional.error().message();
    EXPECT_EQ(positional->tls.cert, fs::path("/c.pem"));
    EXPECT_EQ(positional->tls.allow_insecure_remote, true);

    // A file that says nothing is valid and leaves the settings unset instead of filling in
    // defaults. That lets the later step tell a written value from a default one. The third text
    // is a byte order mark and nothing else.
    for (std::string_view empty : {"", "# only a comment\n\n", "\xEF\xBB\xBF"}) {
        auto e = parse_settings_file(empty);
        ASSERT_TRUE(e.has_value()) << e.error().message();
        EXPECT_FALSE(e->store.name.has_value());
        EXPECT_TRUE(e->notify.empty());
    }
}

TEST(SettingsChecks, Messages) {
    // The 22 events in the order the message lists them. Names are compared with their case, so
    // Disk_Low is refused although disk_low is known.
    const std::string events =
        "root_missing, root_back, disk_low, certificate_expiring, verification_failed, "
        "chore_overdue, store_started, release_available, store_updated, store_moved, "
        "account_added, account_full, plan_expired, support_granted, restore_request, "
        "computer_enrolled, computer_replaced, computer_signed_out, computer_quiet, "
        "computer_updated, computer_update_failed, computer_outdated";
    struct Case {
        std::string text;
        std::string want;  // "(accepted)" when the file passes
    };
    // The one form that passes: argon2id with its parameters, a salt and a hash. The argon2i case
    // below has the same parts under another name and is refused for the name.
    const std::string phc =
        "$argon2id$v=19$m=65536,t=4,p=1$c29tZXNhbHRzb21lc2FsdA$" + std::string(43, 'A');
    // A message quotes the value without its outer spaces, and for update.store, update.clients
    // and mail.security also in lower case: Weekly is quoted as weekly. store.mode keeps its
    // capitals, so Own is refused. Blank texts pass for password_phc, mode, feed, from and
    // operator, as if not written. Of two unknown events aaa is named although zzz stands first in
    // the file, so the entries are gone through by key and not by place. 'true' in quotes is a
    // text, and so is refused as an address.
    const Case cases[] = {
        // 1
        {"[admin]\npassword_phc = '" + phc + "'\n", "(accepted)"},
        {"[admin]\npassword_phc = '   '\n", "(accepted)"},
        {"[admin]\npassword_phc = '$2y$10$abcdefghijklmnopqrstuv'\n",
         "admin.password_phc is a bcrypt hash, which is what PHP writes with PASSWORD_DEFAULT or "
         "PASSWORD_BCRYPT.  Write it with password_hash($password, PASSWORD_ARGON2ID)."},
        {"[admin]\npassword_phc = '$argon2i$v=19$m=65536,t=4,p=1$c29tZXNhbHRzb21lc2FsdA$" +
             std::string(43, 'A') + "'\n",
         "admin.password_phc is an argon2i hash.  Only argon2id is accepted - PHP's "
         "PASSWORD_ARGON2ID."},
        // Check 1 comes before check 3.
        {"[store]\nmode = 'shared'\n[admin]\npassword_phc = '$2y$10$x'\n",
         "admin.password_phc is a bcrypt hash, which is what PHP writes with PASSWORD_DEFAULT or "
         "PASSWORD_BCRYPT.  Write it with password_hash($password, PASSWORD_ARGON2ID)."},
        // 2
        {"[admin]\ntime_zone = 'Mars/Olympus'\n",
         "admin.time_zone: Mars/Olympus is not a time zone name.  They look like "
         "Pacific/Honolulu, America/New_York or Europe/London - the IANA names; leave it blank "
         "for this machine's own zone."},
        {"[admin]\ntime_zone = 'europe/london'\n",
         "admin.time_zone: europe/london is not a time zone name.  They look like "
         "Pacific/Honolulu, America/New_York or Europe/London - the IANA names; leave it blank "
         "for this machine's own zone."},
        {"[admin]\ntime_zone = 'LOCAL'\n", "(accepted)"},
        {"[admin]\ntime_zone = 'Europe/London'\n", "(accepted)"},
        // 3
        {"[store]\nmode = ' shared '\n", "store.mode is shared; it is own or hosted"},
        {"[store]\nmode = 'Own'\n", "store.mode is Own; it is own or hosted"},
        {"[store]\nmode = ' hosted '\n", "(accepted)"},
        {"[store]\nmode = '  '\n", "(accepted)"},
        // A store that could never take a pack.
        {"[store]\nwriters = 0\n",
         "store.writers is 0, so no pack could ever be written; it is 1 or more (4 is the default)"},
        {"[store]\nmax_pack_mb = 0\n",
         "store.max_pack_mb is 0, so every pack would be too large to take; it is 1 or more (256 is the "
         "default, and the client sends 32)"},
        {"[store]\nwriters = 1\nmax_pack_mb = 1\n", "(accepted)"},
        // 4
        {"[notify]\nzzz = true\naaa = false\n",
         "notify: aaa is not an event this store knows.  The events are " + events + "."},
        {"[notify]\nDisk_Low = true\n",
         "notify: Disk_Low is not an event this store knows.  The events are " + events + "."},
        {"[notify]\ndisk_low = 'true'\n",
         "notify: disk_low = true is not an address; it is true, false, or an address"},
        {"[notify]\ndisk_low = ' nobody '\n",
         "notify: disk_low = nobody is not an address; it is true, false, or an address"},
        {"[notify]\ndisk_low = '   '\nroot_back = 'x@y'\nstore_started = true\n", "(accepted)"},
        // 5
        {"[update]\nfeed = ' ftp://x '\n",
         "update.feed is ftp://x is not an address beginning https:// or http://; blank means "
         "never look"},
        {"[update]\nfeed = 'HTTPS://x'\n",
         "update.feed is HTTPS://x is not an address beginning https:// or http://; blank means "
         "never look"},
        {"[update]\nfeed = ''\n", "(accepted)"},
        // 6, 7
        {"[update]\nstore = 'Weekly'\n",
         "update.store is weekly is not a policy: notify, fetch or apply"},
        {"[update]\nstore = 'apply'\n", "(accepted)"},
        {"[update]\nclients = 'Apply'\n",
         "update.clients is apply, and the computers are rolled out from the Computers page, "
         "never by themselves: notify or fetch"},
        {"[update]\nclients = 'sometimes'\n",
         "update.clients is sometimes is not a policy: notify, fetch or apply"},
        // 8, 9, 10
        {"[update]\nat = '7:75'\n", "update.at is 7:75 is not a time of day"},
        {"[summarize]\nat = '0700'\n", "summarize.at: 0700 is not a time written as HH:MM"},
        {"[summarize]\nat = ' 7:30 '\n", "(accepted)"},
        {"[summarize]\ndays = 'mon, xyz'\n",
         "summarize.days \"xyz\" is not a day; write the days, as mon, wed, fri - or daily"},
        {"[summarize]\ndays = ',,'\n",
         "summarize.days names no day; write the days, as mon, wed, fri - or daily"},
        // 11, 12
        {"[store]\nname = '" + std::string(60, 'n') + "'\n", "(accepted)"},
        {"[store]\nname = ' " + std::string(61, 'n') + " '\n",
         "store.name is longer than 60 characters; it is a name, not a sentence"},
        {"[store]\nname = '" + [] {
             // Sixty characters of two bytes each, 120 bytes in all. The name passes because the
             // limit of 60 counts characters; counted in bytes it would be refused.
             std::string s;
             for (int i = 0; i < 60; ++i) s += "\xc3\xa9";
             return s;
         }() + "'\n",
         "(accepted)"},
        {"[store]\nname = \"Harbour\\tStreet\"\n", "store.name has a control character in it"},
        // 13
        {"[store]\naddress = 'http://host:8484'\n",
         "store.address is http://host:8484, which should be the address a computer types in "
         "Ostrel's sign-in screen - backup.example.com:8484 - with no https:// and no path"},
        {"[store]\naddress = 'host:0'\n",
         "store.address is host:0, whose port 0 is not one; it should be the address a computer "
         "types in Ostrel's sign-in screen - backup.example.com:8484 - with no https:// and no "
         "path"},
        {"[store]\naddress = 'https://host:8484/'\n", "(accepted)"},
        // 14
        {"[admin]\nprovisioning_key_sha256 = ' " + std::string(64, 'A') + " '\n", "(accepted)"},
        {"[admin]\nprovisioning_key_sha256 = '" + std::string(63, 'a') + "'\n",
         "admin.provisioning_key_sha256 is not the SHA-256 of a key, as 64 hex characters.  "
         "\"config provisioning-key\" makes a key and writes it."},
        {"[admin]\nprovisioning_key_sha256 = '" + std::string(63, 'a') + "g'\n",
         "admin.provisioning_key_sha256 is not the SHA-256 of a key, as 64 hex characters.  "
         "\"config provisioning-key\" makes a key and writes it."},
        // 15 to 18
        {"[mail]\nsecurity = ' SSL3 '\n", "mail.security is ssl3; it is starttls, tls or none"},
        {"[mail]\nsmtp = 'smtp://mail.example.com'\n",
         "mail.smtp is smtp://mail.example.com; it is a server's name, with its port if it is "
         "not the usual one - smtp.example.com:587"},
        {"[mail]\nsmtp = 'mail.example.com 587'\n",
         "mail.smtp is mail.example.com 587; it is a server's name, with its port if it is not "
         "the usual one - smtp.example.com:587"},
        {"[mail]\nsmtp = ' mail.example.com:587 '\n", "(accepted)"},
        {"[mail]\nfrom = 'backups'\n", "mail.from is backups, which is not an email address"},
        {"[mail]\noperator = 'me at home'\n",
         "mail.operator is me at home, which is not an email address"},
        {"[mail]\nfrom = ''\noperator = ' '\n", "(accepted)"},
        // 19
        {"[admin]\nlisten = '0.0.0.0:8485'\n",
         "admin.listen is 0.0.0.0:8485, which is not this machine's own address.  The settings "
         "page is served on loopback only; reach it from elsewhere through an SSH tunnel or a "
         "reverse proxy that speaks TLS."},
        {"[admin]\nlisten = '[::ffff:127.0.0.1]:8485'\n",
         "admin.listen is [::ffff:127.0.0.1]:8485, which is not this machine's own address.  The "
         "settings page is served on loopback only; reach it from elsewhere through an SSH "
         "tunnel or a reverse proxy that speaks TLS."},
        {"[admin]\nlisten = '127.1.2.3:8485'\n", "(accepted)"},
        {"[admin]\nlisten = '[::1]:8485'\n", "(accepted)"},
        // The first failing check in the fixed order wins, wherever it stands in the file.
        {"[store]\nmode = 'shared'\n[admin]\ntime_zone = 'Nowhere'\n",
         "admin.time_zone: Nowhere is not a time zone name.  They look like Pacific/Honolulu, "
         "America/New_York or Europe/London - the IANA names; leave it blank for this machine's "
         "own zone."},
        {"[admin]\nlisten = '0.0.0.0:1'\n[mail]\nfrom = 'x'\n",
         "mail.from is x, which is not an email address"},
    };
    // refusal gives back the first problem only, so a case with two faults also fixes which of the
    // two checks runs first.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.want) << c.text;

    // A text that is no PHC string is refused with the reader's own reason inside.
    std::string unreadable = refusal("[admin]\npassword_phc = 'hunter2'\n");
    // The start and the end are compared and the part in brackets is left open, so the wording of
    // the hash reader can change without breaking this test.
    EXPECT_TRUE(unreadable.starts_with("admin.password_phc is not a password hash this store can read ("))
        << unreadable;
    EXPECT_TRUE(unreadable.ends_with(
        ").  Write it with PHP's password_hash($password, PASSWORD_ARGON2ID), or the "
        "hash-password subcommand."))
        << unreadable;
}

TEST(SettingsFile, Loading) {
    test::TempDir dir;

    // No --config: what the usual place holds decides; here, with --config, a missing file
    // is an error naming it.
    auto missing = load_settings_file(dir / "nothing.conf");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "reading " + (dir / "nothing.conf").string());
    // The message says what was being done and the causes say why it failed, here in the system's
    // own words for a missing file.
    EXPECT_EQ(missing.error().causes(), std::vector<std::string>{"No such file or directory"});

    // A folder is refused as well, with the same outer message. The cause is not compared here.
    auto folder = load_settings_file(dir.path());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().message(), "reading " + dir.path().string());

    // The byte E9 is an accented e in Latin-1, but in UTF-8 it opens a sequence of three bytes.
    // The quote after it cannot continue that sequence, so the text is refused before it is read
    // as settings.
    test::write_text(dir / "latin1.conf", "[store]\nname = 'Caf\xe9'\n");
    auto latin1 = load_settings_file(dir / "latin1.conf");
    ASSERT_FALSE(latin1.has_value());
    EXPECT_EQ(latin1.error().chain(),
              (std::vector<std::string>{"reading " + (dir / "latin1.conf").string(),
                                        "stream did not contain valid UTF-8"}));

    // This file can be read but fails a check, so the outer message begins with "in" and not with
    // "reading". The check's own message comes second in the chain, the same one that
    // parse_settings_file gives by itself.
    test::write_text(dir / "bad.conf", "[store]\nmode = 'shared'\n");
    auto bad = load_settings_file(dir / "bad.conf");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().chain(),
              (std::vector<std::string>{"in " + (dir / "bad.conf").string(),
                                        "store.mode is shared; it is own or hosted"}));

    test::write_text(dir / "good.conf", "\xEF\xBB\xBF[store]\r\nname = 'Harbour'\r\n");
    auto good = load_settings_file(dir / "good.conf");
    // There are two layers to look through: the outer one tells whether loading failed, the inner
    // one whether there is a file's content to use. Both have to be checked before (*good) is
    // read.
    ASSERT_TRUE(good.has_value()) << good.error().display();
    ASSERT_TRUE(good->has_value());
    // The path is kept beside the settings, so that "config show" can name the file it read.
    EXPECT_EQ((*good)->path, dir / "good.conf");
    EXPECT_EQ((*good)->config.store.name, "Harbour");

    // Root may open a file whatever its permission bits say, so the refusal below would not happen
    // for it and the check is skipped. Mode 0 does not hinder the clean-up, since removing a file
    // depends on the rights of its folder.
    if (::geteuid() != 0) {
        ::chmod((dir / "good.conf").c_str(), 0);
        auto denied = load_settings_file(dir / "good.conf");
        ASSERT_FALSE(denied.has_value());
        EXPECT_EQ(denied.error().causes(), std::vector<std::string>{"Permission denied"});
    }
}

TEST(SettingsFile, UsualPlace) {
    // The ShowSettings test in config_effective_test.cpp has the same path inside its expected
    // heading; the two change together.
    EXPECT_EQ(default_settings_path(), fs::path("/etc/ostrel/ostrel-store.conf"));
}

TEST(NotifyChoices, SummaryAndSection) {
    // No choices at all still gives 17, because events without an entry fall back to their
    // defaults, of which five are off.
    EXPECT_EQ(choices_summary({}), "17 of 22 events on, 0 to an address of their own");
    // An event with an address counts as on, and as one with an address of its own. The two
    // booleans leave the total unchanged, so it is 17 again.
    NotifyChoices c{{"disk_low", std::string("hw@example.com")},
                    {"root_missing", false},
                    {"store_started", true}};
    EXPECT_EQ(choices_summary(c), "17 of 22 events on, 1 to an address of their own");
    // Neither event is among the three choices, so both answers are defaults: root_back is on and
    // account_added off.
    EXPECT_EQ(std::get<bool>(event_choice(c, NotifyEvent::root_back)), true);
    EXPECT_EQ(std::get<bool>(event_choice(c, NotifyEvent::account_added)), false);

    // The section is compared at its two ends and then by counting its entries; the notes in
    // between are not pinned word for word.
    std::string section = notify_section_text();
    EXPECT_TRUE(section.starts_with(
        "[notify]\n# Who is told, by mail, when something happens: false for nobody, true for the "
        "operator under\n"));
    EXPECT_TRUE(section.ends_with(
        "# A computer has been turned away for a day for running an Ostrel older than this store "
        "serves, and backs up nothing until it is updated.  Said once a week per computer.\n"
        "computer_outdated = true\n"));
    // The search text runs from the space before the equals sign to the end of the line, so the
    // words true and false inside the notes are not counted. Each search goes on one character
    // past the last match, which keeps the loop moving until npos.
    std::size_t falses = 0, trues = 0;
    for (std::size_t at = section.find(" = false\n"); at != std::string::npos;
         at = section.find(" = false\n", at + 1))
        ++falses;
    for (std::size_t at = section.find(" = true\n"); at != std::string::npos;
         at = section.find(" = true\n", at + 1))
        ++trues;
    // 5 off and 17 on make the 22 events, so none is missing from the section and the numbers
    // agree with choices_summary.
    EXPECT_EQ(falses, 5u);
    EXPECT_EQ(trues, 17u);
    // The section read back is the defaults, every one accepted.
    auto read = parse_settings_file(section);
    // Stops the test if the written section is not valid settings text, since read is used below.
    // This parse also runs the checks on event names and values.
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->notify.size(), 22u);
    // The summary alone would not show a missing entry, as its default would be counted in its
    // place; that is why the size is compared first.
    EXPECT_EQ(choices_summary(*parse_notify_section(read->notify)),
              "17 of 22 events on, 0 to an address of their own");
}

}  // namespace
}  // namespace ostrel::config
