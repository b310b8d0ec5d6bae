/*
 * Polls every PollIntervalMs for a notification area through the availability check and clock
 * given to the constructor. start() stamps the start time and arms the timer, and each poll either
 * emits appeared() and stops, or stops without a signal once PatienceMs have passed.
 */
#include "gui/TrayWait.h"

#include "gui/DesktopIntegration.h"

#include <QTimer>

#include <chrono>

namespace Norvale {

TrayWait::TrayWait(QObject *parent)
    : TrayWait(
        &TrayIcon::isAvailable,
        [] {
            // The steady clock's epoch is arbitrary, but only differences from m_startedAt are
            // used.
            return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
        },
        parent)
{ }

TrayWait::TrayWait(Availability available, Clock clock, QObject *parent)
    : QObject(parent)
    , m_available(std::move(available))
    , m_clock(std::move(clock))
    , m_timer(new QTimer(this))
{
    m_timer->setInterval(PollIntervalMs);
    connect(m_timer, &QTimer::timeout, this, &TrayWait::poll);
}

TrayWait::~TrayWait() = default;

void TrayWait::start()
{
    m_startedAt = m_clock();
    m_waiting = true;
    m_timer->start();
}

void TrayWait::stop()
{
    m_waiting = false;
    m_timer->stop();
}

void TrayWait::poll()
{
    if (!m_waiting)
        return;
    if (m_available()) {
        stop();
        Q_EMIT appeared();
        return;
    }
    // Availability is checked first, so a poll exactly at the limit can still succeed; for
    // example, a start at 1000 and a poll at 31000 give 30000 and stop.
    if (m_clock() - m_startedAt >= PatienceMs)
        stop();
}

} // namespace Norvale
