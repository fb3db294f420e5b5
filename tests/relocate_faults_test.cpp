// What a move leaves behind, removed under a power cut at every disk call: the store served
// from keeps every byte, and the move's record never forgets a leftover that is still there,
// so the Maintenance page can always remove it again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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

// The served root, the leftover made afresh from its pristine copy for each try, and the home
// with the move's record naming it.
struct Scene {
    LeftoverKind kind;
    test::TempDir dir;
    const fs::path served = dir / "served";
    const fs::path left = dir / "left";
    const fs::path pristine = dir / "pristine";
    const fs::path home = dir / "home";
    FaultyFiles faults{dir / "holding"};
    explicit Scene(LeftoverKind k) : kind(k) {
        make_store(served);
        make_store(pristine);
        if (kind == LeftoverKind::partial) test::write_text(pristine / "ostrel-move.json", "{}");
        fs::create_directories(home);
    }
    // The leftover whole again, and a record that names it, its sentence saying where it is kept.
    void leave() {
        fs::remove_all(left);
        fs::copy(pristine, left, fs::copy_options::recursive);
        Record r;
        r.from = kind == LeftoverKind::old ? left : served;
        r.to = kind == LeftoverKind::old ? served : left;
        r.pid = platform::current_process_id();
        r.state = kind == LeftoverKind::old ? MoveState::done : MoveState::cancelled;
        r.said = kind == LeftoverKind::old ? "Moved.  The old copy is kept at " + left.string() + " until then."
                                           : "Not moved.  What had been copied is kept at " + left.string() + ".";
        r.leftover = Leftover{left, kind};
        write_move_record(home, r);
    }
    // The leftover removed from the page as the disk answers again, whatever is left of it.
    void remove_from_the_page() {
        auto again = remove_move_leftover(home, served);
        if (again) {
            wait_for_removal();
        } else {
            EXPECT_EQ(again.error(), left.string() + " is no longer there.");
        }
        EXPECT_FALSE(fs::exists(left));
    }
    // Runs `step` with the disk stopping at its `n`th call, by a power cut (what was not flushed
    // is forgotten) or a kill (what was done stays): whether the step ended before that call.
    bool stopped_at(int n, bool power_cut, const std::function<void()>& step) {
        FaultyFiles::Use use(faults);
        const int start = faults.all_calls();
        faults.cut_power_at(n);
        step();
        const bool finished = faults.all_calls() - start < n;
        if (power_cut) faults.power_back();
        else faults.process_back();
        return finished;
    }
};

TEST(MoveLeftoverFaults, ARemovalCutAtEveryCallLosesNothingAndForgetsNothingStillThere) {
    for (const Case& c : {Case{LeftoverKind::old, "the old copy"}, Case{LeftoverKind::partial, "a partial copy"}}) {
        SCOPED_TRACE(c.what);
        Scene scene(c.kind);
        const fs::path &served = scene.served, &left = scene.left, &home = scene.home;
        const auto before = contents(served);

        bool finished = false;
        for (int n = 1; !finished && n < 2000; ++n) {
            SCOPED_TRACE("power cut at call " + std::to_string(n));
            scene.leave();
            finished = scene.stopped_at(n, true, [&] { remove_leftover_body(Leftover{left, c.kind}, home, served); });
            EXPECT_EQ(contents(served), before);
            auto record = read_move_record(home);
            ASSERT_TRUE(record);
            if (!record->leftover) {
                EXPECT_FALSE(fs::exists(left));
                continue;
            }
            // Still named: removed from the page once the disk is back.
            scene.remove_from_the_page();
            EXPECT_FALSE(read_move_record(home).value().leftover);
        }
        EXPECT_TRUE(finished);
    }
}

// A removal from the Maintenance page stopped at every disk call, as a kill stops it (what it
// removed stays removed): once any file is gone, the record says a removal began - never that
// the copy is as the move left it - and the same call finishes it, the record then saying the
// copy has been removed.
TEST(MoveLeftoverFaults, ARemovalKilledAtEveryCallIsKnownAndFinishedByTheSameCall) {
    for (const Case& c : {Case{LeftoverKind::old, "the old copy"}, Case{LeftoverKind::partial, "a partial copy"}}) {
        SCOPED_TRACE(c.what);
        Scene scene(c.kind);
        const fs::path &served = scene.served, &left = scene.left, &home = scene.home;
        const auto before = contents(served);
        const auto whole = contents(scene.pristine);

        int cut_short = 0;
        bool finished = false;
        for (int n = 1; !finished && n < 2000; ++n) {
            SCOPED_TRACE("killed at call " + std::to_string(n));
            scene.leave();
            finished = scene.stopped_at(n, false, [&] {
                if (remove_move_leftover(home, served)) wait_for_removal();
            });
            EXPECT_EQ(contents(served), before);
            auto record = read_move_record(home);
            ASSERT_TRUE(record);
            const bool touched = !fs::exists(left) || contents(left) != whole;
            if (!record->leftover) {
                EXPECT_FALSE(fs::exists(left));
                continue;
            }
            if (touched) {
                ++cut_short;
                EXPECT_TRUE(record->removal_began) << "part of it gone, and the record says nothing of a removal";
            }
            // Finished from the page as the disk answers again, whatever is left of it.
            scene.remove_from_the_page();
            auto done = read_move_record(home);
            ASSERT_TRUE(done);
            EXPECT_FALSE(done->leftover);
            EXPECT_FALSE(done->removal_began);
            EXPECT_NE(done->said.find(c.kind == LeftoverKind::old ? "  The old copy has since been removed."
                                                                  : "  What had been copied has since been removed."),
                      std::string::npos)
                << done->said;
        }
        EXPECT_TRUE(finished);
        EXPECT_GT(cut_short, 3) << "no removal was cut short part way";
    }
}

}  // namespace
}  // namespace ostrel
