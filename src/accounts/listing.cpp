/*
 * Sums up the credentials file for display: its entries are grouped into one AccountSummary per
 * folder, which then goes out as short phrases or as JSON. Each listing reads the file afresh and
 * keeps nothing between calls. The current time comes in only with plan_words, so a summary holds
 * what the file says, not whether a plan still runs.
 */
#include "accounts/listing.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "accounts/edit.h"
#include "accounts/folder.h"
#include "accounts/plans.h"
#include "text/unicode.h"

namespace ostrel::accounts {

Result<std::vector<AccountSummary>> list_accounts(const std::filesystem::path& path) {
    auto document = read_accounts_document(path);
    if (!document) return tl::unexpected(std::move(document.error()));
    std::vector<AccountSummary> out;
    // Holds positions in out rather than pointers, since push_back may move the summaries already
    // there.
    std::map<std::string, std::size_t> by_folder;
    for (const json::Value& entry : *document->find("credentials")->as_array()) {
        const json::Value* account = entry.find("account");
        const std::string* given = account ? account->as_string() : nullptr;
        // An entry whose account is absent or not a string takes the empty name, so all such
        // entries share one folder and one summary.
        std::string name(given ? text::trim(*given) : std::string_view());
        std::string folder = account_folder_name(name);
        auto [at, fresh] = by_folder.try_emplace(folder, out.size());
        if (fresh) {
            AccountSummary s;
            s.name = std::move(name);
            s.id = std::move(folder);
            out.push_back(std::move(s));
        }
        AccountSummary& s = out[at->second];
        if (entry.find("password_phc")) ++s.passwords;
        if (entry.find("token_sha256")) ++s.tokens;
        // The first non-empty note stays, while for quota, expiry and computers the last usable
        // value wins: quotas of 5 and then 7 list as 7. One suspended entry suspends the whole
        // summary.
        if (s.note.empty())
            if (const json::Value* note = entry.find("note"); note && note->as_string()) s.note = *note->as_string();
        if (const json::Value* q = entry.find("quota_bytes"); q && q->as_u64()) s.quota_bytes = q->as_u64();
        if (const json::Value* e = entry.find("expires"); e && e->as_string() && !text::is_blank(*e->as_string()))
            s.expires = std::string(text::trim(*e->as_string()));
        if (const json::Value* st = entry.find("status"); st && st->as_string() && text::trim(*st->as_string()) == "suspended")
            s.suspended = true;
        if (const json::Value* m = entry.find("max_computers"); m && m->is_integer()) {
            // A non-negative integer beyond 32 bits counts as the largest limit.
            if (auto n = m->as_u64()) s.max_computers = static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, UINT32_MAX));
        }
    }
    return out;
}

std::string credential_kinds_words(const AccountSummary& account) {
    // A count of 0 gives an empty text, which tells the lines below to leave that kind and the
    // "and" out.
    auto words = [](std::size_t n, std::string_view one, std::string_view many) -> std::string {
        if (n == 0) return {};
        if (n == 1) return std::string(one);
        return fmt::format("{} {}", n, many);
    };
    std::string p = words(account.passwords, "a password", "passwords");
    std::string t = words(account.tokens, "an enrollment token", "enrollment tokens");
    if (p.empty() && t.empty()) return "nothing - no credential";
    if (p.empty()) return t;
    if (t.empty()) return p;
    return p + " and " + t;
}

std::string plan_words(const AccountSummary& account, std::int64_t now) {
    std::string out = quota_words(account.quota_bytes);
    if (account.max_computers)
        out += fmt::format(", {} computer{}", *account.max_computers, *account.max_computers == 1 ? "" : "s");
    if (account.expires) {
        auto end = parse_plan_day(*account.expires);
        // A plan for 2030-12-31 ends at the start of 2031-01-01 UTC, so it reads "through" during
        // all of that last day and "ended" from midnight on. A day that does not parse reads
        // "through".
        bool running = !end || now < *end;
        out += fmt::format(", {} {}", running ? "through" : "ended", *account.expires);
    }
    if (account.suspended) out += ", suspended";
    return out;
}

std::string accounts_json(const std::vector<AccountSummary>& accounts) { return json::write_pretty(accounts); }

}  // namespace ostrel::accounts
