#include "syslog/SyslogTcpServer.h"

#include "syslog/DateTime.h"
#include "syslog/SyslogServer.h"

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
    Posix::Fd fd;
    QString peer;
    std::uint16_t peerPort;
    SyslogFrameReader reader;
    std::chrono::steady_clock::time_point lastRead;
};

void SyslogTcpServer::start(const Settings &settings)
{
    if (active())
        return;
    m_settings = settings;
    // Room for every connection beside what the rest of the program holds open.
    makeRoomForDescriptors(settings.maxConnections + 256);
    Posix::Fd listen4 = openListener(AF_INET, settings.port);
    Posix::Fd listen6;
    if (TIdSyslogServer::IPv6Supported())
        listen6 = openListener(AF_INET6, settings.port);
    Posix::Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
    Posix::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (epoll.get() < 0 || wake.get() < 0)
        throw EIdSocketError(errno);
    // The tags tell the listening sockets and the wake from the connections, which carry theirs.
    watch(epoll.get(), wake.get(), &m_wake);
    watch(epoll.get(), listen4.get(), &m_listen4);
    if (listen6.get() >= 0)
        watch(epoll.get(), listen6.get(), &m_listen6);
    m_listen4 = std::move(listen4);
    m_listen6 = std::move(listen6);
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
    m_epoll.reset();
    m_wake.reset();
}

QString SyslogTcpServer::families() const
{
    return m_listen6.get() >= 0 ? QStringLiteral("IPv4 and IPv6") : QStringLiteral("IPv4");
}

void SyslogTcpServer::run()
{
    pthread_setname_np(pthread_self(), "norvale-tcp");
    using Steady = std::chrono::steady_clock;
    std::unordered_map<Connection *, std::unique_ptr<Connection>> connections;
    std::unique_ptr<char[]> buffer(new char[ReadChunk]);
    Steady::time_point nextIdleCheck = Steady::time_point::max();

    // The counts change before the socket closes: whoever sees it closed finds it counted.
    const auto close = [&](Connection *c) {
        m_open.store(connections.size() - 1, std::memory_order_relaxed);
        connections.erase(c); // closing the socket takes it out of the epoll set
    };
    const auto reportStop = [&](const std::string &why) {
        if (onError) {
            try {
                onError("norvale: stopped receiving over TCP: " + why);
            } catch (...) { }
        }
    };
    const auto report = [&](const Connection &c, const std::string &what) {
        if (onError) {
            try {
                onError("norvale: closed TCP connection from " + c.peer.toStdString() + ": " + what);
            } catch (...) { }
        }
    };
    // Held only to be given up when the descriptors run out (see accept).
    Posix::Fd reserve = openReserve();
    Steady::time_point listenersPausedUntil = Steady::time_point::max();
    const auto setListening = [&](bool on) {
        for (Posix::Fd *listener : {&m_listen4, &m_listen6}) {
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
    std::size_t delivered = 0; // in this round
    bool moreWaiting = false; // a read of this round filled the buffer: its connection has more
    std::int64_t receivedMs = 0;
    Connection *current = nullptr;
    const SyslogFrameReader::MessageHandler deliver = [&](std::string_view message) {
        ++delivered;
        if (!onMessage)
            return;
        try {
            onMessage(message, current->peer, current->peerPort, receivedMs);
        } catch (...) {
            // A handler's error costs that message only.
        }
    };
    const auto accept = [&](int listener) {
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
                        m_refused.fetch_add(1, std::memory_order_relaxed);
                        continue;
                    }
                }
                // Not even that: stop listening for a moment instead of spinning.
                pauseListeners();
                return;
            }
            if (connections.size() >= m_connectionLimit) {
                m_refused.fetch_add(1, std::memory_order_relaxed);
                ::close(fd);
                continue;
            }
            auto c = std::make_unique<Connection>(fd, from, m_settings.maxMessage);
            c->lastRead = Steady::now();
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = c.get();
            if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0)
                continue; // closed with c
            if (nextIdleCheck == Steady::time_point::max())
                nextIdleCheck = c->lastRead + m_settings.idleTimeout;
            Connection *key = c.get();
            connections.emplace(key, std::move(c));
            m_accepted.fetch_add(1, std::memory_order_relaxed);
            m_open.store(connections.size(), std::memory_order_relaxed);
        }
    };
    // However a connection ends (the sender's close or reset, or its silence), its last message
    // is handled one way: a line without its line break is delivered, a frame cut short is
    // reported and counted.
    const auto end = [&](Connection *c, const std::string &why) {
        receivedMs = Clock::nowUtcMs();
        current = c;
        if (!c->reader.finish(deliver)) {
            m_badFrames.fetch_add(1, std::memory_order_relaxed);
            report(*c, why + c->reader.error());
        }
        close(c);
    };
    const auto read = [&](Connection *c) {
        const ssize_t n = ::recv(c->fd.get(), buffer.get(), ReadChunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            end(c, n == 0 ? std::string() : Posix::ErrorText(errno).toStdString() + ": ");
            return;
        }
        receivedMs = Clock::nowUtcMs();
        current = c;
        c->lastRead = Steady::now();
        moreWaiting = moreWaiting || std::size_t(n) == ReadChunk;
        if (!c->reader.feed(buffer.get(), std::size_t(n), deliver)) {
            m_badFrames.fetch_add(1, std::memory_order_relaxed);
            report(*c, c->reader.error());
            close(c);
        }
    };
    const std::string idleText = "silent for " + std::to_string(m_settings.idleTimeout.count() / 1000) + " s: ";
    const auto closeIdle = [&] {
        const Steady::time_point now = Steady::now();
        if (now < nextIdleCheck)
            return;
        nextIdleCheck = Steady::time_point::max();
        std::vector<Connection *> silent;
        for (const auto &[key, c] : connections) {
            const Steady::time_point deadline = c->lastRead + m_settings.idleTimeout;
            if (deadline <= now)
                silent.push_back(key);
            else
                nextIdleCheck = std::min(nextIdleCheck, deadline);
        }
        for (Connection *c : silent) {
            m_idle.fetch_add(1, std::memory_order_relaxed);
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
        if (wake != Steady::time_point::max()) {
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
        for (int i = 0; i < ready; ++i) {
            void *tag = events[i].data.ptr;
            if (tag == &m_wake) {
                stopping = true;
                continue;
            }
            if (tag == &m_listen4 || tag == &m_listen6) {
                if (!stopping)
                    accept(static_cast<Posix::Fd *>(tag)->get());
                continue;
            }
            // A connection closed earlier in this round may still have an event listed; it is
            // no longer in the map then.
            auto *c = static_cast<Connection *>(tag);
            if (connections.count(c))
                read(c);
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
    connections.clear();
    m_open.store(0, std::memory_order_relaxed);
}

} // namespace Norvale
