#pragma once
// Packs as clients upload them: the body checked down to every chunk's SHA-256 before any of
// it is published. Into an account already open it is taken in piece by piece as it comes
// (PackIntake), its chunks hashed and written to the pack's `.part` on the way; otherwise it is
// read whole and checked by parse_pack. Either way it is kept through the store's pack writer.
//
// The body: 8 bytes of index length n (unsigned, big-endian), n bytes of index (a JSON array
// of PackEntry), then every chunk's bytes back to back in index order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "crypto/crypto.h"
#include "json/json.h"
#include "platform/files.h"
#include "store/account.h"
#include "store/error.h"
#include "store/pack_writer.h"

namespace ostrel {

// An index entry as the body writes it; PackEntry itself is the pack writer's.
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

// A pack's index, read and checked as parse_pack checks it: its entries, the digests they
// name, and the bytes of chunks they account for.
struct PackIndex {
    std::vector<PackEntry> entries;
    std::vector<crypto::Digest> digests;
    std::uint64_t data_bytes = 0;
};

// A pack body taken in piece by piece as it comes, judged as parse_pack judges the whole of
// it, with the same answers: its head and index are held, its chunk bytes are hashed and
// written to the pack's `.part` file as they arrive, so that storing it leaves only the
// flush, and no upload holds its pack in memory. A failed write is held until the pack is
// stored, where the whole body's write would have failed.
class PackIntake {
public:
    explicit PackIntake(std::shared_ptr<AccountStore> store);
    PackIntake(PackIntake&&) noexcept;
    ~PackIntake();
    // The body's next bytes.
    void take(std::string_view piece);
    // The body came whole: why it is no pack, when it is none.
    [[nodiscard]] std::optional<PackError> finish();
    // The checked index, once finish() found nothing wrong.
    [[nodiscard]] const std::vector<PackEntry>& entries() const;

private:
    friend StoreResult<std::int64_t> store_pack(AccountStore&, PackIntake&, std::optional<std::int64_t>);
    struct State;
    std::unique_ptr<State> s_;
};

// Writes the pack's chunk bytes to a new pack file and flushes it, then, under the account's
// gate, names it, flushes its folder and records the chunks it brings in the index.
// `quota` is the account's byte limit, if it has one. Answers how many chunks were added.
[[nodiscard]] StoreResult<std::int64_t> store_pack(AccountStore& store, const ReceivedPack& pack,
                                                   std::optional<std::int64_t> quota);
// The same for a pack taken in whole and found sound (finish() answered none): its `.part`
// file is flushed and stored as above.
[[nodiscard]] StoreResult<std::int64_t> store_pack(AccountStore& store, PackIntake& pack,
                                                   std::optional<std::int64_t> quota);

}  // namespace ostrel
