// A pack taken in as its body comes. Its states:
// 1. Head: the body's first bytes are held until the whole index has come.
// 2. Failed: the index is no index; what still comes is let go.
// 3. Data: the chunk bytes are hashed chunk by chunk and written to the `.part` file, made at
//    the first of them; bytes past what the index accounts for are only counted. A failed
//    write stops the writing, not the hashing, so that a pack that is no pack is still
//    answered as one.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "crypto/crypto.h"
#include "pack/check.h"
#include "pack/pack.h"

namespace ostrel {

struct PackIntake::State {
    enum class Phase { Head, Failed, Data };

    std::shared_ptr<AccountStore> store;
    std::string name = crypto::new_id();
    Phase phase = Phase::Head;
    std::string head;
    std::uint64_t index_length = 0;
    std::optional<PackError> fault;  // of the index
    PackIndex index;
    // The data.
    std::uint64_t held = 0;
    std::size_t entry = 0;       // the chunk being hashed
    std::uint64_t into = 0;      // of its bytes, hashed so far
    std::optional<crypto::Sha256> hashing;  // of a chunk that came in more than one piece
    std::optional<PackError> mismatch;      // the first chunk whose bytes are not its hash
    std::optional<PartFile> part;
    std::error_code write_error;

    void data(std::string_view bytes) {
        const std::uint64_t room = held < index.data_bytes ? index.data_bytes - held : 0;
        held += bytes.size();
        bytes = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size())));
        if (bytes.empty()) return;
        write(bytes);
        while (!bytes.empty()) {
            const std::uint64_t length = index.entries[entry].length;
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length - into, bytes.size()));
            std::string_view piece = bytes.substr(0, n);
            bytes.remove_prefix(n);
            std::optional<crypto::Digest> got;
            if (into == 0 && n == length) {
                got = crypto::sha256(piece);
            } else {
                if (!hashing) hashing.emplace();
                hashing->update(piece);
                into += n;
                if (into == length) {
                    got = hashing->finish();
                    hashing.reset();
                }
            }
            if (!got) continue;
            if (!mismatch && *got != index.digests[entry]) mismatch = hash_mismatch(index, entry, *got);
            ++entry;
            into = 0;
        }
    }

    void write(std::string_view bytes) {
        if (write_error) return;
        if (!part) {
            auto made = PartFile::create(*store, name);
            if (!made) {
                write_error = made.error();
                return;
            }
            part.emplace(std::move(*made));
        }
        if (auto w = part->write_ahead(bytes); !w) {
            write_error = w.error();
            part.reset();  // removes it
        }
    }
};

PackIntake::PackIntake(std::shared_ptr<AccountStore> store) : s_(std::make_unique<State>()) {
    s_->store = std::move(store);
}
PackIntake::PackIntake(PackIntake&&) noexcept = default;
PackIntake::~PackIntake() = default;

void PackIntake::take(std::string_view piece) {
    State& s = *s_;
    switch (s.phase) {
        case State::Phase::Failed:
            return;
        case State::Phase::Data:
            s.data(piece);
            return;
        case State::Phase::Head:
            break;
    }
    // Only as much as the head and index need is held; the rest is data.
    if (s.head.size() < 8) {
        const std::size_t n = std::min(piece.size(), 8 - s.head.size());
        s.head.append(piece.substr(0, n));
        piece.remove_prefix(n);
        if (s.head.size() < 8) return;
        (void)read_pack_head(s.head, s.index_length);
    }
    if (s.index_length > UINT64_MAX - 8) return;  // no body holds it: finish() says so
    const std::uint64_t have = s.head.size() - 8;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(s.index_length - have, piece.size()));
    s.head.append(piece.substr(0, n));
    piece.remove_prefix(n);
    if (s.head.size() - 8 < s.index_length) return;
    auto index = read_pack_index(std::string_view(s.head).substr(8));
    s.head = std::string();
    if (!index) {
        s.phase = State::Phase::Failed;
        s.fault = std::move(index.error());
        return;
    }
    s.index = std::move(*index);
    s.phase = State::Phase::Data;
    s.data(piece);
}

std::optional<PackError> PackIntake::finish() {
    State& s = *s_;
    switch (s.phase) {
        case State::Phase::Head: {
            // The body ended inside its head or index: what parse_pack says of such a body.
            std::uint64_t n = 0;
            auto e = read_pack_head(s.head, n);
            assert(e);
            return e;
        }
        case State::Phase::Failed:
            return s.fault;
        case State::Phase::Data:
            break;
    }
    if (s.held != s.index.data_bytes) return length_mismatch(s.index.data_bytes, s.held);
    return s.mismatch;
}

const std::vector<PackEntry>& PackIntake::entries() const { return s_->index.entries; }

StoreResult<std::int64_t> store_pack(AccountStore& store, PackIntake& pack, std::optional<std::int64_t> quota) {
    PackIntake::State& s = *pack.s_;
    if (s.write_error) return io_fail(s.write_error);
    if (!s.part) return io_fail(std::make_error_code(std::errc::io_error));
    // Taken out, so that a refused pack's file is removed here, off the caller's thread.
    PartFile part = std::move(*s.part);
    s.part.reset();
    if (auto f = part.sync(); !f) return io_fail(f.error());
    return publish_pack(store, part, s.index.entries, quota);
}

}  // namespace ostrel
