#pragma once

#include "receiver/PaneFeed.h"

#include <QObject>

#include <chrono>
#include <memory>

class QPlainTextEdit;
class QThreadPool;
class QStatusBar;
class QVBoxLayout;

namespace Norvale {

class LineView;
class MessageOutput;
class PaneControls;
class PaneFeed;
class PaneOutput;

/**
 * The message pane as the main window runs it: the lines that the listener threads hand over
 * (the pane feed, and the message sink's output into it), drained at most ten times a second
 * into the text pane (40 times into the line view), and the tools around the pane (find bar, filter, colours, the view
 * that holds still, its context menu and keys).
 */
class LivePane final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LivePane)

public:
    /// Works on pane, which stands in column: the find bar goes right below it, the pane's status
    /// label into statusBar.
    LivePane(QPlainTextEdit *pane, QVBoxLayout *column, QStatusBar *statusBar, QObject *parent);
    ~LivePane() override;

    /// Where the message sink puts the lines to show, from any thread; lives as long as this.
    MessageOutput &output();
    PaneControls &tools() { return *m_tools; }
    /// The line view that stands in for the pane under large caps.
    LineView *lines() const { return m_lines; }

    /// Empties the pane and forgets what still waits for it, for a new start of the listener.
    void clear();

private:
    /// Applies what the listener threads handed over: one trim, one add, one repaint.
    void drain();

    static constexpr std::chrono::milliseconds TextPaneDrainInterval{100};
    static constexpr std::chrono::milliseconds LineViewDrainInterval{25};
    /// Batches of this many lines or more are freed on another thread.
    static constexpr qsizetype DisposeAwayFrom = 1000;
    /// The most lines applied between two looks at the event loop: more than a text pane's cap
    /// ever lets through, so only the line view's batches are ever sliced.
    static constexpr qsizetype MostLinesAtOnce = 5000;

    PaneFeed *m_feed;
    std::unique_ptr<PaneOutput> m_output;
    QThreadPool *m_disposer;
    /// A drained batch whose lines from m_restFrom on are still to be applied.
    PaneBatch m_rest;
    qsizetype m_restFrom = 0;
    LineView *m_lines;
    PaneControls *m_tools;
};

} // namespace Norvale
