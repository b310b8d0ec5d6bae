/*
 * Tallies messages that could not be saved, under one mutex, and raises the change callback only
 * when the visible state moves: saving starts failing, fails on another file or for another
 * reason, or works again. record copies the new state and the callback while locked and calls the
 * callback after unlocking. state() hands out a copy, and Describe turns one into a sentence.
 */
#include "receiver/SaveFailures.h"

#include <QMutexLocker>

namespace Norvale {

void SaveFailures::setOnChange(Change change)
{
    const QMutexLocker lock(&m_mutex);
    m_change = std::move(change);
}

void SaveFailures::record(const QString &path, std::size_t texts, std::size_t failed, const QString &error)
{
    // An append of no messages says nothing about saving, so even failing is left as it was.
    if (texts == 0)
        return;
    State changed;
    Change change;
    {
        const QMutexLocker lock(&m_mutex);
        const State before = m_state;
        m_state.path = path;
        m_state.failing = failed != 0;
        if (failed != 0) {
            m_state.failed += failed;
            m_state.failedPath = path;
            m_state.error = error;
        }
        // Example: two failed appends to the same file for the same reason give news only the
        // first time; a later append with failed 0 gives news again, because failing drops to
        // false.
        const bool news = m_state.failing != before.failing
            || (m_state.failing && (path != before.failedPath || error != before.error));
        if (!news || !m_change)
            return;
        changed = m_state;
        change = m_change;
    }
    // Outside the lock: the callback may read the state again.
    change(changed);
}

SaveFailures::State SaveFailures::state() const
{
    const QMutexLocker lock(&m_mutex);
    return m_state;
}

QString SaveFailures::Describe(const State &state)
{
    if (state.failed == 0)
        return {};
    QString text = QString::fromStdString(CountOfMessages(state.failed)) + QStringLiteral(" could not be saved to ")
        + state.failedPath;
    if (!state.error.isEmpty())
        text += QStringLiteral(": ") + state.error;
    return text;
}

std::string CountOfMessages(std::uint64_t count)
{
    return std::to_string(count) + (count == 1 ? " message" : " messages");
}

} // namespace Norvale
