/*
 * Reads unsigned decimal numbers strictly, reporting bad input by an empty result. The 32-bit
 * reader and the length reader both build on the 64-bit one.
 */
#include "text/digits.h"

namespace ostrel::text {

std::optional<std::uint64_t> read_plus_u64(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so `v` cannot wrap: 18446744073709551615 passes, while a final
        // 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::uint32_t> read_plus_u32(std::string_view s) {
    auto v = read_plus_u64(s);
    if (!v || *v > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

DeclaredLength read_declared_length(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x21 || c > 0x7e) return {};
    if (auto n = read_plus_u64(s)) return {n, false};
    std::string_view digits = s.starts_with('+') ? s.substr(1) : s;
    // Reached only after the 64-bit read failed, so digits alone here mean overflow.
    bool number = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    return {std::nullopt, number};
}

}  // namespace ostrel::text
