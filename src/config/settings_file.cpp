/*
 * Turns the text of the settings file into a Config and words each refusal with its place in the
 * document. load_settings_file finds the file, reads its bytes and checks that they are UTF-8;
 * parse_settings_file then has toml++ parse the text, read_config copy the tables into the typed
 * sections, and check_settings judge the result. The sections are driven by field arrays that pair
 * a key with a function storing its value in one member. Work stops at the first problem in
 * document order. Reader carries the source map and the hiding flag through all of this, so that a
 * secret value does not end up in a message.
 */
#include "config/settings_file.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <span>
#include <vector>

#include <toml++/toml.h>

#include "config/internal.h"
#include "config/toml_source.h"
#include "platform/files.h"
#include "text/quote.h"
#include "text/unicode.h"

namespace ostrel::config {

namespace {

using Status = Result<void>;

TextPosition position_of(const toml::source_position& p) { return {p.line, p.column}; }

// The typed reading of a parsed document into `Config`, worded as a serde reader words its
// refusals, and stopping at the first problem in the order of the document.
class Reader {
public:
    // Only a reference to the map is kept, so the map must outlive this reader and every copy made
    // by hiding().
    explicit Reader(const SourceMap& map) : map_(map) {}

    // A reader for a secret setting, whose refusals never show its value.
    [[nodiscard]] Reader hiding() const {
        // A copy is changed rather than this reader, so the hiding ends with the one field it was
        // made for and the next field is shown normally.
        Reader r = *this;
        r.hiding_ = true;
        return r;
    }

    tl::unexpected<Error> fail_at(const toml::source_region& r, std::string_view reason) const {
        return fail(map_.error_at(position_of(r.begin), position_of(r.end), reason, hiding_));
    }

    // What a value is, as a refusal names it: integer `5`, string "abc", map, sequence.
    std::string unexpected(const toml::node& n) const {
        // With hiding on, only the kind is named: "integer" instead of "integer `5`". This has to
        // come before the switch, whose scalar cases put the value into the text.
        if (hiding_) return kind_of(n);
        switch (n.type()) {
            case toml::node_type::string:
                return "string " + text::quote(*n.value<std::string>());
            case toml::node_type::integer:
                return "integer `" + std::to_string(*n.value<std::int64_t>()) + "`";
            case toml::node_type::floating_point:
                return "floating point `" + float_text(*n.value<double>()) + "`";
            case toml::node_type::boolean:
                return std::string("boolean `") + (*n.value<bool>() ? "true" : "false") + "`";
            case toml::node_type::date:
            case toml::node_type::time:
            case toml::node_type::date_time:
                return "datetime `" + raw_text(n.source()) + "`";
            case toml::node_type::array: return "sequence";
            case toml::node_type::table: return "map";
            default: return "unit";
        }
    }

    // For a value of the wrong TOML kind, as in "invalid type: integer `5`, expected a string".
    // invalid_value is for the right kind with a value outside the range, such as -1 for a u64.
    tl::unexpected<Error> invalid_type(const toml::node& n, std::string_view expected) const {
        return fail_at(n.source(), "invalid type: " + unexpected(n) + ", expected " +
                                       std::string(expected));
    }

    tl::unexpected<Error> invalid_value(const toml::node& n, std::string_view expected) const {
        return fail_at(n.source(), "invalid value: " + unexpected(n) + ", expected " +
                                       std::string(expected));
    }

private:
    static std::string kind_of(const toml::node& n) {
        switch (n.type()) {
            case toml::node_type::string: return "string";
            case toml::node_type::integer: return "integer";
            case toml::node_type::floating_point: return "floating point";
            case toml::node_type::boolean: return "boolean";
            case toml::node_type::array: return "sequence";
            case toml::node_type::table: return "map";
            default: return "datetime";
        }
    }

    // Gives the shortest digits that read back as the same number, then makes sure it still looks
    // like a float: 5.0 comes out of to_chars as "5" and gets ".0" put back, while 0.5 and 1e+30
    // already hold a point or an exponent.
    static std::string float_text(double d) {
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
        std::string s(buf, ec == std::errc() ? end : buf);
        // The special values must return before the suffix test, since neither "inf" nor "nan"
        // holds a point or an e and would become "inf.0" and "nan.0".
        if (s == "inf") return "inf";
        if (s == "-inf") return "-inf";
        if (s == "nan" || s == "-nan") return "NaN";
        if (s.find_first_of(".e") == std::string::npos) s += ".0";
        return s;
    }

    // Dates and times are quoted from the source instead of being formatted again, so the message
    // shows what was typed. For "at = 2024-05-01" the value begins at column 6, which gives from =
    // 5 and to = 15.
    std::string raw_text(const toml::source_region& r) const {
        // The value as it stands in the file, on its first line.
        std::string_view line = map_.line_text(r.begin.line);
        std::size_t from = std::min<std::size_t>(map_.offset(position_of(r.begin)) -
                                                     map_.offset({r.begin.line, 1}),
                                                 line.size());
        // A value that ends on a later line is cut at the end of its first line, because an end
        // offset from another line means nothing within this one.
        std::size_t to = r.end.line == r.begin.line
                             ? map_.offset(position_of(r.end)) - map_.offset({r.begin.line, 1})
                             : line.size();
        // from was already limited to the line's length, so the bounds given to clamp are in
        // order, and to - from cannot wrap below zero.
        to = std::clamp(to, from, line.size());
        return std::string(line.substr(from, to - from));
    }

    const SourceMap& map_;
    bool hiding_ = false;
};

// The entries of a table in the order they stand in the document (toml++ keeps them sorted
// by key).
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(
    const toml::table& t) {
    // The pairs point into the table itself, so the table must stay alive and unchanged while the
    // list is in use.
    std::vector<std::pair<const toml::key*, const toml::node*>> out;
    for (const auto& [k, v] : t) out.emplace_back(&k, &v);
    auto before = [](const toml::source_position& a, const toml::source_position& b) {
        return a.line != b.line ? a.line < b.line : a.column < b.column;
    };
    // Sorting by the key's position makes the first error reported the first one in the file. With
    // [tls] written above [store], a mistake in [tls] is named first, although toml++ would visit
    // "store" before "tls".
    std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
        return before(a.first->source().begin, b.first->source().begin);
    });
    return out;
}

// serde's wording of the names a table takes.
std::string expected_one_of(std::span<const std::string_view> names) {
    // Each name is put in backquotes, and the wording follows the count: "expected `a`" for one,
    // "expected `a` or `b`" for two, a comma list after "expected one of" for more.
    auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.empty()) return "there are no fields";
    if (names.size() == 1) return "expected " + tick(names[0]);
    if (names.size() == 2) return "expected " + tick(names[0]) + " or " + tick(names[1]);
    std::string out = "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += tick(names[i]);
    }
    return out;
}

// --- Values --------------------------------------------------------------------------------

Status read_value(const Reader& r, const toml::node& n, std::optional<std::string>& out) {
    // The read_value overloads are picked by the type of the optional they fill, so a field's
    // declared type decides what the file may hold. Nothing is converted between kinds, and a
    // refused value leaves out untouched.
    if (!n.is_string()) return r.invalid_type(n, "a string");
    out = *n.value<std::string>();
    return {};
}

Status read_value(const Reader& r, const toml::node& n, std::optional<fs::path>& out) {
    if (!n.is_string()) return r.invalid_type(n, "path string");
    out = fs::path(*n.value<std::string>());
    return {};
}

Status read_value(const Reader& r, const toml::node& n, std::optional<bool>& out) {
    if (!n.is_boolean()) return r.invalid_type(n, "a boolean");
    out = *n.value<bool>();
    return {};
}

Status read_value(const Reader& r, const toml::node& n, std::optional<std::int64_t>& out) {
    // Any TOML integer fits, negative ones included; a range narrower than that is not enforced
    // here. A float such as 5.0 is refused even though it is whole.
    if (!n.is_integer()) return r.invalid_type(n, "i64");
    out = *n.value<std::int64_t>();
    return {};
}

Status read_value(const Reader& r, const toml::node& n, std::optional<std::uint64_t>& out) {
    if (!n.is_integer()) return r.invalid_type(n, "u64");
    std::int64_t v = *n.value<std::int64_t>();
    // toml++ holds integers as signed 64-bit, so a negative number is the only one to refuse.
    // Without this test the cast would turn -1 into 18446744073709551615.
    if (v < 0) return r.invalid_value(n, "u64");
    out = static_cast<std::uint64_t>(v);
    return {};
}

Status read_value(const Reader& r, const toml::node& n, std::optional<std::uint32_t>& out) {
    if (!n.is_integer()) return r.invalid_type(n, "u32");
    std::int64_t v = *n.value<std::int64_t>();
    // Compared while still 64 bits wide: 4294967295 passes and 4294967296 is refused, where
    // casting first would have turned it into 0.
    if (v < 0 || v > 0xFFFFFFFFll) return r.invalid_value(n, "u32");
    out = static_cast<std::uint32_t>(v);
    return {};
}

Status read_value(const Reader& r, const toml::node& n, std::optional<text::SocketAddr>& out) {
    if (!n.is_string()) return r.invalid_type(n, "socket address");
    auto a = text::parse_socket_addr(*n.value<std::string>());
    // Text that is no socket address gets a fixed reason without the value in it, unlike the type
    // errors, which name what they found.
    if (!a) return r.fail_at(n.source(), text::kInvalidSocketAddr);
    out = *a;
    return {};
}

// --- Sections ------------------------------------------------------------------------------

template <class S>
struct Field {
    // Compared exactly with the key in the file, and also listed in the refusal of an unknown key.
    std::string_view name;
    // A plain function pointer, so fields of different types can sit in one array; each points at
    // its own instance of read_member.
    Status (*read)(const Reader&, const toml::node&, S&);
    bool secret = false;
};

// Binds one member at compile time. The type of s.*Member selects the read_value overload, so a
// member of a new type needs an overload of its own before it can be listed.
template <class S, auto Member>
Status read_member(const Reader& r, const toml::node& n, S& s) {
    return read_value(r, n, s.*Member);
}

// The key is the member's own name turned into text, so renaming a member also renames the setting
// in users' files.
#define OSTREL_FIELD(S, m) Field<S>{#m, &read_member<S, &S::m>}
#define OSTREL_SECRET(S, m) Field<S>{#m, &read_member<S, &S::m>, true}

// Fills one section from either form the file may use: a table matched by key name, or an array
// matched by position. Absent table keys leave their members unset, and a key that is not listed
// is an error rather than being ignored.
template <class S, std::size_t N>
Status read_section(const Reader& r, const toml::node& n, S& out, std::string_view struct_name,
                    const std::array<Field<S>, N>& fields) {
    std::array<std::string_view, N> names{};
    for (std::size_t i = 0; i < N; ++i) names[i] = fields[i].name;
    std::string expectation = "struct " + std::string(struct_name);

    if (const toml::table* t = n.as_table()) {
        for (const auto& [key, value] : in_document_order(*t)) {
            auto f = std::find_if(fields.begin(), fields.end(),
                                  [name = key->str()](const Field<S>& fd) { return fd.name == name; });
            if (f == fields.end()) {
                return r.fail_at(key->source(), "unknown field `" + std::string(key->str()) +
                                                    "`, " + expected_one_of(names));
            }
            // Hiding is switched on only for a secret field, so errors in its neighbours still
            // show their values. Values read before a failure stay in out, and the callers pass
            // the error up instead of using it.
            if (auto s = f->read(f->secret ? r.hiding() : r, *value, out); !s) return s;
        }
        return {};
    }
    if (const toml::array* a = n.as_array()) {
        // Written as an array, the values are taken by position. Such a line shows a secret
        // without its key's name, so a section holding one is never shown.
        bool holds_secret = std::any_of(fields.begin(), fields.end(),
                                        [](const Field<S>& fd) { return fd.secret; });
        const Reader shown = holds_secret ? r.hiding() : r;
        // An array must give every field, since a missing one would shift the meaning of those
        // after it. Thirteen values for the store give "invalid length 13, expected struct
        // StoreSection with 14 elements".
        if (a->size() != N) {
            std::string with = expectation + " with " + std::to_string(N) +
                               (N == 1 ? " element" : " elements");
            return shown.fail_at(n.source(), "invalid length " + std::to_string(a->size()) +
                                                 ", expected " + with);
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (auto s = fields[i].read(shown, (*a)[i], out); !s) return s;
        }
        return {};
    }
    return r.invalid_type(n, expectation);
}

// The order here is the order of the array form, so moving an entry changes what such a file
// means. The size must equal the number of entries: a larger one would compile and leave a last
// field with an empty name and no read function.
const std::array<Field<StoreSection>, 14> kStoreFields{{
    OSTREL_FIELD(StoreSection, name),
    OSTREL_FIELD(StoreSection, address),
    OSTREL_FIELD(StoreSection, mode),
    OSTREL_FIELD(StoreSection, root),
    OSTREL_FIELD(StoreSection, home),
    OSTREL_FIELD(StoreSection, accounts),
    OSTREL_FIELD(StoreSection, listen),
    OSTREL_FIELD(StoreSection, writers),
    OSTREL_FIELD(StoreSection, uploads),
    OSTREL_FIELD(StoreSection, writers_per_account),
    OSTREL_FIELD(StoreSection, packs_per_minute),
    OSTREL_FIELD(StoreSection, max_pack_mb),
    OSTREL_FIELD(StoreSection, log_dir),
    OSTREL_FIELD(StoreSection, service_user),
}};

const std::array<Field<TlsSection>, 4> kTlsFields{{
    OSTREL_FIELD(TlsSection, cert),
    OSTREL_FIELD(TlsSection, key),
    OSTREL_FIELD(TlsSection, plain_http),
    OSTREL_FIELD(TlsSection, allow_insecure_remote),
}};

// The keep and period counts are signed, so keep_all_days = -1 gets through this reading, while
// grace_hours = -1 is refused as not a u64.
const std::array<Field<CollectSection>, 7> kCollectFields{{
    OSTREL_FIELD(CollectSection, grace_hours),
    OSTREL_FIELD(CollectSection, keep_all_days),
    OSTREL_FIELD(CollectSection, daily_days),
    OSTREL_FIELD(CollectSection, weekly_weeks),
    OSTREL_FIELD(CollectSection, monthly_months),
    OSTREL_FIELD(CollectSection, yearly_years),
    OSTREL_FIELD(CollectSection, over_percent),
}};

// With a single field the array form is "report = [7]", and a wrong length is worded with "1
// element".
const std::array<Field<ReportSection>, 1> kReportFields{{
    OSTREL_FIELD(ReportSection, quiet_after_days),
}};

const std::array<Field<SummarizeSection>, 5> kSummarizeFields{{
    OSTREL_FIELD(SummarizeSection, from),
    OSTREL_FIELD(SummarizeSection, outbox),
    OSTREL_FIELD(SummarizeSection, quiet_after_days),
    OSTREL_FIELD(SummarizeSection, at),
    OSTREL_FIELD(SummarizeSection, days),
}};

// Two entries are secret, so a fault in the array form of this section is reported without values,
// even when it lies in listen or user.
const std::array<Field<AdminSection>, 5> kAdminFields{{
    OSTREL_FIELD(AdminSection, listen),
    OSTREL_FIELD(AdminSection, user),
    OSTREL_SECRET(AdminSection, password_phc),
    OSTREL_SECRET(AdminSection, provisioning_key_sha256),
    OSTREL_FIELD(AdminSection, time_zone),
}};

// The last entry is written out by hand because operator is a C++ keyword: the member has to be
// operator_, and the macro would have made that the key.
const std::array<Field<MailSection>, 6> kMailFields{{
    OSTREL_FIELD(MailSection, smtp),
    OSTREL_FIELD(MailSection, security),
    OSTREL_FIELD(MailSection, user),
    OSTREL_SECRET(MailSection, password),
    OSTREL_FIELD(MailSection, from),
    Field<MailSection>{"operator", &read_member<MailSection, &MailSection::operator_>},
}};

// Here store and clients are text settings within [update]; the key store has nothing to do with
// the [store] table.
const std::array<Field<UpdateSection>, 5> kUpdateFields{{
    OSTREL_FIELD(UpdateSection, clients_may_self_update),
    OSTREL_FIELD(UpdateSection, feed),
    OSTREL_FIELD(UpdateSection, store),
    OSTREL_FIELD(UpdateSection, clients),
    OSTREL_FIELD(UpdateSection, at),
}};

#undef OSTREL_FIELD
#undef OSTREL_SECRET

// Takes any key and any text. Whether a key is an event and a string an address is decided by
// parse_notify_section, so this stage refuses only values that are neither boolean nor string.
Status read_notify(const Reader& r, const toml::node& n, std::map<std::string, Said>& out) {
    const toml::table* t = n.as_table();
    if (t == nullptr) return r.invalid_type(n, "a map");
    for (const auto& [key, value] : in_document_order(*t)) {
        if (value->is_boolean()) {
            out[std::string(key->str())] = *value->value<bool>();
        } else if (value->is_string()) {
            out[std::string(key->str())] = *value->value<std::string>();
        } else {
            return r.fail_at(value->source(), "data did not match any variant of untagged enum Said");
        }
    }
    return {};
}

Status read_config(const Reader& r, const toml::table& root, Config& c) {
    // Used only to word the refusal of an unknown table. A new table needs a name here and a
    // branch below; with the name alone, the message would offer a table that is then refused.
    static constexpr std::array<std::string_view, 9> kTables{
        "store", "tls", "collect", "report", "summarize", "admin", "mail", "notify", "update"};
    for (const auto& [key, value] : in_document_order(root)) {
        std::string_view k = key->str();
        // Starts out as success, and each known name replaces it with the outcome of reading its
        // table.
        Status s;
        if (k == "store") s = read_section(r, *value, c.store, "StoreSection", kStoreFields);
        else if (k == "tls") s = read_section(r, *value, c.tls, "TlsSection", kTlsFields);
        else if (k == "collect")
            s = read_section(r, *value, c.collect, "CollectSection", kCollectFields);
        else if (k == "report")
            s = read_section(r, *value, c.report, "ReportSection", kReportFields);
        else if (k == "summarize")
            s = read_section(r, *value, c.summarize, "SummarizeSection", kSummarizeFields);
        else if (k == "admin") s = read_section(r, *value, c.admin, "AdminSection", kAdminFields);
        else if (k == "mail") s = read_section(r, *value, c.mail, "MailSection", kMailFields);
        else if (k == "notify") s = read_notify(r, *value, c.notify);
        else if (k == "update")
            s = read_section(r, *value, c.update, "UpdateSection", kUpdateFields);
        else
            return r.fail_at(key->source(),
                             "unknown field `" + std::string(k) + "`, " + expected_one_of(kTables));
        if (!s) return s;
    }
    return {};
}

}  // namespace

// The result is a view into the caller's text, so that text must outlive it.
std::string_view without_bom(std::string_view text) {
    // Every one: the TOML parser would skip one more on its own and count the first line's
    // columns from after it, where our offsets count from before.
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return text;
}

Result<Config> read_settings_document(std::string_view text) {
    text = without_bom(text);
    // Built from the same mark-free text that the parser gets. If the two differed by even one
    // mark, the positions in errors would point at the wrong column.
    SourceMap map(text);
    toml::table root;
    try {
        // toml++ reports bad syntax by throwing, and the catch turns it into the Result used
        // everywhere else. Nothing has been copied into a Config by then.
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        auto b = position_of(e.source().begin);
        // A syntax error is marked as a single point, with the same position as start and end,
        // while the errors from Reader cover the whole key or value.
        return fail(map.error_at(b, b, e.description()));
    }
    Config c;
    Reader reader(map);
    // Success means that every key is known and has the right type. Whether the settings make
    // sense together has not been asked yet.
    if (auto s = read_config(reader, root, c); !s) return tl::unexpected(s.error());
    return c;
}

Result<Config> parse_settings_file(std::string_view text) {
    auto c = read_settings_document(text);
    if (!c) return c;
    // Runs only on a document that was read in full, so a wrong type or an unknown key is reported
    // before any complaint about what the settings mean.
    if (auto s = check_settings(*c); !s) return tl::unexpected(s.error());
    return c;
}

fs::path default_settings_path() {
#ifdef _WIN32
    const char* pd = std::getenv("ProgramData");
    // Falls back to the fixed folder when the variable is unset or is not valid UTF-8.
    std::string base = pd != nullptr && text::is_valid_utf8(pd) ? pd : "C:\\ProgramData";
    return fs::path(base) / "OstrelStore" / "ostrel-store.conf";
#else
    return "/etc/ostrel/ostrel-store.conf";
#endif
}

// Has three outcomes: a loaded file, an empty optional when there is none at the usual place, and
// an error. An empty optional is a success, so callers must look inside it before using the
// config.
Result<std::optional<LoadedConfig>> load_settings_file(const std::optional<fs::path>& config_option) {
    fs::path path = config_option ? *config_option : default_settings_path();
    // For failures to get the text at all, worded "reading" and the path, with the reason attached
    // as the cause. Faults in the content are worded "in" and the path instead.
    auto reading_failed = [&](std::string reason) {
        Error e("reading " + path.string());
        e.caused_by(std::move(reason));
        return tl::unexpected(std::move(e));
    };
    auto bytes = platform::read_file(path);
    if (!bytes) {
        // No file at the usual place is no settings file; anything else is a problem to say.
        if (!config_option && bytes.error() == std::errc::no_such_file_or_directory)
            return std::optional<LoadedConfig>{};
        return reading_failed(bytes.error().message());
    }
    // Checked before parsing, so a file in another encoding is reported as unreadable and not as a
    // syntax error somewhere inside it.
    if (!text::is_valid_utf8(*bytes)) return reading_failed("stream did not contain valid UTF-8");
    auto c = parse_settings_file(*bytes);
    if (!c) return tl::unexpected(std::move(c.error()).context("in " + path.string()));
    // The path actually used is kept with the config, since the caller may have given none.
    return std::optional<LoadedConfig>(LoadedConfig{std::move(*c), path});
}

}  // namespace ostrel::config
