// The main of every test program. A peer the test runs (an SMTP server, a raw client) may
// write to a socket the other side has already closed; that must come back as EPIPE to the
// writer, not end the whole test program.
//
// The program keeps its record of made roots in its state folder when started without a
// settings file; every test program gives it a folder of its own (STATE_DIRECTORY), so no
// test writes into the machine's and none sees another's roots.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string state = (std::filesystem::temp_directory_path() / "ostrel-test-state-XXXXXX").string();
    const bool made = ::mkdtemp(state.data()) != nullptr;
    if (made) ::setenv("STATE_DIRECTORY", state.c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    std::error_code ignored;
    if (made) std::filesystem::remove_all(state, ignored);
    return status;
}
