#pragma once
// The TLS server configuration behind TlsConfig: the OpenSSL context new connections take,
// swapped whole when the certificate changes.

#include <memory>
#include <mutex>

#include "serve/http/conn.h"
#include "serve/http/server.h"

namespace ostrel::http::detail {

class TlsConfigImpl final : public TlsConfig {
public:
    explicit TlsConfigImpl(std::shared_ptr<asio::ssl::context> ctx) : ctx_(std::move(ctx)) {}
    void swap_in(const TlsConfig& other) override {
        auto fresh = static_cast<const TlsConfigImpl&>(other).current();
        std::lock_guard lock(mutex_);
        ctx_ = std::move(fresh);
    }
    [[nodiscard]] std::shared_ptr<asio::ssl::context> current() const {
        std::lock_guard lock(mutex_);
        return ctx_;
    }

private:
    mutable std::mutex mutex_;  // the configuration new connections take
    std::shared_ptr<asio::ssl::context> ctx_;
};

}  // namespace ostrel::http::detail
