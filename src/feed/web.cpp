#include "feed/web.h"

#include <curl/curl.h>

#include <memory>

#include "text/unicode.h"

namespace ostrel::feed {

namespace {

struct Sinking {
    const BodySink* sink = nullptr;
    CURL* curl = nullptr;
    bool stopped = false;  // the sink had enough
    bool refused = false;  // an error status: the body is not wanted
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* s = static_cast<Sinking*>(user);
    long status = 0;
    curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
        s->refused = true;
        return 0;
    }
    if (!(*s->sink)(std::string_view(data, size * n))) {
        s->stopped = true;
        return 0;
    }
    return size * n;
}

}  // namespace

bool is_plain_http(std::string_view address) {
    return text::ascii_lower(text::trim(address)).starts_with("http://");
}

tl::expected<long, std::string> http_get(const std::string& address, const GetLimits& limits, const BodySink& sink,
                                         const WebTrust& trust) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return tl::unexpected(std::string("the HTTP client could not be set up"));
    char errors[CURL_ERROR_SIZE] = {0};
    Sinking sinking{&sink, curl.get()};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "ostrel-store");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // An HTTPS feed is never handed on to plain HTTP: a digest read there would prove nothing.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, is_plain_http(address) ? "http,https" : "https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (trust.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, trust.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count()));
    if (limits.whole.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(limits.whole.count()));
    if (limits.silence.count() > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.silence.count()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sinking);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (sinking.stopped || sinking.refused))) {
        return tl::unexpected(std::string(errors[0] ? errors : curl_easy_strerror(rc)));
    }
    return status;
}

}  // namespace ostrel::feed
