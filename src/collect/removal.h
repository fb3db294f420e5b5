#pragma once
// Removal by hand: one archive with every run in it, a computer with the computers it took
// over from and every archive any of them owns, and an account's folder once nothing of
// the account is left. The chunks those runs used are not touched: they become dead and the
// next collection frees them. Every failure comes back as a sentence ready to show.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/error.h"
#include "records/device_row.h"
#include "registry/registry.h"
#include "store/root.h"

namespace ostrel::collect {

struct RemovalSummary {
    std::uint64_t archives_removed = 0;
    std::uint64_t runs_removed = 0;
    std::uint64_t about_bytes = 0;  // what the removed archives' newest runs occupied
    friend bool operator==(const RemovalSummary&, const RemovalSummary&) = default;
};

struct RemovedComputer {
    RemovalSummary summary;
    DeviceRow computer;
};

[[nodiscard]] Worded<RemovalSummary> remove_archive(ChunkStore& chunks, const std::filesystem::path& root,
                                                  Registry& registry, std::string_view account,
                                                  std::string_view set_id);
// `account_name` names the account in the refusals, as the operator typed it.
[[nodiscard]] Worded<RemovedComputer> remove_computer_archives(ChunkStore& chunks, const std::filesystem::path& root,
                                                             Registry& registry, std::string_view account,
                                                             std::string_view device_id,
                                                             std::string_view account_name);
// Lets the account's folder go when it has no credential, no computers and no archives left;
// answers whether it went.
[[nodiscard]] Worded<bool> drop_account_dir_if_empty(ChunkStore& chunks, const std::filesystem::path& root,
                                                   Registry& registry, std::string_view account,
                                                   bool has_credential);
// Removes the account's folder, refusing while it has computers or archives; answers the
// bytes its index counted.
[[nodiscard]] Worded<std::uint64_t> let_go_account(ChunkStore& chunks, const std::filesystem::path& root,
                                                 Registry& registry, std::string_view account);

}  // namespace ostrel::collect
