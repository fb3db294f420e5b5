// The letters as a serving store sends them, to a real SMTP peer: the letters run with its
// chore notes, the per-computer letters, the welcome letter and the hourly look; and the
// summarize command writing its outbox.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "activity/chore.h"
#include "base/clock.h"
#include "collect_fixture.h"
#include "golden_file.h"
#include "letters/letters.h"
#include "mail_smtp_peer.h"
#include "notify/notify.h"

namespace ostrel::letters {
namespace {

using test::SmtpPeer;

// One notifier per process: its mail server is the peer, set up at first use.
SmtpPeer& peer() {
    // Both statics are made on the first call, in this order, because the settings need the
    // address of a peer that already exists. Tests that don't look at the peer still call peer()
    // first, for the notifier it sets up. The peer's list of received mail grows through the whole
    // process, so a test notes its size beforehand and looks from there.
    static SmtpPeer p(SmtpPeer::Mode::plain);
    static bool set = [] {
        config::MailSettings mail;
        mail.smtp = p.server();
        mail.from = "Ostrel Backup <ostrel@store.org>";
        mail.security = text::MailSecurity::none;
        mail.operator_ = "op@store.org";
        // Dates in the letters and the names of the outbox's day folders are compared as text, so
        // the zone can't be left to the machine.
        EXPECT_TRUE(time_words::set_time_zone("UTC"));
        notify::setup_notifier({}, mail, "Test Store", 3, std::nullopt);
        // Every day from 0:00 on, so that a letter is due whatever the time of day the tests run
        // at.
        summary::set_letter_schedule({schedule::DaySet::every_day(), 0, 0});
        return true;
    }();
    (void)set;
    return p;
}

// Reads through the notifier's optional without a check, so peer() must have been called before
// this.
config::MailSettings mail_settings() { return *notify::notifier_mail_settings(); }

// The side above the letters as a test wants it. Left as it is, it gives empty figures, the
// chore notes in the root, no certificate's end, room enough on the disk, the store looked
// over and the system clock.
struct Side final : StoreSide {
    // When set, it answers for every chore in place of the notes in the root; returning nullopt
    // stands for a chore that has not run.
    std::function<std::optional<ChoreNote>(std::string_view chore)> notes;
    std::function<std::optional<std::int64_t>(const fs::path&)> expiry;
    std::optional<std::string> low_disk;
    // When set, look() hands out a copy of this and doesn't read the store, which lets a test mark
    // computers as quiet without waiting for days.
    std::optional<report::StoreOverview> overview;
    std::optional<std::uint64_t> clock;
    std::string* said = nullptr;  // where the note of a chore done goes, in place of the root
    bool no_mail = false;         // as a store started with no mail server

    std::pair<summary::StoreFigures, summary::StoreNeeds> store_parts(const report::StoreOverview&,
                                                                      const fs::path&) const override {
        return {summary::StoreFigures{}, summary::StoreNeeds{}};
    }
    std::optional<ChoreNote> read_note(const fs::path& root, std::string_view chore) const override {
        return notes ? notes(chore) : read_chore_note(root, chore);
    }
    // With said set, nothing is written to the root, so read_chore_note would not find this note
    // afterwards; a test must choose one way or the other.
    void note_done(const fs::path& root, std::string_view chore, std::string text, std::uint64_t took) const override {
        if (said) *said = std::move(text);
        else note_chore_done_now(root, chore, std::move(text), took, false);
    }
    // The handle is empty, so the code under test has to run with nothing to hold on to.
    std::shared_ptr<void> begin_chore(const fs::path&, std::string_view) const override { return nullptr; }
    std::optional<config::MailSettings> mail_settings() const override {
        return no_mail ? std::nullopt : StoreSide::mail_settings();
    }
    std::optional<std::int64_t> certificate_expiry(const fs::path& p) const override {
        return expiry ? expiry(p) : std::nullopt;
    }
    std::optional<std::string> low_disk_text(std::uint64_t, std::uint64_t) const override { return low_disk; }
    StoreResult<report::StoreOverview> look(const LetterStore& store, std::uint64_t quiet_days) const override {
        if (overview) return *overview;
        return StoreSide::look(store, quiet_days);
    }
    std::uint64_t now() const override { return clock ? *clock : StoreSide::now(); }
};

struct Store : test::StoreFixture {
    using StoreFixture::StoreFixture;
    // The id is the account's folder, which the registry and the outbox's file names go by, not
    // its name. An unknown name marks the test as failed and gives an empty id, and the test goes
    // on.
    std::string id_of(const std::string& name) {
        for (const auto& a : accounts->all_accounts())
            if (a.name == name) return a.folder;
        ADD_FAILURE() << name;
        return {};
    }
    // The store's parts are lent as plain pointers, so the link must not outlive this fixture. The
    // side is shared: a test that keeps its own pointer can change the clock between runs and the
    // next run sees it. Without an argument each call gets a fresh Side with its defaults.
    LetterStore link(std::shared_ptr<const Side> side = std::make_shared<Side>()) {
        LetterStore l;
        l.root = root;
        l.chunks = chunks.get();
        l.registry = registry.get();
        l.accounts = accounts.get();
        l.side = std::move(side);
        return l;
    }
    // Writes a whole new row, so others to copy to and the time of the last letter go in at their
    // defaults. With an empty address the letter can still go to the account's name, if that is an
    // email address. A failed ASSERT here leaves only this helper; the calling test carries on,
    // marked as failed.
    void wish(const std::string& account, LetterFrequency f, std::string address = {}) {
        AccountMailRow row;
        row.frequency = f;
        row.address = std::move(address);
        ASSERT_TRUE(registry->set_account_mail(account, row, "test"));
    }
};

std::vector<std::string> recipients(SmtpPeer& p, std::size_t from) {
    std::vector<std::string> r;
    auto got = p.received();
    for (std::size_t i = from; i < got.size(); ++i) {
        for (const auto& to : got[i].rcpt) r.push_back(to.substr(1, to.size() - 2));  // without <>
    }
    std::sort(r.begin(), r.end());
    return r;
}

TEST(LettersRun, SendsWhatIsDueOnceADayAndNotesTheDay) {
    SmtpPeer& p = peer();
    Store s({{"ann@home.org"}, {"bob"}, {"cy@home.org"}});
    s.wish(s.id_of("ann@home.org"), LetterFrequency::daily);
    s.wish(s.id_of("bob"), LetterFrequency::daily);
    s.wish(s.id_of("cy@home.org"), LetterFrequency::never);
    const std::size_t before = p.received().size();

    // The default side is used on purpose: it writes the chore notes to the root, where the checks
    // below and the second run can find them.
    auto first = letters_run(s.link(), 3);
    ASSERT_TRUE(first);
    // The two sent are ann's letter and the store's own, which goes to the operator's address. bob
    // wants a daily letter, but his name is no address and none was chosen; that is not counted as
    // a failure to send.
    EXPECT_EQ(letters_outcome_text(*first), "2 sent, 1 not due, 0 could not be sent");
    EXPECT_EQ(recipients(p, before), (std::vector<std::string>{"ann@home.org", "op@store.org"}));
    auto summary_note = read_chore_note(s.root, "summary");
    ASSERT_TRUE(summary_note);
    EXPECT_EQ(summary_note->said, "2 sent, 1 not due, 0 could not be sent");
    // The store's own letter has a note apart from the run's, so that each can be told as done by
    // itself.
    EXPECT_TRUE(read_chore_note(s.root, "operator-letter"));
    // Two layers: whether the registry could be read, and whether the account has a row at all.
    // The time in the row is what marks the day's letter as sent.
    auto ann = s.registry->account_mail_of(s.id_of("ann@home.org"));
    ASSERT_TRUE(ann && *ann);
    EXPECT_TRUE((*ann)->last_letter_at);

    const std::string letter = p.received()[before].data;
    EXPECT_NE(letter.find("text/html"), std::string::npos);

    // The same day again: ann and the store are done; bob still has nowhere to go.
    auto second = letters_run(s.link(), 3);
    ASSERT_TRUE(second);
    EXPECT_EQ(letters_outcome_text(*second), "0 sent, 1 not due, 0 could not be sent");
    EXPECT_EQ(p.received().size(), before + 2);
}

TEST(LettersRun, AnAccountLetterGoesToItsAddressAndItsOthersButNotToAFailingOne) {
    SmtpPeer& p = peer();
    Store s({{"dan"}});
    // Three failed deliveries are enough for the address to count as failing. That memory belongs
    // to the notifier and not to this store, so the address stays marked for tests that run later
    // in the same process.
    for (int i = 0; i < 3; ++i) notify::note_delivery("bad@home.org", false);
    // This row is handed straight to the sender and not saved in the registry, which matters for
    // the last part of the test.
    AccountMailRow row;
    row.frequency = LetterFrequency::daily;
    row.address = "dan@home.org";
    row.cc = {"bad@home.org", "eve@home.org"};
    // The 3 is the number of quiet days the look goes by.
    auto o = s.link().look(3);
    ASSERT_TRUE(o);
    auto letters = summary::account_summaries(*o);
    ASSERT_EQ(letters.size(), 1u);
    const std::size_t before = p.received().size();
    auto reached = send_account_letter(s.link(), mail_settings(), letters[0], row);
    ASSERT_TRUE(reached);
    // The account's own address comes first, then the others in the order of the row; the failing
    // one is left out without making the whole sending fail.
    EXPECT_EQ(*reached, (std::vector<std::string>{"dan@home.org", "eve@home.org"}));
    EXPECT_EQ(recipients(p, before), (std::vector<std::string>{"dan@home.org", "eve@home.org"}));
    EXPECT_NE(p.received()[before].data.find("This letter comes every day"), std::string::npos)
        << "sending words the account's real frequency";

    AccountMailRow nowhere;
    auto refused = send_account_letter(s.link(), mail_settings(), letters[0], nowhere);
    ASSERT_FALSE(refused);
    // tried tells a letter that had nowhere to go from one the mail server was asked to take.
    EXPECT_FALSE(refused.error().tried);

    // This way in takes the account's id and looks up the row itself. No row was saved for dan, so
    // it finds no address, although the sending above with a row in hand succeeded. The refusal
    // also goes to the top of the recent list, in the same words.
    auto now = send_account_letter_now(s.link(), mail_settings(), s.id_of("dan"), 3);
    ASSERT_FALSE(now);
    EXPECT_EQ(now.error(), "the account has no address to send to: its name is not an email address, and none was chosen");
    EXPECT_EQ(notify::recent_notifications().at(0).outcome, "could not send: " + now.error());
}

TEST(LettersRun, AnAccountNameThatIsNotAGoodAddressIsNeverARecipient) {
    peer();
    Store s({{"ann@shop.example"}});
    auto o = s.link().look(3);
    ASSERT_TRUE(o);
    auto letters = summary::account_summaries(*o);
    ASSERT_EQ(letters.at(0).to, std::nullopt) << "a reserved domain is no address";
    letters[0].to = "ann@shop.example";  // even when handed one, the sender checks it
    // The row has no address of its own, which leaves the letter's to as the only candidate.
    AccountMailRow row;
    auto refused = send_account_letter(s.link(), mail_settings(), letters[0], row);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().tried);
}

// With no mail server the store's letter stays due all day, so every turn from its hour on
// comes to the same: the task says so once, and again only after mail has been set up.
TEST(LettersRun, WithoutAMailServerTheTaskSaysSoOnceARun) {
    peer();
    std::ostringstream log;
    // spdlog throws when a name is registered twice, so a logger left from an earlier test has to
    // go first.
    spdlog::drop("ostrel_store::letters");
    auto logger = std::make_shared<spdlog::logger>("ostrel_store::letters",
                                                   std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    // Level and text alone, with no time, so that the whole log can be compared exactly.
    logger->set_pattern("%l %v");
    spdlog::register_logger(logger);

    Store s({{"ann@home.org"}});
    s.wish(s.id_of("ann@home.org"), LetterFrequency::daily);
    auto side = std::make_shared<Side>();
    side->clock = 1743454799;  // 2025-03-31 20:59:59 UTC, past the letters' hour
    side->no_mail = true;
    // It remembers what was told, so one object has to serve all the turns; a new one in each turn
    // would say everything again.
    LettersLog told;
    // Seven turns a minute apart, starting at 20:59:59. Each run reports that no mail server is
    // set, yet the log below holds a single pair of lines.
    for (int minute = 0; minute < 7; ++minute) {
        auto outcome = letters_run(s.link(side), 3);
        ASSERT_TRUE(outcome) << minute;
        EXPECT_TRUE(outcome->no_mail_server);
        told.after_run(outcome);
        *side->clock += 60;
    }
    const std::string once =
        "info letters: no mail server is set under [mail], so none go from here; the summarize chore still writes "
        "the outbox\ninfo letters: 0 sent, 0 not due, 0 could not be sent\n";
    EXPECT_EQ(log.str(), once);
    // No note is what keeps the letter due: with one, the store would count its letter as done for
    // the day and it would not go out once mail is set up.
    EXPECT_FALSE(read_chore_note(s.root, "operator-letter")) << "the store's letter went nowhere";

    // Mail comes and goes: the next turn without it is told again.
    told.after_run(LettersOutcome{1, 0, 0});
    // The outcome before this one had mail and sent a letter, which ends the silence, so both
    // lines are written again in full.
    told.after_run(letters_run(s.link(side), 3));
    EXPECT_EQ(log.str(), once + "info letters: 1 sent, 0 not due, 0 could not be sent\n" + once);

    spdlog::drop("ostrel_store::letters");
}

TEST(ComputerLetters, BackupDoneThroughTheQueueAndQuietOnceADay) {
    SmtpPeer& p = peer();
    Store s({{"fay"}});
    std::string laptop = s.enroll("fay", "Fay's laptop");
    std::string desk = s.enroll("fay", "desk");
    // The two computers have opposite wishes, one letter per backup against letters only when
    // quiet, so each half of the test expects exactly one message and would catch a letter from
    // the wrong computer.
    ASSERT_TRUE(s.registry->set_device_mail(laptop, DeviceMailMode::every, "fay@home.org"));
    ASSERT_TRUE(s.registry->set_device_mail(desk, DeviceMailMode::quiet, "fay@home.org"));
    std::size_t before = p.received().size();

    queue_backup_done_letter(*s.registry, *s.accounts, "fay", laptop, "docs", 1);
    queue_backup_done_letter(*s.registry, *s.accounts, "fay", desk, "docs", 7);  // asked only when quiet
    // The letter is sent from a queue, not within the call. Waiting for the first message is not
    // enough: the queue must be empty too, or a wrong second letter for desk could arrive after
    // the count is checked. The deadline keeps a stuck queue from hanging the test.
    ASSERT_TRUE(p.wait_for(before + 1));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (backup_done_letters_waiting() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(p.received().size(), before + 1);
    const std::string done = p.received()[before].data;
    EXPECT_NE(done.find("Subject: [Test Store] Fay's laptop backed up"), std::string::npos) << done;
    // The 1 handed to the queue gives the singular, "1 file".
    EXPECT_NE(done.find("1 file in the archive docs, on the account fay."), std::string::npos) << done;

    // Taken after both enrolments, so the times built on it lie at least that far past them.
    const std::uint64_t now = unix_now();
    before = p.received().size();
    send_quiet_computer_letters(*s.registry, now + 3600);  // enrolled an hour before: not quiet
    EXPECT_EQ(p.received().size(), before);
    // A day and a minute after enrolling, desk counts as quiet although it has no run to measure
    // from. laptop has no backup on record here either, but its mode asks for no such letter, so
    // one message comes and not two.
    send_quiet_computer_letters(*s.registry, now + 86400 + 60);
    ASSERT_EQ(p.received().size(), before + 1);
    EXPECT_NE(p.received()[before].data.find("It has never backed up."), std::string::npos);
    // 3660 - 60 is 3600 seconds after the last letter, well within the day for which another one
    // is held back.
    send_quiet_computer_letters(*s.registry, now + 86400 + 3660);  // an hour later: held
    EXPECT_EQ(p.received().size(), before + 1);
}

TEST(WelcomeLetter, ProblemsTheBodyAndTheSending) {
    SmtpPeer& p = peer();
    config::ServeSettings serve;
    serve.plain_http = true;
    // The address is missing here as well; the lack of a mail server is named first.
    EXPECT_EQ(address_problem_text(serve, false, ""), "no mail server is set under [mail] on the settings page");
    EXPECT_EQ(address_problem_text(serve, true, "gus@home.org"),
              "the store's public address is not set - the address field under [store] on the settings page");
    auto refused = send_welcome_letter_job(serve, mail_settings(), "gus@home.org", {});
    ASSERT_FALSE(refused);
    // The job makes the same check before sending and refuses in the same words, so what a page
    // shows beforehand and what the job says agree.
    EXPECT_EQ(refused.error(), *address_problem_text(serve, true, "gus@home.org"));
    // The blanks at both ends must go: the body is checked for the address with the line's end
    // right after it.
    serve.address = "  https://backup.home.org  ";
    EXPECT_EQ(address_problem_text(serve, true, "gus@home.org"), std::nullopt);
    // Even with the store set up, a recipient in a reserved domain is a problem.
    EXPECT_TRUE(address_problem_text(serve, true, "gus@shop.example"));

    config::MailSettings mail = mail_settings();
    // With no operator address to name, the letter falls back on "whoever runs the store", in the
    // two sentences looked for below.
    mail.operator_.reset();
    auto letter = welcome_letter_body(serve, mail, "gus@home.org", {});
    EXPECT_EQ(letter.subject, "Your backup account on Test Store");
    // Two empty lines in a row would show that a part left out had left its gap behind.
    EXPECT_EQ(letter.body.find("\n\n\n"), std::string::npos);
    EXPECT_NE(letter.body.find("Store address: https://backup.home.org\n"), std::string::npos);
    EXPECT_NE(letter.body.find("the one whoever runs the store gave you"), std::string::npos);
    EXPECT_NE(letter.body.find("Questions go to whoever runs the store."), std::string::npos);
    EXPECT_NE(letter.html.find("<p style=\"margin:18px 0 0;color:#666;font-size:12px\">From the Test Store."),
              std::string::npos);

    serve.plain_http = false;
    // The reader of the fingerprint is passed in, so no certificate file is needed. The text is
    // laid out with the print on a line of its own, where it can be compared by eye.
    auto with_print = welcome_letter_body(serve, mail, "gus@home.org",
                                          [](const fs::path&) -> Result<std::string> { return std::string("AB:CD"); });
    EXPECT_NE(with_print.body.find("shows its fingerprint.  It should be\n  AB:CD\nIf it is anything else, stop and ask."),
              std::string::npos);
    // The golden files hold the letter in full, so a change to its wording has to be made there
    // too.
    test::expect_golden(with_print.body, "welcome.txt");
    test::expect_golden(with_print.html, "welcome.html");

    const std::size_t before = p.received().size();
    // An empty reader is allowed even with plain_http off: the letter still goes out.
    ASSERT_TRUE(send_welcome_letter_job(serve, mail, "gus@home.org", {}));
    ASSERT_EQ(p.received().size(), before + 1);
    EXPECT_EQ(recipients(p, before), std::vector<std::string>{"gus@home.org"});
    // The recent list has its newest entry first.
    auto recent = notify::recent_notifications().at(0);
    EXPECT_EQ(recent.event, notify::NotifyEvent::welcome);
    EXPECT_EQ(recent.detail, "The welcome letter, saying how to sign in to https://backup.home.org.");
    EXPECT_EQ(recent.outcome, "sent to gus@home.org");
}

// The welcome letter's clock dates both the letter and the line of the recent list told of it.
TEST(WelcomeLetter, TheLettersClockDatesItAndItsRecentLine) {
    SmtpPeer& p = peer();
    config::ServeSettings serve;
    serve.plain_http = true;
    serve.address = "https://backup.home.org";
    ManualClock clock(1'743'454'799);  // 2025-03-31 20:59:59 UTC
    mail::SendOptions send;
    // The options only point to the clock, so it is declared before them and must live until the
    // sending is over.
    send.clock = &clock;
    const std::size_t before = p.received().size();
    ASSERT_TRUE(send_welcome_letter_job(serve, mail_settings(), "gus@home.org", {}, send));
    ASSERT_EQ(p.received().size(), before + 1);
    EXPECT_NE(p.received().back().data.find("Date: Mon, 31 Mar 2025 20:59:59 +0000\r\n"), std::string::npos);
    auto recent = notify::recent_notifications().at(0);
    EXPECT_EQ(recent.event, notify::NotifyEvent::welcome);
    // Taken from the system clock instead, this would be the time of the test run.
    EXPECT_EQ(recent.when, 1'743'454'799u);
}

TEST(HourlyLook, RaisesWhatItFinds) {
    peer();
    Store s({{"hal"}});
    std::string quiet = s.enroll("hal", "quiet one");
    const std::uint64_t now = 1'750'000'000;
    auto side = std::make_shared<Side>();
    const std::optional<fs::path> certificate = s.root / "tls" / "certificate.pem";
    // 13 days is 1123200 seconds, inside the two weeks in which an ending certificate is raised.
    side->expiry = [&](const fs::path&) { return std::optional<std::int64_t>(now + 13 * 86400); };
    side->low_disk = "the volume is low";
    // One note serves two findings: 11 days old makes verification overdue, and the true at its
    // end marks it as failed, so its words are quoted too. collection has no note, which stands
    // for never having run.
    side->notes = [&](std::string_view chore) -> std::optional<ChoreNote> {
        if (chore == "collection") return std::nullopt;
        return ChoreNote{now - 11 * 86400, "1 run missing", 3, true};
    };
    // Looked up first through a plain side, then changed and handed back through overview. A
    // computer enrolled a moment ago would not be quiet by itself.
    auto overview = s.link().look(3);
    ASSERT_TRUE(overview);
    overview->accounts.at(0).computers.at(0).quiet = true;
    side->overview = *overview;
    side->clock = now;
    hourly_look(s.link(side), certificate);

    auto recent = notify::recent_notifications();
    // Matches on event and title together, since the list also holds what other tests raised. The
    // title depends on the kind: the root for the disk and a failed verification, the file for the
    // certificate, the chore's name when overdue, the computer with its account when quiet.
    auto find = [&](notify::NotifyEvent e, const std::string& title) -> std::optional<notify::RecentNotification> {
        for (const auto& r : recent)
            if (r.event == e && r.title == title) return r;
        return std::nullopt;
    };
    EXPECT_TRUE(find(notify::NotifyEvent::disk_low, s.root.string()));
    auto cert = find(notify::NotifyEvent::certificate_expiring, certificate->string());
    ASSERT_TRUE(cert);
    EXPECT_EQ(cert->detail.rfind("The certificate expires ", 0), 0u);
    EXPECT_TRUE(find(notify::NotifyEvent::chore_overdue, "verification"));
    auto never = find(notify::NotifyEvent::chore_overdue, "collection");
    ASSERT_TRUE(never);
    EXPECT_EQ(never->detail, "No collection has ever run.  The weekly chores do this; see the Maintenance page.");
    auto failed = find(notify::NotifyEvent::verification_failed, s.root.string());
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->detail.find(" said: 1 run missing.  Its output is on the Maintenance page."), std::string::npos);
    auto q = find(notify::NotifyEvent::computer_quiet, "quiet one (hal)");
    ASSERT_TRUE(q);
    // With no run there are no days to count, so the sentence says "for a while" and "never"; the
    // next test has the form with numbers.
    EXPECT_EQ(q->detail, "quiet one on hal has not backed up for a while.  Its last run was never.");
}

// The certificate's two sentences and their edges, and the quiet computers that are told
// about elsewhere or not at all.
TEST(HourlyLook, CertificateEdgesAndWhichQuietComputersAreRaised) {
    peer();
    Store s({{"ida"}});
    for (const char* label : {"gone quiet", "replaced", "signed out", "too old", "still fine"}) s.enroll("ida", label);
    auto overview = s.link().look(3);
    ASSERT_TRUE(overview);
    // Four of the five are quiet, with the same last run five days ago. Three of those carry one
    // mark more: replaced, signed out, or refused for its version. Just "gone quiet" is left to be
    // raised.
    for (auto& c : overview->accounts.at(0).computers) {
        c.quiet = c.label != "still fine";
        c.days_since_run = 5;
        c.last_run = "2025-06-10 09:00";
        if (c.label == "replaced") c.superseded_at = "2025-06-12T00:00:00Z";
        if (c.label == "signed out") c.revoked_at = "2025-06-12T00:00:00Z";
        if (c.label == "too old") c.refused_version = "1.0.2";
    }
    const std::uint64_t now = 1'750'000'000;
    struct Case {
        const char* file;
        std::optional<std::int64_t> end;
        const char* starts;  // nullptr: nothing raised
    };
    const std::int64_t n = static_cast<std::int64_t>(now);
    // 1209600 is 14 days to the second and raises nothing, so the end must be nearer than that. An
    // end equal to now counts as expired already. A file whose end can't be read raises nothing.
    // Each row has its own file name because the recent list is shared and the title is how its
    // entry is found.
    const Case cases[] = {
        {"thirteen.pem", n + 13 * 86400, "The certificate expires "},
        {"fifteen.pem", n + 15 * 86400, nullptr},
        {"edge.pem", n + 1209600, nullptr},
        {"today.pem", n, "The certificate expired "},
        {"past.pem", n - 86400, "The certificate expired "},
        {"unreadable.pem", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        auto side = std::make_shared<Side>();
        const std::optional<fs::path> certificate = s.root / "tls" / c.file;
        side->expiry = [&](const fs::path&) { return c.end; };
        // Notes of a day ago that did not fail, so that the chores raise nothing here.
        side->notes = [&](std::string_view) { return std::optional<ChoreNote>(ChoreNote{now - 86400, "fine", 1, false}); };
        side->overview = *overview;
        side->clock = now;
        hourly_look(s.link(side), certificate);
        std::optional<notify::RecentNotification> cert;
        for (const auto& r : notify::recent_notifications())
            if (r.event == notify::NotifyEvent::certificate_expiring && r.title == certificate->string()) cert = r;
        if (!c.starts) {
            EXPECT_FALSE(cert) << c.file;
            continue;
        }
        ASSERT_TRUE(cert) << c.file;
        EXPECT_EQ(cert->detail.rfind(c.starts, 0), 0u) << c.file << ": " << cert->detail;
        // The end of the sentence has to agree with its start: one that has expired is refused by
        // the computers, one still running has merely not been renewed.
        EXPECT_NE(cert->detail.find(std::string(c.starts).find("expired") != std::string::npos
                                        ? "), and every computer refuses it."
                                        : "), and nothing has renewed it."),
                  std::string::npos)
            << cert->detail;
    }

    std::vector<std::string> quiet;
    for (const auto& r : notify::recent_notifications()) {
        // The account in brackets keeps out computers raised by other tests, such as "quiet one
        // (hal)".
        if (r.event != notify::NotifyEvent::computer_quiet || r.title.find("(ida)") == std::string::npos) continue;
        quiet.push_back(r.title);
        EXPECT_EQ(r.detail, "gone quiet on ida has not backed up for 5 days.  Its last run was 2025-06-10 09:00.");
    }
    // The look ran six times over the same computers. How often one is told again isn't fixed
    // here, just that something was raised and that it was no other computer.
    EXPECT_FALSE(quiet.empty());
    for (const auto& t : quiet) EXPECT_EQ(t, "gone quiet (ida)");
}

TEST(Summarize, WritesTheOutboxOfTheDayWithoutAMailServer) {
    peer();
    Store s({{"ivy@home.org"}, {"jo"}});
    config::EffectiveSettings settings;
    settings.serve.root = s.root;
    settings.serve.accounts = s.accounts_file;
    // settings.mail stays unset. The notifier of this process does have a mail server, but the
    // command goes by its own settings, so all three letters are written, even ivy's, which has an
    // address.
    settings.outbox = s.dir / "outbox";
    settings.from = "Ostrel Backup <ostrel@store.org>";
    Side side;
    side.clock = 1743454799;  // 2025-03-31 20:59:59 UTC
    std::string said;
    side.said = &said;
    std::ostringstream out, err;
    ASSERT_TRUE(run_summarize(settings, {}, side, out, err));
    // The folder is named after the day of the side's clock, so a set clock gives a path known
    // beforehand.
    const fs::path day = *settings.outbox / "2025-03-31";
    const std::string ivy = s.id_of("ivy@home.org");
    // Each line has the file, the address or "(no address)", and the mark for attention where
    // there is one. The files are named by the account's folder; the store's own letter comes
    // last, then the count.
    EXPECT_EQ(out.str(), (day / (ivy + ".eml")).string() + "  ivy@home.org  needs attention\n" +
                             (day / "jo.eml").string() + "  (no address)  needs attention\n" +
                             (day / "operator.eml").string() + "  (no address)\n0 letters sent, 3 written to " +
                             day.string() + "\n");
    EXPECT_EQ(said, "0 sent, 3 written to the outbox");
    auto eml = test::read_text(day / "operator.eml");
    // Subject follows From directly: without mail settings there is no operator's address, and so
    // no To header.
    EXPECT_EQ(eml.rfind("From: Ostrel Backup <ostrel@store.org>\r\nSubject: Test Store: all well", 0), 0u) << eml;
    EXPECT_NE(eml.find("Date: Mon, 31 Mar 2025 20:59:59 +0000\r\n"), std::string::npos);

    std::ostringstream json;
    // The third flag asks for the letters as JSON on the output.
    ASSERT_TRUE(run_summarize(settings, {false, false, true}, side, json, err));
    EXPECT_EQ(json.str().rfind("[\n  {\n    \"account_id\": ", 0), 0u);
}

TEST(Summarize, SendsWhatHasAnAddressAndWritesTheRestAndWhatFailed) {
    SmtpPeer& p = peer();
    Store s({{"kim@home.org"}, {"lee"}});
    s.wish(s.id_of("kim@home.org"), LetterFrequency::weekly, "kim@work.org");
    config::EffectiveSettings settings;
    settings.serve.root = s.root;
    settings.serve.accounts = s.accounts_file;
    settings.from = "Ostrel Backup <ostrel@store.org>";
    settings.mail = mail_settings();
    Side side;
    side.clock = 1743454799;
    std::string dropped;  // this test does not look at the chore's note
    side.said = &dropped;
    std::ostringstream out, err;
    const std::size_t before = p.received().size();
    ASSERT_TRUE(run_summarize(settings, {}, side, out, err));
    // lee has no address, and there is no outbox yet, so that letter leaves no line and isn't
    // counted as written.
    EXPECT_EQ(out.str(), "sent to kim@work.org  kim@home.org  needs attention\n"
                         "sent to op@store.org  Test Store: all well - 0 bytes stored for 0 accounts\n"
                         "2 letters sent, 0 written\n");
    EXPECT_EQ(recipients(p, before), (std::vector<std::string>{"kim@work.org", "op@store.org"}));

    settings.outbox = s.dir / "outbox";
    // Both sendings now fail, and their letters fall back to the outbox: with lee's that makes 3
    // written. The command itself still succeeds, and the failures go to the error stream.
    p.refuse_recipients(true);
    std::ostringstream out2, err2;
    ASSERT_TRUE(run_summarize(settings, {}, side, out2, err2));
    // The peer is shared by the whole process; left refusing, it would fail the tests after this
    // one.
    p.refuse_recipients(false);
    EXPECT_EQ(err2.str().rfind("could not send kim@home.org's letter to kim@work.org: ", 0), 0u) << err2.str();
    EXPECT_NE(err2.str().find("\ncould not send the store's own letter to op@store.org: "), std::string::npos);
    EXPECT_NE(out2.str().find("0 letters sent, 3 written to "), std::string::npos) << out2.str();
    EXPECT_TRUE(fs::exists(*settings.outbox / "2025-03-31" / "operator.eml"));
}

// An account can have the folder "operator", the store's own letter's name in the outbox: the
// two letters must both be kept. Also the one-letter summary line, and the run that has
// neither a mail server nor an outbox, which prints every letter and notes nothing.
TEST(Summarize, AnAccountCalledOperatorKeepsItsLetterBesideTheStores) {
    SmtpPeer& p = peer();
    Store s({{"operator"}});
    config::EffectiveSettings settings;
    settings.serve.root = s.root;
    settings.serve.accounts = s.accounts_file;
    settings.from = "Ostrel Backup <ostrel@store.org>";
    settings.mail = mail_settings();
    settings.outbox = s.dir / "outbox";
    Side side;
    side.clock = 1743454799;
    std::string said;
    side.said = &said;
    const fs::path day = *settings.outbox / "2025-03-31";
    const std::size_t before = p.received().size();
    std::ostringstream out, err;
    ASSERT_TRUE(run_summarize(settings, {}, side, out, err));
    // The account's letter gets the longer name even though the store's letter went by mail and
    // left operator.eml free, so a file's name doesn't depend on how the other letter travelled.
    EXPECT_EQ(out.str(), (day / "operator.account.eml").string() + "  (no address)  needs attention\n" +
                             "sent to op@store.org  Test Store: all well - 0 bytes stored for 0 accounts\n" +
                             "1 letter sent, 1 written to " + day.string() + "\n");
    EXPECT_EQ(said, "1 sent, 1 written to the outbox");
    EXPECT_EQ(p.received().size(), before + 1);
    const std::string account = test::read_text(day / "operator.account.eml");
    EXPECT_NE(account.find("\r\nSubject: Ostrel backup summary for operator - "), std::string::npos) << account;
    EXPECT_NE(account.find("\r\nX-Ostrel-Account: operator\r\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(day / "operator.eml")) << "the store's letter went by mail";

    // Without mail the store's letter is written as well, into the same day's folder, and the two
    // files must stand side by side, each with its own subject.
    settings.mail.reset();
    std::ostringstream out2, err2;
    ASSERT_TRUE(run_summarize(settings, {}, side, out2, err2));
    EXPECT_NE(test::read_text(day / "operator.eml").find("Subject: Test Store: all well"), std::string::npos);
    EXPECT_NE(test::read_text(day / "operator.account.eml").find("summary for operator"), std::string::npos);

    settings.outbox.reset();
    // Emptied so that the words of the earlier runs can't pass for a note made by this one.
    said.clear();
    std::ostringstream printed, err3;
    ASSERT_TRUE(run_summarize(settings, {}, side, printed, err3));
    const std::string text = printed.str();
    // The letter's own last CRLF is part of the pattern, so the line of 72 dashes has to start
    // right after it.
    const std::string rule = "\r\n" + std::string(72, '-') + "\n";
    const std::size_t cut = text.find(rule);
    ASSERT_NE(cut, std::string::npos) << text;
    EXPECT_EQ(text.find(rule, cut + 1), std::string::npos) << "one line between two letters";
    // From is followed by Subject here too, since the account has no address to put in a To
    // header.
    EXPECT_EQ(text.rfind("From: Ostrel Backup <ostrel@store.org>\r\nSubject: Ostrel backup summary for operator", 0),
              0u);
    // 48 is the length of the text compared: 38 characters of From, 2 for the line break and 8 for
    // "Subject:". It shows that the second letter starts right after the dashes.
    EXPECT_EQ(text.compare(cut + rule.size(), 48, "From: Ostrel Backup <ostrel@store.org>\r\nSubject:"), 0);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << "no summary line after the letters";
    EXPECT_EQ(said, "") << "printing notes no chore";
}

}  // namespace
}  // namespace ostrel::letters
