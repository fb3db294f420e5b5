#include "accounts/handle.h"

#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/files.h"
#include "text/unicode.h"

namespace ostrel::accounts {

namespace fs = std::filesystem;

std::optional<Accounts::Stamp> read_stamp(const fs::path& path) {
    auto modified = platform::modified_time(path);
    if (!modified) return std::nullopt;
    auto size = platform::file_size(path);
    if (!size) return std::nullopt;
    return Accounts::Stamp{*modified, *size};
}

Accounts::Accounts(fs::path path, CredentialSet set, std::optional<Stamp> stamp)
    : path_(std::move(path)), stamp_(stamp), current_(std::make_shared<const CredentialSet>(std::move(set))) {}

Result<std::unique_ptr<Accounts>> load_accounts(const fs::path& path) {
    auto set = parse_accounts_file(path);
    if (!set) return fail(std::move(set.error()));
    if (set->entries == 0)
        log_target("ostrel_store::accounts")->warn("{} holds no credentials, so nobody can sign in until one is added",
                                     path.string());
    auto stamp = read_stamp(path);
    return std::make_unique<Accounts>(path, std::move(*set), stamp);
}

Result<void> check_account_named(const Accounts& accounts, std::string_view text) {
    std::string wanted = text::ascii_lower(text);
    for (const auto& named : accounts.all_accounts()) {
        if (text::ascii_lower(named.folder) == wanted || text::ascii_lower(named.name) == wanted) return {};
    }
    return fail(fmt::format("there is no account called {} in {}, by name or by the folder it is filed under",
                            text, accounts.path().string()));
}

ReloadOutcome Accounts::reload_accounts() {
    auto now = read_stamp(path_);
    // A file gone or out of reach keeps what was read last, without a note.
    if (!now) return {};
    {
        std::lock_guard lock(stamp_lock_);
        if (stamp_ && *stamp_ == *now) return {};
        // Recorded before the reading, so that a file that does not read is not read again
        // until it changes again, and two reloads at once do not both take one change as new.
        stamp_ = now;
    }
    auto set = parse_accounts_file(path_);
    if (!set) {
        std::lock_guard lock(trouble_lock_);
        trouble_ = set.error();
        return {ReloadOutcome::Kind::Failed, 0, std::move(set.error())};
    }
    std::size_t entries = set->entries;
    if (entries == 0)
        log_target("ostrel_store::accounts")->warn("{} holds no credentials now, so nobody can sign in until one is added",
                                     path_.string());
    auto fresh = std::make_shared<const CredentialSet>(std::move(*set));
    {
        std::unique_lock lock(credentials_lock_);
        current_.swap(fresh);
    }
    {
        std::lock_guard lock(trouble_lock_);
        trouble_.reset();
    }
    // The old set is dropped here, outside every lock (snapshots still held keep it alive).
    return {ReloadOutcome::Kind::Reloaded, entries, {}};
}

std::optional<std::string> Accounts::accounts_trouble() const {
    std::lock_guard lock(trouble_lock_);
    return trouble_;
}

std::shared_ptr<const CredentialSet> Accounts::current_credentials() const {
    std::shared_lock lock(credentials_lock_);
    return current_;
}

}  // namespace ostrel::accounts
