#include "main/serving.h"

#include <cstdio>
#include <exception>

#include "serve/http/server.h"
#include "serve/serve.h"
#include "tls/tls.h"

namespace ostrel {

namespace {

// Until the client API is in this build: ping, and the stopping store's answer.
http::Handler interim_client_router() {
    return [](http::Request& req) -> http::Task<http::Response> {
        if (req.path() == "/v1/ping") co_return http::Response::text(200, "ostrel-store");
        if (serve::is_stopping()) {
            auto r = http::Response::text(
                503, "The store is stopping for a moment and will be back.  Come back in a minute.");
            http::set_header(r.headers, "retry-after", "60");
            http::set_header(r.headers, "x-ostrel-stopping", "1");
            co_return r;
        }
        co_return http::Response::text(404, "not found");
    };
}

serve::ServeHooks hooks_of(const config::EffectiveSettings&) {
    serve::ServeHooks hooks;
    hooks.client_router = [](std::shared_ptr<serve::ServeState>) { return interim_client_router(); };
    return hooks;
}

RetentionPolicy retention_of(const config::EffectiveSettings& s) {
    return RetentionPolicy{true, s.keep_all_days, s.daily_days, s.weekly_weeks, s.monthly_months, s.yearly_years};
}

}  // namespace

Result<bool> serve_on_console(const config::EffectiveSettings& settings) {
    // Before the runtime's threads exist, so that only the stop's own thread takes Ctrl-C.
    serve::StopSource stop = serve::console_stop_source();
    auto runtime = http::Runtime::make();
    Result<bool> outcome = fail("the serve run did not finish");
    try {
        outcome = runtime->block_on(serve::serve_run(serve::ServeInputs{
            *runtime, settings.serve, std::nullopt, retention_of(settings), std::move(stop), hooks_of(settings), {}}));
    } catch (const std::exception& e) {
        outcome = fail(e.what());
    }
    runtime->shut_down();
    return outcome;
}

Result<void> print_fingerprint(const config::ServeSettings& settings) {
    tls::install_crypto_provider();
    if (settings.plain_http) return fail("with --plain-http this store serves no certificate");
    auto files = serve::resolve_tls_files(settings);
    if (!files) return tl::unexpected(files.error());
    auto fingerprint = tls::certificate_fingerprint(files->certificate);
    if (!fingerprint) return tl::unexpected(fingerprint.error());
    std::string line = *fingerprint + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return {};
}

}  // namespace ostrel
