/*
 * Checks the comparisons that put computers, accounts and plain names in order for display.
 * sort_by_group has to be stable, and group_order, summary_order and caseless_before have to
 * ignore case.
 */
#include "store/orderings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ostrel;

namespace {

struct Computer {
    std::string label;
    std::string group;
};

std::vector<std::string> labels(const std::vector<Computer>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.label);
    return out;
}

}  // namespace

TEST(GroupOrder, NamedGroupsByNameThenNoGroup) {
    std::vector<Computer> cs = {{"1", ""}, {"2", "beta"}, {"3", "Alpha"}, {"4", "BETA"}, {"5", "alpha"}};
    sort_by_group(cs, [](const Computer& c) { return c.group; });
    // Groups that differ only in case are equal and keep the order they came in.
    EXPECT_EQ(labels(cs), (std::vector<std::string>{"3", "5", "2", "4", "1"}));
    // An empty group is not before itself, as a sort's comparison requires.
    EXPECT_FALSE(group_order("", ""));
    EXPECT_TRUE(group_order("zeta", ""));
    EXPECT_FALSE(group_order("", "zeta"));
}

TEST(GroupOrder, NoGroupsAtAllKeepsTheOrder) {
    // The labels are out of order on purpose: sorting must look at the group alone.
    std::vector<Computer> cs = {{"b", ""}, {"a", ""}};
    sort_by_group(cs, [](const Computer& c) { return c.group; });
    EXPECT_EQ(labels(cs), (std::vector<std::string>{"b", "a"}));
}

TEST(SummaryOrder, AttentionFirstThenByName) {
    // zeta leads through its flag. By raw bytes "Beta" would come before "alpha".
    std::vector<SummaryPlace> accounts = {{"zeta", true}, {"Beta", false}, {"alpha", false}};
    std::stable_sort(accounts.begin(), accounts.end(), summary_order);
    std::vector<std::string> names;
    for (const auto& a : accounts) names.emplace_back(a.name);
    EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "Beta"}));
}

TEST(CaselessOrder, LettersBeyondAsciiComeAfterAscii) {
    // "Écoles" lowers to "écoles", whose first UTF-8 byte is above every ASCII byte.
    EXPECT_TRUE(caseless_before("zulu", "\xc3\x89" "coles"));
    EXPECT_TRUE(caseless_before("9lives", "\xc3\x89" "coles"));
    // Lowered, the two are equal. By raw bytes 0x89 is below 0xa9, which would make this true.
    EXPECT_FALSE(caseless_before("\xc3\x89" "coles", "\xc3\xa9" "coles"));
    // Lowered, "ab" is a prefix of "abc" and so comes first.
    EXPECT_TRUE(caseless_before("ab", "ABC"));
}
