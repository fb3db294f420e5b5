#include "store/orderings.h"

#include "text/case.h"

namespace ostrel {

bool caseless_before(std::string_view a, std::string_view b) {
    // std::string compares its bytes as unsigned, which is the order of UTF-8 text.
    return text::lower(a) < text::lower(b);
}

bool group_order(std::string_view a, std::string_view b) {
    if (!a.empty() && b.empty()) return true;
    if (a.empty() && !b.empty()) return false;
    return caseless_before(a, b);
}

bool summary_order(const SummaryPlace& a, const SummaryPlace& b) {
    if (a.needs_attention != b.needs_attention) return a.needs_attention;
    return caseless_before(a.name, b.name);
}

}  // namespace ostrel
