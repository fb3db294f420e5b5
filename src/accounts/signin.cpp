/*
 * Signs an account in by trying the secret as an enrollment token first and as a password second,
 * both against one set of credentials fetched at the start. A token match returns before a turn or
 * permit is asked for. The password path takes the caller's turn, then a permit, then verifies,
 * and reports the outcome back to the turn.
 */
#include "accounts/signin.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "accounts/folder.h"
#include "crypto/crypto.h"
#include "crypto/password.h"
#include "text/unicode.h"

namespace ostrel::accounts {

namespace {

// Made once, on the first sign-in that needs it, and kept for the life of the process.
const std::string& dummy_password_hash() {
    // Callers that arrive together wait in call_once until the hash is stored, so the returned
    // reference names a finished string.
    static std::once_flag once;
    static std::string phc;
    std::call_once(once, [] {
        auto made = crypto::hash_password("No account signs in with this sentence; it is here so a refusal costs its time.");
        if (!made) {
            std::fprintf(stderr, "fatal: hashing with fixed parameters cannot fail (%s)\n", made.error().c_str());
            std::abort();
        }
        phc = std::move(*made);
    });
    return phc;
}

}  // namespace

std::string hash_token(std::string_view token) { return crypto::sha256_hex(token); }

AccountCheck check_account_credential(const Accounts& accounts, std::string_view name, std::string_view secret,
                                      std::string_view peer) {
    auto set = accounts.current_credentials();
    const std::string folder = account_folder_name(name);
    const std::string lowered = text::ascii_lower(folder);

    // The hash alone finds the token, but the folder must match too: a token given under another
    // account's name falls through and is tried as a password.
    if (auto it = set->tokens.find(hash_token(secret));
        it != set->tokens.end() && text::ascii_lower(it->second.folder) == lowered)
        return {AccountCheck::Kind::SignedIn, it->second.folder, it->second.name};

    // The caller's own turn first, so an address that floods waits without taking a permit.
    std::optional<SignInTurn> turn;
    if (!peer.empty()) {
        auto asked = accounts.sign_in_penalties().try_turn(peer, lowered);
        if (auto* waiting = std::get_if<SignInPenalties::Refusal>(&asked)) {
            AccountCheck out;
            out.kind = AccountCheck::Kind::Waiting;
            out.wait_seconds = waiting->wait_seconds;
            out.checking = waiting->checking;
            out.account_waits = waiting->account;
            return out;
        }
        turn.emplace(std::move(std::get<SignInTurn>(asked)));
    }
    auto permit = !turn || turn->may_take_last_permit() ? accounts.try_password_permit()
                                                        : accounts.try_password_permit_leaving_one();
    if (!permit) {
        if (turn) turn->busy();
        return {AccountCheck::Kind::Busy, {}, {}};
    }

    // An unknown name and a wrong password both end here, with the same default AccountCheck,
    // whose kind is Refused.
    auto refused = [&turn] {
        if (turn) turn->refused();
        return AccountCheck{};
    };
    auto list = set->passwords.find(lowered);
    if (list == set->passwords.end()) {
        (void)crypto::verify_password(dummy_password_hash(), secret);
        return refused();
    }
    // The first matching entry decides the name returned; a result other than true counts as no
    // match.
    for (const PasswordEntry& entry : list->second)
        if (crypto::verify_password(entry.phc, secret) == true) {
            if (turn) turn->signed_in();
            return {AccountCheck::Kind::SignedIn, entry.folder, entry.name};
        }
    return refused();
}

// The token alone identifies the account here, with no name to compare.
std::optional<NamedAccount> enrollment_token_account(const Accounts& accounts, std::string_view token) {
    auto set = accounts.current_credentials();
    if (auto it = set->tokens.find(hash_token(token)); it != set->tokens.end()) return it->second;
    return std::nullopt;
}

}  // namespace ostrel::accounts
