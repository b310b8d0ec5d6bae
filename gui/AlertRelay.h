#pragma once

#include "gui/AlertThrottle.h"

#include <QObject>

#include <chrono>

class QTimer;

namespace Norvale {

class Notifier;

/**
 * Takes the alerts of rules from listener threads through the throttle to a notifier on the
 * user-interface thread: a notice that may show now is queued to this object's thread, and a held
 * one is shown by a timer when its interval ends. A listener thread only locks the throttle and,
 * at most once per notice, posts an event.
 */
class AlertRelay final : public QObject
{
    Q_OBJECT

public:
    /// notifier may be null: then notices are counted by the throttle and dropped.
    explicit AlertRelay(Notifier *notifier, std::chrono::milliseconds interval = AlertThrottle::DefaultInterval,
                        QObject *parent = nullptr);

    /// From any thread.
    void offer(RuleAlert alert);
    /// From this object's thread.
    void setNotifier(Notifier *notifier) { m_notifier = notifier; }
    Notifier *notifier() const { return m_notifier; }
    /// A new set of rules numbers them anew: what the old set held is dropped.
    void clear();

private:
    void show(const AlertThrottle::Notice &notice);
    void showDue();
    /// Sets the timer for the earliest interval that holds matches.
    void schedule();

    AlertThrottle m_throttle;
    Notifier *m_notifier;
    QTimer *m_timer;
};

} // namespace Norvale
