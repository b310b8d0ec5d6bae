#pragma once

#include "core/Posix.h"

#include <QByteArray>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

// Loopback helpers shared by every test that talks UDP or TCP.
namespace Norvale::Test {

/// A blocking TCP client on the family's loopback address; an invalid descriptor when it fails.
Posix::Fd ConnectTcp(int family, std::uint16_t port);

/// Sends all of bytes on a connected socket; false when the peer has gone.
bool SendAll(int fd, std::string_view bytes);

/// Whether a UDP socket of the family could bind the port on the wildcard address now
/// (IPv6 for IPv6 alone, as the listener binds it).
bool CanBind(int family, std::uint16_t port);

/**
 * A UDP port that both families can bind on every address, kept for this test until it ends
 * (ReleaseFreePorts(), which the shared main calls after each test): no other test process of
 * this suite is given it, and the kernel hands it to no implicit bind, so a child program started
 * seconds later still finds it free.
 */
std::uint16_t FreePort();

/// Lets other test processes have the ports FreePort() handed out so far.
void ReleaseFreePorts();

/**
 * The local ports of the UDP sockets of the family (AF_INET or AF_INET6) that process pid holds,
 * read from /proc: how a test sees a child listen without binding the port itself (a bind, even a
 * short one, could make the child's own bind fail).
 */
std::set<std::uint16_t> UdpPortsOf(pid_t pid, int family);

/// Whether process pid listens on UDP port on both families (as the program does once it has started).
bool ListensOnBothFamilies(pid_t pid, std::uint16_t port);

/// The loopback address of the family (AF_INET or AF_INET6) with the port; returns its length.
socklen_t LoopbackAddress(int family, std::uint16_t port, sockaddr_storage &to);

/**
 * A UDP socket of one family (an IPv6 one for IPv6 alone, as the listener binds them) that sends
 * to that family's loopback address and, bound with bindAny(), holds a port as another program would.
 */
class UdpSocket
{
public:
    explicit UdpSocket(int family = AF_INET);
    ~UdpSocket();
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;

    /// Binds the port (0: one the system chooses) on every address of the family.
    bool bindAny(std::uint16_t port = 0);
    std::uint16_t localPort() const;

    /// Sends one datagram to port on loopback; true when all of it went out.
    bool sendTo(std::uint16_t port, const char *data, std::size_t size) const;
    bool sendTo(std::uint16_t port, const QByteArray &bytes) const
    {
        return sendTo(port, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }
    bool sendTo(std::uint16_t port, const std::string &bytes) const { return sendTo(port, bytes.data(), bytes.size()); }
    bool sendTo(std::uint16_t port, const char *text) const { return sendTo(port, std::string(text)); }

    /// Fixes the peer (port on loopback) for send().
    bool connectLoopback(std::uint16_t port);
    bool send(const char *data, std::size_t size) const;
    bool send(const QByteArray &bytes) const { return send(bytes.constData(), static_cast<std::size_t>(bytes.size())); }

    int fd() const { return m_fd; }

private:
    int m_family;
    int m_fd;
};

/// Sends one datagram to the family's loopback address; true when all of it went out.
bool SendDatagram(std::uint16_t port, const QByteArray &bytes, int family = AF_INET);

} // namespace Norvale::Test
