#pragma once

#include "receiver/MessageDetails.h"
#include "receiver/MessageOutput.h"

#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <limits>
#include <utility>

class QTimer;

namespace Norvale {

/// The most lines a pane keeps, whatever the cap says: a million lines of text are already
/// hundreds of megabytes, and a larger cap typed by mistake must not take the machine's memory.
constexpr int MaxPaneCap = 1'000'000;

/// Adds one line to a pane: first lines go while there are more than cap, then the line is
/// appended, so at most cap + 1 lines remain. A negative cap counts as 0.
void AddPaneLine(QStringList &pane, int cap, const QString &line);

/// What the pane knows of a line's message besides its text: its severity code (0 emergency to
/// 7 debug; -1 for a line of unknown origin, which every severity floor lets through), host, and
/// the record its details are read from (null for a line of unknown origin).
struct PaneLineInfo
{
    PaneLineInfo() = default;
    PaneLineInfo(int severityCode, QString hostName, KeptRecord keptRecord = {})
        : severity(severityCode)
        , host(std::move(hostName))
        , record(std::move(keptRecord))
    { }

    int severity = -1;
    QString host;
    KeptRecord record;
};

/**
 * The effect of every line pushed since the last drain, already folded together: drop the pane's
 * first lines until at most `keep` remain, then append `lines`. Applied to any pane, it gives the
 * same lines as AddPaneLine for each pushed line with the cap it was pushed with.
 */
struct PaneBatch
{
    qsizetype keep = std::numeric_limits<qsizetype>::max();
    QStringList lines;
    /// Beside lines, one for each where pushed with one; a line without one counts as unknown.
    QList<PaneLineInfo> infos;
    /// The cap the newest line was pushed with; -1 for a batch made by other means.
    int cap = -1;

    bool isEmpty() const { return lines.isEmpty(); }
    PaneLineInfo infoAt(qsizetype index) const { return infos.value(index); }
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
 * drain() and applies the batch with one repaint. Create the feed on that thread.
 */
class PaneFeed final : public QObject
{
    Q_OBJECT

public:
    explicit PaneFeed(QObject *parent = nullptr);

    /// Any thread. line is shown as if added with the trim-then-add rule under cap; info is what the
    /// pane needs to colour and filter it.
    void push(const QString &line, int cap, PaneLineInfo info = {});
    /// Any thread, normally the user-interface thread: everything pushed since the last drain.
    PaneBatch drain();
    /// Forgets the lines not yet drained, for when the pane is cleared.
    void clear();
    qsizetype pendingCount() const;

    /**
     * Lines pushed sooner than interval after the last drain are announced only once it has
     * passed, so that a flood costs the user-interface thread a bounded number of drains per
     * second (each one applies at most cap + 1 lines anyway). Zero, the default, announces at once.
     */
    void setMinimumDrainInterval(std::chrono::milliseconds interval);

Q_SIGNALS:
    /// Lines are waiting. Emitted from the pushing thread, at most once between two drains.
    void linesPending();

private:
    void announceDelayed();

    mutable QMutex m_mutex;
    PaneBatch m_pending;
    bool m_notified = false;
    qint64 m_minimumIntervalMs = 0;
    QElapsedTimer m_sinceDrain; // invalid until the first drain
    QTimer *m_delay; // lives on the feed's own thread
};

/// The window's output: the line goes to the pane feed under the cap, while "Display" is on.
class PaneOutput final : public MessageOutput
{
public:
    explicit PaneOutput(PaneFeed &feed)
        : m_feed(feed)
    { }

    bool wantsLine(const SinkOptions &options) const override { return options.display; }
    void put(const TIdSysLogMessage &message, const QString &line, const SinkOptions &options) override;
    void putShown(const TIdSysLogMessage &message, const QString &line, const QString &host,
                  const SinkOptions &options) override;

private:
    PaneFeed &m_feed;
};

} // namespace Norvale
