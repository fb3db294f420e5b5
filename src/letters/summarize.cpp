// The `summarize` command: every account's letter and the store's, sent over SMTP, written to
// the outbox of the day, or printed.

#include <chrono>

#include <fmt/format.h>

#include "letters/letters.h"
#include "platform/files.h"
#include "text/unicode.h"

namespace ostrel::letters {

namespace {

std::string_view attention_mark(const Letter& l) { return l.attention.empty() ? "" : "  needs attention"; }

// The file stem of an account's letter. The store's own letter is "operator", which is also
// a folder an account can have; such an account's letter takes a stem with a dot, which no
// account folder holds, so neither letter overwrites the other (on any file system's case).
std::string account_stem(const Letter& l) {
    // The comparison ignores ASCII case, so "Operator" becomes "Operator.account" while
    // "operators" keeps its own name.
    return text::ascii_lower(l.account_id) == "operator" ? l.account_id + ".account" : l.account_id;
}

// The under-way note of the summary, removed when the guard is dropped.
std::shared_ptr<void> begin_summary_chore(const StoreSide& side, const fs::path& root) {
    return side.begin_chore(root, "summary");
}

// The letters in their order; with only_attention, only those with something needing it.
std::vector<Letter> keep_needing_attention(std::vector<Letter> letters, bool only_attention) {
    if (only_attention) std::erase_if(letters, [](const Letter& l) { return l.attention.empty(); });
    return letters;
}

}  // namespace

// Takes one of three ways: JSON of the account letters, all letters as text on out, or sending
// with the outbox for what was not sent. A refused sending is told on err and the run goes on; a
// failed read, folder or file write ends it with an error.
Result<void> run_summarize(const config::EffectiveSettings& settings, const SummarizeCommand& command,
                           const StoreSide& side, std::ostream& out, std::ostream& err) {
    const auto started = std::chrono::steady_clock::now();
    const fs::path& root = settings.serve.root;
    const bool chore = !command.print && !command.json;
    // Declared outside the condition so that the guard lives until the function returns, by
    // whichever path.
    std::shared_ptr<void> under_way;
    if (chore) under_way = begin_summary_chore(side, root);

    auto accounts = accounts::load_accounts(settings.serve.accounts);
    if (!accounts) return tl::unexpected(accounts.error());
    auto chunks = open_root_for_command(root, config::made_roots(settings));
    if (!chunks) return tl::unexpected(chunks.error());
    auto registry = open_registry_for_root(root);
    if (!registry) return tl::unexpected(registry.error().to_error());
    auto overview = report::look_over_store(root, **accounts, *chunks, **registry, settings.summarize_quiet_after_days,
                                            false);
    if (!overview) return tl::unexpected(overview.error().to_error());

    // The filter touches account letters only; the store's letter is made below whatever the
    // command asked for, but is not part of the JSON.
    std::vector<Letter> letters = keep_needing_attention(summary::account_summaries(*overview), command.only_attention);
    if (command.json) {
        out << letters_json(letters) << "\n";
        return {};
    }

    // One moment serves the folder name and every written letter, so a run across midnight does
    // not split over two days.
    const std::uint64_t now = side.now();
    auto [figures, needs] = side.store_parts(*overview, root);
    Letter store_letter = summary::store_summary(*overview, figures, needs);

    std::optional<fs::path> folder;
    if (!command.print && settings.outbox) {
        // Whole days since 1970, so the folder is named by the UTC date, while letters_run
        // compares local dates. For example 1700000000 / 86400 is 19675, which gives 2023-11-14.
        auto day = time_words::civil_from_days(static_cast<std::int64_t>(now / 86400));
        folder = *settings.outbox / fmt::format("{:04}-{:02}-{:02}", day.year, day.month, day.day);
        if (auto made = platform::make_folders(*folder); !made)
            return tl::unexpected(Error(made.error().message()).context(fmt::format("making {}", folder->string())));
    }
    const std::optional<config::MailSettings>& mail = settings.mail;
    const bool sending = !command.print && mail.has_value();

    // Reached when printing was asked for, or when there is neither a mail server nor an outbox,
    // so that the letters are still shown somewhere.
    if (!sending && !folder) {
        bool first = true;
        // The pointers refer to letters and store_letter, which both outlive the loop. The store's
        // letter comes last.
        for (const Letter* l : [&] {
                 std::vector<const Letter*> all;
                 for (const auto& x : letters) all.push_back(&x);
                 all.push_back(&store_letter);
                 return all;
             }()) {
            if (!first) out << std::string(72, '-') << "\n";
            first = false;
            out << letter_eml(*l, settings.from, now);
        }
        return {};
    }

    std::uint64_t sent = 0, written = 0;
    // Succeeds without doing anything when there is no outbox, so an unsent letter is then not
    // counted as written.
    auto write_letter_file = [&](const Letter& l, std::string_view stem) -> Result<void> {
        if (!folder) return {};
        fs::path path = *folder / (std::string(stem) + ".eml");
        if (auto w = platform::write_file_atomic(path, letter_eml(l, settings.from, now)); !w) {
            return tl::unexpected(Error(w.error().message()).context(fmt::format("writing {}", path.string())));
        }
        out << path.string() << "  " << (l.to ? *l.to : "(no address)") << attention_mark(l) << "\n";
        ++written;
        return {};
    };

    for (const auto& l : letters) {
        auto wishes = registry->get()->account_mail_of(l.account_id);
        if (!wishes) return tl::unexpected(wishes.error().to_error());
        // Only an address chosen in the account's row is sent to; the letter's own address and the
        // copies are not used here. An account without a row, or set to never, has its letter
        // written to the outbox instead.
        if (sending && *wishes && (*wishes)->frequency != LetterFrequency::never && !(*wishes)->address.empty()) {
            const std::string& to = (*wishes)->address;
            auto done = mail::send_letter_smtp(*mail, to, l.subject, l.body, l.html, side.send_options());
            if (done) {
                out << "sent to " << to << "  " << l.account << attention_mark(l) << "\n";
                ++sent;
                // A sent letter is not written as well. A failed one falls through to the outbox
                // below.
                continue;
            }
            err << "could not send " << l.account << "'s letter to " << to << ": " << done.error() << "\n";
        }
        if (auto w = write_letter_file(l, account_stem(l)); !w) return w;
    }

    bool store_sent = false;
    if (sending && mail->operator_ && !mail->operator_->empty()) {
        const std::string& to = *mail->operator_;
        auto done = mail::send_letter_smtp(*mail, to, store_letter.subject, store_letter.body, store_letter.html,
                                           side.send_options());
        if (done) {
            out << "sent to " << to << "  " << store_letter.subject << "\n";
            ++sent;
            store_sent = true;
        } else {
            err << "could not send the store's own letter to " << to << ": " << done.error() << "\n";
        }
    }
    // True also when no operator address is set, so the store's letter goes to the outbox both
    // then and after a failed sending.
    if (!store_sent) {
        if (auto w = write_letter_file(store_letter, "operator"); !w) return w;
    }

    out << fmt::format("{} letter{} sent, {} written{}\n", sent, sent == 1 ? "" : "s", written,
                       folder ? " to " + folder->string() : "");
    if (chore) {
        auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        // letters_run reads this same note for its day turn, so a finished summarize closes that
        // turn for the day and no attention letters go out from there until the next.
        side.note_done(root, "summary", fmt::format("{} sent, {} written to the outbox", sent, written),
                       static_cast<std::uint64_t>(took.count()));
    }
    return {};
}

}  // namespace ostrel::letters
