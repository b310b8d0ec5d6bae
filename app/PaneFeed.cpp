#include "app/PaneFeed.h"

#include <QMutexLocker>

#include <algorithm>
#include <utility>

namespace Norvale {

int PaneCapFromText(const QString &text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    return ok ? value : 0;
}

void AddPaneLine(QStringList &pane, int cap, const QString &line)
{
    // A negative cap would ask for trimming even an empty pane, for ever.
    const qsizetype limit = std::max(cap, 0);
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
{
}

void PaneFeed::push(const QString &line, int cap)
{
    const qsizetype limit = std::max(cap, 0);
    bool notify = false;
    {
        QMutexLocker locker(&m_mutex);
        // Trim the pane as it will look once the earlier pending lines are in: those lines
        // first, then the pane's own ones.
        QStringList &lines = m_pending.lines;
        if (lines.size() >= limit) {
            lines.remove(0, lines.size() - limit);
            m_pending.keep = 0;
        } else {
            m_pending.keep = std::min(m_pending.keep, limit - lines.size());
        }
        lines.append(line);
        notify = !m_notified;
        m_notified = true;
    }
    if (notify)
        Q_EMIT linesPending();
}

PaneBatch PaneFeed::drain()
{
    QMutexLocker locker(&m_mutex);
    PaneBatch batch = std::exchange(m_pending, PaneBatch());
    m_notified = false;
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

} // namespace Norvale
