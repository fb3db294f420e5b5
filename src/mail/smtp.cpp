// Sending one letter over SMTP through libcurl: implicit TLS, required STARTTLS or plain, the
// platform's root certificates, a sign-in only with both a user and a password, and every
// wait of the exchange bounded. The password is handed to libcurl and nowhere else.

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "crypto/crypto.h"
#include "mail/mail.h"
#include "text/unicode.h"

namespace ostrel::mail {

namespace {

// Runs libcurl's global setup a single time per process. That setup is not guaranteed to be thread
// safe on every build, so call_once makes a second thread wait until the first has finished it.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The place reached in the message being sent. It only views the bytes, so the message string has
// to outlive the transfer; `at` never passes bytes.size(), which keeps the subtraction in
// read_upload from wrapping.
struct Upload {
    std::string_view bytes;
    std::size_t at = 0;
};

// libcurl calls this repeatedly for the next stretch of the message, and a return of 0 tells it
// the message has ended. With a 16384-byte buffer, a 40000-byte message goes as 16384, 16384, 7232
// and then 0.
std::size_t read_upload(char* out, std::size_t size, std::size_t count, void* user) {
    auto* up = static_cast<Upload*>(user);
    std::size_t n = std::min(size * count, up->bytes.size() - up->at);
    std::memcpy(out, up->bytes.data() + up->at, n);
    up->at += n;
    return n;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Writes `port` only on success. The bound is checked after each digit, so v is at most 65535
// before it is multiplied and cannot overflow: "65536" fails at its last digit. One leading plus
// is allowed, "+" alone is not, and "0" passes as port 0.
bool is_port_text(std::string_view s, std::uint16_t& port) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    // Leading zeros are a number like any other ("0025" is 25); only the value is bounded.
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > 65535) return false;
    }
    port = static_cast<std::uint16_t>(v);
    return true;
}

}  // namespace

std::uint16_t default_port(text::MailSecurity s) {
    switch (s) {
        case text::MailSecurity::tls: return 465;
        case text::MailSecurity::starttls: return 587;
        case text::MailSecurity::none: return 25;
    }
    return 25;
}

// Splits at the last colon if a port follows it: "relay:2525" gives "relay" and 2525, "[::1]:25"
// gives "[::1]" and 25. A bare "::1" would split into ":" and 1, so a host part that holds a colon
// without an opening bracket is taken whole, with the fallback port.
ServerAddress split_server(std::string_view text, std::uint16_t fallback) {
    std::string_view t = text::trim(text);
    std::size_t colon = t.rfind(':');
    std::uint16_t port = 0;
    if (colon == std::string_view::npos || !is_port_text(t.substr(colon + 1), port)) {
        return {std::string(t), fallback};
    }
    std::string_view host = t.substr(0, colon);
    if (host.find(':') != std::string_view::npos && !host.starts_with("[")) return {std::string(t), fallback};
    return {std::string(host), port};
}

// Parses both addresses, writes the whole message and checks the host before libcurl is started,
// so those errors come back without any network traffic. The call blocks until the transfer ends,
// and nothing is retried.
Worded<void> send_letter_smtp(const config::MailSettings& s, std::string_view to, std::string_view subject,
                            std::string_view text, std::optional<std::string_view> html,
                            const SendOptions& options) {
    auto from = parse_mailbox(s.from);
    if (!from) return tl::unexpected("the From address, " + s.from + ", is not an address: " + from.error());
    auto rcpt = parse_mailbox(to);
    if (!rcpt) return tl::unexpected(std::string(to) + " is not an address: " + rcpt.error());

    const Clock& clock = options.clock ? *options.clock : SystemClock::instance();
    Message m;
    m.from = *from;
    m.to = *rcpt;
    m.subject = std::string(subject);
    m.text = std::string(text);
    if (html) m.html = std::string(*html);
    m.date = clock.seconds_since_1970();
    m.unique = options.unique ? options.unique() : crypto::random_hex(16);
    auto message = write_message(m);
    if (!message) return tl::unexpected("the message could not be put together: " + message.error());

    ServerAddress server = split_server(s.smtp, default_port(s.security));
    std::string_view security = text::mail_security_name(s.security);
    // A host is a name or an address; anything that would read as more of a URL is refused.
    if (server.host.empty() || server.host.find_first_of("/?#@ \t\r\n\\") != std::string::npos) {
        return tl::unexpected("could not set up a connection to " + server.host +
                              ": that is not a host name or address");
    }
    std::string host = server.host;
    if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
    std::string url = std::string(s.security == text::MailSecurity::tls ? "smtps://" : "smtp://") + host +
                      ":" + std::to_string(server.port);

    global_init_once();
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) {
        return tl::unexpected("could not set up a connection to " + server.host +
                              ": the mail client could not be started");
    }
    CURL* c = curl.get();
    char errors[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<curl_slist, ListDeleter> rcpts(curl_slist_append(nullptr, ("<" + rcpt->address + ">").c_str()));
    std::string mail_from = "<" + from->address + ">";
    Upload upload{*message, 0};
    long seconds = static_cast<long>(options.timeout.count());

    CURLcode set = CURLE_OK;
    // Keeps the first failure and skips the options after it. The value goes through C varargs,
    // where nothing converts it to the expected type, hence 1L rather than 1 and the casts to long
    // and curl_off_t.
    auto opt = [&](CURLoption o, auto v) {
        if (set == CURLE_OK) set = curl_easy_setopt(c, o, v);
    };
    opt(CURLOPT_ERRORBUFFER, errors);
    opt(CURLOPT_URL, url.c_str());
    opt(CURLOPT_NOSIGNAL, 1L);
    // starttls shares the smtp scheme with plain, and CURLUSESSL_ALL is what makes a server
    // without STARTTLS a failure instead of a fall back to clear text. For tls the smtps scheme
    // already encrypts from the start.
    opt(CURLOPT_USE_SSL, s.security == text::MailSecurity::starttls ? static_cast<long>(CURLUSESSL_ALL)
                                                                    : static_cast<long>(CURLUSESSL_NONE));
    opt(CURLOPT_SSL_VERIFYPEER, 1L);
    opt(CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file) opt(CURLOPT_CAINFO, options.ca_file->c_str());
    opt(CURLOPT_CONNECTTIMEOUT, seconds);
    opt(CURLOPT_SERVER_RESPONSE_TIMEOUT, seconds);
    // Ends a transfer that moves less than one byte a second for `seconds`. Total time has no
    // limit, so a large message on a slow but moving line may go on.
    opt(CURLOPT_LOW_SPEED_LIMIT, 1L);
    opt(CURLOPT_LOW_SPEED_TIME, seconds);
    if (s.user && s.password && !s.user->empty() && !s.password->empty()) {
        opt(CURLOPT_USERNAME, s.user->c_str());
        opt(CURLOPT_PASSWORD, s.password->c_str());
    }
    opt(CURLOPT_MAIL_FROM, mail_from.c_str());
    // libcurl copies the strings it is given but not this list, so the list must live until
    // curl_easy_perform has returned.
    opt(CURLOPT_MAIL_RCPT, rcpts.get());
    opt(CURLOPT_UPLOAD, 1L);
    opt(CURLOPT_READFUNCTION, read_upload);
    opt(CURLOPT_READDATA, &upload);
    opt(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message->size()));
    if (set != CURLE_OK) {
        return tl::unexpected("could not set up a connection to " + server.host + ": " +
                              std::string(curl_easy_strerror(set)));
    }
    CURLcode done = curl_easy_perform(c);
    if (done != CURLE_OK) {
        std::string why = errors[0] ? std::string(errors) : std::string(curl_easy_strerror(done));
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
        return tl::unexpected(server.host + ":" + std::to_string(server.port) + " (" + std::string(security) +
                              ") did not take the message: " + why);
    }
    return {};
}

}  // namespace ostrel::mail
