/*
 * Reads version texts into three numbers; the comparisons and the plain form all build on
 * parse_version, so they agree on what counts as a version.
 */
#include "records/version.h"

#include <string>

#include "text/digits.h"
#include "text/unicode.h"

namespace ostrel {

std::optional<Version> parse_version(std::string_view text) {
    std::string_view t = text::trim(text);
    std::size_t dot1 = t.find('.');
    if (dot1 == std::string_view::npos) return std::nullopt;
    auto major = text::read_plus_u32(t.substr(0, dot1));
    std::string_view rest = t.substr(dot1 + 1);
    std::size_t dot2 = rest.find('.');
    // Without a second dot, dot2 is npos and substr takes all that is left.
    auto minor = text::read_plus_u32(rest.substr(0, dot2));
    if (!major || !minor) return std::nullopt;
    if (dot2 == std::string_view::npos) return Version{*major, *minor, 0};
    rest = rest.substr(dot2 + 1);
    // For "1.2.3.x" this reads "3"; without a third dot the whole rest must be a number, which
    // refuses "3-beta".
    auto patch = text::read_plus_u32(rest.substr(0, rest.find('.')));
    if (!patch) return std::nullopt;
    return Version{*major, *minor, *patch};
}

bool is_newer_version(std::string_view a, std::string_view b) {
    auto va = parse_version(a);
    auto vb = parse_version(b);
    // False also when either text does not read, so it does not prove that `a` is older or equal.
    return va && vb && *va > *vb;
}

bool same_version(std::string_view a, std::string_view b) {
    auto va = parse_version(a);
    auto vb = parse_version(b);
    return va && vb && *va == *vb;
}

std::optional<std::string> version_numbers(std::string_view text) {
    auto v = parse_version(text);
    if (!v) return std::nullopt;
    return std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch);
}

}  // namespace ostrel
