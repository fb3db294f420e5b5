// The staged store update: the day's attempt at the hour set, and the watch that settles it,
// on a real home folder and registry, with an updater that is a script recording its arguments.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "activity/chore.h"
#include "apply/apply.h"
#include "crypto/crypto.h"
#include "feed/feed.h"
#include "json/json.h"
#include "notify/notifier.h"
#include "registry/registry.h"
#include "support/temp_dir.h"
#include "support/wait_file.h"
#include "time_words/time_words.h"

namespace ostrel::apply {
namespace {

namespace fs = std::filesystem;

Release store_release(std::string version, std::string oldest_client = "") {
    Release r;
    r.product = ProductKind::store;
    r.version = version;
    r.file = "ostrel-store-" + version + ".zip";
    r.oldest_client = std::move(oldest_client);
    return r;
}

struct World {
    test::TempDir dir;
    ManualClock clock{1'766'000'000};
    std::unique_ptr<Registry> registry;
    fs::path home() const { return dir / "home"; }
    fs::path notes() const { return dir / "root"; }
    fs::path updater() const { return dir / "updater"; }
    fs::path said() const { return dir / "updater-was-asked"; }

    World() {
        fs::create_directories(home() / "releases");
        fs::create_directories(notes());
        auto opened = open_registry(notes(), false, clock);
        EXPECT_TRUE(opened) << opened.error().message();
        registry = std::move(*opened);
        // Written whole, then renamed: the test reads it as soon as it is there.
        test::write_text(updater(), "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + said().string() +
                                        ".part' && mv '" + said().string() + ".part' '" + said().string() + "'\n");
        fs::permissions(updater(), fs::perms(0755));
    }
    void put_release(const std::string& version, const std::string& oldest_client = "") {
        const Release r = store_release(version, oldest_client);
        test::write_text(home() / "releases" / r.file, "program " + version);
        ASSERT_TRUE(feed::read_releases(home()));
        if (!oldest_client.empty()) {
            auto listed = *feed::read_releases(home());
            for (auto& x : listed)
                if (x.file == r.file) x.oldest_client = oldest_client;
            ASSERT_TRUE(feed::write_catalog(home() / "releases", listed));
        }
    }
    void computer(const std::string& label, std::optional<std::string> version) {
        auto out = registry->enroll_device("ann", label, std::nullopt, std::nullopt);
        ASSERT_TRUE(out) << out.error().message();
        if (version) {
            ASSERT_TRUE(registry->set_device_version(std::get<Enrolled>(*out).device_id, *version));
        }
    }
    // A turn at `now` with the hour set to the local minute of `at_moment`.
    ApplyInputs inputs(std::uint64_t now, std::uint64_t at_moment) const {
        ApplyInputs in;
        in.store = text::UpdatePolicy::apply;
        in.home = home();
        in.registry = registry.get();
        in.notes_folder = notes();
        in.facts = ServiceFacts{updater(), dir / "ostrel-store.conf", true, true, std::nullopt};
        auto lc = time_words::local_clock(at_moment);
        in.at = text::TimeOfDay{lc.hour, lc.minute};
        in.now = now;
        return in;
    }
};

using test::wait_for_file;

// The start of a local minute with an hour or more of the same local day on either side.
std::uint64_t a_moment() {
    std::uint64_t t = 1'766'052'000;
    while (time_words::local_clock(t).hour < 1 || time_words::local_clock(t).hour > 20) t += 3600;
    return t - t % 60;
}

TEST(StagedUpdate, WhomANewerStoreWouldTurnAway) {
    const std::vector<Release> folder = {store_release("0.2.23", "1.0.19"), store_release("0.2.21")};
    auto held = would_turn_away(folder, "0.2.22", {std::nullopt, "1.0.18", "1.0.20"});
    EXPECT_EQ(held.kind, ApplyCheck::TurnsAway);
    EXPECT_EQ(held.sentence,
              "Ostrel Store 0.2.23 serves Ostrel 1.0.19 and newer, and would turn away 2 computers on this store "
              "running something older - update them first, or apply it from the Updates page regardless");
    EXPECT_EQ(would_turn_away(folder, "0.2.22", {"1.0.19"}).kind, ApplyCheck::Newer);
    EXPECT_EQ(would_turn_away(folder, "0.2.22", {}).kind, ApplyCheck::Newer);
    EXPECT_EQ(would_turn_away(folder, "0.2.23", {std::nullopt}).kind, ApplyCheck::NothingNewer);
    EXPECT_EQ(would_turn_away({}, "0.2.22", {}).kind, ApplyCheck::NothingNewer);
    EXPECT_NE(would_turn_away(folder, "0.2.22", {std::nullopt}).sentence.find("would turn away 1 computer on this store"),
              std::string::npos);
}

TEST(StagedUpdate, OneAttemptADayAtTheHourSet) {
    World w;
    w.put_release("0.2.23");
    const std::uint64_t at = a_moment();
    EXPECT_FALSE(apply_pending_update(w.inputs(at - 60, at)));
    ApplyInputs fetch = w.inputs(at, at);
    fetch.store = text::UpdatePolicy::fetch;
    EXPECT_FALSE(apply_pending_update(fetch));

    auto putting = apply_pending_update(w.inputs(at, at));
    ASSERT_TRUE(putting);
    EXPECT_EQ(*putting, "putting Ostrel Store 0.2.23 in the place of 0.2.22");
    auto pending = read_pending_update(w.home());
    ASSERT_TRUE(pending);
    EXPECT_EQ(*pending, (Pending{"0.2.22", "0.2.23", "ostrel-store-0.2.23.zip", at}));
    EXPECT_EQ(test::read_text(w.home() / "apply-pending.json"),
              "{\n  \"from\": \"0.2.22\",\n  \"to\": \"0.2.23\",\n  \"file\": \"ostrel-store-0.2.23.zip\",\n  \"at\": " +
                  std::to_string(at) + "\n}");
    ASSERT_TRUE(wait_for_file(w.said()));
    EXPECT_EQ(test::read_text(w.said()), "--config\n" + (w.dir / "ostrel-store.conf").string() +
                                             "\nservice\nupdate\n0.2.23\n--note\n" +
                                             (w.home() / "service-update.txt").string() + "\n");
    auto note = read_chore_note(w.notes(), "apply");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->said, *putting);
    EXPECT_FALSE(note->took_seconds);

    // The updater put the new program in place: its first turn settles it, whatever the policy.
    ApplyInputs after = w.inputs(at + 30, at);
    after.own_version = "0.2.23";
    after.store = text::UpdatePolicy::notify;
    auto settled = apply_pending_update(after);
    ASSERT_TRUE(settled);
    EXPECT_EQ(*settled, "updated to 0.2.23 from 0.2.22, at the hour set; the store that was running is kept beside this one");
    EXPECT_FALSE(fs::exists(w.home() / "apply-pending.json"));
    EXPECT_EQ(notify::recent_notifications().front().title, "ostrel-store-0.2.23.zip");
    // Attempted today already.
    EXPECT_FALSE(apply_pending_update(w.inputs(at + 3600, at)));
}

TEST(StagedUpdate, TheWatchSettlesAFailureOrTenMinutesOfSilence) {
    World w;
    const std::uint64_t at = a_moment();
    auto pend = [&] {
        test::write_text(w.home() / "apply-pending.json",
                         json::write_pretty(Pending{"0.2.22", "0.2.23", "ostrel-store-0.2.23.zip", at}));
    };
    pend();
    test::write_text(w.home() / "service-update.txt", "Failed for a reason");
    EXPECT_FALSE(apply_pending_update(w.inputs(at + 599, at)));
    auto silent = apply_pending_update(w.inputs(at + 600, at));
    ASSERT_TRUE(silent);
    EXPECT_EQ(*silent,
              "Ostrel Store 0.2.23 could not be put in place of 0.2.22: the updater said nothing in ten minutes, and "
              "this is still 0.2.22");
    EXPECT_EQ(notify::recent_notifications().front().detail,
              *silent + ".  The Updates page offers it again, and says what the updater said.");
    EXPECT_TRUE(read_chore_note(w.notes(), "apply")->problem);

    pend();
    test::write_text(w.home() / "service-update.txt", "failed: stopping the service - it would not\n");
    auto failed = apply_pending_update(w.inputs(at + 1, at));
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, "Ostrel Store 0.2.23 could not be put in place of 0.2.22 - failed: stopping the service - it would not");
    EXPECT_FALSE(fs::exists(w.home() / "apply-pending.json"));
    EXPECT_TRUE(fs::exists(w.home() / "service-update.txt"));
}

TEST(StagedUpdate, HeldOrNotTheServiceStartsNothing) {
    World w;
    w.put_release("0.2.23", "1.0.19");
    w.computer("old", "1.0.18");
    w.computer("silent", std::nullopt);
    w.computer("new", "1.0.20");
    const std::uint64_t at = a_moment();
    auto held = apply_pending_update(w.inputs(at, at));
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->starts_with("held: Ostrel Store 0.2.23 serves Ostrel 1.0.19 and newer, and would turn away 2 "
                                  "computers"))
        << *held;
    EXPECT_EQ(notify::recent_notifications().front().title, "held ostrel-store-0.2.23.zip");
    EXPECT_FALSE(read_pending_update(w.home()));

    World console;
    console.put_release("0.2.23");
    ApplyInputs in = console.inputs(at, at);
    in.facts.is_the_service = false;
    EXPECT_EQ(apply_pending_update(in),
              "Ostrel Store 0.2.23 is in the releases folder, and applying it by itself takes the store running as the "
              "service from a settings file; this one is not the service");
    World no_file;
    no_file.put_release("0.2.23");
    ApplyInputs without = no_file.inputs(at, at);
    without.facts.settings_file.reset();
    EXPECT_TRUE(apply_pending_update(without)->ends_with("; this one was started without one"));
    EXPECT_FALSE(read_pending_update(no_file.home()));
    EXPECT_FALSE(fs::exists(no_file.said()));

    World nothing;
    EXPECT_EQ(apply_pending_update(nothing.inputs(at, at)),
              "nothing to apply: the releases folder holds no store newer than 0.2.22");
}

}  // namespace
}  // namespace ostrel::apply
