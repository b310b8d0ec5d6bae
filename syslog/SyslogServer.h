#pragma once

#include "core/Exception.h"
#include "core/Posix.h"
#include "syslog/AllowedSenders.h"
#include "syslog/SyslogMessage.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/socket.h>

namespace Norvale {
class SocketHandleList;
} // namespace Norvale

enum TIdIPVersion : std::uint8_t {
    Id_IPv4,
    Id_IPv6,
};

/// A socket that could not be opened (or set up): "Socket Error # n" and the system's description.
class EIdSocketError : public Norvale::Exception
{
public:
    explicit EIdSocketError(int errorCode);
    int LastError() const { return m_errorCode; }

private:
    int m_errorCode;
};

/// A socket that could not be bound to its address and port.
class EIdCouldNotBindSocket : public Norvale::Exception
{
public:
    using Norvale::Exception::Exception;
};

/// One socket of the listener: where it listens, and the sender of the datagram being handled.
class TIdSocketHandle
{
public:
    QString IP; // empty: the family's wildcard address
    std::uint16_t Port = 0;
    TIdIPVersion IPVersion = Id_IPv4;
    QString PeerIP;
    std::uint16_t PeerPort = 0;
    /// When the datagram being handled arrived, in milliseconds since 1970-01-01 UTC (taken once
    /// per receive call).
    std::int64_t ReceivedMs = 0;

    /// The open socket, or -1 while the listener is inactive.
    int Handle() const { return m_handle.get(); }
    /// Bytes of receive buffer the kernel granted at the last activation (as getsockopt
    /// SO_RCVBUF reports it, bookkeeping included), 0 before any.
    int ReceiveBufferSize() const { return m_receiveBufferSize; }

private:
    friend class TIdSyslogServer;
    friend class Norvale::SocketHandleList;
    Norvale::Posix::Fd m_handle;
    int m_receiveBufferSize = 0;
};

namespace Norvale {

/// The listener's bindings; change them only while the listener is inactive.
class SocketHandleList
{
public:
    TIdSocketHandle &Add();
    /// Does nothing while the listener uses the sockets.
    void Clear();
    int Count() const { return static_cast<int>(m_items.size()); }
    TIdSocketHandle &operator[](int index) { return *m_items.at(static_cast<std::size_t>(index)); }
    const TIdSocketHandle &operator[](int index) const { return *m_items.at(static_cast<std::size_t>(index)); }

private:
    std::vector<std::unique_ptr<TIdSocketHandle>> m_items;
};

} // namespace Norvale

class TIdSyslogServer;

/// Called on the listener thread that received the datagram; the message lives only for the call.
using TOnSyslogEvent =
    std::function<void(TIdSyslogServer &Sender, TIdSysLogMessage &ASysLogMessage, TIdSocketHandle &ABinding)>;

namespace Norvale {

/// Called on a listener thread after it has handled every datagram of one receive call (up to
/// ReceiveBatch of them), before it waits for more.
using BatchEndEvent = std::function<void(TIdSyslogServer &Sender, TIdSocketHandle &ABinding)>;

} // namespace Norvale

/// Receives syslog datagrams over UDP, IPv4 and IPv6, one thread per socket, and hands each
/// parsed message to OnSyslog.
class TIdSyslogServer
{
public:
    static constexpr std::uint16_t SyslogPort = 514;
    static constexpr int AcceptWait = 1000; // ms
    /// Bytes each datagram is received into by default: the largest UDP payload (65,507 bytes over
    /// IPv4, 65,527 over IPv6) fits, so no datagram is cut.
    static constexpr int DefaultBufferSize = 64 * 1024;
    /// Asked of the kernel for each socket; without CAP_NET_ADMIN it grants at most net.core.rmem_max.
    static constexpr int ReceiveBufferRequest = 8 * 1024 * 1024;
    /// Datagrams taken by one receive call at most.
    static constexpr unsigned ReceiveBatch = 64;
    /**
     * After a receive that took more than one datagram, a listener sleeps this long before it
     * receives again, so that a steady stream is taken in full batches rather than a wake-up per
     * datagram or two. Only when the kernel granted at least LingerBufferMinimum bytes of receive
     * buffer: at 600,000 datagrams a second of about 1 KiB each as the kernel counts them
     * (bookkeeping included), a linger fills under a third of that.
     */
    static constexpr std::chrono::microseconds Linger{2000};
    static constexpr int LingerBufferMinimum = 4 * 1024 * 1024;

    TIdSyslogServer();
    virtual ~TIdSyslogServer();
    TIdSyslogServer(const TIdSyslogServer &) = delete;
    TIdSyslogServer &operator=(const TIdSyslogServer &) = delete;

    std::uint16_t DefaultPort() const { return m_defaultPort; }
    void setDefaultPort(std::uint16_t value) { m_defaultPort = value; }

    Norvale::SocketHandleList &Bindings() { return m_bindings; }
    const Norvale::SocketHandleList &Bindings() const { return m_bindings; }

    bool Active() const { return m_active.load(std::memory_order_acquire); }
    /// true: binds every socket (all or nothing) and starts the threads; throws EIdSocketError or
    /// EIdCouldNotBindSocket. false: stops the threads, each after its running handler returns.
    void setActive(bool value);

    /// Bytes each datagram is received into; a longer one is delivered cut to this size and counted
    /// in TruncatedDatagrams(). Set it only while inactive; it applies from the next activation.
    int BufferSize() const { return m_bufferSize; }
    void setBufferSize(int value) { m_bufferSize = value > 0 ? value : DefaultBufferSize; }
    /// Datagrams longer than BufferSize() since construction, delivered cut.
    std::uint64_t TruncatedDatagrams() const { return m_truncated.load(std::memory_order_relaxed); }

    /// Datagrams from other senders are dropped unread and counted in NotAllowed(). Set it only
    /// while inactive.
    void setAllowedSenders(const Norvale::AllowedSenders &value) { m_allowed = value; }
    /// Datagrams dropped since construction because their sender is not allowed.
    std::uint64_t NotAllowed() const { return m_notAllowed.load(std::memory_order_relaxed); }

    const QString &Name() const { return m_name; }
    void setName(const QString &value) { m_name = value; }

    TOnSyslogEvent OnSyslog;
    /// Optional; lets a handler that collects output write it once per receive call. Set it only
    /// while the listener is inactive.
    Norvale::BatchEndEvent OnBatchEnd;

    /// Full names of the running listener threads, in binding order (the kernel keeps 15 bytes).
    QStringList ThreadNames() const;

    static bool IPv6Supported();
    /// Dotted decimal for IPv4; eight upper-case hexadecimal groups, never shortened, for IPv6.
    static QString AddressText(const sockaddr *address);
    /// Fills address with the family's wildcard address and port; returns its length.
    static socklen_t AnyAddress(int family, std::uint16_t port, sockaddr_storage &address);

protected:
    /// The per-datagram step: parse into a new record, notify, destroy the record.
    virtual void HandleDatagram(const char *data, std::size_t length, TIdSocketHandle &ABinding);
    virtual void NotifySyslog(TIdSysLogMessage &ASysLogMessage, TIdSocketHandle &ABinding);
    /// Starts one listener thread; throws std::system_error when the system refuses. Tests make
    /// it fail to see that an activation cut short leaves nothing running.
    virtual std::thread StartThread(std::function<void()> body);

private:
    struct ListenerThread;

    void Activate();
    void Deactivate();
    void Run(ListenerThread &thread);

    std::uint16_t m_defaultPort = SyslogPort;
    int m_bufferSize = DefaultBufferSize;
    std::atomic<std::uint64_t> m_truncated = 0;
    Norvale::AllowedSenders m_allowed;
    std::atomic<std::uint64_t> m_notAllowed = 0;
    Norvale::SocketHandleList m_bindings;
    QString m_name = QStringLiteral("IdSyslogServer1");
    std::atomic<bool> m_active = false;
    Norvale::Posix::Fd m_wakeFd; // eventfd that tells every thread to stop at once
    mutable std::mutex m_threadsLock;
    std::vector<std::unique_ptr<ListenerThread>> m_threads;
};
