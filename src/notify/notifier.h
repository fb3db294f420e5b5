#pragma once
// The process-wide notifier and the road of one notification: `notify` stamps it and hands it
// to the notification worker (the serve run only), which delivers one at a time on a thread
// of its own - who gets it, whether it is a repeat to hold back, whether the address has been
// failing, the wording, the sending - and records the outcome in the recent list. Outside the
// serve run nothing is sent: the recent list says what would have become of it.
//
// Invariants:
// 1. The notifier is set once and never replaced; only its choices change ("choices lock").
// 2. Deliveries never run side by side, so a hold check and its marking are not interleaved.
// 3. The locks are never held together: choices are copied and let go before the book is
//    asked; the recent list takes only the "recent lock".
// 4. The SMTP password stays in the mail settings; no outcome or log record carries it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "config/effective.h"
#include "notify/book.h"
#include "notify/events.h"

namespace ostrel::notify {

namespace fs = std::filesystem;

// One raised notification.
struct Notification {
    NotifyEvent event = NotifyEvent::test;
    std::string title;
    std::string detail;
    std::uint64_t when = 0;  // seconds since 1970; 0 when the clock reads before
};

// The same with what became of it.
struct RecentNotification {
    NotifyEvent event = NotifyEvent::test;
    std::string title;
    std::string detail;
    std::uint64_t when = 0;
    std::string outcome;
};

// What start-up hands the notifier.
struct NotifierSetup {
    NotifyChoices choices;
    std::optional<config::MailSettings> mail;
    std::optional<std::string> store_name;
    std::uint64_t quiet_days = 3;
    std::optional<fs::path> root;
};

// Sends one plain-text letter; the store's own is mail::send_letter_smtp.
using Sender = std::function<Worded<void>(
    const config::MailSettings&, std::string_view to, std::string_view subject, std::string_view text)>;

// An address to send to, or the sentence saying why it goes to nobody.
using Recipient = Worded<std::string>;

class Notifier {
public:
    Notifier(NotifierSetup setup, HeldBook& book, const Clock& clock = SystemClock::instance(),
             Sender send = {});

    void replace_choices(NotifyChoices choices);
    [[nodiscard]] NotifyChoices current_choices() const;
    // The mail settings the store started with.
    [[nodiscard]] const std::optional<config::MailSettings>& mail_settings() const { return mail_; }
    [[nodiscard]] const std::optional<std::string>& store_name() const { return store_name_; }
    [[nodiscard]] const std::optional<fs::path>& root() const { return root_; }
    [[nodiscard]] std::uint64_t quiet_days() const { return quiet_days_; }
    [[nodiscard]] HeldBook& book() const { return book_; }
    [[nodiscard]] const Clock& clock() const { return clock_; }

    [[nodiscard]] Recipient choose_recipient(const Notification& n) const;
    // The outcome sentence.
    [[nodiscard]] std::string deliver(const Notification& n) const;

private:
    std::optional<config::MailSettings> mail_;
    std::optional<std::string> store_name_;
    std::optional<fs::path> root_;
    std::uint64_t quiet_days_ = 3;
    HeldBook& book_;
    const Clock& clock_;
    Sender send_;
    mutable std::shared_mutex choices_lock_;
    NotifyChoices choices_;
};

// The recent notifications, newest first, at most 100; repeats that are off or held update
// the entry they repeat instead of adding one.
class RecentList {
public:
    static constexpr std::size_t kLongest = 100;
    void record(RecentNotification r);
    [[nodiscard]] std::vector<RecentNotification> list() const;

private:
    mutable std::mutex recent_lock_;
    std::deque<RecentNotification> entries_;
};

// The notification channel and its worker: an unbounded queue (so raising never waits) and
// one thread that delivers what it takes, in order, one at a time.
class NotifyWorker {
public:
    using Deliver = std::function<std::string(const Notification&)>;
    using Record = std::function<void(RecentNotification)>;
    NotifyWorker(Deliver deliver, Record record);
    ~NotifyWorker();
    NotifyWorker(const NotifyWorker&) = delete;
    NotifyWorker& operator=(const NotifyWorker&) = delete;

    // False when the worker has stopped and takes nothing more.
    [[nodiscard]] bool send(Notification n);
    // Closes the channel, delivers what is queued, and waits for the thread to end.
    void stop();

private:
    void run();
    Deliver deliver_;
    Record record_;
    std::mutex queue_lock_;
    std::condition_variable ready_;
    std::deque<Notification> queue_;
    bool closed_ = false;
    std::thread thread_;
};

// ---- the process-wide notifier ----

// The first call sets the notifier; later calls only replace the choices.
void setup_notifier(NotifyChoices choices, std::optional<config::MailSettings> mail,
                    std::optional<std::string> store_name, std::uint64_t quiet_days,
                    std::optional<fs::path> root);
void replace_choices(NotifyChoices choices);
[[nodiscard]] NotifyChoices current_choices();
[[nodiscard]] bool notifier_is_set();
[[nodiscard]] std::uint64_t notifier_quiet_days();
[[nodiscard]] std::optional<config::MailSettings> notifier_mail_settings();
// The root the book is kept in, when a notifier with one is set.
[[nodiscard]] std::optional<fs::path> notifier_root();
// The store's name for letters: store.name, else "Ostrel Store".
[[nodiscard]] std::string default_store_name();

// Makes the channel and starts the worker, once per process; a second call does nothing.
void start_notify_task();
// Ends the worker after what is queued; later notifications are recorded as not sent.
void stop_notify_task();

// Raises a notification; never waits.
void notify(NotifyEvent event, std::string title, std::string detail);
void notify_chore_overdue(std::string_view chore, std::string detail);
void record_recent(RecentNotification r);
void record_outcome(NotifyEvent event, std::string title, std::string detail, std::string outcome);
[[nodiscard]] std::vector<RecentNotification> recent_notifications();

[[nodiscard]] Recipient choose_recipient(const Notification& n);
[[nodiscard]] std::string deliver_notification(const Notification& n);

}  // namespace ostrel::notify
