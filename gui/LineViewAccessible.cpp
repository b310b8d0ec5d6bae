/*
 * Presents a LineView to accessibility tools as read-only text: the rows of the view's accessible
 * window, joined with newlines. OffsetOf and PositionOf convert between offsets in that string and
 * absolute row and column positions. Every query fetches the window again, so an offset is only
 * valid against the window as it is at that moment. The static tellWindowChanged and tellCursor
 * turn view changes into Qt text events. Those events go through Send, either to the sink stored
 * in EventSink or to QAccessible::updateAccessibility.
 */
#include "gui/LineViewAccessible.h"

#include <QScrollBar>
#include <QTextLayout>

#include <algorithm>

namespace Norvale {

namespace {

// Shared by Send and listening(), so a sink that has been set counts as a listener even when no
// platform accessibility client is active.
QAccessible::UpdateHandler EventSink = nullptr;

void Send(QAccessibleEvent *event)
{
    if (EventSink)
        EventSink(event);
    else
        QAccessible::updateAccessibility(event);
}

// No trailing newline: rows "ab" and "c" give "ab\nc", four characters. Every offset in this file
// counts in this string.
QString Joined(const QStringList &rows)
{
    return rows.join(QLatin1Char('\n'));
}

/// The offset where row starts in window, or where the row after the window would.
qsizetype RowStart(const QStringList &rows, qsizetype index)
{
    // Each earlier row adds its length plus one for its newline, so rows "ab","c" give 3 for index
    // 1. Index rows.size() gives the joined length plus one, and larger indexes stop there.
    qsizetype offset = 0;
    for (qsizetype i = 0; i < index && i < rows.size(); ++i)
        offset += rows[i].size() + 1;
    return offset;
}

/// The offset of position in the window, clamped to it; inside tells whether it was in it.
int OffsetOf(const QStringList &rows, qsizetype firstRow, const LinePosition &position, bool *inside = nullptr)
{
    // position.row is absolute, so it is made relative to the window's first row.
    const qsizetype index = position.row - firstRow;
    if (inside)
        *inside = index >= 0 && index < rows.size();
    // Rows above the window map to 0 and rows below it map to the end, so a caret or selection end
    // outside the window still gets an offset; inside tells the caller which case applied.
    if (rows.isEmpty() || index < 0)
        return 0;
    if (index >= rows.size())
        return static_cast<int>(Joined(rows).size());
    // Columns past the row's end clamp to it: rows "ab","c" with firstRow 10 and position {11, 5}
    // give 3 + 1 = 4.
    return static_cast<int>(RowStart(rows, index) + std::clamp<qsizetype>(position.column, 0, rows[index].size()));
}

// Walks the rows, taking off each row's length plus its newline; an offset equal to a row's length
// lands at that row's end. With rows "ab","c" and firstRow 10, offset 2 gives {10, 2} and offset 3
// gives {11, 0}. Negative offsets count as 0.
LinePosition PositionOf(const QStringList &rows, qsizetype firstRow, int offset)
{
    qsizetype left = std::max(0, offset);
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (left <= rows[i].size())
            return LinePosition{firstRow + i, left};
        left -= rows[i].size() + 1;
    }
    // Offsets past the text clamp to the last row's end; an empty window yields its first row at
    // column 0.
    if (rows.isEmpty())
        return LinePosition{firstRow, 0};
    return LinePosition{firstRow + rows.size() - 1, rows.last().size()};
}

template <typename Event>
void Tell(LineView *view, qsizetype position, const QString &text)
{
    Event event(view, static_cast<int>(position), text);
    Send(&event);
}

/// One event for the change from before to after: what lies between their common ends.
void TellDifference(LineView *view, const QString &before, const QString &after)
{
    // Common prefix first, then a common suffix capped at shorter - prefix so the two never
    // overlap. Before "abcd" and after "abXd" give prefix 2, suffix 1, removed "c", inserted "X":
    // one update event at 2.
    const qsizetype shorter = std::min(before.size(), after.size());
    qsizetype prefix = 0;
    while (prefix < shorter && before[prefix] == after[prefix])
        ++prefix;
    qsizetype suffix = 0;
    while (suffix < shorter - prefix && before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
        ++suffix;
    const QString removed = before.mid(prefix, before.size() - prefix - suffix);
    const QString inserted = after.mid(prefix, after.size() - prefix - suffix);
    const int position = static_cast<int>(prefix);
    // Equal strings send no event.
    if (removed.isEmpty() && inserted.isEmpty())
        return;
    if (removed.isEmpty()) {
        QAccessibleTextInsertEvent event(view, position, inserted);
        Send(&event);
    } else if (inserted.isEmpty()) {
        QAccessibleTextRemoveEvent event(view, position, removed);
        Send(&event);
    } else {
        QAccessibleTextUpdateEvent event(view, position, removed, inserted);
        Send(&event);
    }
}

} // namespace

LineViewAccessible::LineViewAccessible(LineView *view)
    : QAccessibleWidget(view, QAccessible::EditableText)
{ }

// Answers only when className is exactly LineView's class name and the object casts to LineView;
// otherwise null.
QAccessibleInterface *LineViewAccessible::create(const QString &className, QObject *object)
{
    if (className != QLatin1String(LineView::staticMetaObject.className()))
        return nullptr;
    auto *view = qobject_cast<LineView *>(object);
    return view ? new LineViewAccessible(view) : nullptr;
}

// Callers can test this before building windows for events that would reach no one.
bool LineViewAccessible::listening()
{
    return EventSink || QAccessible::isActive();
}

void LineViewAccessible::setEventSink(QAccessible::UpdateHandler sink)
{
    EventSink = sink;
}

LineView *LineViewAccessible::view() const
{
    return static_cast<LineView *>(widget());
}

void LineViewAccessible::tellWindowChanged(LineView *view, const LineView::AccessibleWindow &told,
                                           const LineView::AccessibleWindow &now, bool everyRowChanged)
{
    // Window ends are exclusive absolute rows.
    const qsizetype toldEnd = told.firstRow + told.rows.size();
    const qsizetype nowEnd = now.firstRow + now.rows.size();
    // With no shared row, or with every row changed, the two joined texts are diffed into one
    // event.
    if (everyRowChanged || now.firstRow >= toldEnd || told.firstRow >= nowEnd) {
        TellDifference(view, Joined(told.rows), Joined(now.rows));
        return;
    }
    // The rows both windows hold are the same text: whole rows go and come at the ends, so that
    // scrolling by a row tells of that row going and another coming rather than of every row.
    const auto rowsOf = [](const LineView::AccessibleWindow &window, qsizetype from, qsizetype to) {
        // Maps absolute rows from..to-1 to indexes in window; both ends must lie inside that
        // window.
        return Joined(window.rows.mid(from - window.firstRow, to - from));
    };
    // The top is told first, so the bottom event's offset is measured in the text as it stands
    // after the top change. Told rows 10..14 and now 12..16 give: remove rows 10 and 11 plus a
    // newline at 0, then insert "\n" plus rows 15 and 16 at the length of rows 12..14 joined.
    if (now.firstRow > told.firstRow)
        Tell<QAccessibleTextRemoveEvent>(view, 0, rowsOf(told, told.firstRow, now.firstRow) + QLatin1Char('\n'));
    else if (now.firstRow < told.firstRow)
        Tell<QAccessibleTextInsertEvent>(view, 0, rowsOf(now, now.firstRow, told.firstRow) + QLatin1Char('\n'));
    // From here the text is the rows from now's first to told's end.
    if (nowEnd < toldEnd)
        Tell<QAccessibleTextRemoveEvent>(view, rowsOf(now, now.firstRow, nowEnd).size(),
                                         QLatin1Char('\n') + rowsOf(told, nowEnd, toldEnd));
    else if (nowEnd > toldEnd)
        Tell<QAccessibleTextInsertEvent>(view, rowsOf(now, now.firstRow, toldEnd).size(),
                                         QLatin1Char('\n') + rowsOf(now, toldEnd, nowEnd));
}

void LineViewAccessible::tellCursor(LineView *view, bool cursorMoved, bool selectionChanged)
{
    const LineView::AccessibleWindow window = view->accessibleWindow();
    bool inside = false;
    const int caret = OffsetOf(window.rows, window.firstRow, view->cursorPosition(), &inside);
    // Selection ends outside the window clamp to its edges; the caret is sent as -1 when it lies
    // outside.
    if (selectionChanged) {
        const auto [from, to] = view->selection();
        QAccessibleTextSelectionEvent event(view, OffsetOf(window.rows, window.firstRow, from),
                                            OffsetOf(window.rows, window.firstRow, to));
        event.setCursorPosition(inside ? caret : -1);
        Send(&event);
    }
    // An out-of-window caret has no offset, so no cursor event is sent for it.
    if (cursorMoved && inside) {
        QAccessibleTextCursorEvent event(view, caret);
        Send(&event);
    }
}

// Read-only, multi-line and selectable whatever the widget itself reports.
QAccessible::State LineViewAccessible::state() const
{
    QAccessible::State state = QAccessibleWidget::state();
    state.readOnly = true;
    state.editable = false;
    state.multiLine = true;
    state.selectableText = true;
    return state;
}

void *LineViewAccessible::interface_cast(QAccessible::InterfaceType type)
{
    // The text interface is this object itself, through its second base.
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    return QAccessibleWidget::interface_cast(type);
}

void LineViewAccessible::selection(int selectionIndex, int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = 0;
    // Only selection 0 exists; with none, both ends stay 0.
    if (selectionIndex != 0 || !view()->hasSelection())
        return;
    const LineView::AccessibleWindow window = view()->accessibleWindow();
    const auto [from, to] = view()->selection();
    *startOffset = OffsetOf(window.rows, window.firstRow, from);
    *endOffset = OffsetOf(window.rows, window.firstRow, to);
}

int LineViewAccessible::selectionCount() const
{
    int start = 0;
    int end = 0;
    selection(0, &start, &end);
    // A selection lying wholly above or below the window clamps to an empty range and counts as
    // none.
    return end > start ? 1 : 0;
}

void LineViewAccessible::addSelection(int startOffset, int endOffset)
{
    // There is at most one selection, so adding one replaces it.
    setSelection(0, startOffset, endOffset);
}

void LineViewAccessible::removeSelection(int selectionIndex)
{
    if (selectionIndex == 0)
        view()->clearSelection();
}

void LineViewAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    if (selectionIndex != 0)
        return;
    const LineView::AccessibleWindow window = view()->accessibleWindow();
    // Start first with false, then end with true; this order leaves the cursor at endOffset.
    view()->moveCursor(PositionOf(window.rows, window.firstRow, startOffset), false);
    view()->moveCursor(PositionOf(window.rows, window.firstRow, endOffset), true);
}

int LineViewAccessible::cursorPosition() const
{
    const LineView::AccessibleWindow window = view()->accessibleWindow();
    bool inside = false;
    const int caret = OffsetOf(window.rows, window.firstRow, view()->cursorPosition(), &inside);
    // -1 when the caret's row is outside the window.
    return inside ? caret : -1;
}

void LineViewAccessible::setCursorPosition(int position)
{
    const LineView::AccessibleWindow window = view()->accessibleWindow();
    view()->moveCursor(PositionOf(window.rows, window.firstRow, position), false, true);
}

QString LineViewAccessible::text(int startOffset, int endOffset) const
{
    const QString text = Joined(view()->accessibleWindow().rows);
    // A negative or too large end means the end of the text, and the start clamps into 0..end. For
    // 10 characters, text(4, -1) gives characters 4 to 9 and text(12, 3) gives an empty string.
    if (endOffset < 0 || endOffset > text.size())
        endOffset = static_cast<int>(text.size());
    startOffset = std::clamp(startOffset, 0, endOffset);
    return text.mid(startOffset, endOffset - startOffset);
}

int LineViewAccessible::characterCount() const
{
    // Includes the newline between each pair of rows.
    return static_cast<int>(Joined(view()->accessibleWindow().rows).size());
}

QRect LineViewAccessible::characterRect(int offset) const
{
    const LineView::AccessibleWindow window = view()->accessibleWindow();
    // PositionOf gives a row even for an empty window, so the emptiness check must come before
    // indexing rows.
    const LinePosition position = PositionOf(window.rows, window.firstRow, offset);
    if (window.rows.isEmpty())
        return QRect();
    // Lays out only the row holding the offset; only the layout's first line is used.
    QTextLayout layout(window.rows[position.row - window.firstRow]);
    view()->layOut(layout);
    const QTextLine line = layout.lineAt(0);
    const int column = static_cast<int>(position.column);
    const qreal x = view()->textLeft() + line.cursorToX(column);
    const qreal next = view()->textLeft() + line.cursorToX(layout.nextCursorPosition(column));
    const int height = view()->rowHeight();
    // y counts rows from the view's top row. Width runs to the next cursor position, at least 1
    // pixel, since at a row's end that position is the same column.
    const QRect rect(static_cast<int>(x), static_cast<int>((position.row - view()->topRow()) * height),
                     std::max(1, static_cast<int>(next - x)), height);
    // Tools expect screen coordinates, so the rect is mapped from the viewport.
    return QRect(view()->viewport()->mapToGlobal(rect.topLeft()), rect.size());
}

int LineViewAccessible::offsetAtPoint(const QPoint &point) const
{
    const QPoint local = view()->viewport()->mapFromGlobal(point);
    // Points outside the viewport, and positions on rows outside the window, have no offset: -1.
    if (!view()->viewport()->rect().contains(local))
        return -1;
    const LineView::AccessibleWindow window = view()->accessibleWindow();
    bool inside = false;
    const int offset = OffsetOf(window.rows, window.firstRow, view()->positionAt(local), &inside);
    return inside ? offset : -1;
}

void LineViewAccessible::scrollToSubstring(int startIndex, int endIndex)
{
    const LineView::AccessibleWindow window = view()->accessibleWindow();
    // End first and start last, so the last request made is the one for the start.
    view()->ensureVisible(PositionOf(window.rows, window.firstRow, endIndex));
    view()->ensureVisible(PositionOf(window.rows, window.firstRow, startIndex));
}

QString LineViewAccessible::attributes(int offset, int *startOffset, int *endOffset) const
{
    // One run without attributes of its own: colours and highlights are not told.
    Q_UNUSED(offset);
    *startOffset = 0;
    *endOffset = characterCount();
    // The whole text as one run with an empty attribute string.
    return QString();
}

} // namespace Norvale
