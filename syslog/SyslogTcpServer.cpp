#include "syslog/SyslogTcpServer.h"

#include "syslog/DateTime.h"
#include "syslog/SyslogServer.h"
#include "syslog/TlsServerContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <unordered_map>
#include <vector>

namespace Norvale {

namespace {

// Bytes taken from one connection per wake: a client that floods gets its turn like the others.
constexpr std::size_t ReadChunk = 64 * 1024;
constexpr int ListenBacklog = 128;
constexpr int MaxEvents = 64;
// How long the listeners rest when not even a connection to refuse can be taken.
constexpr std::chrono::milliseconds ListenPause{100};

Posix::Fd openReserve()
{
    return Posix::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

Posix::Fd openListener(int family, std::uint16_t port)
{
    Posix::Fd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        throw EIdSocketError(errno);
    const int on = 1;
    // A restart must not wait for the connections of the last run to leave TIME_WAIT.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        throw EIdSocketError(errno);
    sockaddr_storage address;
    const socklen_t length = TIdSyslogServer::AnyAddress(family, port, address);
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), length) != 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM)
            throw EIdCouldNotBindSocket(QStringLiteral("Could not bind TCP socket. Permission denied for port %1: "
                                                       "ports below 1024 need the right to bind them.")
                                            .arg(port));
        throw EIdCouldNotBindSocket(
            QStringLiteral("Could not bind TCP socket to port %1: %2").arg(port).arg(Posix::ErrorText(error)));
    }
    if (::listen(fd.get(), ListenBacklog) != 0)
        throw EIdSocketError(errno);
    return fd;
}

/// Raises the soft limit of open descriptors to at least wanted, as far as the hard limit allows:
/// the usual soft limit of 1024 would stop accepting below a limit of 1000 connections.
void makeRoomForDescriptors(std::size_t wanted)
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= wanted)
        return;
    files.rlim_cur = files.rlim_max == RLIM_INFINITY ? rlim_t(wanted) : std::min(files.rlim_max, rlim_t(wanted));
    ::setrlimit(RLIMIT_NOFILE, &files);
}

/// Descriptors this process holds open now; an unknown count is taken as a generous guess.
std::size_t openDescriptors()
{
    DIR *folder = ::opendir("/proc/self/fd");
    if (!folder)
        return 64;
    std::size_t count = 0;
    while (const dirent *entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(folder);
    return count > 0 ? count - 1 : 0; // less the one that lists them
}

rlim_t openFilesLimit()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
        return RLIM_INFINITY;
    return files.rlim_cur;
}

/// Why a TLS handshake failed, for its one line: the certificate check's verdict where that was
/// the cause, else OpenSSL's reason, else how the connection ended.
std::string handshakeFailure(SSL *ssl, int result, int sslError)
{
    const long verified = SSL_get_verify_result(ssl);
    const unsigned long code = ERR_peek_last_error();
    std::string why;
    if (verified != X509_V_OK)
        why = std::string("certificate refused: ") + X509_verify_cert_error_string(verified);
    else if (code != 0 && ERR_reason_error_string(code))
        why = ERR_reason_error_string(code);
    else if (sslError == SSL_ERROR_SYSCALL && result != 0 && errno != 0)
        why = Posix::ErrorText(errno).toStdString();
    else
        why = "the client closed the connection";
    ERR_clear_error();
    return why;
}

void watch(int epoll, int fd, void *tag)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = tag;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0)
        throw EIdSocketError(errno);
}

} // namespace

struct SyslogTcpServer::Connection
{
    Connection(int socket, const sockaddr_storage &from, std::size_t maxMessage)
        : fd(socket)
        , peer(TIdSyslogServer::AddressText(reinterpret_cast<const sockaddr *>(&from)))
        // Both families keep the port at the same place.
        , peerPort(ntohs(reinterpret_cast<const sockaddr_in *>(&from)->sin_port))
        , reader(maxMessage)
    { }
    struct SslFree
    {
        void operator()(SSL *ssl) const { SSL_free(ssl); }
    };
    bool isTls() const { return ssl != nullptr; }

    Posix::Fd fd;
    QString peer;
    std::uint16_t peerPort;
    SyslogFrameReader reader;
    std::chrono::steady_clock::time_point lastRead; // for a TLS one shaking hands: when it came
    std::unique_ptr<SSL, SslFree> ssl; // after fd: freed before the socket closes
    bool handshaking = false;
    bool wantsWrite = false; // TLS must send before it can go on: watched for room to write
};

void SyslogTcpServer::start(const Settings &settings)
{
    if (active())
        return;
    m_settings = settings;
    // Room for every connection beside what the rest of the program holds open.
    makeRoomForDescriptors(settings.maxConnections + 256);
    const bool withTls = settings.tls != nullptr;
    Posix::Fd listen4, listen6, tlsListen4, tlsListen6;
    if (settings.plain) {
        listen4 = openListener(AF_INET, settings.port);
        if (TIdSyslogServer::IPv6Supported())
            listen6 = openListener(AF_INET6, settings.port);
    }
    if (withTls) {
        tlsListen4 = openListener(AF_INET, settings.tlsPort);
        if (TIdSyslogServer::IPv6Supported())
            tlsListen6 = openListener(AF_INET6, settings.tlsPort);
    }
    Posix::Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
    Posix::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (epoll.get() < 0 || wake.get() < 0)
        throw EIdSocketError(errno);
    // The tags tell the listening sockets and the wake from the connections, which carry theirs.
    watch(epoll.get(), wake.get(), &m_wake);
    const std::pair<Posix::Fd *, Posix::Fd *> listeners[] = {
        {&listen4, &m_listen4}, {&listen6, &m_listen6}, {&tlsListen4, &m_tlsListen4}, {&tlsListen6, &m_tlsListen6}};
    for (const auto &[fd, tag] : listeners) {
        if (fd->get() >= 0)
            watch(epoll.get(), fd->get(), tag);
    }
    for (const auto &[fd, kept] : listeners)
        *kept = std::move(*fd);
    m_epoll = std::move(epoll);
    m_wake = std::move(wake);
    // Connections may take only what the limit of open files leaves beside what is open now and
    // the reserve for what the program opens later (the save file, its conversion, the counts).
    m_descriptorLimit = openFilesLimit();
    m_connectionLimit = settings.maxConnections;
    if (m_descriptorLimit != RLIM_INFINITY) {
        // A low limit keeps a quarter of itself: enough for the few files the receiver opens at once.
        const std::size_t reserve = std::min<std::size_t>(DescriptorReserve, m_descriptorLimit / 4);
        const std::size_t taken = openDescriptors() + 1 + reserve; // +1: the thread's own reserve
        const std::size_t room = m_descriptorLimit > taken ? std::size_t(m_descriptorLimit - taken) : 0;
        m_connectionLimit = std::min(m_connectionLimit, room);
    }
    m_thread = std::thread([this] { run(); });
}

void SyslogTcpServer::stop()
{
    if (!active())
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wake.get(), &one, sizeof one);
    m_thread.join();
    m_listen4.reset();
    m_listen6.reset();
    m_tlsListen4.reset();
    m_tlsListen6.reset();
    m_epoll.reset();
    m_wake.reset();
}

QString SyslogTcpServer::families() const
{
    return m_listen6.get() >= 0 || m_tlsListen6.get() >= 0 ? QStringLiteral("IPv4 and IPv6") : QStringLiteral("IPv4");
}

SyslogTcpServer::TlsCounts SyslogTcpServer::tls() const
{
    const Counts &c = m_counts[1];
    TlsCounts t;
    t.accepted = c.accepted.load(std::memory_order_relaxed);
    t.refused = c.refused.load(std::memory_order_relaxed);
    t.badFrames = c.badFrames.load(std::memory_order_relaxed);
    t.idle = c.idle.load(std::memory_order_relaxed);
    t.open = c.open.load(std::memory_order_relaxed);
    t.handshakesFailed = m_handshakesFailed.load(std::memory_order_relaxed);
    return t;
}

void SyslogTcpServer::run()
{
    pthread_setname_np(pthread_self(), "norvale-tcp");
    using Steady = std::chrono::steady_clock;
    std::unordered_map<Connection *, std::unique_ptr<Connection>> connections;
    std::unique_ptr<char[]> buffer(new char[ReadChunk]);
    Steady::time_point nextIdleCheck = Steady::time_point::max();
    const auto countsOf = [&](const Connection &c) -> Counts & { return m_counts[c.isTls() ? 1 : 0]; };

    // Handshakes cost nothing to start and may be left hanging: at most half of the places go to
    // them, so that clients that never finish one cannot lock everyone else out until they time out.
    const std::size_t handshakeLimit = std::max<std::size_t>(1, m_connectionLimit / 2);
    std::size_t handshaking = 0;
    // The counts change before the socket closes: whoever sees it closed finds it counted.
    const auto close = [&](Connection *c) {
        if (c->handshaking)
            --handshaking;
        countsOf(*c).open.fetch_sub(1, std::memory_order_relaxed);
        connections.erase(c); // closing the socket takes it out of the epoll set
    };
    const auto reportLine = [&](const std::string &line) {
        if (onError) {
            try {
                onError(line);
            } catch (...) { }
        }
    };
    const auto reportStop = [&](const std::string &why) { reportLine("norvale: stopped receiving over TCP: " + why); };
    const auto report = [&](const Connection &c, const std::string &what) {
        reportLine(std::string("norvale: closed ") + (c.isTls() ? "TLS" : "TCP") + " connection from "
                   + c.peer.toStdString() + ": " + what);
    };
    // A scan must not flood the log: a burst of lines per window, then one line that counts the rest.
    Steady::time_point reportWindowEnd = Steady::time_point::min();
    int reportedInWindow = 0;
    std::uint64_t notShown = 0;
    const auto reportNotShown = [&] {
        if (notShown == 0)
            return;
        reportLine("norvale: " + std::to_string(notShown) + " more failed TLS handshake" + (notShown == 1 ? "" : "s")
                   + " not shown one by one");
        notShown = 0;
    };
    const auto reportHandshake = [&](const Connection &c, const std::string &why) {
        const Steady::time_point now = Steady::now();
        if (now >= reportWindowEnd) {
            reportNotShown();
            reportWindowEnd = now + HandshakeReportWindow;
            reportedInWindow = 0;
        }
        if (reportedInWindow++ < HandshakeReportBurst)
            reportLine("norvale: TLS handshake with " + c.peer.toStdString() + " failed: " + why);
        else
            ++notShown;
    };
    // Held only to be given up when the descriptors run out (see accept).
    Posix::Fd reserve = openReserve();
    Steady::time_point listenersPausedUntil = Steady::time_point::max();
    Posix::Fd *const listeners[] = {&m_listen4, &m_listen6, &m_tlsListen4, &m_tlsListen6};
    const auto setListening = [&](bool on) {
        for (Posix::Fd *listener : listeners) {
            if (listener->get() < 0)
                continue;
            epoll_event event{};
            event.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0U;
            event.data.ptr = listener;
            ::epoll_ctl(m_epoll.get(), EPOLL_CTL_MOD, listener->get(), &event);
        }
    };
    const auto pauseListeners = [&] {
        setListening(false);
        listenersPausedUntil = Steady::now() + ListenPause;
    };
    const auto setWantsWrite = [&](Connection *c, bool on) {
        if (c->wantsWrite == on)
            return;
        c->wantsWrite = on;
        epoll_event event{};
        event.events = on ? static_cast<std::uint32_t>(EPOLLIN | EPOLLOUT) : static_cast<std::uint32_t>(EPOLLIN);
        event.data.ptr = c;
        ::epoll_ctl(m_epoll.get(), EPOLL_CTL_MOD, c->fd.get(), &event);
    };
    std::size_t delivered = 0; // in this round
    bool moreWaiting = false; // a read of this round filled the buffer: its connection has more
    std::int64_t receivedMs = 0;
    Connection *current = nullptr;
    const SyslogFrameReader::MessageHandler deliver = [&](std::string_view message) {
        ++delivered;
        if (!onMessage)
            return;
        try {
            onMessage(message, current->peer, current->peerPort, receivedMs,
                      current->isTls() ? Transport::Tls : Transport::Tcp);
        } catch (...) {
            // A handler's error costs that message only.
        }
    };
    const auto accept = [&](int listener, bool tls) {
        Counts &counts = m_counts[tls ? 1 : 0];
        for (;;) {
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const int fd =
                ::accept4(listener, reinterpret_cast<sockaddr *>(&from), &fromLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                const int error = errno;
                if (error == EINTR || error == ECONNABORTED)
                    continue;
                if (error != EMFILE && error != ENFILE)
                    return; // nothing more waiting
                // Out of descriptors. The connection left waiting would keep the listener ready
                // and this thread spinning: the reserve descriptor makes room to take it and close
                // it at once, as one refused.
                if (reserve.get() >= 0) {
                    reserve.reset();
                    const int taken = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                    if (taken >= 0)
                        ::close(taken);
                    reserve = openReserve();
                    if (taken >= 0) {
                        counts.refused.fetch_add(1, std::memory_order_relaxed);
                        continue;
                    }
                }
                // Not even that: stop listening for a moment instead of spinning.
                pauseListeners();
                return;
            }
            if (!m_settings.allowed.allows(reinterpret_cast<const sockaddr *>(&from))) {
                m_notAllowed.fetch_add(1, std::memory_order_relaxed);
                ::close(fd);
                continue;
            }
            if (connections.size() >= m_connectionLimit || (tls && handshaking >= handshakeLimit)) {
                counts.refused.fetch_add(1, std::memory_order_relaxed);
                ::close(fd);
                continue;
            }
            auto c = std::make_unique<Connection>(fd, from, m_settings.maxMessage);
            c->lastRead = Steady::now();
            Steady::time_point deadline = c->lastRead + m_settings.idleTimeout;
            if (tls) {
                c->ssl.reset(SSL_new(m_settings.tls->get()));
                if (!c->ssl || SSL_set_fd(c->ssl.get(), fd) != 1) {
                    ERR_clear_error();
                    counts.refused.fetch_add(1, std::memory_order_relaxed);
                    continue; // closed with c
                }
                SSL_set_accept_state(c->ssl.get());
                c->handshaking = true;
                deadline = c->lastRead + m_settings.handshakeTimeout;
            }
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = c.get();
            if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0)
                continue; // closed with c
            nextIdleCheck = std::min(nextIdleCheck, deadline);
            Connection *key = c.get();
            handshaking += key->handshaking ? 1 : 0;
            connections.emplace(key, std::move(c));
            counts.accepted.fetch_add(1, std::memory_order_relaxed);
            counts.open.fetch_add(1, std::memory_order_relaxed);
        }
    };
    // However a connection ends (the sender's close or reset, or its silence), its last message
    // is handled one way: a line without its line break is delivered, a frame cut short is
    // reported and counted.
    const auto end = [&](Connection *c, const std::string &why) {
        receivedMs = Clock::nowUtcMs();
        current = c;
        if (!c->reader.finish(deliver)) {
            countsOf(*c).badFrames.fetch_add(1, std::memory_order_relaxed);
            report(*c, why + c->reader.error());
        }
        close(c);
    };
    // Bytes of a connection's stream, decrypted or not, go to its frame reader; false: it was closed.
    const auto take = [&](Connection *c, std::size_t n) {
        receivedMs = Clock::nowUtcMs();
        current = c;
        c->lastRead = Steady::now();
        if (!c->reader.feed(buffer.get(), n, deliver)) {
            countsOf(*c).badFrames.fetch_add(1, std::memory_order_relaxed);
            report(*c, c->reader.error());
            close(c);
            return false;
        }
        return true;
    };
    const auto read = [&](Connection *c) {
        const ssize_t n = ::recv(c->fd.get(), buffer.get(), ReadChunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            end(c, n == 0 ? std::string() : Posix::ErrorText(errno).toStdString() + ": ");
            return;
        }
        moreWaiting = moreWaiting || std::size_t(n) == ReadChunk;
        take(c, std::size_t(n));
    };
    // TLS connections whose library holds decrypted bytes that no socket event will announce.
    std::vector<Connection *> tlsPending;
    const auto readTls = [&](Connection *c) {
        SSL *ssl = c->ssl.get();
        if (c->handshaking) {
            ERR_clear_error();
            errno = 0;
            const int result = SSL_do_handshake(ssl);
            if (result != 1) {
                const int error = SSL_get_error(ssl, result);
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                    setWantsWrite(c, error == SSL_ERROR_WANT_WRITE);
                    return;
                }
                m_handshakesFailed.fetch_add(1, std::memory_order_relaxed);
                reportHandshake(*c, handshakeFailure(ssl, result, error));
                close(c);
                return;
            }
            c->handshaking = false;
            --handshaking;
            c->lastRead = Steady::now();
            nextIdleCheck = std::min(nextIdleCheck, c->lastRead + m_settings.idleTimeout);
        }
        // Up to a chunk per wake, as a plain connection gets.
        std::size_t taken = 0;
        while (taken < ReadChunk) {
            ERR_clear_error();
            errno = 0;
            const int n = SSL_read(ssl, buffer.get(), int(ReadChunk));
            if (n > 0) {
                taken += std::size_t(n);
                if (!take(c, std::size_t(n)))
                    return;
                continue;
            }
            const int error = SSL_get_error(ssl, n);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                setWantsWrite(c, error == SSL_ERROR_WANT_WRITE);
                return;
            }
            if (error == SSL_ERROR_ZERO_RETURN) {
                end(c, std::string());
            } else {
                const unsigned long code = ERR_peek_last_error();
                const char *reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
                ERR_clear_error();
                end(c,
                    error == SSL_ERROR_SYSCALL && errno != 0 ? Posix::ErrorText(errno).toStdString() + ": "
                                                             : std::string(reason ? reason : "TLS error") + ": ");
            }
            return;
        }
        moreWaiting = true;
        if (SSL_pending(ssl) > 0)
            tlsPending.push_back(c);
    };
    const std::string idleText = "silent for " + std::to_string(m_settings.idleTimeout.count() / 1000) + " s: ";
    const std::string handshakeText =
        "handshake not finished within " + std::to_string(m_settings.handshakeTimeout.count()) + " ms";
    const auto closeIdle = [&] {
        const Steady::time_point now = Steady::now();
        if (now < nextIdleCheck)
            return;
        nextIdleCheck = Steady::time_point::max();
        std::vector<Connection *> silent;
        for (const auto &[key, c] : connections) {
            const Steady::time_point deadline =
                c->lastRead + (c->handshaking ? m_settings.handshakeTimeout : m_settings.idleTimeout);
            if (deadline <= now)
                silent.push_back(key);
            else
                nextIdleCheck = std::min(nextIdleCheck, deadline);
        }
        for (Connection *c : silent) {
            if (c->handshaking) {
                m_handshakesFailed.fetch_add(1, std::memory_order_relaxed);
                reportHandshake(*c, handshakeText);
                close(c);
                continue;
            }
            countsOf(*c).idle.fetch_add(1, std::memory_order_relaxed);
            end(c, idleText);
        }
    };

    epoll_event events[MaxEvents];
    for (;;) {
        if (listenersPausedUntil <= Steady::now()) {
            listenersPausedUntil = Steady::time_point::max();
            if (reserve.get() < 0)
                reserve = openReserve();
            setListening(true);
        }
        int timeout = -1;
        const Steady::time_point wake = std::min(nextIdleCheck, listenersPausedUntil);
        if (!tlsPending.empty()) {
            timeout = 0;
        } else if (wake != Steady::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Steady::now()).count();
            timeout = int(std::clamp<long long>(left, 0, 60 * 1000));
        }
        const int ready = ::epoll_wait(m_epoll.get(), events, MaxEvents, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            reportStop(Posix::ErrorText(errno).toStdString());
            break;
        }
        delivered = 0;
        moreWaiting = false;
        bool stopping = false;
        std::vector<Connection *> pendingBefore;
        pendingBefore.swap(tlsPending);
        for (int i = 0; i < ready; ++i) {
            void *tag = events[i].data.ptr;
            if (tag == &m_wake) {
                stopping = true;
                continue;
            }
            if (tag == &m_listen4 || tag == &m_listen6 || tag == &m_tlsListen4 || tag == &m_tlsListen6) {
                if (!stopping)
                    accept(static_cast<Posix::Fd *>(tag)->get(), tag == &m_tlsListen4 || tag == &m_tlsListen6);
                continue;
            }
            // A connection closed earlier in this round may still have an event listed; it is
            // no longer in the map then.
            auto *c = static_cast<Connection *>(tag);
            if (!connections.count(c))
                continue;
            if (c->isTls())
                readTls(c);
            else
                read(c);
        }
        for (Connection *c : pendingBefore) {
            // Read above already, closed, or (a new connection at the same address) not the one.
            if (connections.count(c) && c->isTls() && !c->handshaking
                && std::find(tlsPending.begin(), tlsPending.end(), c) == tlsPending.end())
                readTls(c);
        }
        // Before the batch ends: the last line of a connection closed for silence is part of it.
        if (!stopping)
            closeIdle();
        // Also before a stop: what this round handed over must not wait for a batch that never
        // comes.
        if (delivered != 0 && onBatchEnd) {
            try {
                onBatchEnd();
            } catch (...) { }
        }
        if (stopping)
            break;
        // Under a stream the next segments are a moment away: resting lets one round take what all
        // connections sent meanwhile instead of waking for each segment (not while more is known
        // to wait: a full read, or more connections ready than one round takes). TCP holds the senders
        // back while their buffers fill, so nothing is lost; a lone message never waits, and a
        // stop ends the rest at once.
        if (delivered > 1 && !moreWaiting && ready < MaxEvents) {
            pollfd stop{m_wake.get(), POLLIN, 0};
            const timespec rest = {0, std::chrono::nanoseconds(TIdSyslogServer::Linger).count()};
            ::ppoll(&stop, 1, &rest, nullptr);
        }
    }
    reportNotShown();
    connections.clear();
    for (Counts &counts : m_counts)
        counts.open.store(0, std::memory_order_relaxed);
}

} // namespace Norvale
