// What a move leaves behind, removed under a power cut at every disk call: the store served
// from keeps every byte, and the move's record never forgets a leftover that is still there,
// so the Maintenance page can always remove it again.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "registry/registry.h"
#include "relocate/relocate.h"
#include "store/root.h"
#include "support/faulty_files.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace relocate;
using namespace std::chrono_literals;
using test::FaultyFiles;

// A root as the store makes it: format marker, registry, an account with its index and packs.
void make_store(const fs::path& root) {
    auto store = open_root(root, false);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE(open_registry(root, false));
    fs::create_directories(root / "accounts" / "a1");
    ASSERT_TRUE(store->open_account("a1"));
    for (const char* pack : {"ab/1.pack", "ab/2.pack", "cd/3.pack"})
        test::write_text(root / "accounts" / "a1" / "packs" / pack, std::string(2000, pack[0]));
    test::write_text(root / "accounts" / "a1" / "sets" / "docs" / "run.json", "{}");
    store->settle_open_accounts();
}

// Every file below `root` with its bytes; the move's note in the served root may change.
std::map<std::string, std::string> contents(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file() || e.path().filename() == "last-move.json") continue;
        out[fs::relative(e.path(), root).string()] = test::read_text(e.path());
    }
    return out;
}

void wait_for_removal() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (removal_under_way() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_FALSE(removal_under_way());
}

struct Case {
    LeftoverKind kind;
    const char* what;
};

TEST(MoveLeftoverFaults, ARemovalCutAtEveryCallLosesNothingAndForgetsNothingStillThere) {
    for (const Case& c : {Case{LeftoverKind::old, "the old copy"}, Case{LeftoverKind::partial, "a partial copy"}}) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path served = dir / "served";
        const fs::path left = dir / "left";
        const fs::path pristine = dir / "pristine";
        const fs::path home = dir / "home";
        make_store(served);
        make_store(pristine);
        if (c.kind == LeftoverKind::partial) test::write_text(pristine / "ostrel-move.json", "{}");
        fs::create_directories(home);
        const auto before = contents(served);
        FaultyFiles faults(dir / "holding");

        bool finished = false;
        for (int n = 1; !finished && n < 2000; ++n) {
            SCOPED_TRACE("power cut at call " + std::to_string(n));
            if (!fs::exists(left)) fs::copy(pristine, left, fs::copy_options::recursive);
            Record r;
            r.from = c.kind == LeftoverKind::old ? left : served;
            r.to = c.kind == LeftoverKind::old ? served : left;
            r.pid = platform::current_process_id();
            r.state = c.kind == LeftoverKind::old ? MoveState::done : MoveState::cancelled;
            r.said = "The move happened.";
            r.leftover = Leftover{left, c.kind};
            write_move_record(home, r);
            {
                FaultyFiles::Use use(faults);
                const int start = faults.all_calls();
                faults.cut_power_at(n);
                remove_leftover_body(Leftover{left, c.kind}, home, served);
                finished = faults.all_calls() - start < n;
                faults.power_back();
            }
            EXPECT_EQ(contents(served), before);
            auto record = read_move_record(home);
            ASSERT_TRUE(record);
            if (!record->leftover) {
                EXPECT_FALSE(fs::exists(left));
                continue;
            }
            // Still named: removed from the page once the disk is back.
            auto again = remove_move_leftover(home, served);
            if (again) {
                wait_for_removal();
            } else {
                EXPECT_EQ(again.error(), left.string() + " is no longer there.");
            }
            EXPECT_FALSE(fs::exists(left));
            EXPECT_FALSE(read_move_record(home).value().leftover);
        }
        EXPECT_TRUE(finished);
    }
}

}  // namespace
}  // namespace ostrel
