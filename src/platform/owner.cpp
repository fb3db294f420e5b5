#include "platform/owner.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace ostrel::platform {

tl::expected<void, std::string> give_to_user(const std::filesystem::path& path, const std::string& user) {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    int rc = ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc != 0) return tl::unexpected(std::string(std::strerror(rc)));
    if (!found) {
        return tl::unexpected("there is no user " + user + " - \"adduser --system " + user + "\" makes one");
    }
    if (::chown(path.c_str(), pw.pw_uid, pw.pw_gid) != 0) return tl::unexpected(std::string(std::strerror(errno)));
    return {};
}

}  // namespace ostrel::platform
