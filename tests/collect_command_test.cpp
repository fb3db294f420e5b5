// The collect command through the program: the layout of what it prints with --delete,
// --compact and --json, and when it leaves the collection chore's notes.
#include "collect_fixture.h"

#include <regex>

#include "json/json.h"
#include "platform/files.h"
#include "platform/process.h"
#include "records/chore.h"
#include "records/move.h"
#include "support/run_program.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::StoreFixture;

std::string unstamped(const std::string& text) {
    return std::regex_replace(text, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"), "STAMP");
}

test::Ran collect(const StoreFixture& f, std::vector<std::string> args) {
    std::vector<std::string> all = {"--no-config", "--accounts", f.accounts_file.string(), "--root", f.root.string(),
                                    "collect"};
    all.insert(all.end(), args.begin(), args.end());
    return test::run_program(OSTREL_BINARY, all);
}

TEST(CollectCommand, DeleteCompactJsonPrintsPlanEmptyLineSweepAndCompaction) {
    StoreFixture f;
    test::Ran r = collect(f, {"--delete", "--compact", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(unstamped(r.out),
              "{\n  \"root\": \"" + f.root.string() +
                  "\",\n  \"written\": \"STAMP\",\n  \"policy\": \"keeping every run for 7 days, then daily for 30, "
                  "weekly for 13 weeks, monthly for 24 months, yearly for 10 years\",\n  \"grace_hours\": 48,\n"
                  "  \"accounts\": []\n}\n\n{\n  \"accounts\": []\n}\n{\n  \"over_percent\": 50,\n  \"accounts\": []\n}\n");
    auto note = platform::read_file(f.root / "last-collection.json");
    ASSERT_TRUE(note);
    auto read = json::read<ChoreNote>(*note);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->said, "freed 0 bytes");
    EXPECT_FALSE(read->problem);
    // A note without a problem holds no "problem" member at all.
    EXPECT_TRUE(std::regex_match(*note, std::regex("\\{\n  \"when\": \\d+,\n  \"said\": \"freed 0 bytes\",\n"
                                                   "  \"took_seconds\": \\d+\n\\}")))
        << *note;
    EXPECT_FALSE(fs::exists(f.root / "running-collection.json"));
}

TEST(CollectCommand, TextLayoutAndNoNotesWithoutDeleteOrWithAnAccount) {
    StoreFixture f({{"ann"}});
    f.put("ann", {"lonely"});
    f.age_packs("ann", 72);
    test::Ran dry = collect(f, {"--compact", "--keep-everything"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(unstamped(dry.out),
              "Collecting " + f.root.string() +
                  ", as a dry run\nSTAMP.  Keeping: keeping every run.\n"
                  "Packs written in the last 48 hours are left alone, whatever they look like.\n"
                  "\nann\n  0 runs kept, 0 to drop\n  0 chunks live (0 bytes), 1 dead (6 bytes)\n"
                  "  1 pack: 1 to delete (6 bytes), 0 part dead (0 bytes locked up), 0 within the grace period\n"
                  "\nWould drop 0 runs and delete 1 pack, freeing 6 bytes.  0 bytes more is locked up in packs that "
                  "still hold something.\nNothing has been removed by working this out.  --delete does it.\n"
                  "\nPacks more than 50% waste, with the rest moved out of them - as a dry run\n"
                  "  ann: nothing worth rewriting\n\n0 bytes would come back.\n");
    EXPECT_FALSE(fs::exists(f.root / "last-collection.json"));

    test::Ran one = collect(f, {"--delete", "--account", "ANN", "--grace-hours", "1"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_TRUE(one.out.starts_with("Collecting " + f.root.string() + "\n")) << one.out;  // not a dry run
    EXPECT_EQ(one.out.find("Nothing has been removed"), std::string::npos) << one.out;
    EXPECT_NE(one.out.find("Packs written in the last 1 hour are left alone"), std::string::npos) << one.out;
    EXPECT_NE(one.out.find("\n\nann: dropped 0 runs, deleted 1 pack holding 1 chunks, freeing 6 bytes\n"),
              std::string::npos)
        << one.out;
    EXPECT_FALSE(fs::exists(f.root / "last-collection.json"));
}

// One account whose index is damaged stops only its own collection: it is named, refused and
// left whole, the others are collected, and the command ends with a problem (status 1, and the
// chore's note says so).
TEST(CollectCommand, ADamagedIndexStopsOnlyItsOwnAccount) {
    StoreFixture f({{"alice"}, {"bob"}});
    const std::string alices = f.put("alice", {"alice's"});
    const std::string bobs = f.put("bob", {"bob's"});
    f.age_packs("alice", 72);
    f.age_packs("bob", 72);
    f.chunks->settle_open_accounts();
    const fs::path index = f.root / "accounts" / "alice" / "index.db";
    std::string bytes = test::read_text(index);
    for (std::size_t i = 0; i < 100 && i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xa5);
    test::write_text(index, bytes);

    test::Ran r = collect(f, {"--delete", "--keep-everything"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("one account could not be read, so nothing of it was collected (the others were): alice: "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("\nalice\n  REFUSED - nothing here would be removed:\n    it could not be read: "),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::exists(f.root / "accounts" / "alice" / "packs" / alices.substr(0, 2) / (alices + ".pack")));
    EXPECT_FALSE(fs::exists(f.root / "accounts" / "bob" / "packs" / bobs.substr(0, 2) / (bobs + ".pack")));
    auto note = platform::read_file(f.root / "last-collection.json");
    ASSERT_TRUE(note);
    auto read = json::read<ChoreNote>(*note);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->problem);
}

TEST(CollectCommand, CollectAndVerifyWaitForADataMoveInAnotherProcess) {
    StoreFixture f;
    Record move;
    move.from = f.root;
    move.to = "/mnt/new";
    move.started = 1700000000;
    move.by = "the settings page";
    move.pid = platform::current_process_id();  // this test: alive, and not the program
    move.state = MoveState::copying;
    auto text = write_move_record(move);
    ASSERT_TRUE(text);
    test::write_text(f.root.parent_path() / "move.json", *text);  // the home folder holds the root
    for (const char* command : {"collect", "verify"}) {
        test::Ran r = test::run_program(OSTREL_BINARY, {"--no-config", "--accounts", f.accounts_file.string(), "--root",
                                                        f.root.string(), command});
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_EQ(r.out, "") << command;
        EXPECT_NE(r.err.find("Error: the store's data is being moved to /mnt/new - asked for "), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(" by the settings page - and this waits until that is done\n"), std::string::npos)
            << r.err;
    }
    move.state = MoveState::done;
    test::write_text(f.root.parent_path() / "move.json", *write_move_record(move));
    EXPECT_EQ(collect(f, {}).status, 0);
}

}  // namespace
}  // namespace ostrel
