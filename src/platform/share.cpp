/*
 * Tells whether a path lies on another machine's file system, joining the type number from statfs
 * with the mount table line of the same device. A lookup climbs to the nearest existing folder and
 * gathers the facts there, which are then matched against the two tables below. Questions about a
 * path go through mount_of, which prefers a replacement probe, shared under one mutex, over the
 * system.
 */
#include "platform/share.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

namespace ostrel::platform {

namespace {

namespace fs = std::filesystem;

// The f_type values of the network file systems (linux/magic.h and the file systems' own).
constexpr std::array<std::int64_t, 8> kNetworkTypes = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x00C36400,  // Ceph
    0x01021997,  // 9P
    0x5346414F,  // AFS
    0x6B414653,  // kAFS
};
// Local and remote FUSE file systems share this number, so it only leads on to a comparison of
// names.
constexpr std::int64_t kFuse = 0x65735546;
// FUSE file systems that reach another machine, by their name in the mount table.
constexpr std::array<std::string_view, 7> kNetworkFuse = {
    "fuse.sshfs", "fuse.s3fs", "fuse.rclone", "fuse.glusterfs", "fuse.gcsfuse", "fuse.ceph-fuse", "fuse.cephfs",
};

// The mount table's text with its escapes (\040 for a space and the like) undone.
std::string unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto digit = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '7'; };
        // `\040` gives 0*64 + 4*8 + 0 = 32, a space; a backslash without three octal digits after
        // it is copied as it stands.
        if (text[i] == '\\' && digit(i + 1) && digit(i + 2) && digit(i + 3)) {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += text[i];
    }
    return out;
}

// The nearest folder of `path` that is there, itself included.
std::optional<fs::path> nearest_existing(std::string_view path) {
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(path), ec);
    if (ec) return std::nullopt;
    for (;;) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) return p;
        // The parent of `/` is `/` again, so without this test the climb would never end if stat
        // failed even there.
        if (!p.has_relative_path()) return std::nullopt;
        p = p.parent_path();
    }
}

std::optional<MountFacts> system_mount_of(std::string_view path) {
    auto there = nearest_existing(path);
    if (!there) return std::nullopt;
    struct statfs sf {};
    struct stat st {};
    if (::statfs(there->c_str(), &sf) != 0 || ::stat(there->c_str(), &st) != 0) return std::nullopt;
    MountFacts facts;
    // Where f_type is a signed 32-bit field, 0xFF534D42 would widen to a negative number and miss
    // its table entry; the step through uint32_t prevents that.
    facts.type = static_cast<std::int64_t>(static_cast<std::uint32_t>(sf.f_type));
    // The mount of that device in /proc/self/mountinfo; the last one listed is the one on top.
    std::ifstream table("/proc/self/mountinfo");
    const std::string device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, dev;
        fields >> id >> parent >> dev;
        if (dev != device) continue;
        // A varying number of optional fields comes before the dash, so type and source are found
        // from it and not by counting.
        auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream after(line.substr(dash + 3));
        std::string type_name, source;
        after >> type_name >> source;
        facts.type_name = unescaped(type_name);
        facts.source = unescaped(source);
    }
    // Without a matching line the names stay empty, and a FUSE type then counts as local.
    return facts;
}

std::mutex& probe_lock() {
    static std::mutex m;
    return m;
}
MountProbe& probe() {
    static MountProbe p;
    return p;
}

}  // namespace

std::optional<MountFacts> mount_of(std::string_view path) {
    MountProbe replaced;
    {
        // The probe is copied under the lock but called after its release, so one that itself
        // calls set_mount_probe does not deadlock.
        std::lock_guard held(probe_lock());
        replaced = probe();
    }
    if (replaced) return replaced(path);
    return system_mount_of(path);
}

MountProbe set_mount_probe(MountProbe replacement) {
    std::lock_guard held(probe_lock());
    return std::exchange(probe(), std::move(replacement));
}

bool is_network_file_system(const MountFacts& facts) {
    for (auto t : kNetworkTypes)
        if (facts.type == t) return true;
    if (facts.type != kFuse) return false;
    for (auto name : kNetworkFuse)
        if (facts.type_name == name) return true;
    return false;
}

bool is_on_network_share(std::string_view path) {
    // Judged by the text alone, since a lookup would take `//nas/backups` for a local path.
    if (path.size() >= 2 && ((path[0] == '/' && path[1] == '/') || (path[0] == '\\' && path[1] == '\\')))
        return true;
    auto facts = mount_of(path);
    return facts && is_network_file_system(*facts);
}

// A path merely written as `//host/...` gets no answer here unless a network mount holds it.
std::optional<std::string> mounted_share_of(std::string_view path) {
    auto facts = mount_of(path);
    if (!facts || !is_network_file_system(*facts)) return std::nullopt;
    return facts->source.empty() ? facts->type_name : facts->source;
}

}  // namespace ostrel::platform
