#include "syslog/SyslogServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

namespace {

const QString kBindFailedText = QStringLiteral("Could not bind socket. Address and port are already in use.");

QString bindFailureText(int errorCode, std::uint16_t port)
{
    // On Linux a refused bind is usually a missing right, not a busy port; say which.
    if (errorCode == EACCES || errorCode == EPERM) {
        return QStringLiteral("Could not bind socket. Permission denied for port %1: ports below 1024 "
                              "need the right to bind them (see the README).")
            .arg(port);
    }
    return kBindFailedText;
}

} // namespace

EIdSocketError::EIdSocketError(int errorCode)
    : Norvale::Exception(
        QStringLiteral("Socket Error # %1\n%2").arg(errorCode).arg(Norvale::Posix::ErrorText(errorCode)))
    , m_errorCode(errorCode)
{ }

TIdSocketHandle &Norvale::SocketHandleList::Add()
{
    m_items.push_back(std::make_unique<TIdSocketHandle>());
    return *m_items.back();
}

void Norvale::SocketHandleList::Clear()
{
    for (auto &item : m_items) {
        if (item->m_handle.get() >= 0)
            return; // the sockets are in use by running threads
    }
    m_items.clear();
}

namespace {

/**
 * Private anonymous memory: untouched pages cost address space, not memory, so a batch of slots
 * that can each hold the largest datagram stays as small as the datagrams that actually come.
 * (Allocated and zeroed, every page would be resident from the start.)
 */
class MappedArea
{
public:
    MappedArea() = default;
    ~MappedArea()
    {
        if (m_data)
            ::munmap(m_data, m_size);
    }
    MappedArea(const MappedArea &) = delete;
    MappedArea &operator=(const MappedArea &) = delete;

    /// Maps size bytes; throws std::system_error when the system refuses.
    void map(std::size_t size)
    {
        void *data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data == MAP_FAILED)
            throw std::system_error(errno, std::generic_category());
        m_data = static_cast<char *>(data);
        m_size = size;
        // Where transparent huge pages are on for everything, one datagram would make 2 MiB
        // resident. Only advice: a kernel without them refuses it, and nothing changes.
        (void)::madvise(m_data, m_size, MADV_NOHUGEPAGE);
    }
    char *data() const { return m_data; }

private:
    char *m_data = nullptr;
    std::size_t m_size = 0;
};

} // namespace

struct TIdSyslogServer::ListenerThread
{
    TIdSocketHandle *binding = nullptr;
    QString name;
    std::atomic<bool> stopRequested = false;
    std::size_t slotSize = 0; // bytes each datagram of a batch is received into
    MappedArea slots;
    std::thread thread;
};

TIdSyslogServer::TIdSyslogServer() = default;

TIdSyslogServer::~TIdSyslogServer()
{
    setActive(false);
}

void TIdSyslogServer::setActive(bool value)
{
    if (value == Active())
        return;
    if (value)
        Activate();
    else
        Deactivate();
}

bool TIdSyslogServer::IPv6Supported()
{
    const Norvale::Posix::Fd probe(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return probe.get() >= 0;
}

socklen_t TIdSyslogServer::AnyAddress(int family, std::uint16_t port, sockaddr_storage &address)
{
    address = {};
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_any;
        return sizeof *a;
    }
    auto *a = reinterpret_cast<sockaddr_in *>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    return sizeof *a;
}

QString TIdSyslogServer::AddressText(const sockaddr *address)
{
    if (address->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(address);
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return QString::fromLatin1(text);
    }
    if (address->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(address);
        const unsigned char *b = in6->sin6_addr.s6_addr;
        static const char digits[] = "0123456789ABCDEF";
        char text[8 * 5];
        int n = 0;
        for (int g = 0; g < 8; ++g) {
            if (g > 0)
                text[n++] = ':';
            const unsigned value = (unsigned(b[2 * g]) << 8) | b[2 * g + 1];
            bool started = false;
            for (int shift = 12; shift >= 0; shift -= 4) {
                const unsigned digit = (value >> shift) & 0xF;
                if (digit != 0 || started || shift == 0) {
                    text[n++] = digits[digit];
                    started = true;
                }
            }
        }
        return QString::fromLatin1(text, n);
    }
    return {};
}

void TIdSyslogServer::Activate()
{
    std::lock_guard lock(m_threadsLock);
    if (m_bindings.Count() == 0) {
        TIdSocketHandle &v4 = m_bindings.Add();
        v4.Port = m_defaultPort;
        v4.IPVersion = Id_IPv4;
        if (IPv6Supported()) {
            TIdSocketHandle &v6 = m_bindings.Add();
            v6.Port = m_defaultPort;
            v6.IPVersion = Id_IPv6;
        }
    }

    auto closeAll = [this] {
        for (int i = 0; i < m_bindings.Count(); ++i)
            m_bindings[i].m_handle.reset();
    };

    for (int i = 0; i < m_bindings.Count(); ++i) {
        TIdSocketHandle &b = m_bindings[i];
        const int family = b.IPVersion == Id_IPv6 ? AF_INET6 : AF_INET;
        const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            const int error = errno;
            closeAll();
            throw EIdSocketError(error);
        }
        b.m_handle.reset(fd);

        const int off = 0;
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off);
        if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
            const int error = errno;
            closeAll();
            throw EIdSocketError(error);
        }
        // Bursts overflow the default buffer long before the thread falls behind on average.
        // SO_RCVBUFFORCE goes beyond net.core.rmem_max but needs CAP_NET_ADMIN; SO_RCVBUF is
        // capped at rmem_max. A smaller buffer is no failure; what was granted is kept to report.
        const int rcvbuf = ReceiveBufferRequest;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        int granted = 0;
        socklen_t grantedLength = sizeof granted;
        b.m_receiveBufferSize = ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &grantedLength) == 0 ? granted : 0;

        sockaddr_storage address{};
        socklen_t length = 0;
        bool addressOk = true;
        const QByteArray ip = b.IP.toLatin1();
        length = AnyAddress(family, b.Port, address);
        if (!ip.isEmpty()) {
            void *where = family == AF_INET
                ? static_cast<void *>(&reinterpret_cast<sockaddr_in *>(&address)->sin_addr)
                : static_cast<void *>(&reinterpret_cast<sockaddr_in6 *>(&address)->sin6_addr);
            addressOk = ::inet_pton(family, ip.constData(), where) == 1;
        }
        if (!addressOk || ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
            const int error = addressOk ? errno : EADDRNOTAVAIL;
            closeAll();
            throw EIdCouldNotBindSocket(bindFailureText(error, b.Port));
        }
        if (b.Port == 0) {
            // Port 0 asks the kernel for a free port; report the one it gave.
            sockaddr_storage bound{};
            socklen_t boundLength = sizeof bound;
            if (::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &boundLength) == 0)
                b.Port = ntohs(reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
        }
    }

    m_wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (m_wakeFd.get() < 0) {
        const int error = errno;
        closeAll();
        throw EIdSocketError(error);
    }

    try {
        for (int i = 0; i < m_bindings.Count(); ++i) {
            auto t = std::make_unique<ListenerThread>();
            t->binding = &m_bindings[i];
            t->name = m_name + QStringLiteral(" Listener #") + QString::number(i + 1);
            t->slotSize = static_cast<std::size_t>(m_bufferSize);
            t->slots.map(t->slotSize * ReceiveBatch);
            ListenerThread &ref = *t;
            m_threads.push_back(std::move(t));
            ref.thread = StartThread([this, &ref] { Run(ref); });
            // The kernel keeps 15 bytes of a thread's name.
            const QByteArray shortName = ref.name.toUtf8().left(15);
            ::pthread_setname_np(ref.thread.native_handle(), shortName.constData());
        }
    } catch (const std::system_error &e) {
        // The threads already started must leave their loop, not just their wait, or they spin
        // on the readable eventfd and the joins below never return.
        for (auto &t : m_threads)
            t->stopRequested.store(true, std::memory_order_release);
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m_wakeFd.get(), &one, sizeof one);
        for (auto &t : m_threads) {
            if (t->thread.joinable())
                t->thread.join();
        }
        m_threads.clear();
        m_wakeFd.reset();
        closeAll();
        throw EIdSocketError(e.code().value());
    }
    m_active.store(true, std::memory_order_release);
}

std::thread TIdSyslogServer::StartThread(std::function<void()> body)
{
    return std::thread(std::move(body));
}

void TIdSyslogServer::Deactivate()
{
    std::lock_guard lock(m_threadsLock);
    for (auto &t : m_threads)
        t->stopRequested.store(true, std::memory_order_release);
    // The eventfd stays readable, so every thread leaves its wait at once; a thread inside a
    // handler sees the request when the handler returns.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wakeFd.get(), &one, sizeof one);
    while (!m_threads.empty()) {
        ListenerThread &t = *m_threads.front();
        if (t.thread.joinable())
            t.thread.join();
        t.binding->m_handle.reset();
        m_threads.erase(m_threads.begin());
    }
    m_wakeFd.reset();
    m_active.store(false, std::memory_order_release);
}

QStringList TIdSyslogServer::ThreadNames() const
{
    std::lock_guard lock(m_threadsLock);
    QStringList names;
    for (const auto &t : m_threads)
        names.append(t->name);
    return names;
}

void TIdSyslogServer::Run(ListenerThread &self)
{
    TIdSocketHandle &binding = *self.binding;
    const int fd = binding.m_handle.get();
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_wakeFd.get(), POLLIN, 0}};

    // Under load one system call takes a batch of datagrams; each is still handled on its own,
    // in arrival order, in a slot of its own.
    constexpr unsigned kBatch = ReceiveBatch;
    const std::size_t slotSize = self.slotSize;
    iovec iov[kBatch];
    sockaddr_storage from[kBatch];
    mmsghdr msgs[kBatch];
    for (unsigned i = 0; i < kBatch; ++i)
        iov[i] = {self.slots.data() + std::size_t(i) * slotSize, slotSize};

    // Senders repeat, so the address text of the last one is kept.
    sockaddr_storage lastPeer{};
    socklen_t lastPeerLength = 0;
    QString lastPeerText;
    bool lastPeerAllowed = true;

    // Only a buffer that holds what a flood brings in the meantime allows the linger below.
    const bool mayLinger = binding.m_receiveBufferSize >= LingerBufferMinimum;
    bool lingered = false;
    while (!self.stopRequested.load(std::memory_order_acquire)) {
        if (!lingered) {
            const int ready = ::poll(fds, 2, AcceptWait);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return; // a broken wait ends the thread
            }
            if (ready == 0 || (fds[0].revents & POLLIN) == 0)
                continue;
        }
        lingered = false;

        // Take everything that is queued before waiting again.
        std::size_t drained = 0;
        while (!self.stopRequested.load(std::memory_order_acquire)) {
            for (unsigned i = 0; i < kBatch; ++i) {
                msgs[i] = {};
                msgs[i].msg_hdr.msg_name = &from[i];
                msgs[i].msg_hdr.msg_namelen = sizeof from[i];
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int received = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
            if (received < 0) {
                if (errno == EINTR)
                    continue;
                break; // empty queue, or a failed receive: back to the wait
            }
            drained += static_cast<std::size_t>(received);
            // One clock reading serves the whole batch: its datagrams arrived together.
            binding.ReceivedMs = Norvale::Clock::nowUtcMs();
            for (int i = 0; i < received && !self.stopRequested.load(std::memory_order_acquire); ++i) {
                std::size_t length = msgs[i].msg_len;
                if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
                    // Longer than its slot (only with a BufferSize below the largest datagram):
                    // what fitted is delivered rather than nothing, and the cut is counted.
                    m_truncated.fetch_add(1, std::memory_order_relaxed);
                    length = std::min(length, slotSize);
                }
                const socklen_t fromLength = msgs[i].msg_hdr.msg_namelen;
                try {
                    if (fromLength != lastPeerLength || std::memcmp(&from[i], &lastPeer, fromLength) != 0) {
                        lastPeerText = AddressText(reinterpret_cast<const sockaddr *>(&from[i]));
                        lastPeerAllowed = m_allowed.allows(reinterpret_cast<const sockaddr *>(&from[i]));
                        std::memcpy(&lastPeer, &from[i], fromLength);
                        lastPeerLength = fromLength;
                    }
                    if (!lastPeerAllowed) {
                        m_notAllowed.fetch_add(1, std::memory_order_relaxed);
                        continue;
                    }
                    binding.PeerIP = lastPeerText;
                    binding.PeerPort = ntohs(reinterpret_cast<const sockaddr_in *>(&from[i])->sin_port);
                    HandleDatagram(static_cast<const char *>(iov[i].iov_base), length, binding);
                } catch (...) {
                    // Errors of one datagram, the handler's included, are dropped; the next one goes on.
                }
            }
            if (OnBatchEnd) {
                try {
                    OnBatchEnd(*this, binding);
                } catch (...) {
                    // Like a handler's error: the listener goes on.
                }
            }
            if (static_cast<unsigned>(received) < kBatch)
                break; // the queue is empty now; the wait costs less than a failing receive
        }
        // Under a steady stream a wait on the socket ends at nearly every datagram, and those
        // wake-ups, not the datagrams, cost the most. After a drain that found more than one
        // datagram the thread sleeps for Linger instead (only a stop ends it early) and then takes
        // what came meanwhile in full batches. A lone datagram is still handled at once.
        if (mayLinger && drained > 1 && !self.stopRequested.load(std::memory_order_acquire)) {
            pollfd wake = {m_wakeFd.get(), POLLIN, 0};
            const timespec linger = {0, std::chrono::nanoseconds(Linger).count()};
            const int ready = ::ppoll(&wake, 1, &linger, nullptr);
            lingered = ready >= 0 || errno == EINTR;
        }
    }
}

void TIdSyslogServer::HandleDatagram(const char *data, std::size_t length, TIdSocketHandle &ABinding)
{
    // One record per listener thread, read into again for each datagram: parsing allocates
    // nothing unless a handler keeps a part of the message.
    thread_local TIdSysLogMessage message;
    message.ReadFromBytes(data, length, ABinding.PeerIP);
    message.setReceived(
        {std::string_view(data, length), ABinding.ReceivedMs, Norvale::Transport::Udp, ABinding.PeerPort});
    NotifySyslog(message, ABinding);
}

void TIdSyslogServer::NotifySyslog(TIdSysLogMessage &ASysLogMessage, TIdSocketHandle &ABinding)
{
    if (OnSyslog)
        OnSyslog(*this, ASysLogMessage, ABinding);
}
