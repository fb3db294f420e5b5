// The two letters about one computer: after every backup, and when it has gone quiet.
//
// Backup-done letters are sent by one thread from a bounded queue: recording a run never
// waits for SMTP, a burst of runs never starts a burst of threads, and a queue that is full
// drops the letter with a WARN (the run was recorded; only its letter is lost), as does a
// process that cannot start the sending thread.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "letters/letters.h"
#include "notify/notify.h"

namespace ostrel::letters {

namespace {

auto logger() { return log_target("ostrel_store::letters"); }

// Owns copies of all its texts and the mail settings, because the sending thread uses them after
// the call that queued the letter may have returned.
struct BackupDone {
    std::string store, label, account, archive, address;
    std::int64_t files = 0;
    config::MailSettings mail;
};

void backup_done_letter(const BackupDone& d) {
    std::string files = fmt::format("{} file{}", d.files, d.files == 1 ? "" : "s");
    auto letter = wording::render_wording(wording::MailKind::backup_done, {{"store", d.store},
                                                                           {"computer", d.label},
                                                                           {"files", files},
                                                                           {"archive", d.archive},
                                                                           {"account", d.account}});
    // An address reported as failing is passed over before SMTP is tried, so no delivery is noted
    // for it either.
    if (notify::address_failing(d.address).failing) return;
    auto sent = mail::send_letter_smtp(d.mail, d.address, letter.subject, letter.body, std::nullopt);
    notify::note_delivery(d.address, sent.has_value());
    if (!sent) logger()->warn("letters: could not tell {} that {} backed up: {}", d.address, d.label, sent.error());
}

class LetterQueue {
public:
    static constexpr std::size_t kLongest = 256;

    // Answers false when the queue is full or no thread could be started; the letter is then not
    // queued.
    bool push(BackupDone d) {
        {
            std::lock_guard lock(queue_lock_);
            // Counts the letters still waiting. The one being sent has left the deque, so up to
            // 257 can be held at once.
            if (waiting_.size() >= kLongest) return false;
            // The first letter starts the thread, under the lock so that two callers cannot both
            // start one. The new thread blocks on the same lock until the letter is in the deque.
            // If the start fails, thread_ stays unjoinable and the next push tries again.
            if (!thread_.joinable()) {
                try {
                    thread_ = std::thread([this] { run(); });
                } catch (const std::system_error&) {
                    return false;  // no thread to send with; the run stays recorded
                }
            }
            waiting_.push_back(std::move(d));
        }
        // Notified after the lock is released, so the woken thread need not wait for this one to
        // let go of it.
        ready_.notify_one();
        return true;
    }

    // Counts the letter being sent too, so zero means the last send has ended and not merely that
    // the deque is empty.
    std::size_t waiting() {
        std::lock_guard lock(queue_lock_);
        return waiting_.size() + (busy_ ? 1 : 0);
    }

private:
    void run() {
        std::unique_lock lock(queue_lock_);
        while (true) {
            // The predicate covers spurious wakes, and letters pushed while the thread was busy
            // sending, whose notification found nobody waiting.
            ready_.wait(lock, [&] { return !waiting_.empty(); });
            BackupDone d = std::move(waiting_.front());
            waiting_.pop_front();
            // Set under the same lock as the pop, so waiting() cannot see the letter in neither
            // place.
            busy_ = true;
            // The lock is let go for the SMTP exchange; held, it would make push() wait for the
            // mail server.
            lock.unlock();
            backup_done_letter(d);
            lock.lock();
            busy_ = false;
        }
    }

    std::mutex queue_lock_;
    std::condition_variable ready_;
    std::deque<BackupDone> waiting_;
    bool busy_ = false;
    std::thread thread_;
};

// Never destroyed: its thread may be sending while the process exits, and it uses the book
// and the notifier, which must outlive it.
LetterQueue& letter_queue() {
    static LetterQueue* q = new LetterQueue;
    return *q;
}

}  // namespace

void queue_backup_done_letter(Registry& registry, const accounts::Accounts& accounts, std::string_view account_id,
                              std::string_view device_id, std::string_view archive_id, std::int64_t files) {
    auto choice = registry.device_mail_of(device_id);
    // A lookup without a result, an empty choice and another mode all end here, without a log
    // line.
    if (!choice || !*choice || (*choice)->mode != DeviceMailMode::every) return;
    auto mail = notify::notifier_mail_settings();
    if (!mail) return;
    // The device id stands in for the label when no row is found, so the letter still names a
    // computer.
    std::string label(device_id);
    if (auto row = registry.find_account_device(account_id, device_id); row && *row) label = (*row)->label;
    BackupDone d{notify::default_store_name(),
                 std::move(label),
                 accounts.account_name(account_id).value_or(std::string(account_id)),
                 std::string(archive_id),
                 (*choice)->address,
                 files,
                 *mail};
    // Copied before the move: push() takes its argument by value, so d has been emptied into it
    // even when the answer is false, and the warning still needs both texts.
    std::string address = d.address, computer = d.label;
    if (!letter_queue().push(std::move(d))) {
        logger()->warn("letters: too many letters are waiting, so {} is not told that {} backed up", address, computer);
    }
}

std::size_t backup_done_letters_waiting() { return letter_queue().waiting(); }

// Sends on the calling thread, one letter after another, so a slow mail server holds up the
// caller, unlike the queued letters.
void send_quiet_computer_letters(Registry& registry, std::uint64_t now) {
    auto mail = notify::notifier_mail_settings();
    if (!mail) return;
    auto computers = registry.devices_with_mail();
    if (!computers) {
        logger()->warn("letters: could not read who asked to hear about their computer: {}",
                       computers.error().message());
        return;
    }
    const std::string store = notify::default_store_name();
    for (const auto& [row, choice] : *computers) {
        if (choice.mode != DeviceMailMode::quiet || row.superseded_by || row.revoked_at || row.refused_version) continue;
        // Keyed by device id, so a changed label keeps its mark and two computers with the same
        // label do not share one.
        const std::string key = "desk-quiet:" + row.device_id;
        // A missing or unreadable time gives none, and the enrolment date is used below instead.
        auto last_seen = row.last_seen ? time_words::parse_stored_time(*row.last_seen) : std::nullopt;
        bool quiet = false;
        if (last_seen) {
            // A last_seen ahead of now counts as zero seconds ago, since the unsigned subtraction
            // would otherwise wrap to a huge age. With now at 200000 and last_seen at 100000, the
            // age is 100000, past the 86400 of one day, so the computer is quiet.
            quiet = (now > *last_seen ? now - *last_seen : 0) >= 86400;
        } else if (auto enrolled = time_words::parse_stored_time(row.enrolled)) {
            // A computer never heard from gets a full day after enrolment. With neither date
            // readable it is not taken as quiet.
            quiet = now > *enrolled && now - *enrolled >= 86400;
        }
        if (!quiet) {
            // Drops the mark of an earlier silence, so that it does not carry over to the next
            // one.
            notify::book_forget(key);
            continue;
        }
        if (notify::book_held(key, 86400).held) continue;
        const std::string& to = choice.address;
        // Checked before the mark is made, so an address passed over here is not booked as told
        // and the computer is considered again on the next pass.
        if (auto failing = notify::address_failing(to); failing.failing) {
            logger()->debug("letters: not telling {} about {} - it has failed {} times, the last {}", to, row.label,
                            failing.count, time_words::ago_words(failing.since));
            continue;
        }
        // Marked before the send and left in place if the send fails, so a failure does not clear
        // the way for another try on the next pass.
        notify::book_mark_told(key);
        // A parsed last_seen implies that the row holds its text, which is what makes the
        // dereference valid.
        std::string since = last_seen ? "Its last backup was " + time_words::stamp_with_ago(*row.last_seen) + "."
                                      : std::string("It has never backed up.");
        auto letter = wording::render_wording(wording::MailKind::not_backed_up,
                                              {{"store", store}, {"computer", row.label}, {"since", since}});
        auto sent = mail::send_letter_smtp(*mail, to, letter.subject, letter.body, std::nullopt);
        notify::note_delivery(to, sent.has_value());
        if (sent) logger()->info("letters: told {} that {} has gone quiet", to, row.label);
        else logger()->warn("letters: could not tell {} that {} has gone quiet: {}", to, row.label, sent.error());
    }
}

}  // namespace ostrel::letters
