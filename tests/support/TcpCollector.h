/*
 * Gathers what a SyslogTcpServer's onMessage and onError handlers are given into two vectors
 * behind one mutex, so a test can read them while the listener keeps delivering. attach() replaces
 * both handlers with lambdas that capture this, so it must be called before the server delivers
 * anything, and the collector must outlive every call the server makes to them. Each reader copies
 * the vectors under the lock and then works on that snapshot.
 */
#pragma once

#include "syslog/SyslogMessage.h"
#include "syslog/SyslogTcpServer.h"
#include "tests/support/Waits.h"

#include <QString>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Norvale::Test {

/// One message as the TCP or TLS listener handed it over.
struct TcpGot
{
    std::string message;
    QString peer;
    std::uint16_t peerPort;
    std::int64_t receivedMs;
    Transport transport;
};

/// What a listener's handlers were given, safe to read from the test's thread.
class TcpCollector
{
public:
    void attach(SyslogTcpServer &server)
    {
        server.onMessage = [this](std::string_view message, const QString &peer, std::uint16_t peerPort,
                                  std::int64_t ms, Transport transport) {
            const std::lock_guard lock(m_mutex);
            m_got.push_back({std::string(message), peer, peerPort, ms, transport});
        };
        server.onError = [this](const std::string &line) {
            const std::lock_guard lock(m_mutex);
            m_errors.push_back(line);
        };
    }
    void clear()
    {
        const std::lock_guard lock(m_mutex);
        m_got.clear();
        m_errors.clear();
    }
    // Returns a copy taken under the lock, so callers can loop over it while new messages keep
    // arriving.
    std::vector<TcpGot> got() const
    {
        const std::lock_guard lock(m_mutex);
        return m_got;
    }
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        for (const TcpGot &g : got())
            out.push_back(g.message);
        return out;
    }
    std::vector<std::string> errors() const
    {
        const std::lock_guard lock(m_mutex);
        return m_errors;
    }
    // Polls got() about every millisecond up to WaitLimit; counts at least n, so extra messages
    // still pass, and n of 0 holds at once.
    bool waitForMessages(std::size_t n) const
    {
        return WaitUntil([&] { return got().size() >= n; });
    }
    // Matches the whole message exactly, not a part of it.
    bool has(const std::string &message) const
    {
        for (const TcpGot &g : got()) {
            if (g.message == message)
                return true;
        }
        return false;
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    std::vector<TcpGot> m_got;
    std::vector<std::string> m_errors;
};

} // namespace Norvale::Test
