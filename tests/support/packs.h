#pragma once
// Pack bodies for tests and benchmarks: an index length, a JSON index, the chunk bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/crypto.h"

namespace ostrel::test {

// A body from an index text and the chunk bytes after it.
inline std::string raw_pack_body(const std::string& index, const std::string& data) {
    std::string body(8, '\0');
    std::uint64_t n = index.size();
    for (int i = 7; i >= 0; --i, n >>= 8) body[i] = static_cast<char>(n & 0xff);
    return body + index + data;
}

// The index entry of a chunk at `offset`, hash in lower case unless `upper`.
inline std::string pack_entry(const std::string& chunk, std::uint64_t offset, bool upper = false) {
    std::string hash = crypto::sha256_hex(chunk);
    if (upper)
        for (auto& c : hash) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 32 : c);
    return "{\"hash\":\"" + hash + "\",\"offset\":" + std::to_string(offset) +
           ",\"length\":" + std::to_string(chunk.size()) + "}";
}

// A well-formed body carrying the chunks in order.
inline std::string pack_body(const std::vector<std::string>& chunks, bool upper = false) {
    std::string index = "[";
    std::string data;
    for (const auto& c : chunks) {
        if (index.size() > 1) index += ",";
        index += pack_entry(c, data.size(), upper);
        data += c;
    }
    index += "]";
    return raw_pack_body(index, data);
}

}  // namespace ostrel::test
