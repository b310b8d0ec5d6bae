#pragma once

#include "receiver/ListenerCounts.h"

#include <QObject>

#include <cstdint>
#include <functional>

class QLabel;
class QStatusBar;
class QTimer;
class TIdSyslogServer;

namespace Norvale {
class SyslogTcpServer;
} // namespace Norvale

namespace Norvale {

/**
 * The live counters at the right of the status bar: refreshed once a second while the listener is
 * active, hidden while it is not. The left of the bar stays free for the window's messages (saves
 * that failed).
 */
class StatusCounters final : public QObject
{
    Q_OBJECT

public:
    /// Milliseconds of a steady clock.
    using Clock = std::function<std::int64_t()>;

    static constexpr int RefreshInterval = 1000; // ms

    StatusCounters(QStatusBar *bar, const TIdSyslogServer &server, QObject *parent = nullptr);

    /// Called by the listener's handler for every message; from any thread.
    void count() noexcept { m_counts.count(); }
    /// The same for a message that came over TCP.
    void countTcp() noexcept { m_counts.countTcp(); }
    /// The TCP listener that runs beside the UDP one, or null: the counts then say what came each
    /// way and the connections open. Set it around restart() and refresh().
    void setTcp(const SyslogTcpServer *tcp) { m_tcp = tcp; }

    /// Starts the counts over; call before the listener is activated, then refresh().
    void restart();
    /// Shows the counts now while the listener is active (and keeps refreshing them), else hides them.
    void refresh();

    /// The latest counts shown; empty while hidden.
    const std::optional<ListenerCounts::Sample> &shown() const { return m_shown; }
    QLabel *label() const { return m_label; }

    /// Tests drive the clock; an empty one puts the steady clock back.
    void setClockForTesting(Clock clock);

private:
    const TIdSyslogServer &m_server;
    const SyslogTcpServer *m_tcp = nullptr;
    ListenerCounts m_counts;
    Clock m_clock;
    QLabel *m_label = nullptr;
    QTimer *m_timer = nullptr;
    std::optional<ListenerCounts::Sample> m_shown;
};

} // namespace Norvale
