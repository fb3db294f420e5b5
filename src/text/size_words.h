#pragma once
#include <cstdint>
#include <string>

namespace ostrel::text {

// A byte count in powers of 1024: "512 bytes", "2 KB", "1.5 MB", "3.0 GB". Collection,
// verification and reports word sizes with it.
[[nodiscard]] std::string size_words_1024(std::int64_t bytes);

}  // namespace ostrel::text
