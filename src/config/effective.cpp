/*
 * Merges command-line options, the settings file and built-in defaults into one EffectiveSettings,
 * and works out the paths, arguments and checks that follow from it. resolve_settings does the
 * merge through a RowWriter, which picks a value and records the row for show_settings_text in the
 * same call, so the two agree on the source. Order matters there: later defaults lean on earlier
 * results, as uploads do on the writers and the mail sender on the summarize sender. The merge
 * reports no errors; check_pack_limits and check_tls_settings are separate calls that refuse
 * settings the store cannot serve with.
 */
#include "config/effective.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "platform/files.h"
#include "text/unicode.h"

namespace ostrel::config {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The file's text trimmed; blank counts as not given.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    std::string_view t = text::trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The file's text untouched; blank counts as not given.
std::optional<std::string> as_written(const std::optional<std::string>& v) {
    if (!v || text::is_blank(*v)) return std::nullopt;
    return v;
}

std::string path_text(const fs::path& p) { return p.string(); }

// Saturates instead of wrapping: 4 gives 16, while anything above a quarter of the maximum gives
// the maximum. settings_as_arguments calls it too, to recognise an upload count that is just the
// default, so both uses must keep the same rule.
std::uint64_t times_four(std::uint64_t n) { return n > kU64Max / 4 ? kU64Max : n * 4; }

// Appends one row per setting, choosing command line, else file, else default; every row
// goes in through push_setting_row.
class RowWriter {
public:
    // Keeps a reference to the caller's vector, which must outlive the writer. Rows land in the
    // order of the calls, and that is the order the operator reads them in.
    explicit RowWriter(std::vector<ShownSetting>& rows) : rows_(rows) {}

    // A source counts as given when its optional holds something, so a false or a 0 on the command
    // line still beats the file. The comma expression pushes the row first and then yields the
    // optional. With neither source the row reads "(none)" and the result is empty.
    template <class T, class Show>
    std::optional<T> optional(std::string key, const std::optional<T>& cli,
                              const std::optional<T>& file, Show show) {
        if (cli) return push_setting_row(std::move(key), show(*cli), SettingOrigin::command_line), cli;
        if (file) return push_setting_row(std::move(key), show(*file), SettingOrigin::file), file;
        push_setting_row(std::move(key), "(none)", SettingOrigin::default_);
        return std::nullopt;
    }

    // Works like `optional`, but the default fills both the row and the result, so the caller gets
    // a plain value. With store.writers at 8 on the command line and 2 in the file, the row shows
    // 8 from the command line and 8 is returned.
    template <class T, class Show>
    T value(std::string key, const std::optional<T>& cli, const std::optional<T>& file, T def,
            Show show) {
        if (cli) return push_setting_row(std::move(key), show(*cli), SettingOrigin::command_line), *cli;
        if (file) return push_setting_row(std::move(key), show(*file), SettingOrigin::file), *file;
        push_setting_row(std::move(key), show(def), SettingOrigin::default_);
        return def;
    }

    std::optional<std::string> optional_text(std::string key, const std::optional<std::string>& cli,
                                             const std::optional<std::string>& file) {
        return optional(std::move(key), cli, file, [](const std::string& s) { return s; });
    }
    std::optional<fs::path> optional_path(std::string key, const std::optional<fs::path>& cli,
                                          const std::optional<fs::path>& file) {
        return optional(std::move(key), cli, file, path_text);
    }
    std::string text(std::string key, const std::optional<std::string>& cli,
                     const std::optional<std::string>& file, std::string def) {
        return value(std::move(key), cli, file, std::move(def),
                     [](const std::string& s) { return s; });
    }
    fs::path path(std::string key, const std::optional<fs::path>& cli,
                  const std::optional<fs::path>& file, fs::path def) {
        return value(std::move(key), cli, file, std::move(def), path_text);
    }
    bool flag(std::string key, const std::optional<bool>& cli, const std::optional<bool>& file) {
        return value(std::move(key), cli, file, false,
                     [](bool b) { return std::string(b ? "true" : "false"); });
    }
    template <class N>
    N number(std::string key, const std::optional<N>& cli, const std::optional<N>& file, N def) {
        return value(std::move(key), cli, file, def, [](N n) { return std::to_string(n); });
    }
    // A secret: "(set)" from the file, else what unset means.
    std::optional<std::string> secret(std::string key, const std::optional<std::string>& file,
                                      std::string unset_text) {
        // Rows are meant for printing, so this one says only that a secret is there; the secret
        // itself leaves through the return value.
        if (file) return push_setting_row(std::move(key), "(set)", SettingOrigin::file), file;
        push_setting_row(std::move(key), std::move(unset_text), SettingOrigin::default_);
        return std::nullopt;
    }

    // resolve_settings also calls this directly for admin.listen and notify, which do not go
    // through the choosing methods above.
    void push_setting_row(std::string key, std::string value, SettingOrigin origin) {
        rows_.push_back({std::move(key), std::move(value), origin});
    }

    // The key must already have a row, because the search result is dereferenced with no test for
    // "not found". Use the reference before the next push, which may move the vector's storage.
    ShownSetting& row(std::string_view key) {
        return *std::find_if(rows_.begin(), rows_.end(),
                             [&](const ShownSetting& r) { return r.key == key; });
    }

private:
    std::vector<ShownSetting>& rows_;
};

// Makes a file value look as if it had not been given when a command-line choice overrules it, so
// the merge moves on to the default and the row's origin says so.
template <class T>
std::optional<T> unless(bool set_aside, const std::optional<T>& v) {
    return set_aside ? std::nullopt : v;
}

// The width is in characters, not bytes, so that a value with accented letters still lines up.
// Text at or over the width comes back whole, never cut.
std::string padded(std::string_view s, std::size_t width) {
    std::string out(s);
    std::size_t n = text::char_count(s);
    if (n < width) out.append(width - n, ' ');
    return out;
}

}  // namespace

std::string_view origin_text(SettingOrigin o) {
    switch (o) {
        case SettingOrigin::command_line: return "command line";
        case SettingOrigin::file: return "file";
        case SettingOrigin::default_: return "default";
    }
    return "default";
}

EffectiveSettings resolve_settings(const SettingOverrides& cli,
                                   const std::optional<LoadedConfig>& loaded) {
    // Without a file an empty Config stands in, so the settings below fall to the command line or
    // the default with no separate branch.
    static const Config kEmpty;
    const Config& f = loaded ? loaded->config : kEmpty;
    EffectiveSettings e;
    ServeSettings& s = e.serve;
    RowWriter w(e.rows);

    // [store]
    std::optional<std::string> cli_mode;
    // The override is turned into the word the file would use. False becomes "own", so it can
    // overrule a file that says "hosted", while an unset override leaves the file's word standing.
    if (cli.hosted) cli_mode = *cli.hosted ? "hosted" : "own";
    std::string mode = w.text("store.mode", cli_mode, trimmed(f.store.mode), "own");
    // Only the exact word "hosted" switches hosting on; any other mode text counts as own. Several
    // defaults below depend on this flag, so it has to be settled before them.
    s.hosted = mode == "hosted";
    s.name = w.optional_text("store.name", trimmed(cli.name), trimmed(f.store.name));
    std::optional<std::string> address;
    // An address that check_store_address refuses is dropped here, and its row then reads
    // "(none)".
    if (f.store.address) {
        if (auto a = text::check_store_address(*f.store.address)) address = *a;
    }
    s.address = w.optional_text("store.address", std::nullopt, address);
    s.root = w.path("store.root", cli.root, f.store.root, "data");
    s.home = w.optional_path("store.home", std::nullopt, f.store.home);
    s.accounts = w.path("store.accounts", cli.accounts, f.store.accounts, "accounts.json");
    s.listen = w.value("store.listen", cli.listen, f.store.listen,
                       text::SocketAddr::v4_of(127, 0, 0, 1, 8484),
                       [](const text::SocketAddr& a) { return a.text(); });
    // The template argument has to be spelled out: a literal such as 4 is an int, and deducing the
    // type from both it and the optionals would conflict.
    s.writers = w.number<std::uint64_t>("store.writers", cli.writers, f.store.writers, 4);
    // The default is derived from the writers settled just above: 4 writers give 16 uploads, 8
    // give 32. It must therefore stay after store.writers.
    s.uploads = w.number<std::uint64_t>("store.uploads", cli.uploads, f.store.uploads,
                                        times_four(s.writers));
    // Zero, whether given outright or derived from zero writers, is raised to 1 to keep the
    // promise that uploads is never 0.
    if (s.uploads == 0) s.uploads = 1;
    // Half the writers, rounded down, but at least one: 4 writers give 2, 5 also give 2, and 1
    // gives 1 where plain division would give 0. It serves as the default for a hosted store only;
    // an own store defaults to 0.
    std::uint64_t hosted_share = std::max<std::uint64_t>(s.writers / 2, 1);
    s.writers_per_account =
        w.number<std::uint64_t>("store.writers_per_account", cli.writers_per_account,
                                f.store.writers_per_account, s.hosted ? hosted_share : 0);
    s.packs_per_minute = w.number<std::uint32_t>("store.packs_per_minute", cli.packs_per_minute,
                                                 f.store.packs_per_minute, s.hosted ? 120 : 0);
    s.max_pack_mb =
        w.number<std::uint64_t>("store.max_pack_mb", cli.max_pack_mb, f.store.max_pack_mb, 256);
    e.log_dir = w.optional_path("store.log_dir", cli.log_dir, f.store.log_dir);
    e.service_user = w.text("store.service_user", cli.service_user, f.store.service_user, "ostrel");

    // [tls]: plain HTTP asked for on the command line sets the file's pair aside, and a
    // certificate or key named there sets aside the file's plain_http.
    bool cli_plain = cli.plain_http.value_or(false);
    bool cli_names_pair = cli.tls_cert.has_value() || cli.tls_key.has_value();
    // Without setting the file's pair aside, asking for plain HTTP over a file that names a
    // certificate would leave both in effect, and check_tls_settings would refuse them as a
    // contradiction. An explicit false for plain_http does not set the pair aside, while either
    // certificate option alone is enough to set aside the file's plain_http.
    s.cert = w.optional_path("tls.cert", cli.tls_cert, unless(cli_plain, f.tls.cert));
    s.key = w.optional_path("tls.key", cli.tls_key, unless(cli_plain, f.tls.key));
    s.plain_http =
        w.flag("tls.plain_http", cli.plain_http, unless(cli_names_pair, f.tls.plain_http));
    s.allow_insecure_remote =
        w.flag("tls.allow_insecure_remote", cli.allow_insecure_remote, f.tls.allow_insecure_remote);
    // With no pair and no plain HTTP the store serves its own certificate. Only the two rows are
    // rewritten to show its paths; s.cert and s.key stay unset, which is how that case is marked
    // for later code. Both rows must have been pushed by now for row() to find them, and their
    // origin remains the default.
    if (!s.cert && !s.key && !s.plain_http) {
        auto [cert, key] = own_certificate_paths(s.root);
        w.row("tls.cert").value = "the store's own, " + path_text(cert);
        w.row("tls.key").value = "the store's own, " + path_text(key);
    }

    // [collect], [report]
    e.grace_hours =
        w.number<std::uint64_t>("collect.grace_hours", cli.grace_hours, f.collect.grace_hours, 48);
    e.keep_all_days = w.number<std::int64_t>("collect.keep_all_days", cli.keep_all_days,
                                             f.collect.keep_all_days, 7);
    e.daily_days =
        w.number<std::int64_t>("collect.daily_days", cli.daily_days, f.collect.daily_days, 30);
    e.weekly_weeks = w.number<std::int64_t>("collect.weekly_weeks", cli.weekly_weeks,
                                            f.collect.weekly_weeks, 13);
    e.monthly_months = w.number<std::int64_t>("collect.monthly_months", cli.monthly_months,
                                              f.collect.monthly_months, 24);
    e.yearly_years = w.number<std::int64_t>("collect.yearly_years", cli.yearly_years,
                                            f.collect.yearly_years, 10);
    e.over_percent = w.number<std::uint32_t>("collect.over_percent", cli.over_percent,
                                             f.collect.over_percent, 50);
    e.report_quiet_after_days =
        w.number<std::uint64_t>("report.quiet_after_days", cli.report_quiet_after_days,
                                f.report.quiet_after_days, 3);

    // [admin]
    if (f.admin.listen) {
        w.push_setting_row("admin.listen", f.admin.listen->text(), SettingOrigin::file);
    } else {
        w.push_setting_row("admin.listen", "(none)", SettingOrigin::default_);
    }
    auto admin_user = w.optional_text("admin.user", std::nullopt, as_written(f.admin.user));
    auto admin_phc = w.secret("admin.password_phc", as_written(f.admin.password_phc),
                              "(none - the page will ask to be set up)");
    std::optional<std::string> key_hash;
    // Lowering the case gives the hash one spelling, so the same digits in capitals or small
    // letters end up as the same text.
    if (auto k = trimmed(f.admin.provisioning_key_sha256)) key_hash = text::ascii_lower(*k);
    s.provisioning_key_sha256 =
        w.secret("admin.provisioning_key_sha256", key_hash, "(none - no provisioning API)");
    e.time_zone = w.optional_text("admin.time_zone", std::nullopt, as_written(f.admin.time_zone));
    // A listen address is what brings the settings page into being. Without one e.admin stays
    // empty, even though a user or password hash in the file still gets its row.
    if (f.admin.listen) e.admin = AdminSettings{*f.admin.listen, admin_user, admin_phc};

    // [summarize]
    e.from = w.text("summarize.from", cli.from, f.summarize.from, std::string(kDefaultFrom));
    e.outbox = w.optional_path("summarize.outbox", cli.outbox, f.summarize.outbox);
    e.summarize_quiet_after_days =
        w.number<std::uint64_t>("summarize.quiet_after_days", cli.summarize_quiet_after_days,
                                f.summarize.quiet_after_days, 3);
    std::string summarize_at =
        w.text("summarize.at", std::nullopt, trimmed(f.summarize.at), "07:00");
    std::string days = w.text("summarize.days", std::nullopt, trimmed(f.summarize.days), "mon");

    // [update]
    s.clients_may_self_update = w.flag("update.clients_may_self_update", std::nullopt,
                                       f.update.clients_may_self_update);
    // A feed written blank is set: it turns the daily look off.
    std::optional<std::string> file_feed;
    if (f.update.feed) file_feed = std::string(text::trim(*f.update.feed));
    std::string feed = w.text("update.feed", std::nullopt, file_feed, std::string(kDefaultFeed));
    // A blank feed keeps its row with the file as origin, but s.feed stays unset, which means
    // never look.
    if (!feed.empty()) s.feed = feed;
    std::string update_store =
        w.text("update.store", std::nullopt, trimmed(f.update.store), "notify");
    std::string update_clients =
        w.text("update.clients", std::nullopt, trimmed(f.update.clients), "notify");
    std::string update_at = w.text("update.at", std::nullopt, trimmed(f.update.at), "04:00");

    // [notify]
    e.notify = parse_notify_section(f.notify).value_or(NotifyChoices{});
    // The whole table shares one row. Its origin depends on whether the table holds anything, not
    // on whether the choices differ from the defaults.
    w.push_setting_row("notify", choices_summary(e.notify),
           f.notify.empty() ? SettingOrigin::default_ : SettingOrigin::file);

    // [mail]
    w.optional_text("mail.smtp", std::nullopt, trimmed(f.mail.smtp));
    // The results of the calls in this section are dropped, as they only add rows. The values in
    // effect come from mail_settings, which reads the same keys again, so a changed default such
    // as starttls has to be changed in both places.
    w.text("mail.security", std::nullopt, trimmed(f.mail.security), "starttls");
    w.optional_text("mail.user", std::nullopt, trimmed(f.mail.user));
    w.secret("mail.password", trimmed(f.mail.password), "(none)");
    w.text("mail.from", std::nullopt, trimmed(f.mail.from), e.from);
    w.optional_text("mail.operator", std::nullopt, trimmed(f.mail.operator_));
    // e.from must be settled by now, since it stands in for a blank mail.from both here and in the
    // row above.
    if (loaded) e.mail = mail_settings(f, e.from);

    // The texts become values; a file that passed its checks always reads, and anything
    // else falls back to the default's value.
    e.summarize_at = text::parse_hour(summarize_at).value_or(text::TimeOfDay{7, 0});
    // The fallback repeats the default text given to its row, here Monday for "mon". The hours and
    // update policies around it do the same, so a new default has to be written both as text and
    // as value.
    e.days = read_days(days).value_or(kMondayOnly);
    s.update_store = text::parse_update_policy(update_store).value_or(text::UpdatePolicy::notify);
    s.update_clients =
        text::parse_update_policy(update_clients).value_or(text::UpdatePolicy::notify);
    s.update_at = text::parse_hour(update_at).value_or(text::TimeOfDay{4, 0});

    if (loaded) e.file = loaded->path;
    // Beside the settings file, which is on the system's own disk; without one, the system's
    // state folder. Never the home, which is on the data disk unless store.home says otherwise.
    s.state_folder = loaded ? fs::absolute(loaded->path).parent_path() : platform::state_folder();
    return e;
}

std::string show_settings_text(const EffectiveSettings& s) {
    std::string out = s.file ? "Settings, with " + path_text(*s.file) + " read:\n"
                             : "Settings, with no file read - none at " +
                                   path_text(default_settings_path()) + ":\n";
    out += "\n";
    std::size_t key_width = 0;
    // A first pass finds the longest key so that the second can align the column. Values are
    // padded to a fixed 40 characters, and a longer one simply pushes its origin further right.
    for (const auto& r : s.rows) key_width = std::max(key_width, text::char_count(r.key));
    for (const auto& r : s.rows) {
        out += "  " + padded(r.key, key_width) + "  " + padded(r.value, 40) + "  ";
        out += origin_text(r.origin);
        out += "\n";
    }
    return out;
}

std::vector<std::string> collect_command_line_keys(const std::vector<ShownSetting>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
        if (r.origin == SettingOrigin::command_line) out.push_back(r.key);
    }
    return out;
}

std::vector<std::string> command_line_keys(const EffectiveSettings& s) {
    return collect_command_line_keys(s.rows);
}

std::vector<std::string> settings_as_arguments(const ServeSettings& s) {
    std::vector<std::string> a = {"--root",    path_text(s.root),
                                  "--accounts", path_text(s.accounts),
                                  "--listen",  s.listen.text(),
                                  "--writers", std::to_string(s.writers),
                                  "--max-pack-mb", std::to_string(s.max_pack_mb)};
    // The pair is written only when both halves are there. A store using its own certificate has
    // neither set, so no option appears and the paths are worked out again from the root.
    if (s.cert && s.key) {
        a.insert(a.end(), {"--tls-cert", path_text(*s.cert), "--tls-key", path_text(*s.key)});
    }
    if (s.plain_http) a.emplace_back("--plain-http");
    if (s.allow_insecure_remote) a.emplace_back("--allow-insecure-remote");
    if (s.hosted) a.emplace_back("--hosted");
    if (s.name) a.insert(a.end(), {"--name", *s.name});
    // An upload count equal to the derived default is left out: 4 writers with 16 uploads write
    // nothing, while 4 writers with 10 write --uploads 10. Left out, it is derived again from
    // --writers when the arguments are read.
    if (s.uploads != times_four(s.writers)) a.insert(a.end(), {"--uploads", std::to_string(s.uploads)});
    if (s.writers_per_account != 0)
        a.insert(a.end(), {"--writers-per-account", std::to_string(s.writers_per_account)});
    if (s.packs_per_minute != 0)
        a.insert(a.end(), {"--packs-per-minute", std::to_string(s.packs_per_minute)});
    return a;
}

std::optional<MailSettings> mail_settings(const Config& c, std::string_view from) {
    // The server name decides whether there is mail at all: when it is blank or unset, the other
    // mail keys are ignored.
    auto smtp = trimmed(c.mail.smtp);
    if (!smtp) return std::nullopt;
    MailSettings m;
    m.smtp = *smtp;
    // An unset key keeps the starttls that MailSettings starts with, and a word that does not
    // parse falls back to the same.
    if (c.mail.security) {
        m.security = text::parse_mail_security(*c.mail.security).value_or(text::MailSecurity::starttls);
    }
    m.user = trimmed(c.mail.user);
    m.password = trimmed(c.mail.password);
    m.operator_ = trimmed(c.mail.operator_);
    m.from = trimmed(c.mail.from).value_or(std::string(from));
    return m;
}

MadeRoots made_roots(const ServeSettings& s) { return MadeRoots{s.state_folder, home_folder(s)}; }

// Works from the path's text alone unless store.home is set; the disk is not asked. Both
// "/srv/store" and "/srv/store/" give "/srv". The loop is there for the second form, whose
// parent_path only removes the slash and would otherwise make the root its own home.
fs::path home_folder(const ServeSettings& s) {
    if (s.home) return *s.home;
    // The root without its last component; a trailing separator is no component.
    fs::path root = s.root;
    while (root.has_filename() == false && root.has_relative_path()) root = root.parent_path();
    if (!root.has_relative_path()) return root;  // "/" and the like: its own home
    return root.parent_path();
}

fs::path setup_code_path(const fs::path& home, const fs::path& state_folder) {
    // A look that fails is treated like a folder that is not there: both lead to the state folder.
    // The disk is asked on each call, so the answer changes to the home once that folder appears.
    if (auto there = platform::is_folder(home); there && *there) return home / "setup-code.txt";
    return (state_folder.empty() ? platform::state_folder() : state_folder) / "setup-code.txt";
}

// Only builds the names; whether the files exist is not looked at. resolve_settings uses it for
// display, so the rows follow the layout set here.
std::pair<fs::path, fs::path> own_certificate_paths(const fs::path& root) {
    return {root / "tls" / "certificate.pem", root / "tls" / "key.pem"};
}

// An empty optional never equals 0, so a setting left out passes and only an explicit 0 is
// refused. Writers are tested first, so with both at 0 the error speaks of store.writers.
Result<void> check_pack_limits(std::optional<std::uint64_t> writers, std::optional<std::uint64_t> max_pack_mb) {
    if (writers == 0u)
        return fail("store.writers is 0, so no pack could ever be written; it is 1 or more (4 is the default)");
    if (max_pack_mb == 0u)
        return fail("store.max_pack_mb is 0, so every pack would be too large to take; it is 1 or more (256 is "
                    "the default, and the client sends 32)");
    return {};
}

// Takes the cases in turn: half a pair, a full pair, plain HTTP, and last the store's own
// certificate. Once the first test has passed, cert and key are both set or both unset, which is
// why the later ones look at s.cert alone.
Result<void> check_tls_settings(const ServeSettings& s) {
    if (s.cert.has_value() != s.key.has_value())
        return fail("a certificate and its key go together: give both tls cert and key, or neither");
    if (s.cert) {
        if (s.plain_http)
            return fail("a certificate and plain_http contradict each other: one or the other");
        return {};
    }
    if (s.plain_http) {
        if (!s.listen.is_loopback() && !s.allow_insecure_remote)
            return fail("refusing to serve plain HTTP on " + s.listen.text() +
                        ".  Leave off --plain-http and the store serves TLS itself, or keep it on "
                        "loopback behind a reverse proxy that terminates TLS, or pass "
                        "--allow-insecure-remote if the network really is yours end to end.");
        if (s.hosted)
            return fail(
                "a hosted store serves TLS itself, from a certificate an authority signed.  Take "
                "plain_http off, or set store.mode to own for a store run for yourself.");
        return {};
    }
    // Only the store's own certificate is left at this point. An own store may use it, a hosted
    // one may not.
    if (s.hosted)
        return fail(
            "a hosted store needs a certificate from an authority, named under [tls] as cert and "
            "key: customers cannot be asked to confirm the fingerprint of a certificate the store "
            "made itself.  Name one, or set store.mode to own for a store run for yourself.");
    return {};
}

std::optional<std::pair<FileStamp, FileStamp>> certificate_stamps(const fs::path& cert,
                                                                  const fs::path& key) {
    // It is both stamps or none: if either file cannot be looked at, the caller gets nothing
    // rather than half a pair to compare. The certificate's time comes first in the result.
    auto c = platform::modified_time(cert);
    if (!c) return std::nullopt;
    auto k = platform::modified_time(key);
    if (!k) return std::nullopt;
    return std::pair{*c, *k};
}

}  // namespace ostrel::config
