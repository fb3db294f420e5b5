/*
 * Tests what the registry keeps about a computer's program version: the single update offer with
 * its state, the version last reported, and the mark left when a version was refused. The mark and
 * the reported version are read back from the device row, the offer through its own calls. Several
 * calls answer with what was there before, so the order of calls within a test matters. The
 * comparison of two version texts is tested at the end, without a registry.
 */
#include "records/version.h"
#include "registry_fixture.h"

namespace ostrel::test {
namespace {

class Updates : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        id = enroll("alice", "laptop").device_id;
    }
    std::string id;
};

TEST_F(Updates, OffersAndTheirStates) {
    // Without an offer there is no earlier state to return, and the call must not create a row.
    EXPECT_EQ(reg->set_update_state(id, "taken", "x").value(), std::nullopt);
    EXPECT_EQ(int_of("SELECT count(*) FROM device_update"), 0);

    ASSERT_TRUE(reg->offer_update(id, "1.0.20", "ostrel-1.0.20.msi", "the settings page"));
    EXPECT_EQ(reg->device_update_of(id).value(),
              (DeviceUpdateRow{"1.0.20", "ostrel-1.0.20.msi", "the settings page", "1700000000", "wanted", "",
                               "1700000000"}));
    clock.set(1'700'000'100);
    // The value returned is the state before the change: wanted the first time, failed the second,
    // although both calls set failed.
    EXPECT_EQ(reg->set_update_state(id, "failed", "the installer did not take").value(), "wanted");
    EXPECT_EQ(reg->set_update_state(id, "failed", "again").value(), "failed");
    auto row = reg->device_update_of(id).value();
    EXPECT_EQ(row->said, "again");
    EXPECT_EQ(row->changed_at, "1700000100");
    // A default string_view has a null data pointer; it has to be stored as an empty text, not as
    // a missing value.
    EXPECT_EQ(reg->set_update_state(id, "failed", std::string_view{}).value(), "failed");
    EXPECT_EQ(reg->device_update_of(id).value()->said, "");

    // A new offer replaces a finished one whole.
    ASSERT_TRUE(reg->set_update_state(id, "done", "running 1.0.20"));
    clock.set(1'700'000'200);
    ASSERT_TRUE(reg->offer_update(id, "1.0.21", "ostrel-1.0.21.msi", "the computer itself"));
    // Nothing of the old offer stays: the state is wanted again, the words are cleared and both
    // stamps are the new time.
    EXPECT_EQ(reg->device_update_of(id).value(),
              (DeviceUpdateRow{"1.0.21", "ostrel-1.0.21.msi", "the computer itself", "1700000200", "wanted", "",
                               "1700000200"}));
    EXPECT_EQ(reg->device_update_of("nobody").value(), std::nullopt);
}

TEST_F(Updates, UnderWayOldestFirstWithoutFinishedOnes) {
    std::string b = enroll("alice", "b").device_id;
    std::string c = enroll("alice", "c").device_id;
    ASSERT_TRUE(reg->offer_update(id, "1.0.20", "f", "the settings page"));
    ASSERT_TRUE(reg->offer_update(b, "1.0.20", "f", "the settings page"));
    ASSERT_TRUE(reg->offer_update(c, "1.0.20", "f", "the settings page"));
    // All three offers start in the same second. The first is then taken at 50 s, c leaves the
    // list as done, and b is offered again at 100 s, which puts it last.
    clock.set(1'700'000'050);
    ASSERT_TRUE(reg->set_update_state(id, "taken", ""));
    ASSERT_TRUE(reg->set_update_state(c, "done", ""));
    clock.set(1'700'000'100);
    ASSERT_TRUE(reg->offer_update(b, "1.0.20", "f", "the settings page"));
    auto rows = reg->updates_under_way().value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].first, id);
    EXPECT_EQ(rows[0].second.state, "taken");
    EXPECT_EQ(rows[1].first, b);
}

TEST_F(Updates, VersionsAndTheRefusalMark) {
    ASSERT_TRUE(reg->set_device_version(id, "1.0.19"));
    // An unknown computer is not an error here; the call still succeeds.
    ASSERT_TRUE(reg->set_device_version("nobody", "1.0.19"));
    EXPECT_EQ(row_of("alice", id).version, "1.0.19");

    // Clearing tells whether there was a mark to remove, so it is false before the first refusal.
    EXPECT_FALSE(reg->clear_refused_version(id).value());
    EXPECT_TRUE(reg->note_refused_version(id, "1.0.10").value());
    clock.set(1'700'000'600);
    // Noting answers true only when it starts a new mark. A further refusal replaces the version
    // and the latest time but keeps refused_since, which tells how long it has gone on.
    EXPECT_FALSE(reg->note_refused_version(id, "1.0.11").value());
    DeviceRow r = row_of("alice", id);
    EXPECT_EQ(r.refused_version, "1.0.11");
    EXPECT_EQ(r.refused_since, "1700000000");
    EXPECT_EQ(r.refused_at, "1700000600");
    EXPECT_EQ(reg->refused_devices().value().size(), 1u);
    EXPECT_TRUE(reg->clear_refused_version(id).value());
    r = row_of("alice", id);
    EXPECT_FALSE(r.refused_version || r.refused_since || r.refused_at);
    // After clearing, the next refusal starts a new mark. For an unknown computer the answer is
    // false because there is no row to mark.
    EXPECT_TRUE(reg->note_refused_version(id, "1.0.12").value());
    EXPECT_FALSE(reg->note_refused_version("nobody", "1.0.1").value());
    // A signed-out computer is no longer listed as turned away.
    ASSERT_TRUE(reg->revoke_device("alice", id, "operator"));
    EXPECT_TRUE(reg->refused_devices().value().empty());
}

TEST(SameVersion, ReadsBothTexts) {
    // A fourth number is ignored and a missing third one counts as zero. A text that cannot be
    // read as a version equals nothing, not even itself.
    EXPECT_TRUE(same_version("1.0.19", "1.0.19.7"));
    EXPECT_FALSE(same_version("1.0.19", "v1.0.19"));
    EXPECT_TRUE(same_version("1.2", "1.2.0"));
    EXPECT_FALSE(same_version("abc", "abc"));
}

}  // namespace
}  // namespace ostrel::test
