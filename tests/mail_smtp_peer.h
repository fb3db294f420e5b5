/*
 * Holds one side of an SMTP conversation on a background thread, so that a test can send real mail
 * over loopback and then look at what arrived. The constructor binds and listens before it starts
 * the thread, and the thread takes one connection at a time through its commands to the close.
 * Envelope, sign-in and body are gathered per connection and put on a shared list when DATA has
 * been read. The test's thread reads copies of that list under the mutex or waits on the condition
 * variable for a count. Destruction stops and joins the thread before the listener and the TLS
 * context go.
 */
#pragma once
// A small SMTP server of the tests' own on 127.0.0.1: plain, STARTTLS or TLS from the first
// byte, with a certificate the test makes. It keeps every message as it arrived (dot-stuffing
// undone), the envelope, and whether TLS and a sign-in were used; it can refuse recipients.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::test {

// The thread holds a pointer to this object, so it has to stay where it was built; the mutex and
// the atomics already rule out copying and moving it.
class SmtpPeer {
public:
    // plain never offers STARTTLS, starttls offers it until the connection is encrypted, and tls
    // shakes hands before the greeting.
    enum class Mode { plain, starttls, tls };

    // Sender and recipients are kept as the rest of the command line, angle brackets and any
    // parameters included. The record starts afresh after each DATA, so auth is set only on the
    // first message after a sign-in.
    struct Received {
        std::string mail_from;
        std::vector<std::string> rcpt;
        std::string data;
        bool tls = false;
        std::optional<std::string> auth;  // the decoded AUTH PLAIN response
    };

    SmtpPeer(Mode mode, const std::filesystem::path& cert = {}, const std::filesystem::path& key = {})
        : mode_(mode) {
        // A plain peer ignores the certificate and key, so callers may pass them for every mode.
        if (mode != Mode::plain) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
                throw std::runtime_error("the test certificate could not be loaded");
            }
        }
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, so the system picks a free one and peers can run side by side.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0) {
            throw std::runtime_error("the test SMTP peer could not listen");
        }
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        // Read back because the system chose it; it is set before the thread starts and does not
        // change, so port() and server() need no lock.
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~SmtpPeer() {
        // An idle thread sees this within the 50 ms poll; one in a conversation finishes that
        // first.
        stop_ = true;
        thread_.join();
        ::close(listener_);
        if (ctx_) SSL_CTX_free(ctx_);
    }

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
    void refuse_recipients(bool refuse) { refuse_ = refuse; }

    [[nodiscard]] std::vector<Received> received() {
        // The list is copied under the lock, so the caller can keep the result while more mail
        // arrives.
        std::lock_guard lock(m_);
        return got_;
    }
    // Waits, with a deadline, until at least n messages arrived.
    bool wait_for(std::size_t n, std::chrono::seconds deadline = std::chrono::seconds(20)) {
        std::unique_lock lock(m_);
        // The condition is tested before waiting, so messages already there return true at once;
        // at the deadline the result is false if there are still too few.
        return cv_.wait_for(lock, deadline, [&] { return got_.size() >= n; });
    }

private:
    struct Conn {
        int fd = -1;
        SSL* ssl = nullptr;
        std::string buf;
        bool read_more() {
            char tmp[4096];
            int n = ssl ? SSL_read(ssl, tmp, sizeof tmp) : static_cast<int>(::recv(fd, tmp, sizeof tmp, 0));
            // A close, an error and the receive timeout all end up here, and line() turns them
            // into nullopt.
            if (n <= 0) return false;
            buf.append(tmp, static_cast<std::size_t>(n));
            return true;
        }
        // Returns one line without its CRLF and leaves the rest in buf, so two commands that came
        // in one read are handed out one by one.
        std::optional<std::string> line() {
            for (;;) {
                auto at = buf.find("\r\n");
                if (at != std::string::npos) {
                    std::string l = buf.substr(0, at);
                    buf.erase(0, at + 2);
                    return l;
                }
                if (!read_more()) return std::nullopt;
            }
        }
        // On the plain path MSG_NOSIGNAL keeps a client that hung up from ending the test process
        // with SIGPIPE.
        void say(const std::string& s) {
            std::string out = s + "\r\n";
            if (ssl) SSL_write(ssl, out.data(), static_cast<int>(out.size()));
            else (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        }
    };

    static std::string unbase64(const std::string& in) {
        std::string out;
        // bits is the number of bits held beyond one whole byte. For "YQ==": Y (24) gives bits -2;
        // Q (16) makes val 1552 and bits 4, and 1552 >> 4 is 97, 'a'; the '=' ends the loop.
        int val = 0, bits = -8;
        for (unsigned char c : in) {
            int d;
            if (c >= 'A' && c <= 'Z') d = c - 'A';
            else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
            else if (c >= '0' && c <= '9') d = c - '0' + 52;
            else if (c == '+') d = 62;
            else if (c == '/') d = 63;
            else break;
            val = (val << 6) + d;
            bits += 6;
            if (bits >= 0) {
                out += static_cast<char>((val >> bits) & 0xFF);
                bits -= 8;
            }
        }
        return out;
    }

    bool start_tls(Conn& c) {
        // From here read_more and say go through TLS. The session stays in the connection even
        // when the handshake fails, and serve() frees it.
        c.ssl = SSL_new(ctx_);
        SSL_set_fd(c.ssl, c.fd);
        return SSL_accept(c.ssl) == 1;
    }

    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The short poll lets the loop look at stop_ again when nobody connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            // A client that goes silent holds a read for at most 10 seconds, so the destructor's
            // join is not left waiting on it for good.
            timeval tv{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            Conn c;
            c.fd = fd;
            talk(c);
            if (c.ssl) {
                SSL_shutdown(c.ssl);
                SSL_free(c.ssl);
            }
            ::close(fd);
        }
    }

    void talk(Conn& c) {
        if (mode_ == Mode::tls && !start_tls(c)) return;
        c.say("220 peer ESMTP ready");
        Received r;
        while (auto l = c.line()) {
            // Only the first four letters, in upper case, choose the command, so STARTTLS appears
            // below as STAR; arguments are cut from the untouched line.
            std::string cmd = l->substr(0, 4);
            for (char& ch : cmd) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            if (cmd == "EHLO" || cmd == "HELO") {
                c.say("250-peer");
                if (mode_ == Mode::starttls && !c.ssl) c.say("250-STARTTLS");
                c.say("250-AUTH PLAIN");
                c.say("250 8BITMIME");
            } else if (cmd == "STAR") {
                c.say("220 go ahead");
                if (!start_tls(c)) return;
                // Bytes that came in before the handshake must not be read as commands sent under
                // TLS.
                c.buf.clear();
            } else if (cmd == "AUTH") {
                // "AUTH PLAIN " is 11 characters. With nothing after it the client wants the 334
                // prompt first and sends the response on the next line.
                std::string rest = l->size() > 11 ? l->substr(11) : "";
                if (rest.empty()) {
                    c.say("334 ");
                    auto resp = c.line();
                    if (!resp) return;
                    rest = *resp;
                }
                r.auth = unbase64(rest);
                c.say("235 signed in");
            } else if (cmd == "MAIL") {
                r.mail_from = l->substr(10);
                c.say("250 ok");
            } else if (cmd == "RCPT") {
                if (refuse_) {
                    c.say("550 5.1.1 no such mailbox here");
                    // The conversation goes on, and the refused recipient is not noted.
                    continue;
                }
                r.rcpt.push_back(l->substr(8));
                c.say("250 ok");
            } else if (cmd == "DATA") {
                c.say("354 go on");
                std::string data;
                while (auto d = c.line()) {
                    // A lone dot ends the message; on other lines one leading dot is removed, so
                    // "..x" becomes ".x".
                    if (*d == ".") break;
                    data += (d->starts_with(".") ? d->substr(1) : *d) + "\r\n";
                }
                r.data = std::move(data);
                r.tls = c.ssl != nullptr;
                {
                    // Stored before the 250 goes out, so a client that was told its message is
                    // queued can count on finding it in received().
                    std::lock_guard lock(m_);
                    got_.push_back(r);
                }
                cv_.notify_all();
                c.say("250 queued");
                r = Received{};
            } else if (cmd == "QUIT") {
                c.say("221 bye");
                return;
            } else if (cmd == "RSET" || cmd == "NOOP") {
                c.say("250 ok");
            } else {
                c.say("502 not here");
            }
        }
    }

    Mode mode_;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Both flags are set by the test's thread and read by the serving one.
    std::atomic<bool> stop_{false};
    std::atomic<bool> refuse_{false};
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    // Guarded by m_.
    std::vector<Received> got_;
};

}  // namespace ostrel::test
