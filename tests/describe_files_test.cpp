// The description files beside the data and the folder listings that read them back.
#include "collect_fixture.h"

#include <regex>

#include "describe/describe.h"

namespace ostrel::describe {
namespace {

namespace fs = std::filesystem;

// Replaces UTC times with a fixed word so that whole files can be compared although they hold the
// time of writing. Only the exact form 2025-03-01T00:00:00Z matches, so a time written any other
// way still shows up as a difference.
std::string unstamped(const std::string& text) {
    return std::regex_replace(text, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"), "STAMP");
}

// Only the run time and the total reach the assertions here; a total left out has to come out as
// null, not as 0.
SnapshotHeader run_at(std::string time, std::optional<std::int64_t> total = std::nullopt) {
    SnapshotHeader h;
    h.run_time_utc = std::move(time);
    h.total_bytes = total;
    return h;
}

TEST(ArchiveJson, FirstRunKeptFromTheFileItReplaces) {
    test::TempDir dir;
    fs::path folder = dir / "docs";
    test::write_text(folder / "20250301.json", "{}");
    // The folder holds one run file, hence "runs": 1. The count comes from the folder and not from
    // a counter in archive.json.
    write_archive_json(folder, "docs", run_at("2025-03-01T00:00:00Z", 42), OwningComputer{"dev1", "laptop"});
    EXPECT_EQ(unstamped(test::read_text(folder / "archive.json")),
              "{\n  \"set_id\": \"docs\",\n  \"name\": \"sealed - only the account's own computers can read what "
              "this archive is\",\n  \"computer\": {\n    \"device_id\": \"dev1\",\n    \"label\": \"laptop\"\n  },\n"
              "  \"runs\": 1,\n  \"first_run\": \"STAMP\",\n  \"last_run\": \"STAMP\",\n"
              "  \"bytes_described\": 42,\n  \"written\": \"STAMP\"\n}");
    test::write_text(folder / "20250302.json", "{}");
    // The header now carries the second day, so the first day in first_run can only have been read
    // from the archive.json about to be replaced. That file does not count as a run, or runs would
    // be 3.
    write_archive_json(folder, "docs", run_at("2025-03-02T00:00:00Z"), std::nullopt);
    std::string second = test::read_text(folder / "archive.json");
    EXPECT_NE(second.find("\"computer\": null,\n  \"runs\": 2,\n  \"first_run\": \"2025-03-01T00:00:00Z\",\n  "
                          "\"last_run\": \"2025-03-02T00:00:00Z\",\n  \"bytes_described\": null,"),
              std::string::npos)
        << second;
    // Every entry whose name ends in ".json" counts, whatever it is, as the overview counts them.
    fs::create_directories(folder / "a-folder.json");
    // A bare ".json" counts too: two run files, the folder and this make 4, while notes.txt adds
    // nothing.
    test::write_text(folder / ".json", "{}");
    test::write_text(folder / "notes.txt", "");
    write_archive_json(folder, "docs", run_at("2025-03-02T00:00:00Z"), std::nullopt);
    EXPECT_NE(test::read_text(folder / "archive.json").find("\"runs\": 4,"), std::string::npos);
    // An old file whose first_run is not text, or that does not parse, is no reason to fail: the
    // history starts over with the current run.
    for (const char* old : {"{\"first_run\": 5}", "not json"}) {
        test::write_text(folder / "archive.json", old);
        write_archive_json(folder, "docs", run_at("2025-03-03T00:00:00Z"), std::nullopt);
        EXPECT_NE(test::read_text(folder / "archive.json").find("\"first_run\": \"2025-03-03T00:00:00Z\""),
                  std::string::npos)
            << old;
    }
    EXPECT_FALSE(fs::exists(folder / "archive.json.part"));
}

TEST(AccountFiles, WrittenOnlyIntoAFolderThatExists) {
    test::TempDir dir;
    // Both writers do nothing when the account folder is absent; creating it would make an account
    // appear in the folder listing.
    write_account_json(dir / "missing", "ann", "Ann");
    write_computers_json(dir / "missing", "Ann", {});
    EXPECT_FALSE(fs::exists(dir / "missing"));

    fs::path folder = dir / "ann";
    fs::create_directories(folder);
    write_account_json(folder, "ann", "Ann B");
    EXPECT_EQ(unstamped(test::read_text(folder / "account.json")),
              "{\n  \"id\": \"ann\",\n  \"name\": \"Ann B\",\n  \"written\": \"STAMP\"\n}");
    write_computers_json(folder, "Ann B", {});
    EXPECT_EQ(unstamped(test::read_text(folder / "computers.json")),
              "{\n  \"account\": \"Ann B\",\n  \"written\": \"STAMP\",\n  \"computers\": []\n}");
    DeviceRow row;
    row.device_id = "d1";
    row.label = "laptop";
    row.enrolled = "1700000000";
    // Text that is not a number of seconds is passed through as it stands, where enrolled becomes
    // a UTC time and the unset last_seen becomes null.
    row.superseded_at = "not a number";
    write_computers_json(folder, "Ann B", {{row, {"docs", "pics"}}});
    EXPECT_EQ(unstamped(test::read_text(folder / "computers.json")),
              "{\n  \"account\": \"Ann B\",\n  \"written\": \"STAMP\",\n  \"computers\": [\n    {\n"
              "      \"device_id\": \"d1\",\n      \"label\": \"laptop\",\n      \"enrolled\": \"STAMP\",\n"
              "      \"last_seen\": null,\n      \"superseded_at\": \"not a number\",\n      \"archives\": [\n"
              "        \"docs\",\n        \"pics\"\n      ]\n    }\n  ]\n}");
}

TEST(FolderListings, AccountAndArchiveFolders) {
    test::TempDir dir;
    EXPECT_TRUE(account_dirs(dir.path()).empty());
    EXPECT_TRUE(archive_dirs(dir / "nobody").empty());
    fs::create_directories(dir / "accounts" / "bob" / "archives" / "b");
    fs::create_directories(dir / "accounts" / "bob" / "archives" / "a");
    test::write_text(dir / "accounts" / "bob" / "archives" / "not-a-folder", "");
    fs::create_directories(dir / "accounts" / "Ann");
    // Ann and ann are separate folders only on a file system that tells case apart, which the
    // expected list of three depends on.
    fs::create_directories(dir / "accounts" / "ann");
    test::write_text(dir / "accounts" / "ann" / "account.json", "{\"name\": \"Ann Smith\"}");
    // A name that is not text is ignored and the folder's own name stands in, as it does for Ann,
    // who has no account.json.
    test::write_text(dir / "accounts" / "bob" / "account.json", "{\"name\": 5}");
    test::write_text(dir / "accounts" / "stray-file", "");
    // Sorted by byte value, so capitals come before small letters; plain files among the folders
    // are skipped.
    EXPECT_EQ(account_dirs(dir.path()),
              (std::vector<AccountDir>{{"Ann", "Ann"}, {"ann", "Ann Smith"}, {"bob", "bob"}}));
    EXPECT_EQ(archive_dirs(dir / "accounts" / "bob"), (std::vector<std::string>{"a", "b"}));
}

TEST(Words, SizesAndDates) {
    struct Case {
        std::int64_t n;
        const char* want;
    };
    // Sizes under a million are given in exact bytes. Above that the units are decimal with one
    // digit, and a zero digit is dropped: 1048576 is 1.05 million and reads "1 MB", and 5 TiB is
    // 5.4976 trillion, "5.5 TB".
    for (const Case& c : {Case{999, "999 bytes"}, Case{1024, "1024 bytes"}, Case{999999, "999999 bytes"}, Case{1536000, "1.5 MB"},
                          Case{1048576, "1 MB"}, Case{1572864, "1.6 MB"}, Case{5LL << 40, "5.5 TB"}}) {
        EXPECT_EQ(size_words(c.n), c.want) << c.n;
    }
    // The date is in the machine's own zone, and west of Greenwich the epoch still falls on the
    // last day of 1969.
    std::string epoch = local_date_text(0);
    EXPECT_TRUE(epoch == "1970-01-01" || epoch == "1969-12-31") << epoch;
    EXPECT_EQ(local_date_text(-1), "1969-12-31");
}

}  // namespace
}  // namespace ostrel::describe
