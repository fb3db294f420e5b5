#include "main/letters_seams.h"

#include <iostream>

#include "activity/activity.h"
#include "activity/chore.h"
#include "dashboard/dashboard.h"
#include "serve/state.h"
#include "tls/tls.h"

namespace ostrel {

std::pair<summary::StoreFigures, summary::StoreNeeds> letter_store_parts(const report::StoreOverview& overview,
                                                                         Activity* activity,
                                                                         const std::filesystem::path& root,
                                                                         bool plain_http) {
    auto f = dashboard::sum_store_figures(overview, activity, root);
    auto needs = dashboard::list_needs_attention(f, root, plain_http);
    summary::StoreFigures figures{f.accounts, f.computers, f.up_to_date, f.archives,    f.runs,
                                  f.chunks,   f.bytes,     f.plan_bytes, f.free_bytes, f.total_bytes};
    return {figures, summary::StoreNeeds{needs.lines, needs.help}};
}

letters::StoreLink store_link_of(const serve::ServeState& state, const std::filesystem::path& root) {
    letters::StoreLink link;
    link.root = root;
    link.chunks = const_cast<ChunkStore*>(&state.chunk_store);
    link.registry = state.registry.get();
    link.accounts = state.accounts.get();
    Activity* activity = state.activity.get();
    link.store_parts = [activity, root](const report::StoreOverview& overview) {
        return letter_store_parts(overview, activity, root, false);
    };
    link.read_note = [root](std::string_view chore) { return read_chore_note(root, chore); };
    link.note_done = [root](std::string_view chore, std::string said, std::uint64_t took) {
        note_chore_done_now(root, chore, std::move(said), took, false);
    };
    return link;
}

Result<void> run_summarize_command(const cmd::Summarize& command, const config::EffectiveSettings& settings) {
    letters::SummarizeSeams seams;
    // The store's letter never carries the note on serving without TLS, however it serves.
    seams.store_parts = [](const report::StoreOverview& overview, const std::filesystem::path& root) {
        return letter_store_parts(overview, nullptr, root, false);
    };
    seams.begin_chore = [](const std::filesystem::path& root) -> std::shared_ptr<void> {
        return std::make_shared<ChoreUnderWayGuard>(note_chore_under_way(root, "summary", chore_started_by()));
    };
    seams.note_done = [](const std::filesystem::path& root, std::string said, std::uint64_t took) {
        note_chore_ok_now(root, "summary", std::move(said), took);
    };
    return letters::run_summarize(settings, {command.print, command.only_attention, command.json}, seams, std::cout,
                                  std::cerr);
}

void fill_letter_hooks(serve::ServeHooks& hooks) {
    hooks.hourly_look = [](const serve::ServeState& state, const std::filesystem::path& root) {
        letters::HourlyLook look;
        look.root = root;
        look.certificate = state.served_certificate;
        look.certificate_expiry = [](const std::filesystem::path& p) { return tls::certificate_expiry(p); };
        look.low_disk_text = [](std::uint64_t free, std::uint64_t total) { return serve::low_disk_text(free, total); };
        auto link = store_link_of(state, root);
        look.look = [link](std::uint64_t quiet_days) { return link.look(quiet_days); };
        look.read_note = link.read_note;
        look.now = unix_now();
        letters::hourly_look(look);
    };
    hooks.send_quiet_computer_letters = [](const serve::ServeState& state) {
        letters::send_quiet_computer_letters(*state.registry, unix_now());
    };
    hooks.letters_run = [](const serve::ServeState& state, const std::filesystem::path& root,
                           std::uint64_t quiet_days) -> std::optional<serve::LettersOutcome> {
        auto outcome = letters::letters_run(store_link_of(state, root), quiet_days);
        if (!outcome) return std::nullopt;
        return serve::LettersOutcome{outcome->sent, outcome->not_due, outcome->failed};
    };
}

}  // namespace ostrel
