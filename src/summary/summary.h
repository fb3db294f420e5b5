#pragma once
// The summaries the letters say: the account's and the store's, each written once as text and
// HTML side by side; the pieces both share (the two-sided document, the computers table and
// its wording); the letter record they fill; the HTML letter document a rendered wording
// becomes; and the process-wide letter schedule with the rendering of a letter through its
// wording. Everything here but the schedule and the wording files is a pure function of the
// overview passed in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/chore.h"
#include "registry/registry.h"
#include "report/overview.h"
#include "schedule/schedule.h"
#include "text/plural.h"
#include "wording/wording.h"

namespace ostrel::summary {

// ---- the two-sided document

class SummaryDoc {
public:
    void paragraph(std::string_view text, bool indented);
    void heading(std::string_view title, bool marked, std::size_t count);
    void bullet_list(const std::vector<std::string>& items);
    void blank_line();  // text side only
    // Raw pieces, for the parts of a summary that have their own HTML.
    void text(std::string_view t) { text_ += t; }
    void html(std::string_view h) { html_ += h; }
    // (text, html), each trimmed at the end; the text's lines stripped of trailing blanks.
    [[nodiscard]] std::pair<std::string, std::string> finish() const;

private:
    std::string text_;
    std::string html_;
};

// ---- small wordings

using text::plural;
[[nodiscard]] std::string cut_to_chars(std::string_view text, std::size_t n);
[[nodiscard]] std::string computer_count_words(std::uint64_t active, std::uint64_t needing);
[[nodiscard]] std::string archive_count_words(const report::ComputerOverview& c);
// "5 March 2025" of a stamp; anything unreadable comes back unchanged.
[[nodiscard]] std::string long_date_text(std::string_view stamp);
// "Monday 3 March 2025" of a stamp; anything unreadable comes back unchanged.
[[nodiscard]] std::string weekday_date_text(std::string_view stamp);
// B / Q x 100, rounded half away from zero (Q above 0).
[[nodiscard]] std::int64_t percent_of(std::int64_t bytes, std::int64_t quota);

// ---- computers and accounts as the summaries show them

struct ComputerLine {
    std::string status;
    std::optional<std::string> attention;
    const report::ComputerOverview* computer = nullptr;
    bool retired = false;
};

struct ComputerGroup {
    std::string name;  // empty for computers without a group
    std::vector<ComputerLine> lines;
};

struct AccountParts {
    std::vector<ComputerGroup> groups;
    std::vector<std::string> account_lines;
    const report::AccountOverview* account = nullptr;
    bool grouped = false;

    [[nodiscard]] std::uint64_t active() const;
    [[nodiscard]] std::uint64_t needing() const;
};

[[nodiscard]] ComputerLine computer_status(const report::ComputerOverview& c, const report::StoreOverview& overview);
[[nodiscard]] std::vector<ComputerLine> visible_computers(const report::AccountOverview& account,
                                                          const report::StoreOverview& overview);
[[nodiscard]] AccountParts account_parts(const report::AccountOverview& account, const report::StoreOverview& overview);
[[nodiscard]] std::vector<AccountParts> all_account_parts(const report::StoreOverview& overview);
void computers_table(SummaryDoc& doc, const AccountParts& parts, std::size_t indent);

// ---- the letter

struct Letter {
    std::string account_id;
    std::string account;
    std::optional<std::string> to;
    std::string subject;
    std::string body;
    std::string html;
    std::vector<std::string> attention;
    std::string report;
    std::string report_html;
    std::string standing;
    std::string date;
};

inline constexpr std::string_view kReportMarker = "[[ostrel-report]]";

// The rendered body (the report given as the marker) as an inline-styled HTML document, with
// the HTML report in the marker's paragraph.
[[nodiscard]] std::string html_letter_document(std::string_view body, std::string_view report_html);

// ---- the letter schedule and rendering

// The first call sets the schedule; later ones change nothing.
void set_letter_schedule(schedule::Schedule s);
// The schedule as set, or Monday only at 07:00 until it is.
[[nodiscard]] schedule::Schedule letter_schedule();

[[nodiscard]] std::string letter_frequency_words(const AccountMailRow& row, const schedule::Schedule& s);

// Fills subject, body (with the text report) and html (with the HTML report).
void render_letter(Letter& letter, wording::MailKind kind, const wording::Pairs& placeholders);
void render_account_letter(Letter& letter, std::string_view frequency_words);

// ---- the summaries

[[nodiscard]] Letter account_summary(const report::AccountOverview& account, const report::StoreOverview& overview);
[[nodiscard]] std::vector<Letter> account_summaries(const report::StoreOverview& overview);

// What the store's summary reads of the dashboard's figures.
struct StoreFigures {
    std::uint64_t accounts = 0, computers = 0, up_to_date = 0, archives = 0, runs = 0;
    std::uint64_t chunks = 0, bytes = 0, plan_bytes = 0;
    std::optional<std::uint64_t> free_bytes, total_bytes;
};
// What needs attention on the store, and the short notes on its chores.
struct StoreNeeds {
    std::vector<std::string> lines;
    std::vector<std::string> notes;
};

[[nodiscard]] Letter store_summary(const report::StoreOverview& overview, const StoreFigures& figures,
                                   const StoreNeeds& needs);

}  // namespace ostrel::summary
