// What a service running as its own user must own, and what it may write.
//
// The store writes its settings file (the page rewrites it through a .part beside it), its
// credentials file, the root, the home folder and the folders of its logs, letters and chores.
// Made by root at "config init", those are given to the service's user here. A folder that is
// not the store's alone (/etc, /var/lib, somebody's home) is never given away: the store's
// files in it are, and what cannot be done then is said.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/files.h"
#include "unattended/internal.h"
#include "unattended/unattended.h"

namespace ostrel::unattended {

namespace {

fs::path clean(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : c;
}

bool under(const fs::path& p, const fs::path& top) {
    auto [a, b] = std::mismatch(top.begin(), top.end(), p.begin(), p.end());
    return a == top.end();
}

// Folders of the system or of people, which hold more than the store's.
bool shared_folder(const fs::path& p) {
    static const std::set<std::string> shared = {
        "/",        "/bin",      "/boot",    "/dev",      "/etc",       "/home",    "/lib",   "/lib64",
        "/media",   "/mnt",      "/opt",     "/proc",     "/root",      "/run",     "/sbin",  "/srv",
        "/sys",     "/tmp",      "/usr",     "/usr/bin",  "/usr/local", "/usr/local/bin", "/var", "/var/lib",
        "/var/local", "/var/log", "/var/tmp", "/var/cache", "/var/opt", "/var/spool"};
    const fs::path c = clean(p);
    return shared.contains(c.string()) || c.parent_path() == "/home";
}

// A folder that holds nothing but files of these names (and their temporary forms).
bool holds_only(const fs::path& folder, const std::vector<std::string>& names) {
    auto listed = platform::list_folder(folder);
    if (!listed) return false;
    for (const platform::FolderEntry& entry : *listed) {
        const std::string& n = entry.name;
        bool ours = std::any_of(names.begin(), names.end(), [&](const std::string& m) { return n.starts_with(m); });
        if (!ours) return false;
    }
    return true;
}

Result<void> set_mode(const fs::path& p, fs::perms mode) {
    if (auto set = platform::set_mode(p, static_cast<unsigned>(mode)); !set)
        return fail(fmt::format("setting the mode of {}: {}", p.string(), set.error().message()));
    return {};
}

}  // namespace

std::optional<fs::path> build_tree_of(const fs::path& exe) {
    for (fs::path dir = clean(exe).parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (platform::exists(dir / "CMakeCache.txt").value_or(false)) return dir;
        if (dir == dir.root_path()) break;
    }
    return std::nullopt;
}

Result<void> check_stable_program(const fs::path& exe, const std::optional<fs::path>& settings_file) {
    auto tree = build_tree_of(exe);
    if (!tree) return {};
    std::string again = "sudo /usr/local/bin/ostrel-store";
    if (settings_file) again += " --config \"" + settings_file->string() + "\"";
    return fail(fmt::format(
        "{} is inside the build tree {}, which the next build replaces under the running service: put the program in "
        "its place first with \"sudo cmake --install {}\" (or \"sudo ./scripts/install\"), which makes it "
        "/usr/local/bin/ostrel-store, then run \"{} service install\"",
        exe.string(), tree->string(), tree->string(), again));
}

Result<platform::Confinement> hand_to_service_user(platform::ServiceManager& services, std::ostream& out,
                                                   const config::EffectiveSettings& settings,
                                                   const std::optional<fs::path>& settings_file,
                                                   const fs::path& log_folder) {
    const std::string& user = settings.service_user;
    const bool own_user = !user.empty() && user != "root";
    const fs::path home = config::home_folder(settings);
    if (own_user) {
        auto made = services.ensure_user(user, home);
        if (!made) return tl::unexpected(made.error());
        if (*made) out << fmt::format("Made the system user {}, with no login and its home at {}.\n", user, home.string());
    }

    // The request folder too: the store writes its requests for the updater there.
    std::vector<fs::path> folders = {home, settings.serve.root, log_folder, home / "logs", home / "outbox",
                                     home / "tasks", update_request_file(home).parent_path()};
    if (settings.outbox) folders.push_back(*settings.outbox);
    std::vector<fs::path> writable;
    auto take = [&](const fs::path& p) { writable.push_back(clean(p)); };
    std::vector<fs::path> given;  // whole trees given so far
    for (const auto& f : folders) {
        if (auto m = platform::make_folders(f); !m) {
            return tl::unexpected(Error(m.error().message()).context("making " + f.string()));
        }
        const fs::path c = clean(f);
        if (shared_folder(c)) {
            out << fmt::format("Note: {} is not the store's alone, so it is not given to the service; the store "
                               "keeps its files there only where it may write.\n",
                               c.string());
            continue;
        }
        take(c);
        if (!own_user) continue;
        if (std::any_of(given.begin(), given.end(), [&](const fs::path& g) { return under(c, g); })) continue;
        if (auto g = services.give_to_user(c, user, true); !g) return tl::unexpected(g.error());
        given.push_back(c);
    }

    // The secrets: owner-only files, in folders only their owner may enter.
    std::vector<std::pair<fs::path, std::vector<std::string>>> secrets;
    const fs::path accounts = clean(settings.serve.accounts);
    // Beside the settings file the store also keeps its record of the roots it made.
    std::vector<std::string> names = {accounts.filename().string(), "share-sign-ins.json", "made-roots.json"};
    if (settings_file) names.push_back(clean(*settings_file).filename().string());
    std::vector<fs::path> files = {accounts};
    if (settings_file) {
        files.push_back(clean(*settings_file));
        files.push_back(clean(*settings_file).parent_path() / "share-sign-ins.json");
    }
    std::set<fs::path> secret_folders;
    for (const auto& f : files) {
        if (!platform::exists(f).value_or(false)) continue;
        if (own_user) {
            if (auto g = services.give_to_user(f, user, false); !g) return tl::unexpected(g.error());
        }
        if (auto m = set_mode(f, fs::perms::owner_read | fs::perms::owner_write); !m) return tl::unexpected(m.error());
        secret_folders.insert(f.parent_path());
    }
    for (const auto& folder : secret_folders) {
        if (std::any_of(writable.begin(), writable.end(), [&](const fs::path& w) { return under(folder, w); })) {
            if (auto m = set_mode(folder, fs::perms::owner_all); !m) return tl::unexpected(m.error());
            continue;
        }
        if (shared_folder(folder) || !holds_only(folder, names)) {
            out << fmt::format("Note: {} holds more than the store's own files, so it is not given to the service: "
                               "the settings page cannot save the files there until they are in a folder of their "
                               "own.\n",
                               folder.string());
            for (const auto& f : files) {
                if (f.parent_path() == folder && platform::exists(f).value_or(false)) take(f);
            }
            continue;
        }
        if (own_user) {
            if (auto g = services.give_to_user(folder, user, false); !g) return tl::unexpected(g.error());
        }
        if (auto m = set_mode(folder, fs::perms::owner_all); !m) return tl::unexpected(m.error());
        take(folder);
    }

    platform::Confinement c;
    std::sort(writable.begin(), writable.end());
    writable.erase(std::unique(writable.begin(), writable.end()), writable.end());
    for (const auto& w : writable) {
        if (std::none_of(c.writable.begin(), c.writable.end(), [&](const fs::path& k) { return under(w, k); })) {
            c.writable.push_back(w);
        }
        if (under(w, "/home") || under(w, "/root") || under(w, "/run/user")) c.protect_home = false;
        if (under(w, "/tmp") || under(w, "/var/tmp")) c.private_tmp = false;
    }
    return c;
}

}  // namespace ostrel::unattended
