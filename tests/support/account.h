#pragma once
// One account's store in a temporary root, with chunks stored through real packs. Tests
// including this link the pack module.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "pack/pack.h"
#include "store/store.h"
#include "support/packs.h"
#include "support/temp_dir.h"

namespace ostrel::test {

struct TestAccount {
    TempDir dir;
    ChunkStore root{dir.path(), false};
    std::shared_ptr<AccountStore> store;

    explicit TestAccount(const std::string& name = "ann") {
        write_text(dir.path() / "format", "1\n");  // a root as the store makes one
        auto opened = root.open_account(name);
        EXPECT_TRUE(opened) << opened.error().message();
        if (opened) store = *opened;
    }

    // Stores the chunks as one pack; answers how many it added.
    std::int64_t put(const std::vector<std::string>& chunks, bool upper = false) {
        auto pack = parse_pack(pack_body(chunks, upper));
        EXPECT_TRUE(pack) << pack_error_text(pack.error());
        auto added = store_pack(*store, *pack, std::nullopt);
        EXPECT_TRUE(added) << added.error().message();
        return added ? *added : -1;
    }

    // Runs SQL on the account's index, as another process could.
    void sql(const std::string& text) {
        auto index = store->index();
        ASSERT_TRUE(index->db().exec(text)) << text;
    }
    std::int64_t sql_int(const std::string& text) {
        auto index = store->index();
        auto v = index->db().query_int(text);
        EXPECT_TRUE(v) << text;
        return v && *v ? **v : -1;
    }
    // The pack a chunk's row names.
    std::string pack_of(const std::string& chunk) {
        auto index = store->index();
        auto v = index->db().query_text("SELECT pack FROM chunks WHERE hash = '" +
                                        crypto::sha256_hex(chunk) + "'");
        return v && *v ? **v : "";
    }
};

inline std::string hex_of(const std::string& chunk) { return crypto::sha256_hex(chunk); }

// The text with its ASCII letters in capitals, as a client may write a hash.
inline std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return s;
}

// The reference list naming the chunks: their SHA-256 values back to back.
inline std::string reference_list(const std::vector<std::string>& chunks) {
    std::string list;
    for (const auto& c : chunks) {
        auto d = crypto::sha256(c);
        list.append(reinterpret_cast<const char*>(d.data()), d.size());
    }
    return list;
}

inline std::string json_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (const auto& n : names) {
        if (out.size() > 1) out += ",";
        out += "\"";
        out += n;
        out += "\"";
    }
    out += "]";
    return out;
}

// A run body with the members a test cares about.
inline std::string run_body(const std::string& time, const std::vector<std::string>& references,
                            const std::vector<std::string>& manifest = {}, const std::string& key_id = "") {
    std::string body = "{\"RunTimeUtc\":\"";
    body += time;
    body += "\",\"KeyId\":\"";
    body += key_id;
    body += "\",\"ManifestChunks\":";
    body += json_list(manifest);
    body += ",\"ReferenceChunks\":";
    body += json_list(references);
    body += "}";
    return body;
}

}  // namespace ostrel::test
