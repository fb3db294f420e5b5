/*
 * Sends account letters and the store's own letter over SMTP, by schedule or by hand. A scheduled
 * run fixes one moment, picks the accounts that could be due, looks over the store once, then
 * judges each candidate again with the real figures before sending. The by-hand functions use the
 * same two senders but ignore the schedule, and record an outcome whether the sending worked or
 * not. What keeps a letter from going twice is stored state: the last-letter time in each registry
 * row, and the "summary" and "operator-letter" notes of the store.
 */
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "describe/describe.h"
#include "letters/letters.h"
#include "notify/notify.h"
#include "report/overview.h"

namespace ostrel::letters {

namespace {

auto logger() { return log_target("ostrel_store::letters"); }

// An address a letter may go to: the store's one test of what people type.
bool usable_address(std::string_view a) { return !a.empty() && mail::check_mail_address(a).has_value(); }

// The steady clock cannot go back, so the difference is never negative and the cast to unsigned
// cannot wrap to a huge number.
std::uint64_t seconds_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

StoreResult<report::StoreOverview> StoreSide::look(const LetterStore& store, std::uint64_t quiet_days) const {
    return report::look_over_store(store.root, *store.accounts, *store.chunks, *store.registry, quiet_days, false);
}

// A clock set before 1970 gives 0, as a negative value cast to unsigned would be a far future
// time.
std::uint64_t StoreSide::now() const {
    auto t = SystemClock::instance().seconds_since_1970();
    return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

mail::SendOptions StoreSide::send_options() const { return {}; }
std::optional<config::MailSettings> StoreSide::mail_settings() const { return notify::notifier_mail_settings(); }

// ---- account and store letters

tl::expected<std::vector<std::string>, NotSent> send_account_letter(const LetterStore& store,
                                                                  const config::MailSettings& mail,
                                                                  const Letter& letter, const AccountMailRow& row) {
    std::vector<std::string> recipients;
    // A chosen address wins; the letter's own address is a fallback and must pass the address
    // test. Copies are added in either case, so copies alone are enough for a letter to go.
    if (!row.address.empty()) recipients.push_back(row.address);
    else if (letter.to && usable_address(*letter.to)) recipients.push_back(*letter.to);
    for (const auto& cc : row.cc) recipients.push_back(cc);
    // False means nobody was there to send to. letters_run counts that as not due, not as a
    // failure.
    if (recipients.empty()) return tl::unexpected(NotSent{false});

    Letter l = letter;
    summary::render_account_letter(l, summary::letter_frequency_words(row, summary::letter_schedule()));
    std::vector<std::string> reached;
    for (const auto& to : recipients) {
        // An address that is known to fail is passed over without a new attempt, and no delivery
        // is noted for it. The other recipients still get their letter.
        auto failing = notify::address_failing(to);
        if (failing.failing) {
            logger()->warn("letters: {}'s letter is not going to {}, which has failed {} times, the last {}", l.account,
                           to, failing.count, time_words::ago_words(failing.since));
            continue;
        }
        auto sent = mail::send_letter_smtp(mail, to, l.subject, l.body, l.html, store.side->send_options());
        if (sent) {
            reached.push_back(to);
            notify::note_delivery(to, true);
            logger()->info("letters: {}'s letter went to {}", l.account, to);
        } else {
            notify::note_delivery(to, false);
            logger()->warn("letters: {}'s letter could not go to {}: {}", l.account, to, sent.error());
        }
    }
    // One recipient reached is enough for success: with two recipients and one refusal, the caller
    // gets a list of one. True is also returned when every address was passed over as failing.
    if (reached.empty()) return tl::unexpected(NotSent{true});
    // The letter has already gone, so a failure here is only logged; returning an error would make
    // the caller count a sent letter as failed.
    if (auto noted = store.registry->note_letter_sent(l.account_id); !noted) {
        logger()->warn("letters: could not note that {}'s letter went: {}", l.account, noted.error().message());
    }
    return reached;
}

// Writes no note itself: each caller notes "operator-letter" by its own rule, after success only
// when sent by hand, after either result in the scheduled run.
Worded<std::string> send_store_letter(const LetterStore& store, const config::MailSettings& mail,
                                    const report::StoreOverview& overview) {
    if (!mail.operator_ || mail.operator_->empty()) {
        return tl::unexpected(std::string("the store's own letter has nowhere to go: no operator address is set under [mail]"));
    }
    auto [figures, needs] = store.side->store_parts(overview, store.root);
    Letter letter = summary::store_summary(overview, figures, needs);
    const std::string& to = *mail.operator_;
    auto sent = mail::send_letter_smtp(mail, to, letter.subject, letter.body, letter.html, store.side->send_options());
    if (!sent) return tl::unexpected(fmt::format("the store's own letter could not go to {}: {}", to, sent.error()));
    return to;
}

Worded<std::string> send_account_letter_now(const LetterStore& store, const config::MailSettings& mail,
                                          std::string_view account_id, std::uint64_t quiet_days) {
    // The steps run inside a lambda so that each early return ends up in one result, which is then
    // recorded below before it goes back to the caller.
    auto result = [&]() -> Worded<std::string> {
        auto overview = store.look(quiet_days);
        if (!overview) return tl::unexpected(store_error_text(overview.error()));
        auto letters = summary::account_summaries(*overview);
        auto it = std::find_if(letters.begin(), letters.end(), [&](const Letter& l) { return l.account_id == account_id; });
        if (it == letters.end()) return tl::unexpected(std::string("there is no such account, or nothing can sign in to it"));
        auto read = store.registry->account_mail_of(account_id);
        if (!read) return tl::unexpected(read.error().message());
        AccountMailRow row;
        // An account without a row is treated as following the store's schedule. The frequency
        // only feeds the wording here; even an account set to never gets its letter when it is
        // sent by hand.
        if (*read) row = **read;
        else row.frequency = LetterFrequency::store;
        // Copies do not count here: a letter sent by hand needs a main address, chosen or taken
        // from the letter.
        if (row.address.empty() && !(it->to && usable_address(*it->to))) {
            return tl::unexpected(std::string(
                "the account has no address to send to: its name is not an email address, and none was chosen"));
        }
        auto sent = send_account_letter(store, mail, *it, row);
        if (sent) {
            std::string joined;
            for (const auto& a : *sent) joined += (joined.empty() ? "" : ", ") + a;
            return "sent to " + joined;
        }
        if (sent.error().tried) return tl::unexpected(std::string("the mail server did not take it; the Notifications page says why"));
        return tl::unexpected(std::string("the account has no address to send to"));
    }();
    // An unknown account has no name, so the id stands in and the refusal is still recorded under
    // a title.
    std::string title = store.accounts->account_name(account_id).value_or(std::string(account_id));
    notify::record_outcome(notify::NotifyEvent::letter_now, title, "The account's letter, sent from its page on the store.",
                           result ? *result : "could not send: " + result.error());
    return result;
}

Worded<std::string> send_store_letter_now(const LetterStore& store, const config::MailSettings& mail,
                                        std::uint64_t quiet_days) {
    auto start = std::chrono::steady_clock::now();
    auto result = [&]() -> Worded<std::string> {
        auto overview = store.look(quiet_days);
        if (!overview) return tl::unexpected(store_error_text(overview.error()));
        auto sent = send_store_letter(store, mail, *overview);
        if (!sent) return tl::unexpected(sent.error());
        // Noted only after success, so a failed attempt by hand leaves the scheduled letter due.
        // After a success, letters_run finds this note and skips the store's letter for the rest
        // of that local day.
        store.side->note_done(store.root, "operator-letter", "sent by hand", seconds_since(start));
        return "sent to " + *sent;
    }();
    notify::record_outcome(notify::NotifyEvent::letter_now, "the store", "The store's own letter, sent from the Maintenance page.",
                           result ? *result : "could not send: " + result.error());
    return result;
}

// ---- the letters run

std::string letters_outcome_text(const LettersOutcome& o) {
    return fmt::format("{} sent, {} not due, {} could not be sent", o.sent, o.not_due, o.failed);
}

namespace {

// Minutes matter only within the same hour: for 8:30, 8:29 is too early and 9:00 is late enough
// although its minute is smaller.
bool at_or_after(const time_words::LocalClock& clock, std::uint32_t hour, std::uint32_t minute) {
    return clock.hour > hour || (clock.hour == hour && clock.minute >= minute);
}

// Compares local calendar dates, not elapsed hours, so a letter from 23:50 no longer counts at
// 00:10. No time at all counts as not today.
bool dated_today(std::optional<std::uint64_t> when, const time_words::LocalClock& clock) {
    return when && describe::local_date_text(static_cast<std::int64_t>(*when)) == clock.date;
}

}  // namespace

// Decides from its arguments alone, so letters_run can ask twice, first with attention assumed and
// then with the real answer. The row's own time applies to daily, weekly and schedule; store takes
// both days and time from the store's schedule, and attention follows day_turn instead of a time.
bool letter_due(const AccountMailRow& row, const schedule::Schedule& s, bool needs_attention,
                std::optional<std::uint64_t> last_letter, const time_words::LocalClock& clock, std::uint64_t now,
                bool day_turn) {
    schedule::DaySet days;
    std::uint32_t hour = s.hour, minute = s.minute;
    if (row.at) {
        hour = row.at->hour;
        minute = row.at->minute;
    }
    switch (row.frequency) {
        case LetterFrequency::never: return false;
        case LetterFrequency::attention: {
            if (!needs_attention || !day_turn) return false;
            if (!last_letter) return true;
            // A last letter dated in the future counts as just sent, since the unsigned
            // subtraction would otherwise wrap and make the letter due.
            std::uint64_t since = now > *last_letter ? now - *last_letter : 0;
            // At least 72000 seconds, or 20 hours, must have passed. A letter from about the same
            // time yesterday passes even if it went a little later in the day, while one from 10
            // hours ago (36000) holds this one back.
            return since > 71999;
        }
        case LetterFrequency::daily: days = schedule::DaySet::every_day(); break;
        case LetterFrequency::weekly: days = schedule::DaySet{2}; break;
        case LetterFrequency::store:
            days = s.days;
            hour = s.hour;
            minute = s.minute;
            break;
        case LetterFrequency::schedule: days = row.days.value_or(s.days); break;
    }
    // A missed time is caught up the same day: a letter set for 8:00 still goes at 17:30 if none
    // is dated today. It is not caught up on the next day unless that day is in the set too.
    return days.has(clock.weekday) && at_or_after(clock, hour, minute) && !dated_today(last_letter, clock);
}

// Returns nothing when there was no work or the rows could not be read, and counts otherwise.
std::optional<LettersOutcome> letters_run(const LetterStore& store, std::uint64_t quiet_days) {
    const auto start = std::chrono::steady_clock::now();
    // Read once, so every account is judged against the same moment however long the sending
    // takes.
    const std::uint64_t now = store.side->now();
    const auto clock = time_words::local_clock(now);
    const auto sched = summary::letter_schedule();
    const bool after_time = at_or_after(clock, sched.hour, sched.minute);

    auto note_when = [&](std::string_view chore) -> std::optional<std::uint64_t> {
        auto note = store.side->read_note(store.root, chore);
        if (!note) return std::nullopt;
        return note->when;
    };
    // True until the "summary" note is dated today, once the store's time has passed, on any
    // weekday. The store's own letter below also needs its weekday.
    const bool day_turn = after_time && !dated_today(note_when("summary"), clock);
    const bool store_due = sched.days.has(clock.weekday) && after_time && !dated_today(note_when("operator-letter"), clock);

    auto rows = store.registry->all_account_mail();
    if (!rows) {
        logger()->warn("letters: who asked for one could not be read: {}", rows.error().message());
        // No note is written on this path, so the day's turn stays open for a later run.
        return std::nullopt;
    }
    auto last_of = [](const AccountMailRow& r) -> std::optional<std::uint64_t> {
        return r.last_letter_at ? time_words::parse_stored_time(*r.last_letter_at) : std::nullopt;
    };
    std::vector<std::pair<std::string, AccountMailRow>> possibly;
    for (auto& [account, row] : *rows) {
        // Attention is assumed here because the real answer needs the overview. This keeps
        // everyone who could be due and lets the run stop early when nobody is.
        if (letter_due(row, sched, true, last_of(row), clock, now, day_turn)) possibly.emplace_back(account, row);
    }
    if (possibly.empty() && !store_due && !day_turn) return std::nullopt;

    LettersOutcome counts;
    // Closes the day's turn even without a mail server or an overview, so attention letters then
    // wait for the next day. Letters with a set time stay due, as they depend on their own
    // last-letter time.
    auto finish = [&]() {
        if (day_turn) store.side->note_done(store.root, "summary", letters_outcome_text(counts), seconds_since(start));
        return counts;
    };
    auto mail = store.side->mail_settings();
    if (!mail) {
        counts.no_mail_server = true;
        return finish();
    }
    if (possibly.empty() && !store_due) return finish();
    auto overview = store.look(quiet_days);
    if (!overview) {
        logger()->warn("letters: the store could not be read: {}", overview.error().message());
        return finish();
    }
    for (const auto& letter : summary::account_summaries(*overview)) {
        auto row = std::find_if(possibly.begin(), possibly.end(), [&](const auto& p) { return p.first == letter.account_id; });
        if (row == possibly.end()) continue;
        // The second look uses the real attention, so an attention account with nothing to report
        // drops out here and is counted as not due.
        if (!letter_due(row->second, sched, !letter.attention.empty(), last_of(row->second), clock, now, day_turn)) {
            ++counts.not_due;
            continue;
        }
        auto sent = send_account_letter(store, *mail, letter, row->second);
        if (sent) ++counts.sent;
        else if (sent.error().tried) ++counts.failed;
        else ++counts.not_due;
    }
    if (store_due) {
        auto sent = send_store_letter(store, *mail, *overview);
        if (sent) {
            logger()->info("letters: the store's own letter went to {}", *sent);
            ++counts.sent;
        } else {
            logger()->warn("letters: {}", sent.error());
            ++counts.failed;
        }
        // Noted after a failure too, so the store's letter is tried once on a scheduled day and
        // not again on each later run.
        store.side->note_done(store.root, "operator-letter", "sent", seconds_since(start));
    }
    return finish();
}

// The missing mail server is logged once and then kept quiet until a run finds one, which resets
// the flag. Runs without an outcome leave the flag as it is.
void LettersLog::after_run(const std::optional<LettersOutcome>& outcome) {
    if (!outcome) return;
    if (outcome->no_mail_server) {
        if (told_no_mail_) return;
        told_no_mail_ = true;
        logger()->info(
            "letters: no mail server is set under [mail], so none go from here; the summarize chore still writes the "
            "outbox");
    } else {
        told_no_mail_ = false;
    }
    logger()->info("letters: {}", letters_outcome_text(*outcome));
}

}  // namespace ostrel::letters
