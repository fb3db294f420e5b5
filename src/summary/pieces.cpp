/*
 * Builds the pieces of a summary, writing plain text and HTML side by side into a SummaryDoc.
 * computer_status words one computer's state, visible_computers leaves out replaced ones, and
 * account_parts sorts and groups those lines and adds remarks on the account; computers_table then
 * draws the result. The lines and parts point into the overview they were made from, so it must
 * outlive them. finish trims what has gathered and hands back both forms.
 */
#include <algorithm>

#include <fmt/format.h>

#include "summary/summary.h"
#include "text/case.h"
#include "text/html.h"
#include "text/size_words.h"
#include "text/unicode.h"
#include "time_words/time_words.h"

namespace ostrel::summary {

using text::escape_html;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// A whole number, a leading sign allowed.
std::optional<std::int64_t> whole_number(std::string_view s) {
    // The sign is stripped by one recursive call, and the test of s[1] refuses a second sign: "-5"
    // gives -5, "+-5" gives none, and a lone "-" fails on the empty rest.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        auto rest = whole_number(s.substr(1));
        if (!rest || (s.size() > 1 && (s[1] == '+' || s[1] == '-'))) return std::nullopt;
        return s[0] == '-' ? -*rest : *rest;
    }
    // Eighteen digits stay below the limit of a signed 64-bit number, so the sum below cannot
    // overflow. The sign is not counted among them.
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};

// year_text is a view into the stamp and lives no longer than it. `year` stays 0 unless date_parts
// was asked for a number.
struct DateParts {
    std::string_view year_text;
    std::int64_t year = 0;
    unsigned month = 0;
    std::int64_t day = 0;
};

// Splits the part before 'T' at its dashes, so "2024-05-07T10:00" gives "2024", month 5 and day 7.
// Fewer than three pieces, a month outside 1 to 12 or a day that is no number gives none. The
// day's range is left to the caller, and the month is checked because callers index kMonths with
// it.
std::optional<DateParts> date_parts(std::string_view stamp, bool year_must_be_number) {
    std::string_view date = stamp.substr(0, stamp.find('T'));
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t dash = date.find('-', start);
        pieces.push_back(date.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (pieces.size() < 3) return std::nullopt;
    auto month = whole_number(pieces[1]);
    auto day = whole_number(pieces[2]);
    if (!month || *month < 1 || *month > 12 || !day) return std::nullopt;
    DateParts d{pieces[0], 0, static_cast<unsigned>(*month), *day};
    if (year_must_be_number) {
        auto year = whole_number(pieces[0]);
        if (!year) return std::nullopt;
        d.year = *year;
    }
    return d;
}

}  // namespace

// ---- SummaryDoc

void SummaryDoc::paragraph(std::string_view t, bool indented) {
    // The indent goes into the text form alone; the HTML paragraph looks the same either way.
    if (indented) text_ += "  ";
    text_ += t;
    text_ += '\n';
    html_ += fmt::format("<p style=\"margin:4px 0\">{}</p>\n", escape_html(t));
}

void SummaryDoc::heading(std::string_view title, bool marked, std::size_t count) {
    text_ += title;
    text_ += '\n';
    // The text form keeps the title as given, while the HTML form is lowered with a capital first
    // letter: "NEEDS ATTENTION" becomes "Needs attention". A title that does not begin with a to z
    // keeps its lowered start.
    std::string shown = text::lower(title);
    if (!shown.empty() && shown[0] >= 'a' && shown[0] <= 'z') shown[0] = static_cast<char>(shown[0] - 'a' + 'A');
    // The count appears in the HTML alone, and just for a marked heading with a count other than
    // 0.
    std::string suffix =
        marked && count != 0 ? fmt::format(" <span style=\"color:#c0392b;font-weight:normal\">{}</span>", count) : "";
    html_ += fmt::format("<h3 style=\"margin:18px 0 6px;font-size:15px\">{}{}</h3>\n", escape_html(shown), suffix);
}

void SummaryDoc::bullet_list(const std::vector<std::string>& items) {
    html_ += "<ul style=\"margin:4px 0;padding-left:22px\">\n";
    for (const auto& item : items) {
        text_ += "  - ";
        text_ += item;
        text_ += '\n';
        html_ += fmt::format("<li style=\"margin:2px 0\">{}</li>\n", escape_html(item));
    }
    html_ += "</ul>\n";
}

// Adds nothing to the HTML, where the margins of the elements make the space.
void SummaryDoc::blank_line() { text_ += '\n'; }

// Trims the end of each text line as well as the end of the whole, since table rows are padded and
// may end in spaces. Blank lines between other lines stay. The HTML is trimmed at its end alone.
// The document itself is not changed.
std::pair<std::string, std::string> SummaryDoc::finish() const {
    std::string_view body = trim_end(text_);
    std::string text;
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t nl = body.find('\n', start);
        std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (start != 0) text += '\n';
        text += trim_end(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return {std::move(text), std::string(trim_end(html_))};
}

// ---- small wordings

std::string cut_to_chars(std::string_view t, std::size_t n) {
    // Lengths are in characters as text::char_count counts them, not bytes. The ellipsis takes one
    // of the n places, so a label of 31 characters cut to 30 keeps 29 and gains the mark.
    if (text::char_count(t) <= n) return std::string(t);
    if (n == 0) return "";
    return std::string(text::first_chars(t, n - 1)) + "\u2026";
}

// `needing` is counted within `active`, not added to it: 3 and 1 give "3 computers, 1 needs
// attention". The verb follows `needing`, the plural of "computer" follows `active`.
std::string computer_count_words(std::uint64_t active, std::uint64_t needing) {
    std::string_view verb = needing == 1 ? "needs" : "need";
    if (active == 0) {
        return needing == 0 ? "no computers" : fmt::format("no computers, {} {} attention", needing, verb);
    }
    if (needing == 0) return fmt::format("{} computer{}, all well", active, plural(active));
    // Avoids "1 computer, 1 needs attention".
    if (active == 1 && needing == 1) return "1 computer, needs attention";
    return fmt::format("{} computer{}, {} {} attention", active, plural(active), needing, verb);
}

std::string archive_count_words(const report::ComputerOverview& c) {
    if (c.archives.empty()) return "no archives yet";
    std::uint64_t runs = 0;
    for (const auto& a : c.archives) runs += a.runs;
    return fmt::format("{} archive{}, {} backup{}", c.archives.size(), plural(c.archives.size()), runs, plural(runs));
}

// The year is copied as written and the day loses its leading zero, so "2024-05-07T10:00" reads "7
// May 2024". A stamp that cannot be split is returned unchanged.
std::string long_date_text(std::string_view stamp) {
    auto d = date_parts(stamp, false);
    if (!d) return std::string(stamp);
    return fmt::format("{} {} {}", d->day, kMonths[d->month - 1], d->year_text);
}

std::string weekday_date_text(std::string_view stamp) {
    // Begins with Thursday because day 0, 1 January 1970, was one.
    static constexpr std::string_view kDays[] = {"Thursday", "Friday",  "Saturday", "Sunday",
                                                 "Monday",   "Tuesday", "Wednesday"};
    auto d = date_parts(stamp, true);
    // Keeps a negative day from wrapping in the cast to unsigned below.
    if (!d || d->day < 0 || d->day > 99) return std::string(stamp);
    std::int64_t days = time_words::days_from_civil(d->year, d->month, static_cast<unsigned>(d->day));
    // The remainder is negative for dates before 1970, so 7 is added and the remainder taken
    // again: day -1 gives 6, a Wednesday. For 7 May 2024 the day is 19850, which leaves 5, a
    // Tuesday.
    std::int64_t w = ((days % 7) + 7) % 7;
    return fmt::format("{} {} {} {}", kDays[w], d->day, kMonths[d->month - 1], d->year);
}

// Rounds to the nearest whole percent with halves going away from zero: 895 of 1000 gives (179000
// + 1000) / 2000 = 90, and 894 gives 89. A quota of 0 or less answers 0, which also avoids
// dividing by zero.
std::int64_t percent_of(std::int64_t bytes, std::int64_t quota) {
    if (quota <= 0) return 0;
    // Times 200 a byte count above about 46 quadrillion would overflow 64 bits.
    __int128 b = bytes, q = quota;
    __int128 twice = 200 * b;
    __int128 p = twice >= 0 ? (twice + q) / (2 * q) : -((-twice + q) / (2 * q));
    return static_cast<std::int64_t>(p);
}

// ---- computers

std::uint64_t AccountParts::active() const {
    std::uint64_t n = 0;
    for (const auto& g : groups)
        for (const auto& l : g.lines) n += l.retired ? 0 : 1;
    return n;
}

std::uint64_t AccountParts::needing() const {
    std::uint64_t n = 0;
    for (const auto& g : groups)
        for (const auto& l : g.lines) n += l.attention ? 1 : 0;
    return n;
}

// The first case that fits decides, so a replaced computer is worded as replaced even if it was
// also signed out or refused. Retired lines get no attention text, which keeps the needing count
// within the active one. The line keeps a pointer to `c`.
ComputerLine computer_status(const report::ComputerOverview& c, const report::StoreOverview& overview) {
    ComputerLine line;
    line.computer = &c;
    if (c.superseded_at) {
        line.status = "replaced on " + long_date_text(*c.superseded_at);
        line.retired = true;
    } else if (c.revoked_at) {
        line.status = "signed out of the account on " + long_date_text(*c.revoked_at);
        line.retired = true;
    } else if (c.refused_version) {
        std::uint64_t n = c.refused_days.value_or(0);
        line.status = fmt::format("turned away for {} day{} - runs Ostrel {}", n, plural(n), *c.refused_version);
        line.attention = fmt::format(
            "runs Ostrel {}, older than this store serves, and has been turned away for {} day{} - it needs "
            "updating before it can back up.",
            *c.refused_version, n, plural(n));
    } else if (c.days_since_run) {
        std::uint64_t d = *c.days_since_run;
        // The quiet flag comes with the overview and is not worked out here; quiet_after_days
        // serves the wording alone.
        if (c.quiet) {
            line.status = fmt::format("not backed up for {} day{}", d, plural(d));
            line.attention = fmt::format("has not backed up for {} day{} - it was set to be called quiet after {}.",
                                         d, plural(d), overview.quiet_after_days);
        } else {
            std::string when = d == 0 ? "today" : d == 1 ? "yesterday" : fmt::format("{} days ago", d);
            line.status = "backed up " + when;
        }
    } else if (!c.archives.empty()) {
        line.status = "no backup of its own yet";
    } else {
        line.status = "never backed up";
        line.attention = "has been signed in but has never backed up.";
    }
    return line;
}

std::vector<ComputerLine> visible_computers(const report::AccountOverview& account,
                                            const report::StoreOverview& overview) {
    std::vector<ComputerLine> lines;
    for (const auto& c : account.computers) {
        // A replaced computer is hidden when its direct successor is in the same account, and
        // shown as replaced otherwise. With A replaced by B and B by C, all present, A and B are
        // hidden and C is left.
        bool replaced_here = c.superseded_by && std::any_of(account.computers.begin(), account.computers.end(),
                                                            [&](const auto& o) { return o.device_id == *c.superseded_by; });
        if (!replaced_here) lines.push_back(computer_status(c, overview));
    }
    return lines;
}

AccountParts account_parts(const report::AccountOverview& account, const report::StoreOverview& overview) {
    AccountParts parts;
    parts.account = &account;
    auto lines = visible_computers(account, overview);
    // Decided over the visible lines, so a group that just hidden computers belong to does not
    // turn grouping on.
    parts.grouped = std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.computer->group.has_value(); });
    // Lines needing attention come first, then those in use, then retired ones, each by label
    // without regard to case. Grouping below keeps this order inside each group.
    std::stable_sort(lines.begin(), lines.end(), [](const ComputerLine& a, const ComputerLine& b) {
        if (a.attention.has_value() != b.attention.has_value()) return a.attention.has_value();
        if (a.retired != b.retired) return !a.retired;
        return text::lower(a.computer->label) < text::lower(b.computer->label);
    });
    for (auto& line : lines) {
        // Computers without a group share the empty name, which computers_table shows as "No
        // group" when grouping is on.
        std::string key = line.computer->group.value_or("");
        auto g = std::find_if(parts.groups.begin(), parts.groups.end(), [&](const auto& x) { return x.name == key; });
        if (g == parts.groups.end()) {
            parts.groups.push_back({key, {}});
            // push_back may move the vector's storage, so the iterator is taken afresh.
            g = parts.groups.end() - 1;
        }
        g->lines.push_back(std::move(line));
    }
    auto has_attention = [](const ComputerGroup& g) {
        return std::any_of(g.lines.begin(), g.lines.end(), [](const auto& l) { return l.attention.has_value(); });
    };
    // Groups with something needing attention come first, then named groups before the unnamed
    // one, then by name.
    std::stable_sort(parts.groups.begin(), parts.groups.end(), [&](const ComputerGroup& a, const ComputerGroup& b) {
        bool aa = has_attention(a), ba = has_attention(b);
        if (aa != ba) return aa;
        if (a.name.empty() != b.name.empty()) return !a.name.empty();
        return text::lower(a.name) < text::lower(b.name);
    });

    // This and the next check return early, so an account without a credential, or one not yet
    // used, gets that single remark and none on quota or waste.
    if (!account.has_credential) {
        parts.account_lines.push_back(
            "This account has no credential any more; nothing can sign in to it, and what it stored is still here.");
        return parts;
    }
    if (!account.used) {
        parts.account_lines.push_back(
            "Nothing has been backed up to this account yet.  Sign a computer in and set up a backup.");
        return parts;
    }
    if (account.quota_bytes) {
        // Sizes: the one decimal size_words, not a 1024-based wording, as plans are typed in powers of 1000.
        std::int64_t b = account.bytes, q = *account.quota_bytes;
        // Fullness is decided on bytes, not on the rounded percent: 996 of 1000 rounds to 100 but
        // is still called nearly full, and an account exactly at its quota counts as full.
        if (b < q) {
            std::int64_t p = percent_of(b, q);
            if (p >= 90) {
                parts.account_lines.push_back(fmt::format("The account is nearly full: {} of the {} its plan allows ({}%).",
                                                          text::size_words(b), text::size_words(q), p));
            }
        } else if (q <= 0) {
            parts.account_lines.push_back(
                "This account may store nothing more.  Its backups stay readable, and nothing new will be kept until "
                "the plan is renewed.");
        } else {
            parts.account_lines.push_back(fmt::format(
                "The account is full: it holds {} of the {} its plan allows.  Backups will be refused until something "
                "is freed or the plan is raised.",
                text::size_words(b), text::size_words(q)));
        }
    }
    if (!account.waste.empty()) {
        std::size_t n = account.waste.size();
        std::int64_t s = 0;
        // An archive whose size is not known adds 0, so the sum may be less than what is really
        // held.
        for (const auto& w : account.waste) s += w.archive.bytes.value_or(0);
        bool one = n == 1;
        parts.account_lines.push_back(fmt::format(
            "{} archive{} holding {} belong{} to a computer that was signed out, or replaced without taking {}, or has "
            "not backed up for a month - or to no computer at all.  Nothing is removed by itself; if {} not wanted, "
            "whoever runs the store can remove {}.",
            n, plural(n), text::size_words(s), one ? "s" : "", one ? "it" : "them", one ? "it is" : "they are",
            one ? "it" : "them"));
    }
    return parts;
}

std::vector<AccountParts> all_account_parts(const report::StoreOverview& overview) {
    std::vector<AccountParts> all;
    all.reserve(overview.accounts.size());
    for (const auto& a : overview.accounts) all.push_back(account_parts(a, overview));
    return all;
}

namespace {

std::string pad(std::string_view t, std::size_t width) {
    std::string out(t);
    // Counts characters rather than bytes, so labels with accents line up. Text already wider than
    // the column is left whole.
    std::size_t n = text::char_count(t);
    if (n < width) out.append(width - n, ' ');
    return out;
}

}  // namespace

// Goes over the lines twice: first to find the widest label, status and archive wording across all
// groups, so the text columns line up through the whole table, then to write the rows. `indent`
// affects the text form alone.
void computers_table(SummaryDoc& doc, const AccountParts& parts, std::size_t indent) {
    const std::string in(indent, ' ');
    std::size_t w1 = 0, w2 = 0, w3 = 0, count = 0;
    for (const auto& g : parts.groups) {
        for (const auto& l : g.lines) {
            ++count;
            w1 = std::max(w1, text::char_count(cut_to_chars(l.computer->label, 30)));
            w2 = std::max(w2, text::char_count(l.status));
            w3 = std::max(w3, text::char_count(archive_count_words(*l.computer)));
        }
    }
    // Returns before the table tag is opened, so no empty table is written.
    if (count == 0) {
        doc.text(in + "None has been signed in yet.\n");
        doc.html("<p style=\"margin:4px 0\">None has been signed in yet.</p>\n");
        return;
    }
    constexpr std::string_view th = "<th style=\"text-align:left;padding:4px 10px;border-bottom:2px solid #ccc\">";
    doc.html("<table style=\"border-collapse:collapse;margin:4px 0;font-size:14px;width:100%;max-width:720px\">\n");
    doc.html(fmt::format("<tr>{0}Computer</th>{0}Status</th>{0}Archives</th>{0}Ostrel</th></tr>\n", th));
    constexpr std::string_view cell = "padding:4px 10px;border-top:1px solid #e5e5e5;vertical-align:top";
    for (const auto& g : parts.groups) {
        if (parts.grouped) {
            std::string name = g.name.empty() ? "No group" : g.name;
            // Counted for this group alone, by the same rule as AccountParts::active and needing.
            std::uint64_t active = 0, needing = 0;
            for (const auto& l : g.lines) {
                active += l.retired ? 0 : 1;
                needing += l.attention ? 1 : 0;
            }
            std::string summary = computer_count_words(active, needing);
            doc.text(fmt::format("{}{} - {}\n", in, name, summary));
            doc.html(fmt::format("<tr><td colspan=\"4\" style=\"padding:8px 10px 4px;font-weight:bold;background:#f3f3f3\">"
                                 "{} <span style=\"font-weight:normal;color:#666\">- {}</span></td></tr>\n",
                                 escape_html(name), escape_html(summary)));
        }
        for (const auto& l : g.lines) {
            const auto& c = *l.computer;
            std::string archives = archive_count_words(c);
            std::string version = c.version ? "Ostrel " + *c.version : "";
            // The text row marks attention with "! " where the HTML uses colour, and cuts the
            // label to 30 characters where the HTML shows it whole. The cut must match the one
            // used for w1 above, or the columns shift.
            doc.text(fmt::format("{}{}{}{}  {}  {}  {}\n", in, parts.grouped ? "  " : "", l.attention ? "! " : "  ",
                                 pad(cut_to_chars(c.label, 30), w1), pad(l.status, w2), pad(archives, w3), version));
            // Attention is tested before retired, so red wins over grey.
            std::string_view dot = l.attention ? "#c0392b" : l.retired ? "#999999" : "#2e8b57";
            std::string_view tone = l.attention ? "#c0392b" : l.retired ? "#666" : "#222";
            // Label, status, archives and version are escaped, as labels and versions are data
            // from the overview; the styles and colours are constants from this function.
            doc.html(fmt::format("<tr><td style=\"{0};white-space:nowrap\"><span style=\"color:{1}\">&#9679;</span>&nbsp;"
                                 "{2}</td><td style=\"{0};color:{3}\">{4}</td><td style=\"{0}\">{5}</td>"
                                 "<td style=\"{0}\">{6}</td></tr>\n",
                                 cell, dot, escape_html(c.label), tone, escape_html(l.status), escape_html(archives),
                                 escape_html(c.version.value_or(""))));
        }
    }
    doc.html("</table>\n");
}

}  // namespace ostrel::summary
