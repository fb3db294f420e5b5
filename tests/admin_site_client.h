/*
 * Gives tests a server and a client that talk HTTP over a real socket. SiteListener runs a handler
 * on a runtime of its own, and its base() is what a SiteBrowser is built with, so the listener has
 * to outlive the requests made to it. Both get() and post() end in go(), where curl's callbacks
 * fill a SiteReply while the transfer runs. A failed transfer is reported as a test failure inside
 * go(), and a reply comes back all the same.
 */
#pragma once
// The settings page on a real listener on 127.0.0.1 with libcurl as the browser: one cookie
// jar per Browser, the site's own Origin on every POST, redirects not followed.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serve/http/server.h"

namespace ostrel::test {

// Asks done() before looking at the clock, so it is called at least once even with a limit of
// zero. False means the time ran out, and the caller decides what that means.
template <class F>
bool poll_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class SiteListener {
public:
    explicit SiteListener(http::Handler handler) : rt_(http::Runtime::make(2, 8)) {
        // Port 0 lets the system pick a free port, so listeners do not collide; base() reads the
        // real one from local_address().
        auto bound = http::Server::bind(*rt_, "127.0.0.1:0");
        EXPECT_TRUE(bound);
        server_ = std::move(*bound);
        // Serving is started on the runtime, not on this thread. The completion callback captures
        // this and sets done_, so the object must stay where it is until that has run; the
        // destructor waits for it.
        rt_->post([this, handler = std::move(handler)] {
            http::start(server_->serve(handler, nullptr),
                        [this](std::optional<Result<void>>, std::exception_ptr) { done_ = true; });
        });
    }
    ~SiteListener() {
        // Stopping comes first, with up to five seconds for serving to end. If it has not ended,
        // open connections are closed and it gets five more. The runtime is shut down last,
        // because the callback that sets done_ depends on it.
        server_->stop();
        if (!poll_until([&] { return done_.load(); }, std::chrono::seconds(5))) server_->close_open();
        poll_until([&] { return done_.load(); }, std::chrono::seconds(5));
        rt_->shut_down();
    }
    SiteListener(const SiteListener&) = delete;
    SiteListener& operator=(const SiteListener&) = delete;
    [[nodiscard]] std::string base() const { return "http://" + server_->local_address(); }

private:
    // Members are destroyed in reverse order, so server_ goes before the runtime it was bound on.
    std::unique_ptr<http::Runtime> rt_;
    std::unique_ptr<http::Server> server_;
    std::atomic<bool> done_{false};
};

struct SiteReply {
    long status = 0;
    std::string body;
    std::vector<std::string> headers;  // as sent, names lower-cased
    std::string location;               // the Location header's value, if any
    // The name has to be in lower case, as collect_header stores it. For "location: /login" the
    // name has 8 characters, and 2 more skip the colon and the blank, leaving "/login". The first
    // match wins, and a missing header gives an empty string.
    [[nodiscard]] std::string header(const std::string& name) const {
        for (const auto& h : headers)
            if (h.starts_with(name + ":")) return h.substr(name.size() + 2);
        return {};
    }
    [[nodiscard]] bool has(const std::string& text) const { return body.find(text) != std::string::npos; }
};

class SiteBrowser {
public:
    explicit SiteBrowser(std::string base) : base_(std::move(base)) {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
        h_ = curl_easy_init();
        // This option turns on curl's cookie engine, so a cookie set by one answer goes out with
        // the next request on the same handle.
        curl_easy_setopt(h_, CURLOPT_COOKIEFILE, "");
    }
    ~SiteBrowser() { curl_easy_cleanup(h_); }
    SiteBrowser(const SiteBrowser&) = delete;
    SiteBrowser& operator=(const SiteBrowser&) = delete;

    SiteReply get(const std::string& path) { return go("GET", path, std::nullopt); }
    // `extra` are header lines sent as well; an Origin among them replaces the site's own.
    SiteReply post(const std::string& path, const std::string& body, const std::vector<std::string>& extra = {}) {
        return go("POST", path, body, extra);
    }

    // Form encoding of one value, as a browser sends it.
    [[nodiscard]] std::string encode(const std::string& value) const {
        // curl allocates the result, so it is copied and then given back with curl_free. A blank
        // becomes %20 here, not a plus.
        char* e = curl_easy_escape(h_, value.c_str(), static_cast<int>(value.size()));
        std::string out(e);
        curl_free(e);
        return out;
    }
    [[nodiscard]] std::string enc(std::string_view value) const { return encode(std::string(value)); }

    // A POST needs a body, since it is dereferenced there without a check. Options stay on the
    // handle between calls, so those that point into r are set anew each time.
    SiteReply go(const std::string& method, const std::string& path, std::optional<std::string> body,
                 const std::vector<std::string>& extra = {}) {
        SiteReply r;
        curl_easy_setopt(h_, CURLOPT_URL, (base_ + path).c_str());
        curl_easy_setopt(h_, CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
        curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &collect_header);
        curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r.headers);
        curl_slist* list = nullptr;
        bool origin_given = false;
        for (const auto& e : extra) {
            list = curl_slist_append(list, e.c_str());
            if (e.starts_with("Origin:")) origin_given = true;
        }
        if (method == "POST") {
            if (!origin_given) list = curl_slist_append(list, ("Origin: " + base_).c_str());
            // curl does not copy these bytes. They must live until curl_easy_perform returns,
            // which the body parameter does.
            curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body->c_str());
            curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
            curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, "POST");
        } else {
            curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
            // An earlier POST leaves its method name on the handle, so a GET has to clear it with
            // nullptr.
            curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method == "GET" ? nullptr : method.c_str());
        }
        curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
        CURLcode rc = curl_easy_perform(h_);
        EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
        curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
        // The handle outlives the list, so it must let go of the pointer before the list is freed.
        curl_easy_setopt(h_, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(list);
        r.location = r.header("location");
        return r;
    }

private:
    static std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
        // curl ends the transfer with an error if the callback returns a different count from the
        // one it was handed.
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    }
    static std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* out) {
        // curl hands over one whole line per call, including the status line and the blank line
        // that ends the headers. A status line such as "HTTP/1.1 303 See Other" has no colon and
        // is kept as it came; the blank line becomes an empty entry.
        std::string line(data, size * n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        auto colon = line.find(':');
        if (colon != std::string::npos)
            for (std::size_t i = 0; i < colon; ++i)
                line[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
        static_cast<std::vector<std::string>*>(out)->push_back(line);
        return size * n;
    }

    std::string base_;
    CURL* h_;
};

// The text of a form-encoded query value.
inline std::string decode_query(std::string_view v) {
    // For example, "a%2Cb+c" gives "a,b c". A percent sign without two characters after it is
    // copied as it stands, so "50%" is unchanged. The two characters are read as hexadecimal, and
    // stoi throws if the first is not a digit of that kind.
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') {
            out += ' ';
        } else if (v[i] == '%' && i + 2 < v.size()) {
            out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += v[i];
        }
    }
    return out;
}

}  // namespace ostrel::test
