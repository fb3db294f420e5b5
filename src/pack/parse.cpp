/*
 * Judges the bytes of an uploaded pack: first the 8-byte head, then the index, then the total
 * length, then every chunk's hash, and the first check that fails gives the answer. The index text
 * goes to a strict fast reader, and when that gives none it is read again from its start by
 * json::read, whose error is the one reported. parse_pack runs all of it over a body held in
 * memory, while PackIntake calls the same helpers as pieces arrive. Nothing here keeps state
 * between calls.
 */
#include <cstring>
#include <optional>

#include "crypto/crypto.h"
#include "pack/check.h"
#include "pack/pack.h"

namespace ostrel {

namespace {

// The index as clients write it: entries with their members in declared order, hashes of 64
// hex digits, plain whole numbers, JSON white space anywhere between tokens. Anything else,
// valid or not, answers none and is left to the general reader, so this reader changes
// nothing but speed: what it accepts the general reader reads to the same entries.
class CommonIndexReader {
public:
    explicit CommonIndexReader(std::string_view text) : t_(text) {}

    std::optional<std::vector<PackEntry>> read() {
        std::vector<PackEntry> out;
        // The shortest entry this reader accepts takes 97 characters, so this reserves enough for
        // any accepted index, and the vector never reallocates while it is filled.
        out.reserve(t_.size() / 96 + 1);
        if (!take('[')) return std::nullopt;
        // An empty array is a successful read of no entries, not none; read_pack_index then
        // answers Empty.
        if (take(']')) return end(std::move(out));
        // After a comma another entry must follow, so a trailing comma fails at the next '{' and
        // goes to the general reader.
        do {
            PackEntry& e = out.emplace_back();
            if (!take('{') || !key("\"hash\"") || !hash(e.hash) || !take(',') ||
                !key("\"offset\"") || !number(e.offset) || !take(',') ||
                !key("\"length\"") || !number(e.length) || !take('}'))
                return std::nullopt;
        } while (take(','));
        if (!take(']')) return std::nullopt;
        return end(std::move(out));
    }

private:
    void space() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\t' || t_[i_] == '\r'))
            ++i_;
    }
    // On a mismatch only white space has been passed, so the caller can try another character at
    // the same place, as read() does with ',' and then ']'.
    bool take(char c) {
        space();
        if (i_ < t_.size() && t_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    // The name is compared as raw text, quotes included, so one spelled with escapes is left to
    // the general reader.
    bool key(std::string_view quoted) {
        space();
        if (t_.substr(i_, quoted.size()) != quoted) return false;
        i_ += quoted.size();
        return take(':');
    }
    bool hash(std::string& out) {
        space();
        // 66 is the 64 digits and two quotes. The bound comes first because the closing quote is
        // read 65 characters ahead.
        if (i_ + 66 > t_.size() || t_[i_] != '"' || t_[i_ + 65] != '"') return false;
        std::string_view h = t_.substr(i_ + 1, 64);
        if (!crypto::is_hex64(h)) return false;
        out.assign(h);
        i_ += 66;
        return true;
    }
    bool number(std::uint64_t& out) {
        space();
        std::size_t start = i_;
        std::uint64_t v = 0;
        while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') {
            std::uint64_t d = static_cast<std::uint64_t>(t_[i_] - '0');
            // Refuses before the multiplication can wrap. With v at 1844674407370955161, a digit 5
            // gives exactly UINT64_MAX and passes, while a 6 lowers the bound to
            // 1844674407370955160 and is refused.
            if (v > (UINT64_MAX - d) / 10) return false;
            v = v * 10 + d;
            ++i_;
        }
        std::size_t digits = i_ - start;
        // A lone 0 passes but 07 does not, as JSON allows no leading zeros. A minus sign ends up
        // here too, with no digits read.
        if (digits == 0 || (digits > 1 && t_[start] == '0')) return false;
        // A fraction or an exponent is the general reader's business.
        if (i_ < t_.size() && (t_[i_] == '.' || t_[i_] == 'e' || t_[i_] == 'E')) return false;
        out = v;
        return true;
    }
    std::optional<std::vector<PackEntry>> end(std::vector<PackEntry> out) {
        space();
        if (i_ != t_.size()) return std::nullopt;
        return out;
    }

    std::string_view t_;
    // The next unread character; it never passes the end of the text, so substr at this position
    // cannot throw.
    std::size_t i_ = 0;
};

PackError pack_error(PackError::Kind kind) {
    PackError e;
    e.kind = kind;
    return e;
}

}  // namespace

tl::expected<PackIndex, PackError> read_pack_index(std::string_view index_text) {
    using Kind = PackError::Kind;
    tl::expected<std::vector<PackEntry>, json::ReadError> entries;
    if (auto common = CommonIndexReader(index_text).read()) {
        entries = std::move(*common);
    } else {
        entries = json::read<std::vector<PackEntry>>(index_text);
    }
    if (!entries) {
        PackError e = pack_error(Kind::BadIndex);
        e.reader_error = entries.error().text();
        return tl::unexpected(e);
    }
    if (entries->empty()) return tl::unexpected(pack_error(Kind::Empty));

    // Every structural check comes before any hashing, so a malformed later entry is what
    // the client hears about rather than a wrong hash in an earlier one.
    PackIndex index;
    // Digest i belongs to entry i; the hashing loops here and in PackIntake rely on the two lists
    // matching.
    index.digests.resize(entries->size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const PackEntry& entry = (*entries)[i];
        auto digest = crypto::digest_from_hex(entry.hash);
        if (!digest) {
            PackError e = pack_error(Kind::BadHash);
            e.entry = i;
            return tl::unexpected(e);
        }
        index.digests[i] = *digest;
        // The lower bound matters to PackIntake, whose loop ends when the bytes run out and would
        // never reach an empty last chunk. The upper bound keeps the running sum from wrapping
        // short of 2^38 entries.
        if (entry.length < 1 || entry.length > kMaxChunkBytes) {
            PackError e = pack_error(Kind::ImplausibleLength);
            e.entry = i;
            e.length = entry.length;
            return tl::unexpected(e);
        }
        // Each chunk must start where the one before it ended: lengths 10, 20 and 5 need offsets
        // 0, 10 and 30, and account for 35 bytes. Gaps, overlaps and reordered entries all fail
        // here.
        if (entry.offset != index.data_bytes) {
            PackError e = pack_error(Kind::NotContiguous);
            e.entry = i;
            e.offset = entry.offset;
            e.expected = index.data_bytes;
            return tl::unexpected(e);
        }
        index.data_bytes += entry.length;
    }
    index.entries = std::move(*entries);
    return index;
}

PackError length_mismatch(std::uint64_t accounted, std::uint64_t held) {
    PackError e = pack_error(PackError::Kind::LengthMismatch);
    e.accounted = accounted;
    e.held = held;
    return e;
}

PackError hash_mismatch(const PackIndex& index, std::size_t entry, const crypto::Digest& got) {
    PackError e = pack_error(PackError::Kind::HashMismatch);
    e.entry = entry;
    e.computed = crypto::to_hex(got);
    e.sent = index.entries[entry].hash;
    return e;
}

std::optional<PackError> read_pack_head(std::string_view body, std::uint64_t& index_length) {
    using Kind = PackError::Kind;
    if (body.size() < 8) return pack_error(Kind::TooShort);
    std::uint64_t n = 0;
    // The bytes 0,0,0,0,0,0,1,44 give 1 * 256 + 44 = 300. Without the cast, a byte of 128 or more
    // could be sign-extended and set all the higher bits.
    for (int i = 0; i < 8; ++i) n = n << 8 | static_cast<unsigned char>(body[i]);
    // Set before the bounds check, because PackIntake passes the head alone, ignores the error and
    // uses only this length.
    index_length = n;
    // The first test keeps n + 8 from wrapping: with n at UINT64_MAX the sum would be 7, and a
    // short body would seem long enough.
    if (n > UINT64_MAX - 8 || body.size() < n + 8) {
        PackError e = pack_error(Kind::IndexTooLong);
        e.index_length = n;
        return e;
    }
    return std::nullopt;
}

tl::expected<ReceivedPack, PackError> parse_pack(std::string body) {
    std::uint64_t n = 0;
    if (auto e = read_pack_head(body, n)) return tl::unexpected(*e);
    auto index = read_pack_index(std::string_view(body).substr(8, n));
    if (!index) return tl::unexpected(index.error());
    const std::size_t data_offset = static_cast<std::size_t>(n) + 8;
    const std::uint64_t held = body.size() - data_offset;
    // Must come before the hashing: with contiguous offsets and an equal total, every substr below
    // lies wholly inside the data.
    if (index->data_bytes != held) return tl::unexpected(length_mismatch(index->data_bytes, held));

    const std::string_view data = std::string_view(body).substr(data_offset);
    for (std::size_t i = 0; i < index->entries.size(); ++i) {
        const PackEntry& entry = index->entries[i];
        crypto::Digest got = crypto::sha256(data.substr(entry.offset, entry.length));
        if (got != index->digests[i]) return tl::unexpected(hash_mismatch(*index, i, got));
    }
    // An offset is handed over rather than the view, since moving a string may move its bytes and
    // leave a view dangling.
    return ReceivedPack(std::move(index->entries), std::move(body), data_offset);
}

}  // namespace ostrel
