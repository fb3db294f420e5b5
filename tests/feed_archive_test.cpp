// The look at the release archive and the taking of releases, against an archive served by
// the test on 127.0.0.1 (HTTPS with a certificate of its own, and plain HTTP).

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "activity/chore.h"
#include "crypto/crypto.h"
#include "feed/feed.h"
#include "feed_server.h"
#include "json/json.h"
#include "notify/notifier.h"
#include "support/temp_dir.h"
#include "text/unicode.h"

namespace ostrel::feed {
namespace {

namespace fs = std::filesystem;

// A reference to the shared helper function, which makes a record from a product, version, file
// name and the file's contents. Tests that need a wrong record start from this matching one and
// spoil a single field.
constexpr auto& record_of = test::release_record;

// One test's surroundings: an archive served locally and an empty home folder for the store, both
// gone with the object. HTTPS is the default because a release is taken over nothing else.
struct World {
    explicit World(bool tls = true) : archive(tls) {}
    test::FeedServer archive;
    test::TempDir home;
    fs::path releases() const { return home / "releases"; }
    // Writes the manifest the look and fetch_catalog read. Tests that call take_release directly
    // can skip it, as they hand the record over themselves.
    void publish(const std::vector<Release>& records) {
        archive.put("releases.json", json::write_pretty(Catalog{records}));
    }
    // Home and notes folder are the same here, which is why the tests find the look's note through
    // home. The trust value lets the client accept the test server's own certificate, and the
    // clients policy is notify unless a test says otherwise.
    LookInputs inputs(text::UpdatePolicy store, text::UpdatePolicy clients = text::UpdatePolicy::notify) const {
        LookInputs in;
        in.feed = archive.base();
        in.store = store;
        in.clients = clients;
        in.home = home.path();
        in.notes_folder = home.path();
        in.trust = archive.trust();
        return in;
    }
};

TEST(FeedArchive, AddressesOfTheManifestAndTheFiles) {
    struct Case {
        std::string feed, manifest, folder;
    };
    // Surrounding spaces and extra slashes at the end are dropped before one slash is put back. A
    // feed that already names releases.json is used as the manifest address, and its folder is
    // what comes before the file name.
    for (const auto& c : std::vector<Case>{
             {"https://a.example/rel/", "https://a.example/rel/releases.json", "https://a.example/rel/"},
             {"https://a.example/rel///", "https://a.example/rel/releases.json", "https://a.example/rel/"},
             {" https://a.example/rel ", "https://a.example/rel/releases.json", "https://a.example/rel/"},
             {"https://a.example/x/releases.json", "https://a.example/x/releases.json", "https://a.example/x/"},
         }) {
        EXPECT_EQ(feed_manifest_url(c.feed), c.manifest) << c.feed;
        EXPECT_EQ(feed_folder_url(c.feed), c.folder) << c.feed;
    }
    EXPECT_EQ(release_download_url("https://a.example/rel/", "ostrel-store-0.2.23.zip"),
              "https://a.example/rel/ostrel-store-0.2.23.zip");
}

TEST(FeedArchive, TakesAReleaseCheckedAgainstTheManifest) {
    World w;
    const std::string bytes(200'000, 'z');
    w.archive.put("ostrel-store-0.2.23.zip", bytes);
    Release r = record_of(ProductKind::store, "0.2.23", "ostrel-store-0.2.23.zip", bytes);
    r.published = "2026-12-01";
    // A manifest in capitals is the same digest; the catalog keeps it in lower case.
    for (auto& ch : r.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The record's size and digest are what the download is checked against, so the file only gets
    // its final name when both agree.
    auto taken = take_release(w.archive.base(), r, w.home.path(), w.archive.trust());
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(*taken, w.releases() / "ostrel-store-0.2.23.zip");
    EXPECT_EQ(test::read_text(*taken), bytes);
    EXPECT_FALSE(fs::exists(w.releases() / "ostrel-store-0.2.23.zip.part"));
    auto listed = read_releases(w.home.path());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    // The listing gives the digest in lower case although the record came in capitals, and the
    // publishing date has been kept along with the file.
    EXPECT_EQ((*listed)[0].sha256, crypto::sha256_hex(bytes));
    EXPECT_EQ((*listed)[0].published, "2026-12-01");

    // A second take never replaces what is there. It fails with its own message, which the test
    // with two threads also relies on.
    auto again = take_release(w.archive.base(), r, w.home.path(), w.archive.trust());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "ostrel-store-0.2.23.zip is in the releases folder already");
}

TEST(FeedArchive, RefusesWhatIsNotTheFileTheManifestDescribes) {
    World w;
    const std::string bytes = "the program itself";
    w.archive.put("ostrel-store-0.2.23.zip", bytes);
    const std::string at = w.archive.base() + "ostrel-store-0.2.23.zip";
    const std::string other = crypto::sha256_hex("something else");
    struct Case {
        std::string name;
        std::uint64_t size;
        std::string sha;
        std::string error;
    };
    // The body is 18 bytes. Promising 19 reports 18, but promising 14 reports 15 and not 18:
    // reading stops at the first byte too many, so an overlong answer is not fetched to its end.
    // The digest is compared only when the size is right, and the message shows 12 digits of each.
    for (const auto& c : std::vector<Case>{
             {"one byte short", bytes.size() + 1, crypto::sha256_hex(bytes),
              at + " is " + std::to_string(bytes.size()) + " bytes, and the manifest says " +
                  std::to_string(bytes.size() + 1)},
             {"longer", bytes.size() - 4, crypto::sha256_hex(bytes),
              at + " is " + std::to_string(bytes.size() - 3) + " bytes, and the manifest says " +
                  std::to_string(bytes.size() - 4)},
             {"another digest", bytes.size(), other,
              at + " is not the file the manifest describes: its sha256 is " + crypto::sha256_hex(bytes).substr(0, 12) +
                  ", not " + other.substr(0, 12)},
         }) {
        Release r = record_of(ProductKind::store, "0.2.23", "ostrel-store-0.2.23.zip", bytes);
        r.bytes = c.size;
        r.sha256 = c.sha;
        auto taken = take_release(w.archive.base(), r, w.home.path(), w.archive.trust());
        ASSERT_FALSE(taken) << c.name;
        EXPECT_EQ(taken.error(), c.error) << c.name;
        // A refused download leaves neither the final file nor its .part, so the listing cannot
        // pick it up and a later take starts afresh.
        EXPECT_FALSE(fs::exists(w.releases() / "ostrel-store-0.2.23.zip")) << c.name;
        EXPECT_FALSE(fs::exists(w.releases() / "ostrel-store-0.2.23.zip.part")) << c.name;
    }
    // This record is well formed but the archive has no such file, so the error is the server's
    // status with the full address.
    Release missing = record_of(ProductKind::store, "0.2.24", "ostrel-store-0.2.24.zip", bytes);
    auto gone = take_release(w.archive.base(), missing, w.home.path(), w.archive.trust());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), w.archive.base() + "ostrel-store-0.2.24.zip answered 404");
}

TEST(FeedArchive, RefusesABadRecordBeforeAskingTheArchive) {
    World w;
    Release r = record_of(ProductKind::store, "0.2.23", "ostrel-store-0.2.23.zip", "x");
    Release folder = r;
    // A name with a path in it would be written outside the releases folder, so it is turned down
    // as no release file name.
    folder.file = "../ostrel-store-0.2.23.zip";
    Release text = r;
    text.file = "notes.txt";
    Release short_sha = r;
    // One digit short, 63 instead of 64, and below the right length with one letter that is not
    // hex: both count as having no digest at all.
    short_sha.sha256.pop_back();
    Release not_hex = r;
    not_hex.sha256[0] = 'g';
    for (const auto& [bad, error] : std::vector<std::pair<Release, std::string>>{
             {folder, "../ostrel-store-0.2.23.zip is not the name of a release file"},
             {text, "notes.txt is not the name of a release file"},
             {short_sha, "the archive gives no sha256 for ostrel-store-0.2.23.zip to check it against"},
             {not_hex, "the archive gives no sha256 for ostrel-store-0.2.23.zip to check it against"},
         }) {
        auto taken = take_release(w.archive.base(), bad, w.home.path(), w.archive.trust());
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error(), error);
    }
    // The names and digests are judged before any connection is made, so the server has not seen a
    // single request.
    EXPECT_TRUE(w.archive.asked().empty());
}

TEST(FeedArchive, TwoTakesOfOneReleaseAtOnceLeaveOneWholeFile) {
    World w;
    // A body this large gives the two takes more time to overlap. The checks hold even if one ends
    // before the other starts, since the later one then finds the file in place.
    const std::string bytes(3'000'000, 'q');
    w.archive.put("ostrel-1.0.21.msi", bytes);
    Release r = record_of(ProductKind::client, "1.0.21", "ostrel-1.0.21.msi", bytes);
    // Both slots start out as an error that matches no expected text, so a take that never ran
    // would fail the test. Each thread writes only its own slot, and the vector does not grow, so
    // no lock is needed.
    std::vector<Worded<fs::path>> outcomes(2, tl::unexpected(std::string("not run")));
    std::vector<std::thread> takes;
    for (int i = 0; i < 2; ++i)
        takes.emplace_back([&, i] { outcomes[i] = take_release(w.archive.base(), r, w.home.path(), w.archive.trust()); });
    // The outcomes may be read only after both threads have ended.
    for (auto& t : takes) t.join();
    int taken = 0;
    for (const auto& o : outcomes) {
        if (o) {
            ++taken;
        } else {
            EXPECT_EQ(o.error(), "ostrel-1.0.21.msi is in the releases folder already");
        }
    }
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(test::read_text(w.releases() / "ostrel-1.0.21.msi"), bytes);
    EXPECT_FALSE(fs::exists(w.releases() / "ostrel-1.0.21.msi.part"));
}

TEST(FeedArchive, TheLookTakesWhatThePolicySaysAndTells) {
    World w;
    const std::string store = "store program";
    const std::string client = "client package";
    w.archive.put("ostrel-store-0.2.23.zip", store);
    w.archive.put("ostrel-1.0.21.msi", client);
    Release s = record_of(ProductKind::store, "0.2.23", "ostrel-store-0.2.23.zip", store);
    s.published = "2026-12-01";
    Release c = record_of(ProductKind::client, "1.0.21", "ostrel-1.0.21.msi", client);
    w.publish({s, c});

    // With fetch for the store and notify for the clients, the look downloads the store's file and
    // merely reports the client's.
    std::string said = look_at_feed(w.inputs(text::UpdatePolicy::fetch, text::UpdatePolicy::notify));
    // The sentence lists the store's release, then the client's, then what was taken. The same
    // text goes into the chore note.
    EXPECT_EQ(said,
              "Ostrel Store 0.2.23 is newer than this store (0.2.22); Ostrel 1.0.21 is there, and the releases folder "
              "holds no Ostrel at all; took ostrel-store-0.2.23.zip into the releases folder");
    EXPECT_TRUE(fs::exists(w.releases() / "ostrel-store-0.2.23.zip"));
    EXPECT_FALSE(fs::exists(w.releases() / "ostrel-1.0.21.msi"));

    // offered.json: the manifest's records unchanged, two-space JSON without a final line end.
    const std::string offered = test::read_text(w.releases() / "offered.json");
    EXPECT_TRUE(offered.starts_with("{\n  \"from\": \"" + w.archive.base() + "\",\n  \"at\": ")) << offered;
    EXPECT_NE(offered.back(), '\n');
    auto read = read_offered(w.home.path());
    ASSERT_TRUE(read);
    // Both records are kept in offered.json, including the one just taken, in the manifest's
    // order.
    EXPECT_EQ(read->releases, (std::vector<Release>{s, c}));

    auto note = read_chore_note(w.home.path(), "feed");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->said, said);
    EXPECT_FALSE(note->problem);
    // A look without trouble holds for a day: at 86,399 seconds the next is not yet due, at 86,400
    // it is.
    EXPECT_FALSE(feed_look_due(w.home.path(), note->when + 86'399));
    EXPECT_TRUE(feed_look_due(w.home.path(), note->when + 86'400));

    auto recent = notify::recent_notifications();
    // The list may also hold entries from tests run earlier in the same process, so only a minimum
    // is asked for. The newest comes first: the client was announced last and is at 0, the store
    // at 1.
    ASSERT_GE(recent.size(), 2u);
    EXPECT_EQ(recent[1].title, "ostrel-store-0.2.23.zip");
    EXPECT_EQ(recent[1].detail,
              "Ostrel Store 0.2.23, published 2026-12-01, is at the archive, and this store is 0.2.22.  It has been "
              "taken into the releases folder, and the Updates page offers to update the store to it.");
    EXPECT_EQ(recent[0].title, "ostrel-1.0.21.msi");
    EXPECT_EQ(recent[0].detail,
              "Ostrel 1.0.21 is at the archive, and the releases folder holds no Ostrel.  Nothing is taken by itself: "
              "download ostrel-1.0.21.msi on the Maintenance page, or put it there from " +
                  w.archive.base() + " yourself, and the Computers page offers it to every computer that is behind.");

    // The next look finds the store release in the folder and offers it no more.
    EXPECT_EQ(look_at_feed(w.inputs(text::UpdatePolicy::fetch)),
              "Ostrel 1.0.21 is there, and the releases folder holds no Ostrel at all");
}

TEST(FeedArchive, APlainHttpFeedTakesNothingByItself) {
    World w(false);
    const std::string store = "store program";
    w.archive.put("ostrel-store-0.2.23.zip", store);
    w.publish({record_of(ProductKind::store, "0.2.23", "ostrel-store-0.2.23.zip", store)});
    // Even apply, which would go further than fetch, is held back by the scheme: the summary
    // reports the newer version and says nothing of taking it.
    std::string said = look_at_feed(w.inputs(text::UpdatePolicy::apply));
    EXPECT_EQ(said, "Ostrel Store 0.2.23 is newer than this store (0.2.22)");
    EXPECT_FALSE(fs::exists(w.releases() / "ostrel-store-0.2.23.zip"));
    auto recent = notify::recent_notifications();
    ASSERT_FALSE(recent.empty());
    EXPECT_TRUE(recent[0].detail.find("  Nothing is taken by itself: download ostrel-store-0.2.23.zip") !=
                std::string::npos)
        << recent[0].detail;
    // Nor when asked: over plain HTTP nothing vouches for the file, and the archive is not asked for it.
    auto taken = take_release(w.archive.base(), record_of(ProductKind::store, "0.2.23", "ostrel-store-0.2.23.zip", store),
                              w.home.path());
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "the feed " + w.archive.base() +
                                 " is plain HTTP, and a release is taken from an archive only over HTTPS: over plain "
                                 "HTTP nothing vouches for the file, as its SHA-256 comes the same way.  Name an HTTPS "
                                 "feed, or put the file in the releases folder yourself");
    // The manifest is the only thing ever requested, which shows that both the look and the direct
    // take stop before asking for the file.
    for (const auto& asked : w.archive.asked()) EXPECT_EQ(asked, "/releases.json");
    EXPECT_FALSE(fs::exists(w.releases() / "ostrel-store-0.2.23.zip"));
    EXPECT_FALSE(fs::exists(w.releases() / "ostrel-store-0.2.23.zip.part"));
}

TEST(FeedArchive, ATroubledLookIsTriedAgainInAnHour) {
    World w;
    const std::string manifest = w.archive.base() + "releases.json";
    struct Case {
        std::string body;  // empty: no manifest at all
        std::string said;
    };
    for (const auto& c : std::vector<Case>{
             {"", manifest + " answered 404"},
             {"{\"releases\": [{\"product\": \"Ostrel-Store\", \"version\": \"1.0.0\", \"file\": \"a\", \"bytes\": 1, "
              "\"sha256\": \"x\"}]}",
              manifest + " is not a releases manifest: "},
         }) {
        // The error code keeps remove from throwing if it fails; having no manifest there on the
        // first pass is fine.
        std::error_code ec;
        fs::remove(w.archive.dir / "files" / "releases.json", ec);
        if (!c.body.empty()) w.archive.put("releases.json", c.body);
        std::string said = look_at_feed(w.inputs(text::UpdatePolicy::fetch));
        // Only the beginning is compared, because the second message goes on with the reason the
        // manifest was not accepted.
        EXPECT_TRUE(said.starts_with(c.said)) << said;
        auto note = read_chore_note(w.home.path(), "feed");
        ASSERT_TRUE(note);
        EXPECT_TRUE(note->problem);
        EXPECT_EQ(note->said, said);
        // After trouble the wait is an hour and not a day, decided by the problem flag in the
        // note.
        EXPECT_FALSE(feed_look_due(w.home.path(), note->when + 3'599));
        EXPECT_TRUE(feed_look_due(w.home.path(), note->when + 3'600));
    }
    // Neither failed look may leave a list of offers behind.
    EXPECT_FALSE(fs::exists(w.releases() / "offered.json"));

    LookInputs blank = w.inputs(text::UpdatePolicy::fetch);
    blank.feed.reset();
    test::TempDir elsewhere;
    // Home already holds a feed note from the looks above, so the check that a blank feed writes
    // none needs a folder of its own.
    blank.notes_folder = elsewhere.path();
    EXPECT_EQ(look_at_feed(blank), "this store never looks at the archive: the feed is blank");
    EXPECT_FALSE(read_chore_note(elsewhere.path(), "feed"));
    // With no note to count from, a look is due at any time, even at 0.
    EXPECT_TRUE(feed_look_due(elsewhere.path(), 0));
}

TEST(FeedArchive, AFailedTakeMakesTheLookTroubled) {
    World w;
    Release s = record_of(ProductKind::store, "0.2.23", "ostrel-store-0.2.23.zip", "promised");
    // The manifest promises 8 bytes and the server delivers 9, so the take fails on size after the
    // look itself has gone well.
    w.archive.put("ostrel-store-0.2.23.zip", "delivered");
    w.publish({s});
    std::string said = look_at_feed(w.inputs(text::UpdatePolicy::fetch));
    // The news of the newer version is still told first, and the failure follows in the same
    // sentence.
    EXPECT_TRUE(said.starts_with("Ostrel Store 0.2.23 is newer than this store (0.2.22); could not take "
                                 "ostrel-store-0.2.23.zip: "))
        << said;
    auto note = read_chore_note(w.home.path(), "feed");
    ASSERT_TRUE(note);
    // A failed take marks the note as a problem just as a missing manifest does, which brings the
    // next look forward to an hour.
    EXPECT_TRUE(note->problem);
    auto recent = notify::recent_notifications();
    ASSERT_FALSE(recent.empty());
    EXPECT_TRUE(recent[0].detail.find("Taking it into the releases folder failed - ") != std::string::npos);
}

TEST(FeedArchive, FollowsARedirectToTheManifest) {
    World w;
    w.publish({});
    // The server sends this address on to the real manifest. The requests recorded below show both
    // steps in order, and an empty list of releases is a valid catalog.
    auto catalog = fetch_catalog(w.archive.base() + "moved/", w.archive.trust());
    ASSERT_TRUE(catalog) << catalog.error();
    EXPECT_TRUE(catalog->releases.empty());
    EXPECT_EQ(w.archive.asked(), (std::vector<std::string>{"/moved/releases.json", "/releases.json"}));
}

TEST(FeedArchive, WhatIsOffered) {
    // Sets only the product, version and file name; deciding what to offer needs neither size nor
    // digest, and nothing is downloaded here.
    auto rel = [](ProductKind k, std::string v, std::string file) {
        Release r;
        r.product = k;
        r.version = std::move(v);
        r.file = std::move(file);
        return r;
    };
    Release s = rel(ProductKind::store, "0.2.23", "ostrel-store-0.2.23.zip");
    s.oldest_client = "1.0.19";
    Release c = rel(ProductKind::client, "1.0.21", "ostrel-1.0.21.msi");
    c.oldest_store = "0.2.23";
    // One computer of unknown version, one too old and one new enough. Against an oldest client of
    // 1.0.19 the note counts 2, so an unknown version is treated as too old.
    const std::vector<std::optional<std::string>> versions = {std::nullopt, "1.0.18", "1.0.20"};

    // The notes warn but do not withhold: both releases are offered although this store, 0.2.22,
    // is older than the client release asks for.
    FeedOffer offer = releases_offered({s, c}, {}, "0.2.22", versions);
    ASSERT_TRUE(offer.store);
    ASSERT_TRUE(offer.client);
    EXPECT_EQ(offer.notes,
              (std::vector<std::string>{
                  "Ostrel Store 0.2.23 serves Ostrel 1.0.19 and newer, and would turn away 2 computers on this store "
                  "running something older - update them first",
                  "Ostrel 1.0.21 needs a store of 0.2.23 or newer, and this store is 0.2.22 - update the store first"}));
    // Picks the notes that begin with the given release name, and returns them ready to append to
    // a sentence: two spaces in front, a full stop behind. With no match the text is empty.
    EXPECT_EQ(offer_notes_text(offer.notes, "Ostrel Store 0.2.23"),
              "  Ostrel Store 0.2.23 serves Ostrel 1.0.19 and newer, and would turn away 2 computers on this store "
              "running something older - update them first.");
    EXPECT_EQ(offer_notes_text(offer.notes, "Ostrel 9"), "");

    // The running version, a file already in the folder, and a folder whose clients do not read.
    EXPECT_FALSE(releases_offered({rel(ProductKind::store, "0.2.22", "ostrel-store-0.2.22.zip")}, {}, "0.2.22", {}).store);
    // The version is newer, but its file is already in the folder, so there is nothing left to
    // offer.
    EXPECT_FALSE(releases_offered({s}, {s}, "0.2.22", {}).store);
    auto unreadable = rel(ProductKind::client, "one", "ostrel-one.msi");
    // The folder's only client has the version "one", which cannot be compared with 1.0.21, so no
    // client is offered at all. An empty folder, as above, does get the offer.
    EXPECT_FALSE(releases_offered({c}, {unreadable}, "0.2.22", {}).client);
    auto older = rel(ProductKind::client, "1.0.20", "ostrel-1.0.20.msi");
    // The store is now at 0.2.23, exactly the oldest the client accepts, so the warning is gone.
    FeedOffer newer = releases_offered({c}, {older}, "0.2.23", {});
    ASSERT_TRUE(newer.client);
    EXPECT_TRUE(newer.notes.empty());
    EXPECT_EQ(feed_look_summary(newer, "0.2.23", {older}), "Ostrel 1.0.21 is newer than the 1.0.20 in the releases folder");
    EXPECT_EQ(feed_look_summary(FeedOffer{}, "0.2.22", {}), "nothing newer than what is here: this store is 0.2.22");
    // The client's version is mentioned only when the folder holds one; the line above, with an
    // empty folder, ends at the store's.
    EXPECT_EQ(feed_look_summary(FeedOffer{}, "0.2.22", {older}),
              "nothing newer than what is here: this store is 0.2.22, Ostrel 1.0.20 in the folder");
}

}  // namespace
}  // namespace ostrel::feed
