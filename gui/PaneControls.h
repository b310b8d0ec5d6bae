#pragma once

#include "receiver/PaneFeed.h"

#include <QObject>

#include <optional>

class QAction;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QStatusBar;

namespace Norvale {

class FindBar;
class LargePane;
class LineView;
class MessageDetailsDialog;
class PaneView;

/**
 * Everything the main window adds around its message pane: the view of the kept messages, the
 * find bar, the pane's context menu (the standard edit menu, "Find...", "Colour by severity",
 * "Message details..."), Ctrl+F, F3 and Shift+F3, Ctrl+End anywhere in the window, the details of
 * a line's message on a double click or Alt+Enter, and a label in the status bar for what the
 * view has to say.
 *
 * Up to TextPaneMostLines the pane is the editable text pane; a larger cap switches to the line
 * view, which reads only the rows on screen from a packed store, and a cap brought down again
 * switches back. The kept messages go along; text typed into the text pane does not.
 */
class PaneControls final : public QObject
{
    Q_OBJECT

public:
    /// Caps up to this many lines keep the text pane.
    static constexpr int TextPaneMostLines = 1000;

    /// The bar is a child of barParent, for the caller's layout; the label goes to statusBar. lines
    /// stands in the same place as pane, hidden until a cap calls for it.
    PaneControls(QPlainTextEdit *pane, LineView *lines, QWidget *barParent, QStatusBar *statusBar);

    void apply(const PaneBatch &batch);
    void clear();

    /// Sets the option as stored, without telling anyone it changed.
    void setColourBySeverity(bool on);

    PaneView *view() const { return m_view; }
    LargePane *largePane() const { return m_large; }
    /// Whether the line view stands in for the text pane now.
    bool large() const { return m_largeOn; }
    FindBar *bar() const { return m_bar; }
    QLabel *statusLabel() const { return m_status; }
    QAction *findAction() const { return m_find; }
    QAction *colourAction() const { return m_colour; }
    QAction *detailsAction() const { return m_details; }

    /// Shows the details of the message on the pane's line lineNumber (the line view's row while
    /// it stands in); false when no kept message is on that line.
    bool showDetails(qsizetype lineNumber);
    /// The details window, once a message's details were shown.
    MessageDetailsDialog *detailsDialog() const { return m_detailsDialog; }

    /// Environment variable for load measurements: opens the bar with its text and the filter
    /// on ("Show only matching"), as a user would, so that a flood runs against find and filter.
    static constexpr const char *BenchFindVariable = "NORVALE_BENCH_FIND";
    /// Opens the bar as BenchFindVariable asks, when it is set.
    void startFromEnvironment();

Q_SIGNALS:
    /// The user switched "Colour by severity".
    void colourBySeverityChanged(bool on);

protected:
    /// Ctrl+End anywhere in the window follows the newest lines again while the view holds.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showContextMenu(const QPoint &position);
    void showLinesMenu(const QPoint &position);
    /// The pane's menu with the details of the message on lineNumber first, at a global point.
    void execMenu(QMenu *menu, const QPoint &at, qsizetype lineNumber);
    void showStatus();
    void showMatches();
    /// The info of the message on a line of the pane in use; null for none.
    std::optional<PaneLineInfo> infoAtLine(qsizetype lineNumber) const;
    /// Switches to the line view (or back), taking the kept messages along.
    void switchPane(bool large);

    QPlainTextEdit *m_pane;
    LineView *m_lines;
    PaneView *m_view;
    LargePane *m_large;
    bool m_largeOn = false;
    FindBar *m_bar;
    QLabel *m_status;
    QAction *m_find;
    QAction *m_findNext;
    QAction *m_findPrevious;
    QAction *m_colour;
    QAction *m_details;
    MessageDetailsDialog *m_detailsDialog = nullptr;
};

} // namespace Norvale
