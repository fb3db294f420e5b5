#include "main/serving.h"

#include <cstdio>
#include <exception>

#include "api/api.h"
#include "notify/notify.h"
#include "serve/http/server.h"
#include "serve/serve.h"
#include "tls/tls.h"
#include "wording/wording.h"

namespace ostrel {

namespace {

serve::ServeHooks hooks_of(const config::EffectiveSettings&) {
    serve::ServeHooks hooks;
    hooks.client_router = [](std::shared_ptr<serve::ServeState> state) { return api::api_router(std::move(state)); };
    hooks.body_limit_answer = [] { return http::Layer(api::body_limit_answer); };
    hooks.look_at_turned_away = [](const serve::ServeState& state, std::uint64_t age) {
        (void)api::look_at_turned_away(state, age);
    };
    hooks.mail_configured = [] { return notify::notifier_is_set(); };
    hooks.notify_task_start = [] { notify::start_notify_task(); };
    hooks.write_default_wording = []() -> Result<std::size_t> {
        auto wrote = wording::write_default_wording();
        if (!wrote) return fail(wrote.error());
        return *wrote;
    };
    hooks.wording_folder = [] { return wording::wording_folder().value_or(std::filesystem::path()); };
    hooks.notify = [](std::string_view event, std::string title, std::string detail) {
        if (auto e = notify::event_named(event)) notify::notify(*e, std::move(title), std::move(detail));
    };
    hooks.quiet_after_days = [] { return notify::notifier_quiet_days(); };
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
