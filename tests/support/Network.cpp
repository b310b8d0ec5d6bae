#include "tests/support/Network.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Norvale::Test {

Posix::Fd ConnectTcp(int family, std::uint16_t port)
{
    Posix::Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage to;
    const socklen_t length = LoopbackAddress(family, port, to);
    if (fd.get() >= 0 && ::connect(fd.get(), reinterpret_cast<sockaddr *>(&to), length) != 0)
        fd.reset();
    return fd;
}

bool SendAll(int fd, std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

/// Ports handed out by FreePort() and not yet released, each held by its claim socket.
struct PortClaims
{
    std::mutex mutex;
    std::vector<int> sockets;
};

PortClaims &HeldPorts()
{
    static PortClaims claims;
    return claims;
}

/// Claims port for this process against every other test process on the machine: an abstract
/// Unix socket named after it, which only one process can bind and which the kernel frees when
/// the socket is closed or its process dies. Returns the socket, or -1 when another holds the port.
int ClaimPort(std::uint16_t port)
{
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "norvale-test-udp-port-" + std::to_string(port);
    // A leading NUL puts the name in the abstract namespace: no file, nothing left behind.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// The ports FreePort() chooses from: high ones outside the kernel's ephemeral range, so that no
/// socket anywhere on the machine is given one of them by an implicit bind meanwhile.
std::pair<int, int> OwnPortRange()
{
    int low = 32768;
    int high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    if (low - 10000 >= 4096)
        return {std::max(10000, low - 16384), low - 1};
    if (65535 - high >= 4096)
        return {high + 1, 65535};
    return {10000, 65535}; // an ephemeral range over nearly everything: the claims still keep tests apart
}

} // namespace

bool CanBind(int family, std::uint16_t port)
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

std::uint16_t FreePort()
{
    static std::mutex randomMutex;
    static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    const auto [low, high] = OwnPortRange();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::uint16_t port = 0;
        {
            std::lock_guard lock(randomMutex);
            port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(low, high)(random));
        }
        const int claim = ClaimPort(port);
        if (claim < 0)
            continue;
        if (CanBind(AF_INET, port) && CanBind(AF_INET6, port)) {
            PortClaims &held = HeldPorts();
            std::lock_guard lock(held.mutex);
            held.sockets.push_back(claim);
            return port;
        }
        ::close(claim);
    }
    throw std::runtime_error("no free port");
}

void ReleaseFreePorts()
{
    PortClaims &held = HeldPorts();
    std::lock_guard lock(held.mutex);
    for (const int fd : held.sockets)
        ::close(fd);
    held.sockets.clear();
}

std::set<std::uint16_t> UdpPortsOf(pid_t pid, int family)
{
    std::set<unsigned long> inodes;
    const std::string fdFolder = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *fds = ::opendir(fdFolder.c_str())) {
        while (const dirent *entry = ::readdir(fds)) {
            char target[64] = {};
            const std::string link = fdFolder + "/" + entry->d_name;
            if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:[", 8) == 0)
                inodes.insert(std::strtoul(target + 8, nullptr, 10));
        }
        ::closedir(fds);
    }
    std::set<std::uint16_t> ports;
    std::ifstream table("/proc/" + std::to_string(pid) + (family == AF_INET6 ? "/net/udp6" : "/net/udp"));
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        const std::size_t colon = local.rfind(':');
        if (colon != std::string::npos && inodes.count(inode))
            ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
    return ports;
}

/// Whether process pid listens on UDP port on both families (as the program does once it has started).
bool ListensOnBothFamilies(pid_t pid, std::uint16_t port)
{
    return UdpPortsOf(pid, AF_INET).count(port) && UdpPortsOf(pid, AF_INET6).count(port);
}

socklen_t LoopbackAddress(int family, std::uint16_t port, sockaddr_storage &to)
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

UdpSocket::UdpSocket(int family)
    : m_family(family)
    , m_fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
    if (m_fd < 0)
        throw std::runtime_error("socket");
    if (family == AF_INET6) {
        const int on = 1;
        ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
}

UdpSocket::~UdpSocket()
{
    ::close(m_fd);
}

bool UdpSocket::bindAny(std::uint16_t port)
{
    sockaddr_storage address{};
    socklen_t length = 0;
    if (m_family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_any;
        length = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        length = sizeof *a;
    }
    return ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) == 0;
}

std::uint16_t UdpSocket::localPort() const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    // The port is at the same place in both families' addresses.
    return ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
}

bool UdpSocket::connectLoopback(std::uint16_t port)
{
    sockaddr_storage to;
    const socklen_t length = LoopbackAddress(m_family, port, to);
    return ::connect(m_fd, reinterpret_cast<sockaddr *>(&to), length) == 0;
}

bool UdpSocket::sendTo(std::uint16_t port, const char *data, std::size_t size) const
{
    sockaddr_storage to;
    const socklen_t length = LoopbackAddress(m_family, port, to);
    return ::sendto(m_fd, data, size, 0, reinterpret_cast<sockaddr *>(&to), length) == static_cast<ssize_t>(size);
}

bool UdpSocket::send(const char *data, std::size_t size) const
{
    return ::send(m_fd, data, size, 0) == static_cast<ssize_t>(size);
}

bool SendDatagram(std::uint16_t port, const QByteArray &bytes, int family)
{
    return UdpSocket(family).sendTo(port, bytes);
}

} // namespace Norvale::Test
