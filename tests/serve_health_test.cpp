// The health probe over a real root, registry and accounts file, with a clock the test sets;
// the folder probes and the words of a low disk.

#include <gtest/gtest.h>

#include "activity/chore.h"
#include "platform/space.h"
#include "serve/serve.h"
#include "support/certificate.h"
#include "support/temp_dir.h"

namespace ostrel::serve {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a fresh fixture for each test, so every test starts with its own folder,
// accounts file and clock. States are local to the test bodies and so are destroyed before the
// folder and the clock they use.
class Health : public ::testing::Test {
protected:
    // An empty credential list still parses, which is all state() needs from load_accounts. The
    // file has to be there before the first call of state().
    void SetUp() override { test::write_text(dir / "accounts.json", R"({"credentials": []})"); }

    // Opens root, registry and accounts again on each call, so one test can hold several states
    // over the same folder. `on_share` is handed in, which lets a local folder stand for a network
    // share. The checks inside are EXPECT because ASSERT cannot be used in a function that returns
    // a value.
    std::shared_ptr<ServeState> state(bool hosted, std::optional<fs::path> cert = std::nullopt,
                                      std::optional<std::string> name = std::nullopt, bool on_share = false) {
        config::ServeSettings s;
        s.root = dir / "root";
        s.accounts = dir / "accounts.json";
        s.hosted = hosted;
        s.name = name;
        auto store = open_root(s.root, false);
        EXPECT_TRUE(store);
        auto registry = open_registry(s.root, false);
        EXPECT_TRUE(registry);
        auto accounts = accounts::load_accounts(s.accounts);
        EXPECT_TRUE(accounts);
        return std::make_shared<ServeState>(s, std::move(*store), std::move(*registry), std::move(*accounts),
                                            new_activity(4, clock), cert, RetentionPolicy{}, on_share);
    }
    // What the disk check says of this machine's temporary folder, so the rest can be exact.
    std::vector<std::string> disk_problems() {
        // Goes through the same low_disk_text as the LowDisk test, so the result is either empty
        // or one line. If the space cannot be read, no problem is expected.
        auto space = platform::disk_free_space(dir.path());
        if (!space) return {};
        auto low = low_disk_text(space->free, space->total);
        return low ? std::vector<std::string>{*low} : std::vector<std::string>{};
    }

    test::TempDir dir;
    // Activity is built on this clock, so setting it later moves the time seen by a state that
    // already exists.
    ManualClock clock{1'800'000'000};
};

const std::string kNoVerification = "no verification has run - the weekly chores do this";
const std::string kNoCollection = "no collection has run with --delete - the weekly chores do this";

TEST_F(Health, WeeklyChoresAreNotesOnAStoreOfOneselfAndProblemsWhenHosted) {
    auto own = state(false);
    HealthReport r = probe_health(*own);
    auto problems = disk_problems();
    // A machine that is short of disk would turn "ok" into "degraded", so the expected status
    // follows the disk check made here.
    EXPECT_EQ(r.status, problems.empty() ? "ok" : "degraded");
    EXPECT_EQ(r.problems, problems);
    EXPECT_EQ(r.notes, (std::vector<std::string>{kNoVerification, kNoCollection}));
    EXPECT_EQ(r.name, std::nullopt);
    EXPECT_EQ(r.version, "0.2.22");
    EXPECT_EQ(r.checked, 1'800'000'000u);
    EXPECT_EQ(write_health_report(r).find("\"name\""), std::string::npos);
    // The probe writes a file into the root to test it and must take it away again.
    EXPECT_FALSE(fs::exists(dir / "root" / ".health-probe"));

    // A root on a network share is a note first, and the status stays as it was.
    HealthReport shared = probe_health(*state(false, std::nullopt, std::nullopt, true));
    EXPECT_EQ(shared.status, r.status);
    EXPECT_EQ(shared.notes, (std::vector<std::string>{"the root is on a network share, and the store behaves as one asks",
                                                      kNoVerification, kNoCollection}));

    auto hosted = state(true, std::nullopt, "Shop");
    r = probe_health(*hosted);
    // The low disk line, if there is one, comes before the chores, so appending to the same list
    // gives the expected order. The texts match the notes above; only the list they land in
    // changes with `hosted`.
    problems.push_back(kNoVerification);
    problems.push_back(kNoCollection);
    EXPECT_EQ(r.status, "degraded");
    EXPECT_EQ(r.problems, problems);
    EXPECT_TRUE(r.notes.empty());
    EXPECT_EQ(r.name, std::optional<std::string>("Shop"));
}

TEST_F(Health, ChoresTenDaysOldAreLate) {
    auto s = state(false);
    // Ten days are 864,000 seconds. Verification is exactly that old and not yet late, while
    // collection is one second older and is reported, so the limit itself still counts as in time.
    note_chore_done(s->root, "verification", ChoreNote{1'800'000'000 - 864'000, "fine", std::nullopt, false});
    note_chore_done(s->root, "collection", ChoreNote{1'800'000'000 - 864'001, "fine", std::nullopt, false});
    HealthReport r = probe_health(*s);
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_TRUE(r.notes[0].starts_with("the last collection was ")) << r.notes[0];
    EXPECT_TRUE(r.notes[0].ends_with(" ago - the weekly chores do this")) << r.notes[0];
    // A note from the future counts as new.
    note_chore_done(s->root, "collection", ChoreNote{1'900'000'000, "fine", std::nullopt, false});
    // The newer collection note takes the place of the late one. Verification stays quiet because
    // the clock has not moved and its age is still exactly ten days.
    EXPECT_TRUE(probe_health(*s).notes.empty());
}

TEST_F(Health, TheServedCertificatesEnd) {
    const fs::path cert = dir / "c.pem", key = dir / "k.pem";
    test::make_certificate_pair(cert, key, 30);
    // The end is read back from the file, so the cases can be set relative to it, whatever the
    // time of the run.
    auto end = tls::certificate_expiry(cert);
    ASSERT_TRUE(end);
    auto s = state(false, cert);
    struct Case {
        std::int64_t before_end;  // now = end - this
        std::string problem_start;
        std::string status;
    } cases[] = {
        {14 * 86'400 + 1, "", "ok"},
        {13 * 86'400, "the certificate expires in ", "degraded"},
        {-3'600, "the certificate expired 1 hour ago, and every computer refuses it", "failing"},
    };
    const auto disk = disk_problems();
    for (const auto& c : cases) {
        // A positive value puts the clock before the end and a negative one after it: -3,600 gives
        // one hour past the end. One second more than 14 days gives no warning, and 13 days gives
        // one.
        clock.set(*end - c.before_end);
        HealthReport r = probe_health(*s);
        std::vector<std::string> cert_problems;
        // A low disk may add its own line, so the certificate's lines are picked out before they
        // are counted.
        for (const auto& p : r.problems) {
            if (p.find("certificate") != std::string::npos) cert_problems.push_back(p);
        }
        if (c.problem_start.empty()) {
            EXPECT_TRUE(cert_problems.empty()) << c.before_end;
            if (disk.empty()) {
                EXPECT_EQ(r.status, c.status);
            }
        } else {
            ASSERT_EQ(cert_problems.size(), 1u) << c.before_end;
            EXPECT_TRUE(cert_problems[0].starts_with(c.problem_start)) << cert_problems[0];
            // The condition groups as (disk is fine or the case is failing). A low disk can lower
            // "ok" to "degraded", but it must never soften "failing".
            EXPECT_EQ(r.status, disk.empty() || c.status == "failing" ? c.status : "degraded");
        }
    }
    EXPECT_NE(probe_health(*state(false, dir / "none.pem")).problems.back().find("the certificate at " +
                                                                                 (dir / "none.pem").string() +
                                                                                 " could not be read"),
              std::string::npos);
}

TEST_F(Health, RootAwayAndAccountsFileMissing) {
    auto s = state(false);
    // The folder itself is still in place; the probe learns that the root is away from this note.
    // The first `false` is reported as a change.
    ASSERT_EQ(s->activity->note_root_reachable(false), RootChange::WentAway);
    fs::remove(dir / "accounts.json");
    HealthReport r = probe_health(*s);
    EXPECT_EQ(r.status, "failing");
    // A low disk line may stand between the two, so only the first and the last problem are
    // checked by position.
    ASSERT_GE(r.problems.size(), 2u);
    EXPECT_TRUE(r.problems[0].starts_with("the store's root cannot be reached, and has not been since "))
        << r.problems[0];
    EXPECT_TRUE(r.problems[0].ends_with("; every computer is told to come back")) << r.problems[0];
    EXPECT_EQ(r.problems.back(), "the accounts file " + (dir / "accounts.json").string() +
                                     " is missing; the credentials already loaded still apply");
}

TEST_F(Health, ARootThatCannotBeWrittenFails) {
    auto s = state(false);
    // A folder of that name blocks the write even when the tests run as a user whom file
    // permissions would not stop.
    fs::create_directory(s->root / ".health-probe");  // the probe file cannot be made
    HealthReport r = probe_health(*s);
    EXPECT_EQ(r.status, "failing");
    // at() throws on an empty list, so a missing problem fails the test instead of reading past
    // the end.
    EXPECT_EQ(r.problems.at(0), "the store's root cannot be written: Is a directory");
}

TEST(LowDisk, Words) {
    struct Case {
        std::uint64_t free, total;
        std::optional<std::string> want;
    };
    // Exactly 10 GB free is enough, and one byte less is reported, though it rounds to "10 GB".
    // The tenth is mentioned for 1 of 20 GB, but not for 5 of 20, which is a quarter. With a total
    // of 0 there is no share to speak of.
    const std::vector<Case> cases = {
        {5'000'000'000, 20'000'000'000, "the volume has 5 GB free"},
        {1'000'000'000, 20'000'000'000, "the volume has 1 GB free, under a tenth of it"},
        {50'000'000'000, 100'000'000'000, std::nullopt},
        {9'999'999'999, 20'000'000'000, "the volume has 10 GB free"},
        {10'000'000'000, 20'000'000'000, std::nullopt},
        {0, 0, "the volume has 0 bytes free"},
    };
    for (const auto& c : cases) EXPECT_EQ(low_disk_text(c.free, c.total), c.want) << c.free;
}

TEST(FolderProbes, MakesTheFolderAndLeavesNothing) {
    test::TempDir dir;
    const fs::path deep = dir / "a" / "b" / "c";
    ASSERT_TRUE(probe_folder_writable(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(fs::is_empty(deep));
    test::write_text(dir / "file", "x");
    // A regular file stands where a parent folder is needed, so the folder cannot be made and the
    // system's own error comes back.
    auto refused = probe_folder_writable(dir / "file" / "sub");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::not_a_directory);

    auto with = platform::disk_free_space(dir.path().string() + "/");
    auto without = platform::disk_free_space(dir.path());
    ASSERT_TRUE(with && without);
    // Only the totals are compared, since the free space can change between the two calls.
    EXPECT_EQ(with->total, without->total);
    EXPECT_GT(without->total, 0u);
}

TEST(NamedCertificate, TheFirstMissingFileIsNamed) {
    test::TempDir dir;
    // One letter is enough here: the pair is resolved by whether the files exist, and their
    // contents are not parsed at this step.
    test::write_text(dir / "c.pem", "x");
    config::ServeSettings s;
    s.root = dir / "root";
    s.cert = dir / "c.pem";
    s.key = dir / "k.pem";
    auto files = resolve_tls_files(s);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().message(), "the key " + (dir / "k.pem").string() +
                                           " is not there.  Name one that is, or leave tls cert and key out of the "
                                           "settings and the store makes its own certificate under " +
                                           (dir / "root" / "tls").string() + ".");
    test::write_text(dir / "k.pem", "y");
    files = resolve_tls_files(s);
    ASSERT_TRUE(files);
    // A named pair is neither the store's own nor newly made, so both flags stay false.
    EXPECT_FALSE(files->own);
    EXPECT_FALSE(files->made);
    EXPECT_EQ(files->certificate, dir / "c.pem");
}

}  // namespace
}  // namespace ostrel::serve
