/*
 * Runs one collection from start to end: it refuses early when the data folder or the accounts
 * rule the run out, then opens the store, works out the plan and prints it. That same plan is
 * handed to the sweep and to the compaction, so both work from what was printed. A store error in
 * one of these stages ends the command at once. Accounts that could not be read are turned into a
 * failure only at the end, after the rest has been done.
 */
#include "collect/command.h"

#include <chrono>

#include <fmt/format.h>

#include "accounts/handle.h"
#include "collect/chores.h"
#include "collect/outputs.h"
#include "collect/plan.h"
#include "collect/retention.h"
#include "collect/sweep.h"
#include "describe/describe.h"
#include "registry/registry.h"
#include "store/root.h"

namespace ostrel::collect {

namespace {

tl::unexpected<Error> store_failed(const StoreError& e) { return tl::unexpected(e.to_error()); }

}  // namespace

Result<void> run_collect(const config::EffectiveSettings& settings, const CollectCommand& command, std::ostream& out) {
    if (auto moving = data_move_elsewhere(config::home_folder(settings))) return fail(*moving);
    auto accounts = accounts::load_accounts(settings.serve.accounts);
    if (!accounts) return tl::unexpected(accounts.error());
    if (command.account) {
        // A name that does not pass the check ends the command before the store is opened.
        if (auto named = accounts::check_account_named(**accounts, *command.account); !named) return named;
    }
    const auto& root = settings.serve.root;
    auto chunks = open_root_for_command(root, config::made_roots(settings));
    if (!chunks) return tl::unexpected(chunks.error());
    // Removing an archive needs its owner, and a computer's row needs the registry: nothing is
    // deleted while it does not read.
    if (command.delete_) {
        if (auto registry = check_registry(root); !registry)
            return fail(registry_problem_words(root, registry.error()) +
                        ".  Nothing is deleted while the registry does not read, since what is removed is "
                        "known by its owners there; verify says what else it finds.");
    }

    auto started = std::chrono::steady_clock::now();
    // Only a deletion over the whole store counts as the chore, so a dry run or a run for one
    // account writes no note.
    const bool chore = command.delete_ && !command.account;
    std::optional<ChoreUnderWay> under_way = chore ? begin_collection_chore(root) : std::nullopt;

    RetentionPolicy policy = collect_policy(settings.keep_all_days, settings.daily_days, settings.weekly_weeks,
                                            settings.monthly_months, settings.yearly_years, command.keep_everything);
    auto plan = plan_collection(root, **accounts, *chunks, policy, settings.grace_hours, command.account);
    if (!plan) return store_failed(plan.error());
    out << (command.json ? collection_plan_json(*plan) + "\n" : collection_plan_text(*plan, command.delete_));

    // What the sweep and the compaction really freed, for the chore's note.
    std::int64_t freed = 0;
    if (command.delete_) {
        auto swept = sweep_collection(root, *chunks, *plan);
        if (!swept) return store_failed(swept.error());
        out << "\n" << (command.json ? sweep_json(*swept) + "\n" : sweep_text(*swept));
        for (const auto& a : swept->accounts) freed += a.bytes_freed;
    }
    if (command.compact) {
        // Works from the plan made before the sweep, not from a fresh one. Without --delete its
        // figures are only what would come back, so they are not added to the sum.
        auto compacted = compact_packs(root, *chunks, *plan, settings.over_percent, command.delete_);
        if (!compacted) return store_failed(compacted.error());
        out << (command.json ? compaction_json(*compacted) + "\n" : compaction_text(*compacted, command.delete_));
        if (command.delete_) {
            for (const auto& a : compacted->accounts) freed += a.bytes_freed;
        }
    }
    out.flush();
    // The note is written before the unread accounts make the command fail, so a chore that
    // skipped some accounts still leaves one, its last argument telling that it was incomplete.
    // The early returns above leave no such note.
    if (chore) {
        auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        // Sizes: the one decimal size_words, not a 1024-based wording, as plans are typed in powers of 1000.
        note_chore_done(root, "collection", "freed " + describe::size_words(freed),
                        static_cast<std::uint64_t>(took.count()), !plan->unread.empty());
    }
    if (!plan->unread.empty()) {
        std::string names;
        for (const auto& u : plan->unread) names += (names.empty() ? "" : "; ") + u;
        const bool one = plan->unread.size() == 1;
        return fail(fmt::format("{} could not be read, so nothing of {} was collected (the others were): {}",
                                one ? "one account" : fmt::format("{} accounts", plan->unread.size()),
                                one ? "it" : "them", names));
    }
    return {};
}

}  // namespace ostrel::collect
