/*
 * Makes a self-signed certificate with a new P-256 key and writes both as PEM, and reads a
 * certificate file back to give its fingerprint. Each OpenSSL object and file sits in a unique_ptr
 * with its own deleter, so a throw part way still frees what was made.
 */
#include "support/certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace ostrel::test {

namespace {

// unique_ptr calls this only for a non-null pointer, so fclose() never gets null.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_file(const std::filesystem::path& path, const char* mode) {
    File f(std::fopen(path.c_str(), mode));
    if (!f) throw std::runtime_error("cannot open " + path.string());
    return f;
}

}  // namespace

void make_certificate_pair(const std::filesystem::path& cert, const std::filesystem::path& key, int days) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), &X509_free);
    if (!pkey || !x509) throw std::runtime_error("OpenSSL could not make a key and certificate");
    // Points into the certificate, which owns it: entries added here change the subject directly,
    // and it must not be freed.
    X509_NAME* name = X509_get_subject_name(x509.get());
    // The chain stops at the first failure, and its order matters: the issuer is copied from the
    // name, so CN goes in first, and the signature covers all that was set before it. X509_sign
    // answers the signature's size, hence > 0.
    bool made = X509_set_version(x509.get(), X509_VERSION_3) == 1 &&
                ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1) == 1 &&
                X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0) != nullptr &&
                X509_gmtime_adj(X509_getm_notAfter(x509.get()), static_cast<long>(days) * 86'400) != nullptr &&
                X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"),
                                           -1, -1, 0) == 1 &&
                X509_set_issuer_name(x509.get(), name) == 1 && X509_set_pubkey(x509.get(), pkey.get()) == 1 &&
                X509_sign(x509.get(), pkey.get(), EVP_sha256()) > 0;
    if (!made) throw std::runtime_error("OpenSSL could not sign the test certificate");
    // Opening with "wb" empties an existing file, so it waits until signing has succeeded.
    File k = open_file(key, "wb");
    File c = open_file(cert, "wb");
    if (PEM_write_PrivateKey(k.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_X509(c.get(), x509.get()) != 1)
        throw std::runtime_error("OpenSSL could not write the test pair as PEM");
}

std::string certificate_file_fingerprint(const std::filesystem::path& cert) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(cert.c_str(), "rb"));
    if (!f) return "";
    std::unique_ptr<X509, decltype(&X509_free)> x509(PEM_read_X509(f.get(), nullptr, nullptr, nullptr), &X509_free);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!x509 || X509_digest(x509.get(), EVP_sha256(), md, &len) != 1) return "";
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Each byte gives two digits, the high half first, so 32 bytes make 64 digits and 31 colons.
    for (unsigned int i = 0; i < len; ++i) {
        if (i) out += ':';
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0xF];
    }
    return out;
}

}  // namespace ostrel::test
