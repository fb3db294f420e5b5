/*
 * Builds the summary letters, one kind for an account and one for the store. Both kinds fill a
 * Letter and a SummaryDoc side by side, putting what needs attention first and the figures after
 * it, until finish() yields the text report and the HTML report. Both reports must be in the
 * letter before it is rendered, because rendering works them into the body and the html. The
 * AccountParts used on the way hold plain pointers to accounts and computers, so the overview
 * passed in has to stay alive while they are read.
 */
#include <algorithm>

#include <fmt/format.h>

#include "mail/mail.h"
#include "notify/notifier.h"
#include "summary/summary.h"
#include "text/case.h"
#include "text/html.h"
#include "text/size_words.h"

namespace ostrel::summary {

using text::escape_html;
// Sizes: the one decimal size_words, not a 1024-based wording, as plans are typed in powers of 1000.
using text::size_words;

namespace {

// Computers' lines come first and the account's own lines last. A computer "desk" in group
// "office" with the attention "is late" gives "desk (office) is late", and without a group "desk
// is late".
std::vector<std::string> attention_lines(const AccountParts& parts) {
    std::vector<std::string> lines;
    if (parts.account->used) {
        for (const auto& g : parts.groups) {
            for (const auto& l : g.lines) {
                if (!l.attention) continue;
                const auto& c = *l.computer;
                lines.push_back(c.group ? fmt::format("{} ({}) {}", c.label, *c.group, *l.attention)
                                        : fmt::format("{} {}", c.label, *l.attention));
            }
        }
    }
    // Outside the `used` test on purpose of the result: an account with nothing backed up can
    // still have lines of its own to report.
    lines.insert(lines.end(), parts.account_lines.begin(), parts.account_lines.end());
    return lines;
}

// Only an ASCII a to z in the first byte changes, so an empty text, a leading digit or the first
// byte of a multi-byte UTF-8 letter comes back as it was.
std::string upper_first(std::string s) {
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}

}  // namespace

// The attention list steers the letter twice: when empty, the report opens with the reassuring
// paragraph and the standing is "all well"; otherwise its size is the count in both the heading
// and the standing. An account that is not `used` gets no storage or computers section.
Letter account_summary(const report::AccountOverview& account, const report::StoreOverview& overview) {
    AccountParts parts = account_parts(account, overview);
    Letter letter;
    letter.account_id = account.id;
    letter.account = account.name;
    // A name becomes the letter's recipient only when it passes the store's test of an address:
    // the outbox's mailer and the senders take `to` as it is.
    if (account.name.find('@') != std::string::npos && mail::check_mail_address(account.name)) {
        letter.to = account.name;
    }
    letter.attention = attention_lines(parts);

    SummaryDoc doc;
    if (!letter.attention.empty()) {
        doc.heading("WHAT NEEDS ATTENTION", true, letter.attention.size());
        doc.bullet_list(letter.attention);
    } else {
        doc.paragraph("Everything is as it should be.", false);
    }
    doc.blank_line();
    if (account.used) {
        doc.heading("STORAGE", false, 0);
        std::string b = size_words(account.bytes);
        // The quota has three cases: above zero, zero, and absent, which means no limit. The test
        // for above zero also keeps percent_of within its precondition, since it divides by the
        // quota. With 250 bytes stored of 1000 the letter says 25%.
        if (account.quota_bytes && *account.quota_bytes > 0) {
            doc.paragraph(fmt::format("{} of the {} your plan allows ({}%).", b, size_words(*account.quota_bytes),
                                      percent_of(account.bytes, *account.quota_bytes)),
                          true);
        } else if (account.quota_bytes) {
            doc.paragraph(fmt::format("{} stored.  The plan allows nothing more.", b), true);
        } else {
            doc.paragraph(fmt::format("{} stored.  Your plan has no limit.", b), true);
        }
        doc.blank_line();
        doc.heading("COMPUTERS", false, 0);
        doc.paragraph(computer_count_words(parts.active(), parts.needing()), true);
        computers_table(doc, parts, 2);
        doc.blank_line();
        if (!account.unowned.empty()) {
            std::size_t n = account.unowned.size();
            std::uint64_t m = 0;
            // The backups are summed over the unowned archives: two archives with 3 and 4 runs are
            // reported as 2 archives holding 7 backups.
            for (const auto& a : account.unowned) m += a.runs;
            doc.heading("ARCHIVES NOBODY OWNS", false, 0);
            doc.paragraph(fmt::format("{} archive{} holding {} backup{}, from a computer that was replaced.  Sign a "
                                      "computer in as its replacement to take them over, and they can be restored "
                                      "from there.",
                                      n, plural(n), m, plural(m)),
                          true);
            doc.blank_line();
        }
    } else {
        doc.paragraph("Nothing has been backed up to this account yet.", false);
        doc.blank_line();
    }
    std::tie(letter.report, letter.report_html) = doc.finish();
    std::size_t n = letter.attention.size();
    // The verb takes its "s" where the noun does not: 1 gives "1 thing needs attention", 2 gives
    // "2 things need attention".
    letter.standing =
        n == 0 ? "all well" : fmt::format("{} thing{} need{} attention", n, plural(n), n == 1 ? "s" : "");
    letter.date = weekday_date_text(overview.written);
    render_account_letter(letter, "as often as was asked for");
    return letter;
}

std::vector<Letter> account_summaries(const report::StoreOverview& overview) {
    std::vector<Letter> letters;
    for (const auto& a : overview.accounts) {
        // Accounts without a credential get no letter, though the store's summary still lists
        // them.
        if (a.has_credential) letters.push_back(account_summary(a, overview));
    }
    return letters;
}

// Combines three sources: the totals come from `f`, the attention lines and notes from `needs`,
// and the list of accounts from `overview`. The totals are printed as given and not checked
// against the accounts listed below them. No recipient is set here.
Letter store_summary(const report::StoreOverview& overview, const StoreFigures& f, const StoreNeeds& needs) {
    Letter letter;
    letter.account_id = "operator";
    letter.account = "the store";
    letter.attention = needs.lines;

    SummaryDoc doc;
    const std::size_t n = needs.lines.size();
    const std::string stored = size_words(static_cast<std::int64_t>(f.bytes));
    if (n == 0) {
        letter.standing = fmt::format("all well - {} stored for {} account{}", stored, f.accounts, plural(f.accounts));
        doc.paragraph("Nothing needs attention.", false);
    } else {
        letter.standing = n == 1 ? "one thing needs attention" : fmt::format("{} things need attention", n);
        doc.heading("NEEDS ATTENTION", true, n);
        doc.bullet_list(needs.lines);
    }
    doc.blank_line();

    doc.heading("THE STORE", false, 0);
    doc.paragraph(fmt::format("{} account{}; {} computer{}, {} up to date; {} archive{} holding {} run{}.", f.accounts,
                              plural(f.accounts), f.computers, plural(f.computers), f.up_to_date, f.archives,
                              plural(f.archives), f.runs, plural(f.runs)),
                  true);
    std::string line = fmt::format("Stored: {} in {} chunks", stored, f.chunks);
    // Free space is mentioned only when both figures are known, because the sentence names one as
    // part of the other.
    if (f.free_bytes && f.total_bytes) {
        line += fmt::format("; {} free on the volume of {}", size_words(static_cast<std::int64_t>(*f.free_bytes)),
                            size_words(static_cast<std::int64_t>(*f.total_bytes)));
    }
    // A total of zero leaves the clause out instead of announcing that nothing was sold.
    if (f.plan_bytes >= 1) line += fmt::format("; {} of plans sold", size_words(static_cast<std::int64_t>(f.plan_bytes)));
    line += ".";
    doc.paragraph(line, true);
    for (const auto& note : needs.notes) doc.paragraph(upper_first(note), true);
    doc.blank_line();

    auto all = all_account_parts(overview);
    // An account counts as needing attention through a line of its own or through at least one
    // computer. The sort, the heading's count and the dot's colour share this test, so they cannot
    // disagree.
    auto needs_attention = [](const AccountParts& p) { return !p.account_lines.empty() || p.needing() > 0; };
    // Accounts needing attention go first, and each half is ordered by name without regard to
    // case. If only "beta" needs attention, then "Gamma", "beta", "Alpha" becomes "beta", "Alpha",
    // "Gamma". Names that differ only in case compare equal and keep their earlier order, thanks
    // to the stable sort.
    std::stable_sort(all.begin(), all.end(), [&](const AccountParts& a, const AccountParts& b) {
        bool an = needs_attention(a), bn = needs_attention(b);
        if (an != bn) return an;
        return text::lower(a.account->name) < text::lower(b.account->name);
    });
    std::size_t needing = std::count_if(all.begin(), all.end(), needs_attention);
    doc.heading("ACCOUNTS", true, needing);
    if (all.empty()) doc.paragraph("None yet.", true);
    for (const auto& p : all) {
        const auto& a = *p.account;
        std::string_view dot = needs_attention(p) ? "#c0392b" : "#2e8b57";
        std::string status;
        // The missing credential is tested first, so it hides the storage figures even of an
        // account that has backups. The computers table below is left out for the same accounts.
        if (!a.has_credential) {
            status = "no credential any more";
        } else if (!a.used) {
            status = "nothing backed up yet";
        } else {
            std::string b = size_words(a.bytes);
            // The same three quota cases as in the account's letter, here as a phrase to follow
            // the computer count. percent_of is reached only with a quota of at least 1.
            std::string plan = !a.quota_bytes       ? b + " stored, no limit"
                               : *a.quota_bytes >= 1 ? fmt::format("{} of {} ({}%)", b, size_words(*a.quota_bytes),
                                                                   percent_of(a.bytes, *a.quota_bytes))
                                                     : b + " stored, the plan allows nothing more";
            status = computer_count_words(p.active(), p.needing()) + "; " + plan;
        }
        // From here each piece is written once per side by hand. The text side takes names and
        // lines as they are, while the HTML side must pass each through escape_html, as html()
        // appends its argument raw.
        doc.text(fmt::format("  {} - {}\n", a.name, status));
        doc.html(fmt::format("<p style=\"margin:14px 0 4px;font-weight:bold\"><span style=\"color:{}\">&#9679;</span>"
                             "&nbsp;{} <span style=\"font-weight:normal;color:#666\">- {}</span></p>\n",
                             dot, escape_html(a.name), escape_html(status)));
        // The test keeps an empty list element out of the HTML when the account has no lines of
        // its own.
        if (!p.account_lines.empty()) {
            doc.html("<ul style=\"margin:2px 0;padding-left:22px\">\n");
            for (const auto& l : p.account_lines) {
                doc.text(fmt::format("    ! {}\n", l));
                doc.html(fmt::format("<li style=\"margin:2px 0;color:#c0392b\">{}</li>\n", escape_html(l)));
            }
            doc.html("</ul>\n");
        }
        // The indent of 4 sets the table deeper than the account's name, which the text side
        // indents by 2.
        if (a.used && a.has_credential) computers_table(doc, p, 4);
        doc.blank_line();
    }
    std::tie(letter.report, letter.report_html) = doc.finish();

    const std::string store = notify::default_store_name();
    const std::string standing = letter.standing;
    render_letter(letter, wording::MailKind::operator_letter, {{"store", store}, {"standing", standing}});
    return letter;
}

}  // namespace ostrel::summary
