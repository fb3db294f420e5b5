#pragma once
// A share system held in memory for tests: connections answer what the test queued (0 once the
// queue is empty), every call is noted, and sealing is reversible: the bytes behind a fixed
// prefix, each turned by a fixed key, so that a sealed text unseals only here.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/netshare.h"

namespace ostrel::platform {

class FakeShareSystem final : public ShareSystem {
public:
    struct Call {
        std::string what;  // "add" or "cancel"
        std::string name;
        std::string user;
        std::string password;
        bool force = false;
    };

    void answer_next(std::uint32_t code);
    void fail_sealing(std::optional<std::string> why);
    [[nodiscard]] std::vector<Call> calls() const;
    [[nodiscard]] std::size_t adds() const;
    std::map<std::uint32_t, std::string> messages;  // error_text's answers

    std::uint32_t add_connection(const std::string& share, const std::string& user,
                                 const std::string& password) override;
    std::uint32_t cancel_connection(const std::string& name, bool force) override;
    Worded<std::string> seal(std::string_view bytes) override;
    Worded<std::string> unseal(std::string_view sealed) override;
    std::string error_text(std::uint32_t code) override;

private:
    mutable std::mutex mu_;
    std::deque<std::uint32_t> answers_;
    std::vector<Call> calls_;
    std::optional<std::string> seal_failure_;
};

}  // namespace ostrel::platform
