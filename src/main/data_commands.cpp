#include "main/data_commands.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "collect/command.h"
#include "report/command.h"
#include "verify/verify.h"

namespace ostrel {

std::optional<Result<void>> run_data_command(const cmd::Subcommand& command, const config::EffectiveSettings& settings) {
    if (const auto* c = std::get_if<cmd::Collect>(&command)) {
        return collect::run_collect(settings, {c->account, c->keep_everything, c->json, c->delete_, c->compact},
                                    std::cout);
    }
    if (const auto* r = std::get_if<cmd::Report>(&command)) {
        return report::run_report(settings, {r->json, r->quick}, std::cout);
    }
    if (const auto* v = std::get_if<cmd::Verify>(&command)) {
        auto clean = verify::run_verify(settings, {v->account, v->deep, v->json}, std::cout);
        if (!clean) return Result<void>(tl::unexpected(clean.error()));
        if (!*clean) {
            std::cout.flush();
            std::fflush(stdout);
            std::exit(2);
        }
        return Result<void>{};
    }
    return std::nullopt;
}

}  // namespace ostrel
