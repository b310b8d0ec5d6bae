#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <stdexcept>

// Helpers shared by the window and end-to-end tests.
namespace Norvale::Test {

/// Serves events until the condition holds; false when it did not within the time.
inline bool WaitFor(const std::function<bool()> &condition, int timeoutMs = 2000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

inline QByteArray ReadAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

inline void WriteAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

/// Whether a UDP socket of the family could bind the port on the wildcard address now.
inline bool CanBind(int family, std::uint16_t port)
{
    const int fd = ::socket(family, SOCK_DGRAM, 0);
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

/// A port at or above base that both families can bind now; spread by process so that
/// test programs running side by side rarely pick the same one.
inline std::uint16_t FreePortOnBothFamilies(int base)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<std::uint16_t>(base + (::getpid() * 7 + attempt * 131) % 20000);
        if (CanBind(AF_INET, port) && CanBind(AF_INET6, port))
            return port;
    }
    throw std::runtime_error("no free port");
}

/// Sends one datagram to 127.0.0.1.
inline void SendDatagram(int port, const QByteArray &bytes)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::sendto(fd, bytes.constData(), static_cast<std::size_t>(bytes.size()), 0,
             reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::close(fd);
}

/// A UDP port that is free now: bound once by the kernel's choice, then released.
inline int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

} // namespace Norvale::Test
