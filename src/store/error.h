#pragma once
// The chunk store's two typed errors. Callers act on the kind: the client API maps each
// StoreError kind to its own answer, and shows a PackError's message to the client.

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include <tl/expected.hpp>

#include "base/error.h"
#include "db/db.h"

namespace ostrel {

class StoreError {
public:
    // The order is part of the type: the client API maps the kinds one by one.
    enum class Kind {
        UnknownAccount,
        BadName,
        NoSuchChunk,
        NoSuchSnapshot,
        SnapshotIncomplete,
        BadSnapshot,
        NoSuchDevice,
        AlreadySuperseded,
        SetBelongsElsewhere,
        NoKey,
        KeyMismatch,
        BadKey,
        CompactionRefused,
        GateHeld,
        QuotaExceeded,
        NewerFormat,
        BadFormat,
        Damaged,
        ChunkDamaged,
        NoStoreHere,
        Io,
        Db,
    };

    [[nodiscard]] static StoreError unknown_account(std::string name);
    [[nodiscard]] static StoreError bad_name(std::string name);
    [[nodiscard]] static StoreError no_such_chunk(std::string hash);
    [[nodiscard]] static StoreError no_such_snapshot();
    [[nodiscard]] static StoreError snapshot_incomplete(std::string hash);
    [[nodiscard]] static StoreError bad_snapshot(std::string why);
    [[nodiscard]] static StoreError no_such_device(std::string device_id);
    [[nodiscard]] static StoreError already_superseded(std::string device_id);
    [[nodiscard]] static StoreError set_belongs_elsewhere(std::string set_id, std::string device_id);
    [[nodiscard]] static StoreError no_key();
    [[nodiscard]] static StoreError key_mismatch(std::string recorded);
    [[nodiscard]] static StoreError bad_key(std::string message);
    [[nodiscard]] static StoreError compaction_refused(std::string why);
    [[nodiscard]] static StoreError gate_held(std::string message);
    [[nodiscard]] static StoreError quota_exceeded(std::int64_t used, std::int64_t quota,
                                                   std::int64_t wanted);
    [[nodiscard]] static StoreError newer_format(std::uint32_t found, std::uint32_t known);
    [[nodiscard]] static StoreError bad_format(std::string marker);
    // Something the store kept (a run, an index) was found damaged on its disk, and asking
    // again will not mend it: the whole message.
    [[nodiscard]] static StoreError damaged(std::string message);
    // A chunk found damaged or gone and struck from the index (so it is no longer held): the
    // whole message.
    [[nodiscard]] static StoreError chunk_damaged(std::string message);
    // A root this store made holds no store now (its disk not mounted): the whole message.
    [[nodiscard]] static StoreError no_store_here(std::string message);
    [[nodiscard]] static StoreError io(std::error_code ec);
    [[nodiscard]] static StoreError db(db::DbError e);

    [[nodiscard]] Kind kind() const { return kind_; }
    // The one text a kind carries: the name, hash, reason, whole message, set id, recorded
    // key id, marker text or damage. Empty for kinds that carry none.
    [[nodiscard]] const std::string& text() const { return text_; }
    [[nodiscard]] const std::string& device_id() const { return device_id_; }
    [[nodiscard]] std::int64_t used() const { return used_; }
    [[nodiscard]] std::int64_t quota() const { return quota_; }
    [[nodiscard]] std::int64_t wanted() const { return wanted_; }
    [[nodiscard]] std::uint32_t found() const { return found_; }
    [[nodiscard]] std::uint32_t known() const { return known_; }
    // The operating system's error of an Io, kept whole.
    [[nodiscard]] const std::error_code& io_error() const { return io_; }
    // The database's error of a Db, kept whole (busy and full can still be told apart).
    [[nodiscard]] const db::DbError& db_error() const { return db_; }

    // The error's one fixed message; also its displayed form.
    [[nodiscard]] std::string message() const;
    // The kind's name and its values, for fault reports only.
    [[nodiscard]] std::string diagnostic() const;
    // As a general error; Io and Db add no cause of their own.
    [[nodiscard]] Error to_error() const { return Error(message()); }

private:
    explicit StoreError(Kind k) : kind_(k) {}
    static StoreError with_text(Kind k, std::string text);
    Kind kind_;
    std::string text_;
    std::string device_id_;
    std::int64_t used_ = 0, quota_ = 0, wanted_ = 0;
    std::uint32_t found_ = 0, known_ = 0;
    std::error_code io_;
    db::DbError db_;
};

[[nodiscard]] inline std::string store_error_text(const StoreError& e) { return e.message(); }

template <class T>
using StoreResult = tl::expected<T, StoreError>;

[[nodiscard]] inline tl::unexpected<StoreError> store_fail(StoreError e) {
    return tl::unexpected<StoreError>(std::move(e));
}
[[nodiscard]] inline tl::unexpected<StoreError> io_fail(std::error_code ec) {
    return store_fail(StoreError::io(ec));
}
[[nodiscard]] inline tl::unexpected<StoreError> db_fail(db::DbError e) {
    return store_fail(StoreError::db(std::move(e)));
}

// Why an uploaded pack body was refused before anything was stored. Entry numbers count the
// index's entries from 0.
struct PackError {
    enum class Kind {
        TooShort,
        IndexTooLong,
        BadIndex,
        Empty,
        BadHash,
        ImplausibleLength,
        NotContiguous,
        LengthMismatch,
        HashMismatch,
    };

    Kind kind = Kind::TooShort;
    std::uint64_t index_length = 0;  // IndexTooLong
    std::string reader_error;        // BadIndex: the JSON reader's own description
    std::size_t entry = 0;           // BadHash, ImplausibleLength, NotContiguous, HashMismatch
    std::uint64_t length = 0;        // ImplausibleLength
    std::uint64_t offset = 0;        // NotContiguous: the offset given
    std::uint64_t expected = 0;      // NotContiguous: the offset expected
    std::uint64_t accounted = 0;     // LengthMismatch: bytes the index accounts for
    std::uint64_t held = 0;          // LengthMismatch: bytes the body holds after the index
    std::string computed;            // HashMismatch: lower-case hex of what the bytes hash to
    std::string sent;                // HashMismatch: the hash as sent

    [[nodiscard]] std::string message() const;
};

[[nodiscard]] inline std::string pack_error_text(const PackError& e) { return e.message(); }

}  // namespace ostrel
