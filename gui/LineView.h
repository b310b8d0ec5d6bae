#pragma once

#include "receiver/KeptMessages.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTextLayout>

#include <optional>

class QMenu;
class QTimer;

namespace Norvale {

/// What a LineView shows: rows of one line of text each, read only as they come on screen.
class LineViewSource
{
public:
    virtual ~LineViewSource() = default;
    virtual qsizetype rowCount() const = 0;
    virtual QString rowText(qsizetype row) const = 0;
    /// The row's text colour; none for the view's own.
    virtual std::optional<QColor> rowColour(qsizetype row) const = 0;
    /// The longest row's length in characters, as far as the source knows it: it sizes the
    /// horizontal scroll bar.
    virtual qsizetype widestRow() const = 0;
};

/// A place in the rows: a row and a column (a UTF-16 offset in the row's text).
struct LinePosition
{
    qsizetype row = 0;
    qsizetype column = 0;

    friend bool operator==(const LinePosition &, const LinePosition &) = default;
    friend auto operator<=>(const LinePosition &, const LinePosition &) = default;
};

/**
 * A read-only text view for any number of rows: it lays out, paints and highlights only the rows
 * on screen, so that a million rows cost what a screenful does. It has a cursor and a selection
 * (keyboard and mouse, as a read-only text pane has them), copies the selection as lines joined
 * by line feeds, highlights the matches of a search pattern in the rows on screen, and tells
 * accessibility tools its rows, its cursor and its selection.
 *
 * The source changes only by losing first rows and gaining last ones (rowsChanged), or as a whole
 * (reset). While following the view stays at the last row; otherwise the rows on screen, the
 * cursor and the selection stay on the same text while rows above them go.
 */
class LineView final : public QAbstractScrollArea
{
    Q_OBJECT

public:
    explicit LineView(QWidget *parent = nullptr);

    /// The source lives at least as long as the view, or until another one is set.
    void setSource(const LineViewSource *source);
    const LineViewSource *source() const { return m_source; }

    /// The first removedFront rows went and added rows came at the end.
    void rowsChanged(qsizetype removedFront, qsizetype added);
    /// Every row may have changed: cursor and selection go, the view goes to the end when
    /// following, else keeps its top row where it can.
    void reset();

    /// Whether the view stays at the last row as rows come.
    void setFollowing(bool following);
    bool following() const { return m_following; }
    /// The last row is on screen.
    bool atEnd() const;
    qsizetype topRow() const;
    /// How many rows fit on screen whole.
    int rowsOnScreen() const;
    void scrollToRow(qsizetype row); // row at the top, as far as the rows go
    void scrollToEnd();
    /// Scrolls as little as needed for position to be on screen, sideways too.
    void ensureVisible(const LinePosition &position);

    LinePosition cursorPosition() const;
    /// Moves the cursor there without selecting.
    void setCursorPosition(const LinePosition &position);
    bool hasSelection() const;
    /// From anchor to cursor, whichever comes first; empty when there is no selection.
    std::pair<LinePosition, LinePosition> selection() const;
    /// Selects length characters of row from column on: the anchor at the start, the cursor at the end.
    void select(qsizetype row, qsizetype column, qsizetype length);
    void selectAll();
    void clearSelection();
    /// The selected text, rows joined by "\n".
    QString selectedText() const;
    /// The selected text to the clipboard; nothing when there is no selection.
    void copy() const;

    /// Highlights every match of pattern in the rows on screen; an empty pattern none.
    void setHighlight(const SearchPattern &pattern);
    void setColoursOn(bool on); // rows take the source's colours

    /// The read-only pane's edit menu ("&Copy", "Select &All"), for the caller to add to.
    QMenu *createStandardContextMenu(QWidget *parent = nullptr);
    /// The row at a point of the viewport; -1 below the last row.
    qsizetype rowAt(const QPoint &viewportPoint) const;
    /// The place under a point of the viewport, clamped to the rows and to the row's text.
    LinePosition positionAt(const QPoint &viewportPoint) const;

    /// How a row is painted: its text in pen, then the overlays (search matches, then the
    /// selection) drawn over it.
    struct RowPaint
    {
        QColor pen;
        QList<QTextLayout::FormatRange> overlays;
        bool selectedPastEnd = false; // the selection goes on into the next row
    };
    RowPaint rowPaint(qsizetype row, const QString &text) const;

Q_SIGNALS:
    /// The user scrolled: wheel, scroll bar, keys or dragging past an edge.
    void userScrolled();
    void selectionChanged();
    void cursorPositionChanged();
    /// A double click on a row (the click is taken: no word is selected).
    void rowDoubleClicked(qsizetype row);

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void changeEvent(QEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    friend class LineViewAccessible;

    /// The rows that accessibility tools see: a window around the screen, as one text.
    struct AccessibleWindow
    {
        qsizetype firstRow = 0;
        QStringList rows;
    };

    qsizetype rows() const;
    QString textOf(qsizetype row) const;
    int rowHeight() const;
    qreal charWidth() const;
    /// Where a row's text starts on the viewport, scrolled sideways.
    qreal textLeft() const;
    /// The widest row's text in pixels, as far as the source and the rows painted tell.
    qreal widestWidth() const;
    void layOut(QTextLayout &layout) const;
    qreal columnX(qsizetype row, qsizetype column) const;
    void updateScrollBars();
    void setTop(qsizetype row);
    /// The cursor moves, the anchor too unless extending, shown when show; then what changed is told.
    void moveCursor(const LinePosition &position, bool extend, bool show = false);
    void notifyCursor(const LinePosition &oldCursor, const LinePosition &oldAnchor);
    bool navigate(QKeyEvent *event);
    void dragScroll();
    void restartBlink();

    AccessibleWindow accessibleWindow() const;
    /// Tells accessibility tools how the rows they see changed, when any tool is listening.
    void updateAccessibleText(bool everyRowChanged = false);

    const LineViewSource *m_source = nullptr;
    bool m_following = true;
    bool m_colours = false;
    SearchPattern m_highlight;
    LinePosition m_cursor;
    LinePosition m_anchor;
    qreal m_goalX = -1; // where up and down keep the cursor; negative: where it is
    qreal m_grownWidth = 0; // the widest row painted, where it is wider than the source said
    bool m_quietScroll = false; // the view scrolls itself: no userScrolled
    bool m_caretOn = true;
    QBasicTimer m_blink;
    bool m_dragging = false;
    QPoint m_dragPoint;
    QTimer *m_dragTimer = nullptr;
    // What accessibility tools were last told, as absolute rows (rows that went count on).
    qsizetype m_removedTotal = 0;
    std::optional<AccessibleWindow> m_toldWindow;
};

} // namespace Norvale
