#pragma once
// A real store in a temporary folder for the tests of collection, verification and reports:
// a credentials file, the root opened by the store, the registry, and packs and runs put in
// through the store's own functions. Tests including this link pack, store, registry,
// accounts and the module under test.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "accounts/handle.h"
#include "crypto/crypto.h"
#include "pack/pack.h"
#include "registry/registry.h"
#include "store/store.h"
#include "support/account.h"
#include "support/packs.h"
#include "support/temp_dir.h"
#include "time_words/time_words.h"

namespace ostrel::test {

namespace fs = std::filesystem;

struct Credential {
    std::string account;
    std::optional<std::int64_t> quota = std::nullopt;
};

class StoreFixture {
public:
    TempDir dir;
    fs::path root = dir / "data";
    fs::path accounts_file = dir / "accounts.json";
    std::unique_ptr<ChunkStore> chunks;
    std::unique_ptr<Registry> registry;
    std::unique_ptr<accounts::Accounts> accounts;

    explicit StoreFixture(const std::vector<Credential>& credentials = {}) {
        fs::create_directories(root);
        auto opened = open_root(root, false);
        EXPECT_TRUE(opened) << opened.error().message();
        chunks = std::make_unique<ChunkStore>(std::move(*opened));
        auto reg = open_registry(root, false);
        EXPECT_TRUE(reg) << reg.error().message();
        registry = std::move(*reg);
        set_credentials(credentials);
    }

    void set_credentials(const std::vector<Credential>& credentials) {
        std::string text = "{\"credentials\": [";
        for (std::size_t i = 0; i < credentials.size(); ++i) {
            if (i) text += ", ";
            text += "{\"account\": \"" + credentials[i].account + "\", \"token_sha256\": \"" +
                    crypto::sha256_hex(credentials[i].account) + "\"";
            if (credentials[i].quota) text += ", \"quota_bytes\": " + std::to_string(*credentials[i].quota);
            text += "}";
        }
        text += "]}";
        write_text(accounts_file, text);
        auto loaded = accounts::load_accounts(accounts_file);
        EXPECT_TRUE(loaded) << loaded.error().display();
        accounts = std::move(*loaded);
    }

    AccountStore& store(const std::string& account) {
        auto opened = chunks->open_account(account);
        EXPECT_TRUE(opened) << opened.error().message();
        return **opened;
    }

    // Stores the chunks as one pack and answers its name.
    std::string put(const std::string& account, const std::vector<std::string>& pieces) {
        AccountStore& s = store(account);
        auto pack = parse_pack(pack_body(pieces));
        EXPECT_TRUE(pack) << pack_error_text(pack.error());
        auto added = store_pack(s, *pack, std::nullopt);
        EXPECT_TRUE(added) << added.error().message();
        return pack_of(account, pieces.front());
    }

    std::string pack_of(const std::string& account, const std::string& chunk) {
        auto index = store(account).index();
        auto v = index->db().query_text("SELECT pack FROM chunks WHERE hash = '" + crypto::sha256_hex(chunk) + "'");
        return v && *v ? **v : "";
    }

    // The reference list of a run naming the chunks, as the chunk that holds it.
    static std::string list_of(const std::vector<std::string>& pieces) { return reference_list(pieces); }

    // Records a run whose reference list is the chunk `list` (already stored).
    void run(const std::string& account, const std::string& set, const std::string& time, const std::string& list,
             std::optional<std::int64_t> total_bytes = std::nullopt, std::int64_t files = 0) {
        std::string body = "{\"RunTimeUtc\":\"" + time + "\",\"FileCount\":" + std::to_string(files) +
                           (total_bytes ? ",\"TotalBytes\":" + std::to_string(*total_bytes) : "") +
                           ",\"ReferenceChunks\":[\"" + crypto::sha256_hex(list) + "\"]}";
        auto stamp = record_run(store(account), set, body);
        EXPECT_TRUE(stamp) << stamp.error().message();
    }

    // Sets a file's modification time `hours` back.
    static void age(const fs::path& file, int hours) {
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(hours));
    }
    fs::path pack_file(const std::string& account, const std::string& pack) {
        return pack_path(store(account), pack);
    }
    // Every pack file of the account aged by `hours`.
    void age_packs(const std::string& account, int hours) {
        for (auto& e : fs::recursive_directory_iterator(root / "accounts" / account / "packs")) {
            if (e.is_regular_file()) age(e.path(), hours);
        }
    }

    std::string enroll(const std::string& account, const std::string& label,
                       std::optional<std::string> replaces = std::nullopt) {
        auto r = registry->enroll_device(account, label, std::nullopt, replaces);
        EXPECT_TRUE(r) << r.error().message();
        return std::get<Enrolled>(*r).device_id;
    }
};

}  // namespace ostrel::test
