#pragma once
// Packs as clients upload them: the body read and checked whole, down to every chunk's
// SHA-256, before anything is kept; then kept in an account's store.
//
// The body: 8 bytes of index length n (unsigned, big-endian), n bytes of index (a JSON array
// of PackEntry), then every chunk's bytes back to back in index order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "json/json.h"
#include "store/account.h"
#include "store/error.h"

namespace ostrel {

struct PackEntry {
    std::string hash;  // the chunk's SHA-256 as 64 hex digits, either case, kept as sent
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

constexpr auto json_record(json::Tag<PackEntry>) {
    using namespace ostrel::json;
    return record("PackEntry", required("hash", &PackEntry::hash),
                  required("offset", &PackEntry::offset), required("length", &PackEntry::length));
}

// The longest chunk a pack may carry.
inline constexpr std::uint64_t kMaxChunkBytes = 67108864;

// A body that passed every check. It keeps the body whole, so the chunk bytes are never copied.
class ReceivedPack {
public:
    ReceivedPack(std::vector<PackEntry> entries, std::string body, std::size_t data_offset)
        : entries_(std::move(entries)), body_(std::move(body)), data_offset_(data_offset) {}

    [[nodiscard]] const std::vector<PackEntry>& entries() const { return entries_; }
    // The chunk bytes: the body after its index.
    [[nodiscard]] std::string_view data() const {
        return std::string_view(body_).substr(data_offset_);
    }

private:
    std::vector<PackEntry> entries_;
    std::string body_;
    std::size_t data_offset_;
};

// Reads and checks a pack body, given over whole. Touches no disk.
[[nodiscard]] tl::expected<ReceivedPack, PackError> parse_pack(std::string body);

// Writes the pack's chunk bytes to a new pack file (flushed, then named, then its folder
// flushed) and records the chunks it brings in the index, all under the account's gate.
// `quota` is the account's byte limit, if it has one. Answers how many chunks were added.
[[nodiscard]] StoreResult<std::int64_t> store_pack(AccountStore& store, const ReceivedPack& pack,
                                                   std::optional<std::int64_t> quota);

}  // namespace ostrel
