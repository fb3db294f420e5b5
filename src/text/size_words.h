#pragma once
#include <cstdint>
#include <string>

namespace ostrel::text {

// A byte count in powers of 1024: "512 bytes", "2 KB", "1.5 MB", "3.0 GB". Collection,
// verification and reports word sizes with it.
[[nodiscard]] std::string size_words_1024(std::int64_t bytes);

// A byte count in powers of 1000: "999999 bytes", "1 MB", "1.5 GB", "2 TB" (a whole number
// when within 0.05 of one, else one decimal). Plans, the disk space note and the admin pages
// word sizes with it.
[[nodiscard]] std::string size_words(std::uint64_t bytes);

}  // namespace ostrel::text
