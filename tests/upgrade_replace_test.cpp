// Putting a release in place, and taking its program out of an archive, on a real folder:
// the replace stopped (and the power cut) at every call it makes to the disk, and archives
// that inflate to more than they may.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/faulty_files.h"
#include "support/temp_dir.h"
#include "support/zip_file.h"
#include "upgrade/upgrade.h"

namespace ostrel::upgrade {
namespace {

namespace fs = std::filesystem;
using test::FaultyFiles;
using test::program_saying;

struct Place {
    test::TempDir dir;
    fs::path exe() const { return dir / "bin" / "ostrel-store"; }
    fs::path staged() const { return dir / "staged" / "ostrel-store"; }
    Place() {
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "staged");
        test::write_text(exe(), program_saying("ostrel-store 0.2.22"));
        fs::permissions(exe(), fs::perms(0755));
        test::write_text(staged(), program_saying("ostrel-store 0.2.23"));
    }
    // What answers at the path the service starts, or the refusal.
    std::string answer() const {
        auto v = ask_release_version(exe(), std::chrono::milliseconds(5000));
        return v ? *v : "no program: " + v.error();
    }
};

TEST(PutInPlace, ReplacesTheProgramAndKeepsTheOldOne) {
    Place p;
    // An older kept copy of the same name is replaced.
    test::write_text(p.dir / "bin" / "ostrel-store.0.2.22", "stale");
    auto kept = put_release_in_place(p.exe(), p.staged(), "0.2.22");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, p.dir / "bin" / "ostrel-store.0.2.22");
    EXPECT_EQ(p.answer(), "0.2.23");
    EXPECT_EQ(test::read_text(*kept), program_saying("ostrel-store 0.2.22"));
    EXPECT_EQ(fs::status(p.exe()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // Nothing of the work is left beside them.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(p.dir / "bin")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ostrel-store", "ostrel-store.0.2.22"}));
}

// What an update killed midway left beside the program (its new program, the new kept copy)
// goes with the next update, once its process is gone; a running update's, and names that
// only look alike, stay.
TEST(PutInPlace, ClearsWhatAKilledUpdateLeftBesideTheProgram) {
    Place p;
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone), alive = std::to_string(::getppid());
    const std::vector<std::string> left = {".ostrel-store.new-" + dead, ".ostrel-store.0.2.22.new-" + dead,
                                           ".ostrel-store.0.2.21.new-" + dead};
    const std::vector<std::string> kept = {".ostrel-store.new-" + alive, ".ostrel-store.0.2.22.new-" + alive,
                                           ".other.new-" + dead, ".ostrel-store.new-x" + dead,
                                           ".ostrel-store.notes.new-" + dead, "ostrel-store.new-" + dead};
    for (const auto& name : left) test::write_text(p.dir / "bin" / name, "half a program");
    for (const auto& name : kept) test::write_text(p.dir / "bin" / name, "not ours to take");
    EXPECT_EQ(clear_leftover_programs(p.exe()), left.size());
    for (const auto& name : left) test::write_text(p.dir / "bin" / name, "half a program");
    ASSERT_TRUE(put_release_in_place(p.exe(), p.staged(), "0.2.22"));
    EXPECT_EQ(p.answer(), "0.2.23");
    for (const auto& name : left) EXPECT_FALSE(fs::exists(p.dir / "bin" / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(p.dir / "bin" / name)) << name;
}

TEST(PutInPlace, WhereThereAreNoHardLinksTheOldOneIsCopied) {
    for (int error : {EPERM, EXDEV}) {
        Place p;
        FaultyFiles files(p.dir / "holding");
        FaultyFiles::Use use(files);
        files.arm(FaultyFiles::Call::Link, 1, FaultyFiles::Fault::Fails, error);
        auto kept = put_release_in_place(p.exe(), p.staged(), "0.2.22");
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_TRUE(files.hit());
        EXPECT_EQ(p.answer(), "0.2.23");
        EXPECT_EQ(test::read_text(*kept), program_saying("ostrel-store 0.2.22"));
    }
}

TEST(PutInPlace, StoppedAtAnyCallItLeavesARunnableProgram) {
    // How many calls a whole replace makes.
    int calls = 0;
    {
        Place p;
        FaultyFiles files(p.dir / "holding");
        FaultyFiles::Use use(files);
        ASSERT_TRUE(put_release_in_place(p.exe(), p.staged(), "0.2.22"));
        calls = files.all_calls();
    }
    ASSERT_GT(calls, 5);
    for (bool power_lost : {false, true}) {
        for (int n = 1; n <= calls; ++n) {
            Place p;
            {
                FaultyFiles files(p.dir / "holding");
                FaultyFiles::Use use(files);
                files.cut_power_at(n);
                (void)put_release_in_place(p.exe(), p.staged(), "0.2.22");
                // A stopped process: what it wrote stays. A power cut: what was not flushed goes.
                if (power_lost) files.power_back();
            }
            const std::string at = (power_lost ? "power cut at call " : "stopped at call ") + std::to_string(n);
            const std::string answer = p.answer();
            EXPECT_TRUE(answer == "0.2.22" || answer == "0.2.23") << at << ": " << answer;
            // The old program is kept whenever the new one is there.
            if (answer == "0.2.23") {
                EXPECT_EQ(test::read_text(p.dir / "bin" / "ostrel-store.0.2.22"), program_saying("ostrel-store 0.2.22"))
                    << at;
            }
        }
    }
}

TEST(PutInPlace, AFailedStepLeavesTheRunningProgram) {
    int failed = 0;
    for (const auto& f : test::kWriteFaults) {
        for (int nth = 1; nth <= 4; ++nth) {
            Place p;
            bool done = false;
            {
                FaultyFiles files(p.dir / "holding");
                FaultyFiles::Use use(files);
                files.arm(f.call, nth, f.fault);
                auto kept = put_release_in_place(p.exe(), p.staged(), "0.2.22");
                // A call it makes fewer times, or a failed link it copies around.
                done = kept.has_value();
                if (!done) {
                    ++failed;
                    EXPECT_TRUE(kept.error().starts_with("putting ") || kept.error().starts_with("keeping "))
                        << kept.error();
                }
            }
            if (!done) {
                EXPECT_EQ(p.answer(), "0.2.22") << f.name << " " << nth;
                EXPECT_FALSE(fs::exists(p.dir / "bin" / (".ostrel-store.new-" + std::to_string(::getpid()))))
                    << f.name << " " << nth;
            }
        }
    }
    EXPECT_GT(failed, 8);
}

// ---- taking the program out of an archive ----

struct Releases {
    test::TempDir home;
    fs::path staging() const { return staging_folder(home.path()); }
    fs::path zip(const std::string& name) const { return home / name; }
    std::vector<std::string> staged_names() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(staging(), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            out.push_back(it->path().filename().string());
        return out;
    }
};

// Rewrites the uncompressed size every header of the archive gives its entries.
void lie_about_sizes(const fs::path& zip, std::uint32_t size) {
    std::string bytes = test::read_text(zip);
    auto patch = [&](std::string_view signature, std::size_t offset) {
        for (std::size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1))
            std::memcpy(bytes.data() + at + offset, &size, 4);  // little-endian, as on this machine
    };
    patch(std::string_view("PK\x03\x04", 4), 22);
    patch(std::string_view("PK\x01\x02", 4), 24);
    test::write_text(zip, bytes);
}

TEST(Staging, ArchivesThatInflatePastTheirLimitAreRefusedAndLeaveNothing) {
    const std::string program = program_saying("ostrel-store 0.2.23") + std::string(4 << 20, '#');
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::uint32_t lie = 0;  // the size the headers give, when they lie
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {"a program larger than the limit", {{"ostrel-store", program}}, 0,
              "would inflate to " + std::to_string(program.size()) + " bytes, more than the 1048576 a release may hold"},
             {"a small program beside a large file", {{"ostrel-store", "x"}, {"filler.bin", program}}, 0,
              "would inflate to " + std::to_string(program.size() + 1) + " bytes"},
             {"an entry that says it is small", {{"ostrel-store", program}}, 1000,
              "ostrel-store inflates to more than 1000 bytes, the size its archive gives it"},
         }) {
        Releases r;
        const fs::path zip = r.zip("ostrel-store-0.2.23.zip");
        test::make_zip(zip, c.entries);
        if (c.lie) lie_about_sizes(zip, c.lie);
        // A leftover of an earlier run goes too.
        fs::create_directories(r.staging());
        test::write_text(r.staging() / "ostrel-store", "left by a crash");
        auto staged = stage_store_program(zip, r.home.path(), "the file", 1 << 20);
        ASSERT_FALSE(staged) << c.name;
        EXPECT_NE(staged.error().find(c.error), std::string::npos) << c.name << ": " << staged.error();
        EXPECT_TRUE(r.staged_names().empty()) << c.name;
    }
}

TEST(Staging, ClearsWhatAnEarlierRunLeftAndTakesTheProgram) {
    Releases r;
    const fs::path zip = r.zip("ostrel-store-0.2.23.zip");
    test::make_zip(zip, {{"README.txt", "read me"}, {"bin/ostrel-store", program_saying("ostrel-store 0.2.23")}});
    fs::create_directories(r.staging() / "old-folder");
    test::write_text(r.staging() / ".ostrel-store.new-99", "half a program");
    auto staged = stage_store_program(zip, r.home.path(), "the file");
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(r.staged_names(), std::vector<std::string>{"ostrel-store"});
    EXPECT_EQ(ask_release_version(staged->program).value_or("?"), "0.2.23");
    ASSERT_TRUE(clear_staging(r.home.path()));
    EXPECT_TRUE(r.staged_names().empty());
}

}  // namespace
}  // namespace ostrel::upgrade
