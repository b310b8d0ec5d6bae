/*
 * A read-only, scrollable text view that pulls each row's text, colour and widest length from a
 * LineViewSource and lays out only the rows on screen. The vertical scroll bar's value is the top
 * row; the horizontal one counts pixels. Cursor and anchor are row and column positions, and every
 * change to them passes through notifyCursor, which repaints, tells accessibility and emits the
 * cursor and selection signals. Scrolling the view does itself runs with m_quietScroll set, so
 * userScrolled reports only the user's. The owner calls rowsChanged after rows go from the front
 * or are added, or reset after any wider change; setFollowing decides whether those keep the view
 * at the end.
 */
#include "gui/LineView.h"

#include "gui/LineViewAccessible.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QStyleHints>
#include <QTimer>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>

namespace Norvale {

namespace {

constexpr qreal Margin = 4; // left of the text, as a text document leaves it
constexpr int DragScrollInterval = 50; // ms between rows while dragging past an edge

// Scroll bars and QTextLayout take int: a value past INT_MAX becomes INT_MAX rather than wrapping.
int ToInt(qsizetype value)
{
    return static_cast<int>(std::clamp<qsizetype>(value, INT_MIN, INT_MAX));
}

enum Move {
    NextChar,
    PreviousChar,
    NextWord,
    PreviousWord,
    NextLine,
    PreviousLine,
    StartOfLine,
    EndOfLine,
    StartOfDocument,
    EndOfDocument,
    NextPage,
    PreviousPage
};

/// The keys a read-only text pane moves its cursor by, with Shift or without.
struct Binding
{
    QKeySequence::StandardKey key;
    Move move;
    bool extend;
};
// BindingFor takes the first entry whose standard key matches; extend says whether the anchor
// stays (select) or follows the cursor (move).
constexpr std::array<Binding, 24> Bindings{{
    {QKeySequence::MoveToNextChar, NextChar, false},
    {QKeySequence::MoveToPreviousChar, PreviousChar, false},
    {QKeySequence::MoveToNextWord, NextWord, false},
    {QKeySequence::MoveToPreviousWord, PreviousWord, false},
    {QKeySequence::MoveToNextLine, NextLine, false},
    {QKeySequence::MoveToPreviousLine, PreviousLine, false},
    {QKeySequence::MoveToStartOfLine, StartOfLine, false},
    {QKeySequence::MoveToEndOfLine, EndOfLine, false},
    {QKeySequence::MoveToStartOfDocument, StartOfDocument, false},
    {QKeySequence::MoveToEndOfDocument, EndOfDocument, false},
    {QKeySequence::MoveToNextPage, NextPage, false},
    {QKeySequence::MoveToPreviousPage, PreviousPage, false},
    {QKeySequence::SelectNextChar, NextChar, true},
    {QKeySequence::SelectPreviousChar, PreviousChar, true},
    {QKeySequence::SelectNextWord, NextWord, true},
    {QKeySequence::SelectPreviousWord, PreviousWord, true},
    {QKeySequence::SelectNextLine, NextLine, true},
    {QKeySequence::SelectPreviousLine, PreviousLine, true},
    {QKeySequence::SelectStartOfLine, StartOfLine, true},
    {QKeySequence::SelectEndOfLine, EndOfLine, true},
    {QKeySequence::SelectStartOfDocument, StartOfDocument, true},
    {QKeySequence::SelectEndOfDocument, EndOfDocument, true},
    {QKeySequence::SelectNextPage, NextPage, true},
    {QKeySequence::SelectPreviousPage, PreviousPage, true},
}};

// Null for every key outside the table, which navigate reports as not handled.
const Binding *BindingFor(const QKeyEvent *event)
{
    const auto binding =
        std::find_if(Bindings.begin(), Bindings.end(), [event](const Binding &b) { return event->matches(b.key); });
    return binding == Bindings.end() ? nullptr : &*binding;
}

bool IsCopy(const QKeyEvent *event)
{
    // Ctrl+Insert copies too, but only with Control alone held.
    return event->matches(QKeySequence::Copy)
        || (event->key() == Qt::Key_Insert && event->modifiers() == Qt::ControlModifier);
}

/// Enter as a text pane takes it; with Alt, Ctrl or Meta it is left to shortcuts (Alt+Enter
/// opens a message's details).
bool IsEnter(const QKeyEvent *event)
{
    // Shift is allowed, so Shift+Enter is still taken here.
    return (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && (event->modifiers() & (Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier)) == 0;
}

} // namespace

LineView::LineView(QWidget *parent)
    : QAbstractScrollArea(parent)
    , m_dragTimer(new QTimer(this))
{
    // A function-local static runs its initialiser once, so the factory is installed once however
    // many views are made.
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(LineViewAccessible::create);
        return true;
    }();
    Q_UNUSED(accessibleInstalled);

    setFocusPolicy(Qt::StrongFocus);
    // Bars always shown keep the viewport's size, and so rowsOnScreen, fixed when the ranges
    // change.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    m_dragTimer->setInterval(DragScrollInterval);
    connect(m_dragTimer, &QTimer::timeout, this, &LineView::dragScroll);
    // Ranges for no source, zero rows, until setSource.
    updateScrollBars();
}

void LineView::setSource(const LineViewSource *source)
{
    // The view only reads through this pointer and does not delete it.
    m_source = source;
    reset();
}

qsizetype LineView::rows() const
{
    return m_source ? m_source->rowCount() : 0;
}

QString LineView::textOf(qsizetype row) const
{
    // An empty string for a missing source or a row out of range, so callers may pass stale or
    // clamped rows.
    return m_source && row >= 0 && row < m_source->rowCount() ? m_source->rowText(row) : QString();
}

int LineView::rowHeight() const
{
    // At least 1, so the divisions by it elsewhere never divide by zero.
    return std::max(1, fontMetrics().lineSpacing());
}

qreal LineView::charWidth() const
{
    // The width of "0" times widestRow's length estimates the widest row; wider characters can go
    // past it, which m_grownWidth records.
    return QFontMetricsF(font()).horizontalAdvance(QLatin1Char('0'));
}

qreal LineView::textLeft() const
{
    // The viewport x of column 0: the margin, less the horizontal scroll.
    return Margin - horizontalScrollBar()->value();
}

// One unwrapped line at the origin, so lineAt(0) elsewhere is the whole row.
void LineView::layOut(QTextLayout &layout) const
{
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.setFont(font());
    layout.setCacheEnabled(true);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid())
        line.setPosition(QPointF(0, 0));
    layout.endLayout();
}

qreal LineView::columnX(qsizetype row, qsizetype column) const
{
    QTextLayout layout(textOf(row));
    layOut(layout);
    // Measured from the start of the text, without the margin or scrolling.
    return layout.lineAt(0).cursorToX(ToInt(column));
}

int LineView::rowsOnScreen() const
{
    // At least one row, even when the viewport is shorter than a row.
    return std::max(1, viewport()->height() / rowHeight());
}

qsizetype LineView::topRow() const
{
    // The single step is one row, so the value is the top row's number.
    return verticalScrollBar()->value();
}

bool LineView::atEnd() const
{
    // With fewer rows than fit, the maximum is 0 and the view is always at the end.
    return verticalScrollBar()->value() >= verticalScrollBar()->maximum();
}

qreal LineView::widestWidth() const
{
    // The estimate from the longest row, or the width a paint or ensureVisible measured, whichever
    // is larger.
    return std::max(m_grownWidth, static_cast<qreal>(m_source ? m_source->widestRow() : 0) * charWidth());
}

// Quiet, because setRange may clamp the value and that is not the user scrolling. Example: 1000
// rows with 40 on screen give range 0..960, page 40; widest 800.3 px, margins 4 and viewport 600
// give a horizontal maximum of ceil(808.3) - 600 = 209.
void LineView::updateScrollBars()
{
    const QScopedValueRollback<bool> quiet(m_quietScroll, true);
    QScrollBar *vertical = verticalScrollBar();
    const int screen = rowsOnScreen();
    vertical->setRange(0, ToInt(std::max<qsizetype>(0, rows() - screen)));
    vertical->setPageStep(screen);
    vertical->setSingleStep(1);

    const qreal widest = widestWidth();
    QScrollBar *horizontal = horizontalScrollBar();
    const int width = viewport()->width();
    horizontal->setRange(0, std::max(0, static_cast<int>(std::ceil(widest + 2 * Margin)) - width));
    horizontal->setPageStep(std::max(1, width));
    horizontal->setSingleStep(std::max(1, static_cast<int>(2 * charWidth())));
}

void LineView::setTop(qsizetype row)
{
    verticalScrollBar()->setValue(ToInt(row));
}

void LineView::rowsChanged(qsizetype removedFront, qsizetype added)
{
    // The new count is read from the source, which must already show the change when this is
    // called.
    Q_UNUSED(added);
    const LinePosition oldCursor = m_cursor;
    const LinePosition oldAnchor = m_anchor;
    const qsizetype top = topRow();
    const qsizetype count = rows();
    // The running total keeps accessibility's row numbers counted from every row ever shown.
    m_removedTotal += removedFront;
    // A place whose row went moves to the start of what remains: a selection is cut to the rows
    // left, and goes when both its ends went.
    const auto shift = [removedFront, count](LinePosition &position) {
        // Removing 10 rows moves row 15 to 5; row 3 went, so the position becomes the start (0,
        // 0); a row past the new end is clamped to the last row.
        position.row -= removedFront;
        if (position.row < 0 || count == 0)
            position = LinePosition{};
        else if (position.row >= count)
            position.row = count - 1;
    };
    shift(m_cursor);
    shift(m_anchor);
    {
        const QScopedValueRollback<bool> quiet(m_quietScroll, true);
        updateScrollBars();
        if (m_following) {
            scrollToEnd();
            horizontalScrollBar()->setValue(0);
        } else {
            // Not following, the same lines stay on screen: top 100 with 30 removed becomes top
            // 70, never below 0.
            setTop(std::max<qsizetype>(0, top - removedFront));
        }
    }
    // The goal x of vertical moves no longer matches the cursor's row.
    m_goalX = -1;
    updateAccessibleText();
    // Positions that only renumbered are the same places in the text: nothing to tell.
    const LinePosition movedCursor{oldCursor.row - removedFront, oldCursor.column};
    const LinePosition movedAnchor{oldAnchor.row - removedFront, oldAnchor.column};
    if (m_cursor != movedCursor || m_anchor != movedAnchor)
        notifyCursor(movedCursor, movedAnchor);
    viewport()->update();
}

void LineView::reset()
{
    // Cursor and anchor both go to the start and the measured width is dropped, since every row
    // may now hold other text.
    const LinePosition oldCursor = m_cursor;
    const LinePosition oldAnchor = m_anchor;
    m_cursor = m_anchor = LinePosition{};
    m_goalX = -1;
    m_grownWidth = 0;
    {
        const QScopedValueRollback<bool> quiet(m_quietScroll, true);
        const qsizetype top = topRow();
        updateScrollBars();
        if (m_following) {
            scrollToEnd();
            horizontalScrollBar()->setValue(0);
        } else {
            // updateScrollBars may have clamped the value to a new range; the old top is put back,
            // clamped again if the range shrank.
            setTop(top);
        }
    }
    // true: every row the accessible text tells of may have changed.
    updateAccessibleText(true);
    notifyCursor(oldCursor, oldAnchor);
    viewport()->update();
}

void LineView::setFollowing(bool following)
{
    // Only stored: it takes effect at the next rowsChanged, reset, resize or font change.
    m_following = following;
}

void LineView::scrollToRow(qsizetype row)
{
    {
        // Quiet: a scroll the code asks for is not reported as userScrolled.
        const QScopedValueRollback<bool> quiet(m_quietScroll, true);
        setTop(row);
    }
    updateAccessibleText();
}

void LineView::scrollToEnd()
{
    {
        const QScopedValueRollback<bool> quiet(m_quietScroll, true);
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    }
    updateAccessibleText();
}

void LineView::ensureVisible(const LinePosition &position)
{
    {
        const QScopedValueRollback<bool> quiet(m_quietScroll, true);
        const qsizetype top = topRow();
        const int screen = rowsOnScreen();
        // The least scroll that brings the row on screen: top 100, 40 rows on screen and row 150
        // give top 111.
        if (position.row < top)
            setTop(position.row);
        else if (position.row >= top + screen)
            setTop(position.row - screen + 1);

        // Wide characters may make the row wider than its length says (and a paint may have
        // found so already): the range grows to it first.
        const qreal textX = columnX(position.row, position.column);
        m_grownWidth = std::max(m_grownWidth, textX);
        updateScrollBars();
        // In the content's pixels, with a margin's room either side of the cursor.
        const qreal x = Margin + textX;
        QScrollBar *horizontal = horizontalScrollBar();
        const int width = viewport()->width();
        // Keeps a margin's room either side of the cursor x, scrolling left or right only as far
        // as that needs.
        if (x - Margin < horizontal->value())
            horizontal->setValue(static_cast<int>(std::floor(x - Margin)));
        else if (x + Margin > horizontal->value() + width)
            horizontal->setValue(static_cast<int>(std::ceil(x + Margin)) - width);
    }
    updateAccessibleText();
}

LinePosition LineView::cursorPosition() const
{
    return m_cursor;
}

void LineView::setCursorPosition(const LinePosition &position)
{
    m_goalX = -1;
    // Not extending, so the anchor comes with the cursor and any selection ends.
    moveCursor(position, false);
}

bool LineView::hasSelection() const
{
    return m_anchor != m_cursor;
}

std::pair<LinePosition, LinePosition> LineView::selection() const
{
    if (!hasSelection())
        return {m_cursor, m_cursor};
    // Ordered start first, by LinePosition's ordering, whichever way the selection was made.
    return {std::min(m_anchor, m_cursor), std::max(m_anchor, m_cursor)};
}

void LineView::select(qsizetype row, qsizetype column, qsizetype length)
{
    const LinePosition oldCursor = m_cursor;
    const LinePosition oldAnchor = m_anchor;
    const qsizetype size = textOf(row).size();
    // Columns are clamped to the row's length; the anchor takes the start and the cursor the end,
    // so the cursor stands after the selected text.
    m_anchor = LinePosition{row, std::clamp<qsizetype>(column, 0, size)};
    m_cursor = LinePosition{row, std::clamp<qsizetype>(column + length, 0, size)};
    m_goalX = -1;
    notifyCursor(oldCursor, oldAnchor);
}

void LineView::selectAll()
{
    const qsizetype count = rows();
    if (count == 0)
        return;
    const LinePosition oldCursor = m_cursor;
    const LinePosition oldAnchor = m_anchor;
    m_anchor = LinePosition{};
    // The anchor at the start and the cursor after the last character of the last row.
    m_cursor = LinePosition{count - 1, textOf(count - 1).size()};
    m_goalX = -1;
    notifyCursor(oldCursor, oldAnchor);
}

void LineView::clearSelection()
{
    const LinePosition oldAnchor = m_anchor;
    // The old cursor passed is the current one, so only the selection counts as moved.
    m_anchor = m_cursor;
    notifyCursor(m_cursor, oldAnchor);
}

// From (2,5) to (4,3): row 2 from column 5, a line break, row 3 whole, a line break, then the
// first 3 characters of row 4.
QString LineView::selectedText() const
{
    if (!hasSelection())
        return QString();
    const auto [from, to] = selection();
    if (from.row == to.row)
        return textOf(from.row).mid(from.column, to.column - from.column);
    QString text = textOf(from.row).mid(from.column);
    for (qsizetype row = from.row + 1; row < to.row; ++row) {
        text += QLatin1Char('\n');
        text += textOf(row);
    }
    text += QLatin1Char('\n');
    text += textOf(to.row).left(to.column);
    return text;
}

void LineView::copy() const
{
    // Without a selection the clipboard keeps what it had.
    if (hasSelection())
        QGuiApplication::clipboard()->setText(selectedText());
}

void LineView::setHighlight(const SearchPattern &pattern)
{
    m_highlight = pattern;
    viewport()->update();
}

void LineView::setColoursOn(bool on)
{
    m_colours = on;
    viewport()->update();
}

QMenu *LineView::createStandardContextMenu(QWidget *parent)
{
    // Owned by the given parent, or by the view when none is given; enabled states are taken now
    // and not updated while the menu is open.
    auto *menu = new QMenu(parent ? parent : this);
    QAction *copyAction = menu->addAction(tr("&Copy"), this, &LineView::copy);
    copyAction->setObjectName(QStringLiteral("edit-copy"));
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(hasSelection());
    menu->addSeparator();
    QAction *selectAllAction = menu->addAction(tr("Select &All"), this, &LineView::selectAll);
    selectAllAction->setObjectName(QStringLiteral("select-all"));
    selectAllAction->setShortcut(QKeySequence::SelectAll);
    selectAllAction->setEnabled(rows() > 0);
    return menu;
}

qsizetype LineView::rowAt(const QPoint &viewportPoint) const
{
    if (viewportPoint.y() < 0)
        return -1;
    // y 45 with rows 15 high is the top row plus 3; below the last row, or above the viewport,
    // gives -1.
    const qsizetype row = topRow() + viewportPoint.y() / rowHeight();
    return row < rows() ? row : -1;
}

LinePosition LineView::positionAt(const QPoint &viewportPoint) const
{
    const qsizetype count = rows();
    if (count == 0)
        return LinePosition{};
    // Above or below the viewport: the edge row, which dragging past it scrolls on from.
    const int y = std::clamp(viewportPoint.y(), 0, std::max(0, viewport()->height() - 1));
    const qsizetype row = std::min(topRow() + y / rowHeight(), count - 1);
    QTextLayout layout(textOf(row));
    layOut(layout);
    // The x is taken relative to where the text starts, margin and horizontal scroll included.
    return LinePosition{row, layout.lineAt(0).xToCursor(viewportPoint.x() - textLeft())};
}

LineView::RowPaint LineView::rowPaint(qsizetype row, const QString &text) const
{
    RowPaint paint;
    paint.pen = palette().color(QPalette::Text);
    if (m_colours && m_source) {
        // The source's colour is used only with colours on; no colour leaves the palette's text
        // colour.
        if (const std::optional<QColor> colour = m_source->rowColour(row))
            paint.pen = *colour;
    }
    if (!m_highlight.isEmpty()) {
        QTextCharFormat match;
        // Dark text on yellow reads on light and dark palettes alike, as in the text pane.
        match.setBackground(QColor(0xff, 0xe0, 0x40));
        match.setForeground(QColor(Qt::black));
        // Each match of the highlight pattern in this row becomes an overlay of dark text on
        // yellow.
        ForEachMatch(m_highlight.expression(), text, [&](qsizetype start, qsizetype length) {
            paint.overlays.append(QTextLayout::FormatRange{ToInt(start), ToInt(length), match});
            return true;
        });
    }
    if (hasSelection()) {
        const auto [from, to] = selection();
        if (row >= from.row && row <= to.row) {
            // Selection (3,4)-(5,2): row 3 from column 4 to its end, row 4 whole, row 5 from 0 to
            // 2.
            const qsizetype start = row == from.row ? from.column : 0;
            const qsizetype end = row == to.row ? to.column : text.size();
            QTextCharFormat selected;
            selected.setBackground(palette().brush(QPalette::Highlight));
            selected.setForeground(palette().brush(QPalette::HighlightedText));
            if (end > start)
                paint.overlays.append(QTextLayout::FormatRange{ToInt(start), ToInt(end - start), selected});
            // Every selected row but the last has its line break selected too.
            paint.selectedPastEnd = row < to.row;
        }
    }
    return paint;
}

void LineView::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event);
    QPainter painter(viewport());
    const qsizetype count = rows();
    const int height = rowHeight();
    const qsizetype top = topRow();
    // One more than fit whole, for the part-shown row at the bottom, and no further than the last
    // row.
    const qsizetype last = std::min(count, top + viewport()->height() / height + 1);
    const qreal left = textLeft();
    const bool caret = hasFocus() && m_caretOn;
    const qreal ascent = QFontMetricsF(font()).ascent();
    qreal widest = 0;
    for (qsizetype row = top; row < last; ++row) {
        // The source is used without a check: with no source rows() is 0 and this loop does not
        // run.
        const QString text = m_source->rowText(row);
        QTextLayout layout(text);
        layOut(layout);
        const RowPaint paint = rowPaint(row, text);
        const QTextLine line = layout.lineAt(0);
        // A fallback font (CJK, emoji) may rise higher than the view's: every row keeps the
        // view's baseline, so that rows stay evenly spaced.
        const QPointF origin(left, static_cast<qreal>((row - top) * height) + ascent - line.ascent());
        painter.setPen(paint.pen);
        layout.draw(&painter, origin, paint.overlays);
        if (paint.selectedPastEnd) {
            // The line break is selected too: a space's width of highlight, as a text pane shows it.
            painter.fillRect(QRectF(origin.x() + line.naturalTextWidth(), static_cast<qreal>((row - top) * height),
                                    charWidth(), height),
                             palette().brush(QPalette::Highlight));
        }
        if (caret && row == m_cursor.row) {
            painter.setPen(palette().color(QPalette::Text));
            // The caret is drawn in the text colour, whatever colour the row's severity gave it,
            // one pixel wide.
            layout.drawCursor(&painter, origin, ToInt(m_cursor.column), 1);
        }
        widest = std::max(widest, line.naturalTextWidth());
    }
    if (widest > widestWidth()) {
        // Wide characters made a row wider than its length says: the scroll bar grows to it.
        m_grownWidth = widest;
        // Deferred to the event loop, so the ranges change after this paint rather than during it.
        QTimer::singleShot(0, this, &LineView::updateScrollBars);
    }
}

void LineView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    {
        const QScopedValueRollback<bool> quiet(m_quietScroll, true);
        // A resize changes the rows on screen and the viewport width, which both ranges depend on.
        updateScrollBars();
        if (m_following)
            scrollToEnd();
    }
    updateAccessibleText();
}

void LineView::scrollContentsBy(int dx, int dy)
{
    Q_UNUSED(dx);
    Q_UNUSED(dy);
    // Rows are drawn from the scroll value at paint time, so the whole viewport is repainted
    // rather than its pixels moved.
    viewport()->update();
    if (!m_quietScroll) {
        updateAccessibleText();
        Q_EMIT userScrolled();
    }
}

// The position is clamped into the rows and the row's length; with no rows the cursor goes to (0,
// 0).
void LineView::moveCursor(const LinePosition &position, bool extend, bool show)
{
    const LinePosition oldCursor = m_cursor;
    const LinePosition oldAnchor = m_anchor;
    const qsizetype count = rows();
    LinePosition place;
    if (count > 0) {
        place.row = std::clamp<qsizetype>(position.row, 0, count - 1);
        place.column = std::clamp<qsizetype>(position.column, 0, textOf(place.row).size());
    }
    m_cursor = place;
    if (!extend)
        m_anchor = place;
    // Scrolled first, so that accessibility tools hear of the rows before the cursor among them.
    if (show)
        ensureVisible(m_cursor);
    notifyCursor(oldCursor, oldAnchor);
}

// Sends nothing when neither the cursor nor the selection's span changed. minmax compares the
// spans in either direction: a selection from (3,0) to (3,5) made left to right or right to left
// is the same one.
void LineView::notifyCursor(const LinePosition &oldCursor, const LinePosition &oldAnchor)
{
    const bool hadSelection = oldCursor != oldAnchor;
    const bool selectionMoved =
        (hadSelection || hasSelection()) && (std::minmax(oldCursor, oldAnchor) != std::minmax(m_cursor, m_anchor));
    if (m_cursor == oldCursor && !selectionMoved)
        return;
    // After any move the caret is shown solid and the blink starts over.
    restartBlink();
    viewport()->update();
    if (LineViewAccessible::listening())
        LineViewAccessible::tellCursor(this, m_cursor != oldCursor, selectionMoved);
    if (m_cursor != oldCursor)
        Q_EMIT cursorPositionChanged();
    if (selectionMoved)
        Q_EMIT selectionChanged();
}

// False only for keys outside the table; with no rows a bound key is still taken, so it does not
// go on to the window.
bool LineView::navigate(QKeyEvent *event)
{
    const Binding *binding = BindingFor(event);
    if (!binding)
        return false;
    const qsizetype count = rows();
    if (count == 0)
        return true;

    const QString text = textOf(m_cursor.row);
    QTextLayout layout(text);
    layOut(layout);
    // Clamped, so a cursor left past a row's end still gives a valid column.
    const int column = ToInt(std::min(m_cursor.column, text.size()));
    LinePosition to = m_cursor;
    bool vertical = false;
    const auto rowEnd = [this](qsizetype row) { return LinePosition{row, textOf(row).size()}; };
    switch (binding->move) {
    case NextChar:
    case NextWord:
        // At the end of a row the cursor goes to the start of the next; on the last row it stays.
        if (column < text.size())
            to.column = layout.nextCursorPosition(
                column, binding->move == NextWord ? QTextLayout::SkipWords : QTextLayout::SkipCharacters);
        else if (m_cursor.row + 1 < count)
            to = LinePosition{m_cursor.row + 1, 0};
        break;
    case PreviousChar:
    case PreviousWord:
        if (column > 0)
            to.column = layout.previousCursorPosition(
                column, binding->move == PreviousWord ? QTextLayout::SkipWords : QTextLayout::SkipCharacters);
        else if (m_cursor.row > 0)
            to = rowEnd(m_cursor.row - 1);
        break;
    // Vertical moves keep m_goalX, the x where they began: down from x 120 onto a short row lands
    // at its end, and down again comes back near x 120.
    case NextLine:
        to.row = m_cursor.row + 1;
        vertical = true;
        break;
    case PreviousLine:
        to.row = m_cursor.row - 1;
        vertical = true;
        break;
    case StartOfLine:
        to.column = 0;
        break;
    case EndOfLine:
        to.column = text.size();
        break;
    case StartOfDocument:
        to = LinePosition{};
        break;
    case EndOfDocument:
        to = rowEnd(count - 1);
        break;
    case NextPage:
    case PreviousPage: {
        // The view moves by a page and the cursor with it, as in a text pane.
        const qsizetype page = binding->move == NextPage ? rowsOnScreen() : -rowsOnScreen();
        // The scroll bar clamps the new top; the cursor moves by the same page and is clamped
        // below.
        setTop(topRow() + page);
        to.row = m_cursor.row + page;
        vertical = true;
        break;
    }
    }
    if (vertical) {
        if (m_goalX < 0)
            m_goalX = layout.lineAt(0).cursorToX(column);
        if (to.row < 0) {
            to = LinePosition{};
        } else if (to.row >= count) {
            to = rowEnd(count - 1);
        } else {
            QTextLayout target(textOf(to.row));
            layOut(target);
            to.column = target.lineAt(0).xToCursor(m_goalX);
        }
        // The goal is put back after moveCursor, so the next vertical key aims at the same x.
        const qreal goal = m_goalX;
        moveCursor(to, binding->extend, true);
        m_goalX = goal;
    } else {
        m_goalX = -1;
        moveCursor(to, binding->extend, true);
    }
    return true;
}

bool LineView::event(QEvent *event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        // The keys the view takes are its own, whatever shortcuts the window has for them.
        const auto *key = static_cast<QKeyEvent *>(event);
        if (IsCopy(key) || key->matches(QKeySequence::SelectAll) || IsEnter(key) || BindingFor(key)) {
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

void LineView::keyPressEvent(QKeyEvent *event)
{
    // The starting values, so that a key's own quiet scrolling is reported once afterwards as
    // userScrolled.
    const int top = verticalScrollBar()->value();
    const int left = horizontalScrollBar()->value();
    bool handled = true;
    {
        const QScopedValueRollback<bool> quiet(m_quietScroll, true);
        if (IsCopy(event))
            copy();
        else if (event->matches(QKeySequence::SelectAll))
            selectAll();
        else if (IsEnter(event))
            ; // taken, so that a dialog's default button does not fire
        else
            handled = navigate(event);
    }
    if (!handled) {
        // Left unaccepted for the parent to take.
        event->ignore();
        return;
    }
    event->accept();
    if (verticalScrollBar()->value() != top || horizontalScrollBar()->value() != left) {
        updateAccessibleText();
        Q_EMIT userScrolled();
    }
}

void LineView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    m_goalX = -1;
    m_dragging = true;
    m_dragPoint = event->position().toPoint();
    // Shift with the press keeps the anchor, so the selection grows from it.
    moveCursor(positionAt(m_dragPoint), event->modifiers() & Qt::ShiftModifier);
    event->accept();
}

void LineView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragging || !(event->buttons() & Qt::LeftButton)) {
        event->ignore();
        return;
    }
    m_dragPoint = event->position().toPoint();
    moveCursor(positionAt(m_dragPoint), true);
    // Past the top or bottom edge the timer scrolls on; back inside, it stops.
    const bool outside = m_dragPoint.y() < 0 || m_dragPoint.y() >= viewport()->height();
    if (outside && !m_dragTimer->isActive())
        m_dragTimer->start();
    else if (!outside)
        m_dragTimer->stop();
    event->accept();
}

void LineView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_dragging) {
        event->ignore();
        return;
    }
    m_dragging = false;
    m_dragTimer->stop();
    QClipboard *clipboard = QGuiApplication::clipboard();
    // Where the platform has a selection clipboard, the selected text goes there on release.
    if (hasSelection() && clipboard->supportsSelection())
        clipboard->setText(selectedText(), QClipboard::Selection);
    event->accept();
}

void LineView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // Taken whole: no word selection, and no press either (the first click placed the cursor).
    if (event->button() == Qt::LeftButton) {
        // -1 below the last row, so no signal for a click past the text.
        const qsizetype row = rowAt(event->position().toPoint());
        if (row >= 0)
            Q_EMIT rowDoubleClicked(row);
    }
    event->accept();
}

void LineView::dragScroll()
{
    if (!m_dragging) {
        m_dragTimer->stop();
        return;
    }
    const int top = verticalScrollBar()->value();
    {
        const QScopedValueRollback<bool> quiet(m_quietScroll, true);
        // A row per tick, a few more the further the pointer is past the edge.
        const int height = viewport()->height();
        // Pixels past the edge: viewport 400 high and pointer at 430 give 31, and with rows 15
        // high a step of 1 + 31 / 30 = 2 rows; 10 px above gives a step of -1.
        const int past = m_dragPoint.y() < 0 ? m_dragPoint.y() : m_dragPoint.y() - height + 1;
        const int step = (past < 0 ? -1 : 1) * (1 + std::abs(past) / (2 * rowHeight()));
        setTop(topRow() + step);
        updateAccessibleText();
        // The cursor goes to the top row or the last whole row, at the pointer's x.
        const QPoint edge(m_dragPoint.x(), past < 0 ? 0 : (rowsOnScreen() - 1) * rowHeight());
        moveCursor(positionAt(edge), true);
    }
    if (verticalScrollBar()->value() != top)
        Q_EMIT userScrolled();
}

void LineView::focusInEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusInEvent(event);
    restartBlink();
    viewport()->update();
}

void LineView::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    m_blink.stop();
    viewport()->update();
}

void LineView::restartBlink()
{
    m_caretOn = true;
    // The flash time is a whole on-off cycle, so the caret changes every half; 0 means no blinking
    // and a caret that stays on.
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    if (hasFocus() && flash > 0)
        m_blink.start(flash / 2, this);
    else
        m_blink.stop();
}

void LineView::timerEvent(QTimerEvent *event)
{
    // Only the blink timer is handled here; other timers go to the base class.
    if (event->timerId() == m_blink.timerId()) {
        m_caretOn = !m_caretOn;
        viewport()->update();
        return;
    }
    QAbstractScrollArea::timerEvent(event);
}

void LineView::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // The width found for the old font does not hold for the new one.
        m_grownWidth = 0;
        const QScopedValueRollback<bool> quiet(m_quietScroll, true);
        updateScrollBars();
        if (m_following)
            scrollToEnd();
    }
    if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange)
        viewport()->update();
}

void LineView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu *menu = createStandardContextMenu(this);
    // Deleted when closed; popup returns at once.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

LineView::AccessibleWindow LineView::accessibleWindow() const
{
    AccessibleWindow window;
    const qsizetype count = rows();
    const qsizetype screen = rowsOnScreen() + 1;
    // A screenful either side of the screen: reading on past it scrolls the window along.
    window.firstRow = std::max<qsizetype>(0, topRow() - screen);
    const qsizetype end = std::min(count, topRow() + 2 * screen);
    for (qsizetype row = window.firstRow; row < end; ++row)
        window.rows.append(m_source->rowText(row));
    return window;
}

void LineView::updateAccessibleText(bool everyRowChanged)
{
    // With no accessibility client the last told window is dropped, so the next one starts fresh.
    if (!LineViewAccessible::listening()) {
        m_toldWindow.reset();
        return;
    }
    AccessibleWindow now = accessibleWindow();
    // Row numbers are made absolute with the running total of removed rows, so a row keeps its
    // number as older rows go.
    now.firstRow += m_removedTotal;
    if (m_toldWindow)
        LineViewAccessible::tellWindowChanged(this, *m_toldWindow, now, everyRowChanged);
    m_toldWindow = std::move(now);
}

} // namespace Norvale
