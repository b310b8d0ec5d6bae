#pragma once

#include <QObject>

class QAction;
class QLabel;
class QPlainTextEdit;
class QStatusBar;

namespace Norvale {

class FindBar;
class MessageDetailsDialog;
class PaneView;
struct PaneBatch;

/**
 * Everything the main window adds around its message pane: the view of the kept messages, the
 * find bar, the pane's context menu (the standard edit menu, "Find...", "Colour by severity",
 * "Message details..."), Ctrl+F, F3 and Shift+F3, Ctrl+End anywhere in the window, the details of
 * a line's message on a double click or Alt+Enter, and a label in the status bar for what the
 * view has to say.
 */
class PaneControls final : public QObject
{
    Q_OBJECT

public:
    /// The bar is a child of barParent, for the caller's layout; the label goes to statusBar.
    PaneControls(QPlainTextEdit *pane, QWidget *barParent, QStatusBar *statusBar);

    void apply(const PaneBatch &batch);
    void clear();

    /// Sets the option as stored, without telling anyone it changed.
    void setColourBySeverity(bool on);

    PaneView *view() const { return m_view; }
    FindBar *bar() const { return m_bar; }
    QLabel *statusLabel() const { return m_status; }
    QAction *findAction() const { return m_find; }
    QAction *colourAction() const { return m_colour; }
    QAction *detailsAction() const { return m_details; }

    /// Shows the details of the message on the pane's line lineNumber; false when no kept message
    /// is on that line.
    bool showDetails(int lineNumber);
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
    void showStatus();

    QPlainTextEdit *m_pane;
    PaneView *m_view;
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
