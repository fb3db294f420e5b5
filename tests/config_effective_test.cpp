// The settings in effect: command line over file over defaults, each row's value text and
// origin, the rules that tie settings together, "config show", and the serve settings as
// options.

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/effective.h"
#include "support/temp_dir.h"

namespace ostrel::config {
namespace {

using O = SettingOrigin;

// Feeds one test's inputs to resolve_settings. No text stands for no settings file at all, which
// is not the same as an empty text: that one is parsed and passed on together with a path. The
// path is a label here, as nothing is opened. A text that does not parse marks the test as failed,
// and value_or(Config{}) lets the helper carry on with an empty Config instead of reading a value
// that is not there.
EffectiveSettings resolve(std::optional<std::string> text, const SettingOverrides& cli = {}) {
    if (!text) return resolve_settings(cli, std::nullopt);
    auto c = parse_settings_file(*text);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return resolve_settings(cli, LoadedConfig{c.value_or(Config{}), "/srv/ostrel-store.conf"});
}

// Makes the rows searchable by key and drops their order; emplace keeps the first row if a key
// came twice. The tests look keys up with operator[], so a misspelt key reads as an empty value
// and does not stop the test.
std::map<std::string, std::pair<std::string, O>> by_key(const EffectiveSettings& e) {
    std::map<std::string, std::pair<std::string, O>> out;
    for (const auto& r : e.rows) out.emplace(r.key, std::pair{r.value, r.origin});
    return out;
}

// The text must be a valid address with its port, since the result is dereferenced without asking
// whether the parse worked.
text::SocketAddr addr(std::string_view s) { return *text::parse_socket_addr(s); }

TEST(ResolveSettings, NothingGiven) {
    EffectiveSettings e = resolve(std::nullopt);
    // The rows come in this fixed order, so a new setting has to be added here at its own place.
    // The 48 keys are counted once more in the line total of the ShowSettings test.
    const std::vector<std::string> keys = {
        "store.mode", "store.name", "store.address", "store.root", "store.home",
        "store.accounts", "store.listen", "store.writers", "store.uploads",
        "store.writers_per_account", "store.packs_per_minute", "store.max_pack_mb",
        "store.log_dir", "store.service_user", "tls.cert", "tls.key", "tls.plain_http",
        "tls.allow_insecure_remote", "collect.grace_hours", "collect.keep_all_days",
        "collect.daily_days", "collect.weekly_weeks", "collect.monthly_months",
        "collect.yearly_years", "collect.over_percent", "report.quiet_after_days",
        "admin.listen", "admin.user", "admin.password_phc", "admin.provisioning_key_sha256",
        "admin.time_zone", "summarize.from", "summarize.outbox", "summarize.quiet_after_days",
        "summarize.at", "summarize.days", "update.clients_may_self_update", "update.feed",
        "update.store", "update.clients", "update.at", "notify", "mail.smtp", "mail.security",
        "mail.user", "mail.password", "mail.from", "mail.operator"};
    // ASSERT ends the test on a wrong count, because the loop below indexes both lists with the
    // same i and could run past the shorter one.
    ASSERT_EQ(e.rows.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(e.rows[i].key, keys[i]);
        EXPECT_EQ(e.rows[i].origin, O::default_) << keys[i];
    }
    // A setting without a value still has a row, whose words say what happens instead. The two
    // certificate paths are built from the default root, data, and follow store.root when that is
    // set.
    auto rows = by_key(e);
    EXPECT_EQ(rows["tls.cert"].first, "the store's own, data/tls/certificate.pem");
    EXPECT_EQ(rows["tls.key"].first, "the store's own, data/tls/key.pem");
    EXPECT_EQ(rows["admin.password_phc"].first, "(none - the page will ask to be set up)");
    EXPECT_EQ(rows["admin.provisioning_key_sha256"].first, "(none - no provisioning API)");
    EXPECT_EQ(rows["notify"].first, "17 of 22 events on, 0 to an address of their own");
    EXPECT_EQ(rows["mail.from"].first, std::string(kDefaultFrom));

    // The rows are text for a reader; from here on the typed values are checked. The two can
    // differ, as ValuesInEffect shows for uploads.
    const ServeSettings& s = e.serve;
    EXPECT_EQ(s.root, fs::path("data"));
    EXPECT_EQ(s.accounts, fs::path("accounts.json"));
    EXPECT_EQ(s.listen.text(), "127.0.0.1:8484");
    EXPECT_EQ(s.writers, 4u);
    // Derived, not a constant: four uploads for each writer, so 4 writers give 16. The cases
    // further down get 12 from three writers and 4 from one.
    EXPECT_EQ(s.uploads, 16u);
    // 0 is what the own mode gives for this limit and the next. The hosted mode derives 2 and 120
    // instead, unless a number is written.
    EXPECT_EQ(s.writers_per_account, 0u);
    EXPECT_EQ(s.packs_per_minute, 0u);
    EXPECT_EQ(s.max_pack_mb, 256u);
    EXPECT_FALSE(s.hosted || s.plain_http || s.allow_insecure_remote || s.clients_may_self_update);
    // With no certificate named, cert and key stay empty; the path of the store's own certificate
    // appears in the rows but is not put in here.
    EXPECT_FALSE(s.cert || s.key || s.name || s.address || s.home || s.provisioning_key_sha256);
    EXPECT_EQ(s.feed, std::string(kDefaultFeed));
    EXPECT_EQ(s.update_at, (text::TimeOfDay{4, 0}));
    EXPECT_EQ(e.service_user, "ostrel");
    EXPECT_EQ(e.grace_hours, 48u);
    EXPECT_EQ(e.keep_all_days, 7);
    EXPECT_EQ(e.yearly_years, 10);
    EXPECT_EQ(e.over_percent, 50u);
    EXPECT_EQ(e.summarize_at, (text::TimeOfDay{7, 0}));
    EXPECT_EQ(e.days, kMondayOnly);
    // These stay empty instead of being filled with defaults. admin comes into being with
    // admin.listen and mail with mail.smtp, whatever else their tables say.
    EXPECT_FALSE(e.mail || e.admin || e.time_zone || e.file || e.outbox);
    EXPECT_TRUE(e.notify.empty());
}

TEST(ResolveSettings, RowsFromEachSource) {
    // rows holds key, value text and origin for the settings a case is about; the other rows are
    // not looked at.
    struct Case {
        std::string name;
        std::optional<std::string> file;
        SettingOverrides cli;
        std::vector<std::tuple<std::string, std::string, O>> rows;
    };
    SettingOverrides hosted;
    hosted.hosted = true;
    SettingOverrides own;
    // false is a choice of its own here and differs from leaving hosted unset: it has to beat a
    // file that says hosted, where an unset value would let the file's mode stand.
    own.hosted = false;
    SettingOverrides hosted1;
    hosted1.hosted = true;
    hosted1.writers = 1;
    // In hosted mode writers_per_account is half of writers, but at least 1: 10 writers give 5,
    // the default 4 give 2, and a single writer gives 1 where plain halving would give 0.
    SettingOverrides hosted10;
    hosted10.hosted = true;
    hosted10.writers = 10;
    SettingOverrides plain;
    // Plain HTTP asked for on the command line sets aside the file's certificate pair, so both
    // rows fall back to "(none)" with origin default. If the pair stayed, check_tls_settings would
    // refuse the result as a contradiction.
    plain.plain_http = true;
    SettingOverrides cert;
    // The reverse of the case before: a certificate named on the command line switches off the
    // file's plain_http. The key is not given here and still comes from the file, so a pair can be
    // put together from both sources.
    cert.tls_cert = "/cli/cert.pem";
    SettingOverrides blank_name;
    // Spaces alone count as not given, so the file's name stays in effect, trimmed to Harbour.
    blank_name.name = "   ";
    SettingOverrides chores;
    // Zero and negative numbers are values, not gaps, and must win over the file's 12 and -3. The
    // leading spaces in from have to survive into its row.
    chores.grace_hours = 0;
    chores.keep_all_days = -1;
    chores.over_percent = 7;
    chores.report_quiet_after_days = 5;
    chores.summarize_quiet_after_days = 10;
    chores.from = "  Me <me@x>";
    chores.outbox = "/out";

    // What counts as written differs by setting. A 0 does: uploads shows 0 from the file, and
    // hosted limits of 0 are not replaced by 2 and 120. A blank name, address, password_phc, days
    // or update.at does not, and the row shows the default. A blank feed or summarize.from does
    // count and shows as empty text from the file. The provisioning key and the mail password show
    // as "(set)". Trimming differs as well: store.name and mail.user lose their outer spaces,
    // service_user and admin.user keep them.
    const Case cases[] = {
        {"hosted alone", std::nullopt, hosted,
         {{"store.mode", "hosted", O::command_line},
          {"store.writers_per_account", "2", O::default_},
          {"store.packs_per_minute", "120", O::default_}}},
        {"own over a hosted file", "[store]\nmode = 'hosted'\n", own,
         {{"store.mode", "own", O::command_line},
          {"store.writers_per_account", "0", O::default_}}},
        {"hosted, one writer", std::nullopt, hosted1,
         {{"store.writers", "1", O::command_line},
          {"store.uploads", "4", O::default_},
          {"store.writers_per_account", "1", O::default_}}},
        {"hosted, ten writers", std::nullopt, hosted10,
         {{"store.writers_per_account", "5", O::default_}}},
        {"hosted limits written as 0", "[store]\nwriters_per_account = 0\npacks_per_minute = 0\n",
         hosted,
         {{"store.writers_per_account", "0", O::file}, {"store.packs_per_minute", "0", O::file}}},
        {"a file's mode with spaces", "[store]\nmode = ' hosted '\nname = '   '\naddress = ''\n",
         {},
         {{"store.mode", "hosted", O::file},
          {"store.name", "(none)", O::default_},
          {"store.address", "(none)", O::default_}}},
        {"three writers", "[store]\nwriters = 3\n", {},
         {{"store.writers", "3", O::file}, {"store.uploads", "12", O::default_}}},
        {"uploads written as 0", "[store]\nuploads = 0\n", {},
         {{"store.uploads", "0", O::file}}},
        {"plain over a file's pair", "[tls]\ncert = '/c.pem'\nkey = '/k.pem'\n", plain,
         {{"tls.cert", "(none)", O::default_},
          {"tls.key", "(none)", O::default_},
          {"tls.plain_http", "true", O::command_line}}},
        {"a named certificate over plain", "[tls]\nplain_http = true\nkey = '/k.pem'\n", cert,
         {{"tls.cert", "/cli/cert.pem", O::command_line},
          {"tls.key", "/k.pem", O::file},
          {"tls.plain_http", "false", O::default_}}},
        {"own certificate under the root", "[store]\nroot = '/srv/data'\n", {},
         {{"tls.cert", "the store's own, /srv/data/tls/certificate.pem", O::default_},
          {"tls.key", "the store's own, /srv/data/tls/key.pem", O::default_}}},
        {"a blank --name", "[store]\nname = ' Harbour '\n", blank_name,
         {{"store.name", "Harbour", O::file}}},
        {"an address cleaned", "[store]\naddress = ' https://host:8484// '\n", {},
         {{"store.address", "host:8484", O::file}}},
        {"service user untouched", "[store]\nservice_user = ' backup '\n", {},
         {{"store.service_user", " backup ", O::file}}},
        {"secrets", "[admin]\npassword_phc = '   '\nprovisioning_key_sha256 = ' " +
                        std::string(64, 'A') + " '\n[mail]\npassword = ' x '\n",
         {},
         {{"admin.password_phc", "(none - the page will ask to be set up)", O::default_},
          {"admin.provisioning_key_sha256", "(set)", O::file},
          {"mail.password", "(set)", O::file}}},
        {"an empty notify table", "[notify]\n", {}, {{"notify", "17 of 22 events on, 0 to an address of their own", O::default_}}},
        {"notify entries", "[notify]\ndisk_low = ' hw@example.com '\nroot_back = false\n", {},
         {{"notify", "16 of 22 events on, 1 to an address of their own", O::file}}},
        {"a blank feed", "[update]\nfeed = '  '\n", {}, {{"update.feed", "", O::file}}},
        {"a blank from", "[summarize]\nfrom = ''\n", {},
         {{"summarize.from", "", O::file}, {"mail.from", "", O::default_}}},
        {"times and days trimmed", "[summarize]\nat = ' 7:30 '\ndays = '  '\n[update]\nat = ''\n",
         {},
         {{"summarize.at", "7:30", O::file},
          {"summarize.days", "mon", O::default_},
          {"update.at", "04:00", O::default_}}},
        {"chores' options", "[collect]\nkeep_all_days = -3\ngrace_hours = 12\n[report]\nquiet_after_days = 2\n",
         chores,
         {{"collect.grace_hours", "0", O::command_line},
          {"collect.keep_all_days", "-1", O::command_line},
          {"collect.daily_days", "30", O::default_},
          {"collect.over_percent", "7", O::command_line},
          {"report.quiet_after_days", "5", O::command_line},
          {"summarize.quiet_after_days", "10", O::command_line},
          {"summarize.from", "  Me <me@x>", O::command_line},
          {"summarize.outbox", "/out", O::command_line}}},
        {"a negative tier from the file", "[collect]\nkeep_all_days = -3\n", {},
         {{"collect.keep_all_days", "-3", O::file}}},
        {"admin rows", "[admin]\nlisten = '[::1]:8485'\nuser = ' boss '\ntime_zone = 'LOCAL'\n", {},
         {{"admin.listen", "[::1]:8485", O::file},
          {"admin.user", " boss ", O::file},
          {"admin.time_zone", "LOCAL", O::file}}},
        {"mail rows", "[mail]\nsmtp = ' mail.example.com '\nsecurity = ' SSL '\nuser = ' u '\nfrom = ' a@b '\noperator = ''\n",
         {},
         {{"mail.smtp", "mail.example.com", O::file},
          {"mail.security", "SSL", O::file},
          {"mail.user", "u", O::file},
          {"mail.password", "(none)", O::default_},
          {"mail.from", "a@b", O::file},
          {"mail.operator", "(none)", O::default_}}},
    };
    for (const auto& c : cases) {
        // Not const, because operator[] below may insert a missing key.
        auto rows = by_key(resolve(c.file, c.cli));
        for (const auto& [key, value, origin] : c.rows) {
            EXPECT_EQ(rows[key].first, value) << c.name << ": " << key;
            EXPECT_EQ(rows[key].second, origin) << c.name << ": " << key;
        }
    }
}

// Only the form matters: it has to pass the file's check as an argon2id string and come back
// unchanged. No password is verified against it.
const std::string kPhc =
    "$argon2id$v=19$m=65536,t=4,p=1$c29tZXNhbHRzb21lc2FsdA$" + std::string(43, 'A');

TEST(ResolveSettings, ValuesInEffect) {
    // Many values carry outer spaces or capitals, and the checks below tell which settings are
    // cleaned and which are handed on as written. The text has to pass the file's own checks
    // first, so admin.listen must be a loopback address and update.clients may be notify or fetch,
    // but not apply.
    auto e = resolve(
        "[store]\nuploads = 0\nhome = '/srv/home'\nlisten = '0.0.0.0:9000'\n"
        "[admin]\nlisten = '127.0.0.1:8485'\nuser = ' boss '\npassword_phc = '" + kPhc + "'\n"
        "provisioning_key_sha256 = ' " + std::string(64, 'A') + " '\ntime_zone = ' Europe/London '\n"
        "[summarize]\nat = ' 7:30 '\ndays = 'mon, wed, fri'\nfrom = 'Letters <l@x>'\n"
        "[update]\nfeed = ''\nstore = ' Apply '\nclients = 'FETCH'\nat = '5:05'\n"
        "clients_may_self_update = true\n"
        "[notify]\ndisk_low = ' hw@example.com '\nroot_back = '  '\n"
        "[mail]\nsmtp = ' mail.example.com:587 '\nsecurity = ' Plain '\nuser = 'u'\n"
        "password = '  secret  '\noperator = ' op@x '\n");
    // The row would show the written 0, but the value in effect is raised to 1.
    EXPECT_EQ(e.serve.uploads, 1u);
    EXPECT_EQ(e.serve.home, fs::path("/srv/home"));
    EXPECT_EQ(e.serve.listen.text(), "0.0.0.0:9000");
    // Trimmed and put in lower case from the 64 capitals in the file, so a digest has one spelling
    // here however it was typed.
    EXPECT_EQ(e.serve.provisioning_key_sha256, std::string(64, 'a'));
    // A blank feed means never look and becomes an empty optional. kDefaultFeed is used when the
    // key is absent, not when it is blank.
    EXPECT_FALSE(e.serve.feed.has_value());
    // Policies are read without regard to outer spaces or capitals: ' Apply ' and 'FETCH' are both
    // understood.
    EXPECT_EQ(e.serve.update_store, text::UpdatePolicy::apply);
    EXPECT_EQ(e.serve.update_clients, text::UpdatePolicy::fetch);
    EXPECT_EQ(e.serve.update_at, (text::TimeOfDay{5, 5}));
    EXPECT_TRUE(e.serve.clients_may_self_update);
    EXPECT_EQ(e.summarize_at, (text::TimeOfDay{7, 30}));
    // 42 is 2 + 8 + 32, so bits 1, 3 and 5 are set, one for each of the three days named.
    EXPECT_EQ(e.days.bits, 42);
    // Passed on with its spaces, which the file check lets through, so code that looks the zone up
    // must trim it.
    EXPECT_EQ(e.time_zone, " Europe/London ");
    ASSERT_TRUE(e.admin.has_value());
    EXPECT_EQ(e.admin->listen.text(), "127.0.0.1:8485");
    EXPECT_EQ(e.admin->user, " boss ");
    EXPECT_EQ(e.admin->password_phc, kPhc);
    // An address loses its outer spaces, and a blank text means nobody, so '  ' becomes false.
    // std::get throws if the entry holds the other type, so the two lines below check the type
    // along with the value.
    ASSERT_EQ(e.notify.size(), 2u);
    EXPECT_EQ(std::get<std::string>(e.notify.at("disk_low")), "hw@example.com");
    EXPECT_EQ(std::get<bool>(e.notify.at("root_back")), false);
    ASSERT_TRUE(e.mail.has_value());
    EXPECT_EQ(e.mail->smtp, "mail.example.com:587");
    // "plain" is another word for none, just as "ssl" is for tls.
    EXPECT_EQ(e.mail->security, text::MailSecurity::none);
    EXPECT_EQ(e.mail->user, "u");
    // Outer spaces are not part of the password.
    EXPECT_EQ(e.mail->password, "secret");
    EXPECT_EQ(e.mail->operator_, "op@x");
    // The [mail] table names no sender, so summarize.from of the same file is used.
    EXPECT_EQ(e.mail->from, "Letters <l@x>");
    EXPECT_EQ(e.file, fs::path("/srv/ostrel-store.conf"));

    // Without admin.listen the page's name and password are shown, not kept.
    auto no_page = resolve("[admin]\nuser = 'boss'\npassword_phc = '" + kPhc + "'\n");
    EXPECT_FALSE(no_page.admin.has_value());
    EXPECT_EQ(by_key(no_page)["admin.user"].first, "boss");
}

TEST(MailSettings, FromTheMailTable) {
    // from is the sender to fall back on when the text has no mail.from. Calling mail_settings
    // directly leaves out the step in which resolve_settings chooses that fallback.
    auto mail = [](std::string text, std::string_view from = "Ostrel Backup <b@h>") {
        auto c = parse_settings_file(text);
        EXPECT_TRUE(c.has_value()) << c.error().message();
        return mail_settings(c.value_or(Config{}), from);
    };
    EXPECT_FALSE(mail("").has_value());
    // The server's name decides whether there are mail settings at all: a blank smtp counts as
    // none, even with a sender given.
    EXPECT_FALSE(mail("[mail]\nsmtp = '   '\nfrom = 'a@b'\n").has_value());
    // A blank password is the same as no password, and a user without one is accepted. With
    // security left out, starttls is used.
    auto m = mail("[mail]\nsmtp = 'mx'\nuser = 'u'\npassword = ' '\n");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->security, text::MailSecurity::starttls);
    EXPECT_EQ(m->user, "u");
    EXPECT_FALSE(m->password.has_value());
    EXPECT_FALSE(m->operator_.has_value());
    EXPECT_EQ(m->from, "Ostrel Backup <b@h>");
    // The result can be dereferenced at once because smtp is given.
    EXPECT_EQ(mail("[mail]\nsmtp = 'mx'\nsecurity = 'SSL'\n")->security, text::MailSecurity::tls);

    // --from given to summarize is the From of the mail when mail.from is blank.
    SettingOverrides cli;
    cli.from = "Cli <c@x>";
    auto e = resolve("[mail]\nsmtp = 'mx'\nfrom = ' '\n", cli);
    ASSERT_TRUE(e.mail.has_value());
    EXPECT_EQ(e.mail->from, "Cli <c@x>");
    EXPECT_EQ(by_key(e)["mail.from"].first, "Cli <c@x>");
}

TEST(ShowSettings, Text) {
    SettingOverrides cli;
    cli.root = "/srv/data";
    cli.writers = 8;
    auto e = resolve("[store]\nname = 'Harbour'\n", cli);
    std::string text = show_settings_text(e);
    EXPECT_TRUE(text.starts_with("Settings, with /srv/ostrel-store.conf read:\n\n"));
    // The newlines at both ends make this a match of one whole line, so the padding of the key and
    // value columns is checked as well as the words.
    EXPECT_NE(text.find("\n  store.mode                      own                                       default\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n  store.name                      Harbour                                   file\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n  store.root                      /srv/data                                 command line\n"),
              std::string::npos);
    // A value longer than the column pushes the origin to the right.
    EXPECT_NE(text.find("\n  tls.cert                        the store's own, /srv/data/tls/certificate.pem  default\n"),
              std::string::npos);
    // The last row ends the text; nothing follows it.
    EXPECT_TRUE(text.ends_with("\n  mail.operator                   (none)                                    default\n"));
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    // 48 rows, the heading and the blank line under it.
    EXPECT_EQ(lines, 50u);

    // store.name is missing from the list because it came from the file; rows left at their
    // defaults are not in it either.
    EXPECT_EQ(command_line_keys(e), (std::vector<std::string>{"store.root", "store.writers"}));
    EXPECT_TRUE(command_line_keys(resolve(std::nullopt)).empty());

    // The path is written out here, so it has to change together with default_settings_path.
    EXPECT_TRUE(show_settings_text(resolve(std::nullopt))
                    .starts_with("Settings, with no file read - none at /etc/ostrel/ostrel-store.conf:\n\n"));
}

TEST(SettingsAsArguments, Cases) {
    EffectiveSettings plain = resolve(std::nullopt);
    // These five options are written even at their default values; flags that are off, unset texts
    // and limits of 0 are left out. So is uploads, since 16 is what 4 writers give anyway.
    EXPECT_EQ(settings_as_arguments(plain.serve),
              (std::vector<std::string>{"--root", "data", "--accounts", "accounts.json", "--listen",
                                        "127.0.0.1:8484", "--writers", "4", "--max-pack-mb",
                                        "256"}));

    auto zero = resolve("[store]\nuploads = 0\n");
    auto args = settings_as_arguments(zero.serve);
    // The written 0 has become 1, which no longer matches four for each writer, so the option must
    // be spelled out. It comes last because the limits that would follow it are 0.
    EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()),
              (std::vector<std::string>{"--uploads", "1"}));

    // A copy, so that plain stays as resolved while options are switched on one by one.
    ServeSettings s = plain.serve;
    s.cert = "/c.pem";
    s.key = "/k.pem";
    s.plain_http = true;
    s.allow_insecure_remote = true;
    s.hosted = true;
    s.name = "Harbour";
    s.uploads = 5;
    // 2 and 120 are what the hosted mode would derive by itself, yet both are still written out
    // next to --hosted.
    s.writers_per_account = 2;
    s.packs_per_minute = 120;
    EXPECT_EQ(settings_as_arguments(s),
              (std::vector<std::string>{
                  "--root", "data", "--accounts", "accounts.json", "--listen", "127.0.0.1:8484",
                  "--writers", "4", "--max-pack-mb", "256", "--tls-cert", "/c.pem", "--tls-key",
                  "/k.pem", "--plain-http", "--allow-insecure-remote", "--hosted", "--name",
                  "Harbour", "--uploads", "5", "--writers-per-account", "2",
                  "--packs-per-minute", "120"}));
    // The certificate is passed on as a pair or not at all: with the key gone, --tls-cert goes
    // too.
    s.key.reset();
    auto no_pair = settings_as_arguments(s);
    EXPECT_EQ(std::find(no_pair.begin(), no_pair.end(), "--tls-cert"), no_pair.end());
}

TEST(CheckTlsSettings, Cases) {
    const std::string pair = "a certificate and its key go together: give both tls cert and key, or neither";
    const std::string contradict = "a certificate and plain_http contradict each other: one or the other";
    // The message repeats the address, so a case must spell it the way the store prints it.
    auto plain_on = [](std::string listen) {
        return "refusing to serve plain HTTP on " + listen +
               ".  Leave off --plain-http and the store serves TLS itself, or keep it on loopback "
               "behind a reverse proxy that terminates TLS, or pass --allow-insecure-remote if the "
               "network really is yours end to end.";
    };
    const std::string hosted_plain =
        "a hosted store serves TLS itself, from a certificate an authority signed.  Take "
        "plain_http off, or set store.mode to own for a store run for yourself.";
    const std::string hosted_own =
        "a hosted store needs a certificate from an authority, named under [tls] as cert and "
        "key: customers cannot be asked to confirm the fingerprint of a certificate the store "
        "made itself.  Name one, or set store.mode to own for a store run for yourself.";
    struct Case {
        bool cert, key, plain, insecure, hosted;
        std::string listen;
        std::string want;  // empty: accepted
    };
    const Case cases[] = {
        {true, false, false, false, false, "127.0.0.1:8484", pair},
        {false, true, true, false, false, "127.0.0.1:8484", pair},
        {true, true, true, false, false, "127.0.0.1:8484", contradict},
        {true, true, false, false, true, "0.0.0.0:8484", ""},
        {false, false, true, false, false, "127.0.0.2:8484", ""},
        {false, false, true, false, false, "[::1]:8484", ""},
        {false, false, true, false, false, "0.0.0.0:8484", plain_on("0.0.0.0:8484")},
        {false, false, true, false, false, "[::ffff:127.0.0.1]:8484",
         plain_on("[::ffff:127.0.0.1]:8484")},
        {false, false, true, true, false, "0.0.0.0:8484", ""},
        {false, false, true, false, true, "0.0.0.0:8484", plain_on("0.0.0.0:8484")},
        {false, false, true, true, true, "0.0.0.0:8484", hosted_plain},
        {false, false, false, false, true, "0.0.0.0:8484", hosted_own},
        {false, false, false, false, false, "0.0.0.0:8484", ""},
    };
    for (const auto& c : cases) {
        // New for each case, so that no certificate or flag carries over from the one before.
        ServeSettings s;
        if (c.cert) s.cert = "/c.pem";
        if (c.key) s.key = "/k.pem";
        s.plain_http = c.plain;
        s.allow_insecure_remote = c.insecure;
        s.hosted = c.hosted;
        s.listen = addr(c.listen);
        auto r = check_tls_settings(s);
        if (c.want.empty()) {
            EXPECT_TRUE(r.has_value()) << c.listen << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r.has_value()) << c.listen;
            EXPECT_EQ(r.error().message(), c.want);
        }
    }
}

TEST(HomeFolder, Cases) {
    struct Case {
        std::optional<std::string> home;
        std::string root, want;
    };
    // A home that is set wins. Otherwise it is the folder holding root, and a slash at the end of
    // root must not count as a level: /srv/backups/data/ gives /srv/backups. A bare name such as
    // data has no parent and gives an empty path, and / stays /.
    const Case cases[] = {
        {std::nullopt, "/srv/backups/data", "/srv/backups"},
        {std::nullopt, "/srv/backups/data/", "/srv/backups"},
        {std::nullopt, "data", ""},
        {std::nullopt, "/", "/"},
        {"/srv/home", "/srv/backups/data", "/srv/home"},
    };
    for (const auto& c : cases) {
        ServeSettings s;
        s.root = c.root;
        if (c.home) s.home = fs::path(*c.home);
        EXPECT_EQ(home_folder(s), fs::path(c.want)) << c.root;
    }
}

TEST(CertificateStamps, NoticeChanges) {
    test::TempDir dir;
    test::write_text(dir / "cert.pem", "cert");
    // Both files must be there: the certificate alone gives no stamps.
    EXPECT_FALSE(certificate_stamps(dir / "cert.pem", dir / "key.pem").has_value());
    test::write_text(dir / "key.pem", "key");
    auto first = certificate_stamps(dir / "cert.pem", dir / "key.pem");
    ASSERT_TRUE(first.has_value());
    // The time is moved 5 seconds on by hand, since two writes in quick succession could carry the
    // same time on a file system with coarse stamps. first->first is the certificate's time; the
    // key is left alone, so a change to one file of the pair is enough.
    fs::last_write_time(dir / "cert.pem", first->first + std::chrono::seconds(5));
    auto second = certificate_stamps(dir / "cert.pem", dir / "key.pem");
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*first, *second);
    // Asking again without touching the files gives equal stamps, so a difference does mean a
    // change.
    EXPECT_EQ(certificate_stamps(dir / "cert.pem", dir / "key.pem"), second);
}

}  // namespace
}  // namespace ostrel::config
