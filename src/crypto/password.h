#pragma once
// Argon2id password hashes kept as PHC strings
// ("$argon2id$v=19$m=65536,t=4,p=1$<salt>$<hash>", salt and hash in unpadded base64).
// The PHC reader and its messages are our own; the hashing is libargon2's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/error.h"

namespace ostrel::crypto {

// The fields of a PHC string as written: "$id[$v=version][$name=value,...][$salt[$hash]]".
struct PhcString {
    std::string id;
    std::optional<std::uint32_t> version;
    std::vector<std::pair<std::string, std::string>> params;  // in the order written
    std::optional<std::vector<std::uint8_t>> salt;            // decoded
    std::optional<std::vector<std::uint8_t>> hash;            // decoded
};

// Reads the text (as it stands, not trimmed) as a PHC string, or says why it is not one.
[[nodiscard]] Worded<PhcString> parse_phc(std::string_view text);

struct Argon2Params {
    std::uint32_t m_cost = 0;   // KiB
    std::uint32_t t_cost = 0;   // passes
    std::uint32_t lanes = 0;
    std::uint32_t version = 0;  // 0x10 or 0x13
};

// The Argon2 parameters a PHC string asks for (m, t and p, each once; the version 16 or 19,
// 19 when left out; a salt of at least 8 bytes and a hash of 4 to 64 bytes), or why they
// cannot be used.
[[nodiscard]] Worded<Argon2Params> argon2_params(const PhcString& phc);

// Whether a stored password hash can be used. The error texts begin with a verb, so that a
// caller can put the thing's name in front ("the password for bob in accounts.json is ...").
// An accepted hash that is cheaper to attack than it should be comes with the warning text to
// log; any other accepted hash with none.
[[nodiscard]] Worded<std::optional<std::string>> check_password_phc(std::string_view phc);

// The parameters of a new hash: Argon2id, version 19, 64 MiB, 4 passes, 1 lane, 32 bytes.
inline constexpr std::uint32_t kPasswordMemoryKib = 65536;
inline constexpr std::uint32_t kPasswordPasses = 4;

// A new PHC string for the password, with a fresh 16-byte salt; or the hash library's
// description of its failure.
[[nodiscard]] Worded<std::string> hash_password(std::string_view password);

// Whether the password matches the hash, worked out with the algorithm, version and
// parameters the PHC string names; none when the PHC string does not read or cannot be used.
[[nodiscard]] std::optional<bool> verify_password(std::string_view phc, std::string_view password);

}  // namespace ostrel::crypto
