#pragma once
// Certificates the tests make for themselves through OpenSSL's library: a self-signed P-256
// pair valid from now for a number of days, and the SHA-256 fingerprint of a certificate
// file's DER bytes, computed apart from the store's own reading of PEM.

#include <filesystem>
#include <string>

namespace ostrel::test {

// Writes a self-signed pair (CN "test", the key as PKCS#8 PEM) valid from now for `days`.
// Throws when OpenSSL or the files refuse.
void make_certificate_pair(const std::filesystem::path& cert, const std::filesystem::path& key, int days = 30);

// The SHA-256 of the first certificate's DER bytes, as "AB:CD:..."; empty when none reads.
[[nodiscard]] std::string certificate_file_fingerprint(const std::filesystem::path& cert);

}  // namespace ostrel::test
