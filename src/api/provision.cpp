// The provisioning API of a hosting website: list, read, make, change and remove the store's
// accounts with the provisioning key. Every change is an edit of the credentials file through
// its one editor, which holds the file's cross-process lock from reading to rename, so edits
// made at once (here, at the command line, on the settings page) each land; the running store
// then reads the file again at once, so a new account signs in with its next request.
#include <fmt/format.h>

#include "accounts/edit.h"
#include "accounts/folder.h"
#include "accounts/listing.h"
#include "api/operations.h"
#include "base/log.h"
#include "notify/notifier.h"
#include "platform/files.h"
#include "serve/state.h"
#include "store/totals.h"
#include "text/quote.h"
#include "text/unicode.h"

namespace ostrel::api {

namespace {

namespace fs = std::filesystem;

// The account as the provisioning API shows it; never fails: what cannot be read counts 0.
ProvisionedAccount provision_record(ServeState& state, const accounts::AccountSummary& a) {
    // Copied from the summary as the listing gave it. Only the standing, the bytes used and the
    // count of computers below are worked out here, and each of those keeps its default when its
    // source cannot be read, so one broken account does not spoil a whole listing.
    ProvisionedAccount p;
    p.name = a.name;
    p.id = a.id;
    p.note = a.note;
    p.passwords = a.passwords;
    p.tokens = a.tokens;
    p.quota_bytes = a.quota_bytes;
    p.expires = a.expires;
    p.suspended = a.suspended;
    p.max_computers = a.max_computers;

    // A clock that stands before 1970 gives a negative count, which is raised to 0 before it is
    // compared with the plan's end.
    std::int64_t now = std::max<std::int64_t>(0, state.activity->clock().seconds_since_1970());
    bool expired = false;
    // The end itself is already past the plan: with an end of 1000, an account is not expired at
    // 999 and is at 1000. An end that parse_plan_day cannot read leaves expired false, so the
    // account is then judged by its quota.
    if (a.expires) {
        auto end = accounts::parse_plan_day(*a.expires);
        expired = end && now >= *end;
    }
    // The order decides when several hold: a suspended account whose plan has also ended reads
    // "suspended", and an ended plan with a quota of 0 reads "expired". A quota that is absent is
    // not a quota of 0, so such an account falls through to "open".
    if (a.suspended) p.standing = "suspended";
    else if (expired) p.standing = "expired";
    else if (a.quota_bytes && *a.quota_bytes == 0) p.standing = "lapsed";
    else p.standing = "open";

    // An account can be in the credentials file before it has a folder, so the store is opened
    // only when the folder is there. The total is signed and is checked to be above 0 before the
    // cast, as a negative one would turn into a huge unsigned number.
    if (platform::is_folder(state.root / "accounts" / a.id).value_or(false)) {
        if (auto store = state.chunk_store.open_account(a.id)) {
            if (auto totals = account_totals(**store); totals && totals->bytes > 0)
                p.used_bytes = static_cast<std::uint64_t>(totals->bytes);
        }
    }
    // A computer counts while it is neither replaced nor signed out. Of three rows, one with
    // superseded_by set and one with revoked_at set, the answer is 1.
    if (auto rows = state.registry->account_devices(a.id)) {
        for (const auto& r : *rows)
            if (!r.superseded_by && !r.revoked_at) ++p.computers;
    }
    return p;
}

// Makes a write of the credentials file take effect now rather than at the next look.
void note_provisioning_write(ServeState& state) {
    // Callers come here after their edit has succeeded. A failed read-back is logged and not
    // returned, because the write is already in the file and the caller's answer has to say so.
    auto out = state.accounts->reload_accounts();
    switch (out.kind) {
        case accounts::ReloadOutcome::Kind::Reloaded:
            log_target("ostrel_store::api")->info(
                "the accounts file was written through the provisioning API, and {} credential(s) now apply",
                out.entries);
            break;
        case accounts::ReloadOutcome::Kind::Failed:
            log_target("ostrel_store::api")->warn("the accounts file was written through the provisioning API and could not be "
                                    "read back: {}",
                                    out.error);
            break;
        case accounts::ReloadOutcome::Kind::Unchanged: break;
    }
}

// There are two layers of failure: the outer one is the job's own and is passed on as it is, the
// inner one is the listing's and gets its status from accounts_edit_status. The path is held by
// reference across the wait, so the caller must keep it alive until this task is done.
http::Task<Checked<std::vector<accounts::AccountSummary>>> list_accounts_job(const fs::path& path) {
    auto listed = co_await run_job([&] { return accounts::list_accounts(path); });
    if (!listed) co_return tl::unexpected(std::move(listed.error()));
    if (!*listed) co_return tl::unexpected(accounts_edit_status(listed->error().message()));
    co_return std::move(**listed);
}

// The match is on the folder name exactly, so callers turn a name into its folder with
// account_folder_name first. The pointer goes into the list given and is good only while that list
// lives unchanged; null means no such account.
const accounts::AccountSummary* account_in(const std::vector<accounts::AccountSummary>& list,
                                           std::string_view folder) {
    for (const auto& a : list)
        if (a.id == folder) return &a;
    return nullptr;
}

http::Response no_such_account(std::string_view who) {
    return api_error_response(ApiError::of(404, fmt::format("there is no account called {} here", who)));
}

}  // namespace

http::Task<http::Response> provision_list(Call& call) {
    // A good key yields the path of the credentials file, which is why every handler here takes
    // its file from this check and cannot reach an edit without it.
    auto path = require_provisioning_key(call.request.headers, call.state);
    if (!path) co_return api_error_response(path.error());
    const fs::path& file = *path;
    auto listed = co_await list_accounts_job(file);
    if (!listed) co_return api_error_response(listed.error());
    std::vector<ProvisionedAccount> records;
    records.reserve(listed->size());
    for (const auto& a : *listed) records.push_back(provision_record(call.state, a));
    co_return json_answer(records);
}

http::Task<http::Response> provision_get(Call& call) {
    auto path = require_provisioning_key(call.request.headers, call.state);
    if (!path) co_return api_error_response(path.error());
    std::string who(call.param("who"));
    // The lookup goes by folder, so any spelling that account_folder_name turns into the same
    // folder finds the account. The 404 below still repeats the name as it was asked for.
    std::string folder = accounts::account_folder_name(who);
    const fs::path& file = *path;
    auto listed = co_await list_accounts_job(file);
    if (!listed) co_return api_error_response(listed.error());
    const auto* a = account_in(*listed, folder);
    if (!a) co_return no_such_account(who);
    co_return json_answer(provision_record(call.state, *a));
}

http::Task<http::Response> provision_create(Call& call) {
    auto body = co_await read_json_body<ProvisionRequest>(call.request);
    if (!body) co_return std::move(body.error());
    auto path = require_provisioning_key(call.request.headers, call.state);
    if (!path) co_return api_error_response(path.error());
    // With the next check this leaves exactly one of the two. That matters because add_account is
    // not told about the token member: it sees only whether a password was passed.
    if (!body->password && !body->token)
        co_return api_error_response(ApiError::of(
            400, "give a password, or token: true for an enrollment token made here and answered once"));
    if (body->password && body->token)
        co_return api_error_response(ApiError::of(400, "a password or token: true, not both"));
    // A quota counts by being present, so 0 satisfies the rule, while an expires of nothing but
    // blanks does not. A store that is not hosted takes accounts without a plan.
    bool has_plan = body->quota_bytes || (body->expires && !text::trim(*body->expires).empty());
    if (call.state.hosted && !has_plan)
        co_return api_error_response(ApiError::of(400, "every account on a hosted store has a plan: give "
                                                       "quota_bytes (0 for a lapsed plan), expires, or both"));
    accounts::AccountTerms terms;
    terms.quota = body->quota_bytes;
    terms.note = body->note;
    terms.expires = body->expires;
    terms.suspended = body->suspended;
    terms.max_computers = body->max_computers;
    // The job works on references into this coroutine's frame. They hold because the frame stays
    // in place, suspended, until the job has finished.
    const fs::path& file = *path;
    const ProvisionRequest& asked = *body;
    auto added = co_await run_job([&] {
        // Left unset, this asks for an enrollment token; set, it is a view of the password inside
        // the request body.
        std::optional<std::string_view> password;
        if (asked.password) password = *asked.password;
        return accounts::add_account(file, asked.name, password, terms);
    });
    if (!added) co_return api_error_response(added.error());
    if (!*added) co_return api_error_response(accounts_edit_status((*added).error().message()));
    accounts::AddedAccount& made = **added;
    note_provisioning_write(call.state);
    // Control characters are escaped for the log line, while the notice and the answer carry the
    // name as it is. The token is put in neither the log nor the notice, only in the answer.
    log_target("ostrel_store::api")->info("{} was added through the provisioning API, filed under {}",
                            text::escape_controls(made.name), text::escape_controls(made.folder));
    notify::notify(notify::NotifyEvent::account_added, made.name,
                   fmt::format("{} was added through the provisioning API, filed under {}.", made.name, made.folder));
    co_return json_answer(201, ProvisionAnswer{made.name, made.folder, std::move(made.token)});
}

http::Task<http::Response> provision_change(Call& call) {
    auto body = co_await read_json_body<ProvisionChange>(call.request);
    if (!body) co_return std::move(body.error());
    auto path = require_provisioning_key(call.request.headers, call.state);
    if (!path) co_return api_error_response(path.error());
    std::string who(call.param("who"));
    const fs::path& file = *path;
    const ProvisionChange& change = *body;
    // Each member is its own edit, in this order; the first refused ends the change and the
    // members before it stay written.
    auto changed = co_await run_job([&]() -> Result<std::string> {
        // Holds the account's name as the latest successful edit returned it, and stays unset when
        // the request named no member to change.
        std::optional<std::string> name;
        // Keeps the name from an edit and reduces its result to success or error, so that each
        // member below can stop at its own refusal.
        auto step = [&](Result<std::string> r) {
            if (r) name = std::move(*r);
            return r.has_value() ? Result<void>{} : Result<void>(tl::unexpected(std::move(r.error())));
        };
        // Three cases are kept apart here, as for expires and max_computers: a member left out
        // changes nothing, one given without a value passes an unset quota, and one with a value
        // passes it. A quota of 0 is a value, and provision_record then shows the account as
        // "lapsed" unless it is suspended or expired.
        if (change.quota_bytes.given()) {
            std::optional<std::uint64_t> quota;
            if (change.quota_bytes.is_set()) quota = change.quota_bytes.value;
            if (auto r = step(accounts::set_account_quota(file, who, quota)); !r) return tl::unexpected(r.error());
        }
        // The note, suspended and password members are simply present or not. The note loses its
        // outer blanks before it is written.
        if (change.note) {
            if (auto r = step(accounts::set_account_note(file, who, text::trim(*change.note))); !r)
                return tl::unexpected(r.error());
        }
        if (change.expires.given()) {
            std::string_view end = change.expires.is_set() ? std::string_view(change.expires.value) : "";
            if (auto r = step(accounts::set_account_expires(file, who, end)); !r) return tl::unexpected(r.error());
        }
        if (change.suspended) {
            if (auto r = step(accounts::set_account_status(file, who, *change.suspended)); !r)
                return tl::unexpected(r.error());
        }
        if (change.max_computers.given()) {
            std::optional<std::uint32_t> most;
            if (change.max_computers.is_set()) most = change.max_computers.value;
            if (auto r = step(accounts::set_account_max_computers(file, who, most)); !r)
                return tl::unexpected(r.error());
        }
        if (change.password) {
            if (auto r = step(accounts::set_account_password(file, who, *change.password)); !r)
                return tl::unexpected(r.error());
        }
        // With no member given nothing was edited, so the account is looked up in the file
        // instead. That way an empty change for an unknown account is still refused.
        if (name) return *name;
        auto listed = accounts::list_accounts(file);
        if (!listed) return tl::unexpected(std::move(listed.error()));
        std::string folder = accounts::account_folder_name(who);
        if (const auto* a = account_in(*listed, folder)) return a->name;
        return fail(fmt::format("there is no account called {} here", text::trim(who)));
    });
    if (!changed) co_return api_error_response(changed.error());
    if (!*changed) co_return api_error_response(accounts_edit_status((*changed).error().message()));
    std::string name = std::move(**changed);
    note_provisioning_write(call.state);
    log_target("ostrel_store::api")->info("{} was changed through the provisioning API", text::escape_controls(name));
    // The file is listed afresh, so the answer shows what it holds after all the edits and not
    // what was asked for.
    auto listed = co_await list_accounts_job(file);
    if (!listed) co_return api_error_response(listed.error());
    // The account can be removed by another edit between the change and this listing, in which
    // case the answer is 404 although the change was made.
    const auto* a = account_in(*listed, accounts::account_folder_name(name));
    if (!a) co_return no_such_account(name);
    co_return json_answer(provision_record(call.state, *a));
}

http::Task<http::Response> provision_remove(Call& call) {
    auto path = require_provisioning_key(call.request.headers, call.state);
    if (!path) co_return api_error_response(path.error());
    std::string who(call.param("who"));
    const fs::path& file = *path;
    auto removed = co_await run_job([&] { return accounts::remove_account(file, who); });
    if (!removed) co_return api_error_response(removed.error());
    if (!*removed) co_return api_error_response(accounts_edit_status((*removed).error().message()));
    // The editor gives back the removed account's name, and the folder in the answer is derived
    // from that and not from the text in the request path. No token goes with it.
    std::string name = std::move(**removed);
    note_provisioning_write(call.state);
    log_target("ostrel_store::api")->info("{}'s credentials were removed through the provisioning API; what it stored is kept",
                            text::escape_controls(name));
    co_return json_answer(ProvisionAnswer{name, accounts::account_folder_name(name), std::nullopt});
}

}  // namespace ostrel::api
