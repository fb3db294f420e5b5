// Verification through the program itself, on a real store in a temporary folder: its text
// and JSON, its chore notes and its exit status.
#include "collect_fixture.h"

#include <functional>
#include <regex>

#include "json/json.h"
#include "records/chore.h"
#include "support/faulty_files.h"
#include "support/run_program.h"
#include "verify/verify.h"

namespace ostrel::verify {
namespace {

namespace fs = std::filesystem;
using test::StoreFixture;

// "ann" with one archive and one run; "a" and "b" in one pack, the run's list in another.
struct Fixture : StoreFixture {
    std::string pack;
    std::string list = list_of({"a", "b"});
    Fixture() : StoreFixture({{"ann"}, {"bob"}}) {
        pack = put("ann", {"a", "b"});
        put("ann", {list});
        run("ann", "docs", "2025-03-01T00:00:00Z", list);
    }
    test::Ran verify(std::vector<std::string> args) {
        std::vector<std::string> all = {"--no-config", "--accounts", accounts_file.string(), "--root", root.string(),
                                        "verify"};
        all.insert(all.end(), args.begin(), args.end());
        return test::run_program(OSTREL_BINARY, all, test::RunOptions().set("OSTREL_CHORE_BY", "the test"));
    }
    std::optional<ChoreNote> note() {
        auto bytes = platform::read_file(root / "last-verification.json");
        if (!bytes) return std::nullopt;
        auto n = json::read<ChoreNote>(*bytes);
        return n ? std::optional<ChoreNote>(*n) : std::nullopt;
    }
};

// The text with its stamp replaced, so that it can be compared whole.
std::string unstamped(const std::string& text) {
    return std::regex_replace(text, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"), "STAMP");
}

TEST(VerifyCommand, AnEmptyStoreIsClean) {
    StoreFixture f;
    test::Ran r = test::run_program(OSTREL_BINARY, {"--no-config", "--accounts", f.accounts_file.string(), "--root",
                                                    f.root.string(), "verify"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(unstamped(r.out), "Verifying " + f.root.string() +
                                    "\nSTAMP.  Asking the index; --deep reads and hashes every chunk.\n\n"
                                    "0 accounts, 0 runs, 0 chunks depended on.\nNothing missing.\n");
}

TEST(VerifyCommand, ASoundStoreAndItsNote) {
    Fixture f;
    test::Ran r = f.verify({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(unstamped(r.out), "Verifying " + f.root.string() +
                                    "\nSTAMP.  Asking the index; --deep reads and hashes every chunk.\n"
                                    "\nann   1 archive, 1 run, 3 chunks in 2 packs\n"
                                    "  everything its runs name is here\n"
                                    "\n1 account, 1 run, 3 chunks depended on.\nNothing missing.\n");
    auto note = f.note();
    ASSERT_TRUE(note);
    EXPECT_EQ(note->said, "1 run in 1 account, all sound");
    EXPECT_FALSE(note->problem);
    EXPECT_EQ(test::read_text(f.root / "last-verification.json").find("problem"), std::string::npos);
    EXPECT_FALSE(fs::exists(f.root / "running-verification.json"));
}

TEST(VerifyCommand, APackFileRemovedIsPackGoneAndStatusTwo) {
    Fixture f;
    fs::remove(f.pack_file("ann", f.pack));
    test::Ran r = f.verify({});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.out.find("\n  PACK GONE   " + f.pack + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("MISSING"), std::string::npos);  // its chunks were in the index when it looked
    EXPECT_NE(r.out.find("\n0 missing, 1 pack(s) gone, 0 damaged, 0 unchecked.\n"), std::string::npos) << r.out;
    // They are no longer counted as held, so the computer is asked for them again.
    {
        auto missing = missing_chunks(f.store("ann"), {crypto::sha256_hex("a"), crypto::sha256_hex("b")});
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->size(), 2u);
    }
    auto note = f.note();
    ASSERT_TRUE(note);
    EXPECT_EQ(note->said, "something is missing or unreadable - see the verification's output");
    EXPECT_TRUE(note->problem);
    EXPECT_TRUE(test::read_text(f.root / "last-verification.json").ends_with(",\n  \"problem\": true\n}"));
    EXPECT_FALSE(fs::exists(f.root / "running-verification.json"));

    test::Ran deep = f.verify({"--deep"});
    EXPECT_EQ(deep.status, 2);
    EXPECT_NE(deep.out.find("Every chunk read out of its pack and hashed."), std::string::npos);
    // From now on the run names chunks the account does not hold.
    EXPECT_NE(deep.out.find("\n2 missing, 0 pack(s) gone, 2 damaged, 0 unchecked.\n"), std::string::npos) << deep.out;

    // One account: no notes either way, and still status 2.
    fs::remove(f.root / "last-verification.json");
    test::Ran one = f.verify({"--account", "ann"});
    EXPECT_EQ(one.status, 2) << one.err;
    EXPECT_NE(one.out.find("\n  MISSING     "), std::string::npos) << one.out;
    EXPECT_FALSE(fs::exists(f.root / "last-verification.json"));
    EXPECT_FALSE(fs::exists(f.root / "running-verification.json"));
}

// A pack that will not open (a disk or share answering ENOENT for files that are there) is
// reported, and a problem, but its folder still lists it, so nothing is struck: its chunks are
// still held once the disk answers again.
TEST(VerifyCommand, APackThatWillNotOpenButIsListedIsReportedAndKeepsItsChunks) {
    Fixture f;
    forget_open_packs_under(f.root);
    test::FaultyFiles faults(f.dir / "holding");
    {
        test::FaultyFiles::Use use(faults);
        faults.fail_opens_ending(".pack", ENOENT);
        auto result = verify_store(f.root, *f.accounts, *f.chunks, false, std::nullopt);
        ASSERT_TRUE(result) << result.error().message();
        const auto& a = result->accounts.at(0);
        EXPECT_TRUE(a.missing_packs.empty());
        ASSERT_EQ(a.unopened_packs.size(), 2u);
        EXPECT_NE(std::find_if(a.unopened_packs.begin(), a.unopened_packs.end(),
                               [&](const std::string& u) {
                                   return u.starts_with(f.pack + " - it would not open (") &&
                                          u.ends_with(") though its folder lists it; its chunks are still counted "
                                                      "as held");
                               }),
                  a.unopened_packs.end());
        EXPECT_FALSE(verify_is_clean(*result));
        EXPECT_NE(verify_text(*result).find("\n  PACK UNREAD " + f.pack + " - it would not open ("), std::string::npos);
    }
    auto missing = missing_chunks(f.store("ann"), {crypto::sha256_hex("a"), crypto::sha256_hex("b")});
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
    EXPECT_EQ(f.verify({}).status, 0);
}

// A pack folder out of sight - the account's packs folder or one fan-out folder renamed away -
// is the disk's trouble, not packs lost: verify says the packs are unread (status 2) and
// strikes nothing, collect takes none of them for orphans, and once the folder is back
// everything is held and sound.
TEST(VerifyCommand, APackFolderOutOfSightStrikesNothing) {
    for (bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "the packs folder" : "a fan-out folder");
        Fixture f;
        f.age_packs("ann", 100);  // past the grace: orphans would be deleted
        const fs::path packs = f.root / "accounts" / "ann" / "packs";
        const fs::path folder = whole ? packs : packs / f.pack.substr(0, 2);
        const auto pack_files = [&] {
            std::size_t n = 0;
            for (auto& e : fs::recursive_directory_iterator(f.root / "accounts")) n += e.path().extension() == ".pack";
            return n;
        };
        const std::size_t files = pack_files();
        fs::rename(folder, f.dir / "away");

        test::Ran r = f.verify({});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.out.find("\n  PACK UNREAD " + f.pack + " - it would not open (No such file or directory) though "
                             "its folder packs/" + f.pack.substr(0, 2) +
                             " is out of sight; its chunks are still counted as held\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("PACK GONE"), std::string::npos) << r.out;
        std::vector<std::string> collect = {"--no-config", "--accounts", f.accounts_file.string(), "--root",
                                            f.root.string(),  "collect",    "--delete",           "--compact"};
        EXPECT_EQ(test::run_program(OSTREL_BINARY, collect).status, 0);

        fs::remove(folder);  // the empty one the account's opening made meanwhile
        fs::rename(f.dir / "away", folder);
        auto missing = missing_chunks(f.store("ann"), {crypto::sha256_hex("a"), crypto::sha256_hex("b")});
        ASSERT_TRUE(missing);
        EXPECT_TRUE(missing->empty());
        EXPECT_EQ(test::run_program(OSTREL_BINARY, collect).status, 0);
        EXPECT_EQ(pack_files(), files) << "a pack taken for an orphan";
        test::Ran again = f.verify({"--deep"});
        EXPECT_EQ(again.status, 0) << again.out;
    }
}

// A check of one account that names none would find nothing wrong: verify and collect refuse
// it, naming the text and the file, before anything is read or noted. An account of the file
// with nothing stored yet is still one to ask about.
TEST(VerifyCommand, AnAccountThatIsNotThereIsRefusedByVerifyAndCollect) {
    Fixture f;
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"verify", "--account", "nobody"}, 1},
        {{"collect", "--account", "nobody"}, 1},
        {{"collect", "--delete", "--account", "nobody"}, 1},
        {{"verify", "--account", "BOB"}, 0},
        {{"collect", "--account", "bob"}, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> all = {"--no-config", "--accounts", f.accounts_file.string(), "--root",
                                        f.root.string()};
        all.insert(all.end(), c.args.begin(), c.args.end());
        test::Ran r = test::run_program(OSTREL_BINARY, all);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.back() << ": " << r.err;
        if (c.status == 0) continue;
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_NE(r.err.find("Error: there is no account called nobody in " + f.accounts_file.string() +
                             ", by name or by the folder it is filed under"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_FALSE(fs::exists(f.root / "last-verification.json"));
    EXPECT_FALSE(fs::exists(f.root / "last-collection.json"));
}

TEST(VerifyCommand, FindingsOfEachKind) {
    Fixture f;
    // "b" leaves the index, so the run's list names a chunk with no record.
    {
        auto index = f.store("ann").index();
        ASSERT_TRUE(index->db().exec("DELETE FROM chunks WHERE hash = '" + crypto::sha256_hex("b") + "'"));
    }
    auto result = verify_store(f.root, *f.accounts, *f.chunks, true, std::nullopt);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->accounts.size(), 1u);  // bob has no folder
    const AccountVerification& a = result->accounts[0];
    ASSERT_EQ(a.missing.size(), 1u);
    EXPECT_EQ(a.missing[0], (ChunkFinding{crypto::sha256_hex("b"), "docs", "2025-03-01T00:00:00Z", "no record of it"}));
    ASSERT_EQ(a.unreadable.size(), 1u);
    EXPECT_EQ(a.unreadable[0].why, "this account does not hold the chunk " + crypto::sha256_hex("b"));
    EXPECT_FALSE(verify_is_clean(*result));
    std::string text = verify_text(*result);
    EXPECT_NE(text.find("\n  MISSING     " + crypto::sha256_hex("b") +
                        " - no record of it of docs, run 2025-03-01T00:00:00Z\n  DAMAGED     " +
                        crypto::sha256_hex("b") + " - this account does not hold the chunk "),
              std::string::npos)
        << text;

    // A chunk whose bytes changed in its pack reads back as something else.
    Fixture g;
    {
        std::string bytes = test::read_text(g.pack_file("ann", g.pack));
        bytes[0] = bytes[0] == 'a' ? 'z' : 'a';
        test::write_text(g.pack_file("ann", g.pack), bytes);
    }
    auto shallow = verify_store(g.root, *g.accounts, *g.chunks, false, std::nullopt);
    ASSERT_TRUE(shallow);
    EXPECT_TRUE(verify_is_clean(*shallow));
    auto deep = verify_store(g.root, *g.accounts, *g.chunks, true, std::string("ANN"));
    ASSERT_TRUE(deep);
    ASSERT_EQ(deep->accounts[0].unreadable.size(), 1u);
    // What it read back as, so the operator sees the bytes are there but are not the chunk.
    EXPECT_EQ(deep->accounts[0].unreadable[0].why, "it reads back as " + crypto::sha256_hex("z"));
    EXPECT_NE(verify_text(*deep).find("  DAMAGED     " + crypto::sha256_hex("a") + " - it reads back as " +
                                      crypto::sha256_hex("z") + "\n"),
              std::string::npos)
        << verify_text(*deep);
    // Found damaged, it stops counting as held: the run now names a missing chunk.
    auto again = verify_store(g.root, *g.accounts, *g.chunks, false, std::nullopt);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->accounts[0].missing.size(), 1u);
    EXPECT_EQ(again->accounts[0].missing[0].chunk, crypto::sha256_hex("a"));
}

// Through the program: a torn run is a problem, never passed over; an account whose index is
// damaged or gone is named and the others are still checked.
TEST(VerifyCommand, TornRunsAndAccountsThatCannotBeOpenedAreProblems) {
    {
        Fixture f;
        const fs::path run = f.root / "accounts" / "ann" / "archives" / "docs" / "20250301T000000Z.json";
        fs::resize_file(run, fs::file_size(run) / 2);
        test::Ran r = f.verify({});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.out.find("\n  UNCHECKED   docs 20250301T000000Z.json: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\n0 missing, 0 pack(s) gone, 0 damaged, 1 unchecked.\n"), std::string::npos) << r.out;
    }
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> harm;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"index garbled",
         [](const fs::path& index) {
             fs::remove(fs::path(index.string() + "-wal"));
             fs::remove(fs::path(index.string() + "-shm"));
             test::write_text(index, std::string(8192, 'x'));
         },
         "  NOT CHECKED could not be read: the chunk index of the account ann ("},
        {"index gone",
         [](const fs::path& index) {
             for (const char* end : {"", "-wal", "-shm"}) fs::remove(fs::path(index.string() + end));
         },
         "  NOT CHECKED could not be read: the account ann holds packs but its chunk index ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.put("bob", {"x"});
        f.chunks->forget_open_accounts();  // closes the indexes
        c.harm(f.root / "accounts" / "ann" / "index.db");
        test::Ran r = f.verify({});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.out.find("\nann   0 archives, 0 runs, 0 chunks in 0 packs\n" + c.said), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nbob   0 archives, 0 runs, 0 chunks in 1 pack\n  everything its runs name is here\n"),
                  std::string::npos)
            << r.out;
        if (std::string(c.name) == "index gone") {
            EXPECT_FALSE(fs::exists(f.root / "accounts" / "ann" / "index.db"));
        }
    }
}

// A run file put in place by hand, past the checks of recording: names in capitals, repeated,
// and one that is not a chunk's name at all. Each missing name is found once, lowered, in
// name order, and the held chunk named in capitals is not missing.
TEST(VerifyCommand, NamesInCapitalsRepeatedOrNotHashes) {
    Fixture f;
    std::string gone = crypto::sha256_hex("gone");
    std::string body = "{\"RunTimeUtc\":\"2025-03-02T00:00:00Z\",\"FileCount\":0,\"ManifestChunks\":[\"" +
                       test::upper(gone) + "\",\"ZZ-not-a-chunk\",\"" + test::upper(crypto::sha256_hex("a")) +
                       "\",\"" + gone + "\"]}";
    test::write_text(set_folder(f.store("ann"), "docs") / "20250302T000000Z.json", body);
    auto result = verify_store(f.root, *f.accounts, *f.chunks, true, std::string("ann"));
    ASSERT_TRUE(result) << result.error().message();
    const AccountVerification& a = result->accounts[0];
    EXPECT_EQ(a.runs, 2u);
    EXPECT_EQ(a.chunks, 4u);  // a, b, the list, and `gone`; not the name that is no hash
    const std::string run = "2025-03-02T00:00:00Z";
    EXPECT_EQ(a.missing, (std::vector<ChunkFinding>{{gone, "docs", run, "no record of it"},
                                                    {"zz-not-a-chunk", "docs", run, "no record of it"}}));
    ASSERT_EQ(a.unreadable.size(), 1u);
    EXPECT_EQ(a.unreadable[0].chunk, gone);
    EXPECT_TRUE(a.missing_packs.empty());
    EXPECT_TRUE(a.unreadable_runs.empty());
}

TEST(VerifyCommand, OneAccountWritesNoNotesAndJsonHasEveryMember) {
    Fixture f;
    test::Ran r = f.verify({"--account", "Ann", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(f.root / "last-verification.json"));
    EXPECT_EQ(unstamped(r.out), "{\n  \"root\": \"" + f.root.string() +
                                    "\",\n  \"written\": \"STAMP\",\n  \"deep\": false,\n  \"accounts\": [\n    {\n"
                                    "      \"id\": \"ann\",\n      \"name\": \"ann\",\n      \"archives\": 1,\n"
                                    "      \"runs\": 1,\n      \"chunks\": 3,\n      \"packs\": 2,\n"
                                    "      \"missing\": [],\n      \"missing_packs\": [],\n      \"unopened_packs\": [],\n"
                                    "      \"unreadable\": [],\n"
                                    "      \"unreadable_runs\": []\n    }\n  ]\n}\n");
}

TEST(VerifyCommand, WrongTotalsArePutRightAndStayClean) {
    Fixture f;
    {
        auto index = f.store("ann").index();
        ASSERT_TRUE(index->db().exec("UPDATE meta SET value = 999 WHERE key = 'chunks'"));
    }
    auto result = verify_store(f.root, *f.accounts, *f.chunks, false, std::nullopt);
    ASSERT_TRUE(result);
    EXPECT_TRUE(verify_is_clean(*result));
    auto totals = account_totals(f.store("ann"));
    ASSERT_TRUE(totals);
    EXPECT_EQ(totals->chunks, 3);
}

// The JSON's exact bytes with every finding: the registry's problem and an account's reason
// for not being checked appear only when there is one, and names keep their escapes.
TEST(VerifyJson, EveryMemberInItsPlace) {
    AccountVerification a;
    a.id = "ann";
    a.name = "Ann \"A\"";
    a.archives = 1;
    a.runs = 2;
    a.chunks = 3;
    a.packs = 4;
    a.missing = {{"c1", "docs", "2025-03-01T00:00:00Z", "no pack holds it"}};
    a.missing_packs = {"p1", "p2"};
    a.unopened_packs = {"p3"};
    a.unreadable = {{"c2", "", "", "its bytes hash to c3"}};
    a.unreadable_runs = {"docs/x.json: not a run"};
    a.unchecked = "its index is damaged\tbadly";
    VerifyResult r{"/srv/ostrel", "2025-03-01T00:00:00Z", true, "devices.db is damaged", {a}};
    EXPECT_EQ(verify_json(r),
              "{\n  \"root\": \"/srv/ostrel\",\n  \"written\": \"2025-03-01T00:00:00Z\",\n  \"deep\": true,\n"
              "  \"registry\": {\n    \"file\": \"/srv/ostrel/devices.db\",\n    \"problem\": \"devices.db is damaged\"\n"
              "  },\n  \"accounts\": [\n    {\n      \"id\": \"ann\",\n      \"name\": \"Ann \\\"A\\\"\",\n"
              "      \"archives\": 1,\n      \"runs\": 2,\n      \"chunks\": 3,\n      \"packs\": 4,\n"
              "      \"missing\": [\n        {\n          \"chunk\": \"c1\",\n          \"archive\": \"docs\",\n"
              "          \"run\": \"2025-03-01T00:00:00Z\",\n          \"why\": \"no pack holds it\"\n        }\n"
              "      ],\n      \"missing_packs\": [\n        \"p1\",\n        \"p2\"\n      ],\n"
              "      \"unopened_packs\": [\n        \"p3\"\n      ],\n      \"unreadable\": [\n        {\n"
              "          \"chunk\": \"c2\",\n          \"archive\": \"\",\n          \"run\": \"\",\n"
              "          \"why\": \"its bytes hash to c3\"\n        }\n      ],\n"
              "      \"unreadable_runs\": [\n        \"docs/x.json: not a run\"\n      ],\n"
              "      \"unchecked\": \"its index is damaged\\tbadly\"\n    }\n  ]\n}");
    r.registry_problem.clear();
    r.accounts.clear();
    EXPECT_EQ(verify_json(r), "{\n  \"root\": \"/srv/ostrel\",\n  \"written\": \"2025-03-01T00:00:00Z\",\n"
                              "  \"deep\": true,\n  \"accounts\": []\n}");
}

}  // namespace
}  // namespace ostrel::verify
