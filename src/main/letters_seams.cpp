#include "main/letters_seams.h"

#include <iostream>

#include "activity/activity.h"
#include "activity/chore.h"
#include "dashboard/pieces.h"

namespace ostrel {

Result<void> run_summarize_command(const cmd::Summarize& command, const config::EffectiveSettings& settings) {
    letters::SummarizeSeams seams;
    // The store's letter never carries the note on serving without TLS, however it serves.
    seams.store_parts = [](const report::StoreOverview& overview, const std::filesystem::path& root) {
        return dashboard::letter_store_parts(overview, nullptr, root, false);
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

}  // namespace ostrel
