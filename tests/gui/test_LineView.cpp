/*
 * Checks LineView, a scrolling read-only view that asks a LineViewSource for the text of rows only
 * when it needs them. TestSource backs each case, with rows from a list or numbered on the fly. It
 * records which rows were read and how often, so tests can bound the work of a paint. Each test
 * changes the source first and then tells the view through rowsChanged or reset, because the view
 * reads the source when it is told. The fixtures turn screen rows and columns into viewport points
 * and send real key, mouse and wheel events. Parameterised suites cover the keys and
 * front-trimming; another fixture captures accessibility events through a sink.
 */
#include "gui/LineView.h"

#include "gui/LineViewAccessible.h"
#include "gui/MessagePane.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QAccessibleTextInterface>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

using Norvale::LinePosition;
using Norvale::LineView;
using Norvale::LineViewSource;
using Norvale::SearchPattern;

namespace Norvale {
// Positions print as (row, column) when an expectation fails.
void PrintTo(const LinePosition &position, std::ostream *out)
{
    *out << '(' << position.row << ", " << position.column << ')';
}
} // namespace Norvale

namespace {

/// Rows kept in a list, or made up from their number ("row N") when there are too many to keep;
/// it remembers which rows the view asked for.
class TestSource final : public LineViewSource
{
public:
    // List mode: m_numbered stays -1, so rowCount, rowText and widestRow all work from m_rows.
    explicit TestSource(QStringList rows = {})
        : m_rows(std::move(rows))
    { }

    // Numbered mode holds no strings at all, so a million rows cost nothing. rowText builds "row
    // N" from the index plus removed, so after change() drops rows from the front, each surviving
    // row keeps its old text under a smaller index, as a real model's rows would.
    static TestSource numbered(qsizetype count)
    {
        TestSource source;
        source.m_numbered = count;
        return source;
    }

    // Any m_numbered of zero or more selects numbered mode, so numbered(0) is an empty numbered
    // source rather than an empty list.
    qsizetype rowCount() const override { return m_numbered >= 0 ? m_numbered : m_rows.size(); }
    QString rowText(qsizetype row) const override
    {
        // asked and calls are mutable so that this const override can record reads; tests clear
        // them just before a repaint and then bound what was read.
        asked.insert(row);
        ++calls;
        // Example: after change(1000, ...) on a numbered source, removed is 1000, so row 0 reads
        // "row 1000".
        return m_numbered >= 0 ? QStringLiteral("row %1").arg(row + removed) : m_rows.at(row);
    }
    std::optional<QColor> rowColour(qsizetype row) const override
    {
        // A row missing from the map yields nullopt, meaning it has no colour of its own; the
        // colour test shows the view then paints it in the palette's text colour.
        const auto it = colours.find(row);
        return it == colours.end() ? std::nullopt : std::optional<QColor>(it->second);
    }
    qsizetype widestRow() const override
    {
        // Numbered mode reports a fixed width in characters instead of walking a million generated
        // rows.
        if (m_numbered >= 0)
            return 12;
        // Widths are counted in UTF-16 units, not pixels; an empty list gives 0.
        qsizetype widest = 0;
        for (const QString &row : m_rows)
            widest = std::max(widest, row.size());
        return widest;
    }

    /// Drops the first rows and appends more, as the model behind the view does.
    void change(qsizetype removeFront, const QStringList &add)
    {
        // In numbered mode only the size of add matters: the count grows by the rows added minus
        // the rows dropped, and removed shifts the numbering.
        if (m_numbered >= 0) {
            removed += removeFront;
            m_numbered += add.size() - removeFront;
            return;
        }
        // In list mode the first removeFront rows go and the given rows are appended, so the
        // indices of every kept row fall by removeFront.
        m_rows.remove(0, removeFront);
        m_rows += add;
    }
    // replace swaps the whole list with no description of what changed, so each test follows it
    // with view.reset() rather than rowsChanged.
    void replace(QStringList rows) { m_rows = std::move(rows); }

    // Colours per row index, read by rowColour.
    std::map<qsizetype, QColor> colours;
    // Every row index read through rowText since the last clear.
    mutable std::set<qsizetype> asked;
    // The number of rowText calls, repeats included, since the last reset to zero.
    mutable qsizetype calls = 0;
    // Rows dropped from the front in numbered mode, added to the index to name each row.
    qsizetype removed = 0;

private:
    QStringList m_rows;
    // -1 marks list mode; any other value is the row count of numbered mode.
    qsizetype m_numbered = -1;
};

QStringList Rows(int count, const QString &prefix = QStringLiteral("line"))
{
    QStringList rows;
    for (int i = 0; i < count; ++i)
        rows.append(QStringLiteral("%1 %2").arg(prefix).arg(i));
    return rows;
}

// A view some ten rows high in a fixed-pitch font, as the message pane is.
class LineViewTest : public ::testing::Test
{
protected:
    // The font size and the 400 by 200 size set how many rows fit; tests read rowsOnScreen instead
    // of assuming a count.
    void SetUp() override
    {
        view.setFont(Norvale::MessagePane::Font(12));
        view.resize(400, 200);
    }

    // The source is set before showing so the first paint has rows. Focus is set last so that key
    // clicks reach the view. The ASSERT returns only from this helper, not from the test.
    void show(const LineViewSource *source)
    {
        view.setSource(source);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        view.setFocus();
    }

    // Pixels per row; pointAt uses half of it to reach the middle of a row.
    int rowHeight() const { return view.fontMetrics().lineSpacing(); }
    // The advance of one digit. It holds for every Latin-1 character only because the font has a
    // fixed pitch; wide characters need a QTextLayout, as later tests use.
    qreal charWidth() const { return QFontMetricsF(view.font()).horizontalAdvance(QLatin1Char('0')); }
    /// The viewport point just right of the boundary before column of the row on screen at screenRow.
    QPoint pointAt(int screenRow, int column) const
    {
        // Four pixels of left margin, one more to land just right of the column boundary, minus
        // the horizontal scroll. Example: column 3 with a width of 7.2 gives 4 + 21.6 + 1 = 26.6,
        // so x = 26 when not scrolled; y is the middle of the row.
        return QPoint(static_cast<int>(4 + column * charWidth() + 1) - view.horizontalScrollBar()->value(),
                      screenRow * rowHeight() + rowHeight() / 2);
    }

    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // keyClick sends a press and a release to the view, which must have focus for the view to
        // act on it.
        QTest::keyClick(&view, static_cast<Qt::Key>(key), modifiers);
    }
    void mouse(QEvent::Type type, const QPoint &point, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // Press and move hold the left button and release holds none; only press and release name
        // a button, as Qt reports moves.
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        // The event goes straight to the viewport, synchronously, so its effect can be checked on
        // the next line.
        QMouseEvent event(type, point, view.viewport()->mapToGlobal(point), button, held, modifiers);
        QApplication::sendEvent(view.viewport(), &event);
    }

    /// What a double click sends: the second press comes as the double click.
    void doubleClick(const QPoint &point)
    {
        // Qt delivers the second press of a double click as MouseButtonDblClick, so this
        // reproduces the real sequence of four events.
        mouse(QEvent::MouseButtonPress, point);
        mouse(QEvent::MouseButtonRelease, point);
        mouse(QEvent::MouseButtonDblClick, point);
        mouse(QEvent::MouseButtonRelease, point);
    }

    // The view has no parent; a test that gives it one must take it back before that parent is
    // destroyed.
    LineView view;
};

TEST_F(LineViewTest, APaintOverAMillionRowsAsksOnlyForTheRowsOnScreen)
{
    // Showing a source starts the view following, so it opens on the last screenful.
    TestSource source = TestSource::numbered(1'000'000);
    show(&source);
    const qsizetype screen = view.rowsOnScreen();
    ASSERT_GT(screen, 3);
    EXPECT_TRUE(view.atEnd());
    EXPECT_EQ(view.topRow(), 1'000'000 - screen);
    // The vertical scroll bar counts rows, not pixels, so its maximum is the top row of the last
    // screen.
    EXPECT_EQ(view.verticalScrollBar()->maximum(), 1'000'000 - screen);

    // The first screen, the middle and the last screen.
    for (const qsizetype top : {qsizetype{0}, qsizetype{500'000}, 1'000'000 - screen}) {
        view.scrollToRow(top);
        // asked is cleared just before a synchronous repaint, so it holds exactly the rows that
        // one paint read.
        source.asked.clear();
        view.viewport()->repaint();
        ASSERT_FALSE(source.asked.empty()) << top;
        // The whole rows and the one cut by the bottom edge, nothing else.
        EXPECT_EQ(*source.asked.begin(), top);
        // Reading may include the row cut off by the bottom edge, but nothing beyond it.
        EXPECT_LE(*source.asked.rbegin(), top + screen);
        // On the last screen there is no row past 999'999, so the least last row read is capped
        // there.
        EXPECT_GE(*source.asked.rbegin(), std::min<qsizetype>(top + screen - 1, 999'999));
    }

    // Paging, following new rows and trimming old ones read no more than a paint does.
    source.calls = 0;
    // Two page-ups stop following, so the trim below shifts the view instead of jumping to the
    // end.
    key(Qt::Key_PageUp);
    key(Qt::Key_PageUp);
    view.viewport()->repaint();
    // Source first, then the view: rowsChanged(1000, 1000) reports the rows dropped from the front
    // and the rows added at the end.
    source.change(1000, Rows(1000));
    view.rowsChanged(1000, 1000);
    view.viewport()->repaint();
    // Two paints, the key presses and the trim together may read only about as many rows as four
    // screens' worth with a margin.
    EXPECT_LT(source.calls, 4 * (screen + 2));
}

TEST_F(LineViewTest, TheHorizontalRangeComesFromTheWidestRowInCharacters)
{
    // The range is built from widestRow, here 300 characters, rather than from measuring each row.
    TestSource source({QStringLiteral("short"), QString(300, QLatin1Char('x'))});
    show(&source);
    const QScrollBar *horizontal = view.horizontalScrollBar();
    // 300 characters of text plus 8 pixels of margins, less the viewport width; the tolerance of 2
    // absorbs rounding of the fractional width.
    EXPECT_NEAR(horizontal->maximum(), 300 * charWidth() + 8 - view.viewport()->width(), 2);
    // The horizontal page step is one viewport width in pixels.
    EXPECT_EQ(horizontal->pageStep(), view.viewport()->width());
}

TEST_F(LineViewTest, TheCursorStaysInSightSideways)
{
    // The second row is as long as the first in characters, twice as wide in pixels.
    TestSource source({QString(200, QLatin1Char('x')), QString(200, QChar(0x65e5))});
    // Turned off before showing so the view does not jump to the last row.
    view.setFollowing(false);
    show(&source);
    const QScrollBar *horizontal = view.horizontalScrollBar();
    const int width = view.viewport()->width();
    // The row is laid out as the view draws it, and the check tests whether the cursor's x, after
    // the 4-pixel margin and the scroll, falls inside the viewport.
    const auto cursorOnScreen = [&] {
        QTextLayout layout(source.rowText(view.cursorPosition().row), view.font());
        layout.beginLayout();
        const QTextLine line = layout.createLine();
        layout.endLayout();
        const qreal x = 4 + line.cursorToX(static_cast<int>(view.cursorPosition().column)) - horizontal->value();
        return x >= 0 && x <= width;
    };

    key(Qt::Key_End);
    EXPECT_GT(horizontal->value(), 0);
    EXPECT_TRUE(cursorOnScreen());
    // The cursor moves to the wide row; its End lies beyond a range built from character counts
    // alone, so the range has to grow.
    key(Qt::Key_Down);
    key(Qt::Key_End);
    EXPECT_TRUE(cursorOnScreen()) << "the range grows to the wide row's end";
    EXPECT_EQ(view.cursorPosition(), (LinePosition{1, 200}));
    // Home returns the scroll to the left edge.
    key(Qt::Key_Home);
    EXPECT_EQ(horizontal->value(), 0);
}

// Keys, as a read-only text pane with keyboard selection takes them.
struct KeyCase
{
    // The case name, also used as the test's name.
    const char *name;
    LinePosition from;
    std::vector<std::pair<int, Qt::KeyboardModifiers>> keys;
    LinePosition cursor;
    // An empty string means no selection is expected; hasSelection is compared with whether its
    // first byte is zero.
    const char *selected; // UTF-8; empty: no selection
};

// Gives gtest the case name to print instead of the raw bytes of the struct.
void PrintTo(const KeyCase &c, std::ostream *out)
{
    *out << c.name;
}

class LineViewKeys : public LineViewTest, public ::testing::WithParamInterface<KeyCase>
{ };

TEST_P(LineViewKeys, MoveTheCursorAndShiftSelects)
{
    const KeyCase &c = GetParam();
    // Rows of different lengths, and characters beyond Latin-1: a surrogate pair is one step.
    TestSource source({QStringLiteral("abcdef"), QStringLiteral("ab"), QStringLiteral("ghijkl"),
                       QString::fromUtf8("日本語 a😀b"), QStringLiteral("last row")});
    // Off before showing, so the view stays on the first rows and the cursor cases start in sight.
    view.setFollowing(false);
    show(&source);
    // setCursorPosition is applied before any key, with no selection, so the anchor of a Shift
    // move is c.from.
    view.setCursorPosition(c.from);
    for (const auto &[k, modifiers] : c.keys)
        key(k, modifiers);
    EXPECT_EQ(view.cursorPosition(), c.cursor);
    EXPECT_EQ(view.hasSelection(), *c.selected != '\0');
    EXPECT_EQ(view.selectedText(), QString::fromUtf8(c.selected));
}

// Short names to keep the case table readable.
constexpr Qt::KeyboardModifiers None = Qt::NoModifier;
constexpr Qt::KeyboardModifiers Shift = Qt::ShiftModifier;
constexpr Qt::KeyboardModifiers Ctrl = Qt::ControlModifier;

// The empty first argument leaves the suite with no prefix, and the lambda names each case after
// its struct's name. Example: DownKeepsTheColumnThroughAShortRow goes from (0,5) to "ab", whose
// end is column 2, and the next Down returns to column 5 on "ghijkl".
INSTANTIATE_TEST_SUITE_P(
    , LineViewKeys,
    ::testing::Values(
        KeyCase{"DownKeepsTheColumnThroughAShortRow", {0, 5}, {{Qt::Key_Down, None}, {Qt::Key_Down, None}}, {2, 5}, ""},
        KeyCase{"DownOnAShortRowStopsAtItsEnd", {0, 5}, {{Qt::Key_Down, None}}, {1, 2}, ""},
        KeyCase{"UpOnTheFirstRowGoesToItsStart", {0, 3}, {{Qt::Key_Up, None}}, {0, 0}, ""},
        KeyCase{"DownOnTheLastRowGoesToItsEnd", {4, 2}, {{Qt::Key_Down, None}}, {4, 8}, ""},
        KeyCase{"RightAtARowsEndGoesToTheNextRow", {1, 2}, {{Qt::Key_Right, None}}, {2, 0}, ""},
        KeyCase{"LeftAtARowsStartGoesToThePreviousEnd", {2, 0}, {{Qt::Key_Left, None}}, {1, 2}, ""},
        KeyCase{"RightStepsOverASurrogatePair", {3, 5}, {{Qt::Key_Right, None}}, {3, 7}, ""},
        KeyCase{"LeftStepsBackOverASurrogatePair", {3, 7}, {{Qt::Key_Left, None}}, {3, 5}, ""},
        KeyCase{"CtrlRightGoesToTheNextWord", {4, 0}, {{Qt::Key_Right, Ctrl}}, {4, 5}, ""},
        KeyCase{"CtrlShiftLeftSelectsAWord", {4, 8}, {{Qt::Key_Left, Ctrl | Shift}}, {4, 5}, "row"},
        KeyCase{"End", {2, 3}, {{Qt::Key_End, None}}, {2, 6}, ""},
        KeyCase{"Home", {2, 3}, {{Qt::Key_Home, None}}, {2, 0}, ""},
        KeyCase{"CtrlHome", {2, 3}, {{Qt::Key_Home, Ctrl}}, {0, 0}, ""},
        KeyCase{"CtrlEnd", {2, 3}, {{Qt::Key_End, Ctrl}}, {4, 8}, ""},
        KeyCase{"ShiftRightSelects", {0, 1}, {{Qt::Key_Right, Shift}, {Qt::Key_Right, Shift}}, {0, 3}, "bc"},
        KeyCase{"ShiftLeftSelectsBackwards", {0, 4}, {{Qt::Key_Left, Shift}, {Qt::Key_Left, Shift}}, {0, 2}, "cd"},
        KeyCase{"ShiftDownSelectsAcrossRows",
                {0, 4},
                {{Qt::Key_Down, Shift}, {Qt::Key_Down, Shift}},
                {2, 4},
                "ef\nab\nghij"},
        KeyCase{"ShiftEndSelectsTheRestOfTheRow", {2, 2}, {{Qt::Key_End, Shift}}, {2, 6}, "ijkl"},
        KeyCase{"ShiftCtrlHomeSelectsToTheStart", {1, 1}, {{Qt::Key_Home, Ctrl | Shift}}, {0, 0}, "abcdef\na"},
        KeyCase{
            "AMoveWithoutShiftDropsTheSelection", {0, 1}, {{Qt::Key_Right, Shift}, {Qt::Key_Right, None}}, {0, 3}, ""},
        KeyCase{"ShiftSelectsCharactersBeyondLatin1Whole", {3, 0}, {{Qt::Key_End, Shift}}, {3, 8}, "日本語 a😀b"}),
    [](const ::testing::TestParamInfo<KeyCase> &info) { return info.param.name; });

// PageDown moves both the top row and the cursor by one screen, and every key that scrolls emits
// userScrolled once.
TEST_F(LineViewTest, PageKeysMoveTheViewAndTheCursorByAScreenAndTellOfTheScroll)
{
    TestSource source(Rows(200));
    view.setFollowing(false);
    show(&source);
    QSignalSpy scrolled(&view, &LineView::userScrolled);
    const int screen = view.rowsOnScreen();

    key(Qt::Key_PageDown);
    EXPECT_EQ(view.topRow(), screen);
    EXPECT_EQ(view.cursorPosition().row, screen);
    EXPECT_EQ(scrolled.count(), 1);

    key(Qt::Key_PageDown, Qt::ShiftModifier);
    EXPECT_EQ(view.topRow(), 2 * screen);
    // selection() returns the start and end in text order, whichever way it was made.
    EXPECT_EQ(view.selection(), std::make_pair(LinePosition{screen, 0}, LinePosition{2 * screen, 0}));
    EXPECT_EQ(scrolled.count(), 2);

    key(Qt::Key_End, Qt::ControlModifier);
    EXPECT_TRUE(view.atEnd());
    EXPECT_EQ(view.cursorPosition(), (LinePosition{199, 8}));
    EXPECT_EQ(scrolled.count(), 3);

    // A key that moves the cursor on screen only does not scroll.
    key(Qt::Key_Up);
    // The cursor is still on screen, so the top row did not move and no signal came.
    EXPECT_EQ(scrolled.count(), 3);
    key(Qt::Key_Home, Qt::ControlModifier);
    EXPECT_EQ(view.topRow(), 0);
    EXPECT_EQ(scrolled.count(), 4);
}

TEST_F(LineViewTest, OnlyTheUserScrollingTellsOfIt)
{
    // A wide row gives the horizontal scroll bar some range, so the single step further down can
    // move it.
    QStringList rows = Rows(300);
    rows[150] = QString(300, QLatin1Char('w'));
    TestSource source(rows);
    view.setFollowing(false);
    show(&source);
    QSignalSpy scrolled(&view, &LineView::userScrolled);

    // Every call from here to select is made by the program. None of them may emit userScrolled,
    // though several move the view.
    view.scrollToRow(100);
    view.scrollToEnd();
    view.ensureVisible(LinePosition{5, 0});
    source.change(10, Rows(10, QStringLiteral("new")));
    view.rowsChanged(10, 10);
    view.setFollowing(true);
    source.change(10, Rows(10, QStringLiteral("newer")));
    view.rowsChanged(10, 10);
    view.reset();
    view.resize(300, 150);
    view.select(3, 0, 2);
    EXPECT_EQ(scrolled.count(), 0);

    const int top = static_cast<int>(view.topRow());
    // One notch of the wheel upward, an angle delta of 120, given in the viewport's coordinates.
    QWheelEvent wheel(QPointF(50, 50), view.viewport()->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.viewport(), &wheel);
    EXPECT_LT(view.topRow(), top);
    EXPECT_EQ(scrolled.count(), 1);

    // Actions triggered on either scroll bar count as the user scrolling.
    view.verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepSub);
    EXPECT_EQ(scrolled.count(), 2);
    view.horizontalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(scrolled.count(), 3);
}

TEST_F(LineViewTest, CopyPutsTheSelectedRowsJoinedByLineFeedsOnTheClipboard)
{
    TestSource source({QStringLiteral("first row"), QStringLiteral("second"), QString(), QStringLiteral("fourth")});
    show(&source);
    QClipboard *clipboard = QApplication::clipboard();

    // With nothing selected, copy leaves the clipboard as it was.
    clipboard->setText(QStringLiteral("before"));
    view.copy();
    EXPECT_EQ(clipboard->text(), QStringLiteral("before")) << "no selection, nothing copied";

    // select takes a row, a start column and a length: from "first row", column 6 for 3 gives
    // "row".
    view.select(0, 6, 3);
    key(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text(), QStringLiteral("row"));

    // From the anchor to the cursor over an empty row, without a line feed at the end.
    view.setCursorPosition(LinePosition{3, 3});
    // Two Shift+Up presses from (3,3) keep the anchor there and move the cursor to (1,3): "ond" of
    // "second", the empty row, then "fou".
    key(Qt::Key_Up, Qt::ShiftModifier);
    key(Qt::Key_Up, Qt::ShiftModifier);
    EXPECT_EQ(view.selectedText(), QStringLiteral("ond\n\nfou"));
    // Ctrl+Insert copies just as Ctrl+C does.
    key(Qt::Key_Insert, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text(), QStringLiteral("ond\n\nfou"));

    // Ctrl+A selects every row with no line feed after the last one.
    key(Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(view.selectedText(), QStringLiteral("first row\nsecond\n\nfourth"));
    view.copy();
    EXPECT_EQ(clipboard->text(), QStringLiteral("first row\nsecond\n\nfourth"));
}

TEST_F(LineViewTest, EnterAndReturnAreTakenAndOtherKeysPassOn)
{
    TestSource source(Rows(5));
    show(&source);
    view.select(1, 0, 4);
    // Enter and Return are accepted but leave the selection as it was.
    for (const int k : {Qt::Key_Return, Qt::Key_Enter}) {
        QKeyEvent event(QEvent::KeyPress, k, Qt::NoModifier);
        QApplication::sendEvent(&view, &event);
        EXPECT_TRUE(event.isAccepted()) << k;
    }
    EXPECT_EQ(view.selectedText(), QStringLiteral("line"));
    QKeyEvent other(QEvent::KeyPress, Qt::Key_F5, Qt::NoModifier);
    QApplication::sendEvent(&view, &other);
    // An F5 the view does not use stays unaccepted, so it passes on to the parent.
    EXPECT_FALSE(other.isAccepted());
}

TEST_F(LineViewTest, TheViewsKeysWinOverTheWindowsShortcuts)
{
    TestSource source(Rows(30));
    QWidget window;
    // Window actions for the same keys as the view's must not fire while the view has focus.
    view.setParent(&window);
    // Each action is parented to the window, so the window deletes it.
    const auto shortcut = [&window](const QKeySequence &keys) {
        auto *action = new QAction(&window);
        action->setShortcut(keys);
        window.addAction(action);
        return action;
    };
    QSignalSpy selectAll(shortcut(QKeySequence::SelectAll), &QAction::triggered);
    QSignalSpy end(shortcut(QKeySequence(Qt::Key_End)), &QAction::triggered);
    QSignalSpy shiftDown(shortcut(QKeySequence(Qt::ShiftModifier | Qt::Key_Down)), &QAction::triggered);
    QSignalSpy other(shortcut(QKeySequence(Qt::Key_F6)), &QAction::triggered);
    view.setSource(&source);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    view.setFocus();

    key(Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(view.selection(), std::make_pair(LinePosition{0, 0}, LinePosition{29, 7}));
    view.setCursorPosition(LinePosition{3, 2});
    key(Qt::Key_End);
    EXPECT_EQ(view.cursorPosition(), (LinePosition{3, 6}));
    key(Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(view.selectedText(), QStringLiteral("\nline 4"));
    EXPECT_EQ(selectAll.count() + end.count() + shiftDown.count(), 0);

    key(Qt::Key_F6);
    EXPECT_EQ(other.count(), 1) << "a key the view does not take is the window's";
    // The view is a fixture member, not on the heap; without this the window's destructor would
    // delete it as a child.
    view.setParent(nullptr);
}

TEST_F(LineViewTest, APressPlacesTheCursorShiftPressAndDragSelect)
{
    TestSource source(Rows(100));
    view.setFollowing(false);
    show(&source);
    view.scrollToRow(10);
    QSignalSpy selection(&view, &LineView::selectionChanged);

    // With top row 10, screen row 2 column 3 is position (12,3); a plain press and release only
    // moves the cursor.
    mouse(QEvent::MouseButtonPress, pointAt(2, 3));
    mouse(QEvent::MouseButtonRelease, pointAt(2, 3));
    EXPECT_EQ(view.cursorPosition(), (LinePosition{12, 3}));
    EXPECT_FALSE(view.hasSelection());

    mouse(QEvent::MouseButtonPress, pointAt(3, 5), Qt::ShiftModifier);
    mouse(QEvent::MouseButtonRelease, pointAt(3, 5), Qt::ShiftModifier);
    EXPECT_EQ(view.selection(), std::make_pair(LinePosition{12, 3}, LinePosition{13, 5}));
    EXPECT_EQ(view.selectedText(), QStringLiteral("e 12\nline "));

    // A drag from (11,6) up to (10,2): the selection comes back in text order and the cursor ends
    // where the drag ended.
    mouse(QEvent::MouseButtonPress, pointAt(1, 6));
    mouse(QEvent::MouseMove, pointAt(1, 3));
    mouse(QEvent::MouseMove, pointAt(0, 2));
    mouse(QEvent::MouseButtonRelease, pointAt(0, 2));
    EXPECT_EQ(view.selection(), std::make_pair(LinePosition{10, 2}, LinePosition{11, 6}));
    EXPECT_EQ(view.cursorPosition(), (LinePosition{10, 2}));
    EXPECT_GE(selection.count(), 3);
}

TEST_F(LineViewTest, DraggingBelowTheViewScrollsWhileHeld)
{
    TestSource source(Rows(100));
    view.setFollowing(false);
    show(&source);
    QSignalSpy scrolled(&view, &LineView::userScrolled);

    mouse(QEvent::MouseButtonPress, pointAt(1, 2));
    // The pointer is held 5 pixels below the viewport; QTRY_VERIFY runs the event loop so a timed
    // auto-scroll can move the view.
    mouse(QEvent::MouseMove, QPoint(pointAt(0, 2).x(), view.viewport()->height() + 5));
    QTRY_VERIFY(view.topRow() >= 3);
    EXPECT_GE(scrolled.count(), 3);
    // The selection follows to the last row on screen.
    EXPECT_EQ(view.cursorPosition().row, view.topRow() + view.rowsOnScreen() - 1);
    EXPECT_EQ(view.selection().first, (LinePosition{1, 2}));

    mouse(QEvent::MouseButtonRelease, QPoint(pointAt(0, 2).x(), view.viewport()->height() + 5));
    // After the release, 200 ms without movement show the auto-scroll ended with the button.
    const qsizetype top = view.topRow();
    QTest::qWait(200);
    EXPECT_EQ(view.topRow(), top) << "scrolling stops with the button";
}

TEST_F(LineViewTest, ADoubleClickTellsItsRowAndSelectsNothing)
{
    TestSource source(Rows(50));
    view.setFollowing(false);
    show(&source);
    view.scrollToRow(20);
    QSignalSpy clicked(&view, &LineView::rowDoubleClicked);

    // With the top row at 20, screen row 3 is row 23. The double click reports that row and places
    // the cursor, but selects no word.
    doubleClick(pointAt(3, 5));
    ASSERT_EQ(clicked.count(), 1);
    EXPECT_EQ(clicked.at(0).at(0).value<qsizetype>(), 23);
    EXPECT_FALSE(view.hasSelection());
    EXPECT_EQ(view.cursorPosition(), (LinePosition{23, 5}));

    // Below the last row there is none to tell of.
    view.scrollToEnd();
    // Taller than all 50 rows, so the bottom of the viewport lies below the last row and a double
    // click there reports nothing.
    view.resize(400, 2000);
    doubleClick(QPoint(20, view.viewport()->height() - 5));
    EXPECT_EQ(clicked.count(), 1);
}

TEST_F(LineViewTest, TheStandardMenuCopiesTheSelectionAndSelectsAll)
{
    TestSource source(Rows(3));
    show(&source);
    // The caller owns the menu, so it is kept in a unique_ptr.
    std::unique_ptr<QMenu> menu(view.createStandardContextMenu());
    const QList<QAction *> actions = menu->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("&Copy"));
    EXPECT_EQ(actions[0]->shortcut(), QKeySequence(QKeySequence::Copy));
    // Copy is disabled while nothing is selected.
    EXPECT_FALSE(actions[0]->isEnabled()) << "nothing is selected";
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), QStringLiteral("Select &All"));
    EXPECT_EQ(actions[2]->shortcut(), QKeySequence(QKeySequence::SelectAll));

    actions[2]->trigger();
    EXPECT_EQ(view.selectedText(), QStringLiteral("line 0\nline 1\nline 2"));
    // A new menu reflects the selection at the time it is made, so Copy is now enabled.
    std::unique_ptr<QMenu> second(view.createStandardContextMenu());
    EXPECT_TRUE(second->actions()[0]->isEnabled());
    second->actions()[0]->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("line 0\nline 1\nline 2"));
}

TEST_F(LineViewTest, FollowingKeepsTheLastRowOnScreenAtTheLeft)
{
    TestSource source({QString(200, QLatin1Char('w')), QStringLiteral("b")});
    show(&source);
    // Scrolled sideways while following; appending rows must bring the view back to the left edge.
    view.horizontalScrollBar()->setValue(100);
    source.change(0, Rows(50));
    view.rowsChanged(0, 50);
    EXPECT_TRUE(view.atEnd());
    // Two rows plus 50 appended make 52, and following puts the last screen on view.
    EXPECT_EQ(view.topRow(), 52 - view.rowsOnScreen());
    EXPECT_EQ(view.horizontalScrollBar()->value(), 0);
}

// Rows going from the front while the view holds still, with the selection here or there.
struct ChangeCase
{
    // The case name, also used as the test's name.
    const char *name;
    // The anchor and cursor as placed, before any row goes.
    LinePosition anchor;
    LinePosition cursor;
    // Rows dropped from the front, with as many added at the end.
    qsizetype removed;
    LinePosition expectedAnchor;
    LinePosition expectedCursor;
    // True only when the trim cuts the selection; shifting it to new indices must not emit
    // selectionChanged.
    bool selectionChanged; // beyond renumbering
};

// Gives gtest the case name to print.
void PrintTo(const ChangeCase &c, std::ostream *out)
{
    *out << c.name;
}

class LineViewChanges : public LineViewTest, public ::testing::WithParamInterface<ChangeCase>
{
protected:
    /// Anchor and cursor where given: a Shift+press extends from the cursor placed before.
    void selectFromTo(const LinePosition &anchor, const LinePosition &cursor)
    {
        // The cursor at the anchor first, so the Shift press below extends from it.
        view.setCursorPosition(anchor);
        // The cursor's row must be on screen to be clicked.
        view.ensureVisible(cursor);
        const int screenRow = static_cast<int>(cursor.row - view.topRow());
        mouse(QEvent::MouseButtonPress, pointAt(screenRow, static_cast<int>(cursor.column)), Qt::ShiftModifier);
        mouse(QEvent::MouseButtonRelease, pointAt(screenRow, static_cast<int>(cursor.column)), Qt::ShiftModifier);
        // Checks that the click landed on the intended column before the case goes on.
        ASSERT_EQ(view.cursorPosition(), cursor);
    }
};

TEST_P(LineViewChanges, KeepTheSameTextOnScreenAndCutWhatWent)
{
    const ChangeCase &c = GetParam();
    TestSource source(Rows(100));
    view.setFollowing(false);
    show(&source);
    selectFromTo(c.anchor, c.cursor);
    // The view is moved after selecting, so the selection may lie off screen when the rows go.
    view.scrollToRow(40);
    // Row 40's text, which must stay at the top after the rows above it go.
    const QString top = source.rowText(40);
    // The spy is made after setup, so it counts only what the trim emits.
    const QSignalSpy selection(&view, &LineView::selectionChanged);

    // As many rows added as removed, so the row count stays at 100.
    source.change(c.removed, Rows(static_cast<int>(c.removed), QStringLiteral("new")));
    view.rowsChanged(c.removed, c.removed);

    EXPECT_EQ(source.rowText(view.topRow()), top);
    EXPECT_EQ(view.cursorPosition(), c.expectedCursor);
    const auto [from, to] = view.selection();
    EXPECT_EQ(from, std::min(c.expectedAnchor, c.expectedCursor));
    EXPECT_EQ(to, std::max(c.expectedAnchor, c.expectedCursor));
    EXPECT_EQ(selection.count(), c.selectionChanged ? 1 : 0);
}

// Example: in ASelectionPartlyGoneIsCut 10 rows go, so the cursor (42,3) becomes (32,3), while the
// anchor (5,4) fell with the trimmed rows and is cut to (0,0); that cut emits one
// selectionChanged.
INSTANTIATE_TEST_SUITE_P(
    , LineViewChanges,
    ::testing::Values(ChangeCase{"ASelectionBelowShiftsUp", {45, 2}, {47, 3}, 10, {35, 2}, {37, 3}, false},
                      ChangeCase{"ABackwardSelectionShiftsUp", {47, 3}, {45, 2}, 10, {37, 3}, {35, 2}, false},
                      ChangeCase{"ASelectionPartlyGoneIsCut", {5, 4}, {42, 3}, 10, {0, 0}, {32, 3}, true},
                      ChangeCase{"ABackwardSelectionPartlyGoneIsCut", {42, 3}, {5, 4}, 10, {32, 3}, {0, 0}, true},
                      ChangeCase{"ASelectionWhollyGoneGoes", {3, 1}, {8, 2}, 10, {0, 0}, {0, 0}, true},
                      ChangeCase{"ACursorWithoutSelectionShiftsUp", {44, 4}, {44, 4}, 10, {34, 4}, {34, 4}, false}),
    [](const ::testing::TestParamInfo<ChangeCase> &info) { return info.param.name; });

TEST_F(LineViewTest, TheSelectedTextStaysTheSameWhileRowsAboveGo)
{
    TestSource source(Rows(100));
    view.setFollowing(false);
    show(&source);
    view.scrollToRow(50);
    view.setCursorPosition(LinePosition{52, 2});
    key(Qt::Key_Down, Qt::ShiftModifier);
    key(Qt::Key_Down, Qt::ShiftModifier);
    const QString selected = view.selectedText();
    ASSERT_EQ(selected, QStringLiteral("ne 52\nline 53\nli"));
    source.change(30, Rows(30, QStringLiteral("new")));
    // 30 rows go from the front, so the held top row 50 becomes row 20 and the selection moves
    // with its text.
    view.rowsChanged(30, 30);
    EXPECT_EQ(view.selectedText(), selected);
    EXPECT_EQ(view.topRow(), 20);
}

TEST_F(LineViewTest, ResetDropsCursorAndSelectionAndKeepsTheTopRowWhereItCan)
{
    TestSource source(Rows(100));
    view.setFollowing(false);
    show(&source);
    view.scrollToRow(60);
    // A selection made before the reset, so that dropping it emits exactly one signal.
    view.select(62, 1, 3);
    QSignalSpy selection(&view, &LineView::selectionChanged);

    source.replace(Rows(200, QStringLiteral("other")));
    // Row 60 still exists among 200 rows, so the top stays while the cursor returns to (0,0).
    view.reset();
    EXPECT_EQ(view.topRow(), 60);
    EXPECT_FALSE(view.hasSelection());
    EXPECT_EQ(view.cursorPosition(), (LinePosition{0, 0}));
    EXPECT_EQ(selection.count(), 1);

    source.replace(Rows(30));
    // With only 30 rows, row 60 no longer exists and the view falls back to the last screen.
    view.reset();
    EXPECT_TRUE(view.atEnd());
    EXPECT_EQ(view.topRow(), 30 - view.rowsOnScreen());

    view.setFollowing(true);
    view.scrollToRow(0);
    source.replace(Rows(500));
    // While following, a reset goes to the end whatever the top was.
    view.reset();
    EXPECT_EQ(view.topRow(), 500 - view.rowsOnScreen());

    source.replace({});
    // An empty source leaves top row 0 and no text, and the keys after it leave the cursor at
    // (0,0).
    view.reset();
    EXPECT_EQ(view.topRow(), 0);
    EXPECT_EQ(view.selectedText(), QString());
    key(Qt::Key_Down);
    key(Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(view.cursorPosition(), (LinePosition{0, 0}));
}

TEST_F(LineViewTest, MatchesSelectionAndColoursAreLaidOverTheRowsText)
{
    // UTF-16 offsets: 日0 本1 space2 a3 b4 space5 😀6-7 space8 x9 a10 b11 y12 space13 A14 B15, 16
    // units in all.
    const QString row = QString::fromUtf8("日本 ab 😀 xaby AB");
    TestSource source({row, QStringLiteral("no match"), QStringLiteral("ab")});
    // Only row 1 has a colour of its own, shown only once colours are on.
    source.colours[1] = QColor(0xc0, 0, 0);
    show(&source);
    const QColor text = view.palette().color(QPalette::Text);

    // Offsets in UTF-16 units, as QString counts them; an empty pattern highlights nothing.
    view.setHighlight(SearchPattern(QStringLiteral("ab"), false, true));
    LineView::RowPaint paint = view.rowPaint(0, row);
    EXPECT_EQ(paint.pen, text);
    ASSERT_EQ(paint.overlays.size(), 2);
    EXPECT_EQ(paint.overlays[0].start, 3);
    EXPECT_EQ(paint.overlays[1].start, 10);
    for (const QTextLayout::FormatRange &range : paint.overlays) {
        EXPECT_EQ(range.length, 2);
        EXPECT_EQ(range.format.background().color(), QColor(0xff, 0xe0, 0x40));
        EXPECT_EQ(range.format.foreground().color(), QColor(Qt::black));
    }
    view.setHighlight(SearchPattern(QStringLiteral("ab"), false, false));
    // Ignoring case adds "AB" at 14.
    EXPECT_EQ(view.rowPaint(0, row).overlays.size(), 3) << "without case AB matches too";
    view.setHighlight(SearchPattern(QStringLiteral("x*"), true, true));
    paint = view.rowPaint(0, row);
    // "x*" matches empty at every offset, but only its one-character match at 9 is highlighted.
    ASSERT_EQ(paint.overlays.size(), 1) << "empty matches are no highlight";
    EXPECT_EQ(paint.overlays[0].start, 9);
    EXPECT_EQ(paint.overlays[0].length, 1);
    // A default SearchPattern clears every highlight.
    view.setHighlight(SearchPattern());
    EXPECT_TRUE(view.rowPaint(0, row).overlays.isEmpty());

    // Colours only while on.
    EXPECT_EQ(view.rowPaint(1, QStringLiteral("no match")).pen, text);
    view.setColoursOn(true);
    EXPECT_EQ(view.rowPaint(1, QStringLiteral("no match")).pen, QColor(0xc0, 0, 0));
    EXPECT_EQ(view.rowPaint(0, row).pen, text) << "a row without a colour of its own";

    // The selection comes last, over the matches; a row it goes on past shows so.
    view.setHighlight(SearchPattern(QStringLiteral("ab"), false, true));
    // From (0,4) two Shift+Down reach row 2; "ab" ends at column 2, so the cursor stops at (2,2).
    view.setCursorPosition(LinePosition{0, 4});
    key(Qt::Key_Down, Qt::ShiftModifier);
    key(Qt::Key_Down, Qt::ShiftModifier);
    paint = view.rowPaint(0, row);
    // Two matches, then the selection, which comes last so it paints over them.
    ASSERT_EQ(paint.overlays.size(), 3);
    EXPECT_EQ(paint.overlays.last().start, 4);
    // 16 - 4 = 12 units from column 4 to the row's end.
    EXPECT_EQ(paint.overlays.last().length, row.size() - 4);
    EXPECT_EQ(paint.overlays.last().format.background().color(), view.palette().color(QPalette::Highlight));
    EXPECT_EQ(paint.overlays.last().format.foreground().color(), view.palette().color(QPalette::HighlightedText));
    // The selection goes on into the next row, so the space past the text is painted selected too.
    EXPECT_TRUE(paint.selectedPastEnd);
    paint = view.rowPaint(2, QStringLiteral("ab"));
    ASSERT_EQ(paint.overlays.size(), 2);
    EXPECT_EQ(paint.overlays.last().start, 0);
    // On the last row the selection stops at the cursor, 2 here, and nothing past the end is
    // marked.
    EXPECT_EQ(paint.overlays.last().length, view.cursorPosition().column);
    EXPECT_FALSE(paint.selectedPastEnd);
}

TEST_F(LineViewTest, AClickBehindWideCharactersFindsTheirColumn)
{
    // Two-column characters and a surrogate pair: columns count UTF-16 units, places count pixels.
    const QString row = QString::fromUtf8("日本語😀xyz");
    TestSource source({row});
    show(&source);
    QTextLayout layout(row, view.font());
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    // Columns on character boundaries only; 4 lies inside the surrogate pair.
    for (const int column : {0, 1, 3, 5, 6, 8}) {
        // The point lies one pixel right of the boundary, after the 4-pixel margin, so positionAt
        // must give back the same column.
        const QPoint point(static_cast<int>(4 + line.cursorToX(column)) + 1, rowHeight() / 2);
        EXPECT_EQ(view.positionAt(point), (LinePosition{0, column})) << column;
    }
}

// Accessibility tools read the rows about the screen, the cursor and the selection, as offsets
// into that window of rows.
class LineViewAccessibility : public LineViewTest
{
protected:
    void SetUp() override
    {
        // The event list is static, so it is cleared before each test.
        LineViewTest::SetUp();
        events().clear();
        // The offscreen platform has no accessibility of its own to hand events to.
        Norvale::LineViewAccessible::setEventSink(&LineViewAccessibility::record);
    }
    // The sink is removed so later tests do not write into the static list.
    void TearDown() override { Norvale::LineViewAccessible::setEventSink(nullptr); }

    struct Event
    {
        // Fields left at -1 or empty were not carried by that event's type.
        QAccessible::Event type = QAccessible::InvalidEvent;
        int position = -1; // the cursor, or where the text changed
        int selectionStart = -1;
        int selectionEnd = -1;
        QString removed;
        QString inserted;
    };
    // Function-local static, so the static record function can reach it with no fixture instance.
    static std::vector<Event> &events()
    {
        static std::vector<Event> list;
        return list;
    }
    // Each handled type is cast to its event class to copy its details; other types return before
    // anything is stored.
    static void record(QAccessibleEvent *event)
    {
        Event e;
        e.type = event->type();
        switch (event->type()) {
        case QAccessible::TextCaretMoved:
            e.position = static_cast<QAccessibleTextCursorEvent *>(event)->cursorPosition();
            break;
        case QAccessible::TextSelectionChanged: {
            const auto *selection = static_cast<QAccessibleTextSelectionEvent *>(event);
            e.position = selection->cursorPosition();
            e.selectionStart = selection->selectionStart();
            e.selectionEnd = selection->selectionEnd();
            break;
        }
        case QAccessible::TextInserted:
            e.position = static_cast<QAccessibleTextInsertEvent *>(event)->changePosition();
            e.inserted = static_cast<QAccessibleTextInsertEvent *>(event)->textInserted();
            break;
        case QAccessible::TextRemoved:
            e.position = static_cast<QAccessibleTextRemoveEvent *>(event)->changePosition();
            e.removed = static_cast<QAccessibleTextRemoveEvent *>(event)->textRemoved();
            break;
        case QAccessible::TextUpdated:
            e.position = static_cast<QAccessibleTextUpdateEvent *>(event)->changePosition();
            e.removed = static_cast<QAccessibleTextUpdateEvent *>(event)->textRemoved();
            e.inserted = static_cast<QAccessibleTextUpdateEvent *>(event)->textInserted();
            break;
        default:
            return;
        }
        events().push_back(e);
    }
    // The recorded events of one type, in the order they came.
    std::vector<Event> eventsOf(QAccessible::Event type) const
    {
        std::vector<Event> found;
        for (const Event &e : events())
            if (e.type == type)
                found.push_back(e);
        return found;
    }

    QAccessibleTextInterface *textOf() const
    {
        // queryAccessibleInterface takes a non-const object, hence the cast.
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(const_cast<LineView *>(&view));
        return accessible ? accessible->textInterface() : nullptr;
    }
    /// The text a tool reads, rebuilt from the rows the window should hold.
    static QString Window(const TestSource &source, qsizetype first, qsizetype end)
    {
        QStringList rows;
        for (qsizetype row = first; row < end; ++row)
            rows.append(source.rowText(row));
        return rows.join(QLatin1Char('\n'));
    }
};

TEST_F(LineViewAccessibility, AReadOnlyTextOfTheRowsAroundTheScreen)
{
    TestSource source = TestSource::numbered(1'000'000);
    view.setFollowing(false);
    show(&source);
    view.scrollToRow(500'000);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::EditableText);
    EXPECT_TRUE(accessible->state().readOnly);
    EXPECT_TRUE(accessible->state().multiLine);
    EXPECT_FALSE(accessible->state().editable);
    QAccessibleTextInterface *text = accessible->textInterface();
    ASSERT_NE(text, nullptr);

    // A screenful above and below the screen, never the million rows.
    const qsizetype screen = view.rowsOnScreen() + 1;
    const QString window = Window(source, 500'000 - screen, 500'000 + 2 * screen);
    EXPECT_EQ(text->characterCount(), window.size());
    EXPECT_EQ(text->text(0, text->characterCount()), window);

    // The cursor's line, and a line read by its offset.
    view.setCursorPosition(LinePosition{500'002, 4});
    const int rowStart = static_cast<int>(window.indexOf(QStringLiteral("row 500002")));
    EXPECT_EQ(text->cursorPosition(), rowStart + 4);
    int start = -1;
    int end = -1;
    // A line read at an offset may include its line feed, hence the trim.
    const QString line = text->textAtOffset(text->cursorPosition(), QAccessible::LineBoundary, &start, &end);
    EXPECT_EQ(line.trimmed(), QStringLiteral("row 500002"));
    EXPECT_EQ(start, rowStart);
    EXPECT_EQ(text->text(start, end), line);

    // The selection, forwards or backwards, in the same offsets.
    view.setCursorPosition(LinePosition{500'003, 6});
    // From (500'003,6) up to (500'002,6): "0002" after "row 50", the line feed, then "row 50".
    key(Qt::Key_Up, Qt::ShiftModifier);
    ASSERT_EQ(text->selectionCount(), 1);
    text->selection(0, &start, &end);
    EXPECT_EQ(text->text(start, end), view.selectedText());
    EXPECT_EQ(text->text(start, end), QStringLiteral("0002\nrow 50"));

    // A cursor scrolled far away is nowhere in the window.
    view.scrollToRow(0);
    // -1 means the cursor's row lies outside the window, and the selection there is not counted.
    EXPECT_EQ(text->cursorPosition(), -1);
    EXPECT_EQ(text->selectionCount(), 0);
}

TEST_F(LineViewAccessibility, ToolsSetTheCursorAndTheSelection)
{
    TestSource source(Rows(20));
    show(&source);
    view.scrollToRow(0);
    QAccessibleTextInterface *text = textOf();
    ASSERT_NE(text, nullptr);
    const QString window = text->text(0, text->characterCount());
    const int row3 = static_cast<int>(window.indexOf(QStringLiteral("line 3")));

    text->setCursorPosition(row3 + 2);
    EXPECT_EQ(view.cursorPosition(), (LinePosition{3, 2}));
    // A character's place on the screen, and back.
    const QRect rect = text->characterRect(row3 + 2);
    EXPECT_EQ(view.positionAt(view.viewport()->mapFromGlobal(rect.topLeft() + QPoint(1, 1))), (LinePosition{3, 2}));
    EXPECT_EQ(rect.height(), rowHeight());
    EXPECT_EQ(text->offsetAtPoint(rect.topLeft() + QPoint(1, 1)), row3 + 2);
    // A point left of the viewport is at no offset.
    EXPECT_EQ(text->offsetAtPoint(view.viewport()->mapToGlobal(QPoint(-5, 5))), -1) << "off the view";
    text->setSelection(0, row3, row3 + 9);
    EXPECT_EQ(view.selectedText(), QStringLiteral("line 3\nli"));
    text->removeSelection(0);
    EXPECT_FALSE(view.hasSelection());
}

TEST_F(LineViewAccessibility, CursorSelectionAndScrollingAreTold)
{
    TestSource source(Rows(100));
    view.setFollowing(false);
    show(&source);
    view.scrollToRow(10);
    view.setCursorPosition(LinePosition{12, 0});
    QAccessibleTextInterface *text = textOf();
    ASSERT_NE(text, nullptr);
    // Cleared after setup, so only the events of the keys below count.
    events().clear();

    key(Qt::Key_Right);
    ASSERT_EQ(eventsOf(QAccessible::TextCaretMoved).size(), 1u);
    EXPECT_EQ(eventsOf(QAccessible::TextCaretMoved)[0].position, text->cursorPosition());

    events().clear();
    key(Qt::Key_Right, Qt::ShiftModifier);
    key(Qt::Key_Right, Qt::ShiftModifier);
    const std::vector<Event> selections = eventsOf(QAccessible::TextSelectionChanged);
    ASSERT_EQ(selections.size(), 2u);
    EXPECT_EQ(text->text(selections[1].selectionStart, selections[1].selectionEnd), QStringLiteral("in"));
    EXPECT_EQ(selections[1].position, text->cursorPosition());

    // Scrolling by a row: the window loses its first row and gains one at the end, told as such.
    events().clear();
    view.scrollToRow(40);
    // Cleared again, so that only the one-row scroll from 40 to 41 is recorded.
    events().clear();
    const QString before = text->text(0, text->characterCount());
    view.scrollToRow(41);
    // Replaying each removal and insertion on the old text must yield the new text exactly.
    QString told = before;
    for (const Event &e : events()) {
        ASSERT_TRUE(e.type == QAccessible::TextRemoved || e.type == QAccessible::TextInserted) << e.type;
        EXPECT_EQ(told.mid(e.position, e.removed.size()), e.removed);
        told.replace(e.position, e.removed.size(), e.inserted);
    }
    EXPECT_EQ(told, text->text(0, text->characterCount()));
    // Whole rows, so that a tool hears of one row going and one coming.
    const std::vector<Event> removed = eventsOf(QAccessible::TextRemoved);
    const std::vector<Event> inserted = eventsOf(QAccessible::TextInserted);
    ASSERT_EQ(removed.size(), 1u);
    ASSERT_EQ(inserted.size(), 1u);
    EXPECT_EQ(removed[0].position, 0);
    // The first row and its line feed go at offset 0; the new last row arrives after a line feed.
    EXPECT_EQ(removed[0].removed, before.section(QLatin1Char('\n'), 0, 0) + QLatin1Char('\n'));
    EXPECT_EQ(inserted[0].inserted, QLatin1Char('\n') + told.section(QLatin1Char('\n'), -1));

    // Rows going above while the view holds: the same text, nothing to tell; a reset tells all.
    events().clear();
    source.change(5, Rows(5, QStringLiteral("new")));
    // With the view held, the same text stays in the window, so any event at all is a failure.
    view.rowsChanged(5, 5);
    for (const Event &e : events())
        ADD_FAILURE() << e.type << " at " << e.position << ": " << e.removed.toStdString() << " -> "
                      << e.inserted.toStdString();
    source.replace(Rows(100, QStringLiteral("other")));
    view.reset();
    // A reset replaces the window, reported as a TextUpdated carrying the new rows.
    ASSERT_FALSE(eventsOf(QAccessible::TextUpdated).empty());
    EXPECT_EQ(eventsOf(QAccessible::TextUpdated).back().inserted.contains(QStringLiteral("other")), true);
}

} // namespace
