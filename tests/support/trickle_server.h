#pragma once
// An HTTPS peer on 127.0.0.1 that answers every GET with a 200 and a large Content-Length, then
// sends its body one byte per `gap`, until the client leaves: the slow archive a download
// must give up on. The certificate is one of its own (trusted through `trust()`).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "feed/web.h"
#include "support/temp_dir.h"
#include "tls/tls.h"

namespace ostrel::test {

class TrickleServer {
public:
    TempDir dir;

    explicit TrickleServer(std::chrono::milliseconds gap) : gap_(gap) {
        ::signal(SIGPIPE, SIG_IGN);  // a client that leaves ends a write, not the test
        auto files = tls::make_own_certificate(dir / "tls-root", {"127.0.0.1"});
        EXPECT_TRUE(files) << files.error().display();
        cert_ = files->certificate;
        ctx_ = SSL_CTX_new(TLS_server_method());
        EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, files->certificate.c_str()), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, files->key.c_str(), SSL_FILETYPE_PEM), 1);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        EXPECT_EQ(::listen(listener_, 8), 0);
        socklen_t len = sizeof at;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len);
        base_ = "https://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/";
        thread_ = std::thread([this] { serve(); });
    }
    ~TrickleServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(ctx_);
    }
    TrickleServer(const TrickleServer&) = delete;
    TrickleServer& operator=(const TrickleServer&) = delete;

    [[nodiscard]] const std::string& base() const { return base_; }
    [[nodiscard]] feed::WebTrust trust() const { return feed::WebTrust{cert_}; }

private:
    // Waits for `fd` to be readable for up to 50 ms; false when it is not (yet).
    static bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 50) > 0;
    }

    void serve() {
        while (!stop_) {
            if (!readable(listener_)) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) trickle(ssl);
            SSL_free(ssl);
            ::close(fd);
        }
    }

    void trickle(SSL* ssl) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return;
            request.append(buf, static_cast<std::size_t>(n));
        }
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\nConnection: close\r\n\r\n";
        if (SSL_write(ssl, head.data(), static_cast<int>(head.size())) <= 0) return;
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            next += gap_;
            std::this_thread::sleep_until(next);  // the pace of the trickle, not a wait for a condition
            if (SSL_write(ssl, "{", 1) <= 0) return;
        }
    }

    std::chrono::milliseconds gap_;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    std::string base_;
    std::optional<std::filesystem::path> cert_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace ostrel::test
