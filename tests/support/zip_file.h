#pragma once
// ZIP archives the tests make with libzip (the test must link it: ostrel_upgrade brings it).

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::test {

// Writes a ZIP with these entries (name, bytes), deflated, in this order.
inline void make_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(z, nullptr) << "zip_open: " << error;
    std::vector<std::unique_ptr<std::string>> kept;  // until zip_close has written them
    for (const auto& [name, bytes] : entries) {
        kept.push_back(std::make_unique<std::string>(bytes));
        zip_source_t* src = zip_source_buffer(z, kept.back()->data(), kept.back()->size(), 0);
        ASSERT_NE(src, nullptr);
        ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
    }
    ASSERT_EQ(zip_close(z), 0);
}

// A shell script that prints `words` and a line end.
inline std::string program_saying(const std::string& words) { return "#!/bin/sh\necho '" + words + "'\n"; }

}  // namespace ostrel::test
