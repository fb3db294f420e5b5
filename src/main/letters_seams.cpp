/*
 * Runs the summarize command, passing its flags, the settings and the dashboard's side to the
 * letters module, with both standard streams.
 */
#include "main/letters_seams.h"

#include <iostream>

#include "dashboard/pieces.h"

namespace ostrel {

Result<void> run_summarize_command(const cmd::Summarize& command, const config::EffectiveSettings& settings) {
    return letters::run_summarize(settings, {command.print, command.only_attention, command.json},
                                  *dashboard::command_letters_side(), std::cout, std::cerr);
}

}  // namespace ostrel
