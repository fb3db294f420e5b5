// What an update killed midway left beside the program is cleared by the store's next start:
// the real program, copied to a folder of its own with such leftovers beside it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/road.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Leftovers, TheStoresStartClearsWhatAKilledUpdateLeftBesideIt) {
    test::TempDir dir;
    fs::create_directories(dir / "bin");
    const fs::path program = dir / "bin" / "ostrel-store";
    fs::copy_file(OSTREL_BINARY, program);
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    const std::string pid = std::to_string(gone);
    const fs::path left = dir / "bin" / (".ostrel-store.new-" + pid);
    const fs::path kept_left = dir / "bin" / (".ostrel-store.0.2.22.new-" + pid);
    const fs::path running = dir / "bin" / (".ostrel-store.new-" + std::to_string(::getpid()));
    for (const auto& p : {left, kept_left, running}) test::write_text(p, "half a program");

    ASSERT_EQ(road::run_command(program.string(), {"--no-config", "--root", (dir / "root").string(), "--accounts",
                                                   (dir / "accounts.json").string(), "accounts", "add", "ann",
                                                   "--password", "ann-password"}),
              0);
    road::StoreProcess store(program.string(), dir.path(), {"--plain-http"});
    ASSERT_FALSE(store.wait_listening().empty()) << store.err();
    EXPECT_TRUE(road::wait_until([&] { return !fs::exists(left) && !fs::exists(kept_left); }, 20s)) << store.err();
    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(fs::exists(program));
    EXPECT_EQ(store.stop(SIGTERM), std::optional<int>(0)) << store.err();
}

}  // namespace
}  // namespace ostrel
