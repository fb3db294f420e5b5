// A store whose root cannot be had - its disk gone, its marker garbled, its registry cut, the
// disk read-only - waits for it with the computers' port up: the real program on 127.0.0.1,
// asked with libcurl, answers every computer that the store is away (503, retry-after 30) as
// its log says, ping as ever, makes nothing in place of what is missing or damaged, and serves
// again by itself once the root is sound. `verify` and `collect` say a damaged registry too.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "crypto/crypto.h"
#include "support/mounts.h"
#include "support/packs.h"
#include "support/road.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/uploader.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using road::Client;
using road::Reply;
using road::wait_until;

const std::string kAway = "this store cannot reach its disk right now, and has not been able to since ";

bool told_away(const Reply& r) {
    return r.status == 503 && r.header("retry-after") == std::optional<std::string>("30") &&
           r.body.starts_with(kAway) && r.body.ends_with("; try again shortly");
}

// A root holding a store of a newer format is not out of reach: the computer is told what it is.
bool told_newer(const Reply& r) {
    return r.status == 503 && r.header("retry-after") == std::optional<std::string>("30") &&
           r.body == "this store's root holds a store of a newer format (999, where this program reads up to 1), so "
                     "nothing is served until the store is run by the release that wrote it; try again later";
}

class Away : public ::testing::Test {
protected:
    void SetUp() override {
        test::write_text(dir / "accounts.json", "{\"credentials\": []}\n");
        ASSERT_EQ(command({"accounts", "add", "ann", "--password", "ann-password"}).status, 0);
    }
    test::Ran command(std::vector<std::string> args) {
        std::vector<std::string> all = {"--no-config", "--root", root.string(), "--accounts",
                                        (dir / "accounts.json").string()};
        all.insert(all.end(), args.begin(), args.end());
        return test::run_program(OSTREL_BINARY, all, test::RunOptions().set("NO_COLOR", "1"));
    }
    // A store made and served once, with a computer enrolled: the credential it was given.
    std::string made_once(std::vector<std::string> extra = {"--plain-http"}) {
        road::StoreProcess first(OSTREL_BINARY, dir.path(), extra);
        std::string base = first.wait_listening();
        EXPECT_FALSE(base.empty()) << first.err();
        if (base.empty()) return "";
        if (extra.size() == 1) base.replace(0, 5, "http");
        Client c(base, CURL_HTTP_VERSION_1_1);
        auto enrolled = road::enrol(c, "ann", "ann-password", "laptop");
        EXPECT_EQ(enrolled.second.size(), 36u) << first.err();
        EXPECT_EQ(first.stop(SIGINT, 40s), std::optional<int>(0)) << first.err();
        return enrolled.second;
    }
    // A computer of the account, with the credential it was given, at the store's port once
    // the store says it listens; none when it never does.
    static std::unique_ptr<Client> computer_of(road::StoreProcess& store, const std::string& credential,
                                               bool tls = false) {
        std::string base = store.wait_listening();
        if (base.empty()) return nullptr;
        if (!tls) base.replace(0, 5, "http");
        auto c = std::make_unique<Client>(base, tls ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
        c->headers = {"authorization: Bearer " + credential, "x-ostrel-version: 1.0.19"};
        return c;
    }
    test::TempDir dir;
    const fs::path root = dir / "root";
};

// At start, each thing that keeps the root from opening: the port comes up, every computer is
// told the store is away, and what the store kept is left as it was.
TEST_F(Away, AtStartTheStoreWaitsWithThePortUpAndTellsComputersItIsAway) {
    struct Case {
        std::string name;
        bool tls;
        std::function<void()> damage;
        std::string why;  // in the WARN line
        bool newer = false;  // told as a store of a newer format, not as away
    };
    const std::string registry = (root / "devices.db").string();
    const std::vector<Case> cases = {
        {"a garbled marker", false, [&] { test::write_text(root / "format", std::string("\0\0", 2)); },
         "(the root's format file holds \"\\0\\0\", which is not a format number)"},
        {"a garbled marker, over TLS", true, [&] { test::write_text(root / "format", "one\n"); },
         "(the root's format file holds \"one\", which is not a format number)"},
        {"a store of a newer format", false, [&] { test::write_text(root / "format", "999\n"); },
         "(this root was written by a newer store: its data format is 999, and this program knows up to 1.", true},
        {"the registry cut in half", false,
         [&] { fs::resize_file(registry, fs::file_size(registry) / 2); },
         "(the registry " + registry + " is damaged: "},
        {"the root's disk gone", false, [&] { fs::rename(root, dir / "disk"); },
         "(the root " + root.string() + " holds no store, though one was made there on "},
        {"an empty folder where the root was", false,
         [&] {
             fs::rename(root, dir / "disk");
             fs::create_directories(root);
         },
         "(the root " + root.string() + " holds no store, though one was made there on "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::remove_all(dir / "disk");
        fs::remove(fs::path(std::getenv("STATE_DIRECTORY")) / "made-roots.json");  // a root never made before
        std::vector<std::string> extra;
        if (!c.tls) extra.push_back("--plain-http");
        const std::string credential = made_once(extra);
        c.damage();
        const std::string kept = fs::exists(registry) ? test::read_text(registry) : "";

        road::StoreProcess store(OSTREL_BINARY, dir.path(), extra);
        auto computer = computer_of(store, credential, c.tls);
        ASSERT_TRUE(computer) << store.err();
        ASSERT_TRUE(wait_until([&] { return store.err().find(" cannot be reached (") != std::string::npos; }, 20s));
        const std::string err = store.err();
        EXPECT_NE(err.find(" WARN ostrel_store::serve: the root " + root.string() + " cannot be reached " + c.why), std::string::npos)
            << err;
        EXPECT_EQ(err.find("the record of the roots"), std::string::npos) << "the system's own disk holds it";
        EXPECT_NE(err.find(".  Waiting for it rather than giving up; computers are told the store is away meanwhile, "
                           "and try again on their own.\n"),
                  std::string::npos)
            << err;

        for (const std::string path : {"/v1/whoami", "/v1/health", "/v1/sets", "/v1/nowhere"}) {
            Reply r = computer->get(path);
            EXPECT_TRUE(c.newer ? told_newer(r) : told_away(r)) << path << ": " << r.status << " " << r.body;
            EXPECT_EQ(r.header("server"), std::optional<std::string>("ostrel-store/0.2.22")) << path;
        }
        Reply ping = computer->get("/v1/ping");
        EXPECT_EQ(ping.status, 200);
        EXPECT_EQ(ping.body, "ostrel-store");

        // Nothing made in place of what is missing or damaged.
        if (!kept.empty()) { EXPECT_TRUE(test::read_text(registry) == kept); }
        if (fs::exists(root)) {
            EXPECT_FALSE(fs::exists(root / "accounts") && !fs::exists(root / "format")) << "a store made anew";
        }
        EXPECT_EQ(store.stop(SIGINT), std::optional<int>(0)) << store.err();
        EXPECT_NE(store.err().find(" INFO ostrel_store::serve: asked to stop while waiting for the root\n"), std::string::npos);
        EXPECT_EQ(store.err().find("stopping - telling every computer"), std::string::npos) << store.err();
        if (c.name == "the registry cut in half") {
            EXPECT_NE(store.err().find(" ERROR ostrel_store::serve: the registry " + registry + " is damaged: "), std::string::npos)
                << store.err();
        }
    }
}

// The disk comes back while the store waits: it is opened afresh and served, the computer's
// credential read from the registry on it, without a restart.
TEST_F(Away, ADiskThatComesBackIsServedWithoutARestart) {
    const std::string credential = made_once();
    fs::rename(root, dir / "disk");
    road::StoreProcess store(OSTREL_BINARY, dir.path(), {"--plain-http"});
    auto computer = computer_of(store, credential);
    ASSERT_TRUE(computer) << store.err();
    EXPECT_TRUE(told_away(computer->get("/v1/whoami")));
    EXPECT_FALSE(fs::exists(root));

    fs::rename(dir / "disk", root);
    ASSERT_TRUE(wait_until([&] { return computer->get("/v1/whoami").status == 200; }, 50s)) << store.err();
    EXPECT_NE(store.err().find(" INFO ostrel_store::serve: the root " + root.string() + " can be reached again, after 30 seconds; "
                               "starting\n"),
              std::string::npos)
        << store.err();
}

// A marker garbled under a serving store is found at the root watch's next turn: computers
// are told the store is away until it is mended, and then served again.
TEST_F(Away, AMarkerGarbledWhileServingIsFoundOnTheWatchsNextTurn) {
    const std::string credential = made_once();
    road::StoreProcess store(OSTREL_BINARY, dir.path(), {"--plain-http"});
    auto computer = computer_of(store, credential);
    ASSERT_TRUE(computer) << store.err();
    ASSERT_EQ(computer->get("/v1/whoami").status, 200) << store.err();

    test::write_text(root / "format", std::string("\0\0", 2));
    ASSERT_TRUE(wait_until([&] { return told_away(computer->get("/v1/whoami")); }, 50s)) << store.err();
    EXPECT_NE(store.err().find(" WARN ostrel_store::serve: the root " + root.string() + " cannot be reached.  Every computer is told "
                               "to come back until it can"),
              std::string::npos)
        << store.err();
    test::write_text(root / "format", "1\n");
    ASSERT_TRUE(wait_until([&] { return computer->get("/v1/whoami").status == 200; }, 50s)) << store.err();

    // A newer store's marker is told for what it is, and forgotten once mended.
    test::write_text(root / "format", "999\n");
    ASSERT_TRUE(wait_until([&] { return told_newer(computer->get("/v1/whoami")); }, 50s)) << store.err();
    test::write_text(root / "format", "1\n");
    ASSERT_TRUE(wait_until([&] { return computer->get("/v1/whoami").status == 200; }, 50s)) << store.err();
}

// `verify` names a damaged registry before the accounts, as a problem (status 2), in its text
// and its JSON; `collect --delete` deletes nothing while it does not read. The file is kept.
TEST_F(Away, VerifyAndCollectSayADamagedRegistry) {
    (void)made_once();
    const fs::path registry = root / "devices.db";
    fs::resize_file(registry, fs::file_size(registry) / 2);
    const std::string kept = test::read_text(registry);
    const std::string damaged = "the registry " + registry.string() + " is damaged: ";

    for (bool deep : {false, true}) {
        std::vector<std::string> args = {"verify"};
        if (deep) args.push_back("--deep");
        test::Ran text = command(args);
        EXPECT_EQ(text.status, 2) << text.out << text.err;
        auto named = text.out.find("\nThe registry of computers   devices.db\n  DAMAGED     " + damaged);
        EXPECT_NE(named, std::string::npos) << text.out;
        EXPECT_LT(named, text.out.find("\nann   ")) << text.out;
        EXPECT_NE(text.out.find("0 missing, 0 pack(s) gone, 1 damaged, 0 unchecked.\n"), std::string::npos) << text.out;
    }
    test::Ran json = command({"verify", "--json"});
    EXPECT_EQ(json.status, 2);
    EXPECT_NE(json.out.find("\"registry\": {\n    \"file\": \"" + registry.string() + "\",\n    \"problem\": \"" +
                            damaged),
              std::string::npos)
        << json.out;

    test::Ran collect = command({"collect", "--delete"});
    EXPECT_EQ(collect.status, 1);
    EXPECT_NE(collect.err.find("Error: " + damaged), std::string::npos) << collect.err;
    EXPECT_NE(collect.err.find(".  Nothing is deleted while the registry does not read"), std::string::npos)
        << collect.err;
    EXPECT_EQ(collect.out, "");
    EXPECT_TRUE(test::read_text(registry) == kept);
}

// A registry deleted from a root whose accounts hold archives is a registry lost, not a new
// store: the store says so as it says a damaged one and tells every computer it is away, so
// no computer enrolled anew can take an archive; `verify` and `collect --delete` say it too;
// nothing is made in its place; and the copy put back is served by itself, every archive with
// its owner and its run.
TEST_F(Away, ARegistryDeletedFromARootWithArchivesIsLostNotMadeAnew) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    std::string credential;
    std::string chunk;
    {
        road::StoreProcess first(OSTREL_BINARY, dir.path(), {"--plain-http"});
        std::string base = first.wait_listening();
        ASSERT_FALSE(base.empty()) << first.err();
        base.replace(0, 5, "http");
        Client c(base, CURL_HTTP_VERSION_1_1);
        auto two = test::enrol_two_with_key(c, key);
        ASSERT_EQ(two.key.status, 200) << first.err();
        credential = two.credentials[0];
        std::mt19937_64 rng(50);
        for (int set = 1; set <= 3; ++set) {
            const std::string data = road::random_chunk(rng, 700), manifest = road::random_chunk(rng, 500);
            const auto named = crypto::sha256(data);
            const std::string reference(reinterpret_cast<const char*>(named.data()), named.size());
            if (chunk.empty()) chunk = data;
            ASSERT_EQ(c.call("POST", "/v1/packs", test::pack_body({data, manifest, reference}),
                             {"content-type: application/octet-stream"})
                          .status,
                      200);
            Reply run = c.call("POST", "/v1/sets/set-ann-" + std::to_string(set) + "/snapshots",
                               road::run_body(road::run_time(static_cast<std::uint64_t>(set)), key,
                                              crypto::sha256_hex(manifest), crypto::sha256_hex(reference), 1));
            ASSERT_EQ(run.status, 200) << run.body;
        }
        ASSERT_EQ(first.stop(SIGINT, 40s), std::optional<int>(0)) << first.err();
    }
    const fs::path registry = root / "devices.db";
    fs::rename(registry, dir / "devices.db.kept");
    const std::string lost = "the registry " + registry.string() +
                             " is damaged: it is missing, though the root holds archives of ann, whose owners only it "
                             "records";

    test::Ran verify = command({"verify"});
    EXPECT_EQ(verify.status, 2) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("\nThe registry of computers   devices.db\n  DAMAGED     " + lost), std::string::npos)
        << verify.out;
    test::Ran collect = command({"collect", "--delete", "--compact"});
    EXPECT_EQ(collect.status, 1);
    EXPECT_NE(collect.err.find("Error: " + lost + ".  Nothing is deleted while the registry does not read"),
              std::string::npos)
        << collect.err;

    road::StoreProcess store(OSTREL_BINARY, dir.path(), {"--plain-http"});
    auto computer = computer_of(store, credential);
    ASSERT_TRUE(computer) << store.err();
    ASSERT_TRUE(wait_until([&] { return store.err().find(" cannot be reached (") != std::string::npos; }, 20s));
    EXPECT_NE(store.err().find(" ERROR ostrel_store::serve: " + lost + "\n"), std::string::npos) << store.err();
    EXPECT_NE(store.err().find(" WARN ostrel_store::serve: the root " + root.string() + " cannot be reached (" + lost),
              std::string::npos)
        << store.err();
    std::string base = store.wait_listening();
    Client stranger(base.replace(0, 5, "http"), CURL_HTTP_VERSION_1_1);
    EXPECT_TRUE(told_away(computer->get("/v1/sets/set-ann-1/owner")));
    auto again = road::enrol(stranger, "ann", "ann-password", "laptop-2");
    EXPECT_EQ(again.second, "") << "a computer enrolled while the registry is lost";
    EXPECT_FALSE(fs::exists(registry)) << "a registry made anew";
    EXPECT_FALSE(fs::exists(root / "devices.db-wal"));

    // The copy put back: served by itself, with the archive's owner and its chunks.
    fs::rename(dir / "devices.db.kept", registry);
    ASSERT_TRUE(wait_until([&] { return computer->get("/v1/whoami").status == 200; }, 50s)) << store.err();
    Reply owner = computer->get("/v1/sets/set-ann-1/owner");
    EXPECT_EQ(owner.status, 200);
    EXPECT_NE(owner.body.find("\"mine\":true"), std::string::npos) << owner.body;
    Reply read = computer->get("/v1/chunks/" + crypto::sha256_hex(chunk));
    EXPECT_EQ(read.status, 200);
    EXPECT_TRUE(read.body == chunk);
    const std::string err = store.err();
    const auto error_line = err.find(" ERROR ostrel_store::serve: " + lost);
    EXPECT_EQ(err.find(" ERROR ostrel_store::serve: " + lost, error_line + 1), std::string::npos) << "said once";
}

// A pack folder taken out of sight under a serving store - one fan-out folder, or the
// account's whole packs folder, renamed away - is the disk's trouble: restores are told to
// come back (503), the missing-chunks question still counts the chunks as held, and once the
// folder is back every chunk reads as it was sent.
TEST_F(Away, APackFolderOutOfSightWhileServingIsTheDisksTrouble) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    road::StoreProcess store(OSTREL_BINARY, dir.path(), {"--plain-http"});
    std::string base = store.wait_listening();
    ASSERT_FALSE(base.empty()) << store.err();
    Client c(base.replace(0, 5, "http"), CURL_HTTP_VERSION_1_1);
    ASSERT_EQ(test::enrol_two_with_key(c, key).key.status, 200) << store.err();
    std::mt19937_64 rng(51);
    const fs::path packs = root / "accounts" / "ann" / "packs";
    std::set<fs::path> seen;
    for (bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "the packs folder" : "a fan-out folder");
        // A pack not read yet, so no file of it is open.
        std::vector<std::string> chunks = {road::random_chunk(rng, 300), road::random_chunk(rng, 200'000)};
        ASSERT_EQ(
            c.call("POST", "/v1/packs", test::pack_body(chunks), {"content-type: application/octet-stream"}).status,
            200);
        fs::path fan_out;
        for (const auto& e : fs::recursive_directory_iterator(packs))
            if (e.is_regular_file() && seen.insert(e.path()).second) fan_out = e.path().parent_path();
        ASSERT_FALSE(fan_out.empty());
        const fs::path folder = whole ? packs : fan_out;
        std::string asked = "{\"hashes\":[";
        for (const auto& chunk : chunks) asked += (asked.back() == '[' ? "\"" : ",\"") + crypto::sha256_hex(chunk) + "\"";
        asked += "]}";

        fs::rename(folder, dir / "away");
        for (const auto& chunk : chunks) {
            Reply r = c.get("/v1/chunks/" + crypto::sha256_hex(chunk));
            EXPECT_EQ(r.status, 503) << r.body.substr(0, 200);
            EXPECT_TRUE(r.header("retry-after").has_value());
        }
        Reply missing = c.post_json("/v1/chunks/missing", asked);
        EXPECT_EQ(missing.status, 200);
        EXPECT_EQ(missing.body, "{\"missing\":[]}");
        fs::rename(dir / "away", folder);
        for (const auto& chunk : chunks) {
            Reply r = c.get("/v1/chunks/" + crypto::sha256_hex(chunk));
            EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
            EXPECT_TRUE(r.body == chunk);
        }
    }
    EXPECT_EQ(store.err().find("is damaged"), std::string::npos) << store.err();
}

// A root put back as a copy (new files at the same place, as a restore onto a new disk) is
// locked again before it is served. A second store started on it first serves it, and the
// first keeps its computers away, naming the other's process, until that one stops; then the
// first takes the root again, and a store started after is refused.
TEST_F(Away, ARootPutBackAsACopyIsLockedAgainBeforeItIsServed) {
    const std::string credential = made_once();
    road::StoreProcess first(OSTREL_BINARY, dir.path(), {"--plain-http"});
    auto computer = computer_of(first, credential);
    ASSERT_TRUE(computer) << first.err();
    ASSERT_EQ(computer->get("/v1/whoami").status, 200) << first.err();

    fs::rename(root, dir / "disk");
    ASSERT_TRUE(wait_until([&] { return told_away(computer->get("/v1/whoami")); }, 50s)) << first.err();
    // Put back as a copy just after the first store's watch found it gone: its next turn is
    // half a minute away, and the second store takes the root meanwhile.
    fs::copy(dir / "disk", root, fs::copy_options::recursive);
    road::StoreProcess second(OSTREL_BINARY, dir.path(), {"--plain-http"});
    auto other = computer_of(second, credential);
    ASSERT_TRUE(other) << second.err();
    ASSERT_EQ(other->get("/v1/whoami").status, 200) << second.err();

    const std::string held = " WARN ostrel_store::serve: another store is serving " + root.string() +
                             " already, as process " + std::to_string(second.pid()) +
                             ", and this store no longer holds it: every computer is told to come back to this one "
                             "until it does.  Stop one of the two stores.\n";
    ASSERT_TRUE(wait_until([&] { return first.err().find(held) != std::string::npos; }, 50s)) << first.err();
    EXPECT_TRUE(told_away(computer->get("/v1/whoami")));
    EXPECT_EQ(other->get("/v1/whoami").status, 200);

    ASSERT_EQ(second.stop(SIGINT, 40s), std::optional<int>(0)) << second.err();
    ASSERT_TRUE(wait_until([&] { return computer->get("/v1/whoami").status == 200; }, 50s)) << first.err();
    EXPECT_NE(first.err().find(" INFO ostrel_store::serve: the root " + root.string() +
                               " is not the folder this store locked, and holds " + (root / "serving.lock").string() +
                               " again\n"),
              std::string::npos)
        << first.err();
    const auto said = first.err().find(held);
    EXPECT_EQ(first.err().find(held, said + 1), std::string::npos) << "said once";

    road::StoreProcess third(OSTREL_BINARY, dir.path(), {"--plain-http"});
    EXPECT_EQ(third.stop(0, 20s), std::optional<int>(1)) << third.err();
    EXPECT_TRUE(third.err().ends_with("Error: another store is serving " + root.string() + " already, as process " +
                                      std::to_string(first.pid()) +
                                      ".  Stop it first, or start this one with another root.\n"))
        << third.err();
}

// Runs `in_child` in a new process: false when it could not do what it does.
bool in_child(const std::function<bool()>& fn) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn() ? 0 : 1);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Whether the test may give the store a mount namespace of its own; under CI it must.
bool mounts_allowed(const fs::path& folder) {
    if (in_child([&] { return test::own_mount_namespace(folder); })) return true;
    if (std::getenv("CI") != nullptr) ADD_FAILURE() << "no mount namespace of its own for this test";
    return false;
}

// In the store's own mount namespace: its root made read-only, or writable again.
bool root_read_only(pid_t store, const fs::path& root, bool read_only) {
    return in_child([&] {
        // Entering a mount namespace also moves to its root; in a chroot that is not where the
        // paths are, so the root is set to the store's own.
        int here = ::open(("/proc/" + std::to_string(store) + "/root").c_str(), O_RDONLY | O_DIRECTORY);
        int ns = ::open(("/proc/" + std::to_string(store) + "/ns/mnt").c_str(), O_RDONLY);
        return here >= 0 && ns >= 0 && ::setns(ns, CLONE_NEWNS) == 0 && ::fchdir(here) == 0 && ::chroot(".") == 0 &&
               test::bind_read_only(root, read_only);
    });
}

// A root that cannot be written - read-only at start, or made so while the store serves -
// gets the away answer with the port up, and is served again once it can be written.
TEST_F(Away, ARootThatCannotBeWrittenIsAwayWithThePortUp) {
    const std::string credential = made_once();
    if (!mounts_allowed(root)) GTEST_SKIP() << "no mount namespace of its own for this test";

    for (bool at_start : {true, false}) {
        SCOPED_TRACE(at_start ? "read-only at start" : "read-only while serving");
        road::StoreProcess store(OSTREL_BINARY, dir.path(), {"--plain-http"}, [&] {
            if (!test::own_mount_namespace(root) || (at_start && !test::bind_read_only(root, true))) ::_exit(77);
        });
        auto computer = computer_of(store, credential);
        ASSERT_TRUE(computer) << store.err();
        if (at_start) {
            EXPECT_TRUE(told_away(computer->get("/v1/whoami"))) << store.err();
            EXPECT_NE(store.err().find(" cannot be reached (Read-only file system).  Waiting for it rather than giving "
                                       "up; computers are told the store is away meanwhile"),
                      std::string::npos)
                << store.err();
        } else {
            ASSERT_EQ(computer->get("/v1/whoami").status, 200) << store.err();
            ASSERT_TRUE(root_read_only(store.pid(), root, true));
            ASSERT_TRUE(wait_until([&] { return told_away(computer->get("/v1/whoami")); }, 50s)) << store.err();
        }
        EXPECT_EQ(computer->get("/v1/ping").status, 200);
        ASSERT_TRUE(root_read_only(store.pid(), root, false));
        ASSERT_TRUE(wait_until([&] { return computer->get("/v1/whoami").status == 200; }, 50s)) << store.err();
    }
}

// The record of made roots on the root's own disk would go with that disk: the store says so
// at start. (The disk: a tmpfs, the root a folder of it.)
TEST_F(Away, ARecordOnTheRootsOwnDiskIsWarnedOf) {
    const fs::path disk = dir / "disk";
    fs::create_directories(disk);
    fs::create_directories(root);
    if (!mounts_allowed(disk)) GTEST_SKIP() << "no mount namespace of its own for this test";
    road::StoreProcess store(OSTREL_BINARY, dir.path(), {"--plain-http"}, [&] {
        if (!test::own_mount_namespace(disk) || ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0)
            ::_exit(77);
        fs::create_directories(disk / "data");
        if (::mount((disk / "data").c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
        ::setenv("STATE_DIRECTORY", (disk / "state").c_str(), 1);
    });
    ASSERT_FALSE(store.wait_listening().empty()) << store.err();
    EXPECT_NE(store.err().find(" WARN ostrel_store::serve: the record of the roots this store made, " +
                               (disk / "state" / "made-roots.json").string() + ", is on the same disk as the root " +
                               root.string() + ": were that disk not mounted"),
              std::string::npos)
        << store.err();
}

}  // namespace
}  // namespace ostrel
