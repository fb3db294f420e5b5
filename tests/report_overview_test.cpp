// The store overview and the report's text and JSON, on a real store and registry in a
// temporary folder.
#include "collect_fixture.h"

#include <map>
#include <regex>

#include "db/db.h"
#include "report/report.h"

namespace ostrel::report {
namespace {

namespace fs = std::filesystem;
using test::StoreFixture;

// Puts STAMP in place of each UTC time to the second, so whole reports can be compared though the
// clock moves. Dates alone, as 2025-03-01, do not match the pattern and stay to be checked.
std::string unstamped(const std::string& text) {
    return std::regex_replace(text, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"), "STAMP");
}

// A store and registry whose rows can be back-dated. The tests fill it, change times straight in
// devices.db, then call look() for the overview that report_text and report_json turn into the
// text compared.
struct Fixture : StoreFixture {
    using StoreFixture::StoreFixture;
    // Sets a devices row's column as another process would.
    void device_sql(const std::string& sql) {
        // A connection of its own, opened and closed for each statement, so the registry object
        // the fixture already holds must pick the change up from the database file.
        auto db = db::Database::open(root / "devices.db");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec(sql)) << sql;
    }
    std::int64_t now() const { return SystemClock::instance().seconds_since_1970(); }
    // Places the last backup a whole number of days and 60 seconds ago. The extra minute keeps the
    // count on the intended day: 29 gives 29 * 86400 + 60 seconds, which is 29 full days, and the
    // next day is still 86340 seconds off, far longer than a test runs.
    void last_seen(const std::string& device, std::int64_t days_ago) {
        device_sql("UPDATE devices SET last_seen = '" + std::to_string(now() - days_ago * 86400 - 60) +
                   "' WHERE device_id = '" + device + "'");
    }
    // Takes the overview with a quiet limit of 3 days, the number the expected texts below name.
    // Passing false for measure asks for the quick overview, which leaves the computers' archive
    // sizes unknown.
    StoreOverview look(bool measure = true, std::uint64_t quiet = 3) {
        auto o = look_over_store(root, *accounts, *chunks, *registry, quiet, measure);
        EXPECT_TRUE(o) << o.error().message();
        return *o;
    }
};

TEST(StoreOverview, AnEmptyRoot) {
    Fixture f;
    // With no accounts the text still closes with its line of totals, all zero, and the JSON
    // writes an empty array on one line. The text ends in a newline and the JSON does not.
    StoreOverview o = f.look();
    EXPECT_EQ(unstamped(report_text(o)),
              "Ostrel store at " + f.root.string() +
                  "\nSTAMP.  A computer that has not backed up for 3 days is called quiet.\n"
                  "\n0 accounts, 0 computers, 0 quiet, 0 archives that may be waste holding 0 bytes, 0 bytes held in "
                  "all\n");
    EXPECT_EQ(unstamped(report_json(o)), "{\n  \"root\": \"" + f.root.string() +
                                             "\",\n  \"written\": \"STAMP\",\n  \"quiet_after_days\": 3,\n"
                                             "  \"sizes_measured\": true,\n  \"accounts\": []\n}");
}

// ann: a credential with a plan, one computer backing up one archive. old: only a folder,
// with an archive nobody owns. A folder whose name the store refuses is left out.
struct Small : Fixture {
    // The registry's id for the computer, kept because the report prints it at the end of the
    // computer's row.
    std::string laptop;
    Small() : Fixture({{"ann", 2048}, {"cy"}}) {
        // The list takes 32 bytes for each chunk it names, 64 here, so ann holds 1 + 1500 + 64 =
        // 1565 bytes in 3 chunks. The archive itself measures 1501, since its list is not counted.
        std::string list = list_of({"a", std::string(1500, 'b')});
        put("ann", {"a", std::string(1500, 'b'), list});
        run("ann", "docs", "2025-03-01T00:00:00Z", list, 5000, 1234);
        laptop = enroll("ann", "laptop");
        // Ownership is what puts docs under the laptop in the report. An archive without an owner
        // goes to the waste instead, as pics does below.
        EXPECT_TRUE(registry->claim_set("ann", "docs", laptop));
        last_seen(laptop, 1);
        // The archive's summary, from which the report has its first and last run and the
        // described size. The quick overview can show these without measuring anything.
        test::write_text(root / "accounts" / "ann" / "archives" / "docs" / "archive.json",
                         "{\"runs\": 1, \"first_run\": \"2025-03-01T00:00:00Z\", \"last_run\": "
                         "\"2025-03-01T00:00:00Z\", \"bytes_described\": 5000}");

        // This account holds 1 + 32 = 33 bytes in 2 chunks. Both runs name the same list, so the
        // second adds a run but no bytes. No summary is written here for pics, and its row ends
        // without dates.
        std::string old_list = list_of({"x"});
        put("old", {"x", old_list});
        run("old", "pics", "2024-01-01T00:00:00Z", old_list);
        run("old", "pics", "2024-02-01T00:00:00Z", old_list);
        // The name given here heads the account in the text, where one without it goes by its id.
        test::write_text(root / "accounts" / "old" / "account.json", "{\"name\": \"Old One\"}");
        fs::create_directories(root / "accounts" / "not a name!");
    }
};

TEST(StoreOverview, TheReportOfASmallStore) {
    Small f;
    // Sizes are measured here, so each figure follows from the fixture: 1565 of 2048 bytes is
    // 76.4%, shown as 76%, and 1565 + 33 gives the 1598 bytes held in all.
    StoreOverview o = f.look();
    ASSERT_EQ(o.accounts.size(), 3u);  // ann, cy (credentials first), then old
    // A credential alone does not make an account used. Nothing was ever stored for cy, so the
    // text gives it one line and no list of computers.
    EXPECT_EQ(o.accounts[1].used, false);
    std::string text = unstamped(report_text(o));
    // The label column is 26 characters wide and "laptop" fills 6 of them. The 16 blanks after it
    // are the next column, which has nothing to show for this computer.
    std::string pad(26 - 6, ' ');
    EXPECT_EQ(text, "Ostrel store at " + f.root.string() +
                        "\nSTAMP.  A computer that has not backed up for 3 days is called quiet.\n"
                        "\nann   1565 bytes held in 3 chunks  -  76% of 2048 bytes\n"
                        "  laptop" + pad + "  " + std::string(16, ' ') + "last backup yesterday        " +
                        f.laptop + "\n"
                        "      archive docs  1501 bytes      1,234 files     1 run   2025-03-01 to 2025-03-01\n"
                        "\ncy  -  has never sent anything\n"
                        "\nOld One   33 bytes held in 2 chunks\n"
                        "  NO CREDENTIAL: its credentials were removed, so nothing can sign in to it.  Everything it "
                        "stored is kept.  Adding an account of this name gives it back; removing its computers takes "
                        "it away.\n"
                        "  no computers enrolled\n"
                        "  1 archive that may be waste, holding 1 bytes:\n"
                        "      no computer owns it\n"
                        "      archive pics     1 bytes          0 files     2 runs  \n"
                        "\n3 accounts, 1 computer, 0 quiet, 1 archive that may be waste holding 1 bytes, 1598 bytes held in "
                        "all\n");
}

TEST(StoreOverview, QuickLeavesSizesOutButMeasuresWaste) {
    Small f;
    StoreOverview o = f.look(false);
    EXPECT_FALSE(o.sizes_measured);
    // The size is absent rather than 0, so a reader can tell "not measured" from "holds nothing".
    EXPECT_EQ(o.accounts[0].computers[0].archives[0].bytes, std::nullopt);
    // The waste is measured even in the quick overview: its one archive holds the single byte "x".
    EXPECT_EQ(o.accounts[2].waste[0].archive.bytes, 1);
    std::string json = report_json(o);
    // Searched as one unbroken piece, so the order of the members and their indentation count too.
    // The files, bytes and chunks are null while the described size, taken from the summary, is
    // still there.
    EXPECT_NE(json.find("\"set_id\": \"docs\",\n              \"runs\": 1,\n              \"first_run\": \"2025-03-01T00:00:00Z\",\n"
                        "              \"last_run\": \"2025-03-01T00:00:00Z\",\n              \"files\": null,\n"
                        "              \"bytes\": null,\n              \"chunks\": null,\n              \"described\": 5000\n"),
              std::string::npos)
        << json;
}

// Two limits meet here: quiet after the 3 days given to look(), and waste once an archive's
// computer has been silent for 30. Computers at 29 and 30 days stand on either side of the second.
TEST(StoreOverview, QuietAndWasteByDays) {
    Fixture f({{"ann"}});
    (void)f.store("ann");
    std::string fresh = f.enroll("ann", "fresh");
    std::string d29 = f.enroll("ann", "d29");
    std::string d30 = f.enroll("ann", "d30");
    std::string future = f.enroll("ann", "future");
    std::string never = f.enroll("ann", "never");
    f.last_seen(fresh, 0);
    f.last_seen(d29, 29);
    f.last_seen(d30, 30);
    // Five days ahead of the clock, as after a computer's or the store's clock was set wrong. A
    // plain subtraction would give a negative age, which an unsigned count of days cannot hold.
    f.device_sql("UPDATE devices SET last_seen = '" + std::to_string(f.now() + 86400 * 5) + "' WHERE device_id = '" +
                 future + "'");
    // Only the enrolment is moved back, and no backup is recorded. Quiet must then be judged from
    // the enrolment, and 4 days is past the limit of 3.
    f.device_sql("UPDATE devices SET enrolled = '" + std::to_string(f.now() - 86400 * 4) + "' WHERE device_id = '" +
                 never + "'");
    // Each of the two owns one archive, named by its own device id. Without an archive a computer
    // cannot add to the waste, however long it has been silent.
    for (const auto& id : {d29, d30}) {
        std::string list = StoreFixture::list_of({id});
        f.put("ann", {id, list});
        f.run("ann", id, "2025-03-01T00:00:00Z", list);
        ASSERT_TRUE(f.registry->claim_set("ann", id, id));
    }
    StoreOverview o = f.look(false);
    ASSERT_EQ(o.accounts[0].computers.size(), 5u);
    std::map<std::string, ComputerOverview> cs;
    // Looked up by label, so the checks do not lean on the order the computers are listed in.
    for (const auto& c : o.accounts[0].computers) cs[c.label] = c;
    EXPECT_EQ(cs["fresh"].days_since_run, 0u);
    EXPECT_FALSE(cs["fresh"].quiet);
    EXPECT_EQ(cs["d29"].days_since_run, 29u);
    EXPECT_TRUE(cs["d29"].quiet);
    EXPECT_EQ(cs["d30"].days_since_run, 30u);
    EXPECT_EQ(cs["future"].days_since_run, 0u);  // a time later than now counts 0 days
    EXPECT_EQ(cs["never"].days_since_run, std::nullopt);
    EXPECT_TRUE(cs["never"].quiet);  // never backed up, enrolled 4 days ago
    // Just one entry: d30's archive is in and d29's, a day short of the limit, is not.
    ASSERT_EQ(o.accounts[0].waste.size(), 1u);
    EXPECT_EQ(o.accounts[0].waste[0].why, "its computer has not backed up for 30 days");
    EXPECT_EQ(o.accounts[0].waste[0].computer, "d30");
}

TEST(StoreOverview, AReplacementChainShowsUnderItsNewestComputer) {
    Fixture f({{"ann"}});
    (void)f.store("ann");
    // Each later enrolment names the computer it takes over from, giving first, then second, then
    // third.
    std::string first = f.enroll("ann", "first");
    std::string second = f.enroll("ann", "second", first);
    std::string third = f.enroll("ann", "third", second);
    StoreOverview o = f.look(false);
    // A reference, not a copy: the helpers hand back computers inside the account they are given,
    // and the addresses compared below are only equal within the same object.
    const AccountOverview& a = o.accounts[0];
    ASSERT_EQ(a.computers.size(), 3u);
    EXPECT_FALSE(a.computers[0].quiet);  // replaced computers are never quiet
    // The way is followed to its end: first leads past second to third, not just to its direct
    // successor.
    EXPECT_EQ(&current_successor(a, a.computers[0]), &a.computers[2]);
    EXPECT_TRUE(has_no_known_successor(a, a.computers[2]));
    // The chain runs from the nearest predecessor to the oldest and leaves out the computer asked
    // about, hence 2 entries for 3 computers.
    auto chain = replacement_chain(a, a.computers[2]);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0]->label, "second");
    EXPECT_EQ(chain[1]->label, "first");
    std::string text = unstamped(report_text(o));
    EXPECT_NE(text.find("  third                       " + std::string(16, ' ')), std::string::npos) << text;
    // The replaced computers appear as lines beneath the newest one, in the chain's order. The
    // dates are matched by pattern because they come from the real clock.
    EXPECT_TRUE(std::regex_search(text, std::regex("\n      took over from second, replaced \\d{4}-\\d\\d-\\d\\d  " +
                                                    second + "\n      took over from first, replaced ")))
        << text;
    // Two blanks before and one after would mean a row of its own. The "took over from first,"
    // line has one blank before the name and a comma after, so it does not match.
    EXPECT_EQ(text.find("  first "), std::string::npos) << text;
    // The whole chain counts as one computer in the totals.
    EXPECT_NE(text.find("\n1 account, 1 computer, "), std::string::npos) << text;
}

// The overview is built by hand, with no store behind it, so sizes, plans and labels can sit
// exactly on the edges where the text changes.
TEST(ReportText, PlanUseAndLongLabels) {
    StoreOverview o;
    o.root = "r";
    o.written = "w";
    o.quiet_after_days = 1;
    // Marked as used and as having a credential, so that neither the "never sent anything" nor the
    // "NO CREDENTIAL" wording gets in the way of the headline under test.
    auto account = [](std::int64_t bytes, std::optional<std::int64_t> quota) {
        AccountOverview a;
        a.id = a.name = "a";
        a.used = a.has_credential = true;
        a.bytes = bytes;
        a.quota_bytes = quota;
        return a;
    };
    struct Case {
        std::int64_t bytes;
        std::optional<std::int64_t> quota;
        const char* headline;
    };
    // The percentage is rounded, and "nearly full" begins where it reaches 90: 895 of 1000 is
    // 89.5%, shown as 90%, while 894 shows 89%. FULL goes by the bytes and not the rounded figure,
    // so 999 reads 100% without being full. A plan of 0 bytes is full at once and shows no
    // percentage, which would need a division by zero.
    const Case cases[] = {
        {0, 0, "a   0 bytes held in 0 chunks  -  FULL: this account may store nothing more\n"},
        {895, 1000, "a   895 bytes held in 0 chunks  -  nearly full: 90% of 1000 bytes\n"},
        {894, 1000, "a   894 bytes held in 0 chunks  -  89% of 1000 bytes\n"},
        {999, 1000, "a   999 bytes held in 0 chunks  -  nearly full: 100% of 1000 bytes\n"},
        {1000, 1000, "a   1000 bytes held in 0 chunks  -  FULL: 1000 bytes of 1000 bytes (100%)\n"},
        {5, std::nullopt, "a   5 bytes held in 0 chunks\n"},
    };
    for (const auto& c : cases) {
        o.accounts = {account(c.bytes, c.quota)};
        std::string text = report_text(o);
        EXPECT_NE(text.find("\n" + std::string(c.headline)), std::string::npos) << text;
        // A plan of 0 with 0 bytes held counts as full, and an account without a plan never does.
        // The totals name full accounts only when there are some.
        bool full = c.quota && c.bytes >= *c.quota;
        EXPECT_EQ(text.ends_with(", 1 full\n"), full) << text;
    }
    ComputerOverview c;
    c.device_id = "id";
    // One character more than the column holds. The 26-character label set below just fits and
    // must be printed whole.
    c.label = std::string(27, 'x');
    c.quiet = true;
    AccountOverview a = account(0, std::nullopt);
    a.computers = {c};
    a.computers[0].label = std::string(26, 'y');
    a.computers.push_back(c);
    o.accounts = {a};
    std::string text = report_text(o);
    EXPECT_NE(text.find("\n  " + std::string(26, 'y') + "  " + std::string(16, ' ') + "never backed up     QUIET   id\n"),
              std::string::npos)
        << text;
    // A label that is too long keeps 25 characters and ends in an ellipsis, which fills the 26th
    // place. Width is counted in characters here, as the ellipsis takes three bytes in UTF-8.
    EXPECT_NE(text.find("\n  " + std::string(25, 'x') + "\u2026  "), std::string::npos) << text;
    EXPECT_NE(text.find("      no archives ever backed up\n"), std::string::npos);
}

// The JSON's exact bytes with every member set and every one unset: the order of the members,
// null for what is unknown, negative sizes, and the escapes of names that carry quotes,
// backslashes, control characters and letters beyond ASCII.
TEST(StoreOverview, TheJsonOfEveryMember) {
    // Members are given by position, in the order the JSON writes them: id, runs, first and last
    // run, files, bytes, chunks, described. Reordering the struct's fields would shift these
    // values.
    ArchiveOverview full{"docs", 2, "2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z", 10, -1, 3, 4096};
    ArchiveOverview bare{"pics", 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt};
    ComputerOverview c;
    c.device_id = "dev1";
    // The quotes, the tab and the backslash must come out escaped, while the apostrophe and the
    // two UTF-8 bytes of the accented letter pass through as they are.
    c.label = "Tom's \"laptop\"\t\\ \xc3\xa9";
    c.group = "office";
    c.support_computer = true;
    c.enrolled = "2024-12-01T00:00:00Z";
    c.last_run = "2025-02-01T00:00:00Z";
    c.days_since_run = 5;
    c.quiet = true;
    c.superseded_at = "2025-02-02T00:00:00Z";
    c.superseded_by = "dev2";
    c.revoked_at = "2025-02-03T00:00:00Z";
    c.signed_itself_out = true;
    c.version = "1.2.3";
    c.refused_version = "0.9.0";
    c.refused_since = "2025-02-04T00:00:00Z";
    c.refused_days = 7;
    c.archives = {full};
    // Only the id, label and enrolment are set. The other members keep their defaults, so this
    // computer shows null, false or an empty array for each.
    ComputerOverview unset;
    unset.device_id = "dev2";
    unset.label = "new";
    unset.enrolled = "2025-02-02T00:00:00Z";
    AccountOverview a;
    a.id = "ann";
    a.name = "Ann \x01";
    a.used = true;
    a.has_credential = true;
    a.chunks = 12;
    a.bytes = -5;
    a.quota_bytes = 1 << 20;
    a.computers = {c, unset};
    a.unowned = {bare};
    // One entry without a computer and one with, as the member is null when nobody owned the
    // archive.
    a.waste = {{bare, "no computer owns it", std::nullopt}, {full, "its computer was replaced", "old"}};
    // Not used, no credential, no plan: its counts are written as 0 and its lists as [], and only
    // the plan is null.
    AccountOverview empty;
    empty.id = "cy";
    empty.name = "cy";
    StoreOverview o{"/srv/ostrel", "2025-03-01T00:00:00Z", 3, true, {a, empty}};
    // Each % stands for the indentation of the object's own depth, so one text serves wherever the
    // archive appears. The opening brace has none, because what comes before it has already placed
    // it.
    const std::string archive_full =
        "{\n%  \"set_id\": \"docs\",\n%  \"runs\": 2,\n%  \"first_run\": \"2025-01-01T00:00:00Z\",\n"
        "%  \"last_run\": \"2025-02-01T00:00:00Z\",\n%  \"files\": 10,\n%  \"bytes\": -1,\n%  \"chunks\": 3,\n"
        "%  \"described\": 4096\n%}";
    const std::string archive_bare =
        "{\n%  \"set_id\": \"pics\",\n%  \"runs\": 0,\n%  \"first_run\": null,\n%  \"last_run\": null,\n"
        "%  \"files\": null,\n%  \"bytes\": null,\n%  \"chunks\": null,\n%  \"described\": null\n%}";
    // An archive's object indented to its depth.
    auto at = [](std::string text, std::size_t depth) {
        // The texts hold no % of their own, so each one can be replaced without an escape. Depth
        // 12 is for an archive under a computer, 8 for an unowned one and 10 for one inside a
        // waste entry.
        std::string pad(depth, ' '), out;
        for (char ch : text) {
            if (ch == '%') out += pad;
            else out += ch;
        }
        return out;
    };
    // Compared whole, so a member added, renamed or moved in the JSON fails here until this text
    // is changed with it.
    EXPECT_EQ(report_json(o),
              "{\n  \"root\": \"/srv/ostrel\",\n  \"written\": \"2025-03-01T00:00:00Z\",\n  \"quiet_after_days\": 3,\n"
              "  \"sizes_measured\": true,\n  \"accounts\": [\n    {\n      \"id\": \"ann\",\n"
              "      \"name\": \"Ann \\u0001\",\n      \"used\": true,\n      \"has_credential\": true,\n"
              "      \"chunks\": 12,\n      \"bytes\": -5,\n      \"quota_bytes\": 1048576,\n      \"computers\": [\n"
              "        {\n          \"device_id\": \"dev1\",\n"
              "          \"label\": \"Tom's \\\"laptop\\\"\\t\\\\ \xc3\xa9\",\n          \"group\": \"office\",\n"
              "          \"support_computer\": true,\n          \"enrolled\": \"2024-12-01T00:00:00Z\",\n"
              "          \"last_run\": \"2025-02-01T00:00:00Z\",\n          \"days_since_run\": 5,\n"
              "          \"quiet\": true,\n          \"superseded_at\": \"2025-02-02T00:00:00Z\",\n"
              "          \"superseded_by\": \"dev2\",\n          \"revoked_at\": \"2025-02-03T00:00:00Z\",\n"
              "          \"signed_itself_out\": true,\n          \"version\": \"1.2.3\",\n"
              "          \"refused_version\": \"0.9.0\",\n          \"refused_since\": \"2025-02-04T00:00:00Z\",\n"
              "          \"refused_days\": 7,\n          \"archives\": [\n            " +
                  at(archive_full, 12) +
                  "\n          ]\n        },\n        {\n          \"device_id\": \"dev2\",\n"
                  "          \"label\": \"new\",\n          \"group\": null,\n          \"support_computer\": false,\n"
                  "          \"enrolled\": \"2025-02-02T00:00:00Z\",\n          \"last_run\": null,\n"
                  "          \"days_since_run\": null,\n          \"quiet\": false,\n          \"superseded_at\": null,\n"
                  "          \"superseded_by\": null,\n          \"revoked_at\": null,\n"
                  "          \"signed_itself_out\": false,\n          \"version\": null,\n"
                  "          \"refused_version\": null,\n          \"refused_since\": null,\n"
                  "          \"refused_days\": null,\n          \"archives\": []\n        }\n      ],\n"
                  "      \"unowned\": [\n        " +
                  at(archive_bare, 8) +
                  "\n      ],\n      \"waste\": [\n        {\n          \"archive\": " + at(archive_bare, 10) +
                  ",\n          \"why\": \"no computer owns it\",\n          \"computer\": null\n        },\n"
                  "        {\n          \"archive\": " +
                  at(archive_full, 10) +
                  ",\n          \"why\": \"its computer was replaced\",\n          \"computer\": \"old\"\n        }\n"
                  "      ]\n    },\n    {\n      \"id\": \"cy\",\n      \"name\": \"cy\",\n      \"used\": false,\n"
                  "      \"has_credential\": false,\n      \"chunks\": 0,\n      \"bytes\": 0,\n"
                  "      \"quota_bytes\": null,\n      \"computers\": [],\n      \"unowned\": [],\n      \"waste\": []\n"
                  "    }\n  ]\n}");
}

}  // namespace
}  // namespace ostrel::report
