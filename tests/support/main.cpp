// The main of every test program. A peer the test runs (an SMTP server, a raw client) may
// write to a socket the other side has already closed; that must come back as EPIPE to the
// writer, not end the whole test program.

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
