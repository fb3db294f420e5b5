// One turn of the background tasks at a time: the root going away and coming back, the
// root probe with a share's sign-in, a renewed certificate picked up or refused.

#include <gtest/gtest.h>

#include "notify/notify.h"
#include "platform/files.h"
#include "serve/tasks.h"
#include "serve_fixture.h"
#include "support/certificate.h"
#include "support/faulty_files.h"
#include "support/temp_dir.h"

namespace ostrel::serve {
namespace {

using namespace std::chrono_literals;

struct ServeLog : test::LogCatcher {
    ServeLog() : LogCatcher("ostrel_store::serve") {}
};

// Gives a file a modification time of its own, as a renewal an hour later would.
void touch_later(const fs::path& p, int hours) {
    fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::hours(hours));
}

// The root's share as a test sets it: its sign-in answers one kind, its trouble one sentence.
class FakeShare final : public RootShare {
public:
    std::optional<ShareSignIn::Kind> answer;
    int sign_ins = 0;
    ShareSignIn sign_in(const fs::path&) override {
        ++sign_ins;
        return ShareSignIn{answer.value_or(ShareSignIn::Kind::NothingToDo), "//nas/share"};
    }
    std::optional<std::pair<std::string, std::string>> trouble(const fs::path&) override {
        return std::pair<std::string, std::string>{"//nas/backups", "the password was refused."};
    }
};

// The root notifications raised since `before` (the recent list is newest first), oldest first.
std::vector<std::string> root_notifications_since(std::size_t before) {
    auto recent = notify::recent_notifications();
    std::vector<std::string> out;
    for (std::size_t i = recent.size() - before; i-- > 0;) {
        const auto& n = recent[i];
        if (n.event != notify::NotifyEvent::root_missing && n.event != notify::NotifyEvent::root_back) continue;
        out.push_back(std::string(config::event_name(n.event)) + "|" + n.title + "|" + n.detail);
    }
    return out;
}

// A serve state on a fresh root in a temporary folder, as the serve run builds it.
struct WatchedRoot {
    test::TempDir dir;
    config::ServeSettings s;
    std::unique_ptr<ServeState> state;
    WatchedRoot() {
        test::write_text(dir / "accounts.json", R"({"credentials": []})");
        s.root = dir / "root";
        s.accounts = dir / "accounts.json";
        auto store = open_root(s.root, false);
        auto registry = open_registry(s.root, false);
        auto accounts = accounts::load_accounts(s.accounts);
        EXPECT_TRUE(store && registry && accounts);
        state = std::make_unique<ServeState>(s, std::move(*store), std::move(*registry), std::move(*accounts),
                                             new_activity(4), std::nullopt, RetentionPolicy{}, false);
    }
};

// Which turns a data move passes over: the moving flag is only ever set inside a move under
// way, so the three states a store can be in are these.
TEST(TaskSkips, EachRuleAgainstEachStageOfAMove) {
    struct Case {
        SkipsTurn rule;
        bool no_move, copying, closed;
    };
    const Case cases[] = {
        {SkipsTurn::while_moving, false, false, true},           // the hourly chores, letters, ...
        {SkipsTurn::while_moving_or_move, false, true, true},    // the look at the release feed
        {SkipsTurn::while_move_under_way, false, true, true},    // the staged store update
    };
    for (const auto& c : cases) {
        const int rule = static_cast<int>(c.rule);
        EXPECT_EQ(turn_skipped(c.rule, false, false), c.no_move) << rule;
        EXPECT_EQ(turn_skipped(c.rule, false, true), c.copying) << rule;
        EXPECT_EQ(turn_skipped(c.rule, true, true), c.closed) << rule;
    }
    // The staged update's rule looks at the move, not at the flag.
    EXPECT_FALSE(turn_skipped(SkipsTurn::while_move_under_way, true, false));
}

TEST(RootWatch, OneWarningAndOneNotificationEachWay) {
    WatchedRoot w;
    const config::ServeSettings& s = w.s;
    ServeState& state = *w.state;
    FakeShare share;
    const std::size_t before = notify::recent_notifications().size();
    ServeLog log;
    const std::string root = s.root.string();

    root_change(state, s.root, &share, true);
    root_change(state, s.root, &share, false);
    root_change(state, s.root, &share, false);
    EXPECT_NE(state.root_away_since(), 0u);
    root_change(state, s.root, &share, true);
    root_change(state, s.root, &share, true);
    EXPECT_EQ(state.root_away_since(), 0u);

    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "warning the root " + root +
                                  " cannot be reached.  Every computer is told to come back until it can; nothing is "
                                  "lost - a run cut off is tried again by the computer that sent it.",
                              "info the root " + root + " can be reached again; every handle to it was opened afresh",
                          }));
    EXPECT_EQ(root_notifications_since(before), (std::vector<std::string>{
                          "root_missing|" + root + "|The store's root, " + root +
                              ", cannot be reached.  Every computer is being told to come back; a run cut off is "
                              "tried again by the computer that sent it.  The store opens everything afresh by itself "
                              "when the root is back.  Signing in to //nas/backups: the password was refused.",
                          "root_back|" + root + "|The store's root, " + root +
                              ", can be reached again, and the store has opened everything afresh.",
                      }));
}

// The root is held by its file: one that another file has replaced (a root put back as a copy)
// is locked again before it is served, or, when another store has locked it, kept away with
// that store's process named once; a file that cannot be looked at is the disk's trouble and
// lets go of nothing.
TEST(RootWatch, TheRootIsLockedAgainOrKeptAwayAsItsLockFileIs) {
    WatchedRoot w;
    ServeState& state = *w.state;
    const fs::path& root = w.s.root;
    const fs::path lock_file = root / "serving.lock";
    auto hold = RootHold::take(root);
    ASSERT_TRUE(hold) << hold.error().display();
    const std::size_t before = notify::recent_notifications().size();
    ServeLog log;
    std::string told;
    // Another file in its place, locked by `other` when given, as another store does.
    auto replace = [&](platform::FileLock* other) {
        test::write_text(root / "copy.lock", "1\n");
        if (other) {
            auto taken = platform::FileLock::try_lock(root / "copy.lock");
            ASSERT_TRUE(taken);
            ASSERT_TRUE(taken->set_note("4242\n"));
            *other = std::move(*taken);
        }
        fs::rename(root / "copy.lock", lock_file);
    };
    auto turn = [&] {
        RootHold::Keeping kept = keep_root(state, root, **hold, told);
        const bool held = kept.kept == RootHold::Kept::Same || kept.kept == RootHold::Kept::Again;
        root_change(state, root, nullptr, held, kept.kept == RootHold::Kept::Elsewhere ? kept.why : "");
        return kept;
    };

    EXPECT_EQ(turn().kept, RootHold::Kept::Same);
    replace(nullptr);
    EXPECT_EQ(turn().kept, RootHold::Kept::Again);
    EXPECT_FALSE(platform::FileLock::try_lock(lock_file)) << "held again";
    EXPECT_EQ(turn().kept, RootHold::Kept::Same);

    platform::FileLock other;
    replace(&other);
    const std::string held = "another store is serving " + root.string() + " already, as process 4242";
    for (int i = 0; i < 2; ++i) {
        RootHold::Keeping kept = turn();
        EXPECT_EQ(kept.kept, RootHold::Kept::Elsewhere);
        EXPECT_EQ(kept.why, held);
        EXPECT_NE(state.root_away_since(), 0u);
    }
    other.release();
    EXPECT_EQ(turn().kept, RootHold::Kept::Again);
    EXPECT_EQ(state.root_away_since(), 0u);

    {
        test::FaultyFiles faults(w.dir / "holding");
        test::FaultyFiles::Use use(faults);
        faults.arm(test::FaultyFiles::Call::Stat, 1);
        EXPECT_EQ((*hold)->keep().kept, RootHold::Kept::Unsure);
    }
    EXPECT_EQ(turn().kept, RootHold::Kept::Same);

    const std::string afresh = "info the root " + root.string() + " can be reached again; every handle to it was opened afresh";
    const std::string again = "info the root " + root.string() + " is not the folder this store locked, and holds " +
                              lock_file.string() + " again";
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              again,
                              afresh,
                              "warning " + held + ", and this store no longer holds it: every computer is told to come "
                                                  "back to this one until it does.  Stop one of the two stores.",
                              again,
                              afresh,
                          }));
    EXPECT_EQ(root_notifications_since(before),
              (std::vector<std::string>{
                  "root_missing|" + root.string() + "|" + held +
                      ", and this store no longer holds it: every computer is told to come back to this one until it "
                      "does.  Stop one of the two stores; this one opens everything afresh by itself once it holds "
                      "the root again.",
                  "root_back|" + root.string() + "|The store's root, " + root.string() +
                      ", can be reached again, and the store has opened everything afresh.",
              }));
}

// The probe never makes the root: a root folder gone, or one whose marker is gone (a disk
// unplugged, its mount point left empty), is away and stays as it was found.
TEST(RootWatch, TheProbeMakesNothingAndAMountPointWithoutItsStoreIsAway) {
    test::TempDir dir;
    fs::create_directories(dir / "bare");
    for (const fs::path& root : {dir / "gone", dir / "bare"}) {
        auto probed = probe_root(root);
        EXPECT_EQ(probed.state, RootState::Away) << root;
        EXPECT_EQ(probed.error, std::errc::no_such_file_or_directory) << root;
    }
    EXPECT_FALSE(fs::exists(dir / "gone"));
    EXPECT_TRUE(fs::is_empty(dir / "bare"));
}

// A full disk is told as full, once each way, and never as a root away.
TEST(RootWatch, AFullDiskIsToldAsFullOnce) {
    WatchedRoot w;
    ServeState& state = *w.state;
    const std::size_t before = notify::recent_notifications().size();
    ServeLog log;
    const std::string root = w.s.root.string();
    disk_full_change(state, w.s.root, false);
    disk_full_change(state, w.s.root, true);
    disk_full_change(state, w.s.root, true);
    EXPECT_NE(state.activity->disk_full_since(), 0u);
    EXPECT_EQ(state.root_away_since(), 0u);
    disk_full_change(state, w.s.root, false);
    EXPECT_EQ(state.activity->disk_full_since(), 0u);
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "warning the disk of the root " + root +
                                  " is full.  Backups are refused until there is room on it again; restores and "
                                  "listings go on.",
                              "info the disk of the root " + root + " has room again; backups are taken again",
                          }));
    auto recent = notify::recent_notifications();
    ASSERT_EQ(recent.size(), before + 1);
    EXPECT_EQ(recent.front().event, notify::NotifyEvent::disk_low);
    EXPECT_EQ(recent.front().title, root);
}

TEST(RootWatch, TheProbeSignsInToTheShareAndTriesOnceMore) {
    test::TempDir dir;
    test::write_text(dir / "file", "x");
    test::write_text(dir / "root" / "format", "1\n");
    const fs::path away = dir / "file" / "root";
    struct Case {
        std::optional<ShareSignIn::Kind> sign_in;  // none: no share
        fs::path root;
        bool reachable;
        int sign_ins;
    };
    const std::vector<Case> cases = {
        {std::nullopt, dir / "root", true, 0},
        {ShareSignIn::Kind::SignedIn, dir / "root", true, 0},  // no sign-in when the first probe passes
        {std::nullopt, away, false, 0},
        {ShareSignIn::Kind::NothingToDo, away, false, 1},
        {ShareSignIn::Kind::Problem, away, false, 1},
        {ShareSignIn::Kind::SignedIn, away, false, 1},
    };
    for (const auto& c : cases) {
        FakeShare share;
        share.answer = c.sign_in;
        EXPECT_EQ(root_probe_job(c.root, c.sign_in ? &share : nullptr).state != RootState::Away, c.reachable)
            << c.root;
        EXPECT_EQ(share.sign_ins, c.sign_ins) << c.root;
    }
}

TEST(CertificateWatch, PicksUpARenewalAndKeepsServingThroughABadOne) {
    test::TempDir dir;
    const fs::path cert = dir / "cert.pem", key = dir / "key.pem";
    test::make_certificate_pair(cert, key);
    auto tls = http::TlsConfig::from_pem(test::read_text(cert), test::read_text(key));
    ASSERT_TRUE(tls);
    CertStamps held = config::certificate_stamps(cert, key);
    ASSERT_TRUE(held);
    ServeLog log;

    certificate_look(cert, key, **tls, held);
    EXPECT_TRUE(log.take().empty());

    // Bad content: warned at every look while it stays, the stamps held unchanged.
    const std::string good_cert = test::read_text(cert), good_key = test::read_text(key);
    const CertStamps before = held;
    test::write_text(cert, "not a certificate");
    touch_later(cert, 1);
    for (int look = 0; look < 2; ++look) {
        certificate_look(cert, key, **tls, held);
        auto lines = log.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("warning could not read a changed certificate, so still serving the "
                                         "previous one: "))
            << lines[0];
        EXPECT_EQ(held, before);
    }
    // A key file with two keys.
    test::write_text(cert, good_cert);
    test::write_text(key, good_key + good_key);
    touch_later(key, 2);
    certificate_look(cert, key, **tls, held);
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "warning could not read a changed certificate, so still serving the previous one: private key "
                        "format not supported");
    // A file that cannot be read: the system's words with the path.
    fs::remove(key);
    fs::create_directory(key);
    touch_later(key, 3);
    certificate_look(cert, key, **tls, held);
    lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("warning could not read a changed certificate, so still serving the previous "
                                     "one: failed to read from file `" + key.string() + "`: "))
        << lines[0];
    fs::remove(key);

    // A renewed pair: picked up once, with its fingerprint.
    test::make_certificate_pair(cert, key);
    touch_later(cert, 4);
    certificate_look(cert, key, **tls, held);
    lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "info picked up a renewed certificate, fingerprint " + *tls::certificate_fingerprint(cert));
    EXPECT_EQ(held, config::certificate_stamps(cert, key));
    certificate_look(cert, key, **tls, held);
    EXPECT_TRUE(log.take().empty());
}

}  // namespace
}  // namespace ostrel::serve
