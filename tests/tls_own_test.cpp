// The store's own certificate: the names it is made for, making and reusing the pair under
// <root>/tls, the remake that keeps the old pair, the fingerprint and the expiry.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include "support/temp_dir.h"
#include "tls/tls.h"

namespace ostrel::tls {
namespace {

text::SocketAddr addr(const char* text) {
    auto a = text::parse_socket_addr(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(text::SocketAddr{});
}

// Sets or clears the two environment names for one case.
struct MachineEnv {
    MachineEnv(const char* computer, const char* host) {
        set("COMPUTERNAME", computer);
        set("HOSTNAME", host);
    }
    ~MachineEnv() {
        unsetenv("COMPUTERNAME");
        unsetenv("HOSTNAME");
    }
    static void set(const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
};

TEST(TlsNames, CertificateNamesFromTheMachineTheListenAddressAndThePublicAddress) {
    using Names = std::vector<std::string>;
    const Names base{"localhost", "127.0.0.1", "::1"};
    struct Case {
        const char* computer;
        const char* host;
        const char* listen;
        std::optional<std::string_view> address;
        Names extra;
    };
    const Case cases[] = {
        {nullptr, nullptr, "0.0.0.0:8484", std::nullopt, {}},
        {"  MYBOX\t", nullptr, "0.0.0.0:8484", std::nullopt, {"mybox"}},
        {"my_box", "my box", "0.0.0.0:8484", std::nullopt, {}},
        {"Box-1", "host.example", "[::]:8484", std::nullopt, {"box-1", "host.example"}},
        {"LOCALHOST", "box", "127.0.0.2:8484", std::nullopt, {"box"}},
        {nullptr, nullptr, "192.168.1.5:8484", std::nullopt, {"192.168.1.5"}},
        {nullptr, nullptr, "[2001:db8::7]:8484", std::nullopt, {"2001:db8::7"}},
        {nullptr, nullptr, "[::1]:8484", std::nullopt, {}},
        {nullptr, nullptr, "0.0.0.0:8484", "[2001:DB8::1]:8484", {"2001:db8::1"}},
        {nullptr, nullptr, "0.0.0.0:8484", "Store.Example.COM:443", {"store.example.com"}},
        {nullptr, nullptr, "0.0.0.0:8484", "localhost:8484", {}},
        {nullptr, nullptr, "0.0.0.0:8484", "  ", {}},
        {"box", nullptr, "0.0.0.0:8484", "BOX", {"box"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.listen) + " " + std::string(c.address.value_or("-")));
        MachineEnv env(c.computer, c.host);
        Names want = base;
        want.insert(want.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(certificate_names(addr(c.listen), c.address), want);
    }
    MachineEnv env("box", nullptr);
    EXPECT_EQ(machine_names(addr("10.0.0.1:1")), (Names{"localhost", "127.0.0.1", "::1", "box", "10.0.0.1"}));
}

TEST(TlsNames, HostOfAddress) {
    struct Case {
        const char* address;
        const char* host;
    };
    const Case cases[] = {
        {"host:8484", "host"},         {" host:8484 ", "host"},   {"host:", "host"},
        {"host:abc", "host:abc"},      {"2001:db8::1", "2001:db8::1"},
        {"[::1]:8484", "[::1]"},       {"[::1", "[::1"},          {"host", "host"},
        {"1.2.3.4:80", "1.2.3.4"},     {"a:1:2", "a:1:2"},
    };
    for (const auto& c : cases) EXPECT_EQ(host_of_address(c.address), c.host) << c.address;
}

// The subject alternative names of a PEM certificate, as text ("DNS:x", "IP:y").
std::vector<std::string> alt_names(const std::string& pem) {
    std::vector<std::string> out;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!x) return out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        if (n->type == GEN_DNS) {
            out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                               static_cast<size_t>(ASN1_STRING_length(n->d.dNSName))));
        } else if (n->type == GEN_IPADD) {
            out.push_back("IP:" + std::to_string(ASN1_STRING_length(n->d.iPAddress)) + " bytes");
        }
    }
    GENERAL_NAMES_free(names);
    X509_free(x);
    return out;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(TlsOwn, MakesThePairOnceAndReusesItAfter) {
    test::TempDir root;
    auto made = make_own_certificate(root.path(), {"localhost", "127.0.0.1", "::1", "store.example"});
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(made->own);
    EXPECT_TRUE(made->made);
    EXPECT_EQ(made->certificate, root / "tls" / "certificate.pem");
    EXPECT_EQ(made->key, root / "tls" / "key.pem");
    auto cert = test::read_text(made->certificate);
    auto key = test::read_text(made->key);
    EXPECT_TRUE(cert.starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_TRUE(key.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_EQ(mode_of(made->key), 0600u);
    EXPECT_FALSE(fs::exists(root / "tls" / "certificate.partial"));
    EXPECT_FALSE(fs::exists(root / "tls" / "key.partial"));
    EXPECT_EQ(alt_names(cert), (std::vector<std::string>{"DNS:localhost", "IP:4 bytes", "IP:16 bytes",
                                                         "DNS:store.example"}));
    EXPECT_EQ(certificate_expiry(made->certificate), 67090118400);

    auto again = make_own_certificate(root.path(), {"other"});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(again->made);
    EXPECT_TRUE(again->own);
    EXPECT_EQ(test::read_text(made->certificate), cert);
    EXPECT_EQ(test::read_text(made->key), key);
}

TEST(TlsOwn, ACertificateWithoutItsKeyIsRefusedAndAKeyAloneIsReplaced) {
    test::TempDir root;
    ASSERT_TRUE(make_own_certificate(root.path(), {"localhost"}));
    auto paths = own_certificate_paths(root.path());
    fs::remove(paths.key);
    auto refused = make_own_certificate(root.path(), {"localhost"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              paths.certificate.string() + " is here and its key " + paths.key.string() +
                  " is not.  Every computer signed in to this store trusts that certificate, so a new one would "
                  "lock all of them out.  Put the key back.  If it really is gone, remove the certificate too "
                  "and a new pair is made - and each computer then has to sign in again and confirm the new "
                  "fingerprint.");

    test::TempDir other;
    auto other_paths = own_certificate_paths(other.path());
    test::write_text(other_paths.key, "an old key\n");
    auto made = make_own_certificate(other.path(), {"localhost"});
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(made->made);
    EXPECT_NE(test::read_text(other_paths.key), "an old key\n");
}

TEST(TlsOwn, MakesNothingForARootOnAShareThatCannotBeReached) {
    auto r = make_own_certificate("//nowhere-at-all/share/root", {"localhost"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "the root //nowhere-at-all/share/root is on a share that cannot be reached, so whether this store "
              "already has a certificate cannot be told, and one is not made: every computer signed in trusts "
              "the one it has.");
}

TEST(TlsOwn, ANameThatCannotBeADnsNameFailsTheMaking) {
    test::TempDir root;
    auto r = make_own_certificate(root.path(), {"localhost", "b\xc3\xbcro"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "making a certificate for this store");
    EXPECT_FALSE(fs::exists(root / "tls"));
}

TEST(TlsOwn, RemakeKeepsTheOldPairUnderTheMomentsName) {
    test::TempDir root;
    ManualClock clock(1'700'000'000);  // 2023-11-14 22:13:20 UTC
    auto first = remake_own_certificate(root.path(), {"localhost"}, clock);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_FALSE(first->kept);
    EXPECT_TRUE(first->files.made);
    auto old_cert = test::read_text(first->files.certificate);
    auto old_key = test::read_text(first->files.key);

    auto second = remake_own_certificate(root.path(), {"localhost"}, clock);
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_TRUE(second->kept);
    EXPECT_EQ(second->kept->certificate, root / "tls" / "certificate.20231114-221320.pem");
    EXPECT_EQ(second->kept->key, root / "tls" / "key.20231114-221320.pem");
    EXPECT_EQ(test::read_text(second->kept->certificate), old_cert);
    EXPECT_EQ(test::read_text(second->kept->key), old_key);
    EXPECT_NE(test::read_text(second->files.certificate), old_cert);
    EXPECT_TRUE(second->files.made);
}

TEST(TlsFingerprint, IsTheSha256OfTheFirstCertificateInUpperCasePairs) {
    EXPECT_EQ(der_fingerprint(""),
              "E3:B0:C4:42:98:FC:1C:14:9A:FB:F4:C8:99:6F:B9:24:27:AE:41:E4:64:9B:93:4C:A4:95:99:1B:78:52:B8:55");

    test::TempDir root;
    auto made = make_own_certificate(root.path(), {"localhost"});
    ASSERT_TRUE(made);
    auto fp = certificate_fingerprint(made->certificate);
    ASSERT_TRUE(fp) << fp.error().message();
    EXPECT_EQ(fp->size(), 95u);
    EXPECT_TRUE(std::regex_match(*fp, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}"))) << *fp;

    std::string der;
    ASSERT_TRUE(scan_pem(test::read_text(made->certificate), [&](PemBlock& b) {
        der = b.der;
        return true;
    }));
    EXPECT_EQ(*fp, der_fingerprint(der));

    // A key before the certificate is passed over; a later certificate is not read.
    auto key = test::read_text(made->key);
    auto cert = test::read_text(made->certificate);
    test::write_text(root / "key-first.pem", key + cert + "-----BEGIN CERTIFICATE-----\ngarbage\n");
    EXPECT_EQ(certificate_fingerprint(root / "key-first.pem").value_or("?"), *fp);
    EXPECT_EQ(certificate_expiry(root / "key-first.pem"), 67090118400);
}

TEST(TlsFingerprint, FilesWithoutACertificateAreRefusedInWords) {
    test::TempDir root;
    auto made = make_own_certificate(root.path(), {"localhost"});
    ASSERT_TRUE(made);
    struct Case {
        std::string name;
        std::optional<std::string> content;  // none: no such file
        std::string want;
    };
    const Case cases[] = {
        {"key-only.pem", test::read_text(made->key), (root / "key-only.pem").string() + " holds no certificate"},
        {"empty.pem", "", (root / "empty.pem").string() + " holds no certificate"},
        {"broken.pem", "-----BEGIN CERTIFICATE-----\nnot base64 !!\n-----END CERTIFICATE-----\n",
         (root / "broken.pem").string() + " is not a certificate Ostrel can read"},
        {"missing.pem", std::nullopt, "reading " + (root / "missing.pem").string()},
    };
    for (const auto& c : cases) {
        if (c.content) test::write_text(root / c.name, *c.content);
        auto r = certificate_fingerprint(root / c.name);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.want);
        EXPECT_EQ(certificate_expiry(root / c.name), std::nullopt) << c.name;
    }
}

// A certificate whose end of validity is written as UTCTime (years before 2050).
std::string der_ending(const char* not_after) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    ASN1_TIME_set_string(X509_getm_notBefore(x), "200101000000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(x), not_after);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* out = nullptr;
    int len = i2d_X509(x, &out);
    std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
    X509_free(x);
    EVP_PKEY_free(key);
    return der;
}

TEST(TlsExpiry, ReadsUtcAndGeneralizedTimesAndNothingElse) {
    EXPECT_EQ(certificate_not_after(der_ending("301231235959Z")), 1924991999);
    EXPECT_EQ(certificate_not_after(der_ending("20301231235959Z")), 1924991999);
    EXPECT_EQ(certificate_not_after(der_ending("491231235959Z")), 2524607999);
    EXPECT_EQ(certificate_not_after(""), std::nullopt);
    EXPECT_EQ(certificate_not_after("\x30\x03\x02\x01\x01"), std::nullopt);
    auto der = der_ending("301231235959Z");
    EXPECT_EQ(certificate_not_after(der.substr(0, der.size() / 2)), std::nullopt);
}

TEST(TlsWrite, WritesThroughThePartialNameAndReportsWhereItFailed) {
    test::TempDir dir;
    test::write_text(dir / "certificate.partial", "left from a failed write, longer than the new text\n");
    auto ok = write_file_via_partial(dir / "certificate.pem", "new text\n");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(test::read_text(dir / "certificate.pem"), "new text\n");
    EXPECT_FALSE(fs::exists(dir / "certificate.partial"));

    // A key's temporary file left readable by everyone does not lend the key its mode.
    test::write_text(dir / "key.partial", "left behind\n");
    fs::permissions(dir / "key.partial", fs::perms(0644));
    ASSERT_TRUE(write_file_via_partial(dir / "key.pem", "a key\n", 0600));
    EXPECT_EQ(test::read_text(dir / "key.pem"), "a key\n");
    EXPECT_EQ(mode_of(dir / "key.pem"), 0600u);

    auto missing = write_file_via_partial(dir / "no-folder" / "key.pem", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "writing " + (dir / "no-folder" / "key.partial").string());
    EXPECT_EQ(missing.error().causes(), std::vector<std::string>{"No such file or directory"});

    fs::create_directory(dir / "a-folder.pem");
    test::write_text(dir / "a-folder.pem" / "inside", "x");
    auto over_folder = write_file_via_partial(dir / "a-folder.pem", "x");
    ASSERT_FALSE(over_folder);
    EXPECT_EQ(over_folder.error().message(), "putting " + (dir / "a-folder.pem").string() + " in place");
}

}  // namespace
}  // namespace ostrel::tls
