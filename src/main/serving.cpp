#include "main/serving.h"

#include <cstdio>
#include <exception>

#include "admin/admin.h"
#include "api/api.h"
#include "dashboard/pieces.h"
#include "serve/http/server.h"
#include "serve/serve.h"
#include "tls/tls.h"

namespace ostrel {

namespace {

// The pieces of this build, around the settings page's state when it is served.
serve::Pieces pieces_of(const config::EffectiveSettings& settings) {
    serve::Pieces pieces;
    pieces.client_api = api::client_api_piece();
    if (settings.admin) {
        // Made before the root is open, so the page is up while the store waits for it.
        pieces.settings_page = admin::settings_page_piece(
            admin::new_admin_state(settings, settings.file, config::home_folder(settings)), settings.admin->listen);
    }
    pieces.others = {dashboard::mail_and_letters_piece(), dashboard::chores_piece()};
    return pieces;
}

RetentionPolicy retention_of(const config::EffectiveSettings& s) {
    return RetentionPolicy{true, s.keep_all_days, s.daily_days, s.weekly_weeks, s.monthly_months, s.yearly_years};
}

}  // namespace

Result<bool> serve_on_console(const config::EffectiveSettings& settings) {
    // Before the runtime's threads exist, so that only the stop's own thread takes Ctrl-C.
    serve::StopSource stop = serve::console_stop_source();
    auto runtime = http::Runtime::make();
    serve::Pieces pieces = pieces_of(settings);
    Result<bool> outcome = fail("the serve run did not finish");
    try {
        outcome = runtime->block_on(serve::serve_run(serve::ServeInputs{
            *runtime, settings.serve, retention_of(settings), std::move(stop), std::move(pieces), {}}));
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
