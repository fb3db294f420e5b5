#include "text/size_words.h"

#include <cstdio>

namespace ostrel::text {

std::string size_words_1024(std::int64_t bytes) {
    char buf[64];
    auto b = static_cast<double>(bytes);
    if (bytes < 1024) {
        std::snprintf(buf, sizeof buf, "%lld bytes", static_cast<long long>(bytes));
    } else if (bytes < 1048576) {
        std::snprintf(buf, sizeof buf, "%.0f KB", b / 1024.0);
    } else if (bytes < 1073741824) {
        std::snprintf(buf, sizeof buf, "%.1f MB", b / 1048576.0);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f GB", b / 1073741824.0);
    }
    return buf;
}

}  // namespace ostrel::text
