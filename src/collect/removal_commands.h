#pragma once
// The accounts subcommands that delete backups or let an account's folder go:
// remove-computer, remove-archive and let-go. They ask before removing (unless --yes) and
// report what went; the removing itself is removal.h's.

#include <filesystem>
#include <optional>

#include "base/error.h"
#include "manage/manage.h"

namespace ostrel::collect {

// Carries out the subcommand when it is one of the three; none otherwise. `record` is
// the record of the roots the store made.
[[nodiscard]] std::optional<Result<void>> run_removal_command(const std::filesystem::path& accounts_file,
                                                              const std::filesystem::path& root,
                                                              const MadeRoots& record,
                                                              const manage::AccountsCommand& command,
                                                              manage::Console console);

}  // namespace ostrel::collect
