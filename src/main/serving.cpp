#include "main/serving.h"

#include <cstdio>
#include <exception>

#include "admin/admin.h"
#include "api/api.h"
#include "apply/apply.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "dashboard/pieces.h"
#include "platform/services.h"
#include "relocate/relocate.h"
#include "serve/http/server.h"
#include "serve/serve.h"
#include "share/share.h"
#include "tls/tls.h"
#include "unattended/unattended.h"

namespace ostrel {

namespace {

// What the staged update needs to know of this process, asked afresh on each of its turns.
apply::ServiceFacts service_facts(const std::optional<std::filesystem::path>& settings_file) {
    auto services = platform::systemd_service_manager();
    auto exe = platform::current_executable();
    auto state = unattended::service_state(*services, exe ? std::optional<std::filesystem::path>(*exe) : std::nullopt);
    return apply::ServiceFacts{exe ? *exe : std::filesystem::path(), settings_file, state.is_the_service,
                               state.may_manage, services->update_request_file()};
}

// The settings page part of a serve run: none without admin.listen, else the page on its
// address with its state. Made before the root is open, so the page is up while the store
// waits for it.
std::shared_ptr<serve::SettingsPage> serve_settings_for_run(const config::EffectiveSettings& settings) {
    if (!settings.admin) return nullptr;
    auto state = admin::new_admin_state(settings, settings.file, config::home_folder(settings));
    state->service_look = unattended::settings_page_look(platform::systemd_service_manager());
    state->chore_look = unattended::maintenance_chore_look(platform::systemd_service_manager());
    state->move_desk = relocate::move_desk();
    return admin::settings_page_piece(std::move(state), settings.admin->listen);
}

// The pieces of this build, around the settings page's state when it is served.
serve::Pieces pieces_of(const config::EffectiveSettings& settings) {
    serve::Pieces pieces;
    pieces.client_api = api::client_api_piece();
    pieces.settings_page = serve_settings_for_run(settings);
    pieces.root_share = share::root_share_piece();
    // The move first: a switched move is finished before the other pieces begin their work.
    pieces.others = {relocate::move_piece(), dashboard::mail_and_letters_piece(), dashboard::chores_piece(),
                     apply::releases_piece([file = settings.file] { return service_facts(file); })};
    return pieces;
}

// Blocks of this size or more (a large request's body, its parsed form, its answer) are mapped
// on their own and go back to the system when freed. What a restore or an upload moves (pieces
// of 256 KiB, chunks of 1 MiB read whole) stays below it and comes from the arenas as before:
// mapped, each such block costs its pages' faults, a restore of 1 MiB chunks a third of its speed.
constexpr std::size_t kServeLargeBlock = 4 * 1024 * 1024;

RetentionPolicy retention_of(const config::EffectiveSettings& s) {
    return RetentionPolicy{true, s.keep_all_days, s.daily_days, s.weekly_weeks, s.monthly_months, s.yearly_years};
}

// Serves until `stop` fires or the settings page asks: true when to be started again.
Result<bool> serve_until_stopped(const config::EffectiveSettings& settings, serve::StopSource stop) {
    // Before the runtime's threads exist and allocate.
    platform::map_large_blocks_apart(kServeLargeBlock);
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
