#pragma once

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

// Loopback helpers shared by every test that talks UDP.
namespace Norvale::Test {

/// Whether a UDP socket of the family could bind the port on the wildcard address now
/// (IPv6 for IPv6 alone, as the listener binds it).
inline bool CanBind(int family, std::uint16_t port)
{
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = false;
    if (family == AF_INET6) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ::close(fd);
    return ok;
}

/// A UDP port that both families can bind on every address now: one the kernel hands out from
/// its ephemeral range (so test programs running side by side do not meet), then released.
inline std::uint16_t FreePort()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t length = sizeof address;
        std::uint16_t port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        ::close(fd);
        if (port != 0 && CanBind(AF_INET6, port))
            return port;
    }
    throw std::runtime_error("no free port");
}

/// The loopback address of the family (AF_INET or AF_INET6) with the port; returns its length.
inline socklen_t LoopbackAddress(int family, std::uint16_t port, sockaddr_storage &to)
{
    to = {};
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&to);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_loopback;
        return sizeof *a;
    }
    auto *a = reinterpret_cast<sockaddr_in *>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof *a;
}

/// Sends one datagram to 127.0.0.1.
inline void SendDatagram(int port, const QByteArray &bytes)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::sendto(fd, bytes.constData(), static_cast<std::size_t>(bytes.size()), 0,
             reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::close(fd);
}

} // namespace Norvale::Test
