#pragma once
// Shared pieces of the accounts tests: PHC strings, messages naming a file, and a catcher of
// what the accounts module logs.

#include <argon2.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ostrel::test {

// A well-formed argon2id PHC string (its hash matches no password): enough for the checks.
inline const std::string kSomePhc =
    "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// A real argon2id hash of `password` at the lowest cost that draws no warning, so that sign-in
// tests stay quick.
inline std::string quick_phc(const std::string& password, const std::string& salt = "saltsaltsaltsalt") {
    std::string encoded(argon2_encodedlen(2, 19456, 1, static_cast<std::uint32_t>(salt.size()), 32, Argon2_id), '\0');
    int rc = argon2_hash(2, 19456, 1, password.data(), password.size(), salt.data(), salt.size(), nullptr, 32,
                         encoded.data(), encoded.size(), Argon2_id, ARGON2_VERSION_13);
    EXPECT_EQ(rc, ARGON2_OK);
    encoded.resize(encoded.find('\0'));
    return encoded;
}

// Replaces every "{p}" in `form` by the path.
inline std::string with_path(std::string form, const std::filesystem::path& path) {
    for (auto at = form.find("{p}"); at != std::string::npos; at = form.find("{p}", at))
        form.replace(at, 3, path.string());
    return form;
}

// Catches what the accounts module logs while it lives.
class AccountsLog {
public:
    AccountsLog() { start(); }
    ~AccountsLog() { spdlog::drop("ostrel_store::accounts"); }
    AccountsLog(const AccountsLog&) = delete;
    AccountsLog& operator=(const AccountsLog&) = delete;
    // The records so far ("warning text..."), and forgets them.
    std::vector<std::string> take() {
        auto lines = sink_->last_formatted();
        for (auto& l : lines)
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        start();
        return lines;
    }

private:
    void start() {
        spdlog::drop("ostrel_store::accounts");
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
        auto logger = std::make_shared<spdlog::logger>("ostrel_store::accounts", sink_);
        logger->set_pattern("%l %v");
        logger->set_level(spdlog::level::debug);
        spdlog::register_logger(logger);
    }
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace ostrel::test
