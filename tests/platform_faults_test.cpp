// The whole-file writers under every call that can fail them, and under a power cut: a write
// answered as done reads back whole, before and after the power goes; one answered as failed
// leaves the file as it was and nothing beside it; nothing half written is ever read as whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/faulty_files.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::FaultyFiles;
using Call = FaultyFiles::Call;
using Fault = FaultyFiles::Fault;

const std::string kOld = "the old bytes\n";
// Larger than one write of the temporary file's, so that a half write is a real one.
const std::string kNew = std::string(100'000, 'n') + "the new bytes\n";

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What is at `path`: its bytes, or "(none)".
std::string state_of(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return "(none)";
    return test::read_text(path);
}

struct Writer {
    const char* name;
    bool replaces;  // writes over an old file rather than making a new one
    std::function<platform::IoResult<void>(const fs::path&)> write;
};

const std::vector<Writer> kWriters = {
    {"write_file_atomic over a file", true,
     [](const fs::path& p) { return platform::write_file_atomic(p, kNew); }},
    {"write_file_atomic of a new file", false,
     [](const fs::path& p) { return platform::write_file_atomic(p, kNew, {.temp_suffix = ".part", .unique_temp = false}); }},
    {"publish_new_file", false, [](const fs::path& p) { return platform::publish_new_file(p, kNew); }},
    {"create_new_file", false, [](const fs::path& p) { return platform::create_new_file(p, kNew, true); }},
};

TEST(PlatformFaults, AWriteIsWholeOrNotThereUnderEveryFailedCallAndAPowerCut) {
    test::TempDir dir;
    FaultyFiles faults(dir / "holding");
    int failures_met = 0, cases = 0;
    for (const auto& w : kWriters) {
        for (const auto& f : test::kWriteFaults) {
            for (int nth = 1;; ++nth) {
                SCOPED_TRACE(std::string(w.name) + " meeting " + f.name + " at call " + std::to_string(nth));
                const fs::path folder = dir / ("case-" + std::to_string(++cases));
                fs::create_directories(folder);
                const fs::path file = folder / "file";
                if (w.replaces) test::write_text(file, kOld);
                const std::string before = state_of(file);
                const auto names_before = names_in(folder);

                FaultyFiles::Use use(faults);
                faults.arm(f.call, nth, f.fault, ENOSPC);
                auto done = w.write(file);
                const bool hit = faults.hit();
                faults.disarm();
                if (hit) {
                    ++failures_met;
                    // Every call these writers make matters: none may be passed over.
                    EXPECT_FALSE(done) << "answered as written";
                    // A flush that failed after the rename leaves the new bytes, whole.
                    const std::string now = state_of(file);
                    EXPECT_TRUE(now == before || now == kNew) << now.substr(0, 100);
                    auto names = names_in(folder);
                    if (!w.replaces) std::erase(names, "file");
                    EXPECT_EQ(names, names_before) << "something was left beside the file";
                } else {
                    ASSERT_TRUE(done) << done.error().message();
                    EXPECT_EQ(state_of(file), kNew);
                }
                faults.cut_power();
                faults.power_back();
                // What was answered as written outlives the power cut; what failed never
                // comes back half written.
                const std::string after = state_of(file);
                if (done) EXPECT_EQ(after, kNew);
                else EXPECT_TRUE(after == before || after == kNew) << after.substr(0, 100);
                if (!hit) break;
            }
        }
    }
    EXPECT_GT(failures_met, 20);
}

// A power cut before anything is flushed takes the new bytes, never leaves half of them.
TEST(PlatformFaults, AnUnflushedWriteIsLostWholeToAPowerCut) {
    test::TempDir dir;
    FaultyFiles faults(dir / "holding");
    test::write_text(dir / "file", kOld);
    {
        FaultyFiles::Use use(faults);
        ASSERT_TRUE(platform::write_file_atomic(dir / "file", kNew, {.sync = false}));
        ASSERT_TRUE(platform::create_new_file(dir / "fresh", kNew, false));
        EXPECT_EQ(test::read_text(dir / "file"), kNew);
        faults.cut_power();
        faults.power_back();
    }
    EXPECT_EQ(test::read_text(dir / "file"), kOld);
    EXPECT_FALSE(fs::exists(dir / "fresh"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"file", "holding"}));
}

TEST(PlatformFaults, AShortReadIsReadOnAndAFailedOneIsNeverAnsweredInPart) {
    test::TempDir dir;
    test::write_text(dir / "file", kNew);
    FaultyFiles faults(dir / "holding");
    FaultyFiles::Use use(faults);

    faults.arm(Call::Read, 1, Fault::Short);
    auto whole = platform::read_file(dir / "file");
    ASSERT_TRUE(whole);
    EXPECT_TRUE(faults.hit());
    EXPECT_EQ(*whole, kNew);

    for (int nth : {1, 2}) {
        faults.arm(Call::Read, nth);
        auto failed = platform::read_file(dir / "file");
        EXPECT_TRUE(faults.hit());
        ASSERT_FALSE(failed) << "a read that failed at call " << nth << " answered " << failed->size() << " bytes";
        EXPECT_EQ(failed.error(), std::errc::io_error);
    }

    auto file = platform::File::open_read(dir / "file");
    ASSERT_TRUE(file);
    std::string part(5000, '\0');
    faults.arm(Call::Read, 1, Fault::Short);
    ASSERT_TRUE(file->read_at(99'998, part.data(), 14));
    EXPECT_EQ(part.substr(0, 14), "nnthe new byte");
    faults.arm(Call::Read, 1);
    EXPECT_FALSE(file->read_at(0, part.data(), part.size()));
    // Past the end is an error, never the bytes there are.
    EXPECT_FALSE(file->read_at(kNew.size() - 10, part.data(), 20));
}

// The calls that tell of, list and remove names meet their faults as the writers' calls do, and
// each helper over them answers the error given, never a partial success.
TEST(PlatformFaults, EveryCallOfTheSeamCanBeFailed) {
    test::TempDir dir;
    FaultyFiles faults(dir / "holding");
    struct Case {
        Call call;
        const char* name;
        std::function<bool()> ok;  // whether the helper answered success
    };
    const fs::path tree = dir / "tree";
    const std::vector<Case> cases = {
        {Call::Stat, "a stat", [&] { return bool(platform::status(tree)); }},
        {Call::Stat, "an lstat", [&] { return bool(platform::link_status(tree)); }},
        {Call::Stat, "an fstat", [&] { return bool(platform::File::open_read(tree / "file")->size()); }},
        {Call::List, "a listing", [&] { return bool(platform::list_folder(tree)); }},
        {Call::List, "a listing in a removal", [&] { return bool(platform::remove_tree(tree)); }},
        {Call::Unlink, "an unlink in a removal", [&] { return bool(platform::remove_tree(tree)); }},
        {Call::Rmdir, "an rmdir in a removal", [&] { return bool(platform::remove_tree(tree)); }},
        {Call::Rmdir, "an rmdir", [&] { return bool(platform::remove_empty_folder(tree / "empty")); }},
        {Call::Chmod, "a chmod", [&] { return bool(platform::set_mode(tree / "file", 0600)); }},
        {Call::Chmod, "a new time", [&] { return bool(platform::set_modified_time(tree / "file", {})); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_text(tree / "file", "x");
        fs::create_directories(tree / "empty");
        FaultyFiles::Use use(faults);
        faults.arm(c.call, 1, Fault::Fails, EACCES);
        EXPECT_FALSE(c.ok());
        EXPECT_TRUE(faults.hit());
        faults.disarm();
        EXPECT_TRUE(fs::exists(tree)) << "a failed removal went on";
    }
}

// A removal is a change of names like any other: until its folder is flushed, a power cut
// brings back the file and the folder; once flushed, they stay gone.
TEST(PlatformFaults, APowerCutBringsBackWhatWasRemovedInAFolderNotFlushed) {
    test::TempDir dir;
    FaultyFiles faults(dir / "holding");
    test::write_text(dir / "kept" / "run" / "a", "bytes of a");
    test::write_text(dir / "kept" / "run" / "deep" / "b", "bytes of b");
    test::write_text(dir / "kept" / "loose", "loose");
    test::write_text(dir / "gone" / "run" / "c", "c");
    const auto mode_before = fs::status(dir / "kept" / "run" / "deep").permissions();
    {
        FaultyFiles::Use use(faults);
        ASSERT_EQ(*platform::remove_tree(dir / "kept" / "run"), 4u);
        ASSERT_TRUE(*platform::remove_name(dir / "kept" / "loose"));
        ASSERT_EQ(*platform::remove_tree(dir / "gone" / "run"), 2u);
        ASSERT_TRUE(platform::sync_path(dir / "gone"));
        EXPECT_FALSE(fs::exists(dir / "kept" / "run"));
        faults.cut_power();
        faults.power_back();
    }
    EXPECT_EQ(test::read_text(dir / "kept" / "run" / "a"), "bytes of a");
    EXPECT_EQ(test::read_text(dir / "kept" / "run" / "deep" / "b"), "bytes of b");
    EXPECT_EQ(test::read_text(dir / "kept" / "loose"), "loose");
    EXPECT_EQ(fs::status(dir / "kept" / "run" / "deep").permissions(), mode_before);
    EXPECT_FALSE(fs::exists(dir / "gone" / "run"));
    EXPECT_EQ(faults.unflushed_names(), 0u);
}

}  // namespace
}  // namespace ostrel
