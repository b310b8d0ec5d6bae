#include "receiver/PaneFeed.h"

#include "receiver/ModernMessage.h"
#include "syslog/SyslogMessage.h"

#include <QMutexLocker>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace Norvale {

void AddPaneLine(QStringList &pane, int cap, const QString &line)
{
    // A negative cap would ask for trimming even an empty pane, for ever.
    const qsizetype limit = std::clamp(cap, 0, MaxPaneCap);
    if (pane.size() > limit)
        pane.remove(0, pane.size() - limit);
    pane.append(line);
}

void PaneBatch::applyTo(QStringList &pane) const
{
    pane.remove(0, linesToRemove(pane.size()));
    pane.append(lines);
}

PaneFeed::PaneFeed(QObject *parent)
    : QObject(parent)
    , m_delay(new QTimer(this))
{
    m_delay->setSingleShot(true);
    m_delay->setTimerType(Qt::PreciseTimer);
    connect(m_delay, &QTimer::timeout, this, &PaneFeed::announceDelayed);
}

void PaneFeed::setMinimumDrainInterval(std::chrono::milliseconds interval)
{
    QMutexLocker locker(&m_mutex);
    m_minimumIntervalMs = std::max<qint64>(0, interval.count());
}

void PaneFeed::announceDelayed()
{
    {
        QMutexLocker locker(&m_mutex);
        // A drain in the meantime took the lines. After a clear() the announcement still goes
        // out, since only a drain lets the next push announce again.
        if (!m_notified)
            return;
    }
    Q_EMIT linesPending();
}

void PaneFeed::push(const QString &line, int cap, PaneLineInfo info)
{
    cap = std::min(cap, MaxPaneCap);
    const qsizetype limit = std::max(cap, 0);
    bool notify = false;
    qint64 wait = 0;
    {
        QMutexLocker locker(&m_mutex);
        // Trim the pane as it will look once the earlier pending lines are in: those lines
        // first, then the pane's own ones.
        QStringList &lines = m_pending.lines;
        if (lines.size() >= limit) {
            const qsizetype drop = lines.size() - limit;
            lines.remove(0, drop);
            m_pending.infos.remove(0, drop);
            m_pending.keep = 0;
        } else {
            m_pending.keep = std::min(m_pending.keep, limit - lines.size());
        }
        lines.append(line);
        m_pending.infos.append(std::move(info));
        m_pending.cap = cap;
        notify = !m_notified;
        m_notified = true;
        if (notify && m_minimumIntervalMs > 0 && m_sinceDrain.isValid())
            wait = m_minimumIntervalMs - m_sinceDrain.elapsed();
    }
    if (!notify)
        return;
    if (wait <= 0) {
        Q_EMIT linesPending();
        return;
    }
    // The timer belongs to the feed's thread, which may not be this one.
    QMetaObject::invokeMethod(
        m_delay, [timer = m_delay, wait] { timer->start(static_cast<int>(wait)); }, Qt::QueuedConnection);
}

PaneBatch PaneFeed::drain()
{
    QMutexLocker locker(&m_mutex);
    PaneBatch batch = std::exchange(m_pending, PaneBatch());
    m_notified = false;
    m_sinceDrain.start();
    return batch;
}

void PaneFeed::clear()
{
    QMutexLocker locker(&m_mutex);
    m_pending = PaneBatch();
}

qsizetype PaneFeed::pendingCount() const
{
    QMutexLocker locker(&m_mutex);
    return m_pending.lines.size();
}

void PaneOutput::put(const TIdSysLogMessage &message, const QString &line, const SinkOptions &options)
{
    if (options.display)
        putShown(message, line, options.modern ? ModernHost(message) : message.Hostname(), options);
}

void PaneOutput::putShown(const TIdSysLogMessage &message, const QString &line, const QString &host,
                          const SinkOptions &options)
{
    if (options.display)
        m_feed.push(line, options.cap, PaneLineInfo{SeverityCode(message.Severity()), host, KeptRecord::of(message)});
}

} // namespace Norvale
