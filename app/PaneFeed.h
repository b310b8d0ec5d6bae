#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <limits>

namespace Norvale {

/// The cap field's text as a number of lines: a text that is not an integer counts as 0.
int PaneCapFromText(const QString &text);

/// Adds one line to a pane: first lines go while there are more than cap, then the line is
/// appended, so at most cap + 1 lines remain. A negative cap counts as 0.
void AddPaneLine(QStringList &pane, int cap, const QString &line);

/**
 * The effect of every line pushed since the last drain, already folded together: drop the pane's
 * first lines until at most `keep` remain, then append `lines`. Applied to any pane, it gives the
 * same lines as AddPaneLine for each pushed line with the cap it was pushed with.
 */
struct PaneBatch
{
    qsizetype keep = std::numeric_limits<qsizetype>::max();
    QStringList lines;

    bool isEmpty() const { return lines.isEmpty(); }
    /// How many first lines a pane of lineCount lines loses.
    qsizetype linesToRemove(qsizetype lineCount) const { return lineCount > keep ? lineCount - keep : 0; }
    void applyTo(QStringList &pane) const;
};

/**
 * Hands display lines from listener threads to the user-interface thread without ever waiting on
 * it. Lines that the cap would trim before they could be seen are dropped as they are pushed, so
 * the pending lines never outnumber what the pane could keep, however fast they come.
 *
 * Connect linesPending() (queued, to a receiver on the user-interface thread) to a slot that calls
 * drain() and applies the batch with one repaint.
 */
class PaneFeed final : public QObject
{
    Q_OBJECT

public:
    explicit PaneFeed(QObject *parent = nullptr);

    /// Any thread. line is shown as if added with the trim-then-add rule under cap.
    void push(const QString &line, int cap);
    /// Any thread, normally the user-interface thread: everything pushed since the last drain.
    PaneBatch drain();
    /// Forgets the lines not yet drained, for when the pane is cleared.
    void clear();
    qsizetype pendingCount() const;

Q_SIGNALS:
    /// Lines are waiting. Emitted from the pushing thread, at most once between two drains.
    void linesPending();

private:
    mutable QMutex m_mutex;
    PaneBatch m_pending;
    bool m_notified = false;
};

} // namespace Norvale
