// The `accounts` subcommands: each asks the accounts module or the registry to do the work
// and says what was done, in the store's own words.
#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "accounts/accounts.h"
#include "base/clock.h"
#include "json/json.h"
#include "manage/manage.h"
#include "manage/words.h"
#include "platform/files.h"
#include "registry/registry.h"
#include "store/root.h"
#include "text/size_words.h"
#include "text/unicode.h"

namespace ostrel::manage {

namespace {

using namespace ostrel::accounts;

// Turns the store's own error type into the Error these commands answer with. The value is moved
// out, so one that cannot be copied, such as the registry's unique_ptr, passes through as well.
template <class T>
Result<T> from_store(StoreResult<T> r) {
    if (!r) return tl::unexpected(r.error().to_error());
    return std::move(*r);
}

// The visitor that std::visit calls with the chosen subcommand. Each alternative of
// AccountsCommand needs an overload here, or the visit does not compile. The paths and the record
// are held by reference, so a Run must not outlive the call that made it. Only Computers and
// Revoke open the registry.
struct Run {
    const fs::path& file;
    const fs::path& root;
    const MadeRoots& record;
    Console console;

    // The registry of the root, refused (before anything is written there) when the root is one
    // this store made that lost its marker: its disk not mounted.
    Result<std::unique_ptr<Registry>> registry() {
        // Opening a registry under a folder that is not there would be SQLite's "unable to open
        // database file"; it is said as what it is.
        if (!platform::is_folder(root).value_or(false))
            return fail(fmt::format("the store's root {} is not there.  Is its disk mounted, and does --root or "
                                    "store.root name it?",
                                    root.string()));
        // An unmounted disk can leave its mount point behind as an ordinary folder, which passes
        // the check above; this one goes by the record of the roots made. It has to come before
        // the registry is opened.
        if (auto lost = check_root_not_lost(root, record); !lost) return tl::unexpected(lost.error().to_error());
        return from_store(open_registry_for_root(root));
    }

    std::ostream& out() { return console.out; }

    Result<void> operator()(const List& c) {
        // A file the store would refuse is said so, as report and the serve run say it, rather
        // than listed as the loose reading sees it: a misspelt key is a row with no name there.
        if (platform::exists(file).value_or(true)) {
            // Also runs when it cannot be told whether the file exists, so that the parse decides.
            // A file known to be missing skips the check and goes straight to the listing.
            if (auto checked = parse_accounts_file(file); !checked) return fail(std::move(checked.error()));
        }
        auto accounts = list_accounts(file);
        if (!accounts) return tl::unexpected(accounts.error());
        // Comes before the empty case, so that a program reading the JSON is never given the
        // sentence meant for people.
        if (c.json) {
            out() << accounts_json(*accounts) << "\n";
            return {};
        }
        if (accounts->empty()) {
            out() << fmt::format("No accounts in {}.  \"accounts add\" makes one.\n", file.string());
            return {};
        }
        // The longest name sets the width of the first column: "ann" and "robert" make it 6.
        // text::char_count is used because size() counts bytes, and a name with accented letters
        // would come out longer than it looks.
        std::size_t width = 0;
        for (const auto& a : *accounts) width = std::max(width, text::char_count(a.name));
        // Read once, so that every row's plan is judged against the same moment.
        std::int64_t now = SystemClock::instance().seconds_since_1970();
        for (const auto& a : *accounts) {
            std::string line = fmt::format("  {}  {}  {}", pad_right(a.name, width),
                                           pad_right(credential_kinds_words(a), 26), plan_words(a, now));
            // The id is the name of the account's folder in the data root, and is worth showing
            // only where it differs from the account's name.
            if (a.id != a.name) line += fmt::format("  (filed under {})", a.id);
            if (!a.note.empty()) line += fmt::format("  - {}", a.note);
            out() << line << "\n";
        }
        return {};
    }

    Result<void> operator()(const Add& c) {
        // Read before any prompt, so a quota that makes no sense is refused before the operator
        // types a password and before the file is touched. A quota not given is read as an empty
        // text.
        auto quota = parse_quota(c.quota.value_or(""));
        if (!quota) return fail(quota.error());
        std::optional<std::string> password;
        // With a token there is no password to ask for: the empty optional goes to
        // add_password_account, and the token comes back in its answer.
        if (!c.token) {
            if (c.password) {
                password = c.password;
            } else {
                auto typed = prompt_password(console);
                if (!typed) return tl::unexpected(typed.error());
                password = std::move(*typed);
            }
        }
        auto added = add_password_account(file, c.name, password, c.note, *quota);
        if (!added) return tl::unexpected(added.error());
        std::string filed = added->folder != added->name ? fmt::format(", filed under {}", added->folder) : "";
        out() << fmt::format("Added {}{}{}.\n", added->name, filed, quota_phrase(*quota));
        if (added->token) {
            out() << "Its enrollment token, shown this once:\n"
                  << fmt::format("  {}\n", *added->token)
                  << "Whoever sets up a computer types it with the account's name.  Only its hash is in the "
                     "file; if it is lost, remove the account and add it again, and what it stored is still "
                     "there.\n";
        }
        return {};
    }

    Result<void> operator()(const SetPassword& c) {
        std::string password;
        if (c.password) {
            password = *c.password;
        } else {
            // Prompts only when the command line gave no password. A prompt that fails returns
            // here, with the account still as it was.
            auto typed = prompt_password(console);
            if (!typed) return tl::unexpected(typed.error());
            password = std::move(*typed);
        }
        // The answer is the account's name as the accounts module gives it, and the message uses
        // that rather than the name as typed. The other changes to an account below do the same.
        auto name = set_account_password(file, c.name, password);
        if (!name) return tl::unexpected(name.error());
        out() << fmt::format("{} has a new password.\n", *name);
        return {};
    }

    Result<void> operator()(const SetQuota& c) {
        auto quota = parse_quota(c.quota);
        if (!quota) return fail(quota.error());
        auto name = set_account_quota(file, c.name, *quota);
        if (!name) return tl::unexpected(name.error());
        // Two layers: the Result has been checked, and *quota is the optional inside it. No value
        // means no limit, zero a lapsed plan, anything else the size allowed. Zero needs its own
        // branch, or the message would give it as an ordinary size.
        if (!*quota) {
            out() << fmt::format("{} may hold as much as it likes.\n", *name);
        } else if (**quota == 0) {
            out() << fmt::format("{}'s plan is lapsed: nothing more lands, and what is there stays readable.\n", *name);
        } else {
            out() << fmt::format("{} may hold {}.\n", *name, text::size_words(**quota));
        }
        return {};
    }

    Result<void> operator()(const SetNote& c) {
        auto name = set_account_note(file, c.name, c.note);
        if (!name) return tl::unexpected(name.error());
        out() << fmt::format("Noted, beside {}.\n", *name);
        return {};
    }

    Result<void> operator()(const SetComputers& c) {
        auto limit = parse_max_computers(c.computers);
        if (!limit) return fail(limit.error());
        auto name = set_account_max_computers(file, c.name, *limit);
        if (!name) return tl::unexpected(name.error());
        // Asks whether there is a limit at all, not whether it is above zero: a limit of 0 would
        // be worded as a limit, and only an empty optional as any number.
        if (*limit) {
            out() << fmt::format("{} may have {} computer{} signed in at once.\n", *name, **limit, plural(**limit));
        } else {
            out() << fmt::format("{} may have any number of computers.\n", *name);
        }
        return {};
    }

    Result<void> operator()(const SetExpires& c) {
        auto name = set_account_expires(file, c.name, c.day);
        if (!name) return tl::unexpected(name.error());
        std::string_view day = text::trim(c.day);
        // Only words the message; the file was already changed from the text as typed. The test
        // has to agree with what set_account_expires takes as no end, or the operator would be
        // told something other than what was stored.
        if (day.empty() || is_none_word(day)) {
            out() << fmt::format("{}'s plan does not end.\n", *name);
        } else {
            out() << fmt::format("{}'s plan runs through {}, UTC.  From the next day nothing more lands, and what "
                                 "is there stays readable.\n",
                                 *name, day);
        }
        return {};
    }

    Result<void> operator()(const Suspend& c) {
        // The flag means suspended: Reinstate makes the same call with false.
        auto name = set_account_status(file, c.name, true);
        if (!name) return tl::unexpected(name.error());
        out() << fmt::format("{} is suspended: every computer on it is refused, with a message saying so, until "
                             "\"accounts reinstate\".  Nothing was removed.\n",
                             *name);
        return {};
    }

    Result<void> operator()(const Reinstate& c) {
        auto name = set_account_status(file, c.name, false);
        if (!name) return tl::unexpected(name.error());
        out() << fmt::format("{} may go on again.\n", *name);
        return {};
    }

    Result<void> operator()(const Remove& c) {
        // Works on the accounts file alone. A folder the account has in the data root stays, and
        // Computers then lists it as one without a credential.
        auto name = remove_account(file, c.name);
        if (!name) return tl::unexpected(name.error());
        out() << fmt::format("Removed {}'s credentials.  Nothing can sign in as it now; what it stored is still "
                             "there, and adding an account of the same name gives it back.\n",
                             *name);
        return {};
    }

    Result<void> operator()(const Computers& c) {
        auto registry = this->registry();
        if (!registry) return tl::unexpected(registry.error());
        auto accounts = list_accounts(file);
        if (!accounts) return tl::unexpected(accounts.error());
        if (c.name) {
            // The account is looked up by its folder, so one whose credentials were removed can
            // still be asked about. If an account in the file has that folder, its name is shown
            // as written there, otherwise as typed.
            std::string folder = account_folder_name(*c.name);
            std::string shown = *c.name;
            for (const auto& a : *accounts) {
                if (a.id == folder) shown = a.name;
            }
            return print_account_computers(**registry, folder, shown, out());
        }
        // Does not return: with no account in the file, the data root may still hold folders, and
        // the second loop lists them.
        if (accounts->empty()) out() << fmt::format("No accounts in {}.\n", file.string());
        for (const auto& a : *accounts) {
            if (auto done = print_account_computers(**registry, a.id, a.name, out()); !done) return done;
        }
        // Adds the folders that no account in the file claims. With accounts filed under ann and
        // bob and folders ann, bob and carl, only carl is printed here.
        for (const auto& dir : account_dirs(root)) {
            bool listed = std::any_of(accounts->begin(), accounts->end(),
                                      [&](const AccountSummary& a) { return a.id == dir.folder; });
            if (listed) continue;
            std::string shown =
                fmt::format("{} (NO CREDENTIAL - nothing can sign in; its data is kept)", dir.name);
            if (auto done = print_account_computers(**registry, dir.folder, shown, out()); !done) return done;
        }
        return {};
    }

    Result<void> operator()(const Revoke& c) {
        auto registry = this->registry();
        if (!registry) return tl::unexpected(registry.error());
        // The accounts file is not consulted, so a computer can also be signed out of an account
        // whose credentials are gone.
        std::string folder = account_folder_name(c.name);
        auto rows = from_store((*registry)->account_devices(folder));
        if (!rows) return tl::unexpected(rows.error());
        auto device = find_device_row(*rows, c.computer, c.name);
        if (!device) return tl::unexpected(device.error());
        auto outcome = from_store((*registry)->revoke_device_by_operator(folder, device->device_id));
        if (!outcome) return tl::unexpected(outcome.error());
        // The messages use the row that came back with the outcome, not the one found above, which
        // was read before the call.
        const DeviceRow& now = outcome->row;
        // All three outcomes end in success: signing out a computer a second time is no error, the
        // operator is just told how it stands.
        switch (outcome->kind) {
        case SignOutOutcome::Kind::SignedOut:
            out() << fmt::format("{} is signed out of {}.  Its next backup is refused, with a message saying so.  "
                                 "Its archives are still there, and signing in again on it and choosing that it "
                                 "replaces itself gives them back.\n",
                                 now.label, c.name);
            break;
        case SignOutOutcome::Kind::AlreadyReplaced:
            out() << fmt::format("{} was already replaced - {}.\n", now.label, device_standing_text(now));
            break;
        case SignOutOutcome::Kind::AlreadySignedOut:
            out() << fmt::format("{} was already {}.\n", now.label, device_standing_text(now));
            break;
        }
        return {};
    }

    // These remove backups, which this build cannot do yet.
    Result<void> operator()(const RemoveComputer&) { return not_yet("accounts remove-computer"); }
    Result<void> operator()(const RemoveArchive&) { return not_yet("accounts remove-archive"); }
    Result<void> operator()(const LetGo&) { return not_yet("accounts let-go"); }

    static Result<void> not_yet(std::string_view what) {
        return fail(fmt::format("this build does not do \"{}\" yet", what));
    }
};

}  // namespace

Result<void> run_accounts_command(const fs::path& accounts_file, const fs::path& root, const MadeRoots& record,
                                  const AccountsCommand& command, Console console) {
    // Run is filled in the order its members are declared. The accounts file and the root have the
    // same type, so swapping them would still compile.
    return std::visit(Run{accounts_file, root, record, console}, command);
}

}  // namespace ostrel::manage
