#pragma once
// The certificate the store serves when the operator names none: a self-signed ECDSA P-256
// pair kept with the data under <root>/tls, the names it is made for, and the fingerprint a
// computer is asked to confirm. An existing pair is never replaced behind the operator's
// back: computers already trust it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "text/socket_addr.h"

namespace ostrel::tls {

namespace fs = std::filesystem;

// The certificate and key the store serves.
struct TlsFiles {
    fs::path certificate;
    fs::path key;
    bool own = false;   // the store's own pair under <root>/tls
    bool made = false;  // made by this call rather than reused
};

// A certificate file with its key file.
struct PairPaths {
    fs::path certificate;
    fs::path key;
};

// Sets up the TLS library's default provider for the whole process; calling it again does
// nothing.
void install_crypto_provider();

// <root>/tls/certificate.pem and <root>/tls/key.pem.
[[nodiscard]] PairPaths own_certificate_paths(const fs::path& root);

// "localhost", "127.0.0.1", "::1", the machine's names from COMPUTERNAME and HOSTNAME, and
// the listen address when it is neither unspecified nor loopback; no repeats.
[[nodiscard]] std::vector<std::string> machine_names(const text::SocketAddr& listen);
// machine_names, then the host of the store's public address when it is set and new.
[[nodiscard]] std::vector<std::string> certificate_names(const text::SocketAddr& listen,
                                                         std::optional<std::string_view> address);
// The host part of an address text: "[v6]" kept with its brackets, "host:digits" without the
// port, anything else whole (trimmed).
[[nodiscard]] std::string host_of_address(std::string_view address);

// Reuses the pair under <root>/tls, or makes one for `names` when there is no certificate.
[[nodiscard]] Result<TlsFiles> make_own_certificate(const fs::path& root,
                                                    const std::vector<std::string>& names);

struct Remade {
    TlsFiles files;
    std::optional<PairPaths> kept;  // where the old pair went; none when there was none
};
// Moves the current pair aside as certificate.<stamp>.pem and key.<stamp>.pem (the stamp
// "YYYYMMDD-HHMMSS" in UTC from `clock`) and makes a new one.
[[nodiscard]] Result<Remade> remake_own_certificate(const fs::path& root,
                                                    const std::vector<std::string>& names,
                                                    const Clock& clock = SystemClock::instance());

// Writes `bytes` as `path` with its extension replaced by "partial", flushed, then renamed
// over `path`. `mode` is that of a newly made file (0600 for a key).
[[nodiscard]] Result<void> write_file_via_partial(const fs::path& path, std::string_view bytes,
                                                  unsigned mode = 0644);

// One block of a PEM text: its label ("CERTIFICATE", "PRIVATE KEY", ...) and its bytes.
struct PemBlock {
    std::string label;
    std::string der;
};
// Reads the PEM blocks of a text in order, handing each to `each` until it answers true (the
// answer is then true); false at the end of the text; an error when the text stops being PEM
// before that.
[[nodiscard]] Result<bool> scan_pem(std::string_view text, const std::function<bool(PemBlock&)>& each);

// The fingerprint of the first certificate in a PEM file: "AB:CD:..." (32 upper-case pairs).
[[nodiscard]] Result<std::string> certificate_fingerprint(const fs::path& path);
// SHA-256 of the DER bytes as 32 upper-case hex pairs joined by ":".
[[nodiscard]] std::string der_fingerprint(std::string_view der);

// The end of validity of the first certificate in a PEM file, in seconds since 1970; none
// when the file cannot be read or the date cannot be found.
[[nodiscard]] std::optional<std::int64_t> certificate_expiry(const fs::path& path);
// The end of validity read from one certificate's DER bytes; none when it cannot be found.
[[nodiscard]] std::optional<std::int64_t> certificate_not_after(std::string_view der);

}  // namespace ostrel::tls
