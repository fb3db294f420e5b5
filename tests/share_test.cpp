// Shares, signing in and kept sign-ins, driven by the platform's reversible stand-in; and the
// answers of this system's own, which signs in to no share.
#include "share/share.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/files.h"
#include "platform/netshare_fake.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace share;

// Checks how a path is reduced to its share, how sign-ins are sealed and kept in a file, and when
// signing in is tried, held back or retried. The fixture installs a fake share system and a
// temporary folder; a test then queues error codes on the fake, calls the share functions and
// counts the calls that reached it. The share system, the folder and the noted troubles outlive a
// single test, so they are set before it and reset after it. The tests without the fixture cover
// plain path and wording rules, and the system's own refusals.
struct Shares : ::testing::Test {
    test::TempDir dir;
    std::shared_ptr<platform::FakeShareSystem> fake = std::make_shared<platform::FakeShareSystem>();
    std::vector<std::chrono::seconds> pauses;
    // Records each wait instead of sleeping, so the retry delays can be compared without taking
    // real time.
    Pause pause = [this](std::chrono::seconds s) { pauses.push_back(s); };
    void SetUp() override {
        platform::set_share_system(fake);
        // The path given is that of a file, and the kept sign-ins go beside it, as
        // share-sign-ins.json in the same folder.
        set_share_folder(dir / "ostrel-store.toml");
    }
    void TearDown() override {
        platform::set_share_system(nullptr);
        set_share_folder(std::nullopt);
        // Troubles are held by share name, outside the fixture. A lasting one left behind would
        // stop a later test's sign-in before it reached the fake, so a test that uses another
        // share must add it here.
        for (const char* s : {"\\\\nas\\backups", "\\\\nas\\data", "\\\\far\\x"}) clear_share_trouble(s);
    }
};

TEST(SharePaths, ShareOfPath) {
    struct Case {
        std::string path;
        std::optional<std::string> share;
    };
    // Either slash is taken and the answer has backslashes; the long UNC prefix is dropped in
    // either case. A server alone, a drive, a pipe and a relative or mounted path have no share.
    const Case cases[] = {
        {"\\\\nas\\backups\\store\\data", "\\\\nas\\backups"}, {"//nas/backups/x", "\\\\nas\\backups"},
        {"\\\\?\\UNC\\nas\\backups\\x", "\\\\nas\\backups"},   {"\\\\?\\unc\\nas\\backups", "\\\\nas\\backups"},
        {"\\\\nas", std::nullopt},                              {"\\\\?\\C:\\data", std::nullopt},
        {"\\\\.\\pipe\\x", std::nullopt},                       {"C:\\data", std::nullopt},
        {"data/x", std::nullopt},                               {"", std::nullopt},
        {"/mnt/big", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(share_of_path(std::string_view(c.path)), c.share) << c.path;
    EXPECT_EQ(server_of_share("\\\\nas\\backups"), "\\\\nas");
    // The root ends in a backslash, where the share itself does not.
    EXPECT_EQ(share_root_of_path(std::string_view("//nas/backups/x")), "\\\\nas\\backups\\");
    EXPECT_EQ(explain_share_error(5, "\\\\nas\\backups", "ann"),
              "\\\\nas knows ann, but ann has no rights to \\\\nas\\backups.  Give that account rights to read and "
              "write there, on the server.");
    EXPECT_EQ(explain_share_error(67, "\\\\nas\\backups", "ann"), "\\\\nas cannot be found, or has no share called backups.");
}

TEST(ShareThisSystem, SignInAndSealingSayWhy) {
    platform::set_share_system(nullptr);
    auto connected = connect_share("\\\\nas\\backups", ShareSignIn{"ann", "pw"});
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().code, 50u);
    EXPECT_EQ(connected.error().sentence,
              "signing in to a share is not something the store does on this system: mount the share, and name where "
              "it is mounted.");
    EXPECT_FALSE(seal_password("pw"));
    // The expected text is built from the sealing error itself, so this holds whatever reason the
    // system gives.
    set_share_folder(std::nullopt);
    EXPECT_EQ(keep_sign_in("\\\\nas\\backups", {"ann", "pw"}).error(),
              "the password could not be sealed for keeping: " + seal_password("pw").error());
}

TEST_F(Shares, KeptSignInsReplaceByShareAndUnsealExactly) {
    ASSERT_TRUE(keep_sign_in("\\\\nas\\backups", {"ann", "first"}));
    // The same share in other letter case replaces the first entry, and the later spelling is the
    // one kept. The blanks at both ends and the non-ASCII letters must come back unchanged.
    ASSERT_TRUE(keep_sign_in("\\\\NAS\\Backups", {"bob", " blanks and ünïcode "}));
    auto kept = read_kept_sign_ins();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].share, "\\\\NAS\\Backups");
    EXPECT_EQ(kept_sign_in("\\\\nas\\backups")->user, "bob");
    EXPECT_EQ(kept_sign_in_unsealed("\\\\nas\\backups")->value().password, " blanks and ünïcode ");
    const fs::path file = dir / "share-sign-ins.json";
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(test::read_text(file).find("blanks"), std::string::npos);  // sealed, never in the clear

    // The first value has an odd number of digits, the second an even number of characters that
    // are not hex. Both get the same refusal.
    EXPECT_EQ(unseal_kept_password(Entry{"s", "u", "abc", 0}).error(), "what is kept is not a sealed password");
    EXPECT_EQ(unseal_kept_password(Entry{"s", "u", "zz", 0}).error(), "what is kept is not a sealed password");

    // An entry without a time is still read, with 0 as its time; one without a sealed password, as
    // in the next write, is left out.
    test::write_text(file, R"({"shares":[{"share":"\\\\nas\\x","user":"u","sealed":"00"}]})");
    EXPECT_EQ(read_kept_sign_ins().at(0).set, 0u);
    test::write_text(file, R"({"shares":[{"share":"\\\\nas\\x","user":"u"}]})");
    EXPECT_TRUE(read_kept_sign_ins().empty());

    ASSERT_TRUE(keep_sign_in("\\\\nas\\data", {"u", "p"}));
    ASSERT_TRUE(keep_sign_in("\\\\far\\x", {"u", "p"}));
    // What is needed is given as paths, not shares: a folder below the share, in other letter
    // case, is enough to keep data, while far is dropped.
    forget_unneeded_sign_ins({"\\\\NAS\\Data\\root"});
    kept = read_kept_sign_ins();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].share, "\\\\nas\\data");
}

// When a sign-in was kept and when a share's trouble was noted are the clock's: the kept
// time is written into the file and read back, the trouble's is what the pages show.
TEST_F(Shares, KeptSignInsAndTroublesAreDatedByTheClock) {
    ManualClock clock(1'700'000'000);
    ASSERT_TRUE(keep_sign_in("\\\\nas\\backups", {"ann", "pw"}, clock));
    EXPECT_EQ(read_kept_sign_ins().at(0).set, 1'700'000'000u);
    EXPECT_EQ(kept_sign_in("\\\\nas\\backups")->set, 1'700'000'000u);

    clock.advance(std::chrono::seconds(90));
    (void)note_share_trouble("\\\\nas\\backups", "\\\\nas\\backups", "ann", "", "refused", true, clock);
    EXPECT_EQ(share_trouble("\\\\nas\\backups")->when, 1'700'000'090u);
}

TEST_F(Shares, AWrongPasswordIsTriedOnceUntilGivenAfresh) {
    ASSERT_TRUE(keep_sign_in("\\\\nas\\backups", {"ann", "wrong"}));
    const fs::path path = "\\\\nas\\backups\\store";
    fake->answer_next(1326);
    auto first = sign_in_for_path(path, pause);
    EXPECT_EQ(first.error(), "signing in to \\\\nas\\backups as ann: \\\\nas refused the name ann or its password.");
    EXPECT_EQ(fake->adds(), 1u);
    // The noted refusal answers this call, so the count of adds stays at 1.
    auto second = sign_in_for_path(path, pause);
    EXPECT_EQ(second.error(), "signing in to \\\\nas\\backups as ann: \\\\nas refused the name ann or its password.  It "
                              "is not tried again until a name and password are given afresh, so the account is not "
                              "locked out.");
    EXPECT_EQ(fake->adds(), 1u);
    // Keeping a sign-in again lifts the hold. With no answer queued the fake accepts, and that
    // success also clears the trouble.
    ASSERT_TRUE(keep_sign_in("\\\\nas\\backups", {"ann", "right"}));
    auto third = sign_in_for_path(path, pause);
    EXPECT_EQ(third.value(), "\\\\nas\\backups as ann");
    EXPECT_EQ(fake->adds(), 2u);
    EXPECT_FALSE(share_trouble("\\\\NAS\\backups"));

    // Not found is tried again each time.
    fake->answer_next(53);
    // One queued answer is used up by each try, so two tries take the adds from 2 to 4.
    fake->answer_next(53);
    EXPECT_FALSE(sign_in_for_path(path, pause));
    EXPECT_FALSE(sign_in_for_path(path, pause));
    EXPECT_EQ(fake->adds(), 4u);
    EXPECT_FALSE(share_trouble("\\\\nas\\backups")->lasting);
    // No kept sign-in: nothing to do.
    EXPECT_EQ(sign_in_for_path("\\\\other\\x", pause).value(), std::nullopt);
    EXPECT_EQ(sign_in_for_path("/mnt/x", pause).value(), std::nullopt);
}

TEST_F(Shares, AnotherNameOnTheServerIsRetriedThreeTimes) {
    for (int i = 0; i < 3; ++i) fake->answer_next(1219);
    ASSERT_TRUE(connect_share("\\\\nas\\backups", {"ann", "pw"}, pause));
    // Three refusals bring only two waits, so one of the retries follows without a pause.
    EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{std::chrono::seconds(2), std::chrono::seconds(4)}));
    auto calls = fake->calls();
    // Ten fits four tries plus two further calls after each of the three refusals: 4 + 3 × 2.
    ASSERT_EQ(calls.size(), 10u);
    EXPECT_EQ(calls[2].name, "\\\\nas\\IPC$");
    // A fourth refusal uses up the last retry, and its code is handed to the caller.
    for (int i = 0; i < 4; ++i) fake->answer_next(1219);
    auto failed = connect_share("\\\\nas\\backups", {"ann", "pw"}, pause);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, 1219u);
    // Outer blanks and closing dots are trimmed and the first letter is made small, but the
    // capital inside stays. Code 9998 has no message here, so it gets the general wording.
    fake->messages[9999] = "  The thing Went wrong... ";
    EXPECT_EQ(explain_share_error(9999, "\\\\nas\\b", "u"), "the thing Went wrong (Windows error 9999).");
    EXPECT_EQ(explain_share_error(9998, "\\\\nas\\b", "u"), "the sign-in failed (Windows error 9998).");
}

}  // namespace
}  // namespace ostrel
