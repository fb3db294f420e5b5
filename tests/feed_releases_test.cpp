// The releases folder and its catalog on a real folder: which names are releases, what a
// listing records and when it writes, the removal and notes, and listings side by side.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "crypto/crypto.h"
#include "feed/feed.h"
#include "json/json.h"
#include "support/temp_dir.h"

namespace ostrel::feed {
namespace {

namespace fs = std::filesystem;

// Checks the releases folder through real files, from the parsing of names to listing, ordering,
// notes, removal and parallel listings. Most tests use Folder, which pairs a temporary directory
// with a clock moved by hand. The state lives on disk: a listing compares the folder with
// releases.json and rewrites that file when they differ, and the next call starts from what was
// left. The steps inside a test therefore depend on their order.
TEST(FeedReleases, NamesThatAreReleases) {
    struct Case {
        std::string name;
        std::optional<std::pair<ProductKind, std::string>> want;
    };
    // Letter case is ignored and two version numbers are enough, but one is not: store 0.2 passes
    // and store 1 fails. A platform suffix is accepted on the store's .exe and refused on the
    // client's .msi.
    const std::vector<Case> cases = {
        {"ostrel-1.0.20.msi", std::pair{ProductKind::client, std::string("1.0.20")}},
        {"Ostrel-1.0.20.MSI", std::pair{ProductKind::client, std::string("1.0.20")}},
        {"ostrel-1.2.msi", std::pair{ProductKind::client, std::string("1.2")}},
        {"ostrel-1.0.20-x64.msi", std::nullopt},
        {"ostrel-.msi", std::nullopt},
        {"ostrel-v1.0.20.msi", std::nullopt},
        {"ostrel-store-0.2.23.zip", std::pair{ProductKind::store, std::string("0.2.23")}},
        {"Ostrel-Store-0.2.23.ZIP", std::pair{ProductKind::store, std::string("0.2.23")}},
        {"ostrel-store-0.2.23-windows-x64.exe", std::pair{ProductKind::store, std::string("0.2.23")}},
        {"ostrel-store-0.2.zip", std::pair{ProductKind::store, std::string("0.2")}},
        {"ostrel-store-0.2.23.msi", std::nullopt},  // a store name is not tried as a client's
        {"ostrel-store-1.zip", std::nullopt},
        {"ostrel-store-.zip", std::nullopt},
        {"notes.txt", std::nullopt},
        {"ostrel", std::nullopt},
        {"releases.json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(release_file_kind(c.name), c.want) << c.name;
}

// The clock stands still until a test advances it, so the times a listing records can be compared
// exactly.
struct Folder {
    test::TempDir dir;
    ManualClock clock{1'766'000'000};
    fs::path home() const { return dir.path(); }
    fs::path releases() const { return dir / "releases"; }
    // The folder is made by the first put, not by the constructor, which lets a test start with no
    // releases folder at all.
    void put(const std::string& name, const std::string& bytes) const {
        fs::create_directories(releases());
        test::write_text(releases() / name, bytes);
    }
    // The error text is evaluated only when the check fails, so error() is not called on a good
    // result. A failed read is reported and gives an empty list.
    std::vector<Release> list() const {
        auto r = read_releases(home(), clock);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : std::vector<Release>{};
    }
    std::string catalog() const { return test::read_text(releases() / "releases.json"); }
};

std::vector<std::string> files(const std::vector<Release>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.file);
    return out;
}

TEST(FeedReleases, AMissingFolderListsEmptyAndIsNotMade) {
    Folder f;
    EXPECT_TRUE(f.list().empty());
    EXPECT_FALSE(fs::exists(f.releases()));
}

TEST(FeedReleases, AListingCataloguesWhatAppearedAndWritesOnlyWhenChanged) {
    Folder f;
    f.put("ostrel-1.0.9.msi", "nine");
    f.put("ostrel-1.0.20.msi", "twenty");
    f.put("ostrel-store-0.2.23.zip", "store");
    f.put("ostrel-1.0.20-x64.msi", "not a release");
    f.put("readme.txt", "words");
    fs::create_directories(f.releases() / "ostrel-1.0.30.msi");  // a folder, not a file
    // The link is made before its target, which is written next, so by the time of the listing it
    // leads to a regular file. It must be left out for being a link, not for being broken; as
    // 1.0.40 it would otherwise come first.
    fs::create_symlink(f.dir / "readme-outside", f.releases() / "ostrel-1.0.40.msi");
    test::write_text(f.dir / "readme-outside", "outside");

    auto listed = f.list();
    // Newest first by version numbers, store and client interleaved.
    EXPECT_EQ(files(listed), (std::vector<std::string>{"ostrel-1.0.20.msi", "ostrel-1.0.9.msi", "ostrel-store-0.2.23.zip"}));
    // 1.0.20 is first because 20 is greater than 9 as a number; compared as text, 1.0.9 would
    // lead.
    EXPECT_EQ(listed[0].sha256, crypto::sha256_hex("twenty"));
    EXPECT_EQ(listed[0].bytes, 6u);
    EXPECT_EQ(listed[0].seen, 1'766'000'000u);
    EXPECT_EQ(listed[0].product, ProductKind::client);
    EXPECT_EQ(listed[2].product, ProductKind::store);
    EXPECT_EQ(listed[2].version, "0.2.23");
    EXPECT_EQ(f.catalog().substr(0, 18), "{\n  \"releases\": [\n");

    // Nothing changed: nothing is written (the catalog's own text shows it).
    test::write_text(f.releases() / "releases.json", f.catalog() + " ");
    // With the clock a minute on, a listing that stamped unchanged files again would differ from
    // the first one.
    f.clock.advance(std::chrono::seconds(60));
    EXPECT_EQ(f.list(), listed);
    // A trailing space is valid JSON, so the catalog still reads, but writing it again would drop
    // the space.
    EXPECT_TRUE(f.catalog().ends_with(" "));

    // The same size keeps the old hash; another size is hashed again and seen anew.
    f.put("ostrel-1.0.9.msi", "NINE");
    // This goes from six bytes to ten, while "NINE" has the four bytes of "nine". Size alone
    // decides whether a file is hashed again, so the next checks expect the old hash for one and a
    // new hash and time for the other.
    f.put("ostrel-1.0.20.msi", "twenty-one");
    auto again = f.list();
    EXPECT_EQ(again[1].sha256, crypto::sha256_hex("nine"));
    EXPECT_EQ(again[0].sha256, crypto::sha256_hex("twenty-one"));
    EXPECT_EQ(again[0].seen, 1'766'000'060u);

    // A file removed by hand is forgotten; a catalog removed is rebuilt.
    fs::remove(f.releases() / "ostrel-1.0.9.msi");
    // The listing has to run before the catalog is looked at, since it is what drops the record of
    // the missing file.
    EXPECT_EQ(f.list().size(), 2u);
    EXPECT_EQ(f.catalog().find("1.0.9"), std::string::npos);
    fs::remove(f.releases() / "releases.json");
    EXPECT_EQ(f.list().size(), 2u);
    EXPECT_TRUE(fs::exists(f.releases() / "releases.json"));
    EXPECT_FALSE(fs::exists(f.releases() / "releases.json.part"));
}

TEST(FeedReleases, EqualVersionsGoByFileNameAndWordsComeLast) {
    Folder f;
    fs::create_directories(f.releases());
    std::vector<Release> records(3);
    // The file name alone would give 9.9.9 and put this release first. It comes last because the
    // listing keeps the version in the catalog, and a version that is not numbers sorts after
    // those that are.
    records[0].version = "a word";
    records[0].file = "ostrel-9.9.9.msi";
    records[1].version = "1.0.0";
    records[1].file = "ostrel-store-1.0.0.zip";
    records[2].version = "1.0.0";
    records[2].file = "ostrel-1.0.0.msi";
    // Size and hash are those of the file on disk, so the listing finds nothing changed and keeps
    // these records.
    for (auto& r : records) {
        f.put(r.file, "x");
        r.bytes = 1;
        r.sha256 = crypto::sha256_hex("x");
    }
    ASSERT_TRUE(write_catalog(f.releases(), records));
    EXPECT_EQ(files(f.list()), (std::vector<std::string>{"ostrel-1.0.0.msi", "ostrel-store-1.0.0.zip", "ostrel-9.9.9.msi"}));
}

TEST(FeedReleases, ABadCatalogFailsEveryListingWithItsText) {
    Folder f;
    // A good release lies beside the broken catalog, so the error shows that the listing does not
    // fall back on the folder's contents.
    f.put("ostrel-1.0.0.msi", "x");
    test::write_text(f.releases() / "releases.json", "{not json");
    auto r = read_releases(f.home(), f.clock);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with((f.releases() / "releases.json").string() + " is not a releases manifest: "))
        << r.error();
    EXPECT_EQ(set_release_notes(f.home(), "ostrel-1.0.0.msi", "n").error(), r.error());
}

TEST(FeedReleases, RemovalNotesAndRecordingKeepTheNotes) {
    Folder f;
    f.put("ostrel-1.0.0.msi", "x");
    f.put("ostrel-1.0.1.msi", "y");
    struct Case {
        std::string file;
        std::string want;
    };
    const std::vector<Case> refusals = {
        {"../ostrel-1.0.0.msi", "../ostrel-1.0.0.msi is not the name of a release file"},
        {"sub\\ostrel-1.0.0.msi", "sub\\ostrel-1.0.0.msi is not the name of a release file"},
        {"notes.txt", "notes.txt is not the name of a release file"},
        {"ostrel-2.0.0.msi", "there is no release called ostrel-2.0.0.msi"},
    };
    // The first three are refused for the name itself, even where the part after the separator is
    // a good release name; the last is well formed and fails only because no such release exists.
    for (const auto& c : refusals) EXPECT_EQ(remove_release(f.home(), c.file).error(), c.want) << c.file;

    ASSERT_TRUE(set_release_notes(f.home(), "ostrel-1.0.0.msi", "  the fix for the tray  ", f.clock));
    // Index 1 is 1.0.0, as 1.0.1 is newer and comes first. The spaces around the notes are
    // trimmed.
    EXPECT_EQ(f.list()[1].notes, "the fix for the tray");
    EXPECT_EQ(set_release_notes(f.home(), "ostrel-9.0.0.msi", "x").error(), "there is no release called ostrel-9.0.0.msi");

    // Recording the same file again from the archive keeps the operator's notes.
    Release taken;
    taken.version = "1.0.0";
    taken.file = "ostrel-1.0.0.msi";
    taken.bytes = 1;
    taken.sha256 = crypto::sha256_hex("x");
    taken.published = "2026-12-01";
    // The new record has no notes, yet the stored ones survive while the published date is taken
    // over. Its size matches the file on disk, so the listing that follows keeps it.
    ASSERT_TRUE(record_release(f.home(), taken, f.clock));
    auto listed = f.list();
    EXPECT_EQ(listed[1].notes, "the fix for the tray");
    EXPECT_EQ(listed[1].published, "2026-12-01");

    ASSERT_TRUE(remove_release(f.home(), "ostrel-1.0.1.msi"));
    EXPECT_FALSE(fs::exists(f.releases() / "ostrel-1.0.1.msi"));
    EXPECT_EQ(files(f.list()), (std::vector<std::string>{"ostrel-1.0.0.msi"}));
}

// Listings that all find the folder changed rewrite the catalog one after another: every
// one answers the whole list, and the catalog left is a whole one.
TEST(FeedReleases, ListingsSideBySideLeaveAWholeCatalog) {
    Folder f;
    // Each file has its own size, from 1000 to 1019 bytes, and there is no catalog yet, so the
    // first listings have all twenty to record.
    for (int i = 0; i < 20; ++i) f.put("ostrel-1.0." + std::to_string(i) + ".msi", std::string(1000 + i, 'x'));
    std::vector<std::thread> threads;
    std::atomic<int> whole{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // The threads only count good answers, and the checks wait until all have joined.
            auto r = read_releases(f.home(), f.clock);
            if (r && r->size() == 20) ++whole;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(whole.load(), 8);
    // Parsing the file shows that the rewrites did not mix into broken text; the count shows that
    // no record was lost.
    auto catalog = json::read<Catalog>(f.catalog());
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->releases.size(), 20u);
}

TEST(FeedReleases, ClientReleasesOnlyInTheOrderGiven) {
    std::vector<Release> rs(3);
    // The first and third records keep the default product, which counts as client. The filter
    // goes by that field, since names such as a.msi are not release names.
    rs[0].file = "a.msi";
    rs[1].file = "s.zip";
    rs[1].product = ProductKind::store;
    rs[2].file = "b.msi";
    EXPECT_EQ(files(list_client_releases(rs)), (std::vector<std::string>{"a.msi", "b.msi"}));
}

}  // namespace
}  // namespace ostrel::feed
