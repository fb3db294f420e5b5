#pragma once
// Letters on their way: the outbox files and the JSON of the summary letters, the account's
// and the store's letters sent on schedule or by hand, the letters run, the per-computer
// letters, the welcome letter, the hourly look, and the `summarize` command.
//
// The running store is above this module: what the letters need of it (chore notes, the
// dashboard's figures, the certificate) comes in through StoreSide, which the dashboard
// implements, in the way the serve run's pieces plug in (serve/serve.h).
//
// Invariants:
// 1. A name or label never reaches a header of a written or sent letter with a CR or LF in it:
//    header values written here have line breaks folded to spaces, and the SMTP writer
//    refuses them.
// 2. An account's name becomes a recipient only when check_mail_address takes it.
// 3. Backup-done letters go through one bounded queue with one sending thread; a full queue
//    drops the letter with a WARN rather than holding up the run that asked for it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "accounts/handle.h"
#include "base/error.h"
#include "config/effective.h"
#include "mail/mail.h"
#include "records/chore.h"
#include "registry/registry.h"
#include "report/overview.h"
#include "store/root.h"
#include "summary/summary.h"
#include "time_words/time_words.h"

namespace ostrel::letters {

namespace fs = std::filesystem;
using summary::Letter;

// ---- outbox files and letter records

// RFC 5322 date in UTC: "Thu, 1 Jan 1970 00:00:00 +0000".
[[nodiscard]] std::string mail_date_text(std::uint64_t time);
// The letter as a whole MIME message, every line ending in CRLF.
[[nodiscard]] std::string letter_eml(const Letter& letter, std::string_view from, std::uint64_t time);
// The letters as one JSON array, indented by two spaces.
[[nodiscard]] std::string letters_json(const std::vector<Letter>& letters);

// ---- archive currency words

struct ContactSummary {
    std::uint64_t total = 0;
    std::uint64_t fresh = 0;  // heard from within a day
    bool known = false;       // any was ever heard from
    std::uint64_t freshest = 0;
};
[[nodiscard]] std::string archive_currency_words(const ContactSummary& s);

// ---- what the letters need of the store

struct LetterStore;

// What the letters need of the pieces above this module: the dashboard's figures, the chore
// notes kept in the root, the served certificate's end, the words on a disk running low and
// the clock. The dashboard implements it for the serving store and for the summarize command;
// a test gives its own. Everything in it is always there: nothing is left empty.
class StoreSide {
public:
    virtual ~StoreSide() = default;
    // The dashboard's figures and what needs attention, for the store's letter.
    [[nodiscard]] virtual std::pair<summary::StoreFigures, summary::StoreNeeds> store_parts(
        const report::StoreOverview& overview, const fs::path& root) const = 0;
    [[nodiscard]] virtual std::optional<ChoreNote> read_note(const fs::path& root, std::string_view chore) const = 0;
    virtual void note_done(const fs::path& root, std::string_view chore, std::string said,
                           std::uint64_t took_seconds) const = 0;
    // Writes the chore's under-way note; the guard answered removes it.
    [[nodiscard]] virtual std::shared_ptr<void> begin_chore(const fs::path& root, std::string_view chore) const = 0;
    // When the certificate's date runs out, in seconds since 1970; none when it cannot be read.
    [[nodiscard]] virtual std::optional<std::int64_t> certificate_expiry(const fs::path& certificate) const = 0;
    // What to say of a volume with this much free, or none when there is room enough.
    [[nodiscard]] virtual std::optional<std::string> low_disk_text(std::uint64_t free, std::uint64_t total) const = 0;
    // The overview the letters and the hourly look are made of: the store looked over.
    [[nodiscard]] virtual StoreResult<report::StoreOverview> look(const LetterStore& store,
                                                                  std::uint64_t quiet_days) const;
    // Seconds since 1970: the system clock.
    [[nodiscard]] virtual std::uint64_t now() const;
    [[nodiscard]] virtual mail::SendOptions send_options() const;
    // The mail settings the store started with: the notifier's.
    [[nodiscard]] virtual std::optional<config::MailSettings> mail_settings() const;
};

// The store the letters are about, as it is open, and the side above it.
struct LetterStore {
    fs::path root;
    ChunkStore* chunks = nullptr;
    Registry* registry = nullptr;
    const accounts::Accounts* accounts = nullptr;
    std::shared_ptr<const StoreSide> side;

    [[nodiscard]] StoreResult<report::StoreOverview> look(std::uint64_t quiet_days) const {
        return side->look(*this, quiet_days);
    }
};

// ---- account and store letters

struct NotSent {
    bool tried = false;
};
[[nodiscard]] tl::expected<std::vector<std::string>, NotSent> send_account_letter(const LetterStore& store,
                                                                                const config::MailSettings& mail,
                                                                                const Letter& letter,
                                                                                const AccountMailRow& row);
[[nodiscard]] Worded<std::string> send_store_letter(const LetterStore& store,
                                                  const config::MailSettings& mail,
                                                  const report::StoreOverview& overview);
// The buttons of the account page and the Maintenance page: "sent to ..." or a message.
[[nodiscard]] Worded<std::string> send_account_letter_now(const LetterStore& store,
                                                        const config::MailSettings& mail,
                                                        std::string_view account_id,
                                                        std::uint64_t quiet_days);
[[nodiscard]] Worded<std::string> send_store_letter_now(const LetterStore& store,
                                                      const config::MailSettings& mail,
                                                      std::uint64_t quiet_days);

// ---- the letters run

struct LettersOutcome {
    std::uint64_t sent = 0;
    std::uint64_t not_due = 0;
    std::uint64_t failed = 0;
    bool no_mail_server = false;  // nothing could go: no mail server is set
};
[[nodiscard]] std::string letters_outcome_text(const LettersOutcome& o);
[[nodiscard]] bool letter_due(const AccountMailRow& row, const schedule::Schedule& s, bool needs_attention,
                              std::optional<std::uint64_t> last_letter, const time_words::LocalClock& clock,
                              std::uint64_t now, bool day_turn);
// One turn: nothing when there was nothing to do.
[[nodiscard]] std::optional<LettersOutcome> letters_run(const LetterStore& store, std::uint64_t quiet_days);

// The letters task's record of its runs' outcomes. Without a mail server every turn from the
// letter's hour on comes to the same, so that is said once a run of the store, as every other
// outcome is said once; it is said again should a mail server come and go.
class LettersLog {
public:
    void after_run(const std::optional<LettersOutcome>& outcome);

private:
    bool told_no_mail_ = false;
};

// ---- per-computer letters

// Queues the backup-done letter of a recorded run; returns at once and never fails. Nothing
// is queued without a mail server, or when the computer did not ask for every backup.
void queue_backup_done_letter(Registry& registry, const accounts::Accounts& accounts, std::string_view account_id,
                              std::string_view device_id, std::string_view archive_id, std::int64_t files);
// The letters still waiting in the queue (tests wait on it).
[[nodiscard]] std::size_t backup_done_letters_waiting();
// One pass over the computers whose owners asked to hear when they go quiet.
void send_quiet_computer_letters(Registry& registry, std::uint64_t now);

// ---- the hourly look

// Raises what the store would otherwise keep to itself: a disk running low, a certificate
// near its end (none under plain HTTP), chores overdue or failed, computers gone quiet.
void hourly_look(const LetterStore& store, const std::optional<fs::path>& certificate);

// ---- the welcome letter

struct WelcomeLetter {
    std::string to;
    std::string subject;
    std::string body;
    std::string html;
};
// The fingerprint of a certificate file, or a message.
using Fingerprint = std::function<Result<std::string>(const fs::path&)>;
[[nodiscard]] std::optional<std::string> address_problem_text(const config::ServeSettings& serve, bool mail_present,
                                                              std::string_view account);
[[nodiscard]] WelcomeLetter welcome_letter_body(const config::ServeSettings& serve, const config::MailSettings& mail,
                                                std::string_view account, const Fingerprint& fingerprint);
[[nodiscard]] Worded<void> send_welcome_letter_job(const config::ServeSettings& serve,
                                                 const config::MailSettings& mail,
                                                 std::string_view account,
                                                 const Fingerprint& fingerprint,
                                                 const mail::SendOptions& send = {});

// ---- the summarize command

struct SummarizeCommand {
    bool print = false;
    bool only_attention = false;
    bool json = false;
};
[[nodiscard]] Result<void> run_summarize(const config::EffectiveSettings& settings, const SummarizeCommand& command,
                                         const StoreSide& side, std::ostream& out, std::ostream& err);

}  // namespace ostrel::letters
