// The writers of the settings file behind the settings page and the Notifications page.

#include <charconv>

#include "config/edit_file.h"
#include "crypto/password.h"
#include "dashboard/settings.h"
#include "text/unicode.h"

namespace ostrel::dashboard {

using config::TomlDocument;
using config::TomlValue;

namespace {

void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// The body of a basic string with its escapes worked out; `multi` adds the line-ending
// backslash that swallows the break and the white space after it.
std::string basic_content(std::string_view s, bool multi) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c != '\\' || i + 1 >= s.size()) {
            out += c;
            continue;
        }
        char e = s[++i];
        switch (e) {
            case 'b': out += '\b'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'f': out += '\f'; break;
            case 'r': out += '\r'; break;
            case 'e': out += '\x1B'; break;
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 'u':
            case 'U': {
                std::size_t n = e == 'u' ? 4 : 8;
                std::uint32_t cp = 0;
                if (i + n < s.size()) {
                    auto digits = s.substr(i + 1, n);
                    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, 16);
                    if (ec == std::errc() && p == digits.data() + digits.size()) {
                        put_utf8(out, cp);
                        i += n;
                        break;
                    }
                }
                out += '\\';
                out += e;
                break;
            }
            default:
                if (multi && (is_space(e) || e == '\n' || e == '\r')) {
                    while (i < s.size() && (is_space(s[i]) || s[i] == '\n' || s[i] == '\r')) ++i;
                    --i;
                } else {
                    out += '\\';
                    out += e;
                }
        }
    }
    return out;
}

std::string_view drop_first_break(std::string_view s) {
    if (s.starts_with("\r\n")) return s.substr(2);
    if (s.starts_with('\n')) return s.substr(1);
    return s;
}

bool whole_number(std::string_view text, std::int64_t& out) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    // Read with the sign, so the smallest value is reachable and one past either end is not.
    std::string signed_text;
    if (negative) signed_text += '-';
    signed_text += digits;
    auto [p, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), out);
    return ec == std::errc() && p == signed_text.data() + signed_text.size();
}

Result<void> refuse(std::string message) { return fail(std::move(message)); }

// The listen rows, whose address is tried before it is saved.
bool is_listen_key(std::string_view key) { return key == "store.listen" || key == "admin.listen"; }

// The shared editor names the file before the parser's account of a file that is not TOML;
// the page shows the parser's words alone, under its own "Not saved: ".
std::string edit_failure(const fs::path& file, const Error& e) {
    std::string text = error_with_causes(e);
    const std::string named = file.string() + " is not a settings file: ";
    if (text.starts_with(named)) text.erase(0, named.size());
    return text;
}

}  // namespace

std::string error_with_causes(const Error& e) { return e.joined(); }

std::optional<std::string_view> blank_key_default(std::string_view full_key) {
    if (full_key == "update.feed") return config::kDefaultFeed;
    return std::nullopt;
}

std::string value_text_of(std::string_view t) {
    if (t.starts_with("\"\"\"") && t.size() >= 6) return basic_content(drop_first_break(t.substr(3, t.size() - 6)), true);
    if (t.starts_with("'''") && t.size() >= 6) return std::string(drop_first_break(t.substr(3, t.size() - 6)));
    if (t.starts_with('"') && t.size() >= 2) return basic_content(t.substr(1, t.size() - 2), false);
    if (t.starts_with('\'') && t.size() >= 2) return std::string(t.substr(1, t.size() - 2));
    return std::string(text::trim(t));
}

std::string setting_value_text(const TomlDocument& doc, std::string_view section, std::string_view key) {
    auto raw = doc.value_text(section, key);
    if (!raw) return {};
    // A table written as a header under the section ("[store.x]") is no value.
    if (raw->starts_with('[') && raw->find('\n') != std::string::npos) return {};
    return value_text_of(*raw);
}

Result<void> set_settings_key(TomlDocument& doc, std::string_view section, std::string_view key,
                              const std::optional<TomlValue>& value) {
    if (!value) {
        if (!doc.has_table(section)) return {};
        auto removed = doc.remove(section, key);
        if (!removed) return tl::unexpected(removed.error());
        return {};
    }
    return doc.set(section, key, *value);
}

schedule::DaySet read_weekday_boxes(const SettingsForm& form, std::string_view prefix) {
    static constexpr std::array<std::string_view, 7> kWords{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    schedule::DaySet days;
    for (std::size_t i = 0; i < kWords.size(); ++i) {
        auto at = form.find(std::string(prefix) + std::string(kWords[i]));
        if (at != form.end() && at->second == "1") days.bits = static_cast<std::uint8_t>(days.bits | (1U << i));
    }
    return days;
}

std::string weekday_checkboxes(std::string_view prefix, schedule::DaySet days) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kWeek{
        {{"mon", "Mon"}, {"tue", "Tue"}, {"wed", "Wed"}, {"thu", "Thu"}, {"fri", "Fri"}, {"sat", "Sat"}, {"sun", "Sun"}}};
    static constexpr std::array<unsigned, 7> kBit{1, 2, 3, 4, 5, 6, 0};
    std::string out = "<span class=\"days\">";
    for (std::size_t i = 0; i < kWeek.size(); ++i) {
        out += "<label class=\"plain\"><input type=\"checkbox\" name=\"";
        out += prefix;
        out += kWeek[i].first;
        out += "\" value=\"1\"";
        if (days.has(kBit[i])) out += " checked";
        out += "> ";
        out += kWeek[i].second;
        out += "</label> ";
    }
    out += "</span>";
    return out;
}

Worded<bool> save_settings_form(const fs::path& file, const SettingsForm& posted,
                              const ListenProbe& probe) {
    SettingsForm form = posted;
    for (const auto& row : settings_table()) {
        if (row.kind != SettingKind::Days) continue;
        std::string key = row.full_key();
        if (!form.contains(key + ".form")) continue;
        auto days = read_weekday_boxes(form, key + ".");
        if (days.empty())
            return tl::unexpected(key +
                                  ": tick at least one day; a letter on no day is \"never\", which is each account's "
                                  "own choice");
        form[key] = schedule::days_text(days);
    }

    bool restart = false;
    auto edit = [&](TomlDocument& doc) -> Result<void> {
        for (const auto& row : settings_table()) {
            std::string key = row.full_key();
            auto at = form.find(key);
            if (at == form.end()) continue;
            std::string value(text::trim(at->second));
            std::string current = setting_value_text(doc, row.section, row.key);
            if (row.kind == SettingKind::Password && value.empty()) continue;

            std::optional<TomlValue> next;
            std::string next_text;
            // A key whose blank says something of its own (a feed written blank: never look)
            // is written blank, not removed: removed, it would mean the built-in value.
            const bool blank_is_a_value = blank_key_default(key).has_value();
            if (value.empty() && blank_is_a_value) {
                next = TomlValue::string("");
            } else if (!value.empty()) {
                switch (row.kind) {
                    case SettingKind::WholeNumber: {
                        std::int64_t n = 0;
                        // What a row may hold past being a number is the start-up reader's call.
                        if (!whole_number(value, n)) return refuse(key + ": " + value + " is not a whole number");
                        next = TomlValue::integer(n);
                        next_text = std::to_string(n);
                        break;
                    }
                    case SettingKind::TrueFalse:
                        if (value != "true" && value != "false")
                            return refuse(key + ": " + value + " is not true or false");
                        next = TomlValue::boolean(value == "true");
                        next_text = value;
                        break;
                    case SettingKind::Days: {
                        auto days = schedule::parse_days(value);
                        if (!days) return refuse(key + " " + days.error());
                        next_text = schedule::days_text(*days);
                        next = TomlValue::string(next_text);
                        break;
                    }
                    case SettingKind::Text:
                    case SettingKind::Path:
                    case SettingKind::Password:
                        if (value.find('\n') != std::string::npos) return refuse(key + ": one line, please");
                        next = TomlValue::string(value);
                        next_text = value;
                        break;
                }
            }
            // A text that is no address is left to the start-up reader's refusal.
            std::optional<text::SocketAddr> listen;
            if (is_listen_key(key) && !value.empty()) listen = text::parse_socket_addr(value);
            // Equal texts leave the line, its comments and its spelling alone; so does the value
            // shown for a key the file does not give.
            const bool in_file = doc.value_text(row.section, row.key).has_value();
            if (next_text == current && !(blank_is_a_value && next && !in_file)) continue;
            if (!in_file && blank_is_a_value && !next_text.empty() && next_text == *blank_key_default(key)) continue;
            // A listener that cannot be bound would keep the store, or this page, from starting.
            // (A settings page off loopback is refused by the reader below, in its own words.)
            if (listen && probe && (key != "admin.listen" || listen->is_loopback())) {
                if (auto why = probe(key, *listen))
                    return refuse(key + " takes an address this machine can listen on; " + value +
                                  " was given, and listening there failed: " + *why);
            }
            // The running store's notifications and letters send with the mail settings it
            // started with, so a changed one reaches them only when it starts again.
            if (row.takes_effect == TakesEffect::Restart || row.section == "mail") restart = true;
            if (auto r = set_settings_key(doc, row.section, row.key, next); !r) return r;
        }
        if (auto at = form.find("admin.new_password"); at != form.end()) {
            std::string password(text::trim(at->second));
            if (!password.empty()) {
                if (password.size() < 8) return refuse("a password of at least eight characters, please");
                auto phc = crypto::hash_password(password);
                if (!phc) return refuse(phc.error());
                if (auto r = set_settings_key(doc, "admin", "password_phc", TomlValue::string(*phc)); !r) return r;
            }
        }
        return {};
    };
    if (auto r = config::edit_settings_file(file, edit); !r) return tl::unexpected(edit_failure(file, r.error()));
    return restart;
}

Worded<void> save_notify_choices(const fs::path& file, const config::NotifyChoices& choices) {
    auto edit = [&](TomlDocument& doc) -> Result<void> {
        for (std::size_t i = 0; i < config::kNotifyEventCount; ++i) {
            auto e = static_cast<config::NotifyEvent>(i);
            config::Said said = config::event_choice(choices, e);
            TomlValue v = std::holds_alternative<bool>(said) ? TomlValue::boolean(std::get<bool>(said))
                                                             : TomlValue::string(std::get<std::string>(said));
            if (auto r = set_settings_key(doc, "notify", config::event_name(e), v); !r) return r;
        }
        return {};
    };
    if (auto r = config::edit_settings_file(file, edit); !r) return tl::unexpected(edit_failure(file, r.error()));
    return {};
}

}  // namespace ostrel::dashboard
