/*
 * Turns a parsed chore into the options its module takes and runs it with its output on standard
 * output; errors come back as results.
 */
#include "main/data_commands.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "collect/command.h"
#include "report/command.h"
#include "verify/verify.h"

namespace ostrel {

Result<void> run_data_command(const cmd::Collect& c, const config::EffectiveSettings& settings) {
    return collect::run_collect(settings, {c.account, c.keep_everything, c.json, c.delete_, c.compact}, std::cout);
}

Result<void> run_data_command(const cmd::Report& r, const config::EffectiveSettings& settings) {
    return report::run_report(settings, {r.json, r.quick}, std::cout);
}

Result<void> run_data_command(const cmd::Verify& v, const config::EffectiveSettings& settings) {
    auto clean = verify::run_verify(settings, {v.account, v.deep, v.json}, std::cout);
    if (!clean) return tl::unexpected(clean.error());
    if (!*clean) {
        // An unclean verification is no error, so the process leaves here with status 2 and does
        // not go back through process_entry.
        std::cout.flush();
        std::fflush(stdout);
        std::exit(2);
    }
    return {};
}

}  // namespace ostrel
