#pragma once
// A release archive served by the test on 127.0.0.1: the files of a folder, over plain HTTP or
// over TLS with a certificate of its own (trusted through `trust()`), on a port of its own.
// "/moved/{name}" answers a redirect to "/{name}", "/away/{name}" one to `away` followed by
// {name}; a file missing from the folder is a 404.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "feed/web.h"
#include "records/release.h"
#include "platform/files.h"
#include "serve/http/server.h"
#include "support/temp_dir.h"
#include "tls/tls.h"

namespace ostrel::test {

// The manifest's record of a release file holding `bytes`.
inline Release release_record(ProductKind kind, std::string version, std::string file, const std::string& bytes) {
    Release r;
    r.product = kind;
    r.version = std::move(version);
    r.file = std::move(file);
    r.bytes = bytes.size();
    r.sha256 = crypto::sha256_hex(bytes);
    return r;
}

class FeedServer {
public:
    TempDir dir;  // dir/"files" is what is served

    explicit FeedServer(bool tls) {
        std::filesystem::create_directories(dir / "files");
        std::shared_ptr<http::TlsConfig> config;
        if (tls) {
            auto files = tls::make_own_certificate(dir / "tls-root", {"127.0.0.1"});
            EXPECT_TRUE(files) << files.error().display();
            cert_ = files->certificate;
            auto made = http::TlsConfig::from_pem(read_text(files->certificate), read_text(files->key));
            EXPECT_TRUE(made) << made.error().display();
            config = *made;
        }
        rt_ = http::Runtime::make(2, 4);
        auto bound = http::Server::bind(*rt_, "127.0.0.1:0");
        EXPECT_TRUE(bound) << bound.error().display();
        server_ = std::move(*bound);
        std::filesystem::path files = dir / "files";
        auto handler = [this, files](http::Request& req) -> http::Task<http::Response> {
            return answer(this, files, std::string(req.path()));
        };
        rt_->post([this, handler, config] {
            http::start(server_->serve(handler, config),
                        [this](std::optional<Result<void>>, std::exception_ptr) { done_ = true; });
        });
        base_ = std::string(tls ? "https://" : "http://") + server_->local_address() + "/";
    }
    ~FeedServer() {
        server_->stop();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!done_) server_->close_open();
        rt_->shut_down();
    }
    FeedServer(const FeedServer&) = delete;
    FeedServer& operator=(const FeedServer&) = delete;

    // "https://127.0.0.1:{port}/"
    [[nodiscard]] const std::string& base() const { return base_; }
    [[nodiscard]] feed::WebTrust trust() const { return feed::WebTrust{cert_}; }
    // Where "/away/{name}" sends a client: another server's base address.
    void send_away_to(std::string base) {
        std::lock_guard lock(mu_);
        away_ = std::move(base);
    }
    void put(const std::string& name, const std::string& bytes) { write_text(dir / "files" / name, bytes); }
    [[nodiscard]] std::vector<std::string> asked() const {
        std::lock_guard lock(mu_);
        return asked_;
    }

private:
    static http::Task<http::Response> answer(FeedServer* self, std::filesystem::path files, std::string path) {
        {
            std::lock_guard lock(self->mu_);
            self->asked_.push_back(path);
        }
        if (path.starts_with("/away/")) {
            http::Response r = http::Response::empty(302);
            std::lock_guard lock(self->mu_);
            r.headers.emplace_back("location", self->away_ + path.substr(6));
            co_return r;
        }
        if (path.starts_with("/moved/")) {
            http::Response r = http::Response::empty(302);
            r.headers.emplace_back("location", path.substr(6));
            co_return r;
        }
        co_await http::leave_io_thread();  // the file is read on the blocking pool, as the store reads
        auto bytes = platform::read_file(files / path.substr(1));
        if (!bytes) co_return http::Response::text(404, "not here");
        co_return http::Response::text(200, std::move(*bytes), "application/octet-stream");
    }

    std::unique_ptr<http::Runtime> rt_;
    std::unique_ptr<http::Server> server_;
    std::atomic<bool> done_{false};
    std::string base_;
    std::optional<std::filesystem::path> cert_;
    mutable std::mutex mu_;
    std::vector<std::string> asked_;
    std::string away_;
};

}  // namespace ostrel::test
