// The process-wide notifier, as start-up and the serve run use it: set once, nothing sent
// outside the worker, then deliveries through the worker to a real SMTP peer, worded from the
// operator's edited wording, until the worker stops.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mail_smtp_peer.h"
#include "notify/notify.h"
#include "support/temp_dir.h"
#include "time_words/time_words.h"
#include "wording/wording.h"

namespace ostrel::notify {
namespace {

using test::SmtpPeer;

// The recent entry with this event and title, waited for with a deadline.
std::optional<RecentNotification> wait_recent(NotifyEvent e, const std::string& title, std::string_view outcome) {
    // A steady clock keeps the deadline true even if the system time is changed during the run.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const RecentNotification& r : recent_notifications()) {
            // The outcome is part of the match because a repeat rewrites its entry in place:
            // polling goes on until the entry has reached the wanted state, not merely until it
            // exists.
            if (r.event == e && r.title == title && r.outcome == outcome) return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// One long test, because the notifier belongs to the process and is set up once. The steps depend
// on their order, and the first expectations hold only while nothing in this process has set the
// notifier yet.
TEST(ProcessNotifier, FromStartUpThroughTheWorkerToItsStop) {
    ASSERT_TRUE(time_words::set_time_zone("UTC"));
    EXPECT_FALSE(notifier_is_set());
    EXPECT_EQ(notifier_quiet_days(), 3u);
    EXPECT_FALSE(notifier_mail_settings());
    EXPECT_EQ(default_store_name(), "Ostrel Store");

    // Before set-up the event still gets its recipient worked out and an entry in the recent list.
    // The test event carries its address in the title, while account_full needs an operator and
    // finds none.
    notify(NotifyEvent::test, "me@ostrel.org", "A test from the Notifications page.  If this arrived, the rest will.");
    EXPECT_EQ(recent_notifications().at(0).outcome,
              "would go to me@ostrel.org, but nothing sends mail in this process");
    notify(NotifyEvent::account_full, "acme", "acme is full.");
    EXPECT_EQ(recent_notifications().at(0).outcome, "wanted, but no operator address is set under [mail]");

    SmtpPeer peer(SmtpPeer::Mode::plain);
    test::TempDir root;
    test::TempDir home;
    config::MailSettings mail;
    mail.smtp = peer.server();
    mail.from = "Ostrel Backup <ostrel-store@backup.ostrel.org>";
    mail.security = text::MailSecurity::none;
    mail.operator_ = "ops@ostrel.org";
    // A marker to search for: the letters are checked further down for not containing it.
    mail.password = "never-in-a-log";
    NotifyChoices choices;
    set_event_choice(choices, NotifyEvent::store_started, true);
    setup_notifier(choices, mail, "Home Store", 5, root.path());
    // Everything here differs from the first call, yet only the empty choices take effect: quiet
    // days stay 5, the server stays and the name stays "Home Store".
    setup_notifier({}, std::nullopt, "Another", 9, std::nullopt);
    EXPECT_TRUE(current_choices().empty()) << "a later set-up replaces the choices alone";
    EXPECT_EQ(notifier_quiet_days(), 5u);
    EXPECT_EQ(notifier_mail_settings()->smtp, peer.server());
    EXPECT_EQ(default_store_name(), "Home Store");
    // Needed again because the second set-up emptied the choices, and store_started is off unless
    // chosen.
    replace_choices(choices);

    wording::set_wording_folder(home.path());
    // This wording has neither a time nor a signature, which lets the test tell it from the
    // built-in one by how the letter ends.
    ASSERT_TRUE(wording::save_wording(wording::MailKind::notification, "Subject: {store}: {about}\n\n{detail}\n"));

    const std::string listen = "127.0.0.1:8484";
    const std::string started = "The store started, serving on 127.0.0.1:8484 with its root at /srv/ostrel.";
    // The notifier is set but no worker runs yet, so the notification is recorded with where it
    // would go, and the peer must stay empty.
    notify(NotifyEvent::store_started, listen, started);
    EXPECT_EQ(recent_notifications().at(0).outcome,
              "would go to ops@ostrel.org, but nothing sends mail in this process");
    EXPECT_TRUE(peer.received().empty());

    // Started twice on purpose: the second call must not lead to letters being sent twice, which
    // the count of two below would show.
    start_notify_task();
    start_notify_task();
    notify(NotifyEvent::store_started, listen, started);
    notify(NotifyEvent::account_full, "acme", "acme holds 1.0 GB of the 1.0 GB its plan allows.");
    // The repeat falls within the hold of account_full, so three notifications give two letters,
    // and the acme entry moves from sent to held.
    notify(NotifyEvent::account_full, "acme", "acme holds 1.0 GB of the 1.0 GB its plan allows.");
    ASSERT_TRUE(wait_recent(NotifyEvent::store_started, listen, "sent to ops@ostrel.org"));
    ASSERT_TRUE(wait_recent(NotifyEvent::account_full, "acme", "held: told just now - still so"));
    ASSERT_TRUE(peer.wait_for(2));
    auto got = peer.received();
    ASSERT_EQ(got.size(), 2u);
    // {about} becomes the event's title, a colon and the notification's own title; {store} is the
    // name from the first set-up.
    EXPECT_NE(got[0].data.find("\r\nSubject: Home Store: The store started: 127.0.0.1:8484\r\n"), std::string::npos)
        << got[0].data;
    EXPECT_TRUE(got[0].data.ends_with("\r\n\r\n" + started + "\r\n")) << got[0].data;
    EXPECT_NE(got[1].data.find("\r\nSubject: Home Store: An account is full: acme\r\n"), std::string::npos);
    for (const auto& r : got) EXPECT_EQ(r.data.find("never-in-a-log"), std::string::npos);

    // The hold is read back from the file under the root, not from memory. Its key is the event
    // name, a colon and the title.
    auto book = load_mail_held(root.path());
    ASSERT_TRUE(book) << book.error().display();
    EXPECT_EQ(book->told.count("account_full:acme"), 1u);

    stop_notify_task();
    // After the stop a notification is still recorded, with an outcome saying why it was not
    // mailed.
    notify(NotifyEvent::account_full, "later", "later");
    EXPECT_EQ(recent_notifications().at(0).outcome, "not sent: the mail worker is gone");
    // Adds an entry for a letter that was sent some other way; nothing is delivered by this call.
    record_outcome(NotifyEvent::letter_now, "acme", "The account's letter, sent from its page on the store.",
                   "sent to a@ostrel.org");
    EXPECT_EQ(recent_notifications().at(0).event, NotifyEvent::letter_now);
}

}  // namespace
}  // namespace ostrel::notify
