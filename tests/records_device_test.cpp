/*
 * Fixes the JSON that device rows, computer entries and retention policies are written as. The two
 * writings of a computer differ: a device row gives its times as the stored strings of seconds,
 * while computer_entry turns the same strings into UTC stamps. Unset members stay visible as null
 * in both.
 */
#include "records/device_row.h"
#include "records/retention.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// Fills only the four texts set below, so whatever a test finds in the other members is the
// default of DeviceRow.
DeviceRow fresh_row() {
    DeviceRow r;
    r.device_id = "0123456789abcdef0123456789abcdef";
    r.account = "alice";
    r.label = "laptop";
    r.enrolled = "1700000000";
    return r;
}

TEST(DeviceRowJson, EveryMemberInOrderNullsPresentTimesAsStrings) {
    DeviceRow r = fresh_row();
    EXPECT_EQ(write_device_row(r),
              R"({"device_id":"0123456789abcdef0123456789abcdef","account":"alice","label":"laptop",)"
              R"("enrolled":"1700000000","last_seen":null,"superseded_by":null,"superseded_at":null,)"
              R"("revoked_at":null,"revoked_by":null,"version":null,"refused_version":null,)"
              R"("refused_since":null,"refused_at":null,"group":null,"support_computer":false})");
    r.last_seen = "1700000100";
    // The member computer_group goes by the name "group" in the JSON.
    r.computer_group = "office";
    r.support_computer = true;
    std::string one = write_device_row(r);
    EXPECT_NE(one.find(R"("last_seen":"1700000100")"), std::string::npos);
    EXPECT_NE(one.find(R"("group":"office","support_computer":true})"), std::string::npos);
    EXPECT_EQ(write_device_rows({}), "[]");
    // A list is the single writings joined by bare commas, which is why the expected text can be
    // built from one row.
    EXPECT_EQ(write_device_rows({r, r}), "[" + one + "," + one + "]");
}

TEST(ComputerEntryJson, UtcStampsAndArchives) {
    DeviceRow r = fresh_row();
    // A time that is no number is passed through as it stands, whereas 1700000000 becomes
    // 2023-11-14T22:13:20Z.
    r.superseded_at = "not a number";
    ComputerEntry e = computer_entry(r, {});
    EXPECT_EQ(json::write_pretty(e),
              "{\n  \"device_id\": \"0123456789abcdef0123456789abcdef\",\n  \"label\": \"laptop\",\n"
              "  \"enrolled\": \"2023-11-14T22:13:20Z\",\n  \"last_seen\": null,\n"
              "  \"superseded_at\": \"not a number\",\n  \"archives\": []\n}");
    e = computer_entry(r, {"documents", "photos"});
    EXPECT_NE(json::write(e).find(R"("archives":["documents","photos"])"), std::string::npos);

    // Having no owning computer is a valid answer and is written as a plain null.
    std::optional<OwningComputer> none;
    EXPECT_EQ(json::write(none), "null");
    EXPECT_EQ(json::write_pretty(OwningComputer{"abc", "laptop"}),
              "{\n  \"device_id\": \"abc\",\n  \"label\": \"laptop\"\n}");
}

// A disabled policy still writes its five tiers, as zeros, so a reader finds the same members
// either way.
TEST(RetentionJson, AllTiersEvenWhenDisabled) {
    EXPECT_EQ(write_retention(RetentionPolicy{}),
              R"({"enabled":false,"keep_all_days":0,"daily_days":0,"weekly_weeks":0,"monthly_months":0,"yearly_years":0})");
    EXPECT_EQ(write_retention(RetentionPolicy{true, 7, 30, 8, 12, 3}),
              R"({"enabled":true,"keep_all_days":7,"daily_days":30,"weekly_weeks":8,"monthly_months":12,"yearly_years":3})");
}

}  // namespace
}  // namespace ostrel
