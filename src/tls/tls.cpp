/*
 * Makes, keeps and reads the store's self-signed certificate. make_own_certificate looks for the
 * pair on disk, has generate build a new one in memory when it may, and puts each text in place
 * through write_file_via_partial; remake_own_certificate first renames the old pair away and then
 * takes the same path. Reading goes the other way: scan_pem splits a PEM text into blocks, the
 * first certificate block gives the DER bytes, and these are either hashed into a fingerprint or
 * walked element by element for the end date. Failures travel as Result errors with context added
 * on the way up, and OpenSSL's per-thread error queue is emptied as its messages are taken.
 */
#include "tls/tls.h"

#include <arpa/inet.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

#include "crypto/crypto.h"
#include "platform/files.h"
#include "platform/share.h"
#include "text/case.h"
#include "text/unicode.h"

namespace ostrel::tls {

namespace {

// Turns a C free function into a stateless deleter type, so each alias below owns its OpenSSL
// object and releases it on every early return.
template <class T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES, GENERAL_NAMES_free>>;

// The reason of the last OpenSSL failure, and the queue cleared.
std::string openssl_error(std::string_view fallback) {
    // ERR_get_error takes the oldest entry of this thread's queue. The rest is dropped, so that a
    // later failure is not explained with leftovers of this one; an empty queue gives the fallback
    // text.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    return buf.data();
}

Error io_error(const std::error_code& ec, std::string context) {
    return Error(ec.message()).context(std::move(context));
}

// Tries IPv4 first, then IPv6, and leaves the address in network byte order in the first `len`
// bytes of `out`. On false neither output may be used. Brackets are not accepted: "::1" is an
// address, "[::1]" is not.
bool is_ip(const std::string& name, std::array<unsigned char, 16>& out, int& len) {
    if (inet_pton(AF_INET, name.c_str(), out.data()) == 1) {
        len = 4;
        return true;
    }
    if (inet_pton(AF_INET6, name.c_str(), out.data()) == 1) {
        len = 16;
        return true;
    }
    return false;
}

bool is_certificate_label(std::string_view label) {
    return label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE";
}

// The callback answers false to pass over other blocks, such as a key before the certificate, and
// true to stop, so nothing after the first certificate is parsed. None with a good status means
// the text held no certificate; none with an error means it broke off before one.
std::optional<std::string> first_certificate_der(std::string_view text, Result<bool>* status) {
    std::optional<std::string> der;
    auto r = scan_pem(text, [&](PemBlock& b) {
        if (!is_certificate_label(b.label)) return false;
        der = std::move(b.der);
        return true;
    });
    if (status) *status = r;
    return der;
}

// A false answer has two meanings: with `ec` clear the name is absent, with `ec` set nothing is
// known. Callers have to look at `ec` before they act on false.
bool exists_or_error(const fs::path& p, std::error_code& ec) {
    auto status = platform::link_status(p);
    if (!status) {
        ec = status.error();
        return false;
    }
    ec.clear();
    return status->kind != platform::FileKind::none;
}

// Times before 1970 count as 0. 1740812709 gives "20250301-070509", a form without colons that
// sorts by time as plain text.
std::string stamp_of(std::int64_t secs) {
    if (secs < 0) secs = 0;
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::array<char, 32> buf{};
    std::snprintf(buf.data(), buf.size(), "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf.data();
}

}  // namespace

void install_crypto_provider() {
    static std::once_flag once;
    // Callers that arrive together wait here until the first has finished, so none goes on with a
    // half set up library.
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        // Loaded on first use anyway; asking here makes a missing provider show at start.
        OSSL_PROVIDER_try_load(nullptr, "default", 1);
        // Leaves the queue empty, so openssl_error does not later report something left over from
        // the setup.
        ERR_clear_error();
    });
}

Result<bool> scan_pem(std::string_view text, const std::function<bool(PemBlock&)>& each) {
    // The BIO reads straight from the caller's bytes without copying them, so `text` has to
    // outlive it; it does, as the BIO ends with this call.
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return fail("out of memory");
    ERR_clear_error();
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        // Text between blocks is skipped by the reader. On success the three buffers belong to
        // this function.
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            unsigned long code = ERR_peek_last_error();
            // The reader tells the end of the input as "no start line", so that one reason is a
            // normal end, also for an empty text or one without blocks. Any other reason is a real
            // error.
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return false;  // the end of the text
            }
            return fail(openssl_error("malformed PEM text"));
        }
        // The bytes are copied and OpenSSL's buffers freed before the callback runs, so stopping
        // early leaks nothing. The callback gets the block by plain reference and may move the
        // bytes out of it.
        PemBlock block{name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))};
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (each(block)) return true;
    }
}

PairPaths own_certificate_paths(const fs::path& root) {
    return {root / "tls" / "certificate.pem", root / "tls" / "key.pem"};
}

std::vector<std::string> machine_names(const text::SocketAddr& listen) {
    std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
    for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
        const char* value = std::getenv(var);
        if (!value || !text::is_valid_utf8(value)) continue;
        std::string name = text::lower(text::trim(value));
        bool fits = !name.empty();
        // One character outside letters, digits, "-" and "." drops the whole name rather than
        // being cut out of it: "my_host" is left out, "build-7.lan" stays.
        for (char c : name) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.';
            if (!ok) fits = false;
        }
        if (fits) names.push_back(std::move(name));
    }
    if (!listen.is_unspecified() && !listen.is_loopback()) names.push_back(listen.ip_text());
    // Keeps the first of equal names and the order; both variables may well hold the same name
    // once it is lowered.
    std::vector<std::string> unique;
    for (auto& n : names)
        if (std::find(unique.begin(), unique.end(), n) == unique.end()) unique.push_back(std::move(n));
    return unique;
}

std::vector<std::string> certificate_names(const text::SocketAddr& listen, std::optional<std::string_view> address) {
    auto names = machine_names(listen);
    if (address) {
        std::string host = host_of_address(*address);
        // An IPv6 host comes back in brackets, and with them is_ip would refuse it and generate
        // would enter it as a DNS name. "[2001:DB8::1]:8443" ends up as "2001:db8::1".
        std::string_view h = host;
        while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
        while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
        std::string lowered = text::lower(h);
        if (!lowered.empty() && std::find(names.begin(), names.end(), lowered) == names.end())
            names.push_back(std::move(lowered));
    }
    return names;
}

std::string host_of_address(std::string_view address) {
    std::string_view t = text::trim(address);
    // A bracketed address ends at its "]", whatever follows: "[::1]:8443" gives "[::1]". Without a
    // closing bracket the whole text is returned.
    if (!t.empty() && t.front() == '[') {
        auto close = t.find(']');
        return std::string(close == std::string_view::npos ? t : t.substr(0, close + 1));
    }
    // Exactly one colon can mark a port; two or more mean a bare IPv6 address such as "::1", which
    // stays whole. "store:8443" and "store:" both give "store", since an empty port passes the
    // digit test, while "store:http" is kept as it is.
    auto colon = t.find(':');
    if (colon != std::string_view::npos && t.find(':', colon + 1) == std::string_view::npos) {
        auto port = t.substr(colon + 1);
        if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::string(t.substr(0, colon));
    }
    return std::string(t);
}

namespace {

struct PemTexts {
    std::string certificate;
    std::string key;
};

// The data pointer leads into the BIO's own buffer, which is not zero-terminated and goes when the
// BIO does, hence the copy by length.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// Builds the pair wholly in memory and touches no file, so a failure at any step leaves the disk
// as it was.
Result<PemTexts> generate(const std::vector<std::string>& names) {
    Key key(EVP_EC_gen("P-256"));
    if (!key) return fail(openssl_error("the key could not be made"));

    Cert cert(X509_new());
    // Extensions, and with them the list of names, exist only in version 3 certificates.
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail(openssl_error("out of memory"));

    std::array<std::uint8_t, 16> serial{};
    crypto::random_bytes(serial);
    serial[0] &= 0x7f;  // a positive number
    // A first byte of 0x80 has just become 0. Raising 0 to 1 keeps the serial number from being
    // zero and its length at 16 bytes.
    if (serial[0] == 0) serial[0] = 1;
    BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    bool serial_set = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
    if (!serial_set) return fail(openssl_error("the serial number could not be set"));

    // Fixed dates far apart keep a wrong clock on either side from making the certificate invalid.
    // The end lies past 2049 and is therefore stored with a four-digit year, the form
    // certificate_not_after reads under tag 24.
    if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") != 1 ||
        ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1)
        return fail(openssl_error("the validity could not be set"));

    // The subject belongs to `cert` and must not be freed here. Issuer and subject are the same,
    // as a self-signed certificate needs; the hosts it is valid for go into the alternative names
    // below, not into this text.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("ostrel-store self-signed certificate"), -1,
                                   -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), subject) != 1)
        return fail(openssl_error("the subject could not be set"));

    Names alt(GENERAL_NAMES_new());
    if (!alt) return fail("out of memory");
    for (const auto& name : names) {
        // Ownership moves inward: the set0 calls give the string to `gn`, and the push gives `gn`
        // to `alt`, which frees it all. Until the push `gn` has no owner, so the refusal below
        // frees it by hand.
        GENERAL_NAME* gn = GENERAL_NAME_new();
        if (!gn) return fail("out of memory");
        std::array<unsigned char, 16> ip{};
        int ip_len = 0;
        if (is_ip(name, ip, ip_len)) {
            ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
            ASN1_OCTET_STRING_set(os, ip.data(), ip_len);
            GENERAL_NAME_set0_value(gn, GEN_IPADD, os);
        } else {
            // A DNS entry is an IA5 string, which holds ASCII alone. The empty name is tested
            // apart, since all_of is true for it. One bad name fails the whole certificate rather
            // than being left out.
            bool ascii = std::all_of(name.begin(), name.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            if (!ascii || name.empty()) {
                GENERAL_NAME_free(gn);
                return fail("\"" + name + "\" is neither an IP address nor a DNS name");
            }
            ASN1_IA5STRING* s = ASN1_IA5STRING_new();
            ASN1_STRING_set(s, name.data(), static_cast<int>(name.size()));
            GENERAL_NAME_set0_value(gn, GEN_DNS, s);
        }
        sk_GENERAL_NAME_push(alt.get(), gn);
    }
    // Without names the extension is left out altogether. The call encodes a copy, so `alt` still
    // owns the list.
    if (!names.empty() && X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, alt.get(), 0, 0) != 1)
        return fail(openssl_error("the names could not be set"));

    // Signing comes last because the signature covers every field set above; a change after it
    // would make the certificate invalid. X509_sign returns the signature's length, so success is
    // anything above 0, not 1.
    if (X509_set_pubkey(cert.get(), key.get()) != 1 || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return fail(openssl_error("the certificate could not be signed"));

    // With no cipher given the key is written unencrypted; what guards it on disk is the 0600 mode
    // it is stored with.
    Bio cert_out(BIO_new(BIO_s_mem()));
    Bio key_out(BIO_new(BIO_s_mem()));
    if (!cert_out || !key_out || PEM_write_bio_X509(cert_out.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail(openssl_error("the certificate could not be written as PEM"));
    return PemTexts{bio_text(cert_out.get()), bio_text(key_out.get())};
}

}  // namespace

// With both files there the pair is reused, and `names` has no effect until the pair is remade. A
// certificate alone is refused; a key alone, or nothing, leads to a new pair.
Result<TlsFiles> make_own_certificate(const fs::path& root, const std::vector<std::string>& names) {
    auto paths = own_certificate_paths(root);
    std::error_code ec;
    bool cert_there = exists_or_error(paths.certificate, ec);
    // The key is not looked up after a failed first look-up, which would otherwise overwrite the
    // error in `ec`.
    bool key_there = !ec && exists_or_error(paths.key, ec);
    if (ec)
        return tl::unexpected(io_error(ec, "the store's own certificate is kept with its data, under " +
                                               root.string() + ", and that cannot be looked into"));
    if (cert_there && key_there) return TlsFiles{paths.certificate, paths.key, true, false};
    if (cert_there)
        return fail(paths.certificate.string() + " is here and its key " + paths.key.string() +
                    " is not.  Every computer signed in to this store trusts that certificate, so a new one "
                    "would lock all of them out.  Put the key back.  If it really is gone, remove the "
                    "certificate too and a new pair is made - and each computer then has to sign in again "
                    "and confirm the new fingerprint.");
    // A share that is offline makes the files look absent though they may exist. A local root that
    // is merely missing passes and is created below.
    if (!platform::is_folder(root).value_or(false) && platform::is_on_network_share(root.string()))
        return fail("the root " + root.string() +
                    " is on a share that cannot be reached, so whether this store already has a certificate "
                    "cannot be told, and one is not made: every computer signed in trusts the one it has.");

    auto pair = generate(names);
    if (!pair) return tl::unexpected(std::move(pair.error()).context("making a certificate for this store"));

    auto folder = paths.certificate.parent_path();
    if (auto made = platform::make_folders(folder); !made)
        return tl::unexpected(io_error(made.error(), "making " + folder.string()));
    // The key goes first. If the work stops between the two writes, a lone key remains and the
    // next call makes a new pair; a lone certificate would be refused by the check above.
    if (auto w = write_file_via_partial(paths.key, pair->key, 0600); !w) return tl::unexpected(w.error());
    if (auto w = write_file_via_partial(paths.certificate, pair->certificate); !w) return tl::unexpected(w.error());
    return TlsFiles{paths.certificate, paths.key, true, true};
}

Result<Remade> remake_own_certificate(const fs::path& root, const std::vector<std::string>& names,
                                      const Clock& clock) {
    auto paths = own_certificate_paths(root);
    std::error_code ec;
    // A look-up that fails counts as absent here; make_own_certificate looks again and reports the
    // error if it is still there.
    bool cert_there = exists_or_error(paths.certificate, ec) && !ec;
    ec.clear();
    bool key_there = exists_or_error(paths.key, ec) && !ec;

    std::optional<PairPaths> kept;
    if (cert_there || key_there) {
        std::string stamp = stamp_of(clock.seconds_since_1970());
        auto folder = paths.certificate.parent_path();
        kept = PairPaths{folder / ("certificate." + stamp + ".pem"), folder / ("key." + stamp + ".pem")};
        // The certificate is moved before the key, so that a failure in between leaves a lone key,
        // which make_own_certificate accepts, and not a lone certificate, which it refuses.
        if (cert_there)
            if (auto r = platform::rename_over(paths.certificate, kept->certificate); !r)
                return tl::unexpected(io_error(r.error(), "keeping " + paths.certificate.string()));
        if (key_there)
            if (auto r = platform::rename_over(paths.key, kept->key); !r)
                return tl::unexpected(io_error(r.error(), "keeping " + paths.key.string()));
    }
    // With the old names free this takes the path that makes a pair. If it fails, the old files
    // stay under their stamped names.
    auto made = make_own_certificate(root, names);
    if (!made) return tl::unexpected(made.error());
    return Remade{*made, kept};
}

Result<void> write_file_via_partial(const fs::path& path, std::string_view bytes, unsigned mode) {
    fs::path temp = path;
    // key.pem is written as key.partial in the same folder, which keeps the rename within one file
    // system. Paths that differ only in their extension share this name, so they must not be
    // written at the same time.
    temp.replace_extension("partial");
    // An old temporary file would keep its own mode when emptied, and a key must not take a
    // looser one from it: made afresh, the file has the mode asked for.
    (void)platform::remove_name(temp);
    auto file = platform::File::create_truncate(temp, mode);
    if (!file) return tl::unexpected(io_error(file.error(), "writing " + temp.string()));
    // The bytes are flushed before the rename, so that after a crash the final name does not lead
    // to half-written content. A failure leaves the partial file behind and `path` untouched; the
    // next call removes the leftover first.
    if (auto w = file->write_all(bytes); !w) return tl::unexpected(Error(w.error().message()));
    if (auto s = file->sync(); !s) return tl::unexpected(Error(s.error().message()));
    if (auto c = file->close(); !c) return tl::unexpected(Error(c.error().message()));
    if (auto r = platform::rename_over(temp, path); !r)
        return tl::unexpected(io_error(r.error(), "putting " + path.string() + " in place"));
    // The new name must survive a power cut too; a folder that cannot be flushed is no
    // reason to call the written file lost.
    (void)platform::sync_parent(path);
    return {};
}

std::string der_fingerprint(std::string_view der) {
    auto digest = crypto::sha256(der);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // 32 bytes give 64 hex digits and 31 colons, 95 characters.
    out.reserve(95);
    for (std::size_t i = 0; i < digest.size(); ++i) {
        if (i) out.push_back(':');
        // High half first: 0xAF is 10 and 15, so "AF".
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

Result<std::string> certificate_fingerprint(const fs::path& path) {
    auto text = platform::read_file(path);
    if (!text) return tl::unexpected(io_error(text.error(), "reading " + path.string()));
    Result<bool> status = false;
    auto der = first_certificate_der(*text, &status);
    // This asks whether the scan failed, not whether it answered false; a clean scan that found
    // nothing is the next case and gets its own message.
    if (!status)
        return tl::unexpected(std::move(status.error()).context(path.string() + " is not a certificate Ostrel can read"));
    if (!der) return fail(path.string() + " holds no certificate");
    return der_fingerprint(*der);
}

// Every failure becomes none, so a caller cannot tell a missing file from an unreadable date.
std::optional<std::int64_t> certificate_expiry(const fs::path& path) {
    auto text = platform::read_file(path);
    if (!text) return std::nullopt;
    auto der = first_certificate_der(*text, nullptr);
    if (!der) return std::nullopt;
    return certificate_not_after(*der);
}

namespace {

// One DER element: where its content begins and how long it is.
struct Element {
    std::size_t start = 0;  // of the header
    // Offsets count from the start of the whole DER text, not from the parent, so the end() of one
    // element is where its next sibling starts.
    std::size_t content = 0;
    std::size_t length = 0;
    unsigned char tag = 0;
    [[nodiscard]] std::size_t end() const { return content + length; }
};

// Reads one header at `pos` and accepts the element only if it lies wholly before `limit`, the
// parent's end. The bytes 30 82 01 0A mean tag 0x30 and two length bytes, 1 * 256 + 10 = 266, with
// the content starting at pos + 4.
std::optional<Element> element_at(std::string_view der, std::size_t pos, std::size_t limit) {
    if (limit > der.size() || pos >= limit || limit - pos < 2) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(der[i]); };
    Element e;
    e.start = pos;
    e.tag = byte(pos);
    unsigned len = byte(pos + 1);
    std::size_t header = 2;
    std::size_t length = len;
    if (len >= 128) {
        unsigned k = len - 128;
        // 0x80 alone (k = 0) is the indefinite length, which DER forbids. The cap of four length
        // bytes keeps the value within 32 bits, so the shifts below cannot overflow.
        if (k < 1 || k > 4 || limit - pos < 2 + static_cast<std::size_t>(k)) return std::nullopt;
        length = 0;
        for (unsigned i = 0; i < k; ++i) length = (length << 8) | byte(pos + 2 + i);
        header = 2 + k;
    }
    // Written as a subtraction, which the checks above keep from going below zero; adding a huge
    // length to `pos` could wrap round and pass.
    if (length > limit - pos - header) return std::nullopt;
    e.content = pos + header;
    e.length = length;
    return e;
}

// Takes exactly `n` digits: a sign, a blank or a text that is too short gives none.
// digits("20250301", 4, 2) is 3.
std::optional<unsigned> digits(std::string_view s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return v;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day falls at the end and month lengths follow one
    // formula. For 2025-03-01: era 5, year of era 25, day of year 0, day of era 9131, and 5 *
    // 146097 + 9131 - 719468 = 20148.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// Walks by position: the outer sequence, its first child, past the fields before the validity,
// then to the second date in it. Each step is bounded by the end of its parent, so a damaged
// length gives none instead of a read outside `der`.
std::optional<std::int64_t> certificate_not_after(std::string_view der) {
    auto outer = element_at(der, 0, der.size());
    if (!outer || outer->length < 2) return std::nullopt;
    auto tbs = element_at(der, outer->content, outer->end());
    if (!tbs || tbs->length == 0) return std::nullopt;
    std::size_t pos = tbs->content;
    const std::size_t end = tbs->end();
    // Tag 160 (0xA0) marks the version, which version 1 certificates leave out; then this element
    // is already the serial number. The check for an empty body above makes this read valid.
    if (static_cast<unsigned char>(der[pos]) == 160) {
        auto version = element_at(der, pos, end);
        if (!version) return std::nullopt;
        pos = version->end();
    }
    for (int i = 0; i < 3; ++i) {  // serial number, signature algorithm, issuer
        auto skipped = element_at(der, pos, end);
        if (!skipped) return std::nullopt;
        pos = skipped->end();
    }
    auto validity = element_at(der, pos, end);
    if (!validity || validity->length < 2) return std::nullopt;
    auto not_before = element_at(der, validity->content, validity->end());
    if (!not_before) return std::nullopt;
    auto not_after = element_at(der, not_before->end(), validity->end());
    if (!not_after) return std::nullopt;

    std::string_view t = der.substr(not_after->content, not_after->length);
    if (!text::is_valid_utf8(t)) return std::nullopt;
    std::int64_t year = 0;
    std::size_t rest = 0;
    if (not_after->tag == 24) {
        auto y = digits(t, 0, 4);
        if (!y) return std::nullopt;
        year = *y;
        rest = 4;
    } else if (not_after->tag == 23) {
        auto y = digits(t, 0, 2);
        if (!y) return std::nullopt;
        // Two-digit years follow the X.509 rule: 49 is 2049, 50 is 1950.
        year = *y < 50 ? 2000 + *y : 1900 + *y;
        rest = 2;
    } else {
        return std::nullopt;
    }
    // `rest` is where the year ended, so one set of offsets serves both forms: in "250301070509Z"
    // it is 2, and the month is read at 2, the day at 4, the hour at 6.
    auto month = digits(t, rest, 2), day = digits(t, rest + 2, 2), hour = digits(t, rest + 4, 2),
         minute = digits(t, rest + 6, 2);
    auto second = digits(t, rest + 8, 2);
    if (!month || !day || !hour || !minute) return std::nullopt;
    // Missing seconds count as 0, while the other fields are required.
    unsigned sec = second.value_or(0);
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
    // 2000 is a leap year, 1900 is not. The day is checked against the real month because
    // days_from_civil would quietly count 30 February on into March.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    unsigned month_days = kDays[*month - 1] + ((*month == 2 && leap) ? 1 : 0);
    if (*day > month_days || *hour > 23 || *minute > 59 || sec > 59) return std::nullopt;
    // 2025-03-01 07:05:09 gives 20148 * 86400 + 25200 + 300 + 9 = 1740812709. An end before 1970
    // is reported as 0, which still reads as long expired, and not as none.
    std::int64_t at = days_from_civil(year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + sec;
    return at < 0 ? 0 : at;
}

}  // namespace ostrel::tls
