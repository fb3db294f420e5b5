/*
 * Hashes and checks passwords with Argon2id, written as PHC strings: name, version, parameters,
 * salt and hash, each after a dollar sign. parse_phc() splits such a string and checks its syntax;
 * argon2_params() then holds the values against Argon2's limits. check_password_phc() uses both to
 * say what is wrong with a hash, and verify_password() uses both to hash a password again with the
 * stored settings and compare. hash_password() writes strings in the same form.
 */
#include "crypto/password.h"

#include <argon2.h>
#include <openssl/crypto.h>

#include <charconv>

#include "base/io_thread.h"
#include "crypto/crypto.h"

namespace ostrel::crypto {

namespace {

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for characters outside the alphabet, '=' included, so padding is refused.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64 without padding, as PHC strings write salts and hashes. Only the canonical
// form reads: the unused low bits of the last character must be zero.
std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text) {
    // A single character left over carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = b64_value(c);
        if (v < 0) return std::nullopt;
        // Bits wait in acc until there are 8. "QQ" is 16 and 16, 12 bits in all: the upper 8 make
        // 0x41 and the lower 4 stay behind.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // "QR" would also give 0x41 but leaves 0001 behind, so it is refused and a byte string has
    // just one spelling.
    if (acc != 0) return std::nullopt;
    return out;
}

std::string b64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        // Old bits are not cleared but shift out at the top; at most 12 are pending, and the mask
        // below takes 6 of them.
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kB64[(acc >> bits) & 63];
        }
    }
    // Fills up the last character with zero bits: a lone 0x41 leaves 01, which becomes 010000, and
    // the text is "QQ".
    if (bits > 0) out += kB64[(acc << (6 - bits)) & 63];
    return out;
}

bool all_of(std::string_view s, bool (*ok)(char)) {
    for (char c : s)
        if (!ok(c)) return false;
    return true;
}
bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool is_value_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '+' || c == '.' || c == '-';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits only, so a sign or a space is refused, as is 4294967296, which does not fit. Leading
// zeros pass.
std::optional<std::uint32_t> decimal_u32(std::string_view s) {
    if (s.empty() || !all_of(s, is_digit)) return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string str(std::string_view s) { return std::string(s); }

tl::unexpected<std::string> no(std::string why) { return tl::unexpected(std::move(why)); }

}  // namespace

// Checks syntax only; which values are allowed is left to argon2_params(). Version, parameters,
// salt and hash may be left out, but a lone base64 field is taken as the salt. An error is a
// clause about the string, for the caller to build into a message.
Worded<PhcString> parse_phc(std::string_view text) {
    if (text.empty() || text.front() != '$')
        return no("it does not begin with a dollar sign and the algorithm's name");
    std::vector<std::string_view> fields;
    for (std::string_view rest = text.substr(1);;) {
        auto at = rest.find('$');
        // In the last field `at` is npos, and substr() takes all that is left. A trailing '$'
        // yields an empty field, which is refused below.
        fields.push_back(rest.substr(0, at));
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 1);
    }
    for (auto f : fields)
        if (f.empty()) return no("it has an empty field between two dollar signs");

    PhcString out;
    std::size_t i = 0;
    std::string_view id = fields[i++];
    if (id.size() > 32 || !all_of(id, is_name_char))
        return no("its algorithm's name may hold only a-z, 0-9 and -, at most 32 of them");
    out.id = id;

    // i moves on only past a field that was recognised, so without a version the same field goes
    // to the next test.
    if (i < fields.size() && fields[i].starts_with("v=")) {
        auto v = decimal_u32(fields[i].substr(2));
        if (!v) return no("its version " + str(fields[i].substr(2)) + " is not a whole number");
        out.version = *v;
        ++i;
    }
    // Unpadded base64 has no '=', so that sign tells a parameter list from a salt.
    if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
        std::string_view list = fields[i++];
        for (;;) {
            auto comma = list.find(',');
            std::string_view pair = list.substr(0, comma);
            // Splits at the first '='; a second one lands in the value, where is_value_char()
            // refuses it. A trailing comma leaves an empty pair, refused for having no '='.
            auto eq = pair.find('=');
            if (eq == std::string_view::npos)
                return no("its parameter " + str(pair) + " has no value; parameters are written name=value");
            std::string_view name = pair.substr(0, eq);
            std::string_view value = pair.substr(eq + 1);
            if (name.empty() || name.size() > 32 || !all_of(name, is_name_char))
                return no("its parameter name " + str(name) +
                                  " may hold only a-z, 0-9 and -, at most 32 of them");
            if (value.empty() || value.size() > 64 || !all_of(value, is_value_char))
                return no("the value of its parameter " + str(name) +
                                  " may hold only letters, digits, /, +, . and -, 1 to 64 of them");
            for (const auto& [seen, _] : out.params)
                if (seen == name) return no("its parameter " + str(name) + " is given twice");
            out.params.emplace_back(name, value);
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    if (i < fields.size()) {
        auto salt = b64_decode(fields[i++]);
        if (!salt) return no("its salt is not unpadded base64");
        out.salt = std::move(*salt);
    }
    if (i < fields.size()) {
        auto hash = b64_decode(fields[i++]);
        if (!hash) return no("its hash is not unpadded base64");
        out.hash = std::move(*hash);
    }
    if (i < fields.size()) return no("it goes on after its hash");
    return out;
}

// Takes m, t and p in any order, but needs all three. A missing salt or hash is no error here;
// those present must have Argon2's least length.
Worded<Argon2Params> argon2_params(const PhcString& phc) {
    std::optional<std::uint32_t> m, t, p;
    for (const auto& [name, value] : phc.params) {
        std::optional<std::uint32_t>* slot = name == "m" ? &m : name == "t" ? &t : name == "p" ? &p : nullptr;
        if (!slot) return no(name + " is not a parameter of Argon2 (m, t and p are)");
        *slot = decimal_u32(value);
        if (!*slot) return no(name + "=" + value + " is not a whole number that Argon2 takes");
    }
    if (!m) return no("m, the memory cost, is missing");
    if (!t) return no("t, the number of passes, is missing");
    if (!p) return no("p, the number of lanes, is missing");
    if (*t < ARGON2_MIN_TIME) return no("t=0 is less than the one pass Argon2 needs");
    if (*p < ARGON2_MIN_LANES || *p > ARGON2_MAX_LANES)
        return no("p=" + std::to_string(*p) + " is not from 1 to 16777215 lanes");
    // Argon2 needs 2 blocks of 1 KiB in each of a lane's 4 slices, so p=4 asks for m=32 or more.
    // The product is taken in 64 bits so that it cannot wrap.
    if (static_cast<std::uint64_t>(*m) < std::uint64_t{2} * ARGON2_SYNC_POINTS * *p)
        return no("m=" + std::to_string(*m) + " is less than the 8 KiB per lane that Argon2 needs");
    std::uint32_t version = phc.version.value_or(ARGON2_VERSION_13);
    if (version != ARGON2_VERSION_10 && version != ARGON2_VERSION_13)
        return no("version " + std::to_string(version) + " is not one of Argon2's (16 or 19)");
    if (phc.salt && phc.salt->size() < ARGON2_MIN_SALT_LENGTH)
        return no("a salt of " + std::to_string(phc.salt->size()) +
                          " bytes is shorter than the 8 that Argon2 needs");
    if (phc.hash && phc.hash->size() < ARGON2_MIN_OUTLEN)
        return no("a hash of " + std::to_string(phc.hash->size()) +
                          " bytes is shorter than the 4 that Argon2 makes");
    return Argon2Params{*m, *t, *p, version};
}

// Has three outcomes: an error when the hash cannot be used, an empty optional when there is
// nothing to say, and a text in the optional when the hash is accepted but its cost is low. Errors
// begin with "is" or "has", to follow a subject that the caller supplies.
Worded<std::optional<std::string>> check_password_phc(std::string_view phc) {
    // Comes before parsing, which would give a misleading reason: in "$2y$10$..." the "10" would
    // be read as a salt and fail as base64.
    if (phc.size() > 1 && phc.starts_with("$2"))
        return no(
            "is a bcrypt hash, which is what PHP writes with PASSWORD_DEFAULT or PASSWORD_BCRYPT.  "
            "Write it with password_hash($password, PASSWORD_ARGON2ID).");
    auto parsed = parse_phc(phc);
    if (!parsed)
        return no("is not a password hash this store can read (" + parsed.error() +
                          ").  Write it with PHP's password_hash($password, PASSWORD_ARGON2ID), or the "
                          "hash-password subcommand.");
    if (parsed->id != "argon2id")
        return no("is an " + parsed->id + " hash.  Only argon2id is accepted - PHP's PASSWORD_ARGON2ID.");
    if (!parsed->salt || !parsed->hash) return no("is missing its salt or its hash");
    auto params = argon2_params(*parsed);
    if (!params) return no("has parameters that cannot be used (" + params.error() + ")");
    // One low value is enough: m=19456,t=1 gets the remark and m=19456,t=2 does not.
    if (params->m_cost < 19456 || params->t_cost < 2)
        return std::optional<std::string>("a password hash uses " + std::to_string(params->m_cost) + "KB and " +
                                          std::to_string(params->t_cost) +
                                          " pass(es), which is cheaper to attack than it should be.  PHP's "
                                          "defaults, and hash-password's, are " +
                                          std::to_string(kPasswordMemoryKib) + "KB and " +
                                          std::to_string(kPasswordPasses) + ".");
    return std::optional<std::string>();
}

// The salt is drawn for each call, so hashing one password twice gives two different strings.
// Argon2 is slow and takes much memory by design, so this must run off the I/O threads.
Worded<std::string> hash_password(std::string_view password) {
    OSTREL_ASSERT_NOT_IO_THREAD("a password hash");
    std::array<std::uint8_t, 16> salt{};
    random_bytes(salt);
    std::array<std::uint8_t, 32> hash{};
    int rc = argon2_hash(kPasswordPasses, kPasswordMemoryKib, 1, password.data(), password.size(), salt.data(),
                         salt.size(), hash.data(), hash.size(), nullptr, 0, Argon2_id, ARGON2_VERSION_13);
    if (rc != ARGON2_OK) return tl::unexpected(std::string(argon2_error_message(rc)));
    // v=19 and p=1 must match the version and lane count passed to argon2_hash(), or verification
    // would compute another hash. The 16 bytes of salt become 22 characters, the 32 of hash 43.
    return "$argon2id$v=19$m=" + std::to_string(kPasswordMemoryKib) + ",t=" + std::to_string(kPasswordPasses) +
           ",p=1$" + b64_encode(salt) + "$" + b64_encode(hash);
}

// No value means that no comparison was made: the string could not be read or used, or hashing
// failed. False means that the password does not match.
std::optional<bool> verify_password(std::string_view phc, std::string_view password) {
    OSTREL_ASSERT_NOT_IO_THREAD("a password hash");
    auto parsed = parse_phc(phc);
    if (!parsed || parsed->id != "argon2id" || !parsed->salt || !parsed->hash) return std::nullopt;
    auto params = argon2_params(*parsed);
    if (!params) return std::nullopt;
    const auto& want = *parsed->hash;
    // The output length enters into Argon2's computation, so the new hash must be made at the
    // stored one's length, not cut to it.
    std::vector<std::uint8_t> got(want.size());
    int rc = argon2_hash(params->t_cost, params->m_cost, params->lanes, password.data(), password.size(),
                         parsed->salt->data(), parsed->salt->size(), got.data(), got.size(), nullptr, 0,
                         Argon2_id, params->version);
    if (rc != ARGON2_OK) return std::nullopt;
    // Takes the same time wherever the bytes differ, which memcmp() does not promise.
    return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace ostrel::crypto
