/*
 * Checks how UDP receive drops are read. AddUdpTableDrops adds the drops column of a socket table
 * for chosen inodes onto a running total, and UdpSocketDrops does the same for open descriptors.
 * For an empty list, or for a lone descriptor that is no UDP socket, UdpSocketDrops gives no
 * value. The middle test overflows a real socket and compares the kernel's count with what was
 * sent.
 */
#include "syslog/UdpDrops.h"

#include <gtest/gtest.h>

#include "tests/support/Network.h"
#include "tests/support/Waits.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using Norvale::Test::UdpSocket;

TEST(UdpDrops, ReadsTheDropsColumnOfTheSocketsAskedFor)
{
    // Only the row for inode 12345 both matches an asked-for inode and has a readable drops
    // column; the row for 777 has an unreadable one, and the broken line has no columns at all.
    const std::string table =
        "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
        "pointer drops            \n"
        "  1: 00000000:0202 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 12345 2 "
        "0000000000000000 17      \n"
        "  2: 0100007F:D431 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 999 2 "
        "0000000000000000 5\n"
        "  3: broken line 12345\n"
        "  4: 00000000:0203 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 777 2 "
        "0000000000000000 x\n";
    // 4242 appears nowhere in the table, so it adds nothing.
    const std::uint64_t inodes[] = {12345, 777, 4242};
    // Starting at 1 shows the drops are added, not assigned: 1 plus 17 gives 18, from the one
    // matching row.
    std::uint64_t total = 1;
    EXPECT_EQ(Norvale::AddUdpTableDrops(table, inodes, total), 1u);
    EXPECT_EQ(total, 18u);
    // An empty table matches nothing and leaves the total at 18.
    EXPECT_EQ(Norvale::AddUdpTableDrops("", inodes, total), 0u);
}

// A socket whose small receive buffer overflows: every datagram sent is either still queued or
// counted as dropped, and a socket that took everything counts none.
TEST(UdpDrops, CountsWhatAFullReceiveBufferLost)
{
    UdpSocket receiver;
    ASSERT_TRUE(receiver.bindAny());
    const int small = 1; // the kernel rounds it up to its smallest buffer
    ASSERT_EQ(::setsockopt(receiver.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    UdpSocket quiet;
    ASSERT_TRUE(quiet.bindAny());
    const int fds[] = {receiver.fd(), quiet.fd()};
    // Before any traffic both sockets report zero drops, giving a known starting point.
    ASSERT_EQ(Norvale::UdpSocketDrops(fds), std::optional<std::uint64_t>(0));

    UdpSocket sender;
    constexpr int Sent = 200;
    const std::string datagram(1000, 'd');
    // Far more data than the small buffer holds, so the kernel must drop some.
    for (int i = 0; i < Sent; ++i)
        ASSERT_TRUE(sender.sendTo(receiver.localPort(), datagram));
    ASSERT_TRUE(sender.sendTo(quiet.localPort(), datagram));

    int received = 0;
    std::optional<std::uint64_t> drops;
    // Each pass drains what is queued and rereads the drops; every datagram is accounted for once
    // received plus dropped equals Sent.
    EXPECT_TRUE(Norvale::Test::WaitUntil([&] {
        char buffer[2048];
        while (::recv(receiver.fd(), buffer, sizeof buffer, MSG_DONTWAIT) > 0)
            ++received;
        drops = Norvale::UdpSocketDrops(fds);
        return drops && *drops + static_cast<std::uint64_t>(received) == Sent;
    })) << received
        << " received, " << drops.value_or(0) << " dropped";
    EXPECT_GT(drops.value_or(0), 0u);
    const int quietOnly[] = {quiet.fd()};
    // The quiet socket took its one datagram without loss.
    EXPECT_EQ(Norvale::UdpSocketDrops(quietOnly), std::optional<std::uint64_t>(0));
}

TEST(UdpDrops, NothingToSayForDescriptorsThatAreNoUdpSockets)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(tcp, 0);
    // An empty list, an invalid descriptor, a pipe and a TCP socket: none gives a drop count.
    for (const std::vector<int> &fds : {std::vector<int>{}, {-1}, {pipeFds[0]}, {tcp}}) {
        // -2 labels the empty list in the trace.
        SCOPED_TRACE(fds.empty() ? -2 : fds.front());
        EXPECT_FALSE(Norvale::UdpSocketDrops(fds).has_value());
    }
    ::close(tcp);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

} // namespace
