/*
 * Builds the store overview and prints it: the accounts, the chunk store and the registry are
 * opened in turn, look_over_store reads all three, and the result goes out as JSON or text. The
 * first step to fail returns its error, so nothing has been written to out by then.
 */
#include "report/command.h"

#include "accounts/handle.h"
#include "registry/registry.h"
#include "report/report.h"
#include "store/root.h"

namespace ostrel::report {

Result<void> run_report(const config::EffectiveSettings& settings, const ReportCommand& command, std::ostream& out) {
    auto accounts = accounts::load_accounts(settings.serve.accounts);
    if (!accounts) return tl::unexpected(accounts.error());
    const auto& root = settings.serve.root;
    auto chunks = open_root_for_command(root, config::made_roots(settings));
    if (!chunks) return tl::unexpected(chunks.error());
    auto registry = open_registry_for_root(root);
    if (!registry) return tl::unexpected(registry.error().to_error());
    auto overview = look_over_store(root, **accounts, *chunks, **registry, settings.report_quiet_after_days,
                                    !command.quick);
    if (!overview) return tl::unexpected(overview.error().to_error());
    // The newline is added here for JSON only; report_text's result is written as it comes.
    out << (command.json ? report_json(*overview) + "\n" : report_text(*overview));
    out.flush();
    return {};
}

}  // namespace ostrel::report
