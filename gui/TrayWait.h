#pragma once

#include <QObject>

#include <functional>

class QTimer;

namespace Norvale {

/**
 * Watches for a notification area to appear. Desktops often start their panel after the
 * programs of the logon autostart, so a window that found none at start-up looks again for a
 * while instead of staying in the taskbar for the whole session.
 */
class TrayWait final : public QObject
{
    Q_OBJECT

public:
    using Availability = std::function<bool()>;
    /// Milliseconds from any fixed point; only differences count.
    using Clock = std::function<qint64()>;

    static constexpr int PollIntervalMs = 500;
    static constexpr qint64 PatienceMs = 30000;

    /// Real use: the desktop's notification area and a steady clock.
    explicit TrayWait(QObject *parent = nullptr);
    TrayWait(Availability available, Clock clock, QObject *parent = nullptr);
    ~TrayWait() override;

    /// Starts (or starts over) looking every PollIntervalMs, for up to PatienceMs from now.
    void start();
    void stop();
    bool isWaiting() const { return m_waiting; }

    /// One look, as the timer takes it: emits appeared() and stops when there is a notification
    /// area; stops without it once the patience has run out.
    void poll();

Q_SIGNALS:
    void appeared();

private:
    Availability m_available;
    Clock m_clock;
    QTimer *m_timer;
    qint64 m_startedAt = 0;
    bool m_waiting = false;
};

} // namespace Norvale
