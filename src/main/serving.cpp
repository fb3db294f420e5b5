#include "main/serving.h"
#include "main/letters_seams.h"

#include <cstdio>
#include <exception>
#include <thread>

#include "admin/admin.h"
#include "api/api.h"
#include "dashboard/dashboard.h"
#include "notify/notify.h"
#include "serve/http/server.h"
#include "serve/serve.h"
#include "tls/tls.h"
#include "unattended/unattended.h"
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
    hooks.look_at_updates_under_way = [](const serve::ServeState& state, std::uint64_t age) {
        (void)api::look_at_updates_under_way(state, age);
    };
    hooks.describe_account = [](const serve::ServeState& state, const std::string& folder) {
        api::describe_account(state, folder);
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
    hooks.daily_figures = [](const serve::ServeState& state, const std::filesystem::path& root) {
        return dashboard::record_daily_figures(state, root);
    };
    fill_letter_hooks(hooks);
    return hooks;
}

// The settings page's part of the hooks, around its state.
void add_settings_page(serve::ServeHooks& hooks, const admin::AdminStatePtr& state) {
    hooks.settings_page = admin::admin_router(state);
    hooks.attach_state = [state](std::shared_ptr<serve::ServeState> serving) {
        admin::attach_serving_store(*state, std::move(serving));
    };
    // The wait blocks a thread of its own; it ends with the process when no stop is asked.
    hooks.watch_stop_asked = [state](std::function<void(bool)> asked) {
        std::thread([state, asked = std::move(asked)] {
            state->stop_request.wait();
            asked(state->restart_asked.load());
        }).detach();
    };
    hooks.restart_asked = [state] { return state->restart_asked.load(); };
    hooks.settings_file = state->settings_path;
}

RetentionPolicy retention_of(const config::EffectiveSettings& s) {
    return RetentionPolicy{true, s.keep_all_days, s.daily_days, s.weekly_weeks, s.monthly_months, s.yearly_years};
}

// Serves until `stop` fires or the settings page asks: true when to be started again.
Result<bool> serve_until_stopped(const config::EffectiveSettings& settings, serve::StopSource stop) {
    auto runtime = http::Runtime::make();
    serve::ServeHooks hooks = hooks_of(settings);
    std::optional<text::SocketAddr> settings_page;
    if (settings.admin) {
        // Made before the root is open, so the page is up while the store waits for it.
        add_settings_page(hooks, admin::new_admin_state(settings, settings.file, config::home_folder(settings)));
        settings_page = settings.admin->listen;
    }
    Result<bool> outcome = fail("the serve run did not finish");
    try {
        outcome = runtime->block_on(serve::serve_run(serve::ServeInputs{
            *runtime, settings.serve, settings_page, retention_of(settings), std::move(stop), std::move(hooks), {}}));
    } catch (const std::exception& e) {
        outcome = fail(e.what());
    }
    runtime->shut_down();
    return outcome;
}

}  // namespace

Result<bool> serve_on_console(const config::EffectiveSettings& settings) {
    // Before the runtime's threads exist, so that only the stop's own thread takes Ctrl-C.
    return serve_until_stopped(settings, serve::console_stop_source());
}

Result<int> serve_as_service(const config::EffectiveSettings& settings) {
    // Before the runtime's threads exist: the service manager's SIGTERM is taken by one thread.
    serve::StopSource system = serve::console_stop_source();
    return unattended::run_service(system.begin, [&settings](unattended::BeginStop stop) {
        return serve_until_stopped(settings, serve::StopSource{std::move(stop)});
    });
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
