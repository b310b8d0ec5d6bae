/*
 * Exercises the UDP syslog listener TIdSyslogServer end to end on loopback. Each fixture test
 * picks a free port, activates the server, sends datagrams from local IPv4 and IPv6 sockets, and
 * checks what the OnSyslog handler saw through a mutex-guarded Collector. Helpers read /proc for
 * thread names, the effective capability mask, rmem_max and resident memory, which ties the suite
 * to Linux. Tests that need another user fork a child that gives up root and reports back through
 * a pipe, so the parent keeps its rights for later tests. The cases cover address text, receive
 * buffer grants, truncation counting, batching, stop timing, thread start failure and sender
 * filtering.
 */
#include "syslog/SyslogServer.h"

#include <gtest/gtest.h>

#include "tests/support/Network.h"
#include "tests/support/Waits.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// One handler call as recorded. It holds both the message-level view (raw text, peer text, bytes)
// and the binding-level view (peer address, port, family), so tests can check that the two agree.
struct Received
{
    QString raw;
    std::string bytes; // the datagram as the listener handed it over
    QString peer;
    QString bindingPeerIP;
    std::uint16_t peerPort = 0;
    TIdIPVersion version = Id_IPv4;
};

/// Collects what the handler sees, from whichever listener thread.
class Collector
{
public:
    // Replaces the server's OnSyslog, so a second call drops the handler SetUp attached. With
    // alwaysThrow, every call throws after it is recorded: odd counts throw std::runtime_error and
    // even counts throw Norvale::Exception, so the listener meets both kinds.
    void attach(TIdSyslogServer &server, bool alwaysThrow = false)
    {
        server.OnSyslog = [this, alwaysThrow](TIdSyslogServer &, TIdSysLogMessage &m, TIdSocketHandle &b) {
            std::size_t count = 0;
            {
                // The lock is released before notify_all and before any throw, so the record is
                // already stored when waiters wake or the exception leaves the handler.
                std::lock_guard lock(m_mutex);
                // Received() can be null. The bytes field then stays empty instead of
                // dereferencing it.
                const std::string_view bytes = m.Received() ? m.Received()->bytes : std::string_view();
                m_items.push_back({m.RawMessage(), std::string(bytes), m.Peer(), b.PeerIP, b.PeerPort, b.IPVersion});
                // The count is taken under the lock, so each call's parity reflects its own
                // position even when both listener threads append at once.
                count = m_items.size();
            }
            m_changed.notify_all();
            if (alwaysThrow) {
                if (count % 2)
                    throw std::runtime_error("handler failed");
                throw Norvale::Exception(QStringLiteral("handler failed"));
            }
        };
    }

    /// Waits until at least n calls arrived (or 5 s passed) and returns them all.
    std::vector<Received> waitFor(std::size_t n)
    {
        std::unique_lock lock(m_mutex);
        // The predicate guards against spurious wakeups. On timeout the function returns whatever
        // arrived, so callers check the size themselves.
        m_changed.wait_for(lock, 5s, [&] { return m_items.size() >= n; });
        // Returns a copy, so callers can inspect it without holding the lock while listener
        // threads keep appending.
        return m_items;
    }

    // Used after waitFor to show that no extra calls arrive later. It is only as strong as the 200
    // ms delay.
    std::vector<Received> settle()
    {
        std::this_thread::sleep_for(200ms);
        std::lock_guard lock(m_mutex);
        return m_items;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Received> m_items;
};

using Norvale::Test::FreePort;
using Norvale::Test::UdpSocket;

// Reads each thread's comm file under /proc/self/task, skipping "." and "..". A thread that ends
// between readdir and the open yields an empty name instead of an error.
std::vector<std::string> threadNamesOfProcess()
{
    std::vector<std::string> names;
    if (DIR *dir = ::opendir("/proc/self/task")) {
        while (dirent *e = ::readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

// Matches exactly, so callers pass the kernel-cut comm form, e.g. "LongComponentNa" for
// "LongComponentName Listener #1".
int countThreadsNamed(const std::string &name)
{
    int n = 0;
    for (const auto &t : threadNamesOfProcess())
        n += t == name ? 1 : 0;
    return n;
}

/// The number of threads named name once it has come down to 0, or what is left after a few
/// seconds: a thread that join() has seen end can stay listed in /proc a little longer.
int threadsNamedLeftAfterStop(const std::string &name)
{
    // Polls every 2 ms for up to 5 s and returns early as soon as the count reaches 0.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int n = countThreadsNamed(name);
    while (n != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
        n = countThreadsNamed(name);
    }
    return n;
}

const QString kBindFailed = QStringLiteral("Could not bind socket. Address and port are already in use.");

class SyslogServerTest : public ::testing::Test
{
protected:
    // IPv6 is required because several tests expect one IPv4 and one IPv6 binding. The port is set
    // before activation, so the bindings created on activation use it.
    void SetUp() override
    {
        ASSERT_TRUE(TIdSyslogServer::IPv6Supported()) << "these tests need IPv6 on loopback";
        port = FreePort();
        server.setDefaultPort(port);
        collector.attach(server);
    }

    std::uint16_t port = 0;
    TIdSyslogServer server;
    Collector collector;
};

} // namespace

// Before activation there are no bindings. Turning off an inactive server leaves it inactive and
// is not expected to throw.
TEST(SyslogServerDefaults, FreshListenerHasPort514AndNoBindings)
{
    TIdSyslogServer server;
    EXPECT_EQ(server.DefaultPort(), 514);
    EXPECT_EQ(server.Bindings().Count(), 0);
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(server.Name(), QStringLiteral("IdSyslogServer1"));
    EXPECT_TRUE(server.ThreadNames().isEmpty());
    server.setActive(false); // inactive: nothing happens
    EXPECT_FALSE(server.Active());
}

TEST(SyslogServerAddressText, FormatsBothFamilies)
{
    struct Row
    {
        int family;
        const char *address;
        const char *expected;
    };
    const Row rows[] = {
        {AF_INET, "127.0.0.1", "127.0.0.1"},
        {AF_INET, "192.0.2.7", "192.0.2.7"},
        {AF_INET, "10.0.0.255", "10.0.0.255"},
        {AF_INET6, "::1", "0:0:0:0:0:0:0:1"},
        {AF_INET6, "::", "0:0:0:0:0:0:0:0"},
        {AF_INET6, "fe80::2aa:ff:fe28:9c5a", "FE80:0:0:0:2AA:FF:FE28:9C5A"},
        {AF_INET6, "2001:db8:0:10:0:0:ab:f00d", "2001:DB8:0:10:0:0:AB:F00D"},
        {AF_INET6, "::ffff:192.0.2.7", "0:0:0:0:0:FFFF:C000:207"},
    };
    for (const Row &row : rows) {
        // Zero-initialised storage leaves ports and scope ids at 0; only the family and address
        // are set.
        sockaddr_storage a{};
        if (row.family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(&a);
            in->sin_family = AF_INET;
            ASSERT_EQ(::inet_pton(AF_INET, row.address, &in->sin_addr), 1);
        } else {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&a);
            in6->sin6_family = AF_INET6;
            ASSERT_EQ(::inet_pton(AF_INET6, row.address, &in6->sin6_addr), 1);
        }
        EXPECT_EQ(TIdSyslogServer::AddressText(reinterpret_cast<sockaddr *>(&a)), QLatin1String(row.expected))
            << row.address;
    }
}

// With no bindings given, activation adds one IPv4 and one IPv6 binding on the default port. Each
// gets a thread named "<Name> Listener #n".
TEST_F(SyslogServerTest, DeliversOverIPv4AndIPv6WithTheSendersAddress)
{
    server.setName(QStringLiteral("LongComponentName"));
    server.setActive(true);
    ASSERT_TRUE(server.Active());
    ASSERT_EQ(server.Bindings().Count(), 2);
    EXPECT_EQ(server.Bindings()[0].IPVersion, Id_IPv4);
    EXPECT_EQ(server.Bindings()[1].IPVersion, Id_IPv6);
    EXPECT_EQ(server.Bindings()[0].Port, port);
    EXPECT_EQ(server.Bindings()[1].Port, port);
    EXPECT_EQ(server.ThreadNames(),
              (QStringList{QStringLiteral("LongComponentName Listener #1"),
                           QStringLiteral("LongComponentName Listener #2")}));
    EXPECT_EQ(countThreadsNamed("LongComponentNa"), 2); // the kernel's 15-byte cut

    UdpSocket v4(AF_INET);
    ASSERT_TRUE(v4.bindAny(0));
    UdpSocket v6(AF_INET6);
    ASSERT_TRUE(v6.bindAny(0));
    EXPECT_TRUE(v4.sendTo(port, "<34>Oct  3 09:05:07 gw1 sshd[812]: over four"));
    // Waiting for the first datagram before sending the second fixes the order in the collector,
    // since each family is served on its own thread.
    auto got = collector.waitFor(1);
    EXPECT_TRUE(v6.sendTo(port, "<34>Oct  3 09:05:07 gw1 sshd[812]: over six"));
    got = collector.waitFor(2);
    ASSERT_EQ(got.size(), 2u);

    EXPECT_EQ(got[0].raw, QStringLiteral("<34>Oct  3 09:05:07 gw1 sshd[812]: over four"));
    EXPECT_EQ(got[0].peer, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(got[0].bindingPeerIP, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(got[0].peerPort, v4.localPort());
    EXPECT_EQ(got[0].version, Id_IPv4);

    EXPECT_EQ(got[1].raw, QStringLiteral("<34>Oct  3 09:05:07 gw1 sshd[812]: over six"));
    // The IPv6 peer comes in the same uncompressed form that AddressText produces.
    EXPECT_EQ(got[1].peer, QStringLiteral("0:0:0:0:0:0:0:1"));
    EXPECT_EQ(got[1].bindingPeerIP, QStringLiteral("0:0:0:0:0:0:0:1"));
    EXPECT_EQ(got[1].peerPort, v6.localPort());
    EXPECT_EQ(got[1].version, Id_IPv6);

    server.setActive(false);
    EXPECT_EQ(threadsNamedLeftAfterStop("LongComponentNa"), 0);
    // After stopping, each binding's handle reads -1, while the bindings themselves stay in the
    // list.
    EXPECT_EQ(server.Bindings()[0].Handle(), -1);
    EXPECT_EQ(server.Bindings()[1].Handle(), -1);
}

namespace {

// Scans /proc/self/status word by word for CapEff, parses the next word as hex and tests bit 12.
// Returns false if the field is missing.
bool HasNetAdmin()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "CapEff:") {
            std::string hex;
            status >> hex;
            return (std::stoull(hex, nullptr, 16) >> 12) & 1; // CAP_NET_ADMIN
        }
    }
    return false;
}

// Stays 0 if the file cannot be read, which would make every expected grant 0.
long RmemMax()
{
    long rmemMax = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> rmemMax;
    return rmemMax;
}

} // namespace

TEST_F(SyslogServerTest, AsksForASeveralMiBReceiveBufferAndReportsWhatWasGranted)
{
    server.setActive(true);
    // The kernel doubles what it grants; without CAP_NET_ADMIN it grants at most rmem_max.
    const long request = TIdSyslogServer::ReceiveBufferRequest;
    // Example: without CAP_NET_ADMIN and with rmem_max 212992 below the request, each socket
    // should report 2 × 212992 = 425984.
    const long expected = 2 * (HasNetAdmin() ? request : std::min<long>(RmemMax(), request));
    ASSERT_EQ(server.Bindings().Count(), 2);
    for (int i = 0; i < server.Bindings().Count(); ++i) {
        int size = 0;
        socklen_t length = sizeof size;
        ASSERT_EQ(::getsockopt(server.Bindings()[i].Handle(), SOL_SOCKET, SO_RCVBUF, &size, &length), 0);
        EXPECT_EQ(size, expected) << "binding " << i;
        // ReceiveBufferSize is expected to equal what the kernel reports for the socket, not what
        // was asked for.
        EXPECT_EQ(server.Bindings()[i].ReceiveBufferSize(), size) << "binding " << i;
    }
}

// Forks so that only the child drops root. Each slot the child writes stays -1 if the drop fails,
// CAP_NET_ADMIN survives, or activation throws, so the parent's check then fails.
TEST(SyslogServerReceiveBuffer, WithoutNetAdminTheGrantStopsAtRmemMax)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to an unprivileged user in a child";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        int granted[2] = {-1, -1};
        // setgid must come first, since after setuid gives up root it would be refused. The
        // HasNetAdmin check makes sure the capability is really gone.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0 && !HasNetAdmin()) {
            TIdSyslogServer server;
            server.setDefaultPort(0); // each binding gets a free port of its own
            try {
                server.setActive(true);
                for (int i = 0; i < server.Bindings().Count() && i < 2; ++i)
                    granted[i] = server.Bindings()[i].ReceiveBufferSize();
            } catch (const std::exception &) { }
        }
        // _exit skips static destructors and gtest's exit handling in the forked copy of the test
        // process.
        [[maybe_unused]] auto n = ::write(fds[1], granted, sizeof granted);
        ::_exit(0);
    }
    ::close(fds[1]);
    // Starts at -2 so that a child that wrote nothing differs from one that wrote -1.
    int granted[2] = {-2, -2};
    EXPECT_EQ(::read(fds[0], granted, sizeof granted), ssize_t(sizeof granted));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // rmem_max is system-wide, so the parent can compute the child's expected grant.
    const long expected = 2 * std::min<long>(RmemMax(), TIdSyslogServer::ReceiveBufferRequest);
    EXPECT_EQ(granted[0], expected);
    EXPECT_EQ(granted[1], expected);
}

TEST_F(SyslogServerTest, BindRefusedForLackOfRightsSaysSo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to an unprivileged user in a child";
    // Falls back to 1024 when the file cannot be read. If at most port 0 is privileged, no port is
    // left to refuse a bind.
    int unprivilegedStart = 1024;
    std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> unprivilegedStart;
    if (unprivilegedStart <= 1)
        GTEST_SKIP() << "every port is open to every user on this machine";
    // One below the start is the highest privileged port, e.g. 1024 gives 1023.
    const std::uint16_t lowPort = static_cast<std::uint16_t>(unprivilegedStart - 1);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        std::string text = "no error";
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            text = "setuid failed";
        } else {
            TIdSyslogServer low;
            low.setDefaultPort(lowPort);
            try {
                low.setActive(true);
            } catch (const EIdCouldNotBindSocket &e) {
                text = e.what();
            } catch (const std::exception &e) {
                text = std::string("other error: ") + e.what();
            }
        }
        [[maybe_unused]] auto n = ::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    // Reads until EOF, which comes when the child exits. That only happens because the parent
    // closed its own write end first.
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The message still says "below 1024" even when the system's privileged range ends elsewhere;
    // only the port number varies.
    EXPECT_EQ(text,
              "Could not bind socket. Permission denied for port " + std::to_string(lowPort)
                  + ": ports below 1024 need the right to bind them (see the README).");
}

// Deactivating keeps the bindings and their port, so a new default port applies only after Clear.
// Afterwards the old port is no longer served: the settle count of 2 ("old port" and "new port")
// shows "to the old port" never arrived.
TEST_F(SyslogServerTest, ExistingBindingsKeepTheirPortUntilCleared)
{
    server.setActive(true);
    server.setActive(false);
    const std::uint16_t other = FreePort();
    server.setDefaultPort(other);

    UdpSocket sender(AF_INET);
    server.setActive(true); // not cleared: the old port again
    EXPECT_EQ(server.Bindings()[0].Port, port);
    EXPECT_TRUE(sender.sendTo(port, "old port"));
    EXPECT_EQ(collector.waitFor(1).size(), 1u);
    server.setActive(false);

    server.Bindings().Clear();
    server.setActive(true);
    ASSERT_EQ(server.Bindings().Count(), 2);
    EXPECT_EQ(server.Bindings()[0].Port, other);
    EXPECT_EQ(server.Bindings()[1].Port, other);
    EXPECT_TRUE(sender.sendTo(port, "to the old port"));
    EXPECT_TRUE(sender.sendTo(other, "new port"));
    const auto got = collector.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].raw, QStringLiteral("new port"));
    EXPECT_EQ(collector.settle().size(), 2u);
}

// A binding added before activation is used as given: only IPv4 loopback and one thread. Binding
// an IPv6 socket to the same port then succeeds.
TEST_F(SyslogServerTest, UsesGivenBindingsAsTheyAre)
{
    TIdSocketHandle &only = server.Bindings().Add();
    only.IP = QStringLiteral("127.0.0.1");
    only.Port = port;
    server.setActive(true);
    EXPECT_EQ(server.Bindings().Count(), 1);
    EXPECT_EQ(server.ThreadNames().size(), 1);
    UdpSocket v6(AF_INET6);
    EXPECT_TRUE(v6.bindAny(port)); // no IPv6 socket was opened
    UdpSocket v4(AF_INET);
    EXPECT_TRUE(v4.sendTo(port, "loopback only"));
    EXPECT_EQ(collector.waitFor(1).size(), 1u);
}

namespace {

/// A datagram of size bytes that says its size at the start and ends in "END", so that a cut
/// or a mix-up of slots shows.
std::string SizedDatagram(std::size_t size)
{
    // Example: size 20 gives "<13>size 20 " (12 bytes), then letters a–h, with the last three
    // replaced, giving "<13>size 20 abcdeEND". Sizes below the header length cut the header, so
    // size 0 is empty, and below 16 there is no END.
    std::string text = "<13>size " + std::to_string(size) + " ";
    for (std::size_t i = 0; text.size() < size; ++i)
        text += static_cast<char>('a' + i % 26);
    text.resize(size);
    if (size >= 16)
        text.replace(size - 3, 3, "END");
    return text;
}

} // namespace

// Every datagram up to the largest UDP payload of each family is handed over whole, in the order
// sent; the record's text keeps its first 1024 bytes, as for any datagram.
TEST_F(SyslogServerTest, EveryDatagramUpToTheLargestIsDeliveredWhole)
{
    // 65507 and 65527 are the largest UDP payloads over IPv4 (65535 − 20 − 8) and IPv6 (65535 −
    // 8). Size 0 checks that an empty datagram still reaches the handler.
    server.setActive(true);
    struct Send
    {
        int family;
        std::size_t size;
    };
    const Send sends[] = {{AF_INET, 0},     {AF_INET, 1024},  {AF_INET, 8192},  {AF_INET, 8193},  {AF_INET, 20000},
                          {AF_INET, 65000}, {AF_INET, 65507}, {AF_INET6, 8193}, {AF_INET6, 65527}};
    UdpSocket v4(AF_INET);
    UdpSocket v6(AF_INET6);
    std::size_t count = 0;
    for (const Send &send : sends) {
        SCOPED_TRACE(std::to_string(send.size) + (send.family == AF_INET ? " bytes over IPv4" : " bytes over IPv6"));
        const std::string datagram = SizedDatagram(send.size);
        ASSERT_TRUE((send.family == AF_INET ? v4 : v6).sendTo(port, datagram));
        // One at a time: the two families arrive on different threads.
        const auto got = collector.waitFor(++count);
        ASSERT_EQ(got.size(), count) << "nothing arrived";
        EXPECT_EQ(got.back().bytes.size(), datagram.size());
        EXPECT_TRUE(got.back().bytes == datagram) << "the bytes differ";
        // raw holds only the first 1024 bytes as Latin-1, e.g. 1024 characters for the 65000-byte
        // datagram, while bytes keeps all of it.
        EXPECT_EQ(got.back().raw, QString::fromLatin1(datagram.substr(0, 1024)));
    }
    EXPECT_EQ(collector.settle().size(), count);
    EXPECT_EQ(server.TruncatedDatagrams(), 0u);
}

// A listener given a buffer smaller than a datagram hands over what fitted, cut, instead of
// nothing, and counts it; datagrams that fit are not counted, and the next one is whole again.
TEST_F(SyslogServerTest, ADatagramLongerThanTheBufferIsDeliveredCutAndCounted)
{
    // Counting rule traced: 2000 fits exactly and is not counted; 2001 and 65507 are cut to 2000
    // and counted; 100 arrives whole, so nothing of a cut datagram spills into the next; the IPv6
    // 2001 is counted too, giving 3.
    constexpr std::size_t Buffer = 2000;
    server.setBufferSize(static_cast<int>(Buffer));
    EXPECT_EQ(server.BufferSize(), static_cast<int>(Buffer));
    server.setActive(true);
    UdpSocket v4(AF_INET);
    UdpSocket v6(AF_INET6);
    const std::string fits = SizedDatagram(Buffer);
    const std::string longer = SizedDatagram(Buffer + 1);
    const std::string largest = SizedDatagram(65507);
    const std::string next = SizedDatagram(100);
    EXPECT_TRUE(v4.sendTo(port, fits));
    EXPECT_TRUE(v4.sendTo(port, longer));
    EXPECT_TRUE(v4.sendTo(port, largest));
    EXPECT_TRUE(v4.sendTo(port, next));
    // All four IPv4 datagrams are collected before the IPv6 one is sent, so it lands fifth.
    ASSERT_EQ(collector.waitFor(4).size(), 4u);
    EXPECT_TRUE(v6.sendTo(port, longer));
    const auto got = collector.waitFor(5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_TRUE(got[0].bytes == fits);
    EXPECT_TRUE(got[1].bytes == longer.substr(0, Buffer));
    EXPECT_TRUE(got[2].bytes == largest.substr(0, Buffer));
    EXPECT_EQ(got[2].raw, QString::fromLatin1(largest.substr(0, 1024)));
    EXPECT_TRUE(got[3].bytes == next);
    EXPECT_TRUE(got[4].bytes == longer.substr(0, Buffer));
    EXPECT_EQ(got[4].version, Id_IPv6);
    EXPECT_EQ(server.TruncatedDatagrams(), 3u);
    EXPECT_EQ(collector.settle().size(), 5u);
}

namespace {

/// The process's resident memory in KiB, as the kernel reports it.
long ResidentKiB()
{
    // A line reads like "VmRSS:  12345 kB". stol skips the leading spaces after the 6-character
    // key and stops at " kB". Returns -1 if the line is missing.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

} // namespace

// The slots of a batch can each hold the largest datagram (4 MiB a listener), but only what
// datagrams fill is memory: small ones leave the listener's two threads well under that.
TEST_F(SyslogServerTest, SlotsCostMemoryOnlyWhereDatagramsLand)
{
    // Measured before activation, so the listener threads and their slots count toward the growth.
    const long before = ResidentKiB();
    ASSERT_GT(before, 0);
    server.setActive(true);
    UdpSocket v4(AF_INET);
    UdpSocket v6(AF_INET6);
    // Alternates families so that both listener threads touch their slots.
    constexpr int Count = 200;
    for (int i = 0; i < Count; ++i)
        EXPECT_TRUE((i % 2 ? v6 : v4).sendTo(port, SizedDatagram(200)));
    EXPECT_EQ(collector.waitFor(Count).size(), std::size_t(Count));
    const long grown = ResidentKiB() - before;
    // Two threads' stacks, the slot pages that 200 bytes touch and what the collector keeps come
    // to a few hundred KiB (some 3 MiB under AddressSanitizer, which keeps its own per thread);
    // slots resident in full would add 8 MiB to that.
    EXPECT_LT(grown, 5 * 1024) << "resident memory grew by " << grown << " KiB";
}

TEST_F(SyslogServerTest, HandlerThatAlwaysThrowsDoesNotStopTheListener)
{
    // Replaces SetUp's handler with one that throws on every call. All ten calls must still be
    // recorded, with the server active and both threads named.
    collector.attach(server, true);
    server.setActive(true);
    UdpSocket v4(AF_INET);
    UdpSocket v6(AF_INET6);
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE((i % 2 ? v6 : v4).sendTo(port, "message " + std::to_string(i)));
    }
    EXPECT_EQ(collector.waitFor(10).size(), 10u);
    EXPECT_TRUE(server.Active());
    EXPECT_EQ(server.ThreadNames().size(), 2);
}

TEST_F(SyslogServerTest, StoppingAnIdleListenerIsImmediateAndItRestarts)
{
    // A stop that sat out the 1000 ms wait could never be quick, while a loaded machine can slow
    // any one stop: the quickest of the rounds tells them apart.
    auto quickest = std::chrono::steady_clock::duration::max();
    // Three rounds also show that the server restarts after each stop. Only the quickest stop is
    // compared against 500 ms, half the listener's 1000 ms wait.
    for (int round = 0; round < 3; ++round) {
        server.setActive(true);
        std::this_thread::sleep_for(20ms); // let both threads reach their wait
        const auto start = std::chrono::steady_clock::now();
        server.setActive(false);
        quickest = std::min(quickest, std::chrono::steady_clock::now() - start);
        EXPECT_FALSE(server.Active());
        EXPECT_EQ(threadsNamedLeftAfterStop("IdSyslogServer1"), 0);
    }
    EXPECT_LT(quickest, 500ms);
    server.setActive(true);
    UdpSocket sender(AF_INET6);
    EXPECT_TRUE(sender.sendTo(port, "after restarts"));
    EXPECT_EQ(collector.waitFor(1).size(), 1u);
}

// The handler signals entry and then sleeps 300 ms, and the stop is issued during that sleep.
// finished being true right after setActive(false) shows the stop waited for the handler to
// return. It is atomic because it is written on the listener thread.
TEST_F(SyslogServerTest, StopWaitsForTheRunningHandler)
{
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    std::atomic<bool> finished = false;
    server.OnSyslog = [&](TIdSyslogServer &, TIdSysLogMessage &, TIdSocketHandle &) {
        {
            std::lock_guard lock(m);
            entered = true;
        }
        cv.notify_all();
        std::this_thread::sleep_for(300ms);
        finished = true;
    };
    server.setActive(true);
    UdpSocket sender(AF_INET);
    EXPECT_TRUE(sender.sendTo(port, "slow"));
    {
        std::unique_lock lock(m);
        // Stopping only after the handler has begun makes sure a handler is actually running when
        // the stop comes.
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
    }
    server.setActive(false);
    EXPECT_TRUE(finished.load());
}

TEST_F(SyslogServerTest, WithoutHandlerDatagramsAreStillReceivedAndParsed)
{
    // Overrides NotifySyslog to count calls without setting OnSyslog. lastRaw is written on a
    // listener thread and read only after setActive(false) has stopped it.
    class Counting : public TIdSyslogServer
    {
    public:
        std::atomic<int> notified = 0;
        QString lastRaw;

    protected:
        void NotifySyslog(TIdSysLogMessage &message, TIdSocketHandle &binding) override
        {
            lastRaw = message.RawMessage();
            ++notified;
            TIdSyslogServer::NotifySyslog(message, binding); // no handler: does nothing
        }
    };
    // Reuses the fixture's port, which is free because the fixture's server is never activated in
    // this test.
    Counting bare;
    bare.setDefaultPort(port);
    bare.setActive(true);
    UdpSocket sender(AF_INET);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(sender.sendTo(port, "<13>unhandled " + std::to_string(i)));
    // Polls up to 100 × 20 ms = 2 s, then stops the server before reading the count.
    for (int i = 0; i < 100 && bare.notified < 5; ++i)
        std::this_thread::sleep_for(20ms);
    bare.setActive(false);
    EXPECT_EQ(bare.notified.load(), 5);
    EXPECT_EQ(bare.lastRaw, QStringLiteral("<13>unhandled 4"));
}

TEST_F(SyslogServerTest, ThreadThatCannotStartUndoesTheActivation)
{
    // The system refuses the second thread after the first one is already running.
    class SecondThreadRefused : public TIdSyslogServer
    {
    public:
        int started = 0;

    protected:
        // Counts calls and throws EAGAIN on the second, after the first thread is already running.
        std::thread StartThread(std::function<void()> body) override
        {
            if (++started == 2)
                throw std::system_error(EAGAIN, std::generic_category());
            return TIdSyslogServer::StartThread(std::move(body));
        }
    };
    SecondThreadRefused refused;
    refused.setDefaultPort(port);

    // A first thread left running would keep the activation in its join for good; fail the whole
    // program then rather than hang the suite.
    std::promise<std::string> outcome;
    std::future<std::string> done = outcome.get_future();
    // Activation runs on its own thread so that a hang shows as a timeout instead of blocking the
    // suite.
    std::thread activation([&] {
        try {
            refused.setActive(true);
            outcome.set_value("activated");
        } catch (const EIdSocketError &e) {
            outcome.set_value(e.what());
        } catch (...) {
            outcome.set_value("other error");
        }
    });
    if (done.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "the activation did not return after the thread failure";
        std::fflush(stdout);
        // _Exit ends at once; joining would hang, and destroying a joinable std::thread would call
        // std::terminate.
        std::_Exit(1);
    }
    activation.join();
    // The thread failure is expected to surface as EIdSocketError carrying EAGAIN; the what()
    // texts are compared.
    EXPECT_EQ(done.get(), EIdSocketError(EAGAIN).what());
    EXPECT_EQ(refused.started, 2);
    EXPECT_FALSE(refused.Active());
    EXPECT_TRUE(refused.ThreadNames().isEmpty());
    EXPECT_EQ(threadsNamedLeftAfterStop("IdSyslogServer1"), 0);
    for (int i = 0; i < refused.Bindings().Count(); ++i)
        EXPECT_EQ(refused.Bindings()[i].Handle(), -1);

    // Nothing is held: another listener gets the port on both families at once.
    server.setActive(true);
    // Sending over IPv6 shows that the IPv6 socket of the failed activation released the port as
    // well.
    UdpSocket sender(AF_INET6);
    EXPECT_TRUE(sender.sendTo(port, "after the failed start"));
    const auto got = collector.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].raw, QStringLiteral("after the failed start"));
}

// The message is "Socket Error # <number>" followed by a newline and the system's text for that
// code.
TEST(SyslogServerErrors, SocketErrorTextHasNumberAndDescription)
{
    const EIdSocketError e(EAFNOSUPPORT);
    EXPECT_EQ(e.message(),
              QStringLiteral("Socket Error # %1\nAddress family not supported by protocol").arg(EAFNOSUPPORT));
    EXPECT_EQ(e.LastError(), EAFNOSUPPORT);
}

// A batch end follows the handling of every datagram of one receive call on the same thread,
// without waiting for a later datagram; datagrams queued while the handler is busy come as one
// batch of at most ReceiveBatch.
TEST_F(SyslogServerTest, BatchEndFollowsEachReceiveCallOnItsThread)
{
    // One entry per handler call or batch end, with its thread, so the walk below can split the
    // events into batches.
    struct Event
    {
        std::thread::id thread;
        bool batchEnd = false;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
    bool gateOpen = false;
    // wait_for releases the mutex while blocked, so the test thread can record and open the gate.
    // Only the first call blocks; later ones find gateOpen already true.
    server.OnSyslog = [&](TIdSyslogServer &, TIdSysLogMessage &, TIdSocketHandle &) {
        std::unique_lock lock(mutex);
        events.push_back({std::this_thread::get_id(), false});
        changed.notify_all();
        // The first datagram holds the thread so that the rest queue up behind it.
        changed.wait_for(lock, 5s, [&] { return gateOpen; });
    };
    server.OnBatchEnd = [&](TIdSyslogServer &, TIdSocketHandle &) {
        std::lock_guard lock(mutex);
        events.push_back({std::this_thread::get_id(), true});
        changed.notify_all();
    };
    server.setActive(true);

    // With ReceiveBatch n, 2n + 5 datagrams wait behind the held first one, enough to fill at
    // least one full batch.
    constexpr std::size_t Queued = 2 * TIdSyslogServer::ReceiveBatch + 5;
    UdpSocket v4(AF_INET);
    EXPECT_TRUE(v4.sendTo(port, "<13>first"));
    {
        std::unique_lock lock(mutex);
        // The rest are sent only once the first handler is running, so they queue in the socket
        // instead of being read one by one.
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return !events.empty(); }));
    }
    for (std::size_t i = 0; i < Queued; ++i)
        EXPECT_TRUE(v4.sendTo(port, "<13>queued " + std::to_string(i)));
    {
        std::lock_guard lock(mutex);
        gateOpen = true;
    }
    changed.notify_all();
    std::unique_lock lock(mutex);
    const auto messages = [&] {
        return std::count_if(events.begin(), events.end(), [](const Event &e) { return !e.batchEnd; });
    };
    // Done when all Queued + 1 messages are in and the last event is a batch end, so the final
    // batch is closed.
    ASSERT_TRUE(changed.wait_for(lock, 5s,
                                 [&] { return messages() == static_cast<long>(Queued + 1) && events.back().batchEnd; }))
        << messages() << " messages";

    std::size_t inBatch = 0;
    std::size_t largest = 0;
    // Each batch end closes the run of messages before it. largest ends as the longest run, which
    // must equal ReceiveBatch exactly.
    for (const Event &e : events) {
        EXPECT_EQ(e.thread, events.front().thread); // all over IPv4: one thread
        if (e.batchEnd) {
            EXPECT_GT(inBatch, 0u) << "a batch end without a datagram";
            largest = std::max(largest, inBatch);
            inBatch = 0;
        } else {
            ++inBatch;
        }
    }
    EXPECT_LE(largest, std::size_t{TIdSyslogServer::ReceiveBatch});
    EXPECT_EQ(largest, std::size_t{TIdSyslogServer::ReceiveBatch}) << "the queued datagrams were not taken together";
    // Unlocked before stopping: the handlers take this mutex, and the stop waits for a running
    // handler, so holding it here could deadlock.
    lock.unlock();
    server.setActive(false);
}

// A sender outside the list is dropped before anything reads its datagram, and counted; the
// allowed family goes on in its order.
TEST_F(SyslogServerTest, DatagramsFromSendersNotAllowedAreDroppedAndCounted)
{
    // Only ::1 is allowed, so both IPv4 datagrams are dropped. WaitUntil is used because the
    // NotAllowed counter can lag behind the IPv6 deliveries the collector has already seen.
    server.setAllowedSenders(Norvale::AllowedSenders::parse({QStringLiteral("::1")}));
    server.setActive(true);
    UdpSocket v4(AF_INET);
    UdpSocket v6(AF_INET6);
    EXPECT_TRUE(v4.sendTo(port, "<13>from four 1"));
    EXPECT_TRUE(v6.sendTo(port, "<13>from six 1"));
    EXPECT_TRUE(v4.sendTo(port, "<13>from four 2"));
    EXPECT_TRUE(v6.sendTo(port, "<13>from six 2"));
    const auto got = collector.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].raw, QStringLiteral("<13>from six 1"));
    EXPECT_EQ(got[1].raw, QStringLiteral("<13>from six 2"));
    ASSERT_TRUE(Norvale::Test::WaitUntil([&] { return server.NotAllowed() == 2; })) << server.NotAllowed();
    EXPECT_EQ(collector.settle().size(), 2u);
}
