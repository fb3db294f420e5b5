#pragma once
// The orders of names that lists shown to the operator follow. Names are compared without
// regard to case: lower-cased by the full Unicode rules, then byte by byte in UTF-8.

#include <algorithm>
#include <string_view>
#include <vector>

namespace ostrel {

// Whether `a` sorts before `b` without regard to case.
[[nodiscard]] bool caseless_before(std::string_view a, std::string_view b);

// Computers by their group: named groups first, by name without regard to case, then those
// with no group (the empty text).
[[nodiscard]] bool group_order(std::string_view a, std::string_view b);

// Accounts in the summary: those needing attention first, each part by name without regard
// to case.
struct SummaryPlace {
    std::string_view name;
    bool needs_attention = false;
};
[[nodiscard]] bool summary_order(const SummaryPlace& a, const SummaryPlace& b);

// Sorts items by their group (stable), only when at least one has a group; otherwise they
// stay in the order they came.
template <class T, class GroupOf>
void sort_by_group(std::vector<T>& items, GroupOf group_of) {
    bool any = std::any_of(items.begin(), items.end(),
                           [&](const T& item) { return !std::string_view(group_of(item)).empty(); });
    if (!any) return;
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
        return group_order(group_of(a), group_of(b));
    });
}

}  // namespace ostrel
