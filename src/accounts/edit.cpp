/*
 * Reads the accounts file as a JSON document, changes its entries and puts the result in the
 * file's place. Each edit of an account goes through edit_accounts_file, which takes the lock,
 * reads, lets a callback change the document, and writes; a refusal at any step before the rename
 * leaves the file as it was. Entries belong to an account when their names give the same folder
 * name, so one account may have several entries and be spelled in several ways. The helpers
 * dereference the credentials list and its entries without testing them, relying on the checks
 * made in read_accounts_document.
 */
#include "accounts/edit.h"

#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "accounts/file.h"
#include "accounts/folder.h"
#include "accounts/plans.h"
#include "accounts/signin.h"
#include "base/log.h"
#include "crypto/password.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "text/unicode.h"

namespace ostrel::accounts {

namespace fs = std::filesystem;

namespace {

// Measured with text::char_count, not in bytes, since the refusal speaks of characters.
constexpr std::size_t kShortestPassword = 8;
constexpr auto kLockWait = std::chrono::seconds(8);
// 8 seconds at 20 milliseconds a pause comes to at most about 400 tries.
constexpr auto kLockRetry = std::chrono::milliseconds(20);

// "accounts.json" gives "accounts.json.lock". The lock needs a file of its own because the
// accounts file is replaced by a rename: a lock on that file would stay with the old one while
// others opened the new.
fs::path lock_path(const fs::path& path) {
    fs::path p = path;
    p += ".lock";
    return p;
}

// "accounts.json" gives "accounts.json.part", in the same folder, so the rename does not cross
// file systems. The name can be fixed because the lock lets one writer at a time use it.
fs::path temp_path(const fs::path& path) {
    fs::path p = path;
    p.replace_extension("json.part");
    return p;
}

Result<void> make_folder(const fs::path& path) {
    fs::path folder = path.parent_path();
    // A bare file name has no parent path; it lies in the current folder, and there is nothing to
    // make.
    if (folder.empty()) return {};
    if (auto made = platform::make_folders(folder); !made)
        return fail(fmt::format("making {}: {}", folder.string(), made.error().message()));
    return {};
}

// The edit lock beside the file, retried for a bounded wait. It works across processes and
// between two handles of one process alike.
Result<platform::FileLock> take_edit_lock(const fs::path& path) {
    // With no file named, the lock would be a ".lock" in whatever folder the program runs in.
    if (path.empty()) return fail("no accounts file is set, so there is nothing to change");
    // The lock file lies in the same folder, so on a first run the folder has to be there before
    // the lock is tried.
    if (auto made = make_folder(path); !made) return tl::unexpected(std::move(made.error()));
    const fs::path lock_file = lock_path(path);
    // A steady clock keeps the wait bounded even when the system's time is set during it.
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        auto lock = platform::FileLock::try_lock(lock_file);
        if (lock) return std::move(*lock);
        // Only a lock held by someone else is worth waiting for; another error, such as a folder
        // that cannot be written, is answered at once.
        if (!platform::FileLock::is_held(lock.error()))
            return fail(fmt::format("locking {}: {}", lock_file.string(), lock.error().message()));
        if (std::chrono::steady_clock::now() - started >= kLockWait)
            return fail(fmt::format(
                "{} is being changed by another edit, and has been for {} seconds; try again shortly",
                path.string(), std::chrono::duration_cast<std::chrono::seconds>(kLockWait).count()));
        std::this_thread::sleep_for(kLockRetry);
    }
}

// Goes on searching after the text just put in, so a `to` that contains `from` ends: "a" to "aa"
// turns "aba" into "aabaa". An empty `from` would match at each position without end, hence the
// early return.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Writes the document in place of the file; the caller holds the edit lock (which made the
// folder).
Result<void> write_locked(const fs::path& path, const json::Value& document) {
    std::string text = json::write_pretty(document);
    text += '\n';
    const fs::path temp = temp_path(path);
    // A new credentials file comes to hold password hashes: it is made for its owner alone.
    if (auto w = platform::write_replacement(temp, path, text, 0600); !w)
        return fail(fmt::format("writing {}: {}", temp.string(), w.error().message()));
    // The temporary file is read back with parse_accounts_file before it takes the real name, so a
    // document that reader refuses never replaces a working file.
    if (auto checked = parse_accounts_file(temp); !checked) {
        (void)platform::remove_name(temp);
        std::string why = checked.error();
        // The reader may name the temporary file in its message; the user is told of the file they
        // asked to change.
        replace_all(why, temp.string(), path.string());
        return fail("not written, because the store would refuse it: " + why);
    }
    if (auto r = platform::rename_over(temp, path); !r)
        return fail(fmt::format("replacing {}: {}", path.string(), r.error().message()));
    // The new file is already in place here, so a failed flush is only a warning. An error would
    // tell the caller that the change was not made.
    if (auto s = platform::sync_parent(path); !s)
        log_target("ostrel_store::accounts")->warn("{} was replaced, but its folder could not be flushed to disk: {}",
                                     path.string(), s.error().message());
    return {};
}

// Needs a document that has passed read_accounts_document, or one with the same shape. The
// reference points into the document, so adding or erasing through it changes what gets written.
json::Array& entries_of(json::Value& document) { return *document.find("credentials")->as_array(); }

// An entry's account, trimmed; a missing member or one that is not a string is empty text.
std::string_view entry_name(const json::Value& entry) {
    const json::Value* account = entry.find("account");
    const std::string* s = account ? account->as_string() : nullptr;
    // The view points into the entry's own string; copy it before the entry is changed or removed.
    return s ? text::trim(*s) : std::string_view();
}

// `folder` must come from account_folder_name. Comparing folder names and not spellings keeps two
// names that share a folder from counting as two accounts.
bool belongs_to(const json::Value& entry, const std::string& folder) {
    return account_folder_name(entry_name(entry)) == folder;
}

Result<void> check_password_length(std::string_view password) {
    if (text::char_count(password) < kShortestPassword)
        return fail(fmt::format("a password of at least {} characters, please", kShortestPassword));
    return {};
}

Result<std::string> hash_new_password(std::string_view password) {
    auto phc = crypto::hash_password(password);
    if (!phc) return fail("the password could not be hashed: " + phc.error());
    return std::move(*phc);
}

// No value means no limit and passes; only an explicit 0 is refused.
Result<void> refuse_zero_computers(std::optional<std::uint32_t> n) {
    if (n && *n == 0) return fail("a plan allows at least 1 computer; \"unlimited\" is any number");
    return {};
}

// Finds the account (or refuses), lets `change` change the entries, and writes the document;
// answers the account's name as the file spells it.
using AccountChange = std::function<Result<void>(json::Array& entries, const std::string& folder,
                                                 const std::string& spelled)>;
Result<std::string> edit_account(const fs::path& path, std::string_view name, const AccountChange& change) {
    // Filled inside the edit, under the lock, and given back only when the whole edit succeeded.
    std::string spelled;
    auto edited = edit_accounts_file(path, [&](json::Value& document) -> Result<void> {
        auto found = account_entries(document, name);
        if (!found) return tl::unexpected(std::move(found.error()));
        spelled = std::move(*found);
        return change(entries_of(document), account_folder_name(name), spelled);
    });
    if (!edited) return tl::unexpected(std::move(edited.error()));
    return spelled;
}

// Changes every entry of the account in the same way.
Result<std::string> edit_each_entry(const fs::path& path, std::string_view name,
                                    const std::function<void(json::Object&)>& change) {
    return edit_account(path, name, [&](json::Array& entries, const std::string& folder, const std::string&) {
        // An account may have a password entry and token entries side by side; changing them all
        // keeps their terms alike. At least one matches, since edit_account has already found the
        // account in this document.
        for (json::Value& entry : entries)
            if (belongs_to(entry, folder)) change(*entry.as_object());
        return Result<void>();
    });
}

}  // namespace

// On success the document has a "credentials" array holding nothing but objects, which is what
// entries_of, account_entries and the edits build on.
Result<json::Value> read_accounts_document(const fs::path& path) {
    const std::string where = path.string();
    auto bytes = platform::read_file(path);
    if (!bytes) {
        // A file that does not exist yet reads as an empty list, so the first add can create it.
        // Other read errors are refused, or an edit would replace an unreadable file with a nearly
        // empty one.
        if (bytes.error() == std::errc::no_such_file_or_directory)
            return json::Value(json::Object{{"credentials", json::Value(json::Array{})}});
        return fail(fmt::format("could not read {}: {}", where, bytes.error().message()));
    }
    if (!text::is_valid_utf8(*bytes))
        return fail(fmt::format("could not read {}: stream did not contain valid UTF-8", where));
    auto document = json::read<json::Value>(*bytes);
    if (!document) return fail(fmt::format("{} is not a credentials file: {}", where, document.error().text()));
    const json::Value* list = document->find("credentials");
    if (!list || !list->is_array()) return fail(fmt::format("{} has no \"credentials\" list in it", where));
    // One entry of another kind refuses the whole file; the edits call as_object on matching
    // entries without a test.
    for (const json::Value& entry : *list->as_array())
        if (!entry.is_object()) return fail(fmt::format("{} has a credential that is not an object", where));
    return std::move(*document);
}

// Answers with the trimmed name of the first entry that matches, not with entries. The name is
// copied, so it outlives later changes to the document.
Result<std::string> account_entries(const json::Value& document, std::string_view name) {
    const std::string folder = account_folder_name(name);
    for (const json::Value& entry : *document.find("credentials")->as_array())
        if (belongs_to(entry, folder)) return std::string(entry_name(entry));
    return fail(fmt::format("there is no account called {} here", text::trim(name)));
}

// The lock covers the writing alone. A document read earlier would overwrite edits made since
// then, so a change based on the file's present content belongs in edit_accounts_file.
Result<void> write_accounts_file(const fs::path& path, const json::Value& document) {
    auto lock = take_edit_lock(path);
    if (!lock) return tl::unexpected(std::move(lock.error()));
    return write_locked(path, document);
}

// `change` must not start another edit of the same file: the lock is already held here, so the
// inner edit would wait its 8 seconds and be refused.
Result<void> edit_accounts_file(const fs::path& path, const std::function<Result<void>(json::Value&)>& change) {
    // Taken before the read and kept until the function returns, so no other edit can come between
    // what was read and what is written.
    auto lock = take_edit_lock(path);
    if (!lock) return tl::unexpected(std::move(lock.error()));
    auto document = read_accounts_document(path);
    if (!document) return tl::unexpected(std::move(document.error()));
    // A refusal may leave the document half changed in memory, but it is dropped without being
    // written.
    if (auto changed = change(*document); !changed) return changed;
    return write_locked(path, *document);
}

Result<AddedAccount> add_account(const fs::path& path, std::string_view given_name,
                                 std::optional<std::string_view> password, const AccountTerms& terms) {
    const std::string name(text::trim(given_name));
    // The input is checked before the lock is taken, so a bad date or name holds up no other edit
    // and creates no folder.
    auto expires = parse_expires_input(terms.expires ? std::optional<std::string_view>(*terms.expires)
                                                     : std::nullopt);
    if (!expires) return fail(std::move(expires.error()));
    if (name.empty()) return fail("an account needs a name - an email address, or a word");
    if (text::char_count(name) > kLongestAccountName) return fail("an account's name is at most 200 characters");

    AddedAccount added{name, account_folder_name(name), std::nullopt};
    auto edited = edit_accounts_file(path, [&](json::Value& document) -> Result<void> {
        // The search for an existing account runs under the lock; done earlier, two adds of the
        // same name could both pass it.
        for (const json::Value& entry : entries_of(document)) {
            if (!belongs_to(entry, added.folder)) continue;
            std::string_view existing = entry_name(entry);
            // The spelling in the file is shown only when it differs from the one given, so the
            // user sees which entry is in the way.
            std::string as = existing == name ? std::string() : fmt::format(" (as {})", existing);
            return fail(fmt::format(
                "{} is already an account here{}.  set-password changes its password; remove takes it away.", name,
                as));
        }
        json::Object entry{{"account", json::Value(name)}};
        if (password) {
            if (auto ok = check_password_length(*password); !ok) return ok;
            // Hashing waits until the name is known to be free, as a password hash is slow by
            // design.
            auto phc = hash_new_password(*password);
            if (!phc) return tl::unexpected(std::move(phc.error()));
            entry["password_phc"] = json::Value(std::move(*phc));
        } else {
            // The file gets only the token's hash. The token itself goes back in `added`, the one
            // place the caller can read it from.
            added.token = new_token();
            entry["token_sha256"] = json::Value(hash_token(*added.token));
        }
        // Terms that were not given are left out of the entry, not written as null or as a
        // default. The set_ functions keep to this by erasing a member to clear it.
        if (std::string_view note = text::trim(terms.note); !note.empty()) entry["note"] = json::Value(note);
        if (terms.quota) entry["quota_bytes"] = json::Value(*terms.quota);
        // The outer star opens the Result, the inner one the optional date; no date writes no
        // member.
        if (*expires) entry["expires"] = json::Value(**expires);
        if (terms.suspended) entry["status"] = json::Value("suspended");
        if (auto ok = refuse_zero_computers(terms.max_computers); !ok) return ok;
        if (terms.max_computers) entry["max_computers"] = json::Value(*terms.max_computers);
        entries_of(document).push_back(json::Value(std::move(entry)));
        return {};
    });
    if (!edited) return tl::unexpected(std::move(edited.error()));
    return added;
}

// A missing password makes a token account here too. The terms not taken as parameters keep the
// defaults of AccountTerms.
Result<AddedAccount> add_password_account(const fs::path& path, std::string_view name,
                                          std::optional<std::string_view> password, std::string_view note,
                                          std::optional<std::uint64_t> quota) {
    AccountTerms terms;
    terms.quota = quota;
    terms.note = std::string(note);
    return add_account(path, name, password, terms);
}

Result<std::string> set_account_password(const fs::path& path, std::string_view name, std::string_view password) {
    if (auto ok = check_password_length(password); !ok) return tl::unexpected(std::move(ok.error()));
    return edit_account(path, name, [&](json::Array& entries, const std::string& folder,
                                        const std::string& spelled) -> Result<void> {
        // Runs once the account has been found, so an unknown name does not cost a hash.
        auto phc = hash_new_password(password);
        if (!phc) return tl::unexpected(std::move(phc.error()));
        const json::Object* first = nullptr;
        for (json::Value& entry : entries) {
            if (!belongs_to(entry, folder)) continue;
            json::Object& members = *entry.as_object();
            if (!first) first = &members;
            // The hash is moved only on the path that returns, so it is still whole for the new
            // entry below when no entry has a password.
            if (auto it = members.find("password_phc"); it != members.end()) {
                it->second = json::Value(std::move(*phc));
                return {};
            }
        }
        // An account that signs in only by tokens gets a password entry of its own, on the
        // same plan as its first entry.
        json::Object added{{"account", json::Value(spelled)}, {"password_phc", json::Value(std::move(*phc))}};
        // `first` is set, because edit_account found a matching entry. The members have to be
        // copied before push_back, which may move the entries it points into. The token hash is
        // not in the list and stays with its own entry.
        for (std::string_view member : {"note", "quota_bytes", "expires", "status", "max_computers"})
            if (auto it = first->find(member); it != first->end()) added.emplace(std::string(member), it->second);
        entries.push_back(json::Value(std::move(added)));
        return {};
    });
}

Result<std::string> set_account_quota(const fs::path& path, std::string_view name,
                                      std::optional<std::uint64_t> quota) {
    return edit_each_entry(path, name, [&](json::Object& entry) {
        // Tests whether a quota was given, not its size: 0 is written as a quota, and no value
        // takes the limit away.
        if (quota) entry["quota_bytes"] = json::Value(*quota);
        else entry.erase("quota_bytes");
    });
}

Result<std::string> set_account_note(const fs::path& path, std::string_view name, std::string_view note) {
    std::string_view trimmed = text::trim(note);
    return edit_each_entry(path, name, [&](json::Object& entry) {
        // A note of blanks alone counts as empty and removes the member.
        if (!trimmed.empty()) entry["note"] = json::Value(trimmed);
        else entry.erase("note");
    });
}

Result<std::string> set_account_expires(const fs::path& path, std::string_view name, std::string_view expires) {
    auto end = parse_expires_input(expires);
    if (!end) return fail(std::move(end.error()));
    return edit_each_entry(path, name, [&](json::Object& entry) {
        // `end` holds a valid answer by now; this asks whether that answer has a date. Without one
        // the account no longer expires.
        if (*end) entry["expires"] = json::Value(**end);
        else entry.erase("expires");
    });
}

Result<std::string> set_account_status(const fs::path& path, std::string_view name, bool suspended) {
    return edit_each_entry(path, name, [&](json::Object& entry) {
        // An active account has no status member at all, so lifting a suspension erases it.
        if (suspended) entry["status"] = json::Value("suspended");
        else entry.erase("status");
    });
}

Result<std::string> set_account_max_computers(const fs::path& path, std::string_view name,
                                              std::optional<std::uint32_t> max_computers) {
    // Refused before the edit starts, so a 0 neither waits for the lock nor touches the file.
    if (auto ok = refuse_zero_computers(max_computers); !ok) return tl::unexpected(std::move(ok.error()));
    return edit_each_entry(path, name, [&](json::Object& entry) {
        if (max_computers) entry["max_computers"] = json::Value(*max_computers);
        else entry.erase("max_computers");
    });
}

Result<std::string> remove_account(const fs::path& path, std::string_view name) {
    return edit_account(path, name, [&](json::Array& entries, const std::string& folder, const std::string&) {
        // Takes out all entries of the account, with password or token, whatever their spelling.
        // Only the list changes; nothing here touches the account's stored data.
        std::erase_if(entries, [&](const json::Value& entry) { return belongs_to(entry, folder); });
        return Result<void>();
    });
}

}  // namespace ostrel::accounts
