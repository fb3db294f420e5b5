/*
 * Changes the owner of files by user name, and names the user and group the process runs as. Names
 * are resolved through the reentrant passwd and group calls, which keep their strings in a buffer
 * the caller supplies. Failures come back as text ready to show.
 */
#include "platform/owner.h"

#include <string>

#include <grp.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace ostrel::platform {

namespace {

// The strings inside the answered passwd point into `buf`, so the caller keeps that buffer as long
// as it uses them.
Worded<passwd> find_user(const std::string& user, std::vector<char>& buf) {
    passwd pw{};
    passwd* found = nullptr;
    buf.resize(16384);
    int rc = ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
    // getpwnam_r returns its error number rather than setting errno. Zero with `found` still null
    // means the lookup worked and there is no such user.
    if (rc != 0) return tl::unexpected(std::string(std::strerror(rc)));
    if (!found) {
        return tl::unexpected("there is no user " + user + " - \"useradd --system " + user + "\" makes one");
    }
    return pw;
}

Worded<void> own(const std::filesystem::path& path, const passwd& pw) {
    if (::lchown(path.c_str(), pw.pw_uid, pw.pw_gid) != 0) {
        return tl::unexpected(path.string() + ": " + std::strerror(errno));
    }
    return {};
}

}  // namespace

Worded<void> give_to_user(const std::filesystem::path& path, const std::string& user) {
    std::vector<char> buf;
    auto pw = find_user(user, buf);
    if (!pw) return tl::unexpected(pw.error());
    return own(path, *pw);
}

// `path` must be a folder: a plain file gets its new owner, but opening it as a directory then
// fails. Nothing is rolled back, so an error midway leaves the entries already visited with the
// new owner.
Worded<void> give_tree_to_user(const std::filesystem::path& path, const std::string& user) {
    std::vector<char> buf;
    auto pw = find_user(user, buf);
    if (!pw) return tl::unexpected(pw.error());
    if (auto top = own(path, *pw); !top) return top;
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(path, ec), end;
    if (ec) return tl::unexpected(path.string() + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) return tl::unexpected(path.string() + ": " + ec.message());
        if (auto one = own(it->path(), *pw); !one) return one;
    }
    // A failed increment turns the iterator into the end one, so the loop stops before its own
    // check; the error is caught here.
    if (ec) return tl::unexpected(path.string() + ": " + ec.message());
    return {};
}

std::string own_user_name() {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    // The name is copied into the answer before `buf` goes away.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) return pw.pw_name;
    return std::to_string(::geteuid());
}

std::string own_group_name() {
    group gr{};
    group* found = nullptr;
    std::vector<char> buf(16384);
    if (::getgrgid_r(::getegid(), &gr, buf.data(), buf.size(), &found) == 0 && found) return gr.gr_name;
    return std::to_string(::getegid());
}

}  // namespace ostrel::platform
