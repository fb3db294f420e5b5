/*
 * Builds the store's typed errors and puts them into words. Each StoreError factory sets a kind
 * and just the fields that kind uses, leaving the rest empty or zero. message() and diagnostic()
 * later switch on the kind and read those same fields, so a factory and its case in both switches
 * must agree on which field holds what. PackError has no factory here: whoever fills its public
 * fields must set the ones its message() reads for the chosen kind.
 */
#include "store/error.h"

#include <fmt/format.h>

#include "base/version.h"
#include "text/quote.h"
#include "text/size_words.h"

namespace ostrel {

// The shared path for kinds that carry one string. The text is kept exactly as given; any quoting
// or surrounding sentence is added only when the error is worded.
StoreError StoreError::with_text(Kind k, std::string text) {
    StoreError e(k);
    e.text_ = std::move(text);
    return e;
}

// What the string must be depends on the kind. Most are set into a sentence by message(), so a
// bare name, hash or reason is right; bad_key, gate_held, damaged, chunk_damaged and no_store_here
// are shown as they stand and need a finished sentence.
StoreError StoreError::unknown_account(std::string t) { return with_text(Kind::UnknownAccount, std::move(t)); }
StoreError StoreError::bad_name(std::string t) { return with_text(Kind::BadName, std::move(t)); }
StoreError StoreError::no_such_chunk(std::string t) { return with_text(Kind::NoSuchChunk, std::move(t)); }
StoreError StoreError::snapshot_incomplete(std::string t) { return with_text(Kind::SnapshotIncomplete, std::move(t)); }
StoreError StoreError::bad_snapshot(std::string t) { return with_text(Kind::BadSnapshot, std::move(t)); }
StoreError StoreError::no_such_device(std::string t) { return with_text(Kind::NoSuchDevice, std::move(t)); }
StoreError StoreError::already_superseded(std::string t) { return with_text(Kind::AlreadySuperseded, std::move(t)); }
StoreError StoreError::key_mismatch(std::string t) { return with_text(Kind::KeyMismatch, std::move(t)); }
StoreError StoreError::bad_key(std::string t) { return with_text(Kind::BadKey, std::move(t)); }
StoreError StoreError::compaction_refused(std::string t) { return with_text(Kind::CompactionRefused, std::move(t)); }
StoreError StoreError::gate_held(std::string t) { return with_text(Kind::GateHeld, std::move(t)); }
StoreError StoreError::bad_format(std::string t) { return with_text(Kind::BadFormat, std::move(t)); }
StoreError StoreError::damaged(std::string t) { return with_text(Kind::Damaged, std::move(t)); }
StoreError StoreError::chunk_damaged(std::string t) { return with_text(Kind::ChunkDamaged, std::move(t)); }
StoreError StoreError::no_store_here(std::string t) { return with_text(Kind::NoStoreHere, std::move(t)); }

StoreError StoreError::no_such_snapshot() { return StoreError(Kind::NoSuchSnapshot); }
StoreError StoreError::no_key() { return StoreError(Kind::NoKey); }

// The set id goes into text_, so text() returns the set and device_id() the machine it belongs to.
// Both parameters are strings, so swapped arguments would compile and give a wrong message.
StoreError StoreError::set_belongs_elsewhere(std::string set_id, std::string device_id) {
    StoreError e(Kind::SetBelongsElsewhere);
    e.text_ = std::move(set_id);
    e.device_id_ = std::move(device_id);
    return e;
}

// `wanted` is the amount to be added, not the resulting total: message() does the sum itself.
StoreError StoreError::quota_exceeded(std::int64_t used, std::int64_t quota, std::int64_t wanted) {
    StoreError e(Kind::QuotaExceeded);
    e.used_ = used;
    e.quota_ = quota;
    e.wanted_ = wanted;
    return e;
}

// `found` is the root's format number and `known` the highest this program reads; both have the
// same type, so their order matters.
StoreError StoreError::newer_format(std::uint32_t found, std::uint32_t known) {
    StoreError e(Kind::NewerFormat);
    e.found_ = found;
    e.known_ = known;
    return e;
}

// The code is kept rather than its text, so a caller can still compare it; the wording is looked
// up when message() is called.
StoreError StoreError::io(std::error_code ec) {
    StoreError e(Kind::Io);
    e.io_ = ec;
    return e;
}

StoreError StoreError::db(db::DbError d) {
    StoreError e(Kind::Db);
    e.db_ = std::move(d);
    return e;
}

// The switch names every Kind and has no default, so a compiler that warns of unhandled
// enumerators can point to a newly added one. Stored texts are passed as arguments, never as the
// format string, so braces in a name print as they are.
std::string StoreError::message() const {
    switch (kind_) {
        case Kind::UnknownAccount: return fmt::format("no account is named {}", text_);
        case Kind::BadName: return fmt::format("{} is not a name this store will accept", text_);
        case Kind::NoSuchChunk: return fmt::format("this account does not hold the chunk {}", text_);
        case Kind::NoSuchSnapshot: return "no such snapshot";
        case Kind::SnapshotIncomplete:
            return fmt::format("the snapshot names a chunk this account does not hold: {}", text_);
        case Kind::BadSnapshot: return fmt::format("the snapshot could not be read: {}", text_);
        case Kind::NoSuchDevice: return fmt::format("no machine is enrolled here as {}", text_);
        case Kind::AlreadySuperseded:
            return fmt::format("the machine {} has already been replaced", text_);
        case Kind::SetBelongsElsewhere:
            return fmt::format("the set {} belongs to another machine on this account, {}", text_,
                               device_id_);
        case Kind::NoKey: return "this account has no key yet";
        case Kind::KeyMismatch:
            return fmt::format("this account's backups are kept under another key, {}", text_);
        case Kind::BadKey: return text_;
        case Kind::CompactionRefused: return fmt::format("this pack was left as it is: {}", text_);
        case Kind::GateHeld: return text_;
        // Sizes: the one decimal size_words, not a 1024-based wording, as plans are typed in powers of 1000.
        case Kind::QuotaExceeded:
            // With used 900, quota 1000 and wanted 200, the three sizes worded are 900, 1000 and
            // 1100.
            return fmt::format(
                "this account holds {} of the {} it may hold, and this would take it to {}.  "
                "Nothing more can be stored until some is freed or the plan is raised.",
                text::size_words(used_), text::size_words(quota_),
                text::size_words(used_ + wanted_));
        case Kind::NewerFormat:
            return fmt::format(
                "this root was written by a newer store: its data format is {}, and this program "
                "knows up to {}.  Run the release of ostrel-store that wrote it, taken from the "
                "maker's download archive at {}, rather than this one.",
                found_, known_, kReleaseArchive);
        // The marker is quoted here, unlike the other texts in this switch, because it is whatever
        // the file held and may be empty or end in blanks.
        case Kind::BadFormat:
            return fmt::format("the root's format file holds {}, which is not a format number",
                               text::quote(text_));
        case Kind::Damaged:
        case Kind::ChunkDamaged:
        case Kind::NoStoreHere: return text_;
        case Kind::Io: return io_.message();
        case Kind::Db: return db_.text;
    }
    // Reached only if kind_ holds a value outside the enumerators; running off the end without a
    // return would be undefined behaviour.
    return {};
}

// Doubled braces in these formats print as single ones: used 5, quota 10, wanted 7 gives
// QuotaExceeded { used: 5, quota: 10, wanted: 7 }.
std::string StoreError::diagnostic() const {
    auto q = [](const std::string& s) { return text::quote(s); };
    switch (kind_) {
        case Kind::UnknownAccount: return fmt::format("UnknownAccount({})", q(text_));
        case Kind::BadName: return fmt::format("BadName({})", q(text_));
        case Kind::NoSuchChunk: return fmt::format("NoSuchChunk({})", q(text_));
        case Kind::NoSuchSnapshot: return "NoSuchSnapshot";
        case Kind::SnapshotIncomplete: return fmt::format("SnapshotIncomplete({})", q(text_));
        case Kind::BadSnapshot: return fmt::format("BadSnapshot({})", q(text_));
        case Kind::NoSuchDevice: return fmt::format("NoSuchDevice({})", q(text_));
        case Kind::AlreadySuperseded: return fmt::format("AlreadySuperseded({})", q(text_));
        case Kind::SetBelongsElsewhere:
            return fmt::format("SetBelongsElsewhere {{ set_id: {}, device_id: {} }}", q(text_),
                               q(device_id_));
        case Kind::NoKey: return "NoKey";
        case Kind::KeyMismatch: return fmt::format("KeyMismatch {{ recorded: {} }}", q(text_));
        case Kind::BadKey: return fmt::format("BadKey({})", q(text_));
        case Kind::CompactionRefused: return fmt::format("CompactionRefused({})", q(text_));
        case Kind::GateHeld: return fmt::format("GateHeld({})", q(text_));
        case Kind::QuotaExceeded:
            return fmt::format("QuotaExceeded {{ used: {}, quota: {}, wanted: {} }}", used_, quota_,
                               wanted_);
        case Kind::NewerFormat:
            return fmt::format("NewerFormat {{ found: {}, known: {} }}", found_, known_);
        case Kind::BadFormat: return fmt::format("BadFormat({})", q(text_));
        case Kind::Damaged: return fmt::format("Damaged({})", q(text_));
        case Kind::ChunkDamaged: return fmt::format("ChunkDamaged({})", q(text_));
        case Kind::NoStoreHere: return fmt::format("NoStoreHere({})", q(text_));
        // The category goes with the number because a value means something only within its
        // category: value 2 in the system category begins Io(system 2: and then the quoted text.
        case Kind::Io:
            return fmt::format("Io({} {}: {})", io_.category().name(), io_.value(), q(io_.message()));
        // The extended code appears only here; message() gives the database's text alone.
        case Kind::Db: return fmt::format("Db({} {})", db_.extended_code, q(db_.text));
    }
    return {};
}

// Reads only the fields that belong to the kind, so one left unset shows as 0 or empty in the
// sentence. Entries print as counted, from 0: the pack's first chunk is "chunk 0".
std::string PackError::message() const {
    switch (kind) {
        case Kind::TooShort: return "the pack is too short to hold an index length";
        case Kind::IndexTooLong:
            return fmt::format("the pack index is {} bytes, which is longer than the pack",
                               index_length);
        case Kind::BadIndex: return fmt::format("the pack index could not be read: {}", reader_error);
        case Kind::Empty: return "the pack holds no chunks";
        case Kind::BadHash:
            return fmt::format("chunk {} has a hash that is not 64 hex characters", entry);
        case Kind::ImplausibleLength:
            return fmt::format("chunk {} claims to be {} bytes, which is not a plausible chunk", entry,
                               length);
        // Entry 1 with offset 120 and expected 100 reads "chunk 1 starts at 120 where 100 was
        // expected", which shows a gap; an offset below the expected one shows an overlap or a
        // wrong order.
        case Kind::NotContiguous:
            return fmt::format(
                "chunk {} starts at {} where {} was expected: chunks must be contiguous and in order",
                entry, offset, expected);
        case Kind::LengthMismatch:
            return fmt::format("the index accounts for {} bytes but the body holds {}", accounted,
                               held);
        // The computed hash comes first and the sent one second; both are printed without quotes
        // or change of case.
        case Kind::HashMismatch:
            return fmt::format("chunk {} hashes to {} but was sent as {}", entry, computed, sent);
    }
    return {};
}

}  // namespace ostrel
