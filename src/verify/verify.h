#pragma once
// Verification: does the store still hold everything its runs name? For every account it
// gathers the chunks each run depends on, asks the index for them, looks that every pack the
// index points into is still a file, and with `deep` reads every chunk back and hashes it.
// It removes no file. What it changes in the index: the chunks of a pack shown gone (absent
// from two listings of its folder on a root that is there), and with `deep` every chunk that
// reads back damaged, stop counting as held, and the account's kept totals are put right.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "accounts/handle.h"
#include "base/error.h"
#include "config/effective.h"
#include "store/root.h"

namespace ostrel::verify {

struct ChunkFinding {
    std::string chunk;    // 64 lower-case hex digits
    std::string archive;  // empty for a finding of `unreadable`
    std::string run;      // RunTimeUtc as the run states it; empty for `unreadable`
    std::string why;
    friend bool operator==(const ChunkFinding&, const ChunkFinding&) = default;
};

struct AccountVerification {
    std::string id;
    std::string name;
    std::uint64_t archives = 0;
    std::uint64_t runs = 0;
    std::uint64_t chunks = 0;  // distinct chunks the account's runs depend on
    std::uint64_t packs = 0;   // packs the index places chunks in
    std::vector<ChunkFinding> missing;
    std::vector<std::string> missing_packs;  // gone, on evidence that holds: their chunks struck
    // Packs that would not open but were not shown gone, each with why: nothing struck.
    std::vector<std::string> unopened_packs;
    std::vector<ChunkFinding> unreadable;
    std::vector<std::string> unreadable_runs;
    // Why the account could not be checked at all (its index damaged, its folder unreadable);
    // empty when it was checked.
    std::string unchecked;
};

struct VerifyResult {
    std::string root;
    std::string written;
    bool deep = false;
    // The registry of computers (devices.db), looked at before the accounts: why it does not
    // read (damaged, or its disk failing), empty when it reads.
    std::string registry_problem;
    std::vector<AccountVerification> accounts;
};

// `account` keeps only the accounts whose folder or name equals it, ASCII case ignored.
[[nodiscard]] StoreResult<VerifyResult> verify_store(const std::filesystem::path& root,
                                                     const accounts::Accounts& accounts, ChunkStore& chunks,
                                                     bool deep, const std::optional<std::string>& account);
[[nodiscard]] std::string verify_text(const VerifyResult& result);
[[nodiscard]] std::string verify_json(const VerifyResult& result);
[[nodiscard]] bool verify_is_clean(const VerifyResult& result);

struct VerifyCommand {
    std::optional<std::string> account;
    bool deep = false;
    bool json = false;
};

// The `verify` command with its chore notes. Answers whether the result was clean; the
// caller ends the process with status 2 when it was not.
[[nodiscard]] Result<bool> run_verify(const config::EffectiveSettings& settings, const VerifyCommand& command,
                                      std::ostream& out);

}  // namespace ostrel::verify
