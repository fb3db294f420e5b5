// The account's and the store's summaries on a small store with known figures, compared whole
// (text and HTML) with the files under tests/data/letters; and the pieces they are made of.
#include <gtest/gtest.h>

#include "golden_file.h"
#include "summary/summary.h"
#include "summary_fixture.h"

namespace ostrel::summary {
namespace {

namespace fs = std::filesystem;

using test::expect_golden;

// Filled by position, so the order of the members matters. Runs and bytes agree with
// small_overview(): 3 + 2 + 10 + 4 = 19 runs, and 1932735283 + 1024 = 1932736307 bytes.
StoreFigures figures() { return {3, 4, 1, 4, 19, 1200, 1932736307, 2147483648, 50ull << 30, 100ull << 30}; }
// Only the first list counts as needing attention: with one entry in each, the store letter's
// subject speaks of one thing.
StoreNeeds needs() {
    return {{"Study desk on ann@home.org has not backed up for 5 days."}, {"last collection 2 days ago: freed 1 GB"}};
}

TEST(Summaries, TheAccountLettersOfASmallStore) {
    auto o = test::small_overview();
    auto letters = account_summaries(o);
    ASSERT_EQ(letters.size(), 2u);  // the folder without a credential gets none
    const Letter& ann = letters[0];
    EXPECT_EQ(ann.to, "ann@home.org");
    EXPECT_EQ(ann.subject, "Ostrel backup summary for ann@home.org - 2 things need attention");
    EXPECT_EQ(ann.date, "Monday 3 March 2025");
    // The desk is 5 days quiet against a limit of 3. Sizes print in units of 1000, so 1932735283
    // bytes read as 1.9 GB and 2147483648 as 2.1 GB, where the fixture's note counts in units of
    // 1024; the share is 90% either way. The replaced and the revoked computer raise nothing.
    EXPECT_EQ(ann.attention, (std::vector<std::string>{
                                 "Study desk (Office) has not backed up for 5 days - it was set to be called quiet "
                                 "after 3.",
                                 "The account is nearly full: 1.9 GB of the 2.1 GB its plan allows (90%)."}));
    expect_golden(ann.body, "ann.txt");
    expect_golden(ann.html, "ann.html");

    const Letter& bob = letters[1];
    // The name "bob" is no mail address, so the letter has nobody to go to, yet it is still
    // written in full.
    EXPECT_EQ(bob.to, std::nullopt);
    EXPECT_EQ(bob.standing, "1 thing needs attention");
    EXPECT_EQ(bob.report,
              "WHAT NEEDS ATTENTION\n"
              "  - Nothing has been backed up to this account yet.  Sign a computer in and set up a backup.\n\n"
              "Nothing has been backed up to this account yet.");
    expect_golden(bob.html, "bob.html");
}

TEST(Summaries, TheStoreLetterOfASmallStore) {
    auto l = store_summary(test::small_overview(), figures(), needs());
    // This letter belongs to no account, so it carries a fixed id and name, no recipient and an
    // empty date.
    EXPECT_EQ(l.account_id, "operator");
    EXPECT_EQ(l.account, "the store");
    EXPECT_EQ(l.to, std::nullopt);
    EXPECT_EQ(l.date, "");
    EXPECT_EQ(l.subject, "Ostrel Store: one thing needs attention");
    expect_golden(l.body, "store.txt");
    expect_golden(l.html, "store.html");
}

TEST(Summaries, AStoreWithNothingWrong) {
    report::StoreOverview o = test::small_overview();
    // Keeps ann alone, then takes away each thing that would need attention: the limit that is 90%
    // used, the archive without an owner and the quiet desk.
    o.accounts.resize(1);
    auto& ann = o.accounts[0];
    ann.quota_bytes.reset();
    ann.unowned.clear();
    // Relies on the order in small_overview(): old, laptop, desk, gone.
    ann.computers.resize(2);  // the replaced one and the laptop
    // In order: accounts, computers, those up to date, archives, runs, chunks, bytes. The store's
    // lines quote these as given, while ann's line uses her own bytes, hence 1024 bytes in one and
    // 1.9 GB in the other.
    StoreFigures f{1, 1, 1, 2, 5, 7, 1024, 0, std::nullopt, std::nullopt};
    auto l = store_summary(o, f, {});
    EXPECT_EQ(l.standing, "all well - 1024 bytes stored for 1 account");
    // rfind() with position 0 can match only at the start, so this checks how the report begins
    // and leaves the rest open.
    EXPECT_EQ(l.report.rfind("Nothing needs attention.\n\nTHE STORE\n"
                             "  1 account; 1 computer, 1 up to date; 2 archives holding 5 runs.\n"
                             "  Stored: 1024 bytes in 7 chunks.\n\nACCOUNTS\n"
                             "  ann@home.org - 1 computer, all well; 1.9 GB stored, no limit\n",
                             0),
              0u)
        << l.report;
    auto mine = account_summary(ann, o);
    EXPECT_EQ(mine.standing, "all well");
    EXPECT_EQ(mine.report.rfind("Everything is as it should be.\n\nSTORAGE\n  1.9 GB stored.  Your plan has no limit.", 0),
              0u)
        << mine.report;
}

TEST(Summaries, AccountsAreListedWithThoseNeedingAttentionFirstThenByName) {
    report::StoreOverview o;
    // By name zed would come last, but it has stored nothing and so needs attention, which puts it
    // first. The names are given in the reverse of the order wanted for A and b.
    for (const char* name : {"zed", "b", "A"}) {
        report::AccountOverview a;
        a.id = a.name = name;
        a.has_credential = true;
        a.used = std::string(name) != "zed";
        o.accounts.push_back(a);
    }
    auto r = store_summary(o, {}, {}).report;
    auto at = [&](const char* s) { return r.find(s); };
    EXPECT_LT(at("  zed - "), at("  A - "));
    EXPECT_LT(at("  A - "), at("  b - "));
}

TEST(SummaryPieces, Wordings) {
    struct Case {
        std::string got, want;
    };
    report::ComputerOverview none, some;
    some.archives = {test::archive("a", 1), test::archive("b", 2)};
    // A single computer in need is not counted out again. A text that is no real date, such as one
    // with month 13, comes back unchanged. Cutting counts characters, not bytes, and the ellipsis
    // takes one of the places: 31 letters cut to 30 leave 29 and the ellipsis, while the
    // three-character word of five bytes fits in 3.
    const Case cases[] = {
        {computer_count_words(0, 0), "no computers"},
        {computer_count_words(0, 1), "no computers, 1 needs attention"},
        {computer_count_words(0, 2), "no computers, 2 need attention"},
        {computer_count_words(1, 0), "1 computer, all well"},
        {computer_count_words(1, 1), "1 computer, needs attention"},
        {computer_count_words(2, 1), "2 computers, 1 needs attention"},
        {computer_count_words(3, 2), "3 computers, 2 need attention"},
        {archive_count_words(none), "no archives yet"},
        {archive_count_words(some), "2 archives, 3 backups"},
        {long_date_text("2025-03-05T10:00:00Z"), "5 March 2025"},
        {long_date_text("2025-13-05"), "2025-13-05"},
        {long_date_text("yesterday"), "yesterday"},
        {weekday_date_text("2025-03-03T06:00:00Z"), "Monday 3 March 2025"},
        {weekday_date_text("1970-01-01"), "Thursday 1 January 1970"},
        {weekday_date_text("not a date"), "not a date"},
        {cut_to_chars(std::string(30, 'x'), 30), std::string(30, 'x')},
        {cut_to_chars(std::string(31, 'x'), 30), std::string(29, 'x') + "\u2026"},
        {cut_to_chars("\u00e9t\u00e9", 3), "\u00e9t\u00e9"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    // Rounds to the nearest whole: 89.4 gives 89 and 89.5 gives 90. Nothing caps it at 100.
    EXPECT_EQ(percent_of(894, 1000), 89);
    EXPECT_EQ(percent_of(895, 1000), 90);
    EXPECT_EQ(percent_of(1500, 1000), 150);
}

TEST(SummaryPieces, TheNearlyFullLineStartsAtNinetyPerCentRounded) {
    report::StoreOverview o;
    report::AccountOverview a;
    a.id = a.name = "x";
    a.has_credential = a.used = true;
    a.quota_bytes = 1000;
    a.bytes = 894;
    EXPECT_TRUE(account_parts(a, o).account_lines.empty());
    // The limit is tested on the rounded figure, so 89.5% already counts as 90.
    a.bytes = 895;
    EXPECT_EQ(account_parts(a, o).account_lines.at(0),
              "The account is nearly full: 895 bytes of the 1000 bytes its plan allows (90%).");
    // A limit of 0 differs from having no limit: it gets its own wording, with no percentage of
    // zero to work out.
    a.quota_bytes = 0;
    EXPECT_EQ(account_parts(a, o).account_lines.at(0).rfind("This account may store nothing more.", 0), 0u);
}

TEST(SummaryPieces, TheTextTableCutsLongLabelsAndCountsCharacters) {
    report::StoreOverview o;
    report::AccountOverview a;
    a.id = a.name = "x";
    a.has_credential = a.used = true;
    report::ComputerOverview c1, c2;
    c1.device_id = "1";
    // One character more than the label column's 30.
    c1.label = std::string(31, 'L');
    c1.days_since_run = 0;
    c2.device_id = "2";
    c2.label = "\u00c9t\u00e9";  // three characters, five bytes
    c2.days_since_run = 0;
    a.computers = {c1, c2};
    SummaryDoc doc;
    computers_table(doc, account_parts(a, o), 2);
    auto [text, html] = doc.finish();
    // Both labels fill 30 places: 29 letters and the ellipsis, or 3 characters and 27 spaces.
    // Padding by bytes would give the second only 25 spaces and break the column.
    EXPECT_EQ(text, "    " + std::string(29, 'L') + "\u2026  backed up today  no archives yet\n"
                    "    \u00c9t\u00e9" + std::string(27, ' ') + "  backed up today  no archives yet");
    // The HTML table keeps the whole label, since its cells need no fixed width.
    EXPECT_NE(html.find(std::string(31, 'L') + "</td>"), std::string::npos);
}

TEST(HtmlLetterDocument, ParagraphsReportAndFooter) {
    const std::string head =
        "<!DOCTYPE html>\n<html><body style=\"margin:0;padding:16px;font-family:-apple-system,'Segoe UI',Helvetica,"
        "Arial,sans-serif;font-size:14px;line-height:1.45;color:#222\">\n";
    struct Case {
        std::string body, want;
    };
    // The marker is replaced by the report only when alone on its line, and the report goes in
    // unescaped while the text around it is escaped. A run of blank lines makes one break. The
    // first "-- " line after a blank line opens the footer; a later one stays as text, and so does
    // one that opens the letter. An empty footer still gets its paragraph.
    const Case cases[] = {
        {"Hi <you> & me\nline two\n\n\n\n  [[ostrel-report]] \n\n-- \nfoot\n-- \nmore  \n",
         "<p style=\"margin:10px 0\">Hi &lt;you&gt; &amp; me<br>\nline two</p>\n<b>R</b>\n"
         "<p style=\"margin:18px 0 0;color:#666;font-size:12px\">foot<br>\n-- <br>\nmore</p>\n"},
        {"see [[ostrel-report]] here", "<p style=\"margin:10px 0\">see [[ostrel-report]] here</p>\n"},
        {"-- \nnot a footer", "<p style=\"margin:10px 0\">-- <br>\nnot a footer</p>\n"},
        {" spaced \n\n-- \n", "<p style=\"margin:10px 0\"> spaced </p>\n<p style=\"margin:18px 0 0;color:#666;font-size:12px\"></p>\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(html_letter_document(c.body, "<b>R</b>"), head + c.want + "</body></html>\n") << c.body;
    }
}

TEST(LetterSchedule, FrequencyWordsAndTheFirstSettingWins) {
    AccountMailRow store_row;
    store_row.frequency = LetterFrequency::store;
    // Must be read before the first set_letter_schedule(): the schedule is held outside the test
    // and the first setting stays, so the default cannot be seen again in this process.
    const std::string before = letter_frequency_words(store_row, letter_schedule());
    EXPECT_EQ(before, "on the store's schedule, " + schedule::schedule_words({schedule::DaySet{2}, 7, 0}));
    set_letter_schedule({schedule::DaySet::every_day(), 6, 30});
    // This second setting is ignored, as the next check shows.
    set_letter_schedule({schedule::DaySet{4}, 9, 0});
    EXPECT_EQ(letter_schedule(), (schedule::Schedule{schedule::DaySet::every_day(), 6, 30}));

    AccountMailRow row;
    const auto s = letter_schedule();
    row.frequency = LetterFrequency::attention;
    EXPECT_EQ(letter_frequency_words(row, s), "only when something needs attention");
    row.frequency = LetterFrequency::never;
    EXPECT_EQ(letter_frequency_words(row, s), "never");
    row.frequency = LetterFrequency::weekly;
    // A weekly letter takes the row's own time and ignores the store's 6:30; its day is the one
    // the default schedule has.
    row.at = text::TimeOfDay{18, 5};
    EXPECT_EQ(letter_frequency_words(row, s), schedule::schedule_words({schedule::DaySet{2}, 18, 5}));
    row.frequency = LetterFrequency::schedule;
    // The time of 18:05 is still set from the weekly case, so these steps depend on their order.
    row.days = schedule::DaySet{65};
    EXPECT_EQ(letter_frequency_words(row, s), schedule::schedule_words({schedule::DaySet{65}, 18, 5}));
}

}  // namespace
}  // namespace ostrel::summary
