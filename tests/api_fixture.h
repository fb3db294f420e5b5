/*
 * Builds a store inside the test process and drives its API without a socket. ApiWorld writes an
 * accounts file into a temporary directory, opens the registry on it, joins both with a chunk
 * store and an activity into one ServeState, makes the router from that state and enrols a first
 * computer for "ann". A test then takes headers from computer() or basic() and passes a request to
 * call(), which runs the handler to its end and returns the finished response. The registry and
 * the activity are given the same manual clock. LogCatcher stands apart from this: it swaps a
 * named spdlog logger for one that keeps its lines in memory.
 */
#pragma once
// A running store's state in a temporary root for the client API tests: an accounts file
// with a few accounts, a real registry and chunk store, an activity on a clock the test
// moves, and requests driven through the router in process or over a real listener.

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "accounts/handle.h"
#include "accounts/signin.h"
#include "api/api.h"
#include "base/clock.h"
#include "crypto/crypto.h"
#include "registry/registry.h"
#include "serve/http/http.h"
#include "serve/http/task.h"
#include "serve/state.h"
#include "support/temp_dir.h"

namespace ostrel::test {

// A body given whole, refused when longer than the limit, as a listener would.
class StringBody : public http::BodySource {
public:
    explicit StringBody(std::string text) : text_(std::move(text)) {}
    // Calls done before returning, so a handler sees its body at once. A text of exactly limit
    // bytes is accepted, one byte more is TooLarge. The text is not moved out, so it can be read
    // again.
    void read_all(std::uint64_t limit, std::function<void(http::BodyResult)> done) override {
        if (text_.size() > limit) done(tl::unexpected(http::BodyFailure::TooLarge));
        else done(text_);
    }

private:
    std::string text_;
};

inline http::Request make_request(std::string method, std::string target, http::Headers headers = {},
                                  std::optional<std::string> body = std::nullopt) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(headers);
    // No body and an empty body differ: std::nullopt leaves r.body unset, while "" gives a source
    // that yields zero bytes.
    if (body) r.body = std::make_shared<StringBody>(*body);
    return r;
}

// Catches what a module logs while it lives: "[level] text" lines.
class LogCatcher {
public:
    explicit LogCatcher(std::string target = "ostrel_store::api") : target_(std::move(target)) {
        // spdlog throws when a name is registered twice, so a logger already under this name has
        // to go first. A second catcher for the same target would therefore push out the first.
        spdlog::drop(target_);
        // Holds the last 200 lines; with more than that the oldest are lost and the counts fall
        // short.
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
        sink_->set_pattern("[%l] %v");
        auto logger = std::make_shared<spdlog::logger>(target_, sink_);
        // Trace, so that debug lines are caught as well and a test can assert that nothing at all
        // was logged.
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);
    }
    // Takes the name out of spdlog's registry again; a logger that was there before the catcher is
    // not put back.
    ~LogCatcher() { spdlog::drop(target_); }
    // A copy would drop the shared name when it died, while the first catcher was still in use.
    LogCatcher(const LogCatcher&) = delete;
    LogCatcher& operator=(const LogCatcher&) = delete;
    std::vector<std::string> lines() const {
        // spdlog ends each formatted line with the platform's line ending, which is trimmed below
        // so that tests can compare whole lines.
        auto out = sink_->last_formatted();
        for (auto& l : out)
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        return out;
    }
    std::size_t count(std::string_view start) const {
        std::size_t n = 0;
        for (const auto& l : lines())
            if (l.starts_with(start)) ++n;
        return n;
    }

private:
    std::string target_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Standard base64 with padding, for the Basic header. "Man" is 0x4D616E, which splits into the
// six-bit values 19, 22, 5 and 46 and gives "TWFu".
inline std::string base64(std::string_view in) {
    static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size, because size - 2 would wrap round for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
        // The casts keep bytes above 127 from being sign-extended into the higher bits where char
        // is signed.
        unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], k[n & 63]};
    }
    // One byte left over fills two letters and takes two padding signs: "M" gives "TQ==". Two left
    // over fill three: "Ma" gives "TWE=".
    if (i + 1 == in.size()) {
        unsigned n = static_cast<unsigned char>(in[i]) << 16;
        out += {k[n >> 18], k[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], '='};
    }
    return out;
}

// Accounts: "ann" (token "tok-ann", quota 1000), "sue" (suspended, token "tok-sue"),
// "old" (plan ended 2020-01-31, token "tok-old"); the provisioning key is "prov-key".
struct ApiWorld {
    // Declared first and so destroyed last, after the state and router that work on the files in
    // it.
    TempDir dir;
    ManualClock clock{1'766'000'000};
    std::shared_ptr<serve::ServeState> state;
    http::Handler router;
    std::string ann_device, ann_credential;

    // `tune` changes the serve settings before the state is built (limits, the store's name).
    explicit ApiWorld(bool with_provisioning = true, const std::function<void(config::ServeSettings&)>& tune = {}) {
        // The file holds only the SHA-256 of each token, while a request sends the token itself.
        // It must be written before load_accounts reads it.
        write_text(dir / "accounts.json", R"({"credentials": [
            {"account": "ann", "token_sha256": ")" + crypto::sha256_hex("tok-ann") + R"(", "quota_bytes": 1000},
            {"account": "sue", "token_sha256": ")" + crypto::sha256_hex("tok-sue") + R"(", "status": "suspended"},
            {"account": "old", "token_sha256": ")" + crypto::sha256_hex("tok-old") + R"(", "expires": "2020-01-31"}
        ]})");
        auto accounts = accounts::load_accounts(dir / "accounts.json");
        EXPECT_TRUE(accounts) << accounts.error().message();
        auto registry = open_registry(dir.path(), false, clock);
        EXPECT_TRUE(registry) << registry.error().message();
        config::ServeSettings settings;
        settings.root = dir.path();
        settings.accounts = dir / "accounts.json";
        if (with_provisioning) settings.provisioning_key_sha256 = crypto::sha256_hex("prov-key");
        // Runs after the defaults, so it can override any of them. The registry and chunk store
        // take their root from dir, so changing settings.root here would not move them.
        if (tune) tune(settings);
        // The registry and accounts are moved in; from here on they are reached through state.
        state = std::make_shared<serve::ServeState>(settings, ChunkStore(dir.path(), false), std::move(*registry),
                                                    std::shared_ptr<accounts::Accounts>(std::move(*accounts)),
                                                    new_activity(4, clock), std::nullopt, RetentionPolicy{}, false);
        router = api::api_router(state);
        // Comes last because enroll needs the state.
        auto [id, credential] = enroll("ann", "laptop");
        ann_device = id;
        ann_credential = credential;
    }

    // Goes straight to the registry rather than through a route, so it needs no sign-in. std::get
    // throws if the registry answered with something other than Enrolled.
    std::pair<std::string, std::string> enroll(const std::string& account, const std::string& label) {
        auto out = state->registry->enroll_device(account, label, std::nullopt, std::nullopt);
        EXPECT_TRUE(out) << out.error().message();
        const auto& e = std::get<Enrolled>(*out);
        return {e.device_id, e.credential};
    }

    // The answer as a listener sends it: a part of a file is read into the body.
    http::Response call(http::Request req) {
        auto r = http::run_inline(router(req));
        if (r.file_part) {
            // The body is sized first because read_at fills it in place; the part is then cleared,
            // so tests look at body alone.
            r.body.assign(static_cast<std::size_t>(r.file_part->length), '\0');
            EXPECT_TRUE(r.file_part->file->read_at(r.file_part->offset, r.body.data(), r.body.size()));
            r.file_part.reset();
        }
        return r;
    }
    http::Response call(std::string method, std::string target, http::Headers headers = {},
                        std::optional<std::string> body = std::nullopt) {
        return call(make_request(std::move(method), std::move(target), std::move(headers), std::move(body)));
    }
    // Headers of ann's first computer; pass another version to test how the store treats older or
    // newer clients.
    http::Headers computer(std::string version = "1.0.19") const {
        return {{"authorization", "Bearer " + ann_credential}, {"x-ostrel-version", std::move(version)}};
    }
};

// The name must hold no colon, since in Basic authentication the first one ends it.
inline http::Headers basic(std::string_view name, std::string_view secret) {
    return {{"authorization", "Basic " + base64(std::string(name) + ":" + std::string(secret))}};
}

}  // namespace ostrel::test
