/*
 * Probes an address by taking a real socket through bind and listen, then closing it and keeping
 * only the error.
 */
#include "platform/listen.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel::platform {

std::error_code try_listen(const ListenAddress& a) {
    int fd = ::socket(a.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {errno, std::system_category()};
    // As the listeners bind: with SO_REUSEADDR, so a port left in TIME_WAIT is no refusal.
    int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc = 0;
    if (a.v6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(a.port);
        sa.sin6_scope_id = a.scope_id;
        std::memcpy(&sa.sin6_addr, a.ip.data(), 16);
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(a.port);
        std::memcpy(&sa.sin_addr, a.ip.data(), 4);
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    // Linux lets two SO_REUSEADDR sockets bind one port while neither listens, so a clash may show
    // only here. When bind has failed, listen is skipped and errno stays bind's.
    if (rc == 0) rc = ::listen(fd, 1);
    std::error_code ec;
    // Read before close, which may set errno itself.
    if (rc != 0) ec = {errno, std::system_category()};
    ::close(fd);
    return ec;
}

}  // namespace ostrel::platform
