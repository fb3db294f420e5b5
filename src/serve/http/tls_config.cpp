// The TLS configuration from PEM texts: the chain in file order, one private key, TLS 1.2
// at least, and ALPN choosing "h2" before "http/1.1".

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <optional>
#include <vector>

#include "serve/http/tls_config.h"
#include "tls/tls.h"

namespace ostrel::http {

namespace {

// Order matters: SSL_OP_CIPHER_SERVER_PREFERENCE, set in from_pem, makes this order win over the
// client's. Each cipher has an ECDSA and an RSA name, so either kind of certificate finds a suite.
// TLS 1.3 suites are not governed by this list.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// "h2" when the client offers it, else "http/1.1"; neither offered: no protocol chosen.
int choose_protocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned int inlen, void*) {
    // The outer loop runs over the server's names, so the client's own order does not count.
    for (std::string_view want : {"h2", "http/1.1"}) {
        // The client's list is names, each behind a length byte: 2 "h2" 8 "http/1.1" is 12 bytes,
        // and i goes 0, 3, 12.
        for (unsigned i = 0; i < inlen;) {
            unsigned len = in[i];
            // A length that runs past the end stops the scan before memcmp could read beyond the
            // list; a name ending exactly at inlen still passes.
            if (i + 1 + len > inlen) break;
            if (len == want.size() && std::memcmp(in + i + 1, want.data(), len) == 0) {
                *out = in + i + 1;
                *outlen = static_cast<unsigned char>(len);
                return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + len;
        }
    }
    // The handshake goes on without ALPN rather than failing.
    return SSL_TLSEXT_ERR_NOACK;
}

std::string ssl_error_text(std::string_view fallback) {
    // Takes the oldest error of this thread's OpenSSL queue and drops the rest, so that a later
    // failure does not report a stale one.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// The PEM blocks of a text, in order; none when it is not PEM throughout.
std::optional<std::vector<tls::PemBlock>> pem_blocks(std::string_view text) {
    std::vector<tls::PemBlock> blocks;
    auto read = tls::scan_pem(text, [&](tls::PemBlock& b) {
        blocks.push_back(std::move(b));
        return false;
    });
    if (!read) return std::nullopt;
    return blocks;
}

}  // namespace

Result<std::shared_ptr<TlsConfig>> TlsConfig::from_pem(std::string_view cert_pem, std::string_view key_pem) {
    auto certs = pem_blocks(cert_pem);
    if (!certs) return fail("the certificate file is not PEM text");
    std::vector<std::unique_ptr<X509, decltype(&X509_free)>> chain;
    for (const auto& b : *certs) {
        // Blocks with other labels are skipped, so a key kept beside the chain does no harm here.
        if (b.label != "CERTIFICATE" && b.label != "X509 CERTIFICATE") continue;
        // d2i_X509 moves the pointer it is given, hence a separate variable.
        auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(b.der.size()));
        if (!x) return fail("a certificate could not be read: " + ssl_error_text("malformed certificate"));
        chain.emplace_back(x, &X509_free);
    }
    if (chain.empty()) return fail("the certificate file holds no certificate");

    auto keys = pem_blocks(key_pem);
    const tls::PemBlock* key_block = nullptr;
    int key_count = 0;
    if (keys)
        for (const auto& b : *keys)
            if (b.label.size() >= 11 && b.label.ends_with("PRIVATE KEY")) {
                ++key_count;
                // Points into `keys`, which must stay alive and unchanged until the key is
                // decoded.
                key_block = &b;
            }
    // Two keys are refused rather than the first one taken.
    if (!keys || key_count != 1) return fail("private key format not supported");
    auto* kp = reinterpret_cast<const unsigned char*>(key_block->der.data());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(key_block->der.size())), &EVP_PKEY_free);
    // Trying the key formats can leave errors queued even on success; cleared so that later
    // messages name their own failure.
    ERR_clear_error();
    if (!key) return fail("private key format not supported");

    auto ctx = std::make_shared<detail::asio::ssl::context>(detail::asio::ssl::context::tls_server);
    SSL_CTX* c = ctx->native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    // TLS 1.2 offers forward-secret AEAD suites only; TLS 1.3 has no other kind.
    if (SSL_CTX_set_cipher_list(c, kTls12Suites) != 1)
        return fail("the TLS 1.2 cipher suites cannot be set: " + ssl_error_text("refused"));
    // The server's own certificate must come first in the file; those after it are sent as its
    // chain.
    if (SSL_CTX_use_certificate(c, chain.front().get()) != 1)
        return fail("the certificate cannot be served: " + ssl_error_text("refused"));
    // The add1 call takes its own reference, so `chain` can still free its certificates on return.
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (SSL_CTX_add1_chain_cert(c, chain[i].get()) != 1)
            return fail("the certificate chain cannot be served: " + ssl_error_text("refused"));
    // The key goes in after the certificate, so that the two can be compared.
    if (SSL_CTX_use_PrivateKey(c, key.get()) != 1 || SSL_CTX_check_private_key(c) != 1)
        return fail("the private key does not belong to the certificate: " + ssl_error_text("mismatch"));
    SSL_CTX_set_alpn_select_cb(c, &choose_protocol, nullptr);
    return std::shared_ptr<TlsConfig>(std::make_shared<detail::TlsConfigImpl>(std::move(ctx)));
}

}  // namespace ostrel::http
