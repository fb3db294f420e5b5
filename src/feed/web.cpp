/*
 * Makes one HTTP GET through libcurl, passes the body piece by piece to the caller's sink and
 * returns the status. The body callback can end a transfer on purpose, and the flags it leaves in
 * Sinking let http_get tell that from a real failure. An error status comes back as a normal
 * result with its body withheld, so callers must check the number themselves.
 */
#include "feed/web.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "text/unicode.h"

namespace ostrel::feed {

namespace {

struct Sinking {
    const BodySink* sink = nullptr;
    CURL* curl = nullptr;
    bool stopped = false;  // the sink had enough
    bool refused = false;  // an error status: the body is not wanted
};

// Returning fewer bytes than were handed over makes libcurl give up with CURLE_WRITE_ERROR, so the
// reason is noted in a flag first. The data is valid only during the call, so a sink must copy
// what it wants to keep.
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

std::string seconds_text(std::chrono::seconds s) {
    return fmt::format("{} second{}", s.count(), s.count() == 1 ? "" : "s");
}

// Which of the limits ended a request that timed out.
std::string limit_met(CURL* c, const GetLimits& limits) {
    curl_off_t connected = 0, total = 0, got = 0;
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &total);
    curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &got);
    // libcurl leaves the connect time at 0 when no connection came about.
    if (connected == 0) return fmt::format("no connection was made within {}", seconds_text(limits.connect));
    const auto whole_us = std::chrono::duration_cast<std::chrono::microseconds>(limits.whole).count();
    // libcurl's clock may stop a hair short of the limit it keeps.
    const bool rate_kept = limits.silence.count() > 0;
    // libcurl reports one code for both limits, so the elapsed time decides. With a limit of 30 s,
    // a total of 29.8 s plus the 0.25 s allowance passes it, while 12 s points to the low rate.
    // With no rate limit set, the whole time is the one left.
    if (limits.whole.count() > 0 && (!rate_kept || total + 250'000 >= whole_us)) {
        return fmt::format("it was stopped after {}, the most it may take, with {} bytes received",
                           seconds_text(limits.whole), got);
    }
    return fmt::format("it was stopped: less than {} byte{} a second came for {}, with {} bytes received",
                       limits.least_rate, limits.least_rate == 1 ? "" : "s", seconds_text(limits.silence), got);
}

}  // namespace

bool is_plain_http(std::string_view address) {
    return text::ascii_lower(text::trim(address)).starts_with("http://");
}

Worded<long> http_get(const std::string& address, const GetLimits& limits, const BodySink& sink,
                    const WebTrust& trust) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return tl::unexpected(std::string("the HTTP client could not be set up"));
    char errors[CURL_ERROR_SIZE] = {0};
    Sinking sinking{&sink, curl.get()};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    // Keeps libcurl from using signals for its timeouts, which isn't safe in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "ostrel-store");
    // Other schemes libcurl may know, such as file, are refused.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // An HTTPS feed is never handed on to plain HTTP: a digest read there would prove nothing.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, is_plain_http(address) ? "http,https" : "https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (trust.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, trust.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count()));
    // A limit of 0 leaves the option unset, and libcurl then sets no bound on the total time.
    if (limits.whole.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(limits.whole.count()));
    if (limits.silence.count() > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.least_rate);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.silence.count()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sinking);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_OPERATION_TIMEDOUT) return tl::unexpected(limit_met(c, limits));
    // A write error counts as success only if the callback caused it on purpose; the status is
    // then returned as usual.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (sinking.stopped || sinking.refused))) {
        // libcurl doesn't fill the buffer for every error, so its general text for the code stands
        // in.
        return tl::unexpected(std::string(errors[0] ? errors : curl_easy_strerror(rc)));
    }
    return status;
}

}  // namespace ostrel::feed
