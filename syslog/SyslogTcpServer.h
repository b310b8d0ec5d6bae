#pragma once

#include "core/Posix.h"
#include "syslog/AllowedSenders.h"
#include "syslog/SyslogFraming.h"
#include "syslog/SyslogMessage.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace Norvale {

class TlsServerContext;

/**
 * Receives syslog messages over TCP on every local IPv4 and IPv6 address: one thread waits on the
 * listening sockets and every connection at once (epoll), accepts and reads without blocking, and
 * splits each connection's stream with a SyslogFrameReader of its own. A connection whose stream
 * breaks its framing is closed with one error line; the others go on. A client that sends slowly
 * or stops in the middle of a message holds nothing up: its bytes wait in its reader.
 *
 * With a TLS context it also listens for syslog over TLS on a port of its own, on the same thread
 * and under the same limits: each TLS connection shakes hands without blocking (one that has not
 * finished within handshakeTimeout is closed; at most half of the connection limit shake hands at
 * once, more are refused), then its decrypted stream is framed as a TCP one is. A failed handshake costs one line on
 * standard error (at most HandshakeReportBurst of them per HandshakeReportWindow, then a count of the rest), never the
 * other connections.
 *
 * Every handler runs on the server's thread, so the messages of one connection reach onMessage
 * in the order they were sent.
 */
class SyslogTcpServer
{
public:
    static constexpr std::size_t DefaultMaxConnections = 1000;
    static constexpr std::chrono::milliseconds DefaultIdleTimeout = std::chrono::minutes(10);
    /// Descriptors kept out of the connections' reach for what the rest of the program opens while
    /// it runs (the save file and its conversion, the counts' reads, the window's own files); a
    /// quarter of the limit of open files where that is less.
    static constexpr std::size_t DescriptorReserve = 64;
    static constexpr std::chrono::milliseconds DefaultHandshakeTimeout = std::chrono::seconds(10);
    static constexpr int HandshakeReportBurst = 10;
    static constexpr std::chrono::seconds HandshakeReportWindow{60};

    struct Settings
    {
        bool plain = true; // listen for plain TCP on port
        std::uint16_t port = 514;
        std::uint16_t tlsPort = 0; // with tls: listen for TLS on this port
        std::shared_ptr<const TlsServerContext> tls; // null: no TLS listener
        std::chrono::milliseconds handshakeTimeout = DefaultHandshakeTimeout;
        std::size_t maxConnections =
            DefaultMaxConnections; // more are accepted and closed at once (see connectionLimit)
        std::chrono::milliseconds idleTimeout = DefaultIdleTimeout; // a connection silent this long is closed
        std::size_t maxMessage = SyslogFrameReader::DefaultMaxMessage;
        AllowedSenders allowed; // a connection from another sender is closed at once
    };

    /// One complete message: its bytes (valid only during the call), the sender's address as the
    /// UDP listener writes it and its port, when the read that completed it returned (ms since
    /// 1970, UTC) and whether it came over TCP or TLS.
    using MessageHandler = std::function<void(std::string_view message, const QString &peer, std::uint16_t peerPort,
                                              std::int64_t receivedMs, Transport transport)>;
    /// After the messages of one wait's reads have been handed over.
    using BatchEndHandler = std::function<void()>;
    /// One line (without the line break) for a connection closed for a broken stream or a failed
    /// TLS handshake.
    using ErrorHandler = std::function<void(const std::string &line)>;

    SyslogTcpServer() = default;
    ~SyslogTcpServer() { stop(); }
    SyslogTcpServer(const SyslogTcpServer &) = delete;
    SyslogTcpServer &operator=(const SyslogTcpServer &) = delete;

    /// Binds both families (IPv4 alone where the system has no IPv6) and starts the thread. Throws
    /// EIdSocketError or EIdCouldNotBindSocket, leaving nothing open. Set the handlers before.
    /// Raises the process's soft limit of open files, where the hard limit allows, to make room
    /// for maxConnections.
    void start(const Settings &settings);
    /// Closes every socket after the running handler returns; connections are closed, not read to
    /// their end.
    void stop();
    bool active() const { return m_thread.joinable(); }
    /// The families listened on, e.g. "IPv4 and IPv6".
    QString families() const;

    MessageHandler onMessage;
    BatchEndHandler onBatchEnd;
    ErrorHandler onError;

    /// The counts of the plain TCP connections; tls() has those of the TLS ones.
    std::uint64_t accepted() const { return m_counts[0].accepted.load(std::memory_order_relaxed); }
    /// Connections closed at once because the limit was reached.
    std::uint64_t refused() const { return m_counts[0].refused.load(std::memory_order_relaxed); }
    /// Connections closed for a message too long or a broken frame.
    std::uint64_t closedForBadFrame() const { return m_counts[0].badFrames.load(std::memory_order_relaxed); }
    std::uint64_t closedForIdle() const { return m_counts[0].idle.load(std::memory_order_relaxed); }
    std::size_t openConnections() const { return m_counts[0].open.load(std::memory_order_relaxed); }
    /// Connections of either kind closed at once because their sender is not allowed.
    std::uint64_t notAllowed() const { return m_notAllowed.load(std::memory_order_relaxed); }

    /// The TLS connections' counts at one moment.
    struct TlsCounts
    {
        std::uint64_t accepted = 0;
        std::uint64_t refused = 0; // over the limit, which the plain connections share
        std::uint64_t badFrames = 0;
        std::uint64_t idle = 0;
        std::size_t open = 0; // those still shaking hands included
        std::uint64_t handshakesFailed = 0; // refused, broken off or not finished in time
    };
    TlsCounts tls() const;
    /// The connections served at once since start(): maxConnections, or fewer where the limit of
    /// open files leaves less room beside DescriptorReserve and what was open at the start.
    std::size_t connectionLimit() const { return m_connectionLimit; }
    /// The soft limit of open files at start() (after raising it); RLIM_INFINITY as ~0.
    std::uint64_t descriptorLimit() const { return m_descriptorLimit; }

private:
    struct Connection;
    struct Counts
    {
        std::atomic<std::uint64_t> accepted = 0;
        std::atomic<std::uint64_t> refused = 0;
        std::atomic<std::uint64_t> badFrames = 0;
        std::atomic<std::uint64_t> idle = 0;
        std::atomic<std::size_t> open = 0;
    };
    void run();

    Settings m_settings;
    Posix::Fd m_listen4;
    Posix::Fd m_listen6;
    Posix::Fd m_tlsListen4;
    Posix::Fd m_tlsListen6;
    Posix::Fd m_epoll;
    Posix::Fd m_wake;
    std::thread m_thread;
    Counts m_counts[2]; // plain TCP, TLS
    std::atomic<std::uint64_t> m_handshakesFailed = 0;
    std::atomic<std::uint64_t> m_notAllowed = 0;
    std::size_t m_connectionLimit = DefaultMaxConnections;
    std::uint64_t m_descriptorLimit = 0;
};

} // namespace Norvale
