/*
 * Works out whose credential a request carries and whether that caller may go on. read_credential
 * turns the authorization header into a PresentedCredential, and require_computer and
 * require_account each accept one kind of it and refuse the others in their own words. Suspension
 * is checked while the credential is read; disk room, plan and key are separate checks for a
 * handler to add. A refusal travels back as an ApiError, and an empty Checked<void> means go on.
 * The provisioning API has its own key and does not pass through read_credential.
 */
#include "api/guards.h"

#include <array>

#include <fmt/format.h>

#include "accounts/signin.h"
#include "base/log.h"
#include "base/refusal_log.h"
#include "notify/notifier.h"
#include "crypto/crypto.h"
#include "serve/state.h"
#include "store/keys.h"
#include "store/root.h"
#include "text/quote.h"
#include "text/socket_addr.h"
#include "text/unicode.h"
#include "time_words/time_words.h"

namespace ostrel::api {

namespace {

// What HTTP lets a header value hold and our reading takes: bytes 32 to 126 and tabs.
bool visible_ascii(std::string_view v) {
    // An empty value passes, so callers that need content check for it themselves.
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

// The result is a view into s and owns nothing: it must not outlive the text it was cut from.
// Nothing but blanks gives an empty view.
std::string_view trim_ascii(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// '=' gives -1 like any other foreign character, so the decoder has to deal with padding before it
// asks here.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard Base64 with its padding; the unused bits of the last symbol must be zero.
std::optional<std::string> decode_base64(std::string_view s) {
    // Empty input passes and decodes to an empty string; read_credential then refuses it for want
    // of a colon.
    if (s.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    if (s.ends_with("==")) pad = 2;
    else if (s.ends_with('=')) pad = 1;
    std::string out;
    out.reserve(s.size() / 4 * 3);
    for (std::size_t i = 0; i < s.size(); i += 4) {
        bool last = i + 4 == s.size();
        std::array<int, 4> v{};
        for (std::size_t j = 0; j < 4; ++j) {
            char c = s[i + j];
            // Padding counts only in the last pad places of the last group. Elsewhere '=' falls
            // through to base64_value and is refused: "A===" has pad 2, so the '=' at place 1
            // fails.
            if (c == '=' && last && j >= 4 - pad) {
                v[j] = 0;
                continue;
            }
            v[j] = base64_value(c);
            if (v[j] < 0) return std::nullopt;
        }
        // Four symbols of 6 bits make 24 bits, or three bytes, of which padding drops the last one
        // or two. "TWE=" gives 19, 22, 4, 0, so n is 0x4d6100 and the output is "Ma".
        std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>((n >> 16) & 0xff);
        if (!(last && pad == 2)) out += static_cast<char>((n >> 8) & 0xff);
        if (!(last && pad >= 1)) out += static_cast<char>(n & 0xff);
        // Two pads leave one byte, which takes all of the first symbol and the top two bits of the
        // second; the other four must be zero. "TQ==" (Q is 16) reads as "M", while "TR==" (R is
        // 17) is refused. One pad leaves two spare bits in the third symbol. Each byte string thus
        // has a single accepted spelling.
        if (last && pad == 2 && (v[1] & 0x0f) != 0) return std::nullopt;
        if (last && pad == 1 && (v[2] & 0x03) != 0) return std::nullopt;
    }
    return out;
}

// The caller's address without its port, as a ban tool matches it.
std::string peer_ip(std::string_view peer) {
    // A peer that does not parse is given back whole, so the log line still names something.
    if (auto addr = text::parse_socket_addr(peer)) return addr->ip_text();
    return std::string(peer);
}

ApiError unauthorized(std::string message) { return ApiError::of(401, std::move(message)); }

std::int64_t now_seconds(ServeState& state) { return state.activity->clock().seconds_since_1970(); }

}  // namespace

// A newer_format other than 0 takes precedence, and since is then not used: waiting for the disk
// would not help there. Both answers are 503 with a retry-after of 30.
ApiError root_away(std::uint64_t since, std::uint32_t newer_format) {
    if (newer_format != 0) {
        return ApiError::of(503, fmt::format("this store's root holds a store of a newer format ({}, where this program "
                                             "reads up to {}), so nothing is served until the store is run by the "
                                             "release that wrote it; try again later",
                                             newer_format, kDataFormat))
            .with_retry_after(30);
    }
    return ApiError::of(503, fmt::format("this store cannot reach its disk right now, and has not been able to since "
                                         "{}; try again shortly",
                                         time_words::stamp_with_ago(std::to_string(since))))
        .with_retry_after(30);
}

// Reads the credential without judging whether its kind fits the request. A replaced or signed-out
// computer comes back as a value, not an error, so that the caller can choose the refusal; only an
// unreadable, unknown, refused or suspended one fails here.
Checked<PresentedCredential> read_credential(const http::Headers& headers, ServeState& state, std::string_view peer) {
    // Comes first so that a store without its root answers 503 to everyone. A 401 would blame the
    // credential for a missing disk.
    if (auto since = state.root_away_since(); since != 0)
        return tl::unexpected(root_away(since, state.activity->root_newer_format()));
    auto header = http::find_header(headers, "authorization");
    // Six bytes is the shortest value that goes on, the length of "Basic " with nothing after it.
    if (!header || !visible_ascii(*header) || header->size() <= 5)
        return tl::unexpected(unauthorized("no credential presented"));
    std::string_view value = *header;

    if (value.starts_with("Basic ")) {
        auto decoded = decode_base64(trim_ascii(value.substr(6)));
        // The first colon divides the two, so a password may hold colons and a name may not:
        // "a:b:c" is name "a" and secret "b:c". The conditional keeps a failed decode from being
        // dereferenced.
        std::size_t colon = decoded ? decoded->find(':') : std::string::npos;
        if (!decoded || !text::is_valid_utf8(*decoded) || colon == std::string::npos)
            return tl::unexpected(unauthorized(
                "that credential could not be read.  It should be the account name and the credential, separated "
                "by a colon, base64 encoded."));
        std::string_view name = std::string_view(*decoded).substr(0, colon);
        std::string_view secret = std::string_view(*decoded).substr(colon + 1);
        auto check = accounts::check_account_credential(*state.accounts, name, secret, peer);
        switch (check.kind) {
            case accounts::AccountCheck::Kind::Refused:
                // The one refusal an operator's ban tool looks for: the first from an address, then
                // a summary a minute, so a flood cannot fill the log. Never the secret.
                refusal_log().write(log_target("ostrel_store::api"), spdlog::level::info, "sign-in refused",
                                    accounts::SignInPenalties::address_key(peer),
                                    fmt::format("a sign-in as {} from {} was refused", text::escape_controls(name),
                                                text::escape_controls(peer_ip(peer))));
                // The answer does not say which of the two was wrong.
                return tl::unexpected(unauthorized("that is not an email address and password this store accepts"));
            case accounts::AccountCheck::Kind::Busy:
                return tl::unexpected(ApiError::of(503, "busy signing other computers in.  Try again in a moment."));
            // Three reasons share this kind and are told apart in order: a check still running,
            // then an account that waits, then the address itself. All answer 429 with the same
            // wait in retry-after.
            case accounts::AccountCheck::Kind::Waiting:
                if (check.checking)
                    return tl::unexpected(ApiError::of(429, "a sign-in from this address is being checked already; "
                                                            "try again in a moment")
                                              .with_retry_after(check.wait_seconds));
                if (check.account_waits)
                    return tl::unexpected(
                        ApiError::of(429, fmt::format("too many sign-ins to this account were refused lately, from "
                                                      "elsewhere; try again in {} second{}",
                                                      check.wait_seconds, check.wait_seconds == 1 ? "" : "s"))
                            .with_retry_after(check.wait_seconds));
                return tl::unexpected(
                    ApiError::of(429, fmt::format("too many sign-ins from this address were refused; try again in "
                                                  "{} second{}",
                                                  check.wait_seconds, check.wait_seconds == 1 ? "" : "s"))
                        .with_retry_after(check.wait_seconds));
            case accounts::AccountCheck::Kind::SignedIn: break;
        }
        // Asked only after the password was accepted, so a stranger is not told that an account is
        // suspended.
        if (auto ok = account_not_suspended(state, check.folder); !ok) return tl::unexpected(ok.error());
        PresentedCredential c;
        c.kind = PresentedCredential::Kind::Account;
        // The folder the check found, not the name typed, is the account from here on. device_id
        // stays unset for this kind.
        c.account = check.folder;
        return c;
    }

    if (value.size() >= 7 && value.starts_with("Bearer ")) {
        std::string_view token = value.substr(7);
        // Tried before the registry so that a person's credential sent without its account name
        // gets advice on how to use it, not just "not a credential this store knows".
        if (accounts::enrollment_token_account(*state.accounts, token))
            return tl::unexpected(unauthorized(
                "that is an account credential, which needs the account name with it.  Sign in with the email "
                "address the account was made under as well."));
        // Two layers of failure: an error means the registry could not answer and goes through the
        // store error table, while an empty result means it answered and knows no such credential.
        auto found = state.registry->device_by_credential(token);
        if (!found) return tl::unexpected(store_error_status(std::move(found.error())));
        if (!*found) return tl::unexpected(unauthorized("not a credential this store knows"));
        const CredentialState& row = **found;
        PresentedCredential c;
        c.device_id = row.device_id;
        // Only an active computer gets its account filled in and its suspension checked. For the
        // other two kinds account is left unset, and replaced_by or signed_out_at carries what the
        // refusal needs to say.
        switch (row.kind) {
            case CredentialState::Kind::Active:
                if (auto ok = account_not_suspended(state, row.account); !ok) return tl::unexpected(ok.error());
                c.kind = PresentedCredential::Kind::ActiveComputer;
                c.account = row.account;
                break;
            case CredentialState::Kind::Replaced:
                c.kind = PresentedCredential::Kind::ReplacedComputer;
                c.replaced_by = row.superseded_by;
                break;
            case CredentialState::Kind::Revoked:
                c.kind = PresentedCredential::Kind::SignedOutComputer;
                c.signed_out_at = row.revoked_at;
                break;
        }
        return c;
    }
    // Any other scheme ends here, with the same words as a missing header.
    return tl::unexpected(unauthorized("no credential presented"));
}

// Accepts only an active computer's credential. A person's credential gets 403, and a replaced or
// signed-out computer 410, with the gone word telling the client which of the two it was.
Checked<SignedInComputer> require_computer(const http::Headers& headers, ServeState& state, bool floor,
                                           std::string_view peer) {
    auto presented = read_credential(headers, state, peer);
    if (!presented) return tl::unexpected(std::move(presented.error()));
    auto& c = *presented;
    switch (c.kind) {
        case PresentedCredential::Kind::Account:
            return tl::unexpected(ApiError::of(403,
                                               "this credential may enroll a machine and nothing else. Enroll first, "
                                               "then use the credential the store issues."));
        case PresentedCredential::Kind::ReplacedComputer: {
            auto e = ApiError::of(410, fmt::format("this machine ({}) was replaced by {} and may no longer write here. "
                                                   "If it has been repaired, enroll it again.",
                                                   c.device_id, c.replaced_by));
            e.gone = "replaced";
            return tl::unexpected(std::move(e));
        }
        case PresentedCredential::Kind::SignedOutComputer: {
            auto e = ApiError::of(
                410, fmt::format("this machine ({}) was signed out of the account by whoever runs the store, on {}, "
                                 "and may no longer write here. Nothing was deleted: to back up here again, sign in "
                                 "again on it and choose that it replaces itself.",
                                 c.device_id, time_words::stored_time_text(c.signed_out_at)));
            e.gone = "revoked";
            return tl::unexpected(std::move(e));
        }
        case PresentedCredential::Kind::ActiveComputer: break;
    }
    // Being seen and the version are noted before the floor is applied, so a computer turned away
    // for its age still shows as active, and one just updated has its old refusal cleared on the
    // same request.
    state.activity->note_activity(c.account, c.device_id, ActivityKind::Seen, 0);
    note_client_version(headers, state, c.device_id);
    // With floor false the version is still recorded, but an old client is let through.
    if (floor) {
        if (auto ok = require_version_floor(headers, state, std::string_view(c.device_id)); !ok)
            return tl::unexpected(std::move(ok.error()));
    }
    return SignedInComputer{std::move(c.account), std::move(c.device_id)};
}

// Only a Basic sign-in yields the Account kind, so every computer's credential gets 403 here, an
// active one included. The version floor is not applied; a caller that wants it, as enroll does,
// asks for it separately.
Checked<std::string> require_account(const http::Headers& headers, ServeState& state, std::string_view peer) {
    auto presented = read_credential(headers, state, peer);
    if (!presented) return tl::unexpected(std::move(presented.error()));
    if (presented->kind != PresentedCredential::Kind::Account)
        return tl::unexpected(ApiError::of(
            403, "enrolling a machine needs the credential a person types, not the one a machine was issued."));
    return std::move(presented->account);
}

// Returns the path of the accounts file, so a handler that passes this check also has the file it
// may write. The root's state is not asked about here.
Checked<std::filesystem::path> require_provisioning_key(const http::Headers& headers, ServeState& state) {
    // With no key set the API answers as if it did not exist, whatever the request presents.
    if (!state.provisioning_key_sha256)
        return tl::unexpected(ApiError::of(404,
                                           "this store serves no provisioning API: no key is set.  \"ostrel-store "
                                           "config provisioning-key\" makes one."));
    auto header = http::find_header(headers, "authorization");
    std::string_view key;
    // Matching "Bearer " guarantees at least seven bytes, so substr(7) stays in range. A key of
    // blanks only trims to empty and is refused below as missing.
    if (header && visible_ascii(*header) && header->size() > 6 && header->starts_with("Bearer "))
        key = trim_ascii(header->substr(7));
    if (key.empty()) return tl::unexpected(unauthorized("the provisioning API takes its key as a Bearer credential"));
    // The store holds only the key's hash. The two are compared as text, so the stored one must be
    // spelled in hex exactly as sha256_hex writes it.
    if (crypto::sha256_hex(key) != *state.provisioning_key_sha256) {
        log_target("ostrel_store::api")->warn("the provisioning API was asked for with a key that is not this store's");
        return tl::unexpected(unauthorized("that is not this store's provisioning key"));
    }
    // Looked up after the key matched, so only a holder of the key learns how the store was
    // started.
    auto file = state.accounts_file();
    if (!file)
        return tl::unexpected(
            ApiError::of(503, "this store was started from credentials in memory and has no accounts file to write"));
    return *file;
}

// Refuses suspension alone. An account whose plan has lapsed passes, which is what lets it go on
// restoring; require_plan is the stricter check, for writes.
Checked<void> account_not_suspended(ServeState& state, std::string_view folder) {
    auto standing = state.accounts->account_standing(folder, now_seconds(state));
    if (standing.kind == accounts::AccountStanding::Kind::Suspended)
        return tl::unexpected(ApiError::of(403,
                                           "this account is suspended by whoever runs the store.  Nothing on it can "
                                           "back up or restore until they reinstate it; nothing of it has been "
                                           "removed."));
    return {};
}

Checked<void> require_room(ServeState& state) {
    // Goes by the recorded time at which the disk filled, with 0 for not full; the disk itself is
    // not measured here.
    if (state.activity->disk_full_since() == 0) return {};
    return tl::unexpected(disk_full_error());
}

Checked<void> require_plan(ServeState& state, std::string_view folder) {
    auto standing = state.accounts->account_standing(folder, now_seconds(state));
    switch (standing.kind) {
        case accounts::AccountStanding::Kind::Fine: return {};
        // Hands over to the other check so that a suspended account hears the same refusal
        // wherever it is met.
        case accounts::AccountStanding::Kind::Suspended: return account_not_suspended(state, folder);
        case accounts::AccountStanding::Kind::Lapsed: break;
    }
    const std::string& day = standing.expires;
    // Only a lapsed plan gets this far. api_error_response gives a 507 no more than debug level,
    // so the count, the warning and the notice are raised here, where the folder and the day are
    // known.
    state.activity->refused_full.fetch_add(1);
    log_target("ostrel_store::api")->warn("{}: its plan ended on {}, and a write was refused", folder, day);
    std::string name = state.accounts->account_name(folder).value_or(std::string(folder));
    notify::notify(notify::NotifyEvent::plan_expired, name,
                 fmt::format("{}'s plan ended on {}, and a backup was refused.  Everything already stored stays "
                             "readable.",
                             name, day));
    return tl::unexpected(ApiError::of(507, fmt::format("this account's plan ended on {}.  Nothing more is stored "
                                                        "until it is renewed; everything already here stays, and can "
                                                        "still be restored.",
                                                        day)));
}

// An account with no recorded key accepts any computer, whether or not it sends a key id.
Checked<void> require_key_id(const http::Headers& headers, AccountStore& store) {
    auto recorded = recorded_key_id(store);
    if (!recorded) return {};
    auto header = http::find_header(headers, "x-ostrel-key-id");
    std::string_view presented;
    // A header with bytes outside visible ASCII is left as empty, and so is treated as no key
    // presented.
    if (header && visible_ascii(*header)) presented = trim_ascii(*header);
    // Letter case and outer blanks do not matter: "AB12 " matches a recorded "ab12".
    if (text::ascii_lower(presented) == text::ascii_lower(*recorded)) return {};
    // Both refusals are 412 and differ only in the advice: nothing unlocked yet, or the wrong key
    // unlocked.
    if (presented.empty())
        return tl::unexpected(ApiError::of(412,
                                           "this account's backups are kept under a key this computer has not "
                                           "unlocked.  Open the account button and unlock it with the account's "
                                           "passphrase or recovery key."));
    return tl::unexpected(ApiError::of(
        412, fmt::format("this computer holds a different key ({}) from the one this account's backups are kept under "
                         "({}).  Open the account button and unlock the account's own key.",
                         presented, *recorded)));
}

}  // namespace ostrel::api
