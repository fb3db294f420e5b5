/*
 * Settles the state of client updates in the registry and tells the operator how they ended,
 * rewrites an account's description files, and condenses run listings into archive summaries. An
 * update ends by one of two paths: settle_update acts on a computer's own request,
 * look_at_updates_under_way on elapsed time. Both change the registry first and call
 * record_update_outcome only when set_update_state gave back an earlier state, so the operator is
 * not told of a change the registry refused. The account description and the archive summaries
 * stand apart from that path.
 */
#include "api/outcomes.h"

#include <fmt/format.h>

#include "base/log.h"
#include "describe/describe.h"
#include "notify/notifier.h"
#include "serve/state.h"
#include "store/account.h"
#include "store/runs.h"
#include "text/quote.h"
#include "time_words/time_words.h"

namespace ostrel::api {

void record_update_outcome(const ServeState& state, std::string_view folder, std::string_view device_id,
                           std::string_view new_state, std::string_view version, std::string_view said) {
    // The device id stands in for the label when the lookup fails or finds no row, so the outcome
    // is still logged and told.
    std::string label(device_id);
    if (auto row = state.registry->find_account_device(folder, device_id); row && *row) label = (*row)->label;
    std::string name = state.accounts->account_name(folder).value_or(std::string(folder));
    std::string title = fmt::format("{} ({})", label, name);
    auto log = log_target("ostrel_store::api");
    if (new_state == "failed") {
        log->warn("{}: {} ({}) could not update: {}", folder, text::escape_controls(label), device_id,
                  text::escape_controls(said));
        notify::notify(notify::NotifyEvent::computer_update_failed, std::move(title),
                       fmt::format("{} on {} was asked to update and could not: {}", label, name, said));
    } else if (new_state == "done") {
        log->info("{}: {} ({}) updated to {}", folder, text::escape_controls(label), device_id,
                  text::escape_controls(version));
        notify::notify(notify::NotifyEvent::computer_updated, std::move(title),
                       fmt::format("{} on {} is running Ostrel {} now.", label, name, version));
    } else {
        // Any state other than "failed" or "done" ends up here and is only logged, without a
        // notification.
        log->info("{}: {} ({}) has the release and is installing it", folder, text::escape_controls(label),
                  device_id);
    }
}

Checked<void> settle_update(ServeState& state, const http::Headers& headers, std::string_view device_id,
                            std::string_view new_state, std::string_view said, std::string_view version) {
    auto presented = read_credential(headers, state);
    if (!presented) return tl::unexpected(std::move(presented.error()));
    // Another kind of credential counts as success with nothing changed, so the caller gets no
    // error for it.
    if (presented->kind != PresentedCredential::Kind::ActiveComputer) return {};
    auto before = state.registry->set_update_state(device_id, new_state, said);
    if (!before) return tl::unexpected(store_error_status(std::move(before.error())));
    // A repeated report is not told twice: "done" over "done" gives back "done" and stops here,
    // while "done" over "taken" is recorded.
    if (*before && **before != new_state)
        record_update_outcome(state, presented->account, device_id, new_state, version, said);
    return {};
}

std::uint64_t look_at_updates_under_way(const ServeState& state, std::uint64_t age) {
    auto log = log_target("ostrel_store::api");
    auto under_way = state.registry->updates_under_way();
    if (!under_way) {
        log->warn("could not look at the updates under way: {}", under_way.error().message());
        return 0;
    }
    const std::int64_t now = state.activity->clock().seconds_since_1970();
    std::uint64_t given_up = 0;
    for (const auto& [device_id, update] : *under_way) {
        auto changed = time_words::parse_stored_time(update.changed_at);
        // An update whose stored time cannot be parsed is left as it is, since its age is unknown.
        if (!changed) continue;
        // The subtraction is unsigned, so a change time ahead of the clock must give 0: with now
        // 1000 and a change at 1060 it would otherwise wrap to a huge wait and fail the update at
        // once.
        std::uint64_t waited = now > static_cast<std::int64_t>(*changed) ? static_cast<std::uint64_t>(now) - *changed : 0;
        if (waited <= age) continue;
        std::string said = fmt::format("nothing was heard from the computer for {} after it was {}",
                                       time_words::duration_words(waited),
                                       update.state == "taken" ? "given the release to install" : "asked");
        std::string account;
        if (auto a = state.registry->device_account(device_id); a && *a) account = **a;
        auto before = state.registry->set_update_state(device_id, "failed", said);
        if (!before) {
            log->warn("could not give up on {}'s update: {}", device_id, before.error().message());
            continue;
        }
        if (*before) {
            record_update_outcome(state, account, device_id, "failed", update.version, said);
            ++given_up;
        }
    }
    return given_up;
}

void describe_account(const ServeState& state, std::string_view folder) {
    // Opening an account only takes the chunk store's own lock; the state is shared, not changed.
    auto store = state.chunk_store.open_account(folder);
    if (!store) return;
    std::string name = state.accounts->account_name(folder).value_or(std::string(folder));
    describe::write_account_json((*store)->folder(), folder, name);
    auto devices = state.registry->account_devices(folder);
    // By now account.json has been handed to its writer; a failed listing leaves only
    // computers.json untouched.
    if (!devices) return;
    std::vector<describe::DescribedComputer> rows;
    rows.reserve(devices->size());
    for (auto& row : *devices) {
        // Looked up before the row is moved from, as it needs the device id; if it fails, the
        // computer is still listed, with no sets.
        auto sets = state.registry->owned_sets(folder, row.device_id);
        rows.emplace_back(std::move(row), sets ? std::move(*sets) : std::vector<std::string>{});
    }
    describe::write_computers_json((*store)->folder(), name, rows);
}

StoreResult<std::vector<ArchiveSummary>> summarize_archives(AccountStore& store,
                                                            const std::vector<std::string>& set_ids) {
    std::vector<ArchiveSummary> out;
    out.reserve(set_ids.size());
    for (const auto& set : set_ids) {
        auto runs = list_runs(store, set, SealedText::left_out);
        if (!runs) return tl::unexpected(std::move(runs.error()));
        ArchiveSummary s;
        s.set_id = set;
        s.runs = runs->size();
        // A set without runs keeps a count of 0 and skips back(), which is undefined on an empty
        // vector. The last element is taken as the latest run, so this relies on the order
        // list_runs gives.
        if (!runs->empty()) {
            s.last_run = runs->back().run_time_utc;
            s.files = runs->back().file_count;
        }
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace ostrel::api
