#pragma once
#include <cstdint>
#include <string>

namespace ostrel::text {

// A byte count as a person reads it, in the powers of 1,000 plans and quotas are typed in:
// "999999 bytes", "1 MB", "1.5 GB", "2 TB" (a whole number when within 0.05 of one,
// else one decimal). Every page, letter, log line and command's text words sizes with it; JSON
// keeps the bytes.
[[nodiscard]] std::string size_words(std::uint64_t bytes);
// A count that cannot be below zero but is kept signed (SQLite's integers); below zero is 0.
[[nodiscard]] inline std::string size_words(std::int64_t bytes) {
    return size_words(static_cast<std::uint64_t>(bytes < 0 ? 0 : bytes));
}

}  // namespace ostrel::text
