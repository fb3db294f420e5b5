/*
 * Covers version numbers, the JSON of releases and their lists, and the helpers that sort and pick
 * releases. Versions stay plain text inside a Release and are parsed only when compared, so a
 * record with an unreadable version still reads, and the helpers need a rule for where it ranks.
 * The JSON tests fix which members are required, which have defaults and which are left out on
 * writing.
 */
#include "records/release.h"
#include "records/version.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// Blanks round the whole text are dropped, then the parts between dots are read as 32-bit numbers,
// each with an optional plus and any leading zeros. Two parts are the least; a missing third
// counts as 0, and what follows the third is not looked at, so "1.2.3.x" reads as 1.2.3. A part
// that is there but empty, as in "1.0.", refuses the whole text.
TEST(ParseVersion, Cases) {
    struct Case {
        std::string_view text;
        std::optional<Version> want;
    };
    const Case cases[] = {
        {"1.0.19", Version{1, 0, 19}},
        {"+1.0.19", Version{1, 0, 19}},
        {"01.000.019", Version{1, 0, 19}},
        {"1.0", Version{1, 0, 0}},
        {"1.0.19.5", Version{1, 0, 19}},
        {"1.2.3.x", Version{1, 2, 3}},
        {"+1.+2.+3", Version{1, 2, 3}},
        {"  0.2.22\t", Version{0, 2, 22}},
        {"4294967295.0", Version{4294967295u, 0, 0}},
        {"0000000001.2", Version{1, 2, 0}},
        {"4294967296.0", std::nullopt},
        {"1", std::nullopt},
        {"1.", std::nullopt},
        {"1.0.", std::nullopt},
        {".1.2", std::nullopt},
        {"1..2", std::nullopt},
        {"v1.0.19", std::nullopt},
        {"1.0.19-beta", std::nullopt},
        {"1.2.-3", std::nullopt},
        {"1.+.3", std::nullopt},
        {"1. 2.3", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
}

// Comparison goes by the parsed numbers, so 1.10.0 is newer than 1.9.9 although it sorts lower as
// text, and 1.2 equals 1.2.0. If a side cannot be parsed, both functions answer false: even "abc"
// is not the same version as "abc".
TEST(CompareVersions, NewerAndSame) {
    EXPECT_FALSE(is_newer_version("1.2", "1.2.0"));
    EXPECT_FALSE(is_newer_version("1.2.0.9", "1.2.0"));
    EXPECT_TRUE(is_newer_version("1.10.0", "1.9.9"));
    EXPECT_FALSE(is_newer_version("2.0", "word"));
    EXPECT_TRUE(same_version("1.0.19", "1.0.19.7"));
    EXPECT_TRUE(same_version("1.0.19", " 01.0.19 "));
    EXPECT_TRUE(same_version("1.2", "1.2.0"));
    EXPECT_FALSE(same_version("1.0.19", "v1.0.19"));
    EXPECT_FALSE(same_version("abc", "abc"));
}

// Sets only what ordering and lookup need; sizes, hashes and notes keep their defaults.
Release rel(ProductKind kind, std::string version, std::string file) {
    Release r;
    r.product = kind;
    r.version = std::move(version);
    r.file = std::move(file);
    return r;
}

// The four members left out when unset are published, oldest_client, oldest_store and data_format.
// "seen" and "notes" also have defaults but are written even at 0 and "", so the two kinds must
// not be treated alike. The product "ostrel" stands for ProductKind::client.
TEST(ReleaseRecord, MinimalReadsWithDefaultsAndWritesBackWithoutTheUnsetFour) {
    auto r = json::read<Release>(
        R"({"product":"ostrel","version":"1.0.19","file":"ostrel-1.0.19.msi","bytes":5,"sha256":"ab","extra":{"x":[1,{"y":null}]}})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->product, ProductKind::client);
    EXPECT_EQ(r->seen, 0u);
    EXPECT_EQ(r->notes, "");
    EXPECT_EQ(r->data_format, 0u);
    EXPECT_EQ(json::write(*r),
              R"({"product":"ostrel","version":"1.0.19","file":"ostrel-1.0.19.msi","bytes":5,"sha256":"ab","seen":0,"notes":""})");

    Release full = rel(ProductKind::store, "0.2.22", "ostrel-store-0.2.22.zip");
    full.published = "2025-01-02";
    full.oldest_client = "1.0.19";
    full.oldest_store = "0.2.0";
    full.data_format = 1;
    EXPECT_EQ(json::write_pretty(full),
              "{\n  \"product\": \"ostrel-store\",\n  \"version\": \"0.2.22\",\n"
              "  \"file\": \"ostrel-store-0.2.22.zip\",\n  \"bytes\": 0,\n  \"sha256\": \"\",\n"
              "  \"seen\": 0,\n  \"notes\": \"\",\n  \"published\": \"2025-01-02\",\n"
              "  \"oldest_client\": \"1.0.19\",\n  \"oldest_store\": \"0.2.0\",\n  \"data_format\": 1\n}");
    EXPECT_EQ(json::read<Release>(json::write(full)).value(), full);

    // Read with empty texts and a 0: written back without them.
    auto empty = json::read<Release>(
        R"({"product":"ostrel-store","version":"1","file":"f","bytes":1,"sha256":"s","published":"","data_format":0})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(json::write(*empty),
              R"({"product":"ostrel-store","version":"1","file":"f","bytes":1,"sha256":"s","seen":0,"notes":""})");
}

// Each text breaks one rule: the exact product words, the range and whole-number form of the
// numbers, no null for a text, no missing hash, no repeated member. The version "1" is not among
// the faults, since the record takes any text there.
TEST(ReleaseRecord, Refusals) {
    const char* refused[] = {
        R"({"product":"Ostrel","version":"1","file":"f","bytes":1,"sha256":"s"})",
        R"({"product":"store","version":"1","file":"f","bytes":1,"sha256":"s"})",
        R"({"product":"ostrel","version":"1","file":"f","bytes":1,"sha256":"s","data_format":4294967296})",
        R"({"product":"ostrel","version":"1","file":"f","bytes":-1,"sha256":"s"})",
        R"({"product":"ostrel","version":"1","file":"f","bytes":1.0,"sha256":"s"})",
        R"({"product":"ostrel","version":null,"file":"f","bytes":1,"sha256":"s"})",
        R"({"product":"ostrel","version":"1","file":"f","bytes":1})",
        R"({"product":"ostrel","product":"ostrel","version":"1","file":"f","bytes":1,"sha256":"s"})",
        R"(["ostrel","1.0","f",5])",
        R"("ostrel")",
    };
    for (const char* text : refused) EXPECT_FALSE(json::read<Release>(text)) << text;
    auto r = json::read<Release>(R"({"product":"Ostrel","version":"1","file":"f","bytes":1,"sha256":"s"})");
    EXPECT_EQ(r.error().message, "unknown variant `Ostrel`, expected `ostrel` or `ostrel-store`");
    auto missing = json::read<Release>(R"({"product":"ostrel","version":"1","file":"f","bytes":1})");
    EXPECT_EQ(missing.error().message, "missing field `sha256`");

    // Five values in order are enough, as the members after the hash have defaults; the four-value
    // array above stops short of the hash and is refused.
    auto array = json::read<Release>(R"(["ostrel","1.0","f",5,"ab"])");
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(*array, [] {
        Release r = rel(ProductKind::client, "1.0", "f");
        r.bytes = 5;
        r.sha256 = "ab";
        return r;
    }());
}

TEST(CatalogOfferedPending, ReadAndWrite) {
    EXPECT_EQ(json::read<Catalog>(R"({"releases":[]})").value(), Catalog{});
    EXPECT_EQ(json::read<Catalog>("{}").value(), Catalog{});
    // An absent list means an empty one, but an explicit null is not taken for a list.
    EXPECT_FALSE(json::read<Catalog>(R"({"releases":null})"));
    EXPECT_EQ(json::write_pretty(Catalog{}), "{\n  \"releases\": []\n}");

    auto offered = json::read<Offered>(R"({"from":"https://example.com/releases.json","at":7,"note":[1]})");
    ASSERT_TRUE(offered);
    EXPECT_TRUE(offered->releases.empty());
    EXPECT_EQ(json::write(*offered), R"({"from":"https://example.com/releases.json","at":7,"releases":[]})");
    // "releases" may be missing from an Offered, "at" may not.
    EXPECT_FALSE(json::read<Offered>(R"({"from":"x"})"));

    // The literal is in the writer's own compact form and member order, so it serves both as input
    // and as expected output. Then each of the four members is left out in turn, and none of them
    // has a default.
    const char* pending = R"({"from":"0.2.21","to":"0.2.22","file":"s.zip","at":9})";
    auto p = json::read<Pending>(pending);
    ASSERT_TRUE(p);
    EXPECT_EQ(json::write(*p), pending);
    for (const char* partial : {R"({"to":"b","file":"f","at":1})", R"({"from":"a","file":"f","at":1})",
                                R"({"from":"a","to":"b","at":1})", R"({"from":"a","to":"b","file":"f"})"})
        EXPECT_FALSE(json::read<Pending>(partial)) << partial;
}

TEST(ReleaseHelpers, OrderNewestAndNeeds) {
    std::vector<Release> list = {rel(ProductKind::client, "1.9.9", "b"), rel(ProductKind::client, "word", "a"),
                                 rel(ProductKind::store, "2.0.0", "z"), rel(ProductKind::client, "1.0.0", "y"),
                                 rel(ProductKind::client, "1.0.0", "x")};
    sort_releases(list);
    std::vector<std::string> files;
    for (const auto& r : list) files.push_back(r.file);
    // By version this is 2.0.0, 1.9.9, 1.0.0, 1.0.0 and "word". The two equal versions are settled
    // by file name, x before y, and the version that cannot be parsed comes last.
    EXPECT_EQ(files, (std::vector<std::string>{"z", "b", "x", "y", "a"}));

    std::vector<Release> same = {rel(ProductKind::client, "1.0", "first"), rel(ProductKind::client, "1.0.0", "second"),
                                 rel(ProductKind::store, "9.0", "store")};
    // 1.0 and 1.0.0 are equal, and on a tie the later entry wins. The store's 9.0 is higher but of
    // the other kind.
    EXPECT_EQ(newest_release_of_kind(same, ProductKind::client)->file, "second");
    std::vector<Release> unreadable = {rel(ProductKind::client, "x", "one"), rel(ProductKind::client, "y", "two")};
    // With no readable version at all, the last entry of the kind is still returned; nullptr means
    // that the kind has no entry.
    EXPECT_EQ(newest_release_of_kind(unreadable, ProductKind::client)->file, "two");
    EXPECT_EQ(newest_release_of_kind(unreadable, ProductKind::store), nullptr);
    // A readable version beats an unreadable one even when the unreadable one comes later.
    std::vector<Release> mixed = {rel(ProductKind::client, "1.0", "good"), rel(ProductKind::client, "x", "bad")};
    EXPECT_EQ(newest_release_of_kind(mixed, ProductKind::client)->file, "good");

    EXPECT_EQ(release_by_file(same, "second")->version, "1.0.0");
    EXPECT_EQ(release_by_file(same, "Second"), nullptr);

    Release r = rel(ProductKind::store, "0.2.22", "s");
    // Only the needs that are set become phrases, joined by semicolons, so a release without any
    // gives an empty text.
    EXPECT_EQ(release_needs_text(r), "");
    r.oldest_client = "1.0.19";
    r.oldest_store = "0.2.0";
    r.data_format = 1;
    EXPECT_EQ(release_needs_text(r), "serves Ostrel 1.0.19 and newer; needs a store of 0.2.0 or newer; data format 1");

    ManualClock clock(1000);
    // At clock 1000 a stamp of 400 is 600 seconds old. A stamp in the future, one that is no
    // number, and a clock before 1970 each give 0, since the result is unsigned and a negative age
    // would wrap to a huge one.
    EXPECT_EQ(seconds_since("400", clock), 600u);
    EXPECT_EQ(seconds_since("2000", clock), 0u);
    EXPECT_EQ(seconds_since("soon", clock), 0u);
    clock.set(-5);
    EXPECT_EQ(seconds_since("0", clock), 0u);
}

}  // namespace
}  // namespace ostrel
