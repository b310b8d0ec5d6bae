/*
 * Passes alerts from AlertThrottle to a Notifier on this object's thread. offer may run on any
 * thread: it asks the throttle, then posts a notice to show now and, when holding begins, a call
 * to schedule, both as queued calls. The single-shot timer runs showDue, which shows what the
 * throttle releases and sets the timer again.
 */
#include "gui/AlertRelay.h"

#include "gui/DesktopNotifier.h"

#include <QTimer>

namespace Norvale {

AlertRelay::AlertRelay(Notifier *notifier, std::chrono::milliseconds interval, QObject *parent)
    : QObject(parent)
    , m_throttle(interval)
    , m_notifier(notifier)
    , m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &AlertRelay::showDue);
}

void AlertRelay::offer(RuleAlert alert)
{
    AlertThrottle::Offer offer = m_throttle.offer(std::move(alert));
    if (offer.show)
        QMetaObject::invokeMethod(
            this, [this, notice = std::move(*offer.show)] { show(notice); }, Qt::QueuedConnection);
    // holding is true only for the first held match of an interval, so one schedule is posted per
    // interval.
    if (offer.holding)
        QMetaObject::invokeMethod(this, &AlertRelay::schedule, Qt::QueuedConnection);
}

void AlertRelay::clear()
{
    m_throttle.clear();
    m_timer->stop();
}

void AlertRelay::show(const AlertThrottle::Notice &notice)
{
    if (m_notifier)
        m_notifier->show(notice);
}

void AlertRelay::showDue()
{
    for (const AlertThrottle::Notice &notice : m_throttle.due())
        show(notice);
    schedule();
}

void AlertRelay::schedule()
{
    const std::optional<AlertThrottle::Clock::time_point> due = m_throttle.nextDue();
    if (!due) {
        m_timer->stop();
        return;
    }
    // Rounded up so the timer does not fire before the interval ends; a deadline already past
    // gives zero.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - AlertThrottle::Clock::now());
    m_timer->start(std::max(wait, std::chrono::milliseconds(0)));
}

} // namespace Norvale
