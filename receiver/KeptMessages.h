#pragma once

#include "receiver/PaneFeed.h"
#include "receiver/SearchPattern.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <deque>

namespace Norvale {

/// Which kept messages the pane shows while filtering: all three conditions must hold.
struct PaneFilter
{
    SearchPattern pattern; // empty text: any line; invalid: no line
    int severityFloor = 7; // shows severity codes up to this one (0 emergency ... 7 debug)
    QString host; // empty: any host; else a part of the host name, in any case

    bool passes(const QString &line, const PaneLineInfo &info) const;
};

/**
 * The messages the pane keeps, oldest first, under the cap rule of the pane feed (at most cap + 1
 * after each message), whether or not a filter shows them: the filter hides, it never drops.
 * Each one knows whether the filter in force shows it.
 */
class KeptMessages
{
public:
    struct Message
    {
        QString line;
        PaneLineInfo info;
        bool shown = true;
    };

    /// What a batch did to the shown lines, for a view that holds only those.
    struct Change
    {
        qsizetype removedShown = 0; // first shown lines that went
        QStringList addedLines; // shown lines to append, oldest first
        QList<int> addedSeverities; // beside addedLines
    };

    /// Applies a drained batch; the filter in force decides whether the new lines are shown.
    Change apply(const PaneBatch &batch);
    void clear();

    /// Filtering with filter from now on, for the messages kept already too; null shows all.
    void setFilter(const PaneFilter *filter);
    bool filtering() const { return m_filter != nullptr; }

    qsizetype size() const { return static_cast<qsizetype>(m_messages.size()); }
    qsizetype shownCount() const { return m_shown; }
    const Message &at(qsizetype index) const { return m_messages[static_cast<std::size_t>(index)]; }
    QStringList shownLines() const;
    /// The shown message that the pane's line number shownIndex (0 for the first shown) stands
    /// for: that one while its text is line, else the shown message nearest to it whose text is
    /// (lines typed into the pane move the pane's lines against the kept ones); null for none.
    const Message *shownMessageFor(qsizetype shownIndex, const QString &line) const;
    QList<int> shownSeverities() const;

private:
    std::deque<Message> m_messages;
    qsizetype m_shown = 0;
    const PaneFilter *m_filter = nullptr;
};

} // namespace Norvale
