/*
 * Holds a pane's messages oldest first, each flagged shown or hidden by the filter in force, and
 * reports what each batch did to the shown lines. apply() trims the oldest under the batch's cap
 * rule, then appends; setFilter() recomputes every flag and the shown count; the shown* readers
 * walk the deque in order. The filter is kept by pointer, so it must outlive its time in force.
 */
#include "receiver/KeptMessages.h"

#include <algorithm>
#include <vector>

namespace Norvale {

bool PaneFilter::passes(const QString &line, const PaneLineInfo &info) const
{
    // Lower codes are more severe: a floor of 4 hides 5 to 7.
    if (info.severity > severityFloor)
        return false;
    if (!host.isEmpty() && !info.host.contains(host, Qt::CaseInsensitive))
        return false;
    // Checked before emptiness, so an invalid pattern hides every line.
    if (pattern.isInvalid())
        return false;
    return pattern.isEmpty() || pattern.matches(line);
}

KeptMessages::Change KeptMessages::apply(const PaneBatch &batch)
{
    Change change;
    if (batch.isEmpty())
        return change;
    // Counted against the size before the new lines go in.
    const qsizetype remove = batch.linesToRemove(size());
    for (qsizetype i = 0; i < remove; ++i) {
        // Only shown lines are in the view, so hidden ones leave removedShown unchanged.
        if (m_messages.front().shown) {
            ++change.removedShown;
            --m_shown;
        }
        m_messages.pop_front();
    }
    for (qsizetype i = 0; i < batch.lines.size(); ++i) {
        // Shown stays true when no filter is set.
        Message message{batch.lines[i], batch.infoAt(i), true};
        if (m_filter)
            message.shown = m_filter->passes(message.line, message.info);
        if (message.shown) {
            ++m_shown;
            change.addedLines.append(message.line);
            change.addedSeverities.append(message.info.severity);
        }
        m_messages.push_back(std::move(message));
    }
    return change;
}

void KeptMessages::clear()
{
    m_messages.clear();
    m_shown = 0;
}

void KeptMessages::setFilter(const PaneFilter *filter)
{
    m_filter = filter;
    m_shown = 0;
    for (Message &message : m_messages) {
        message.shown = !filter || filter->passes(message.line, message.info);
        m_shown += message.shown ? 1 : 0;
    }
}

QStringList KeptMessages::shownLines() const
{
    QStringList lines;
    lines.reserve(m_shown);
    for (const Message &message : m_messages) {
        if (message.shown)
            lines.append(message.line);
    }
    return lines;
}

const KeptMessages::Message *KeptMessages::shownMessageFor(qsizetype shownIndex, const QString &line) const
{
    // Rebuilt on every call, costing a walk over all kept messages.
    std::vector<const Message *> shown;
    shown.reserve(static_cast<std::size_t>(m_shown));
    for (const Message &message : m_messages) {
        if (message.shown)
            shown.push_back(&message);
    }
    const auto count = static_cast<qsizetype>(shown.size());
    // Outwards from where the line should be, the earlier one first at the same distance: a line
    // typed into the pane pushes the lines below it down, past their messages' places.
    for (qsizetype distance = 0; distance <= count; ++distance) {
        // Both candidates are the same at distance 0, hence the break; for shownIndex 5 at
        // distance 2 this tries 3, then 7.
        for (const qsizetype at : {shownIndex - distance, shownIndex + distance}) {
            if (at >= 0 && at < count && shown[static_cast<std::size_t>(at)]->line == line)
                return shown[static_cast<std::size_t>(at)];
            if (distance == 0)
                break;
        }
    }
    return nullptr;
}

QList<int> KeptMessages::shownSeverities() const
{
    QList<int> severities;
    severities.reserve(m_shown);
    for (const Message &message : m_messages) {
        if (message.shown)
            severities.append(message.info.severity);
    }
    return severities;
}

} // namespace Norvale
