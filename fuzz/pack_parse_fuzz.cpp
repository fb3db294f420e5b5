// parse_pack over any bytes. A pack it accepts must hold what it claims: every chunk lies in
// the body after the index, hashes to its name, and no two chunks share a byte. A pack built
// right (chunks from the input, the index written by the JSON writer) must be accepted as built.
// The same body taken in piece by piece (PackIntake) is answered as the whole of it is.
//
// Input: one byte of mode, then either the body itself (mode even, the rest of the mode the
// size of the pieces) or the pieces that become chunks, plus the ways of writing the index
// (mode odd).

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "fuzz.h"
#include "json/json.h"
#include "pack/pack.h"
#include "store/store.h"

namespace {

using ostrel::PackEntry;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void check_accepted(const std::string& body, const ostrel::ReceivedPack& pack) {
    FUZZ_CHECK(body.size() >= 8, "an accepted body holds its index length");
    std::uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n = n << 8 | static_cast<unsigned char>(body[i]);
    FUZZ_CHECK(n <= body.size() - 8, "the index lies inside the body");
    const std::string_view data = pack.data();
    FUZZ_CHECK(data.size() == body.size() - 8 - n, "the chunk bytes are what follows the index");
    FUZZ_CHECK(data == std::string_view(body).substr(8 + n), "the chunk bytes are the body's own");
    FUZZ_CHECK(!pack.entries().empty(), "an accepted pack has chunks");

    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    for (const PackEntry& e : pack.entries()) {
        FUZZ_CHECK(e.length >= 1 && e.length <= ostrel::kMaxChunkBytes, "a chunk's length is plausible");
        FUZZ_CHECK(e.offset <= data.size() && e.length <= data.size() - e.offset, "a chunk lies inside the body");
        FUZZ_CHECK(ostrel::crypto::sha256_hex(data.substr(e.offset, e.length)) == lower(e.hash),
                   "a chunk hashes to its name");
        spans.emplace_back(e.offset, e.length);
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i)
        FUZZ_CHECK(spans[i - 1].first + spans[i - 1].second <= spans[i].first, "no two chunks overlap");
}

std::string with_length(const std::string& index) {
    std::string body(8, '\0');
    std::uint64_t n = index.size();
    for (int i = 7; i >= 0; --i, n >>= 8) body[i] = static_cast<char>(n & 0xff);
    return body + index;
}

// A pack made right from the input's pieces; its index is written in one of the spellings a
// client may use (compact or indented, upper or lower case hex, members in another order).
void built(ostrel::fuzz::Pieces& in) {
    const std::uint8_t style = in.byte();
    std::vector<PackEntry> entries;
    std::string data;
    while (!in.empty() && entries.size() < 64) {
        std::string_view chunk = in.piece();
        if (chunk.empty()) continue;
        PackEntry e;
        e.hash = ostrel::crypto::sha256_hex(chunk);
        if (style & 1) std::transform(e.hash.begin(), e.hash.end(), e.hash.begin(), ::toupper);
        e.offset = data.size();
        e.length = chunk.size();
        data += chunk;
        entries.push_back(std::move(e));
    }
    if (entries.empty()) return;
    std::string index;
    if (style & 4) {
        // Members in another order, which only the general reader takes.
        index = "[";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i) index += ',';
            index += "{\"length\":" + std::to_string(entries[i].length) + ",\"offset\":" +
                     std::to_string(entries[i].offset) + ",\"hash\":\"" + entries[i].hash + "\"}";
        }
        index += "]";
    } else {
        index = (style & 2) ? ostrel::json::write_pretty(entries) : ostrel::json::write(entries);
    }
    std::string body = with_length(index) + data;
    auto pack = ostrel::parse_pack(body);
    FUZZ_CHECK(pack.has_value(), "a pack built right is accepted");
    check_accepted(body, *pack);
    FUZZ_CHECK(pack->entries().size() == entries.size(), "every chunk built is read");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        FUZZ_CHECK(pack->entries()[i].hash == entries[i].hash && pack->entries()[i].offset == entries[i].offset &&
                       pack->entries()[i].length == entries[i].length,
                   "each chunk reads as built");
    }
}

// One account in a folder of its own for the run, where PackIntake writes its `.part` files;
// the folder goes at the run's end.
struct IntakeAccount {
    std::filesystem::path folder;
    std::unique_ptr<ostrel::ChunkStore> root;
    std::shared_ptr<ostrel::AccountStore> account;

    IntakeAccount() {
        std::string made = (std::filesystem::temp_directory_path() / "pack-fuzz-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(made.data()) != nullptr, "a folder for the account is made");
        folder = made;
        root = std::make_unique<ostrel::ChunkStore>(folder, false);
        auto opened = root->open_account("fuzz");
        FUZZ_CHECK(opened.has_value(), "the account opens");
        account = *opened;
    }
    ~IntakeAccount() {
        account.reset();
        root.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

void taken_in_pieces(const std::string& body, std::size_t piece,
                     const tl::expected<ostrel::ReceivedPack, ostrel::PackError>& whole) {
    static IntakeAccount a;
    ostrel::PackIntake intake(a.account);
    for (std::size_t at = 0; at < body.size(); at += piece) intake.take(std::string_view(body).substr(at, piece));
    auto fault = intake.finish();
    FUZZ_CHECK(fault.has_value() != whole.has_value(), "a body in pieces is refused as the whole of it is");
    if (fault) {
        FUZZ_CHECK(fault->message() == whole.error().message(), "a body in pieces is refused for the same fault");
    } else {
        FUZZ_CHECK(intake.entries().size() == whole->entries().size(), "a body in pieces holds the same chunks");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ostrel::fuzz::Pieces in(data, size);
    const std::uint8_t mode = in.byte();
    if (mode & 1) {
        built(in);
        return 0;
    }
    std::string body(in.rest());
    auto pack = ostrel::parse_pack(body);
    if (pack) check_accepted(body, *pack);
    else FUZZ_CHECK(!pack.error().message().empty(), "a refusal says why");
    taken_in_pieces(body, std::size_t{1} << ((mode >> 1) % 16), pack);
    return 0;
}
