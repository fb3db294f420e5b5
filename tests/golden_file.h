#pragma once
// Compares a text with its golden file under tests/data/letters; with OSTREL_WRITE_GOLDEN=1
// in the environment the file is written instead (to look at, then commit).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ostrel::test {

inline void expect_golden(const std::string& got, const std::string& name) {
    std::filesystem::path path = std::filesystem::path(OSTREL_TEST_DATA) / "letters" / name;
    if (std::getenv("OSTREL_WRITE_GOLDEN")) {
        std::ofstream(path, std::ios::binary) << got;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str()) << name;
}

}  // namespace ostrel::test
