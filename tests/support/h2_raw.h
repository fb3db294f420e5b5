#pragma once
// A bare HTTP/2 client over TLS (OpenSSL and nghttp2) that does what curl will not: it grants
// a window of its own choosing (0: it never takes a byte of any answer), opens many streams,
// and goes away without a word. For the listener's hostile-client tests and the load bench.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrel::test {

class RawH2 {
public:
    // Connects to 127.0.0.1:port, TLS with ALPN "h2", and says its streams' window is `window`.
    RawH2(int port, std::uint32_t window) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        static const unsigned char alpn[] = {2, 'h', '2'};
        SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof alpn);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) return;
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_send_callback(cbs, &RawH2::on_send);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &RawH2::on_frame);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &RawH2::on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &RawH2::on_close);
        nghttp2_session_callbacks_set_on_header_callback(cbs, &RawH2::on_header);
        nghttp2_session_client_new(&session_, cbs, this);
        nghttp2_session_callbacks_del(cbs);
        nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window},
                                             {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000}};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
        ok_ = nghttp2_session_send(session_) == 0;
    }
    RawH2(const RawH2&) = delete;
    RawH2& operator=(const RawH2&) = delete;
    ~RawH2() { close(); }

    [[nodiscard]] bool ok() const { return ok_; }

    // Asks for `path` with the headers given ("name", "value" pairs).
    void get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        if (!ok_) return;
        std::vector<std::pair<std::string, std::string>> fields = {
            {":method", "GET"}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", path}};
        fields.insert(fields.end(), headers.begin(), headers.end());
        std::vector<nghttp2_nv> nva;
        for (auto& [k, v] : fields)
            nva.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                           k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
        ok_ = nghttp2_session_send(session_) == 0;
    }

    // Posts to `path`, declaring `length` bytes, and sends none of them until drip() gives some.
    void post(const std::string& path, std::uint64_t length) {
        if (!ok_) return;
        std::string declared = std::to_string(length);
        std::vector<std::pair<std::string, std::string>> fields = {{":method", "POST"},
                                                                   {":scheme", "https"},
                                                                   {":authority", "127.0.0.1"},
                                                                   {":path", path},
                                                                   {"content-length", declared}};
        std::vector<nghttp2_nv> nva;
        for (auto& [k, v] : fields)
            nva.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                           k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        nghttp2_data_provider provider{};
        provider.read_callback = &RawH2::give_body;
        posted_ = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, this);
        ok_ = posted_ > 0 && nghttp2_session_send(session_) == 0;
    }
    // Sends `bytes` more of the posted body.
    void drip(const std::string& bytes) {
        if (!ok_) return;
        dripping_ += bytes;
        nghttp2_session_resume_data(session_, posted_);
        ok_ = nghttp2_session_send(session_) == 0;
    }
    // Ends the posted body, once what was dripped is sent, with trailers ("name", "value" pairs).
    void end_with_trailers(std::vector<std::pair<std::string, std::string>> trailers) {
        if (!ok_) return;
        trailers_ = std::move(trailers);
        ending_ = true;
        nghttp2_session_resume_data(session_, posted_);
        ok_ = nghttp2_session_send(session_) == 0;
    }
    // Writes bytes as they are, past nghttp2: frames it would never send.
    void send_raw(const std::string& bytes) {
        if (ok_) ok_ = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
    }

    // Sends what is due and takes in what the server sends, for `d`; false once the server
    // has closed the connection.
    bool pump(std::chrono::milliseconds d) {
        const auto until = std::chrono::steady_clock::now() + d;
        timeval tv{0, 20'000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while (ok_ && std::chrono::steady_clock::now() < until) {
            unsigned char buf[16384];
            int n = SSL_read(ssl_, buf, sizeof buf);
            if (n > 0) {
                if (nghttp2_session_mem_recv(session_, buf, static_cast<std::size_t>(n)) < 0) ok_ = false;
                if (nghttp2_session_send(session_) != 0) ok_ = false;
                continue;
            }
            int e = SSL_get_error(ssl_, n);
            if (e == SSL_ERROR_WANT_READ || (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) {
                ERR_clear_error();
                continue;
            }
            ok_ = false;
            closed_ = true;
        }
        return !closed_;
    }

    // Goes away without a GOAWAY, as a client that is killed does.
    void close() {
        if (session_) nghttp2_session_del(session_);
        session_ = nullptr;
        if (ssl_) SSL_free(ssl_);
        ssl_ = nullptr;
        if (ctx_) SSL_CTX_free(ctx_);
        ctx_ = nullptr;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        ok_ = false;
    }

    int answers = 0;       // answer heads received
    std::vector<int> statuses;  // of the answers, in the order they came
    int goaways = 0;       // GOAWAY frames received
    int ended = 0;         // streams closed, by the server's reset or at their end
    int cancelled = 0;     // of them, reset by the server
    std::uint64_t bytes = 0;  // of answers' bodies
    std::uint64_t body_sent = 0;  // of the posted body, as the server's window let it go
    static constexpr std::size_t kBodyKept = 64 * 1024;
    std::string body;  // the first kBodyKept bytes of the answers' bodies, one after the other

private:
    static ssize_t on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) {
        auto* self = static_cast<RawH2*>(user);
        int n = SSL_write(self->ssl_, data, static_cast<int>(length));
        return n > 0 ? n : NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    static ssize_t give_body(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source*, void* user) {
        auto* self = static_cast<RawH2*>(user);
        if (self->dripping_.empty() && self->ending_) {
            std::vector<nghttp2_nv> nva;
            for (auto& [k, v] : self->trailers_)
                nva.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                               k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
            *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
            nghttp2_submit_trailer(session, id, nva.data(), nva.size());
            return 0;
        }
        if (self->dripping_.empty()) return NGHTTP2_ERR_DEFERRED;
        std::size_t n = std::min(length, self->dripping_.size());
        std::memcpy(buf, self->dripping_.data(), n);
        self->dripping_.erase(0, n);
        self->body_sent += n;
        return static_cast<ssize_t>(n);
    }
    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<RawH2*>(user);
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) ++self->answers;
        if (frame->hd.type == NGHTTP2_GOAWAY) ++self->goaways;
        return 0;
    }
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS || std::string_view(reinterpret_cast<const char*>(name), namelen) != ":status")
            return 0;
        static_cast<RawH2*>(user)->statuses.push_back(std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen)));
        return 0;
    }
    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t* data, std::size_t len,
                       void* user) {
        auto* self = static_cast<RawH2*>(user);
        self->bytes += len;
        if (self->body.size() < kBodyKept)
            self->body.append(reinterpret_cast<const char*>(data), std::min(len, kBodyKept - self->body.size()));
        return 0;
    }
    static int on_close(nghttp2_session*, std::int32_t, std::uint32_t error, void* user) {
        auto* self = static_cast<RawH2*>(user);
        ++self->ended;
        if (error != NGHTTP2_NO_ERROR) ++self->cancelled;
        return 0;
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    nghttp2_session* session_ = nullptr;
    bool ok_ = false;
    bool closed_ = false;
    std::int32_t posted_ = 0;
    std::string dripping_;
    bool ending_ = false;
    std::vector<std::pair<std::string, std::string>> trailers_;
};

}  // namespace ostrel::test
