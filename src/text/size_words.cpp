#include "text/size_words.h"

#include <cmath>
#include <cstdio>

namespace ostrel::text {

std::string size_words(std::uint64_t bytes) {
    char buf[64];
    if (bytes < 1'000'000) {
        std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(bytes));
        return buf;
    }
    // The unit is chosen before the rounding, so 999,960,000 bytes are "1000 MB".
    const char* unit = "TB";
    double v = static_cast<double>(bytes);
    if (bytes < 1'000'000'000) {
        unit = "MB", v /= 1e6;
    } else if (bytes < 1'000'000'000'000) {
        unit = "GB", v /= 1e9;
    } else {
        v /= 1e12;
    }
    double r = std::round(v);
    // printf's one decimal is the nearest to the binary value itself (ties to even).
    if (std::fabs(v - r) < 0.05) std::snprintf(buf, sizeof buf, "%.0f %s", r, unit);
    else std::snprintf(buf, sizeof buf, "%.1f %s", v, unit);
    return buf;
}

}  // namespace ostrel::text
