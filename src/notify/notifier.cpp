/*
 * Carries a notification from the code that raises it to an outcome sentence in the recent list.
 * With a worker running, notify queues it, and the worker's thread chooses the recipient, checks
 * the book for holds and failing addresses, words and sends the letter, and records the outcome.
 * Without a worker, notify only records who would have got it. The notifier, the worker and the
 * recent list are shared by the process and not deleted. Call setup_notifier before anything else
 * uses the book or replaces the choices, as the first maker settles the root and the mail
 * settings.
 */
#include "notify/notifier.h"

#include <atomic>
#include <cstdlib>

#include "base/log.h"
#include "mail/mail.h"
#include "time_words/time_words.h"
#include "wording/wording.h"

namespace ostrel::notify {

namespace {

std::uint64_t now_of(const Clock& clock) {
    std::int64_t t = clock.seconds_since_1970();
    return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

Recipient choose(const std::optional<config::MailSettings>& mail, const NotifyChoices& choices,
                 const Notification& n) {
    std::optional<std::string> op = mail ? mail->operator_ : std::nullopt;
    // A test bypasses the event choices: an address in its title wins, else the operator's is
    // used.
    if (n.event == NotifyEvent::test) {
        if (n.title.find('@') != std::string::npos) return n.title;
        if (op) return *op;
        return tl::unexpected(std::string("no address: give one, or set the operator under [mail]"));
    }
    Said said = event_choice(choices, n.event);
    std::string address;
    // A choice is either a bool, the operator or nobody, or an address of its own.
    if (const bool* to_operator = std::get_if<bool>(&said)) {
        // is_quiet_outcome recognises this sentence by its opening "off ", so rewording it would
        // change how it is logged and listed.
        if (!*to_operator) return tl::unexpected(std::string("off on the Notifications page, so not sent"));
        if (!op) return tl::unexpected(std::string("wanted, but no operator address is set under [mail]"));
        address = *op;
    } else {
        address = std::get<std::string>(said);
    }
    if (auto ok = mail::check_mail_address(address); !ok) return tl::unexpected("not sent: " + ok.error());
    return address;
}

// One delivery; `notifier` is null when none is set.
std::string deliver_with(const Notifier* notifier, const Recipient& recipient, HeldBook& book,
                         const Clock& clock, const Sender& send, const Notification& n) {
    // The reason for having no recipient becomes the outcome, and the book is left untouched.
    if (!recipient) return recipient.error();
    const std::string& to = *recipient;

    std::optional<std::uint64_t> hold = hold_seconds(n.event);
    // The title is part of the key, so two overdue chores with different titles are held apart,
    // while the same chore raised again within a day is held.
    std::string key = std::string(event_name(n.event)) + ":" + n.title;
    if (hold) {
        if (auto h = book.held(key, *hold); h.held) return "held: told " + time_words::ago_words(h.since);
    }
    // Asked before the key is marked, so a notification dropped for a resting address does not
    // count as told and is not held later on that account.
    if (auto f = book.address_failing(to); f.failing) {
        return "not sent to " + to + ": it has failed " + std::to_string(f.count) + " times in a row, the last " +
               time_words::ago_words(f.since) + "; tried again tomorrow";
    }
    // This return and the next also come before the marking: with nothing to send through, nothing
    // is held.
    if (!notifier) return "would go to " + to + ", but nothing is set up to send";
    const auto mail = notifier->mail_settings();
    if (!mail) return "not sent to " + to + ": no mail server is set under [mail]";
    // Told before sending: a sending that fails still holds the repeat for its interval.
    if (hold) book.mark_told(key);

    std::string store = notifier->store_name().value_or("Ostrel Store");
    std::string_view title = event_title(n.event);
    std::string about;
    // A test's title may be the address it goes to, so it is not joined on here. Other events read
    // like "A chore is overdue: verify", or the heading alone when the title is empty.
    if (n.event == NotifyEvent::test) about = "A test from the Notifications page";
    else if (n.title.empty()) about = std::string(title);
    else about = std::string(title) + ": " + n.title;
    std::string when = time_words::stamp_with_ago(std::to_string(n.when), time_words::display_zone(), clock);
    wording::Split letter = wording::render_wording(wording::MailKind::notification,
                                                    {{"store", store},
                                                     {"title", title},
                                                     {"subject", n.title},
                                                     {"about", about},
                                                     {"detail", n.detail},
                                                     {"when", when}});
    auto sent = send(*mail, to, letter.subject, letter.body);
    // Both results are noted: a success clears the address's failures, a failure adds to the count
    // that address_failing reads before the next delivery.
    book.note_delivery(to, sent.has_value());
    if (sent) return "sent to " + to;
    return "could not send to " + to + ": " + sent.error();
}

Sender smtp_sender() {
    return [](const config::MailSettings& s, std::string_view to, std::string_view subject, std::string_view text) {
        return mail::send_letter_smtp(s, to, subject, text, std::nullopt);
    };
}

// Matches the opening words written by choose and deliver_with. Quiet outcomes are logged at debug
// level and may be merged in the recent list.
bool is_quiet_outcome(std::string_view outcome) {
    return outcome.starts_with("off ") || outcome.starts_with("held");
}

// The process-wide slots. Each is made once and kept for the life of the process: the worker
// may still use them while the process ends.
std::mutex setup_lock;
// Atomic because readers load it without setup_lock, which only keeps two setups from both making
// a notifier.
std::atomic<Notifier*> the_notifier{nullptr};
std::mutex worker_lock;
NotifyWorker* the_worker = nullptr;
// Stays true after the worker is stopped, so a second worker is never started.
bool worker_started = false;

RecentList& the_recent() {
    static RecentList* list = new RecentList();
    return *list;
}

}  // namespace

// ---- Notifier ----

Notifier::Notifier(NotifierSetup setup, HeldBook& book, const Clock& clock, Sender send)
    : mail_(std::move(setup.mail)),
      store_name_(std::move(setup.store_name)),
      root_(std::move(setup.root)),
      quiet_days_(setup.quiet_days),
      book_(book),
      clock_(clock),
      send_(send ? std::move(send) : smtp_sender()),
      choices_(std::move(setup.choices)) {}

void Notifier::replace_choices(NotifyChoices choices) {
    std::unique_lock lock(choices_lock_);
    choices_ = std::move(choices);
}

// Returns a copy, so the caller can go on reading while replace_choices swaps in new ones.
NotifyChoices Notifier::current_choices() const {
    std::shared_lock lock(choices_lock_);
    return choices_;
}

Recipient Notifier::choose_recipient(const Notification& n) const {
    return choose(mail_settings(), current_choices(), n);
}

std::string Notifier::deliver(const Notification& n) const {
    // The choices are read at delivery, not when the notification was raised, so a change made
    // while it waited in the queue applies to it.
    return deliver_with(this, choose_recipient(n), book_, clock_, send_, n);
}

// ---- RecentList ----

void RecentList::record(RecentNotification r) {
    bool quiet = is_quiet_outcome(r.outcome);
    auto log = log_target("ostrel_store::notify");
    log->log(quiet ? spdlog::level::debug : spdlog::level::info, "notification: {} ({}) - {}",
             event_title(r.event), r.title, r.outcome);
    std::lock_guard lock(recent_lock_);
    // A quiet repeat refreshes the newest entry with the same event and title, which may be one
    // that was sent. The entry keeps its place in the list although its time moves on.
    if (quiet) {
        for (RecentNotification& e : entries_) {
            if (e.event == r.event && e.title == r.title) {
                e.when = r.when;
                // Built from the new outcome, so the suffix does not pile up over many repeats.
                e.outcome = r.outcome + " - still so";
                return;
            }
        }
    }
    entries_.push_front(std::move(r));
    while (entries_.size() > kLongest) entries_.pop_back();
}

std::vector<RecentNotification> RecentList::list() const {
    std::lock_guard lock(recent_lock_);
    return {entries_.begin(), entries_.end()};
}

// ---- NotifyWorker ----

NotifyWorker::NotifyWorker(Deliver deliver, Record record)
    : deliver_(std::move(deliver)), record_(std::move(record)), thread_([this] { run(); }) {}

// Stopping joins the thread; destroying a std::thread that is still joinable would end the
// process.
NotifyWorker::~NotifyWorker() { stop(); }

bool NotifyWorker::send(Notification n) {
    {
        std::lock_guard lock(queue_lock_);
        // Checked under the lock that run holds when it decides to end, so what is accepted here
        // is seen by the worker before it leaves.
        if (closed_) return false;
        queue_.push_back(std::move(n));
    }
    ready_.notify_one();
    return true;
}

void NotifyWorker::stop() {
    {
        std::lock_guard lock(queue_lock_);
        closed_ = true;
    }
    ready_.notify_one();
    // After a first stop the thread is no longer joinable, so a later one passes through. The id
    // check covers a stop called from within a delivery, as a thread cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Runs on thread_, which is the last member declared so that the queue, its lock and the closed
// flag exist before the thread starts.
void NotifyWorker::run() {
    for (;;) {
        Notification n;
        {
            std::unique_lock lock(queue_lock_);
            ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
            // The wait ends with an empty queue only once the channel is closed, so queued
            // notifications are delivered before the thread ends.
            if (queue_.empty()) return;
            // Taken out under the lock but delivered after it is released, so a slow mail server
            // does not hold up callers of send.
            n = std::move(queue_.front());
            queue_.pop_front();
        }
        std::string outcome;
        try {
            outcome = deliver_(n);
        } catch (const std::exception& e) {
            log_target("ostrel_store::notify")->error("delivering a notification failed: {}", e.what());
            // The failure goes to the log and not to the recent list, and the worker goes on with
            // the next one. An exception leaving the thread would end the process.
            continue;
        }
        record_(RecentNotification{n.event, std::move(n.title), std::move(n.detail), n.when, std::move(outcome)});
    }
}

// ---- the process-wide notifier ----

void setup_notifier(NotifyChoices choices, std::optional<config::MailSettings> mail,
                    std::optional<std::string> store_name, std::uint64_t quiet_days,
                    std::optional<fs::path> root) {
    std::lock_guard lock(setup_lock);
    if (Notifier* n = the_notifier.load()) {
        n->replace_choices(std::move(choices));
        return;
    }
    // The root is passed straight in, because process_book would ask notifier_root, which has none
    // to give until the store below.
    HeldBook& book = detail::process_book_in(root);
    NotifierSetup setup{std::move(choices), std::move(mail), std::move(store_name), quiet_days, std::move(root)};
    // Published only when fully built, as readers use the pointer without the lock.
    the_notifier.store(new Notifier(std::move(setup), book));
}

void replace_choices(NotifyChoices choices) {
    if (Notifier* n = the_notifier.load()) {
        n->replace_choices(std::move(choices));
        return;
    }
    // With no notifier yet, this makes one without mail settings, name or root. It then stays for
    // the process, and a later setup_notifier changes only its choices.
    setup_notifier(std::move(choices), std::nullopt, std::nullopt, 3, std::nullopt);
}

NotifyChoices current_choices() {
    Notifier* n = the_notifier.load();
    return n ? n->current_choices() : NotifyChoices{};
}

bool notifier_is_set() { return the_notifier.load() != nullptr; }

std::uint64_t notifier_quiet_days() {
    Notifier* n = the_notifier.load();
    // The same 3 days that NotifierSetup has by default.
    return n ? n->quiet_days() : 3;
}

std::optional<config::MailSettings> notifier_mail_settings() {
    Notifier* n = the_notifier.load();
    return n ? n->mail_settings() : std::nullopt;
}

std::optional<fs::path> notifier_root() {
    Notifier* n = the_notifier.load();
    return n ? n->root() : std::nullopt;
}

std::string default_store_name() {
    Notifier* n = the_notifier.load();
    if (n && n->store_name()) return *n->store_name();
    return "Ostrel Store";
}

void start_notify_task() {
    std::lock_guard lock(worker_lock);
    if (worker_started) return;
    worker_started = true;
    the_worker = new NotifyWorker([](const Notification& n) { return deliver_notification(n); },
                                  [](RecentNotification r) { record_recent(std::move(r)); });
    // At the end of the process, what is queued is delivered and the worker ends before the
    // logger and the other statics it uses are torn down.
    std::atexit([] { stop_notify_task(); });
}

void stop_notify_task() {
    NotifyWorker* w = nullptr;
    {
        std::lock_guard lock(worker_lock);
        w = the_worker;
    }
    // Called after worker_lock is released: stop waits for the queue to empty, and a delivery that
    // raised a notification would need that lock in notify. The pointer stays set, so later
    // notifications meet a closed worker and are recorded as not sent.
    if (w) w->stop();
}

void notify(NotifyEvent event, std::string title, std::string detail) {
    Notification n{event, std::move(title), std::move(detail), now_of(SystemClock::instance())};
    NotifyWorker* w = nullptr;
    {
        std::lock_guard lock(worker_lock);
        w = the_worker;
    }
    if (!w) {
        // Only the recipient is worked out here; holds and failing addresses are not looked at and
        // nothing is marked as told.
        Recipient to = choose_recipient(n);
        std::string outcome =
            to ? "would go to " + *to + ", but nothing sends mail in this process" : to.error();
        record_recent(RecentNotification{n.event, std::move(n.title), std::move(n.detail), n.when, std::move(outcome)});
        return;
    }
    // A copy is queued, since a refused send still needs the title and detail for the record
    // below.
    Notification copy = n;
    if (!w->send(std::move(copy))) {
        record_recent(RecentNotification{n.event, std::move(n.title), std::move(n.detail), n.when,
                                         "not sent: the mail worker is gone"});
    }
}

void notify_chore_overdue(std::string_view chore, std::string detail) {
    notify(NotifyEvent::chore_overdue, std::string(chore), std::move(detail));
}

void record_recent(RecentNotification r) { the_recent().record(std::move(r)); }

// For outcomes the caller already knows: it stamps the time and records, with no hold check and no
// sending.
void record_outcome(NotifyEvent event, std::string title, std::string detail, std::string outcome) {
    record_recent(RecentNotification{event, std::move(title), std::move(detail), now_of(SystemClock::instance()),
                                     std::move(outcome)});
}

std::vector<RecentNotification> recent_notifications() { return the_recent().list(); }

Recipient choose_recipient(const Notification& n) {
    if (Notifier* nf = the_notifier.load()) return nf->choose_recipient(n);
    // With default choices and no mail settings there is no operator address to fall back on, so
    // an event meant for the operator yields the sentence saying so.
    return choose(std::nullopt, NotifyChoices{}, n);
}

std::string deliver_notification(const Notification& n) {
    if (Notifier* nf = the_notifier.load()) return nf->deliver(n);
    // The null notifier makes deliver_with return before it marks the book or sends, so the sender
    // passed here is not called.
    return deliver_with(nullptr, choose_recipient(n), process_book(), SystemClock::instance(), smtp_sender(), n);
}

}  // namespace ostrel::notify
