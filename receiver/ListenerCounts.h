#pragma once

#include <QLocale>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace Norvale {

/**
 * What the window's listener has handed to its handler since START, and how fast: counted on the
 * listener threads with one relaxed increment per message, read once a second on the
 * user-interface thread.
 */
class ListenerCounts final
{
public:
    struct Sample
    {
        std::uint64_t received = 0; ///< messages handed to the handler since START
        std::uint64_t perSecond = 0; ///< over the time since the previous sample (or since START)
        /// Datagrams the kernel dropped on the listener's sockets; empty when the system does not say.
        std::optional<std::uint64_t> kernelDrops;
        /// While the window also listens on TCP: what came that way, and the connections open now.
        struct Tcp
        {
            std::uint64_t received = 0;
            std::size_t open = 0;
        };
        std::optional<Tcp> tcp;
    };

    /// Starts over from zero at nowMs (a steady clock's milliseconds); call while no listener
    /// thread runs.
    void restart(std::int64_t nowMs);

    /// One message handed to the handler; from any thread.
    void count() noexcept { m_received.fetch_add(1, std::memory_order_relaxed); }
    /// The same for one that came over TCP (counted in both).
    void countTcp() noexcept
    {
        m_received.fetch_add(1, std::memory_order_relaxed);
        m_receivedTcp.fetch_add(1, std::memory_order_relaxed);
    }

    /**
     * The counts at nowMs, from the user-interface thread. kernelDrops is what the system says now
     * for the listener's sockets: they are opened at each START, so their own count is the one
     * since START. openTcp: the TCP connections open now, while the window listens on TCP too.
     */
    Sample sample(std::int64_t nowMs, std::optional<std::uint64_t> kernelDrops,
                  std::optional<std::size_t> openTcp = std::nullopt);

private:
    std::atomic<std::uint64_t> m_received = 0;
    std::atomic<std::uint64_t> m_receivedTcp = 0;
    std::int64_t m_lastMs = 0;
    std::uint64_t m_lastReceived = 0;
    std::uint64_t m_lastRate = 0;
};

/**
 * The status bar's counters, "1,234 msg/s · 56,789 received · 12 dropped by the kernel", in the
 * digits of locale; the kernel's part is left out when the system does not say. While TCP is
 * listened on too, the received part says "(UDP 56,000, TCP 789)" and ends with "· 3 TCP
 * connections". Empty while not listening.
 */
QString DescribeListenerCounts(const std::optional<ListenerCounts::Sample> &sample, const QLocale &locale);

} // namespace Norvale
