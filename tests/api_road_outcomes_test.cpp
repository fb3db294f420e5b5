// What follows a computer's work beyond its answer: updates given up on by the hourly look,
// outcomes settled once, and an account's description files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api_fixture.h"
#include "time_words/time_words.h"

namespace ostrel {
namespace {

using test::ApiWorld;
using test::LogCatcher;

TEST(UpdateOutcomes, TheHourlyLookGivesUpOnceOnUpdatesQuietForMoreThanTheAge) {
    ApiWorld w;
    auto [desk, desk_credential] = w.enroll("ann", "desk");
    ASSERT_TRUE(w.state->registry->offer_update(w.ann_device, "1.2.0", "ostrel-1.2.0.zip", "the settings page"));
    ASSERT_TRUE(w.state->registry->set_update_state(w.ann_device, "taken", "installing"));
    w.clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(w.state->registry->offer_update(desk, "1.2.0", "ostrel-1.2.0.zip", "the settings page"));
    w.clock.advance(std::chrono::seconds(86'400));

    LogCatcher log;
    EXPECT_EQ(api::look_at_updates_under_way(*w.state, 86'400), 1u);
    const std::string said = "nothing was heard from the computer for " + time_words::duration_words(86'401) +
                             " after it was given the release to install";
    EXPECT_EQ(log.count("[warning] ann: laptop (" + w.ann_device + ") could not update: " + said), 1u);
    auto laptop = w.state->registry->device_update_of(w.ann_device);
    ASSERT_TRUE(laptop && *laptop);
    EXPECT_EQ((*laptop)->state, "failed");
    EXPECT_EQ((*laptop)->said, said);
    // Exactly the age is left alone; a failed update is not under way any more.
    auto wanted = w.state->registry->device_update_of(desk);
    EXPECT_EQ((*wanted)->state, "wanted");
    w.clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(api::look_at_updates_under_way(*w.state, 86'400), 1u);  // the desk now, not the laptop again
}

TEST(UpdateOutcomes, SettlingTheSameStateTwiceTellsOnce) {
    ApiWorld w;
    ASSERT_TRUE(w.state->registry->offer_update(w.ann_device, "1.2.0", "ostrel-1.2.0.zip", "the settings page"));
    LogCatcher log;
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(api::settle_update(*w.state, w.computer("1.2.0"), w.ann_device, "done", "running 1.2.0", "1.2.0"));
    EXPECT_EQ(log.count("[info] ann: laptop (" + w.ann_device + ") updated to 1.2.0"), 1u);
    // An account's sign-in is no computer: nothing is settled for it.
    EXPECT_TRUE(api::settle_update(*w.state, test::basic("ann", "tok-ann"), w.ann_device, "failed", "x", "1.2.0"));
    EXPECT_EQ((*w.state->registry->device_update_of(w.ann_device))->state, "done");
}

TEST(Descriptions, WrittenForAnAccountAndNeverForANameThatCannotBeFiled) {
    ApiWorld w;
    ASSERT_TRUE(w.state->registry->claim_set("ann", "docs", w.ann_device));
    api::describe_account(*w.state, "ann");
    const auto folder = w.dir / "accounts" / "ann";
    EXPECT_NE(test::read_text(folder / "account.json").find("\"ann\""), std::string::npos);
    const std::string computers = test::read_text(folder / "computers.json");
    EXPECT_NE(computers.find(w.ann_device), std::string::npos);
    EXPECT_NE(computers.find("\"docs\""), std::string::npos);

    api::describe_account(*w.state, "../escape");
    api::describe_account(*w.state, "has space");
    EXPECT_FALSE(std::filesystem::exists(w.dir / "escape"));
    EXPECT_FALSE(std::filesystem::exists(w.dir / "accounts" / "has space"));
}

}  // namespace
}  // namespace ostrel
