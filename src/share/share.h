#pragma once
// Network shares: the share a path lies on, signing in to it with the name and password the
// operator gave once, the sentence for each way a sign-in fails, the last failure of each
// share (so that a refused password is not tried again and again until the account on the
// server is locked out), and the kept sign-ins in `share-sign-ins.json` beside the settings
// file, each password sealed for this machine. The connection and the sealing themselves are
// the platform's (platform/netshare.h).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "records/move.h"

namespace ostrel::serve {
class RootShare;
}

namespace ostrel::share {

namespace fs = std::filesystem;

// --- shares and signing in ---------------------------------------------------------------

// The `\\server\share` a path lies on, or none (slashes read as backslashes; `\\?\UNC\` too).
[[nodiscard]] std::optional<std::string> share_of_path(std::string_view path);
[[nodiscard]] inline std::optional<std::string> share_of_path(const fs::path& path) {
    return share_of_path(std::string_view(path.native()));
}
// The share with one backslash after it, for asking whether the share itself is there.
[[nodiscard]] std::optional<std::string> share_root_of_path(std::string_view path);
// `\\nas` of `\\nas\backups`.
[[nodiscard]] std::string server_of_share(std::string_view share);

// The sentence for a networking error number.
[[nodiscard]] std::string explain_share_error(std::uint32_t code, std::string_view share, std::string_view user);

// The error number of one connection attempt (0 for success).
[[nodiscard]] std::uint32_t add_share_connection(const std::string& share, const ShareSignIn& sign_in);
std::uint32_t cancel_share_connection(const std::string& name, bool force);

struct ShareFailure {
    std::string sentence;
    std::uint32_t code = 0;
};
// Connects, retrying up to three times while the answer is 1219 (another name holds the
// server), after pauses of 0, 2 and 4 s given to `pause`.
using Pause = std::function<void(std::chrono::seconds)>;
[[nodiscard]] tl::expected<void, ShareFailure> connect_share(const std::string& share, const ShareSignIn& sign_in,
                                                             const Pause& pause = {});

// Whether a failure of that number is one of the name or password.
[[nodiscard]] bool is_lasting_error(std::uint32_t code);

// Records the trouble and answers "signing in to {share} as {user}: {sentence}".
std::string note_share_trouble(const std::string& key, std::string_view share, std::string_view user,
                               std::string sealed, std::string sentence, bool lasting,
                               const Clock& clock = SystemClock::instance());
[[nodiscard]] std::optional<ShareTrouble> share_trouble(std::string_view share);
void clear_share_trouble(std::string_view share);

// Signs in to the path's share with its kept sign-in: none when there is nothing to sign in
// to, "{share} as {user}" when signed in, or the failure's sentence.
[[nodiscard]] Worded<std::optional<std::string>> sign_in_for_path(const fs::path& path,
                                                                const Pause& pause = {});

// --- kept sign-ins -----------------------------------------------------------------------

// The folder of `share-sign-ins.json`: that of the settings file (none without one).
void set_share_folder(const std::optional<fs::path>& settings_file);
[[nodiscard]] std::optional<fs::path> sign_ins_path();

[[nodiscard]] std::vector<Entry> read_kept_sign_ins();
[[nodiscard]] Worded<void> write_kept_sign_ins(const std::vector<Entry>& entries);
[[nodiscard]] Worded<void> keep_sign_in(const std::string& share, const ShareSignIn& sign_in,
                                      const Clock& clock = SystemClock::instance());
[[nodiscard]] std::optional<Entry> match_share_name(const std::vector<Entry>& entries, std::string_view share);

// The kept entry without its sealed text, for the pages.
struct KeptShown {
    std::string share;
    std::string user;
    std::uint64_t set = 0;
};
[[nodiscard]] std::optional<KeptShown> kept_sign_in(std::string_view share);
[[nodiscard]] Worded<ShareSignIn> unseal_kept_password(const Entry& entry);
[[nodiscard]] std::optional<Worded<ShareSignIn>> kept_sign_in_unsealed(std::string_view share);

[[nodiscard]] Worded<std::string> seal_password(std::string_view password);
[[nodiscard]] Worded<std::string> unseal_password(std::string_view sealed);

// Drops every kept sign-in whose share none of `in_use` lies on.
void forget_unneeded_sign_ins(const std::vector<fs::path>& in_use);

// The root's share as the serve run signs in to it.
[[nodiscard]] std::shared_ptr<serve::RootShare> root_share_piece();

}  // namespace ostrel::share
