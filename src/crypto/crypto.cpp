/*
 * Wraps OpenSSL for SHA-256 and random bytes, and converts bytes to and from hex. A digest is made
 * in one call, through a context kept per thread, or piece by piece through Sha256, which owns its
 * context; both use one digest object fetched on first use. A failing OpenSSL call ends the
 * program, so callers get no error to handle.
 */
#include "crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace ostrel::crypto {

namespace {
[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "fatal: %s\n", what);
    std::abort();
}

// Fetched once: a digest named at each use is looked up again each time, under a lock.
const EVP_MD* sha256_md() {
    // A function-local static is initialised once, even when threads race to it.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) fatal("SHA-256 is not available");
    return md;
}

// One context per thread for one-shot digests, so hashing many small chunks costs no
// allocation per chunk.
struct ThreadContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~ThreadContext() { EVP_MD_CTX_free(ctx); }
};
}  // namespace

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (state_->ctx == nullptr || EVP_DigestInit_ex2(state_->ctx, sha256_md(), nullptr) != 1)
        fatal("SHA-256 could not be started");
}
Sha256::~Sha256() = default;
// A moved-from object has a null state_, so it may only be destroyed or assigned to.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) fatal("SHA-256 failed");
}

// Closes the digest: nothing here starts the context again, so call it once, with no update()
// after it.
Digest Sha256::finish() {
    Digest d{};
    unsigned len = 0;
    if (EVP_DigestFinal_ex(state_->ctx, d.data(), &len) != 1 || len != d.size())
        fatal("SHA-256 failed");
    return d;
}

Digest sha256(std::string_view bytes) {
    Digest d{};
    unsigned len = 0;
    thread_local ThreadContext t;
    // Starting the digest anew on each call clears what the thread's last one left in the context.
    if (t.ctx == nullptr || EVP_DigestInit_ex2(t.ctx, sha256_md(), nullptr) != 1 ||
        EVP_DigestUpdate(t.ctx, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(t.ctx, d.data(), &len) != 1 || len != d.size())
        fatal("SHA-256 failed");
    return d;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

static constexpr char kHex[] = "0123456789abcdef";

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out(bytes.size() * 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        // 0xa7 gives 10 and 7, and so "a7".
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 15];
    }
    return out;
}

// Writes no terminating zero.
void to_hex_into(const Digest& d, char* out) {
    for (size_t i = 0; i < d.size(); ++i) {
        out[2 * i] = kHex[d[i] >> 4];
        out[2 * i + 1] = kHex[d[i] & 15];
    }
}

namespace {
// The value of each hex digit, either case; 0xff for every other byte.
constexpr std::array<std::uint8_t, 256> kNibble = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(0xff);
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::uint8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::uint8_t>(c - 'A' + 10);
    return t;
}();
}  // namespace

std::optional<Digest> digest_from_hex(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    Digest d{};
    std::uint8_t bad = 0;
    for (size_t i = 0; i < d.size(); ++i) {
        std::uint8_t hi = kNibble[static_cast<unsigned char>(text[2 * i])];
        std::uint8_t lo = kNibble[static_cast<unsigned char>(text[2 * i + 1])];
        // A digit's value fits in the low 4 bits, while 0xff sets the high ones too. For "g1", hi
        // is 0xff and bad becomes 0xf0. The mark is gathered over the whole text and tested once
        // at the end.
        bad |= (hi | lo) & 0xf0;
        d[i] = static_cast<std::uint8_t>(hi << 4 | (lo & 0x0f));
    }
    if (bad != 0) return std::nullopt;
    return d;
}

// Accepts the same texts as digest_from_hex(), without building the bytes.
bool is_hex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

void random_bytes(std::span<std::uint8_t> out) {
    // An empty span may have a null data(), and there is nothing to draw.
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        fatal("the system's random numbers could not be drawn");
}

std::string random_hex(std::size_t bytes) {
    std::vector<std::uint8_t> buf(bytes);
    random_bytes(buf);
    return to_hex(buf);
}

std::string new_id() { return random_hex(16); }

}  // namespace ostrel::crypto
