// The fingerprint the settings page and `fingerprint` give against the certificate the running
// store serves, read by a real TLS client, before and after "Make a new certificate".

#include <gtest/gtest.h>
#include <curl/curl.h>

#include <regex>

#include "crypto/password.h"
#include "support/road.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "tls/tls.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using road::Client;
using road::Reply;

// The fingerprint of the certificate a TLS handshake with `base` is shown; empty on failure.
std::string served_fingerprint(const std::string& base) {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, (base + "/").c_str());
    // The checks are off because the aim is to read whatever certificate is served, including one
    // the store made itself that no authority vouches for.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    // Without this option libcurl keeps no certificate details for the query below.
    curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    // The connection is closed after the transfer, so each call makes a handshake of its own and
    // sees the certificate served at that moment.
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    std::string pem;
    if (curl_easy_perform(c) == CURLE_OK) {
        curl_certinfo* info = nullptr;
        // Entry 0 is the server's own certificate, kept as a list of "Name:value" strings. "Cert:"
        // is 5 characters long, so skipping 5 leaves the PEM text.
        if (curl_easy_getinfo(c, CURLINFO_CERTINFO, &info) == CURLE_OK && info && info->num_of_certs > 0)
            for (auto* s = info->certinfo[0]; s; s = s->next)
                if (std::string_view(s->data).starts_with("Cert:")) pem = s->data + 5;
    }
    // The certificate list belongs to the handle and goes with it; pem is already a copy.
    curl_easy_cleanup(c);
    std::string fingerprint;
    (void)tls::scan_pem(pem, [&](tls::PemBlock& b) {
        fingerprint = tls::der_fingerprint(b.der);
        return true;
    });
    return fingerprint;
}

// The 95 characters are 32 pairs of hex digits joined by 31 colons: 64 + 31. A page without such a
// code gives an empty string.
std::string code_in(const std::string& page) {
    std::smatch m;
    static const std::regex code("<code>([0-9A-F:]{95})</code>");
    return std::regex_search(page, m, code) ? m[1].str() : std::string();
}

// Three sources have to agree, before and after the change: the handshake, the settings page and
// the fingerprint command.
TEST(AdminCertificate, ANewCertificateIsServedAtOnceAndTheFingerprintShownIsTheOneServed) {
    test::TempDir dir;
    const std::string binary = OSTREL_BINARY;
    const fs::path conf = dir / "ostrel-store.conf";
    auto phc = crypto::hash_password("correct horse");
    ASSERT_TRUE(phc);
    // Both addresses use port 0, so the system picks free ports and the real ones are read from
    // the store's output below.
    test::write_text(conf, "[store]\nroot = '" + (dir / "root").string() + "'\naccounts = '" +
                               (dir / "accounts.json").string() +
                               "'\nlisten = '127.0.0.1:0'\n\n[admin]\nlisten = '127.0.0.1:0'\nuser = 'admin'\n"
                               "password_phc = '" + *phc + "'\n\n[update]\nfeed = ''\n");
    test::write_text(dir / "accounts.json", "{\"credentials\": []}\n");
    road::ConfiguredStore store(binary, conf, dir / "err");
    const std::string listen = store.wait_for("listening on ");
    const std::string admin = store.wait_for("settings page on http://");
    ASSERT_FALSE(listen.empty()) << store.err();
    ASSERT_FALSE(admin.empty()) << store.err();
    const std::string base = "https://" + listen;

    Client site("http://" + admin, CURL_HTTP_VERSION_1_1);
    const std::string origin = "origin: http://" + admin;
    const std::string cookie = road::sign_in_to_page(site, origin, "correct+horse");
    ASSERT_FALSE(cookie.empty()) << store.err();
    const std::optional<std::string> no_body;
    auto shown = [&] { return code_in(site.call("GET", "/settings", no_body, {cookie}).body); };
    // This runs the program as a separate process over the same configuration, so it reports what
    // is on disk and not what the running store remembers. Only the first line of output is kept.
    auto printed = [&] {
        auto ran = test::run_program(binary, {"--config", conf.string(), "fingerprint"});
        return ran.out.substr(0, ran.out.find('\n'));
    };

    const std::string first = served_fingerprint(base);
    // The length check rules out an empty string from a failed handshake, which would otherwise
    // equal an empty result from the page or the command.
    ASSERT_EQ(first.size(), 95u) << store.err();
    EXPECT_EQ(shown(), first);
    EXPECT_EQ(printed(), first);
    const std::string at_once = "The new certificate is served from the moment it is made.</p>";
    EXPECT_NE(site.call("GET", "/settings", no_body, {cookie}).body.find(at_once), std::string::npos);

    Reply made = site.call("POST", "/certificate", std::string(""), {origin, cookie,
                                                                     "content-type: application/x-www-form-urlencoded"});
    ASSERT_EQ(made.status, 303) << made.body;
    // restart=0 tells the page that no restart is needed for the change to take effect.
    EXPECT_EQ(made.header("location").value_or(""), "/settings?saved=1&restart=0");
    // The store has not been restarted since the first reading, so a different fingerprint here
    // means the running process switched certificates.
    const std::string second = served_fingerprint(base);
    EXPECT_NE(second, first);
    EXPECT_EQ(shown(), second);
    EXPECT_EQ(printed(), second);
    const std::string page = site.call("GET", "/settings", no_body, {cookie}).body;
    EXPECT_NE(page.find("A new certificate has been made, and the store serves it from now on"), std::string::npos);
    EXPECT_NE(page.find(at_once), std::string::npos);
    EXPECT_EQ(page.find("served once the store is started again"), std::string::npos);
    // The fingerprint in the log is compared with the one the client read from the handshake, not
    // with the page's.
    EXPECT_NE(store.err().find("serving the new certificate from now on, fingerprint " + second), std::string::npos)
        << store.err();
}

}  // namespace
}  // namespace ostrel
