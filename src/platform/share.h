#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform {

// What the system tells of the file system a folder lies on: its type as `statfs` gives it,
// and from the mount table the type's name ("nfs4", "fuse.sshfs") and the mount's source
// ("nas:/export", "//nas/backups").
struct MountFacts {
    std::int64_t type = 0;
    std::string type_name;
    std::string source;
};

// The facts of the file system holding the folder, or its nearest existing parent; none when
// they cannot be told.
[[nodiscard]] std::optional<MountFacts> mount_of(std::string_view path);
// Tests put a stand-in of their own for the system's answers; an empty one puts the system's
// back. Gives the one replaced.
using MountProbe = std::function<std::optional<MountFacts>(std::string_view path)>;
MountProbe set_mount_probe(MountProbe probe);

// Whether a file system of that kind lives on another machine: NFS, SMB/CIFS, Ceph, 9P, AFS,
// and those FUSE file systems that are known to be network ones (sshfs and the like).
[[nodiscard]] bool is_network_file_system(const MountFacts& facts);

// Whether a folder lies on a network share: a path written as a share, `//host/...` or
// `\\host\...`, or a folder on a network file system mounted here (SQLite's write-ahead log
// does not work over those). Never fails: what cannot be told is a local disk.
[[nodiscard]] bool is_on_network_share(std::string_view path);

// The source of the network file system mounted here that holds the folder, as the mount table
// names it; none when the folder is not on one.
[[nodiscard]] std::optional<std::string> mounted_share_of(std::string_view path);

}  // namespace ostrel::platform
