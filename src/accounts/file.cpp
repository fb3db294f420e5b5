/*
 * Turns the JSON credentials file into one in-memory set and answers questions about accounts from
 * it. Parsing goes from raw bytes to UTF-8 check to typed entries, then takes the entries in file
 * order and merges those that share a folder name. The first entry that fails a check ends the
 * reading with a message, so a caller gets a complete set or none. The lookups only read the maps
 * filled by that pass, and whoever asks for an account's standing supplies the time.
 */
#include "accounts/file.h"

#include <fmt/format.h>

#include "accounts/folder.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "crypto/password.h"
#include "platform/files.h"
#include "text/quote.h"
#include "text/unicode.h"

namespace ostrel::accounts {

namespace {

constexpr std::uint64_t kLargestQuota = 9223372036854775807ull;  // 2^63 - 1

// The pointer leads into the map itself, so it holds only while that element stays there; null
// means the key is absent.
template <class V>
const V* find_in(const std::map<std::string, V>& m, std::string_view key) {
    auto it = m.find(std::string(key));
    return it == m.end() ? nullptr : &it->second;
}

// `keep` is a plain function pointer, so a lambda passed here can capture nothing; that is why the
// set is handed to it as an argument.
std::vector<NamedAccount> named(const CredentialSet& set, bool (*keep)(const CredentialSet&, const std::string&)) {
    std::vector<NamedAccount> out;
    for (const auto& [folder, name] : set.names)
        if (keep(set, folder)) out.push_back({folder, name});
    return out;  // `names` is ordered by folder, and folders are unique
}

}  // namespace

std::vector<NamedAccount> CredentialSet::all_accounts() const {
    return named(*this, [](const CredentialSet&, const std::string&) { return true; });
}

std::vector<NamedAccount> CredentialSet::accounts_without_plan() const {
    return named(*this, [](const CredentialSet& s, const std::string& folder) {
        // Presence counts, not value: a quota of 0 is still a plan.
        return !s.quotas.contains(folder) && !s.plan_ends.contains(folder);
    });
}

std::optional<std::string> CredentialSet::account_name(std::string_view folder) const {
    if (auto* n = find_in(names, folder)) return *n;
    return std::nullopt;
}

std::optional<std::string> CredentialSet::account_expires_text(std::string_view folder) const {
    if (auto* p = find_in(plan_ends, folder)) return p->text;
    return std::nullopt;
}

std::optional<std::uint64_t> CredentialSet::account_quota(std::string_view folder) const {
    if (auto* q = find_in(quotas, folder)) return *q;
    return std::nullopt;
}

std::optional<std::uint32_t> CredentialSet::account_max_computers(std::string_view folder) const {
    if (auto* n = find_in(computer_limits, folder)) return *n;
    return std::nullopt;
}

AccountStanding CredentialSet::account_standing(std::string_view folder, std::int64_t now) const {
    // Suspension is tested first, so a suspended account whose plan has also ended is reported as
    // Suspended, with no end day.
    if (suspended.contains(std::string(folder))) return {AccountStanding::Kind::Suspended, {}};
    // The end is the first second after the last day, hence >=. A plan ending 1970-01-01 has end
    // 86400: at 86399 the account is Fine, at 86400 it is Lapsed.
    if (auto* p = find_in(plan_ends, folder); p && now >= p->end) return {AccountStanding::Kind::Lapsed, p->text};
    return {};
}

Worded<void> check_password_hash(std::string_view phc) {
    auto checked = crypto::check_password_phc(phc);
    if (!checked) return tl::unexpected(std::move(checked.error()));
    // A hash that passes may still carry a warning text; it is logged and the hash is accepted.
    if (*checked) log_target("ostrel_store::accounts")->warn("{}", **checked);
    return {};
}

Worded<CredentialSet> parse_accounts_file(const std::filesystem::path& path) {
    const std::string where = path.string();
    auto bytes = platform::read_file(path);
    if (!bytes) return tl::unexpected(fmt::format("could not read {}: {}", where, bytes.error().message()));
    if (!text::is_valid_utf8(*bytes))
        return tl::unexpected(fmt::format("could not read {}: stream did not contain valid UTF-8", where));
    auto file = json::read<AccountsFile>(*bytes);
    if (!file) return tl::unexpected(fmt::format("{} is not a credentials file: {}", where, file.error().text()));

    CredentialSet set;
    for (const Credential& c : file->credentials) {
        const std::string name(text::trim(c.account));
        // Each form must take the name first and the file second, with `more` filling the rest. As
        // the form is a runtime string, a wrong placeholder shows up only when that refusal is
        // formatted.
        auto refuse = [&](std::string_view form, auto&&... more) {
            return tl::unexpected(fmt::format(fmt::runtime(form), name, where, more...));
        };
        if (name.empty()) return tl::unexpected(fmt::format("a credential in {} has no account name", where));
        // The value of a second factor is a secret of its own: it is never shown.
        if (c.second_factor)
            return refuse(
                "the credential for {} in {} asks for a second factor, which this build cannot check.  "
                "Remove it, or run a build that can - it will not be ignored.");
        // Two spellings can meet in one folder: "Bob Smith" and "bob smith" share a slug and hash,
        // while the plain names "Bob" and "bob" stay apart.
        const std::string folder = account_folder_name(name);

        if (!c.token_sha256) {
            if (!c.password_phc)
                return refuse(
                    "the credential for {} in {} has neither a token_sha256 nor a password_phc, so nothing "
                    "could ever sign in with it");
            if (auto ok = check_password_hash(*c.password_phc); !ok)
                return refuse("the password for {} in {} {}", ok.error());
            // Appending lets one account have several passwords.
            set.passwords[text::ascii_lower(folder)].push_back({folder, name, *c.password_phc});
        } else {
            if (c.password_phc)
                return refuse(
                    "the credential for {} in {} has both a token_sha256 and a password_phc.  A credential "
                    "is one or the other; write two entries for an account that wants both.");
            if (!crypto::is_hex64(*c.token_sha256))
                return refuse(
                    "the credential for {} in {} has a token hash that is not 64 hex characters.  See the "
                    "hash-token subcommand.");
            // The key is lowered, so a lookup must lower its hash too.
            set.tokens.insert_or_assign(text::ascii_lower(*c.token_sha256), NamedAccount{folder, name});
        }

        if (c.quota_bytes) {
            // Capped before the comparison, so two entries giving 2^63 and 2^64 - 1 agree.
            std::uint64_t q = std::min(*c.quota_bytes, kLargestQuota);
            // try_emplace leaves an earlier entry's value in place, which is what this one is
            // compared with. An entry without a quota never conflicts.
            auto [it, fresh] = set.quotas.try_emplace(folder, q);
            if (!fresh && it->second != q)
                return refuse(
                    "the credentials for {} in {} disagree about its quota ({} and {} bytes).  An account has "
                    "one quota; give every entry for it the same quota_bytes, or leave it off all but one.",
                    it->second, q);
        }

        if (c.expires && !text::is_blank(*c.expires)) {
            std::string t(text::trim(*c.expires));
            auto end = parse_plan_day(t);
            if (!end) return refuse("the credential for {} in {} has an expires that {}", end.error());
            auto [it, fresh] = set.plan_ends.try_emplace(folder, PlanEnd{t, *end});
            // The texts are compared, not the days: "2030-1-5" and "2030-01-05" mean the same day
            // but are refused as a disagreement.
            if (!fresh && it->second.text != t)
                return refuse(
                    "the credentials for {} in {} disagree about when its plan ends ({} and {}).  An account "
                    "has one plan; give every entry for it the same expires, or leave it off all but one.",
                    it->second.text, t);
        }

        if (c.max_computers) {
            std::uint32_t n = *c.max_computers;
            if (n == 0)
                return refuse(
                    "the credential for {} in {} allows 0 computers, which no plan does.  Leave max_computers "
                    "off for any number, or give at least 1.");
            auto [it, fresh] = set.computer_limits.try_emplace(folder, n);
            if (!fresh && it->second != n)
                return refuse(
                    "the credentials for {} in {} disagree about how many computers it may have ({} and {}).  "
                    "An account has one plan; give every entry for it the same max_computers, or leave it off "
                    "all but one.",
                    it->second, n);
        }

        if (c.status) {
            std::string_view s = text::trim(*c.status);
            // One suspended entry suspends the whole account, and an "active" entry before or
            // after it does not undo that. The match is case-sensitive, so "Suspended" is refused;
            // blank counts as left out.
            if (s == "suspended") set.suspended.insert(folder);
            else if (!s.empty() && s != "active")
                return refuse(
                    "the credential for {} in {} has a status of {}, which this store does not know.  It is "
                    "\"active\" or \"suspended\", or left out.",
                    text::quote(s));
        }

        // When entries spell the name differently, the last spelling is kept.
        set.names.insert_or_assign(folder, name);
        // Counts entries, not accounts: a token and a password for one account make 2.
        ++set.entries;
    }
    return set;
}

}  // namespace ostrel::accounts
