// Releases and client updates through a real listener and libcurl: the list, the download
// with its SHA-256, the names refused, and an update's life from wanted to done or failed.

#include "api_rest_listener.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "json/json.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The registry's answer has two layers: whether the lookup worked, and whether the device has an
// update row. A failed lookup fails the test here and then comes back as no row, so a caller that
// uses -> on the result must have offered the device an update first.
std::optional<DeviceUpdateRow> update_of(RestStore& w, const std::string& device) {
    auto row = w.state->registry->device_update_of(device);
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
}

// Creates the folder on demand, because a test may start without one. create_directories accepts a
// folder that is already there, so a test can put several files in a row.
void put(RestStore& w, const std::string& name, const std::string& bytes) {
    fs::create_directories(w.releases());
    write_text(w.releases() / name, bytes);
}

TEST(ApiRestReleases, AnEmptyOrMissingFolderListsNothing) {
    RestStore w;
    // The whole body is compared, so the order of the members and the explicit null are part of
    // what is checked. The same text is expected before the folder exists and once it exists
    // empty.
    const std::string want = R"({"newest":null,"releases":[],"clients_may_self_update":false,"oldest_client":"1.0.19"})";
    EXPECT_EQ(w.request("GET", "/v1/releases", w.ann()).body, want);
    fs::create_directories(w.releases());
    EXPECT_EQ(w.request("GET", "/v1/releases", w.ann()).body, want);
    // The folder exists by now, so this is the answer for a well-formed name that is not in it.
    EXPECT_EQ(w.request("GET", "/v1/releases/ostrel-1.0.20.msi", w.ann()).body,
              "there is no release called ostrel-1.0.20.msi here");

    // A catalog that does not read is the operator's to mend: 500 with its text.
    write_text(w.releases() / "releases.json", "{");
    auto bad = w.request("GET", "/v1/releases", w.ann());
    EXPECT_EQ(bad.status, 500);
    // Only the start is compared: the path and the fixed words. The parser's own explanation
    // follows them and is left free to change.
    EXPECT_TRUE(bad.body.starts_with((w.releases() / "releases.json").string() + " is not a releases manifest: "))
        << bad.body;

    // The setting is read from the store's options, so a second store is needed to see the flag
    // turned on.
    RestStore open({.clients_may_self_update = true});
    EXPECT_NE(open.request("GET", "/v1/releases", open.ann()).body.find(R"("clients_may_self_update":true)"),
              std::string::npos);
}

TEST(ApiRestReleases, TheListAndADownloadWhoseHashIsTheFiles) {
    RestStore w;
    LogCatcher log;
    std::string big;
    // The numbers keep rising (0, 7919, 15838 and so on), so a block lost, repeated or swapped
    // during the download would change the body. The loop stops at the first size of 100,000 bytes
    // or more, with the products near 89 million and well inside an int.
    for (int i = 0; big.size() < 100'000; ++i) big += std::to_string(i * 7919) + ",";
    // The versions 1.0.9 and 1.0.20 are chosen because text order and version order disagree: as
    // text, "1.0.9" is the greater. The listing below must put 1.0.20 first, which needs the parts
    // compared as numbers.
    put(w, "ostrel-1.0.9.msi", "nine");
    put(w, "ostrel-1.0.20.msi", big);
    put(w, "ostrel-store-0.2.23.zip", "store");
    put(w, "secret.txt", "not served");

    // Version 1.0.1 is below the oldest_client of 1.0.19 that the listing itself reports, and the
    // list must still be answered.
    auto listed = w.request("GET", "/v1/releases", w.as_computer(w.ann_credential, "1.0.1"));
    ASSERT_EQ(listed.status, 200) << listed.body;
    auto v = json::read<json::Value>(listed.body);
    ASSERT_TRUE(v);
    const auto* releases = v->find("releases")->as_array();
    // Four files were put in the folder and two are listed: the store's own zip and secret.txt are
    // left out. The assertion stops the test before the indexing below could run past the end.
    ASSERT_EQ(releases->size(), 2u);
    EXPECT_EQ(*(*releases)[0].find("file")->as_string(), "ostrel-1.0.20.msi");
    EXPECT_EQ(*(*releases)[1].find("file")->as_string(), "ostrel-1.0.9.msi");
    EXPECT_EQ(*v->find("newest")->find("version")->as_string(), "1.0.20");
    EXPECT_EQ(*(*releases)[0].find("product")->as_string(), "ostrel");
    EXPECT_EQ(listed.body.find("ostrel-store-0.2.23.zip"), std::string::npos);

    // Downloaded by a client older than the floor, too: the header is the file's own hash.
    auto got = w.request("GET", "/v1/releases/ostrel-1.0.20.msi", w.as_computer(w.ann_credential, "1.0.1"));
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.body, big);
    // The expected hash is taken from the file read back from disk, so the header is held to what
    // the folder really contains and not to the string in memory.
    EXPECT_EQ(got.header("x-ostrel-sha256"), crypto::sha256_hex(read_text(w.releases() / "ostrel-1.0.20.msi")));
    EXPECT_EQ(got.header("content-length"), std::to_string(big.size()));
    EXPECT_EQ(got.header("content-type"), "application/octet-stream");
    EXPECT_EQ(got.header("content-disposition"), "attachment; filename=\"ostrel-1.0.20.msi\"");
    EXPECT_EQ(log.count("[info] a computer is taking the release ostrel-1.0.20.msi"), 1u);
    // The store's own releases can be fetched as well.
    EXPECT_EQ(w.request("GET", "/v1/releases/ostrel-store-0.2.23.zip", w.ann()).body, "store");

    struct Case {
        std::string path;
        long status;
        std::string body;
    };
    // The separators are percent-encoded (%2F is a slash, %5C a backslash) so that they arrive
    // inside the one path segment that holds the name. Names of a forbidden shape get 400;
    // well-formed names that are no release get 404. secret.txt does exist in the folder and gets
    // the same 404 sentence, and a capital O is enough to miss a release.
    const std::vector<Case> cases = {
        {"..%2F..%2Faccounts.json", 400, "a release is named by its file name alone"},
        {"%2Fetc%2Fpasswd", 400, "a release is named by its file name alone"},
        {"sub%5Costrel-1.0.9.msi", 400, "a release is named by its file name alone"},
        {".hidden", 400, "a release is named by its file name alone"},
        {"releases.json", 404, "there is no release called releases.json here"},
        {"secret.txt", 404, "there is no release called secret.txt here"},
        {"Ostrel-1.0.20.msi", 404, "there is no release called Ostrel-1.0.20.msi here"},
    };
    for (const auto& c : cases) {
        // The path is appended as it stands, so the cases must already be percent-encoded.
        auto r = w.request("GET", "/v1/releases/" + c.path, w.ann());
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }
    // An empty header list means no credential at all.
    EXPECT_EQ(w.request("GET", "/v1/releases", {}).status, 401);

    // A hash the catalog holds that no header may carry is left out; the file still goes.
    put(w, "ostrel-1.0.30.msi", "third");
    write_text(w.releases() / "releases.json",
               R"({"releases":[{"product":"ostrel","version":"1.0.30","file":"ostrel-1.0.30.msi","bytes":5,)"
               R"("sha256":"ab\u0001cd"}]})");
    auto odd = w.request("GET", "/v1/releases/ostrel-1.0.30.msi", w.ann());
    EXPECT_EQ(odd.status, 200);
    EXPECT_EQ(odd.body, "third");
    EXPECT_FALSE(odd.has_header("x-ostrel-sha256"));
    EXPECT_EQ(odd.header("content-disposition"), "attachment; filename=\"ostrel-1.0.30.msi\"");
}

TEST(ApiRestUpdates, AWantedUpdateIsAnsweredThenSettledByTheVersionReported) {
    RestStore w;
    LogCatcher log;
    put(w, "ostrel-1.0.20.msi", "twenty");
    // The header that reports the client's version is the only thing that varies between these
    // calls; the path and method stay the same throughout the test.
    auto get = [&](std::vector<std::string> h) { return w.request("GET", "/v1/devices/self/update", std::move(h)); };
    EXPECT_EQ(get(w.ann()).body, R"({"wanted":null})");

    ASSERT_TRUE(w.state->registry->offer_update(w.ann_device, "1.0.20", "ostrel-1.0.20.msi", "the settings page"));
    // The size and hash come from the file, not from the offer, which named only a version and a
    // file: "twenty" is 6 bytes.
    const std::string wanted = R"({"wanted":{"version":"1.0.20","file":"ostrel-1.0.20.msi","bytes":6,"sha256":")" +
                               crypto::sha256_hex("twenty") + R"(","notes":""}})";
    // No usable version, or another one: the release again, nothing recorded.
    for (auto h : {std::vector<std::string>{"Authorization: Bearer " + w.ann_credential},
                   w.as_computer(w.ann_credential, "1.0.19"), w.as_computer(w.ann_credential, "1.0.21"),
                   w.as_computer(w.ann_credential, "not a version"), w.as_computer(w.ann_credential, "  "),
                   // Older than the oldest client served, and still told.
                   w.as_computer(w.ann_credential, "1.0.1")}) {
        EXPECT_EQ(get(h).body, wanted);
        // Checked after each request of the loop, since asking must not move the state by itself.
        // Version 1.0.21 is newer than the one wanted and still leaves it wanted, so the match is
        // on equality and not on being at least as new.
        EXPECT_EQ(update_of(w, w.ann_device)->state, "wanted");
    }
    // The very version: done, once.
    EXPECT_EQ(get(w.as_computer(w.ann_credential, "1.0.20")).body, R"({"wanted":null})");
    EXPECT_EQ(update_of(w, w.ann_device)->state, "done");
    EXPECT_EQ(update_of(w, w.ann_device)->said, "running 1.0.20");
    EXPECT_EQ(get(w.as_computer(w.ann_credential, "1.0.20")).body, R"({"wanted":null})");
    EXPECT_EQ(get(w.as_computer(w.ann_credential, "1.0.21")).body, R"({"wanted":null})");
    // Three requests followed the settling version or came with it, and one line was logged: the
    // two later ones found the update done already and said nothing.
    EXPECT_EQ(log.count("[info] ann: laptop (" + w.ann_device + ") updated to 1.0.20"), 1u);

    // Taken and still the old version: the release for 1800 s, failed after more.
    ASSERT_TRUE(w.state->registry->offer_update(w.ann_device, "1.0.20", "ostrel-1.0.20.msi", "the settings page"));
    // A new offer replaces the row that was done, and marking it taken starts the wait that the
    // next steps measure.
    ASSERT_TRUE(w.state->registry->set_update_state(w.ann_device, "taken", ""));
    w.clock.advance(1800s);
    EXPECT_EQ(get(w.ann()).body, wanted);
    // The limit itself still counts as in time: at 1800 s the release is offered again, and at
    // 1801 s the update is given up.
    w.clock.advance(1s);
    EXPECT_EQ(get(w.ann()).body, R"({"wanted":null})");
    EXPECT_EQ(update_of(w, w.ann_device)->state, "failed");
    // The 30 minutes in the sentence are the 1800 s limit, and 1.0.19 is the version that the
    // request reported.
    EXPECT_EQ(update_of(w, w.ann_device)->said,
              "still running 1.0.19 30 minutes after taking the release; the installer did not take");
    EXPECT_EQ(log.count("[warning] ann: laptop (" + w.ann_device + ") could not update: still running 1.0.19"), 1u);

    // The release gone from the folder: failed, and nothing offered.
    ASSERT_TRUE(w.state->registry->offer_update(w.ann_device, "1.0.20", "ostrel-1.0.20.msi", "the settings page"));
    // Removed after the offer, so the row names a file that the next request can no longer find.
    fs::remove(w.releases() / "ostrel-1.0.20.msi");
    EXPECT_EQ(get(w.ann()).body, R"({"wanted":null})");
    EXPECT_EQ(update_of(w, w.ann_device)->said,
              "the release ostrel-1.0.20.msi is no longer in the store's releases folder");
}

TEST(ApiRestUpdates, AComputerAsksForAReleaseOnlyWhereTheOperatorAllows) {
    RestStore closed;
    put(closed, "ostrel-1.0.20.msi", "twenty");
    // The store is a parameter because the test asks two of them, one with self-updates off and
    // one with them on.
    auto ask = [](RestStore& w, std::vector<std::string> h, std::string body) {
        return w.request("POST", "/v1/devices/self/update/ask", std::move(h), std::move(body));
    };
    // The file is in the folder, so the refusal can come only from the setting and not from a
    // missing release.
    EXPECT_EQ(ask(closed, closed.ann(), R"({"file":"ostrel-1.0.20.msi"})").body,
              "whoever runs this store rolls releases out; ask them");
    // A body that does not read is refused before the credential is looked at.
    EXPECT_EQ(ask(closed, {}, "[").status, 400);

    RestStore open({.clients_may_self_update = true});
    LogCatcher log;
    put(open, "ostrel-1.0.20.msi", "twenty");
    put(open, "ostrel-store-0.2.23.zip", "store");
    auto old_client = open.as_computer(open.ann_credential, "1.0.1");
    // With the setting on, the request gets as far as looking for the file. The folder holds
    // 1.0.20, not 1.0.21.
    EXPECT_EQ(ask(open, old_client, R"({"file":"ostrel-1.0.21.msi"})").body,
              "there is no release called ostrel-1.0.21.msi here");
    // Sets up a finished update whose version, file, asker and closing words all differ from what
    // comes next, so the checks below show that a new request overwrites the old row.
    ASSERT_TRUE(open.state->registry->offer_update(open.ann_device, "1.0.19", "x.msi", "the settings page"));
    ASSERT_TRUE(open.state->registry->set_update_state(open.ann_device, "done", "running 1.0.19"));
    // The store's own zip is accepted here although the listing of releases leaves such files out.
    EXPECT_EQ(ask(open, old_client, R"({"file":"ostrel-store-0.2.23.zip"})").status, 204);
    auto row = update_of(open, open.ann_device);
    EXPECT_EQ(row->state, "wanted");
    EXPECT_EQ(row->file, "ostrel-store-0.2.23.zip");
    EXPECT_EQ(row->asked_by, "the computer itself");
    // The words of the earlier update must be cleared, or the new one would appear to have said
    // "running 1.0.19".
    EXPECT_EQ(row->said, "");
    // The request named only a file, so the version 0.2.23 in the log was worked out from the
    // release.
    EXPECT_EQ(log.count("[info] ann: " + open.ann_device + " asked for 0.2.23 itself"), 1u);
}

TEST(ApiRestUpdates, ReportsMoveTheStateAndTellOfEachChange) {
    RestStore w;
    LogCatcher log;
    // The header reports 1.0.1 on every call, so the "done" reports below are accepted on what
    // their body says, not on the version in the header.
    auto report = [&](std::string body) {
        return w.request("POST", "/v1/devices/self/update", w.as_computer(w.ann_credential, "1.0.1"), std::move(body));
    };
    EXPECT_EQ(report(R"({"state":"done"})").body, "this computer was not asked to update");
    ASSERT_TRUE(w.state->registry->offer_update(w.ann_device, "1.0.20", "ostrel-1.0.20.msi", "the settings page"));
    // "wanted" is a state the row can have, but a computer may not report it. "Done" shows that
    // the words are matched with their exact case.
    for (const char* bad : {R"({"state":"wanted"})", R"({"state":"Done"})"}) {
        auto r = report(bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.body, "the state is taken, done or failed") << bad;
    }
    EXPECT_EQ(report(R"({"state":"taken"})").status, 204);
    EXPECT_EQ(log.count("[info] ann: laptop (" + w.ann_device + ") has the release and is installing it"), 1u);
    EXPECT_EQ(report(R"({"state":"done","version":"1.0.20"})").status, 204);
    // The state is "done" already, so nothing more is logged, yet the words are still stored: 500
    // characters arrive and 400 are kept.
    EXPECT_EQ(report(R"({"state":"done","version":"1.0.20","said":")" + std::string(500, 'a') + R"("})").status, 204);
    EXPECT_EQ(log.count("[info] ann: laptop (" + w.ann_device + ") updated to 1.0.20"), 1u);
    EXPECT_EQ(update_of(w, w.ann_device)->said, std::string(400, 'a'));
    // Four hundred characters of two bytes each are kept whole.
    std::string wide;
    // The two bytes are one é in UTF-8, so the text is 400 characters and 800 bytes. A limit
    // counted in bytes would cut it to 200 characters.
    for (int i = 0; i < 400; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(report(R"({"state":"failed","said":")" + wide + R"("})").status, 204);
    EXPECT_EQ(update_of(w, w.ann_device)->said, wide);
    // The text stops at the colon, so the count does not depend on the long words that follow. The
    // update had been reported done before, and a later failure is still taken and told.
    EXPECT_EQ(log.count("[warning] ann: laptop (" + w.ann_device + ") could not update: "), 1u);
}

}  // namespace
}  // namespace ostrel::test
