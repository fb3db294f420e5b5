/*
 * Runs a server inside the test's own process, on a port the system picks, and talks to it from
 * the test's thread. Listener binds first and then posts serving to its Runtime, so url() and
 * port() work as soon as it is built. Client or raw_exchange sends to that address, over TLS when
 * the listener was given a config from Pair. A Client request goes through prepare, perform and
 * finish in that order. The end of serving is reported through two atomics, which the destructor
 * polls with wait_until.
 */
#pragma once
// A listener on 127.0.0.1 with its own runtime, a libcurl client that keeps its connection,
// and a raw socket exchange for what curl will not send: what the listener's tests share.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serve/http/server.h"
#include "support/temp_dir.h"
#include "tls/tls.h"

// Requests are written with designated initializers that leave the other options as they are.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ostrel::http {

using namespace std::chrono_literals;

// The condition is tried before the clock, so one that already holds returns at once. It runs on
// the calling thread and may do work, as when a test pumps a connection in it; the limit is looked
// at only between calls, so a slow condition can overrun it.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A self-signed pair for 127.0.0.1, made by the store's own certificate code.
struct Pair {
    test::TempDir dir;
    std::string cert;
    std::string key;
    Pair() {
        auto made = tls::make_own_certificate(dir.path(), {"localhost", "127.0.0.1"});
        EXPECT_TRUE(made) << made.error().message();
        cert = test::read_text(made->certificate);
        key = test::read_text(made->key);
    }
    // Parses the pair afresh on each call. On failure the test is marked failed and null comes
    // back, the value that Listener has by default for plain HTTP.
    std::shared_ptr<TlsConfig> config() const {
        auto c = TlsConfig::from_pem(cert, key);
        EXPECT_TRUE(c) << c.error().message();
        return c ? *c : nullptr;
    }
};

class Listener {
public:
    explicit Listener(Handler handler, std::shared_ptr<TlsConfig> tls = nullptr,
                      std::optional<Limits> limits = std::nullopt)
        : rt_(Runtime::make(2, 8)) {
        // Port 0 has the system choose a free port, so listeners can run side by side; the real
        // one is read back from local_address().
        auto bound = Server::bind(*rt_, "127.0.0.1:0");
        EXPECT_TRUE(bound) << bound.error().message();
        server_ = std::move(*bound);
        // Set before serving is posted, so the limits are in place when it starts.
        if (limits) server_->set_limits(*limits);
        rt_->post([this, handler = std::move(handler), tls = std::move(tls)] {
            start(server_->serve(handler, tls), [this](std::optional<Result<void>> r, std::exception_ptr) {
                // ok_ is written before done_, so whoever sees done() true reads the final ok().
                // An empty result counts as not ok.
                ok_ = r && *r;
                done_ = true;
            });
        });
    }
    // Serving uses this object and server_, so its end is awaited before either goes: up to 10 s
    // after stop(), then up to 10 s more after close_open(). The runtime is shut down last.
    ~Listener() {
        server_->stop();
        if (!wait_until([&] { return done_.load(); })) {
            server_->close_open();
            wait_until([&] { return done_.load(); });
        }
        rt_->shut_down();
    }
    [[nodiscard]] std::string url(const std::string& path, bool https = false) const {
        return (https ? "https://" : "http://") + server_->local_address() + path;
    }
    [[nodiscard]] int port() const {
        auto a = server_->local_address();
        return std::stoi(a.substr(a.rfind(':') + 1));
    }
    Server& server() { return *server_; }
    [[nodiscard]] bool done() const { return done_; }
    [[nodiscard]] bool ok() const { return ok_; }

private:
    // Declared before server_, which was bound on it, so that it is destroyed after it.
    std::unique_ptr<Runtime> rt_;
    std::unique_ptr<Server> server_;
    std::atomic<bool> done_{false};
    std::atomic<bool> ok_{false};
};

struct Options {
    std::string method = "GET";
    // Set, even to an empty string, it makes the request a POST underneath; unset, a GET.
    std::optional<std::string> body;
    long version = CURL_HTTP_VERSION_1_1;
    std::vector<std::string> headers;
    bool certinfo = false;
    std::string from;  // the local address to send from (127.0.0.2, ...), when not the system's choice
};

struct Reply {
    long status = 0;
    std::string body;
    long version = 0;
    // After finish(), 0 means the kept connection was reused.
    long new_connections = -1;
    std::string error;
    std::string certificate;
    std::string head;  // the answer's header lines as they came
};

// curl takes any return other than the full byte count as a failure and aborts the transfer.
// Serves header lines and body alike.
inline size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// One curl handle, kept so that its connection is reused between requests.
class Client {
public:
    Client() {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
        h_ = curl_easy_init();
    }
    ~Client() {
        // The handle still points at the header list, so it goes first.
        curl_easy_cleanup(h_);
        curl_slist_free_all(list_);
    }
    CURL* handle() { return h_; }

    // Sets the handle up for one request; `out` receives the body.
    void prepare(const std::string& url, const Options& o, std::string* out) {
        // collect only appends, so the previous request's head would otherwise stay in front.
        head_.clear();
        curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &collect);
        curl_easy_setopt(h_, CURLOPT_HEADERDATA, &head_);
        curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, o.version);
        // The test certificate is self-signed and would fail verification.
        curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(h_, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(h_, CURLOPT_VERBOSE, std::getenv("OSTREL_CURL_VERBOSE") ? 1L : 0L);
        curl_easy_setopt(h_, CURLOPT_CERTINFO, o.certinfo ? 1L : 0L);
        curl_easy_setopt(h_, CURLOPT_INTERFACE, o.from.empty() ? nullptr : o.from.c_str());
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, out);
        // A missing 100 Continue would stall the request well past the test's patience.
        curl_easy_setopt(h_, CURLOPT_EXPECT_100_TIMEOUT_MS, 60000L);
        if (o.body) {
            // curl keeps this pointer without copying, so the options must outlive the transfer.
            // The explicit size lets a body hold zero bytes.
            curl_easy_setopt(h_, CURLOPT_POSTFIELDS, o.body->data());
            curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body->size()));
        } else {
            curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
        }
        // GET and POST follow from the body option above. Another verb replaces just the method
        // word, and null clears one left by the previous request.
        curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, o.method == "GET" || o.method == "POST" ? nullptr : o.method.c_str());
        // Without this curl would wait for the body that a HEAD answer's length announces.
        curl_easy_setopt(h_, CURLOPT_NOBODY, o.method == "HEAD" ? 1L : 0L);
        // curl does not copy the list, so it is kept until the next prepare() or the destructor,
        // when no transfer is using it.
        curl_slist_free_all(list_);
        list_ = nullptr;
        for (const auto& hd : o.headers) list_ = curl_slist_append(list_, hd.c_str());
        curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list_);
    }

    // On a failed transfer error is set, and status stays 0 if no answer came.
    Reply finish(CURLcode rc, std::string body) {
        Reply r;
        r.body = std::move(body);
        r.head = head_;
        if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
        curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
        curl_easy_getinfo(h_, CURLINFO_HTTP_VERSION, &r.version);
        curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &r.new_connections);
        // Entry 0 is the server's own certificate; the 5 skips the "Cert:" prefix. Filled only
        // when certinfo was asked for.
        curl_certinfo* info = nullptr;
        if (curl_easy_getinfo(h_, CURLINFO_CERTINFO, &info) == CURLE_OK && info && info->num_of_certs > 0)
            for (auto* s = info->certinfo[0]; s; s = s->next)
                if (std::string_view(s->data).starts_with("Cert:")) r.certificate = s->data + 5;
        return r;
    }

    Reply request(const std::string& url, const Options& o = {}) {
        // The handle keeps a pointer to this local after the return, so every perform needs a
        // prepare() before it.
        std::string body;
        prepare(url, o, &body);
        CURLcode rc = curl_easy_perform(h_);
        return finish(rc, std::move(body));
    }

private:
    CURL* h_ = nullptr;
    curl_slist* list_ = nullptr;
    std::string head_;
};

// A socket connected to 127.0.0.1:port; -1 when it could not connect.
inline int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and closes it.
    return fd;
}

// Sends raw bytes and reads what comes back until the server closes.
inline std::string raw_exchange(int port, const std::string& bytes) {
    int fd = connect_loopback(port);
    if (fd < 0) return "connect failed";
    // The 10 s bound each recv, not the whole exchange.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (;;) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        // A close, an error and a timeout all end the loop, and what had come by then is returned.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace ostrel::http
