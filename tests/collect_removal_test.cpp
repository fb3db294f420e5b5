// Removal of archives, computers and account folders, by the functions and through the
// accounts commands of the program.
#include "collect_fixture.h"

#include "collect/removal.h"
#include "support/run_program.h"

namespace ostrel::collect {
namespace {

namespace fs = std::filesystem;
using test::StoreFixture;

// "ann" (with a credential) and "gone" (without), each with a computer owning one archive.
struct Fixture : StoreFixture {
    // What enroll returned for each computer. The tests pass these strings on to the registry and
    // to remove_computer_archives, while messages show the label instead, such as "old pc".
    std::string laptop, old_pc;
    // Only ann is handed to the base fixture as an account with a credential. The folder of "gone"
    // comes into being through the calls in the body, which is what lets it be dropped later.
    Fixture() : StoreFixture({{"ann"}}) {
        for (const char* account : {"ann", "gone"}) {
            // Each account gets one chunk of 2000 copies of its first letter, so the chunk has a
            // known size and a different hash for each account.
            std::string list = list_of({std::string(2000, account[0])});
            put(account, {std::string(2000, account[0]), list});
            // Both runs name the same list. The expected totals are therefore 2 runs but 2000
            // bytes, not 4000.
            run(account, "docs", "2025-03-01T00:00:00Z", list);
            run(account, "docs", "2025-03-02T00:00:00Z", list);
        }
        laptop = enroll("ann", "laptop");
        old_pc = enroll("gone", "old pc");
        // The claim ties the archive to the computer. Without it remove_computer_archives would
        // find nothing to remove for that computer.
        EXPECT_TRUE(registry->claim_set("ann", "docs", laptop));
        EXPECT_TRUE(registry->claim_set("gone", "docs", old_pc));
    }
    fs::path archive(const std::string& account, const std::string& set) {
        return root / "accounts" / account / "archives" / set;
    }
};

TEST(Removal, Refusals) {
    Fixture f;
    struct Case {
        const char* what;
        Worded<RemovalSummary> got;
        const char* want;
    };
    // All three removals run while this array is built, on one fixture. That works because each
    // must refuse and so leave the store as the next one expects it.
    const Case cases[] = {
        {"bad account", remove_archive(*f.chunks, f.root, *f.registry, "../ann", "docs"),
         "../ann is not the name of an account here"},
        {"bad archive", remove_archive(*f.chunks, f.root, *f.registry, "ann", "a/b"),
         "a/b is not the name of an archive here"},
        {"no archive", remove_archive(*f.chunks, f.root, *f.registry, "ann", "pics"), "there is no archive pics on ann"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.got) << c.what;
        EXPECT_EQ(c.got.error(), c.want) << c.what;
    }
    // The account is "ann" and the last argument "Ann" is the name used in the wording, as the
    // "nope on Ann" message below shows.
    auto current = remove_computer_archives(*f.chunks, f.root, *f.registry, "ann", f.laptop, "Ann");
    ASSERT_FALSE(current);
    EXPECT_EQ(current.error(),
              "laptop is still current.  Sign it out first, and remove it once its backups have really stopped.");
    auto nobody = remove_computer_archives(*f.chunks, f.root, *f.registry, "ann", "nope", "Ann");
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error(), "there is no computer nope on Ann");
    // The account still has both a computer and the archive docs. The message speaks of the
    // computer, so computers are looked at before archives.
    auto let_go = let_go_account(*f.chunks, f.root, *f.registry, "gone");
    ASSERT_FALSE(let_go);
    EXPECT_EQ(let_go.error(), "gone still has 1 computer(s); remove them first");
    EXPECT_TRUE(fs::exists(f.archive("ann", "docs")));
}

TEST(Removal, AnArchiveWithEveryRun) {
    Fixture f;
    auto removed = remove_archive(*f.chunks, f.root, *f.registry, "ann", "docs");
    ASSERT_TRUE(removed) << removed.error();
    // The figures are archives, runs and bytes: one archive, the fixture's two runs, and the
    // single 2000-byte chunk.
    EXPECT_EQ(*removed, (RemovalSummary{1, 2, 2000}));
    EXPECT_FALSE(fs::exists(f.archive("ann", "docs")));
    auto owner = f.registry->set_owner("ann", "docs");
    // There are two levels here: the outer value says whether the registry could answer, and the
    // inner one is empty once the archive has no owner. Removal has to clear the claim as well as
    // the folder.
    ASSERT_TRUE(owner);
    EXPECT_EQ(*owner, std::nullopt);
    // The chunks stay until a collection: they are only dead now.
    EXPECT_TRUE(read_chunk(f.store("ann"), crypto::sha256_hex(std::string(2000, 'a'))));
}

TEST(Removal, AReplacedComputerFoldsUnderItsReplacement) {
    Fixture f;
    std::string desk = f.enroll("gone", "desk", f.old_pc);  // takes over the archive
    std::string pics_list = StoreFixture::list_of({"p"});
    // No run is written for this list, so its chunks belong to no archive and must not show up in
    // the byte count below.
    f.put("gone", {"p", pics_list});
    // An archive the old computer still owns, whose folder is already gone.
    ASSERT_TRUE(f.registry->claim_set("gone", "vanished", f.old_pc));
    auto folded = remove_computer_archives(*f.chunks, f.root, *f.registry, "gone", f.old_pc, "gone");
    ASSERT_FALSE(folded);
    EXPECT_EQ(folded.error(), "old pc was replaced by another computer and folds under it; remove that one instead");
    // A computer that is still current is refused, so desk has to be signed out before its removal
    // can succeed.
    ASSERT_TRUE(f.registry->revoke_device_by_operator("gone", desk));
    auto removed = remove_computer_archives(*f.chunks, f.root, *f.registry, "gone", desk, "gone");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed->summary, (RemovalSummary{1, 2, 2000}));  // the vanished one is not counted
    EXPECT_EQ(removed->computer.label, "desk");
    // Removing desk takes the replaced old pc with it: both rows are gone, although only desk was
    // named.
    auto rows = f.registry->account_devices("gone");
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    EXPECT_NE(test::read_text(f.root / "accounts" / "gone" / "computers.json").find("\"computers\": []"),
              std::string::npos);

    // Nothing of "gone" is left and it has no credential: its folder goes; ann's stays.
    auto dropped = drop_account_dir_if_empty(*f.chunks, f.root, *f.registry, "gone", false);
    // The outer value tells whether the call worked and the inner one whether the folder was
    // dropped. Keeping a folder is therefore a false result and not an error.
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_TRUE(*dropped);
    EXPECT_FALSE(fs::exists(f.root / "accounts" / "gone"));
    // Archive and computer of ann are both taken away first, so that the credential, passed as
    // true below, is the one reason left to keep the folder.
    ASSERT_TRUE(remove_archive(*f.chunks, f.root, *f.registry, "ann", "docs"));
    ASSERT_TRUE(f.registry->revoke_device_by_operator("ann", f.laptop));
    ASSERT_TRUE(remove_computer_archives(*f.chunks, f.root, *f.registry, "ann", f.laptop, "ann"));
    auto kept = drop_account_dir_if_empty(*f.chunks, f.root, *f.registry, "ann", true);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(*kept);
    EXPECT_TRUE(fs::exists(f.root / "accounts" / "ann"));
}

TEST(Removal, LetGoCountsTheBytesAndRefusesWhileArchivesRemain) {
    StoreFixture f;
    f.put("left", {"one chunk"});
    // An empty folder below archives is enough to count as an archive; no run has to be in it.
    fs::create_directories(f.root / "accounts" / "left" / "archives" / "x");
    auto refused = let_go_account(*f.chunks, f.root, *f.registry, "left");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "left still has 1 archive(s); remove them first");
    // The archives folder itself stays behind, empty, and does not stand in the way of letting go.
    fs::remove(f.root / "accounts" / "left" / "archives" / "x");
    auto bytes = let_go_account(*f.chunks, f.root, *f.registry, "left");
    ASSERT_TRUE(bytes) << bytes.error();
    // "one chunk" is 9 characters long, and it is the one chunk put into this account.
    EXPECT_EQ(*bytes, 9u);
    EXPECT_FALSE(fs::exists(f.root / "accounts" / "left"));
    // A second call is refused with a message of its own, not answered with 0 bytes.
    auto again = let_go_account(*f.chunks, f.root, *f.registry, "left");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "there is no directory for left here");
}

TEST(Removal, ANewestRunWithoutAReferenceListCountsNothing) {
    Fixture f;
    // This run is later than the fixture's two from March 2025 and has no reference list.
    test::write_text(f.archive("ann", "docs") / "20300101.json", "{\"RunTimeUtc\":\"2030-01-01\"}");
    auto removed = remove_archive(*f.chunks, f.root, *f.registry, "ann", "docs");
    ASSERT_TRUE(removed) << removed.error();
    // All 3 runs are counted, but the bytes come from the newest run alone. It names no chunks, so
    // the sum is 0 even though the two older runs still refer to 2000 bytes.
    EXPECT_EQ(*removed, (RemovalSummary{1, 3, 0}));
}

TEST(RemovalCommands, AskBeforeRemovingAndSayWhatWent) {
    Fixture f;
    // Runs the real program on the fixture's own root and accounts file. With --no-config,
    // settings of the machine running the test do not come into play.
    auto accounts = [&](std::vector<std::string> args, std::string input = {}) {
        std::vector<std::string> all = {"--no-config", "--accounts", f.accounts_file.string(), "--root",
                                        f.root.string(), "accounts"};
        all.insert(all.end(), args.begin(), args.end());
        return test::run_program(OSTREL_BINARY, all, test::RunOptions().with_input(std::move(input)));
    };
    // The answer is compared with its case, so "REMOVE" does not count as "remove".
    test::Ran no = accounts({"remove-archive", "ann", "docs"}, "REMOVE\n");
    EXPECT_EQ(no.status, 1);
    // The question ends without a line break and goes to the error stream, which is why the error
    // follows on the same line.
    EXPECT_EQ(no.err, "This removes the archive docs from ann - every backup in it.  Nothing brings it back.\n"
                      "Type remove to go on: Error: not removed\n");
    EXPECT_TRUE(fs::exists(f.archive("ann", "docs")));
    test::Ran yes = accounts({"remove-archive", "ann", "docs", "--yes"});
    EXPECT_EQ(yes.status, 0) << yes.err;
    EXPECT_EQ(yes.out, "Removed docs: 2 runs, about 2000 bytes.  The space is freed by the next collection.\n");

    // The expected text holds no question: a current computer is refused before anything is asked.
    test::Ran current = accounts({"remove-computer", "gone", "old pc"});
    EXPECT_EQ(current.status, 1);
    EXPECT_EQ(current.err, "Error: old pc is still current.  Sign it out first, and remove it once its backups "
                           "have really stopped.\n");
    // The sign-out is made through the test's registry and must be visible to the program, a
    // separate process, in the next step.
    ASSERT_TRUE(f.registry->revoke_device_by_operator("gone", f.old_pc));
    test::Ran wrong = accounts({"remove-computer", "gone", "old pc"}, "old PC\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("Type the computer's name, old pc, to go on: Error: not removed: that is not its name\n"),
              std::string::npos)
        << wrong.err;
    test::Ran removed = accounts({"remove-computer", "gone", "old pc"}, "old pc\n");
    EXPECT_EQ(removed.status, 0) << removed.err;
    // The command goes on to try the account's folder once the computer is removed. "gone" has no
    // credential and nothing else left, so the second sentence appears.
    EXPECT_EQ(removed.out, "Removed old pc and 1 archive holding 2 runs, about 2000 bytes.  The space is freed by the next "
                           "collection.\nNothing of gone was left, so its directory went too.\n");
    EXPECT_FALSE(fs::exists(f.root / "accounts" / "gone"));

    // The laptop of ann is still enrolled too, yet the message names the credential: the command
    // checks that before it comes to the computers.
    test::Ran listed = accounts({"let-go", "ann"});
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.err, "Error: ann still has a credential; \"accounts remove\" takes that away first.\n");
}

}  // namespace
}  // namespace ostrel::collect
