#pragma once
// SHA-256, hex, random bytes and identifiers.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::crypto {

using Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Digest sha256(std::string_view bytes);
// Lower-case hex SHA-256 of the bytes.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// Streaming SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    void update(std::string_view bytes);
    [[nodiscard]] Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Bytes as lower-case hexadecimal text, two digits per byte, high half first.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] inline std::string to_hex(const Digest& d) { return to_hex(std::span(d)); }
// Writes the 64 hex digits of `d` into `out` (which must hold 64 chars).
void to_hex_into(const Digest& d, char* out);
// Whether `text` is exactly 64 hex digits (either case).
[[nodiscard]] bool is_hex64(std::string_view text);
// The 32 bytes that 64 hex digits (either case) stand for; none for any other text.
[[nodiscard]] std::optional<Digest> digest_from_hex(std::string_view text);

// Bytes from the operating system's random source (through OpenSSL's DRBG seeded by it).
// Aborts the program if no randomness can be had: nothing safe can go on without it.
void random_bytes(std::span<std::uint8_t> out);
[[nodiscard]] std::string random_hex(std::size_t bytes);

// A fresh identifier: 32 lower-case hex characters from 16 random bytes, unique per call.
// Identifiers name things and never serve as secrets.
[[nodiscard]] std::string new_id();

}  // namespace ostrel::crypto
