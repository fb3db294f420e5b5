/*
 * Supplies the texts letters are worded from and turns one into a finished subject and body. An
 * operator's file in the mail folder comes before the built-in text, which steps in when that file
 * does not serve or no folder is set. render_wording runs the whole path: read the text in effect,
 * bring its line ends to LF, split off the subject, fill the placeholders. The folder path is the
 * one state shared between calls, and until set_wording_folder has run no operator's file is
 * looked for.
 */
#include "wording/wording.h"

#include <array>
#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "platform/files.h"
#include "text/unicode.h"

namespace ostrel::resources {
std::string_view wording_notification();
std::string_view wording_account_letter();
std::string_view wording_operator_letter();
std::string_view wording_backup_done();
std::string_view wording_not_backed_up();
std::string_view wording_welcome();
}  // namespace ostrel::resources

namespace ostrel::wording {

namespace {

struct KindInfo {
    std::string_view name;
    std::string_view (*builtin)();
};

// Rows stand in the order of MailKind, because kind_name and builtin_wording index by the enum's
// value and mail_kind_by_name casts a row number back to it. A new kind needs its row at the same
// position, kMailKindCount raised and an entry in all_kinds; a row left out would hold a null
// builtin.
constexpr std::array<KindInfo, kMailKindCount> kKinds{{
    {"notification", resources::wording_notification},
    {"account-letter", resources::wording_account_letter},
    {"operator-letter", resources::wording_operator_letter},
    {"backup-done", resources::wording_backup_done},
    {"not-backed-up", resources::wording_not_backed_up},
    {"welcome", resources::wording_welcome},
}};

// Guards only the folder's path; the files themselves are not locked.
std::shared_mutex wording_lock;
std::optional<fs::path> folder;

// Drops a CR only where an LF follows, so "a\r\nb" becomes "a\nb" while a lone CR stays.
std::string lf_lines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
        out += s[i];
    }
    return out;
}

fs::path file_of(const fs::path& dir, MailKind k) { return dir / (std::string(kind_name(k)) + ".txt"); }

Result<void> make_folder(const fs::path& dir) {
    if (auto made = platform::make_folders(dir); !made) {
        return fail("making " + dir.string() + ": " + made.error().message());
    }
    return {};
}

Result<void> write_whole(const fs::path& file, std::string_view text) {
    // Through a temporary name, so an edit cut short never leaves a letter half worded.
    if (auto w = platform::write_file_atomic(file, text); !w) {
        return fail("writing " + file.string() + ": " + w.error().message());
    }
    return {};
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

const std::vector<MailKind>& all_kinds() {
    static const std::vector<MailKind> kinds{MailKind::notification,  MailKind::account_letter,
                                             MailKind::operator_letter, MailKind::backup_done,
                                             MailKind::not_backed_up, MailKind::welcome};
    return kinds;
}

std::string_view kind_name(MailKind k) { return kKinds[static_cast<std::size_t>(k)].name; }

std::optional<MailKind> mail_kind_by_name(std::string_view name) {
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
        if (kKinds[i].name == name) return static_cast<MailKind>(i);
    }
    return std::nullopt;
}

std::string_view builtin_wording(MailKind k) { return kKinds[static_cast<std::size_t>(k)].builtin(); }

void set_wording_folder(const fs::path& home) {
    std::unique_lock lock(wording_lock);
    folder = home / "mail";
}

std::optional<fs::path> wording_folder() {
    std::shared_lock lock(wording_lock);
    return folder;
}

// wording_folder returns a copy of the path, so the lock is released before the file is read. A
// failed read, bytes that are not UTF-8 and a blank file all end at the built-in text, with no
// error to the caller.
std::string read_wording(MailKind k) {
    if (auto dir = wording_folder()) {
        auto text = platform::read_file(file_of(*dir, k));
        if (text && text::is_valid_utf8(*text) && !text::is_blank(*text)) return std::move(*text);
    }
    return std::string(builtin_wording(k));
}

bool wording_is_builtin(MailKind k) {
    std::string in_effect = lf_lines(read_wording(k));
    std::string builtin = lf_lines(builtin_wording(k));
    return text::trim(in_effect) == text::trim(builtin);
}

// Having no folder counts as nothing to do, not as a failure. An error part way ends the loop but
// leaves the files written so far in place.
Result<std::size_t> write_default_wording() {
    auto dir = wording_folder();
    if (!dir) return 0;
    if (auto made = make_folder(*dir); !made) return tl::unexpected(made.error());
    std::size_t written = 0;
    for (MailKind k : all_kinds()) {
        fs::path file = file_of(*dir, k);
        if (auto there = platform::link_status(file); there && there->kind != platform::FileKind::none) continue;
        if (auto w = write_whole(file, builtin_wording(k)); !w) return tl::unexpected(w.error());
        ++written;
    }
    return written;
}

Result<void> reset_wording(MailKind k) {
    auto dir = wording_folder();
    if (!dir) return {};
    if (auto made = make_folder(*dir); !made) return made;
    return write_whole(file_of(*dir, k), builtin_wording(k));
}

// Fails without a folder even for a blank text, since that check comes first. The subject is
// checked before anything is written, so a refused text leaves the earlier wording in effect.
Result<void> save_wording(MailKind k, std::string_view given) {
    auto dir = wording_folder();
    if (!dir) return fail("the store has no home folder to keep wording in");
    std::string text = lf_lines(given);
    if (text::is_blank(text)) return reset_wording(k);
    if (!subject_line(text)) {
        return fail("The first line must be the subject, written as \"Subject: ...\", with a blank line after it.");
    }
    if (auto made = make_folder(*dir); !made) return made;
    if (!text.ends_with('\n')) text += '\n';
    return write_whole(file_of(*dir, k), text);
}

std::optional<std::string> subject_line(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Eight is the length of "Subject:", so that word alone passes and gives an empty subject,
    // which is not the same as none.
    if (line.size() < 8 || !(line.starts_with("Subject:") || line.starts_with("subject:"))) return std::nullopt;
    return std::string(text::trim(line.substr(8)));
}

// Needs LF line ends. In "Subject: Hi\n\nBody" the first line feed is at 11, the rest is "\nBody",
// and one more line feed taken off leaves "Body". A CR on the blank line would keep that line in
// the body.
std::optional<Split> split_wording(std::string_view text) {
    auto subject = subject_line(text);
    if (!subject) return std::nullopt;
    std::size_t lf = text.find('\n');
    std::string_view body = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (body.starts_with('\n')) body.remove_prefix(1);
    return Split{std::move(*subject), std::string(body)};
}

namespace {

bool is_the(std::string_view word) { return word.size() == 3 && text::ascii_lower(word) == "the"; }
// A name that begins with the word "the".
bool starts_with_the(std::string_view v) { return v.size() > 4 && is_the(v.substr(0, 3)) && v[3] == ' '; }
// Text that ends with the word "the" and one blank: "From the ".
bool ends_with_the(std::string_view t) {
    if (t.size() < 4 || t.back() != ' ') return false;
    std::string_view word = t.substr(t.size() - 4, 3);
    // The word must stand alone: "Bathe " ends in "the " but is turned down for the "a" before it.
    // The cast is needed because isalnum is undefined for a negative char.
    bool alone = t.size() == 4 || !std::isalnum(static_cast<unsigned char>(t[t.size() - 5]));
    return alone && is_the(word);
}

}  // namespace

// One pass from left to right. Values go straight to the output and are not searched again, so
// braces inside a value stay plain text. The first pair with the name wins.
std::string fill_placeholders(std::string_view text, const Pairs& pairs) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t open = text.find('{', i);
        if (open == std::string_view::npos) break;
        out.append(text.substr(i, open - i));
        std::size_t close = text.find('}', open + 1);
        bool placeholder = close != std::string_view::npos;
        if (placeholder) {
            for (std::size_t j = open + 1; j < close; ++j) {
                if (!is_name_char(text[j])) {
                    placeholder = false;
                    break;
                }
            }
        }
        // Just the brace is copied and the search resumes right after it, so in "{a {store}" the
        // inner placeholder is still found.
        if (!placeholder) {
            out += '{';
            i = open + 1;
            continue;
        }
        std::string_view name = text.substr(open + 1, close - open - 1);
        const std::string_view* value = nullptr;
        for (const auto& [n, v] : pairs) {
            if (n == name) {
                value = &v;
                break;
            }
        }
        if (value) {
            // "the {store}" with a store called "The Hendersons' backups" reads once "the".
            if (name == "store" && starts_with_the(*value) && ends_with_the(out)) out.resize(out.size() - 4);
            out.append(*value);
        } else {
            out.append(text.substr(open, close - open + 1));
        }
        i = close + 1;
    }
    if (i < text.size()) out.append(text.substr(i));
    return out;
}

Split render_wording(MailKind k, const Pairs& pairs) {
    std::string text = lf_lines(read_wording(k));
    Split parts;
    if (auto split = split_wording(text)) {
        parts = std::move(*split);
    } else {
        // A text without a subject line borrows the built-in subject, and all of it, less leading
        // line feeds, becomes the body.
        parts.subject = subject_line(builtin_wording(k)).value_or(std::string());
        std::size_t first = text.find_first_not_of('\n');
        parts.body = first == std::string::npos ? std::string() : text.substr(first);
    }
    std::string subject = fill_placeholders(parts.subject, pairs);
    // A filled-in value can carry line ends, and the subject has to stay on one line.
    for (char& c : subject) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return Split{std::string(text::trim(subject)), fill_placeholders(parts.body, pairs)};
}

}  // namespace ostrel::wording
