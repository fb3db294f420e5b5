// Delivery of notifications to a real SMTP peer: the recipient, held repeats, failing
// addresses, the wording, the recent list and the worker.

#include <gtest/gtest.h>

#include "base/clock.h"
#include "mail/mail.h"
#include "mail_smtp_peer.h"
#include "notify/notify.h"
#include "support/temp_dir.h"
#include "time_words/time_words.h"

namespace ostrel::notify {
namespace {

using test::SmtpPeer;

// Fixture shared by the delivery tests. Each test gets a fresh folder, a clock that moves by hand,
// one book of held repeats and one live SMTP peer. Every notifier from make() works on that same
// book, clock and peer, so a hold or a failing address noted through one notifier can be read back
// from book_.
class Delivery : public ::testing::Test {
protected:
    // Letters carry a written-out time, so the zone is pinned once, before the first test of the
    // suite; otherwise the expected text would depend on the machine.
    static void SetUpTestSuite() { (void)time_words::set_time_zone("UTC"); }

    // Builds a notifier whose sender talks real SMTP to peer_. Passing nullopt leaves the operator
    // unset, and with_server = false leaves setup.mail empty, which stands for a store with no
    // [mail] section. The sender captures this, so the notifier must not outlive the fixture.
    Notifier make(std::optional<std::string> operator_address, bool with_server = true) {
        NotifierSetup setup;
        if (with_server) {
            config::MailSettings s;
            s.smtp = peer_.server();
            s.from = "Ostrel Backup <ostrel-store@backup.ostrel.org>";
            s.security = text::MailSecurity::none;
            s.operator_ = std::move(operator_address);
            setup.mail = s;
        }
        setup.root = root_.path();
        return Notifier(std::move(setup), book_, clock_, [this](const config::MailSettings& s, std::string_view to,
                                                               std::string_view subject, std::string_view text) {
            // With the clock and the unique part both fixed, the Date and Message-ID headers come
            // out the same on every run, which the byte-for-byte comparison needs.
            mail::SendOptions o;
            o.clock = &clock_;
            o.unique = [] { return std::string("feedc0de"); };
            return mail::send_letter_smtp(s, to, subject, text, std::nullopt, o);
        });
    }
    // Stamps the notification with the manual clock's present time, so build it after advancing
    // the clock, not before.
    Notification raised(NotifyEvent e, std::string title, std::string detail = "It happened.") {
        return Notification{e, std::move(title), std::move(detail), static_cast<std::uint64_t>(clock_.seconds_since_1970())};
    }

    // The order of these members matters: they are built top to bottom, and book_ is given the
    // folder of root_ and clock_, so both must stand above it.
    test::TempDir root_;
    // This instant is Tue, 14 Nov 2023 22:13:20 UTC, the time the expected letter shows in its
    // Date header and again in its body.
    ManualClock clock_{1'700'000'000};
    HeldBook book_{root_.path(), clock_};
    SmtpPeer peer_{SmtpPeer::Mode::plain};
};

TEST_F(Delivery, ANotificationArrivesWordedByteForByte) {
    Notifier n = make("ops@ostrel.org");
    EXPECT_EQ(n.deliver(raised(NotifyEvent::computer_quiet, "laptop (acme)",
                               "laptop on acme has not backed up for 8 days.  Its last run was 8 days ago.")),
              "sent to ops@ostrel.org");
    // An assertion rather than an expectation: indexing received()[0] on an empty list would be
    // undefined behaviour.
    ASSERT_TRUE(peer_.wait_for(1));
    // The clock stands still between raising and delivering, hence "(just now)". The Message-ID
    // joins the fixed unique part to the domain of the From address. The double spaces in the
    // detail and the trailing space after the two dashes, the usual mark before a mail signature,
    // are part of what is compared.
    EXPECT_EQ(peer_.received()[0].data,
              "From: Ostrel Backup <ostrel-store@backup.ostrel.org>\r\n"
              "To: ops@ostrel.org\r\n"
              "Subject: [Ostrel Store] A computer has gone quiet: laptop (acme)\r\n"
              "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
              "Message-ID: <feedc0de@backup.ostrel.org>\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: 7bit\r\n"
              "\r\n"
              "laptop on acme has not backed up for 8 days.  Its last run was 8 days ago.\r\n"
              "\r\n"
              "2023-11-14 22:13:20 UTC (just now)\r\n"
              "\r\n"
              "-- \r\n"
              "From the Ostrel Store.  Which of these are sent, and to whom, is chosen on its Notifications page.\r\n");
}

// The hold is kept per pair of event and title: another title under the same event goes out at
// once, and an event without a hold goes out even when repeated word for word.
TEST_F(Delivery, RepeatsAreHeldPerEventAndTitle) {
    Notifier n = make("ops@ostrel.org");
    EXPECT_EQ(n.deliver(raised(NotifyEvent::computer_quiet, "laptop (acme)")), "sent to ops@ostrel.org");
    clock_.advance(std::chrono::hours(2));
    EXPECT_EQ(n.deliver(raised(NotifyEvent::computer_quiet, "laptop (acme)")), "held: told 2 hours ago");
    EXPECT_EQ(n.deliver(raised(NotifyEvent::computer_quiet, "desktop (acme)")), "sent to ops@ostrel.org");
    EXPECT_EQ(n.deliver(raised(NotifyEvent::store_moved, "moved to /srv")), "sent to ops@ostrel.org");
    EXPECT_EQ(n.deliver(raised(NotifyEvent::store_moved, "moved to /srv")), "sent to ops@ostrel.org");
    // The first letter is now 7,200 + 604,800 = 612,000 seconds old, and even the held attempt
    // lies a full week back, so the same pair is sent again.
    clock_.advance(std::chrono::seconds(604'800));
    EXPECT_EQ(n.deliver(raised(NotifyEvent::computer_quiet, "laptop (acme)")), "sent to ops@ostrel.org");
    // Five letters were answered as sent: laptop, desktop, two moves and laptop again. The held
    // one adds nothing to the count.
    EXPECT_TRUE(peer_.wait_for(5));
}

// Two separate mechanisms meet here: the hold on one event and title, and the rest given to an
// address after failures in a row. The steps are ordered so that each can be told from the other.
TEST_F(Delivery, AFailingServerHoldsTheRepeatAndRestsTheAddress) {
    Notifier n = make("ops@ostrel.org");
    peer_.refuse_recipients(true);
    // Only the start of the answer is compared; what follows the prefix is left open. The "(none)"
    // is the connection's security as set in make().
    std::string prefix = "could not send to ops@ostrel.org: " + peer_.server() + " (none) did not take the message: ";
    std::string first = n.deliver(raised(NotifyEvent::account_full, "acme"));
    EXPECT_TRUE(first.starts_with(prefix)) << first;
    // A failed attempt starts the hold just as a sent one does, so a broken server is not tried
    // again for each repeat.
    EXPECT_EQ(n.deliver(raised(NotifyEvent::account_full, "acme")), "held: told just now");
    // store_moved has no hold, so these two really are attempted. They are the second and third
    // failures in a row; the held repeat above did not count as one.
    EXPECT_TRUE(n.deliver(raised(NotifyEvent::store_moved, "a")).starts_with(prefix));
    EXPECT_TRUE(n.deliver(raised(NotifyEvent::store_moved, "b")).starts_with(prefix));
    clock_.advance(std::chrono::minutes(5));
    EXPECT_EQ(n.deliver(raised(NotifyEvent::store_moved, "c")),
              "not sent to ops@ostrel.org: it has failed 3 times in a row, the last 5 minutes ago; tried again "
              "tomorrow");
    // The peer accepts again, but the address is still resting, so the clock must also move a day
    // on before the next attempt is made.
    peer_.refuse_recipients(false);
    clock_.advance(std::chrono::seconds(86'400));
    EXPECT_EQ(n.deliver(raised(NotifyEvent::store_moved, "c")), "sent to ops@ostrel.org");
    // One success wipes the record of failures altogether, in place of leaving an entry with a
    // count of zero.
    EXPECT_FALSE(book_.address_failing("ops@ostrel.org").failing);
    EXPECT_EQ(book_.contents().failing.size(), 0u);
}

// Walks through the reasons for not mailing: event switched off, no operator, an address that
// cannot receive mail, no server. Three notifiers differ in one setting each and share the same
// choices.
TEST_F(Delivery, WhoGetsIt) {
    Notifier with_operator = make("ops@ostrel.org");
    Notifier without_operator = make(std::nullopt);
    Notifier without_server = make("ops@ostrel.org", false);
    NotifyChoices choices;
    // A choice is either on or off, or an address of its own that takes the place of the
    // operator's.
    set_event_choice(choices, NotifyEvent::disk_low, false);
    set_event_choice(choices, NotifyEvent::root_missing, std::string("nas@ostrel.org"));
    set_event_choice(choices, NotifyEvent::root_back, std::string("nas@box.local"));
    for (Notifier* n : {&with_operator, &without_operator, &without_server}) n->replace_choices(choices);

    struct Case {
        Notifier* notifier;
        NotifyEvent event;
        std::string title;
        std::string want;
    };
    // computer_enrolled was given no choice above, so its row shows an event that is off by
    // default. root_missing has its own address, so without a server the answer can still name who
    // would have got it.
    for (const Case& c : std::vector<Case>{
             {&with_operator, NotifyEvent::disk_low, "/srv", "off on the Notifications page, so not sent"},
             {&with_operator, NotifyEvent::computer_enrolled, "pc (acme)", "off on the Notifications page, so not sent"},
             {&without_operator, NotifyEvent::account_full, "acme", "wanted, but no operator address is set under [mail]"},
             {&without_operator, NotifyEvent::test, "", "no address: give one, or set the operator under [mail]"},
             {&with_operator, NotifyEvent::root_back, "/srv",
              "not sent: nas@box.local cannot receive mail: .local is reserved, and no mail server delivers to it"},
             {&without_server, NotifyEvent::root_missing, "/srv",
              "not sent to nas@ostrel.org: no mail server is set under [mail]"},
         }) {
        EXPECT_EQ(c.notifier->deliver(raised(c.event, c.title)), c.want) << event_name(c.event);
    }
    // For the test event the title is the recipient, and an empty title falls back to the
    // operator. For root_missing the event's own address wins over the operator's.
    EXPECT_EQ(with_operator.choose_recipient(raised(NotifyEvent::test, "")).value(), "ops@ostrel.org");
    EXPECT_EQ(with_operator.choose_recipient(raised(NotifyEvent::test, "me@ostrel.org")).value(), "me@ostrel.org");
    EXPECT_EQ(with_operator.choose_recipient(raised(NotifyEvent::root_missing, "/srv")).value(), "nas@ostrel.org");
    EXPECT_TRUE(peer_.received().empty());
}

// The title holds a line break followed by what would read as a Bcc header if it were written into
// the letter unchanged.
TEST_F(Delivery, ATitleCannotAddAHeader) {
    Notifier n = make("ops@ostrel.org");
    EXPECT_EQ(n.deliver(raised(NotifyEvent::computer_signed_out, "pc\r\nBcc: everyone@ostrel.org (acme)")),
              "sent to ops@ostrel.org");
    ASSERT_TRUE(peer_.wait_for(1));
    std::string data = peer_.received()[0].data;
    // CR and LF each become a space, hence the two spaces after "pc". The later line break is
    // folding: the next line starts with a space, so it still belongs to Subject. Unfolded, the
    // line would reach 79 characters with the next word, past the customary 78.
    EXPECT_NE(data.find("\r\nSubject: [Ostrel Store] A computer was signed out: pc  Bcc:\r\n everyone@ostrel.org "
                        "(acme)\r\n"),
              std::string::npos)
        << data;
    EXPECT_EQ(data.find("\r\nBcc:"), std::string::npos);
    // The envelope decides who receives the letter, so it is checked as well as the headers.
    EXPECT_EQ(peer_.received()[0].rcpt, std::vector<std::string>{"<ops@ostrel.org>"});
}

TEST_F(Delivery, TheWorkerRecordsEveryOutcomeInOrder) {
    Notifier n = make("ops@ostrel.org");
    RecentList recent;
    peer_.refuse_recipients(true);
    {
        // Both callbacks use n and recent by reference, so those are declared outside this block
        // and outlive the worker.
        NotifyWorker worker([&](const Notification& x) { return n.deliver(x); },
                            [&](RecentNotification r) { recent.record(std::move(r)); });
        ASSERT_TRUE(worker.send(raised(NotifyEvent::store_started, "127.0.0.1:8484")));
        ASSERT_TRUE(worker.send(raised(NotifyEvent::account_full, "acme")));
        // Both notifications have their outcome in the list afterwards, so stop() finishes what
        // was queued before it returns. A later send is refused with false and leaves no entry.
        worker.stop();
        EXPECT_FALSE(worker.send(raised(NotifyEvent::account_full, "late")));
    }
    auto list = recent.list();
    // The list is newest first, so acme, sent second, stands at the front. The other entry was
    // settled without the server, its event being off by default.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].title, "acme");
    EXPECT_TRUE(list[0].outcome.starts_with("could not send to ops@ostrel.org: " + peer_.server() +
                                            " (none) did not take the message: "))
        << list[0].outcome;
    EXPECT_EQ(list[1].outcome, "off on the Notifications page, so not sent");
}

TEST(RecentList, QuietRepeatsUpdateTheirEntryAndTheListKeepsAHundred) {
    RecentList recent;
    recent.record({NotifyEvent::disk_low, "/srv", "d", 10, "off on the Notifications page, so not sent"});
    recent.record({NotifyEvent::root_back, "/srv", "d", 11, "sent to ops@ostrel.org"});
    // Same event, title and outcome as the first entry: that entry takes the new time, 12, and " -
    // still so" is added to its outcome.
    recent.record({NotifyEvent::disk_low, "/srv", "d", 12, "off on the Notifications page, so not sent"});
    // A held repeat likewise updates the entry of the letter it repeats, replacing "sent to" with
    // the held answer. The shared title "/srv" shows that the event is part of the match.
    recent.record({NotifyEvent::root_back, "/srv", "d", 13, "held: told just now"});
    auto list = recent.list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].event, NotifyEvent::root_back);
    EXPECT_EQ(list[0].outcome, "held: told just now - still so");
    EXPECT_EQ(list[0].when, 13u);
    EXPECT_EQ(list[1].outcome, "off on the Notifications page, so not sent - still so");
    EXPECT_EQ(list[1].when, 12u);

    // A hundred distinct titles on top of the two entries make 102, so the two oldest drop off and
    // "0" becomes the last.
    for (std::uint64_t i = 0; i < 100; ++i) {
        recent.record({NotifyEvent::store_moved, std::to_string(i), "d", 100 + i, "sent to ops@ostrel.org"});
    }
    list = recent.list();
    ASSERT_EQ(list.size(), 100u);
    EXPECT_EQ(list.front().title, "99");
    EXPECT_EQ(list.back().title, "0");
}

TEST(Events, TitlesHoldsAndChoices) {
    struct Case {
        NotifyEvent event;
        std::string_view title;
        // Seconds during which a repeat is held; nullopt means repeats are not held.
        std::optional<std::uint64_t> held;
    };
    for (const Case& c : std::vector<Case>{
             {NotifyEvent::root_missing, "The root cannot be reached", 600},
             {NotifyEvent::account_full, "An account is full", 86'400},
             {NotifyEvent::computer_outdated, "A computer needs a newer Ostrel", 604'800},
             {NotifyEvent::store_started, "The store started", std::nullopt},
             {NotifyEvent::letter_now, "A letter sent by hand", std::nullopt},
         }) {
        EXPECT_EQ(event_title(c.event), c.title);
        EXPECT_EQ(hold_seconds(c.event), c.held) << event_name(c.event);
    }
    std::vector<NotifyEvent> events{NotifyEvent::disk_low, NotifyEvent::test};
    EXPECT_EQ(event_names(events), (std::vector<std::string_view>{"disk_low", "test"}));
    EXPECT_EQ(choosable_events().size(), 22u);
    NotifyChoices choices;
    // With no choices made the defaults count: 17 events on, the other 5 off.
    EXPECT_EQ(choices_summary(choices), "17 of 22 events on, 0 to an address of their own");
    // A second choice for the same event replaces the first, so the address is gone and one entry
    // remains.
    set_event_choice(choices, NotifyEvent::store_started, std::string("a@ostrel.org"));
    set_event_choice(choices, NotifyEvent::store_started, true);
    EXPECT_EQ(choices.size(), 1u);
    EXPECT_EQ(event_choice(choices, NotifyEvent::store_started), Said(true));
}

}  // namespace
}  // namespace ostrel::notify
