// The limits of the archive's client, against a real HTTPS peer that sends a byte at a time:
// a download and a manifest read give up, saying which limit stopped them, and leave nothing
// in the releases folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "crypto/crypto.h"
#include "feed/feed.h"
#include "support/temp_dir.h"
#include "feed_server.h"
#include "support/trickle_server.h"

namespace ostrel::feed {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a manifest read and a release download against servers that are too slow or redirect, and
// checks how each fails. The release record made here claims 100,000,000 bytes, which at ten bytes
// a second would take about 116 days, so a slow download can only end by a limit. Its hash is of
// unrelated text, which does no harm because the body never arrives whole. The other tests check
// that a redirect from HTTPS to plain HTTP fails the download, and that both built-in sets of
// limits are really set.
Release store_release() {
    Release r;
    r.product = ProductKind::store;
    r.version = "0.2.23";
    r.file = "ostrel-store-0.2.23.zip";
    r.bytes = 100'000'000;
    r.sha256 = crypto::sha256_hex("whatever");
    return r;
}

TEST(FeedLimits, ASlowArchiveIsGivenUpOnWithTheLimitNamed) {
    test::TrickleServer archive(100ms);  // ten bytes a second
    // Each set leaves one limit at 0s, so the message can name only the other. Here ten bytes a
    // second stays under 100 for two seconds; in too_long the same trickle meets a least rate of
    // 1, and the whole time of two seconds runs out instead.
    const GetLimits too_slow{5s, 2s, 0s, 100};
    const GetLimits too_long{5s, 0s, 2s, 1};
    struct Case {
        std::string name;
        bool manifest;
        GetLimits limits;
        std::string said;
    };
    for (const auto& c : std::vector<Case>{
             {"a download below the least rate", false, too_slow,
              "could not be read: it was stopped: less than 100 bytes a second came for 2 seconds, with "},
             {"a download past its whole time", false, too_long,
              "could not be read: it was stopped after 2 seconds, the most it may take, with "},
             {"a manifest below the least rate", true, too_slow,
              "could not be read: it was stopped: less than 100 bytes a second came for 2 seconds, with "},
             {"a manifest past its whole time", true, too_long,
              "could not be read: it was stopped after 2 seconds, the most it may take, with "},
         }) {
        test::TempDir home;
        const auto started = std::chrono::steady_clock::now();
        std::string error;
        if (c.manifest) {
            auto read = fetch_catalog(archive.base(), archive.trust(), c.limits);
            ASSERT_FALSE(read) << c.name;
            error = read.error();
        } else {
            auto taken = take_release(archive.base(), store_release(), home.path(), archive.trust(), c.limits);
            ASSERT_FALSE(taken) << c.name;
            error = taken.error();
            // Neither the final name nor the .part name may remain after a stopped download.
            EXPECT_FALSE(fs::exists(home / "releases" / "ostrel-store-0.2.23.zip")) << c.name;
            EXPECT_FALSE(fs::exists(home / "releases" / "ostrel-store-0.2.23.zip.part")) << c.name;
        }
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_NE(error.find(c.said), std::string::npos) << c.name << ": " << error;
        EXPECT_LT(took, 10s) << c.name;
    }
}

TEST(FeedLimits, AnHttpsArchiveIsNeverFollowedToPlainHttp) {
    test::FeedServer archive(true);
    test::FeedServer plain(false);
    // The record is made from these same bytes, so size and hash would match if the redirect were
    // followed; the failure can then only come from refusing it.
    const std::string bytes = "#!/bin/sh\necho 'ostrel-store 99.0.2'\n";
    plain.put("ostrel-store-0.2.23.zip", bytes);
    archive.send_away_to(plain.base());
    test::TempDir home;
    auto taken = take_release(archive.base() + "away/", test::release_record(ProductKind::store, "0.2.23",
                                                                             "ostrel-store-0.2.23.zip", bytes),
                              home.path(), archive.trust());
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().starts_with(archive.base() + "away/ostrel-store-0.2.23.zip could not be read: "))
        << taken.error();
    // The server notes a path before it answers, so an empty list shows that no request arrived,
    // not merely that its answer was dropped.
    EXPECT_TRUE(plain.asked().empty());
    EXPECT_FALSE(fs::exists(home / "releases" / "ostrel-store-0.2.23.zip"));
}

TEST(FeedLimits, EveryReadOfTheArchiveHasAWholeLimitAndALeastRate) {
    // A trickle of two bytes a second is below both rates, and neither read may last for ever.
    for (const GetLimits& l : {kManifestLimits, kDownloadLimits}) {
        EXPECT_GT(l.whole.count(), 0);
        EXPECT_GT(l.silence.count(), 0);
        EXPECT_GT(l.least_rate, 2);
    }
}

}  // namespace
}  // namespace ostrel::feed
