#include "syslog/SyslogTcpServer.h"

#include "syslog/SyslogServer.h"
#include "tests/support/Network.h"
#include "tests/support/TcpCollector.h"
#include "tests/support/Waits.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Norvale::SyslogTcpServer;
using Norvale::Test::WaitUntil;

namespace {

/// A blocking loopback client that sends what it is given at once (no coalescing).
class Client
{
public:
    Client(int family, std::uint16_t port)
        : m_fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const int on = 1;
        ::setsockopt(m_fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_storage to;
        const socklen_t length = Norvale::Test::LoopbackAddress(family, port, to);
        m_connected = ::connect(m_fd.get(), reinterpret_cast<sockaddr *>(&to), length) == 0;
    }
    bool connected() const { return m_connected; }
    /// The port the client sends from.
    std::uint16_t localPort() const
    {
        sockaddr_storage self{};
        socklen_t length = sizeof self;
        ::getsockname(m_fd.get(), reinterpret_cast<sockaddr *>(&self), &length);
        return ntohs(reinterpret_cast<const sockaddr_in *>(&self)->sin_port);
    }
    bool send(std::string_view bytes)
    {
        return ::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    /// The sending side ends; the server sees the end of the stream.
    void finish() { ::shutdown(m_fd.get(), SHUT_WR); }
    void close() { m_fd.reset(); }
    /// Ends the connection with a reset instead of an orderly close.
    void reset()
    {
        const linger abort{1, 0};
        ::setsockopt(m_fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        m_fd.reset();
    }
    /// Whether the server closes the connection within limit (the server never writes).
    bool closedByServer(std::chrono::milliseconds limit = Norvale::Test::WaitLimit)
    {
        pollfd p{m_fd.get(), POLLIN, 0};
        if (::poll(&p, 1, int(limit.count())) <= 0)
            return false;
        char byte;
        const ssize_t n = ::recv(m_fd.get(), &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    Norvale::Posix::Fd m_fd;
    bool m_connected = false;
};

using Got = Norvale::Test::TcpGot;
using Collector = Norvale::Test::TcpCollector;

std::int64_t NowMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

class SyslogTcpServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TIdSyslogServer::IPv6Supported()) << "these tests need IPv6 on loopback";
        settings.port = Norvale::Test::FreePort();
        collector.attach(server);
    }
    void start() { server.start(settings); }

    SyslogTcpServer::Settings settings;
    Collector collector; // before the server, which may still deliver until it stops
    SyslogTcpServer server;
};

} // namespace

// Whichever framing, family and however the stream is cut into segments, the messages come out
// whole, with the sender's address and the time they arrived.
TEST_F(SyslogTcpServerTest, ReadsBothFramingsOverBothFamiliesHoweverTheStreamIsCut)
{
    const std::string big(3000, 'b');
    struct Row
    {
        const char *what;
        int family;
        std::string stream;
        std::size_t piece; // bytes per send
        std::vector<std::string> messages;
    };
    const Row rows[] = {
        {"counted, a byte at a time", AF_INET, "13 <13>first msg5 <14>x", 1, {"<13>first msg", "<14>x"}},
        {"counted over IPv6", AF_INET6, "13 <13>first msg5 <14>x", 4, {"<13>first msg", "<14>x"}},
        {"counted, beyond a datagram's cut", AF_INET, "3004 <13>" + big, 1000, {"<13>" + big}},
        {"lines, the last one without its break",
         AF_INET,
         "<13>one\n<14>two\r\n\n<15>three",
         3,
         {"<13>one", "<14>two", "<15>three"}},
        {"lines ended by NUL over IPv6", AF_INET6, std::string("<13>a\0<13>b\n", 11), 100, {"<13>a", "<13>b"}},
    };
    start();
    std::size_t total = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::int64_t before = NowMs();
        Client client(row.family, settings.port);
        ASSERT_TRUE(client.connected());
        for (std::size_t at = 0; at < row.stream.size(); at += row.piece) {
            ASSERT_TRUE(client.send(std::string_view(row.stream).substr(at, row.piece)));
            std::this_thread::sleep_for(1ms);
        }
        client.finish();
        total += row.messages.size();
        ASSERT_TRUE(collector.waitForMessages(total));
        const std::vector<Got> got = collector.got();
        const std::int64_t after = NowMs();
        for (std::size_t i = 0; i < row.messages.size(); ++i) {
            const Got &g = got[total - row.messages.size() + i];
            EXPECT_EQ(g.message, row.messages[i]);
            EXPECT_EQ(g.peer, row.family == AF_INET ? QStringLiteral("127.0.0.1") : QStringLiteral("0:0:0:0:0:0:0:1"));
            EXPECT_EQ(g.peerPort, client.localPort());
            EXPECT_GE(g.receivedMs, before);
            EXPECT_LE(g.receivedMs, after);
        }
        EXPECT_TRUE(client.closedByServer());
    }
    EXPECT_TRUE(collector.errors().empty());
    EXPECT_EQ(server.closedForBadFrame(), 0u);
}

// A stream that breaks its framing loses its connection with one line that names the sender;
// what it sent before the fault is kept, and another connection goes on as before.
TEST_F(SyslogTcpServerTest, ABrokenStreamClosesOnlyItsConnection)
{
    struct Row
    {
        const char *what;
        std::string stream;
        std::vector<std::string> before; // the messages sent before the fault
    };
    const Row rows[] = {
        {"neither a digit nor '<' first", "x<13>hello\n", {}},
        {"a length with a leading zero", "7 <13>ok!07 <13>no!", {"<13>ok!"}},
        {"no space after the length", "7x<13>no!", {}},
        {"a counted message over the limit", "101 <13>" + std::string(97, 'y'), {}},
        {"a line over the limit", "<13>ok\n<13>" + std::string(200, 'z'), {"<13>ok"}},
        {"a frame cut short by the end of the stream", "20 <13>short", {}},
    };
    settings.maxMessage = 100;
    start();
    Client good(AF_INET6, settings.port);
    ASSERT_TRUE(good.connected());
    std::uint64_t bad = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Client client(AF_INET, settings.port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(row.stream));
        client.finish(); // ends the stream cut short; the others are closed before it counts
        EXPECT_TRUE(client.closedByServer());
        ++bad;
        ASSERT_TRUE(WaitUntil([&] { return collector.errors().size() == bad; }));
        const std::string error = collector.errors().back();
        EXPECT_EQ(error.rfind("norvale: closed TCP connection from 127.0.0.1: ", 0), 0u) << error;
        EXPECT_EQ(server.closedForBadFrame(), bad);
        for (const std::string &message : row.before)
            EXPECT_TRUE(collector.has(message)) << message;

        const std::string next = "<14>still here " + std::to_string(bad);
        ASSERT_TRUE(good.send(next + "\n"));
        ASSERT_TRUE(WaitUntil([&] { return collector.has(next); }));
    }
    EXPECT_EQ(server.openConnections(), 1u);
}

// Beyond the limit a connection is closed at once and counted; once one goes, a new one is taken.
TEST_F(SyslogTcpServerTest, TheConnectionLimitRefusesTheExtraOne)
{
    settings.maxConnections = 2;
    start();
    Client a(AF_INET, settings.port);
    Client b(AF_INET6, settings.port);
    ASSERT_TRUE(a.connected() && b.connected());
    ASSERT_TRUE(a.send("<13>a\n") && b.send("<13>b\n"));
    ASSERT_TRUE(collector.waitForMessages(2));
    EXPECT_EQ(server.openConnections(), 2u);

    Client extra(AF_INET, settings.port);
    EXPECT_TRUE(extra.closedByServer());
    EXPECT_EQ(server.refused(), 1u);
    EXPECT_EQ(server.openConnections(), 2u);

    a.close();
    ASSERT_TRUE(WaitUntil([&] { return server.openConnections() == 1; }));
    Client c(AF_INET, settings.port);
    ASSERT_TRUE(c.send("<13>c\n"));
    ASSERT_TRUE(WaitUntil([&] { return collector.has("<13>c"); }));
    EXPECT_EQ(server.refused(), 1u);
    EXPECT_EQ(server.accepted(), 3u);
}

// Connections that send at the same time each keep their own order.
TEST_F(SyslogTcpServerTest, EachConnectionKeepsItsOrder)
{
    constexpr int Connections = 3;
    constexpr int PerConnection = 300;
    start();
    std::vector<std::thread> senders;
    for (int k = 0; k < Connections; ++k) {
        senders.emplace_back([this, k] {
            Client client(k % 2 ? AF_INET6 : AF_INET, settings.port);
            ASSERT_TRUE(client.connected());
            for (int i = 0; i < PerConnection; ++i) {
                const std::string message = "<13>c" + std::to_string(k) + "-" + std::to_string(i);
                // Two framings, one per connection.
                ASSERT_TRUE(client.send(k == 1 ? message + "\n" : std::to_string(message.size()) + " " + message));
            }
            client.finish();
        });
    }
    for (std::thread &t : senders)
        t.join();
    ASSERT_TRUE(collector.waitForMessages(Connections * PerConnection));
    int next[Connections] = {};
    for (const std::string &message : collector.messages()) {
        const int k = message[5] - '0';
        ASSERT_TRUE(k >= 0 && k < Connections) << message;
        ASSERT_EQ(message, "<13>c" + std::to_string(k) + "-" + std::to_string(next[k])) << "out of order";
        ++next[k];
    }
}

// A client that stops in the middle of a message, or sends nothing, holds up nobody.
TEST_F(SyslogTcpServerTest, AStalledClientDoesNotHoldUpAnother)
{
    start();
    Client silent(AF_INET, settings.port);
    Client counted(AF_INET, settings.port);
    Client line(AF_INET6, settings.port);
    ASSERT_TRUE(silent.connected() && counted.connected() && line.connected());
    const std::string head = "<13>the start of a long one";
    ASSERT_TRUE(counted.send("100 " + head));
    ASSERT_TRUE(line.send("<13>a line without its end"));

    Client other(AF_INET6, settings.port);
    for (int i = 0; i < 5; ++i) {
        const std::string message = "<13>other " + std::to_string(i);
        ASSERT_TRUE(other.send(std::to_string(message.size()) + " " + message));
        ASSERT_TRUE(WaitUntil([&] { return collector.has(message); })) << message;
    }
    EXPECT_EQ(collector.got().size(), 5u);
    // The stalled message is still whole when it ends.
    const std::string rest(100 - head.size(), 'r');
    ASSERT_TRUE(counted.send(rest));
    ASSERT_TRUE(WaitUntil([&] { return collector.got().size() == 6; }));
    EXPECT_EQ(collector.got().back().message, head + rest);
}

// A connection silent for the idle time is closed; one that keeps sending is not.
TEST_F(SyslogTcpServerTest, AnIdleConnectionIsClosed)
{
    settings.idleTimeout = 1000ms;
    start();
    Client idle(AF_INET, settings.port);
    Client busy(AF_INET6, settings.port);
    ASSERT_TRUE(idle.connected() && busy.connected());
    ASSERT_TRUE(idle.send("<13>once\n"));
    const auto sent = std::chrono::steady_clock::now();
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        ASSERT_TRUE(busy.send("<13>busy\n"));
        closed = idle.closedByServer(200ms);
    }
    ASSERT_TRUE(closed);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, settings.idleTimeout);
    EXPECT_EQ(server.closedForIdle(), 1u);
    EXPECT_FALSE(busy.closedByServer(0ms));
    EXPECT_EQ(server.openConnections(), 1u);
}

// A port another socket holds stops the start with the bind error; nothing keeps running.
TEST_F(SyslogTcpServerTest, ATakenPortStopsTheStart)
{
    const Norvale::Posix::Fd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage at;
    const socklen_t length = Norvale::Test::LoopbackAddress(AF_INET, settings.port, at);
    reinterpret_cast<sockaddr_in *>(&at)->sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr *>(&at), length), 0);
    ASSERT_EQ(::listen(holder.get(), 1), 0);
    EXPECT_THROW(start(), EIdCouldNotBindSocket);
    EXPECT_FALSE(server.active());
}

// The usual soft limit of 1024 open files would stop accepting below the limit of connections:
// starting raises it as far as the hard limit lets it.
TEST_F(SyslogTcpServerTest, MakesRoomForTheConnectionLimit)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 2000)
        GTEST_SKIP() << "the hard limit of open files is " << saved.rlim_max;
    struct Restore
    {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    settings.maxConnections = 1500;
    start();
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_GE(now.rlim_cur, rlim_t(1500));
    EXPECT_EQ(now.rlim_max, saved.rlim_max);
}

// However a connection ends, its last, incomplete message is handled the same way: a line without
// its line break is delivered (a sender's last line may lack it), a frame cut short is reported
// and counted. Silence ends a connection too, and is counted.
TEST_F(SyslogTcpServerTest, AnIncompleteLastMessageIsHandledAlikeWhateverEndedTheConnection)
{
    enum class End { Close, Reset, Silence };
    struct Row
    {
        const char *what;
        End end;
        std::string stream;
        const char *delivered; // the last message delivered, or null: reported instead
    };
    const Row rows[] = {
        {"a line, closed", End::Close, "<13>whole\n<13>closed line", "<13>closed line"},
        {"a line, reset", End::Reset, "<13>whole\n<13>reset line", "<13>reset line"},
        {"a line, silent", End::Silence, "<13>whole\n<13>silent line", "<13>silent line"},
        {"a frame, closed", End::Close, "9 <13>whole30 <13>cut", nullptr},
        {"a frame, reset", End::Reset, "9 <13>whole30 <13>cut", nullptr},
        {"a frame, silent", End::Silence, "9 <13>whole30 <13>cut", nullptr},
    };
    // Whoever passes messages on at the batch's end must see the batch end after each one.
    std::atomic<std::size_t> endedAfter = 0;
    server.onBatchEnd = [&] { endedAfter = collector.got().size(); };
    settings.idleTimeout = 1000ms;
    start();
    std::size_t messages = 0;
    std::uint64_t bad = 0;
    std::uint64_t silent = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Client client(AF_INET, settings.port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(row.stream));
        ++messages; // the whole one
        ASSERT_TRUE(collector.waitForMessages(messages));
        if (row.end == End::Close)
            client.finish();
        else if (row.end == End::Reset)
            client.reset();
        else
            EXPECT_TRUE(client.closedByServer());
        if (row.end == End::Silence)
            ++silent;
        if (row.delivered) {
            ++messages;
            ASSERT_TRUE(collector.waitForMessages(messages));
            EXPECT_EQ(collector.got().back().message, row.delivered);
        } else {
            ++bad;
            ASSERT_TRUE(WaitUntil([&] { return collector.errors().size() == bad; }));
            const std::string error = collector.errors().back();
            EXPECT_EQ(error.rfind("norvale: closed TCP connection from 127.0.0.1: ", 0), 0u) << error;
            EXPECT_NE(error.find("stream ended inside a frame"), std::string::npos) << error;
        }
        ASSERT_TRUE(WaitUntil([&] { return server.openConnections() == 0; }));
        EXPECT_EQ(server.closedForBadFrame(), bad);
        EXPECT_EQ(server.closedForIdle(), silent);
        EXPECT_EQ(collector.got().size(), messages);
        EXPECT_TRUE(WaitUntil([&] { return endedAfter == messages; })) << "no batch end after the last message";
    }
}

// What a round read before a stop still ends its batch (whoever waits for the batch's end to pass
// the messages on would otherwise hold them for ever), and no connection counts as open after.
TEST_F(SyslogTcpServerTest, AStopEndsTheBatchOfWhatWasReadAndLeavesNothingOpen)
{
    std::mutex mutex;
    std::vector<std::string> events;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server.onMessage = [&](std::string_view message, const QString &, std::uint16_t, std::int64_t, Norvale::Transport) {
        {
            const std::lock_guard lock(mutex);
            events.emplace_back(message);
        }
        if (message == "<13>first")
            released.wait();
    };
    server.onBatchEnd = [&] {
        const std::lock_guard lock(mutex);
        events.emplace_back("end");
    };
    const auto seen = [&] {
        const std::lock_guard lock(mutex);
        return events;
    };
    start();
    Client first(AF_INET, settings.port);
    Client second(AF_INET6, settings.port);
    ASSERT_TRUE(first.connected() && second.connected());
    ASSERT_TRUE(first.send("<13>first\n"));
    ASSERT_TRUE(WaitUntil([&] { return !seen().empty(); }));
    // While the server is held in the first message, the second one and the stop both wait for it.
    ASSERT_TRUE(second.send("<13>second\n"));
    std::this_thread::sleep_for(100ms);
    std::thread stopping([&] { server.stop(); });
    std::this_thread::sleep_for(100ms);
    release.set_value();
    stopping.join();

    const std::vector<std::string> got = seen();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "end");
    EXPECT_EQ(got.front(), "<13>first");
    EXPECT_EQ(server.openConnections(), 0u);
}

// A connection from a sender outside the list is closed before it is read or takes a place of
// the limit; the allowed family is served as before.
TEST_F(SyslogTcpServerTest, AConnectionFromASenderNotAllowedIsClosedAtOnce)
{
    settings.maxConnections = 1;
    settings.allowed = Norvale::AllowedSenders::parse({QStringLiteral("127.0.0.0/8")});
    start();
    Client refused(AF_INET6, settings.port);
    ASSERT_TRUE(refused.connected());
    refused.send("<13>never\n");
    EXPECT_TRUE(refused.closedByServer());
    EXPECT_EQ(server.notAllowed(), 1u);
    EXPECT_EQ(server.refused(), 0u);

    Client allowed(AF_INET, settings.port);
    ASSERT_TRUE(allowed.send("<13>welcome\n"));
    ASSERT_TRUE(collector.waitForMessages(1));
    EXPECT_EQ(collector.messages(), std::vector<std::string>{"<13>welcome"});
    EXPECT_EQ(server.accepted(), 1u);
    EXPECT_EQ(server.notAllowed(), 1u);
}
