#include "gui/PaneView.h"

#include "gui/LayoutScale.h"
#include "gui/MessagePane.h"
#include "receiver/PaneFeed.h"

#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <optional>
#include <random>

using Norvale::PaneBatch;
using Norvale::PaneFilter;
using Norvale::PaneLineInfo;
using Norvale::PaneView;
using Norvale::SearchPattern;

namespace {

constexpr qsizetype KeepAll = std::numeric_limits<qsizetype>::max();

/// Lines "<prefix> 1" .. "<prefix> count", severities round 0..7 from firstSeverity.
PaneBatch Lines(const QString &prefix, int count, qsizetype keep = KeepAll, int firstSeverity = 0)
{
    PaneBatch batch;
    batch.keep = keep;
    for (int i = 1; i <= count; ++i) {
        batch.lines.append(QStringLiteral("%1 %2").arg(prefix).arg(i));
        batch.infos.append(PaneLineInfo{(firstSeverity + i - 1) % 8, QStringLiteral("host%1").arg(i % 3)});
    }
    return batch;
}

QStringList Texts(std::initializer_list<const char *> texts)
{
    QStringList list;
    for (const char *text : texts)
        list.append(QString::fromUtf8(text));
    return list;
}

QStringList PaneLines(const QPlainTextEdit *pane)
{
    const QString text = pane->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

// A pane a few lines high, so that a few hundred lines scroll.
class PaneViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        window.resize(400, 200);
        pane = Norvale::MessagePane::Create(&window, Norvale::LayoutScale(&window));
        pane->setGeometry(0, 0, 400, 200);
        view = new PaneView(pane);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    QScrollBar *scroll() const { return pane->verticalScrollBar(); }
    /// The line at the top of the view.
    QString TopLine() const { return pane->document()->findBlockByNumber(scroll()->value()).text(); }

    QWidget window;
    QPlainTextEdit *pane = nullptr;
    PaneView *view = nullptr;
};

// With nothing set, the view must leave exactly the lines the plain pane update leaves.
TEST_F(PaneViewTest, UnfilteredItHoldsTheSameLinesAsThePlainPane)
{
    QWidget other;
    QPlainTextEdit *plain = Norvale::MessagePane::Create(&other, Norvale::LayoutScale(&other));
    std::mt19937 random(1213);
    for (int step = 0; step < 300; ++step) {
        const int cap = int(random() % 40) - 2;
        Norvale::PaneFeed feed;
        const int pushes = int(random() % 30);
        for (int i = 0; i < pushes; ++i)
            feed.push(QStringLiteral("line %1.%2").arg(step).arg(i), cap, PaneLineInfo{i % 8, QString()});
        const PaneBatch batch = feed.drain();
        Norvale::MessagePane::Apply(plain, batch);
        view->apply(batch);
        ASSERT_EQ(pane->toPlainText(), plain->toPlainText()) << "step " << step;
        ASSERT_EQ(PaneLines(pane).size(), view->kept().size()) << "step " << step;
    }
    EXPECT_TRUE(view->statusText().isEmpty());
}

// The filter shows the kept lines that pass, those from before it was set too, and the new ones
// that pass; the cap keeps counting hidden ones; off shows every kept line again.
TEST_F(PaneViewTest, FilterHidesWithoutDroppingAndCountsEveryKeptLine)
{
    view->apply(Lines(QStringLiteral("old"), 16)); // severities 0..7, twice
    PaneFilter filter;
    filter.severityFloor = 3; // error and worse
    view->setFilter(filter);
    EXPECT_EQ(PaneLines(pane), Texts({"old 1", "old 2", "old 3", "old 4", "old 9", "old 10", "old 11", "old 12"}));
    EXPECT_EQ(view->statusText(), QStringLiteral("showing 8 of 16"));

    // Keep 11 of the 16 before adding 8 more: old 1..5 go, of which old 1..4 were shown.
    view->apply(Lines(QStringLiteral("new"), 8, 11));
    EXPECT_EQ(view->kept().size(), 19);
    EXPECT_EQ(PaneLines(pane), Texts({"old 9", "old 10", "old 11", "old 12", "new 1", "new 2", "new 3", "new 4"}));
    EXPECT_EQ(view->statusText(), QStringLiteral("showing 8 of 19"));

    view->setFilter(std::nullopt);
    QStringList all;
    for (int i = 6; i <= 16; ++i)
        all.append(QStringLiteral("old %1").arg(i));
    for (int i = 1; i <= 8; ++i)
        all.append(QStringLiteral("new %1").arg(i));
    EXPECT_EQ(PaneLines(pane), all);
    EXPECT_TRUE(view->statusText().isEmpty());
}

// Lines wider than the pane: switching the filter redraws it at the bottom and at the left,
// where the lines begin, not scrolled sideways to the end of the last one.
TEST_F(PaneViewTest, RedrawnByTheFilterItShowsTheLinesFromTheirStart)
{
    PaneBatch wide = Lines(QStringLiteral("wide"), 40);
    for (QString &line : wide.lines)
        line += QString(300, QLatin1Char('x'));
    view->apply(wide);
    pane->horizontalScrollBar()->setValue(0);
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "filter on" : "filter off");
        view->setFilter(on ? std::optional<PaneFilter>(PaneFilter{}) : std::nullopt);
        QCoreApplication::processEvents();
        EXPECT_EQ(pane->horizontalScrollBar()->value(), 0);
        EXPECT_EQ(scroll()->value(), scroll()->maximum());
        EXPECT_TRUE(PaneLines(pane).last().startsWith(QStringLiteral("wide 40")));
    }
}

TEST_F(PaneViewTest, FilterThatHidesEverythingLeavesAnEmptyPaneAndTheTrimStillCounts)
{
    view->apply(Lines(QStringLiteral("a"), 5));
    PaneFilter filter;
    filter.host = QStringLiteral("nowhere");
    view->setFilter(filter);
    EXPECT_TRUE(pane->toPlainText().isEmpty());
    view->apply(Lines(QStringLiteral("b"), 3, 2)); // keeps 2 of 5
    EXPECT_TRUE(pane->toPlainText().isEmpty());
    EXPECT_EQ(view->statusText(), QStringLiteral("showing 0 of 5"));
    view->setFilter(std::nullopt);
    EXPECT_EQ(PaneLines(pane), Texts({"a 4", "a 5", "b 1", "b 2", "b 3"}));
}

struct HoldCase
{
    const char *name;
    int scrolledTo; // -1: at the end
    bool select; // a selection in the view
    qsizetype keep; // of the 200 lines before
    int added;
    bool follows;
};

class PaneViewHold : public PaneViewTest, public ::testing::WithParamInterface<HoldCase>
{ };

// While the user reads, new lines do not move the text in view, also when the trim removes lines
// above it; at the end and with no selection the view follows.
TEST_P(PaneViewHold, TheTextInViewStaysPutWhileReading)
{
    const HoldCase &row = GetParam();
    view->apply(Lines(QStringLiteral("old"), 200));
    ASSERT_EQ(scroll()->value(), scroll()->maximum());
    if (row.scrolledTo >= 0) {
        scroll()->setValue(row.scrolledTo);
        ASSERT_EQ(scroll()->value(), row.scrolledTo) << "the pane is too small for the row";
    }
    if (row.select) {
        QTextCursor cursor(pane->document()->findBlockByNumber(scroll()->value() + 1));
        cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        pane->setTextCursor(cursor);
    }
    const QString top = TopLine();
    view->apply(Lines(QStringLiteral("new"), row.added, row.keep));
    if (row.follows) {
        EXPECT_TRUE(view->following());
        EXPECT_EQ(scroll()->value(), scroll()->maximum());
        EXPECT_TRUE(view->statusText().isEmpty());
        return;
    }
    EXPECT_FALSE(view->following());
    EXPECT_EQ(TopLine(), top);
    EXPECT_LT(scroll()->value(), scroll()->maximum());
    EXPECT_EQ(view->newLines(), row.added);
    EXPECT_EQ(view->statusText(), QStringLiteral("%1 new").arg(row.added));
    // More lines add to the count.
    view->apply(Lines(QStringLiteral("more"), 2));
    EXPECT_EQ(view->newLines(), row.added + 2);
    EXPECT_EQ(TopLine(), top);
}

INSTANTIATE_TEST_SUITE_P(Rows, PaneViewHold,
                         ::testing::Values(HoldCase{"AtTheEndFollows", -1, false, 150, 20, true},
                                           HoldCase{"ScrolledUpHolds", 50, false, KeepAll, 5, false},
                                           HoldCase{"ScrolledUpHoldsThroughTheTrim", 80, false, 150, 10, false},
                                           HoldCase{"SelectionAtTheEndHolds", -1, true, KeepAll, 5, false},
                                           HoldCase{"SelectionHoldsThroughTheTrim", 100, true, 120, 30, false}),
                         [](const ::testing::TestParamInfo<HoldCase> &info) { return std::string(info.param.name); });

TEST_F(PaneViewTest, EndOrScrollingToTheEndFollowsAgain)
{
    view->apply(Lines(QStringLiteral("old"), 200));
    enum Way { EndKey, CtrlEndKey, Scrolling, ScrollingPastASelection };
    for (const Way way : {EndKey, CtrlEndKey, Scrolling, ScrollingPastASelection}) {
        scroll()->setValue(20);
        if (way == ScrollingPastASelection) {
            QTextCursor cursor(pane->document()->findBlockByNumber(21));
            cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
            pane->setTextCursor(cursor);
        }
        view->apply(Lines(QStringLiteral("new"), 3));
        ASSERT_EQ(view->newLines(), 3);
        if (way == EndKey || way == CtrlEndKey) {
            QTest::keyClick(pane, Qt::Key_End, way == CtrlEndKey ? Qt::ControlModifier : Qt::NoModifier);
            EXPECT_FALSE(pane->textCursor().hasSelection());
        } else {
            scroll()->setValue(scroll()->maximum());
        }
        EXPECT_TRUE(view->following()) << way;
        EXPECT_EQ(view->newLines(), 0) << way;
        EXPECT_TRUE(view->statusText().isEmpty()) << way;
        view->apply(Lines(QStringLiteral("next"), 4));
        EXPECT_EQ(scroll()->value(), scroll()->maximum()) << way;
    }
}

// A match stepped to stays in view while lines come, even one found at the very end.
TEST_F(PaneViewTest, SteppingToAMatchHoldsTheViewOnIt)
{
    view->apply(Lines(QStringLiteral("old"), 200));
    view->setSearch(SearchPattern(QStringLiteral("old 199"), false, false));
    ASSERT_TRUE(view->findNext());
    EXPECT_FALSE(view->following());
    const QString top = TopLine();
    view->apply(Lines(QStringLiteral("new"), 50));
    EXPECT_EQ(TopLine(), top);
    EXPECT_EQ(pane->textCursor().selectedText(), QStringLiteral("old 199"));
    EXPECT_EQ(view->statusText(), QStringLiteral("50 new"));
}

// A trim that reaches the text in view takes the lines above and below it instead, so the view
// stays on the same text; End then leaves what the cap keeps, from the oldest line kept.
TEST_F(PaneViewTest, TrimPastTheViewKeepsTheTextOnScreen)
{
    view->apply(Lines(QStringLiteral("old"), 200));
    scroll()->setValue(10);
    view->apply(Lines(QStringLiteral("new"), 3, 150)); // 50 lines go
    EXPECT_EQ(scroll()->value(), 0);
    EXPECT_EQ(TopLine(), QStringLiteral("old 11"));
    QTest::keyClick(pane, Qt::Key_End);
    EXPECT_EQ(PaneLines(pane).size(), 153);
    EXPECT_EQ(PaneLines(pane).first(), QStringLiteral("old 51"));
}

struct StreamCase
{
    enum Way {
        ScrollBar, // dragged or wheeled
        PageUpKey, // which scrolls without a word to the scroll bar's listeners
        Selection, // and a line on screen selected
    };
    const char *name;
    Way way;
    bool oddOnly; // a filter that shows the odd-numbered lines only
};

void PrintTo(const StreamCase &row, std::ostream *out)
{
    *out << row.name;
}

class PaneViewStream : public PaneViewTest, public ::testing::WithParamInterface<StreamCase>
{ };

// At the default cap of 100 and 20 messages a second (two per drain, ten drains a second), the
// user reads what is on screen for half a minute: those lines stay on screen, the count of new
// lines never passes what End will show, and End shows exactly the newest cap + 1.
TEST_P(PaneViewStream, WhatIsOnScreenStaysWhileTheCapTrimsAroundIt)
{
    const StreamCase &row = GetParam();
    constexpr int Cap = 100;
    if (row.oddOnly) {
        PaneFilter filter;
        filter.pattern = SearchPattern(QStringLiteral("[13579]$"), true, false);
        view->setFilter(filter);
    }
    int pushed = 0;
    QStringList shownSoFar; // every line pushed that the filter lets through, oldest first
    const auto shows = [&](const QString &line) { return !row.oddOnly || line.back().digitValue() % 2 == 1; };
    const auto push = [&](int count) {
        Norvale::PaneFeed feed;
        for (int i = 0; i < count; ++i) {
            const QString line = QStringLiteral("line %1").arg(++pushed);
            feed.push(line, Cap, PaneLineInfo{6, QStringLiteral("host")});
            if (shows(line))
                shownSoFar.append(line);
        }
        view->apply(feed.drain());
    };
    // What End shows: the lines among the newest cap + 1 that the filter lets through.
    const auto kept = [&] {
        QStringList lines;
        for (int n = std::max(1, pushed - Cap); n <= pushed; ++n) {
            const QString line = QStringLiteral("line %1").arg(n);
            if (shows(line))
                lines.append(line);
        }
        return lines;
    };

    push(400);
    ASSERT_EQ(PaneLines(pane), kept());
    ASSERT_EQ(scroll()->value(), scroll()->maximum());
    const int onScreen = pane->viewport()->height() / QFontMetrics(pane->font()).lineSpacing();
    ASSERT_GE(onScreen, 3);
    if (row.way == StreamCase::PageUpKey) {
        QTest::keyClick(pane, Qt::Key_PageUp);
        QTest::keyClick(pane, Qt::Key_PageUp);
        ASSERT_LT(scroll()->value(), scroll()->maximum());
    } else {
        scroll()->setValue(scroll()->maximum() / 2);
        ASSERT_FALSE(view->following());
    }
    if (row.way == StreamCase::Selection) {
        QTextCursor cursor(pane->document()->findBlockByNumber(scroll()->value() + 1));
        cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        pane->setTextCursor(cursor);
    }
    const auto screen = [&] {
        QStringList lines;
        for (int i = 0; i < onScreen; ++i)
            lines.append(pane->document()->findBlockByNumber(scroll()->value() + i).text());
        return lines;
    };
    const QStringList read = screen();
    const qsizetype shownBefore = shownSoFar.size();

    for (int drain = 1; drain <= 300; ++drain) {
        push(2);
        ASSERT_EQ(screen(), read) << "drain " << drain;
        const qsizetype arrived = shownSoFar.size() - shownBefore;
        const qsizetype endShows = kept().size();
        ASSERT_EQ(view->newLines(), std::min(arrived, endShows)) << "drain " << drain;
        ASSERT_LE(PaneLines(pane).size(), endShows + onScreen + 1) << "drain " << drain;
        // Below what is read, the pane ends in the newest lines.
        ASSERT_EQ(PaneLines(pane).mid(PaneLines(pane).size() - endShows), kept()) << "drain " << drain;
    }
    // All that End will show came while reading: lines 900 to 1000, or the 50 odd ones of them.
    EXPECT_EQ(view->statusText(),
              row.oddOnly ? QStringLiteral("showing 50 of 101, 50 new") : QStringLiteral("101 new"));

    QTest::keyClick(pane, Qt::Key_End);
    EXPECT_TRUE(view->following());
    EXPECT_EQ(PaneLines(pane), kept());
    EXPECT_EQ(view->newLines(), 0);
    push(7);
    EXPECT_EQ(PaneLines(pane), kept());
    EXPECT_EQ(scroll()->value(), scroll()->maximum());
}

INSTANTIATE_TEST_SUITE_P(Rows, PaneViewStream,
                         ::testing::Values(StreamCase{"ScrolledUp", StreamCase::ScrollBar, false},
                                           StreamCase{"ScrolledUpByPageUp", StreamCase::PageUpKey, false},
                                           StreamCase{"WithASelection", StreamCase::Selection, false},
                                           StreamCase{"Filtered", StreamCase::ScrollBar, true}),
                         [](const ::testing::TestParamInfo<StreamCase> &info) { return std::string(info.param.name); });

TEST_F(PaneViewTest, ClearEmptiesThePaneAndForgetsTheKeptLines)
{
    view->apply(Lines(QStringLiteral("old"), 200));
    scroll()->setValue(10);
    view->apply(Lines(QStringLiteral("new"), 3));
    view->clear();
    EXPECT_TRUE(pane->toPlainText().isEmpty());
    EXPECT_EQ(view->kept().size(), 0);
    EXPECT_TRUE(view->following());
    EXPECT_TRUE(view->statusText().isEmpty());
}

struct FindCase
{
    const char *name;
    const char *text;
    bool regex;
    bool matchCase;
    qsizetype matches;
};

class PaneViewFind : public PaneViewTest, public ::testing::WithParamInterface<FindCase>
{ };

TEST_P(PaneViewFind, CountsEveryMatchAndStepsThroughThemRoundTheEnd)
{
    const FindCase &row = GetParam();
    PaneBatch batch;
    for (const char *line : {"alpha error one", "beta", "Error two ERROR three", "gamma", "error four"})
        batch.lines.append(QString::fromUtf8(line));
    view->apply(batch);
    view->setSearch(SearchPattern(QString::fromUtf8(row.text), row.regex, row.matchCase));
    EXPECT_EQ(view->matchCount(), row.matches);
    EXPECT_EQ(view->currentMatch(), 0);
    if (row.matches == 0) {
        EXPECT_FALSE(view->findNext());
        EXPECT_FALSE(pane->textCursor().hasSelection());
        return;
    }
    pane->moveCursor(QTextCursor::Start);
    for (qsizetype n = 1; n <= row.matches + 1; ++n) {
        ASSERT_TRUE(view->findNext());
        const qsizetype expected = (n - 1) % row.matches + 1;
        EXPECT_EQ(view->currentMatch(), expected) << n;
        const QString selected = pane->textCursor().selectedText();
        EXPECT_TRUE(SearchPattern(QString::fromUtf8(row.text), row.regex, row.matchCase).matches(selected))
            << selected.toStdString();
    }
    // Now on the first again: backwards goes round to the last.
    ASSERT_TRUE(view->findNext(true));
    EXPECT_EQ(view->currentMatch(), row.matches);
    ASSERT_TRUE(view->findNext(true));
    EXPECT_EQ(view->currentMatch(), row.matches > 1 ? row.matches - 1 : 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, PaneViewFind,
                         ::testing::Values(FindCase{"PlainIgnoresCase", "error", false, false, 4},
                                           FindCase{"PlainMatchCase", "error", false, true, 2},
                                           FindCase{"RegexWholeWords", "\\b(alpha|gamma)\\b", true, false, 2},
                                           FindCase{"OneMatch", "beta", false, false, 1},
                                           FindCase{"NoMatch", "delta", false, false, 0},
                                           FindCase{"InvalidRegexMatchesNothing", "error(", true, false, 0},
                                           // Empty matches cannot be shown or stepped to.
                                           FindCase{"OnlyEmptyMatches", "x*", true, false, 0}),
                         [](const ::testing::TestParamInfo<FindCase> &info) { return std::string(info.param.name); });

/// The formats a block carries from colours and search highlights, with their ranges.
QList<QTextLayout::FormatRange> Formats(const QPlainTextEdit *pane, int blockNumber)
{
    return pane->document()->findBlockByNumber(blockNumber).layout()->formats();
}

std::optional<QColor> ForegroundOf(const QPlainTextEdit *pane, int blockNumber)
{
    for (const QTextLayout::FormatRange &range : Formats(pane, blockNumber)) {
        if (range.start == 0 && range.format.hasProperty(QTextFormat::ForegroundBrush))
            return range.format.foreground().color();
    }
    return std::nullopt;
}

// Lines coloured by their own severity: those there when the option is switched on and those
// appended later, through the trim and through a filter.
TEST_F(PaneViewTest, ColoursFollowEachLinesSeverity)
{
    const QPalette palette = pane->palette();
    auto check = [&](const char *when) {
        QTextBlock block = pane->document()->begin();
        for (int number = 0; block.isValid(); block = block.next(), ++number) {
            // The line's severity is its number's place in the round of 0..7 (see Lines).
            const int severity = (block.text().section(QLatin1Char(' '), 1).toInt() - 1) % 8;
            EXPECT_EQ(ForegroundOf(pane, number), PaneView::severityColour(severity, palette))
                << when << ": " << block.text().toStdString();
        }
    };
    view->apply(Lines(QStringLiteral("old"), 16));
    view->setColourBySeverity(true);
    check("switched on");
    view->apply(Lines(QStringLiteral("new"), 11, 10));
    check("appended");
    PaneFilter filter;
    filter.severityFloor = 4;
    view->setFilter(filter);
    check("filtered");
    view->apply(Lines(QStringLiteral("more"), 8, 12));
    check("appended while filtered");
    view->setColourBySeverity(false);
    EXPECT_EQ(ForegroundOf(pane, 0), std::nullopt);
}

// A switch of the desktop's palette recolours the lines already shown.
TEST_F(PaneViewTest, ColoursFollowAChangeOfPalette)
{
    view->apply(Lines(QStringLiteral("line"), 8));
    view->setColourBySeverity(true);
    QPalette dark = pane->palette();
    dark.setColor(QPalette::Base, QColor(30, 30, 30));
    dark.setColor(QPalette::Text, QColor(220, 220, 220));
    dark.setColor(QPalette::PlaceholderText, QColor(140, 140, 140));
    ASSERT_NE(PaneView::severityColour(3, dark), PaneView::severityColour(3, pane->palette()));
    pane->setPalette(dark);
    for (int severity : {3, 4, 7})
        EXPECT_EQ(ForegroundOf(pane, severity), PaneView::severityColour(severity, dark)) << severity;
}

// Holding still works on what the filter shows: hidden lines that go do not move the view.
TEST_F(PaneViewTest, FilteredViewHoldsThroughTheTrim)
{
    view->apply(Lines(QStringLiteral("old"), 400)); // every other line has an odd severity
    PaneFilter filter;
    filter.pattern = SearchPattern(QStringLiteral("[13579]$"), true, false); // odd numbers: 200 lines
    view->setFilter(filter);
    ASSERT_EQ(view->kept().shownCount(), 200);
    scroll()->setValue(60);
    const QString top = TopLine();
    ASSERT_EQ(top, QStringLiteral("old 121"));
    view->apply(Lines(QStringLiteral("new"), 10, 300)); // old 1..100 go, 50 of them shown
    EXPECT_EQ(TopLine(), top);
    EXPECT_EQ(scroll()->value(), 10);
    EXPECT_EQ(view->statusText(), QStringLiteral("showing 155 of 310, 5 new"));
}

// Readable on light and dark palettes: each colour stands out from the pane's background.
TEST(PaneViewColours, StandOutFromLightAndDarkBackgrounds)
{
    auto luminance = [](const QColor &c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    auto contrast = [&](const QColor &a, const QColor &b) {
        const double la = luminance(a);
        const double lb = luminance(b);
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    };
    struct Theme
    {
        const char *name;
        QColor base;
        QColor text;
        QColor placeholder;
    };
    const Theme themes[] = {{"light", QColor(255, 255, 255), QColor(0, 0, 0), QColor(0, 0, 0, 128)},
                            {"dark", QColor(30, 30, 30), QColor(220, 220, 220), QColor(220, 220, 220, 128)}};
    for (const Theme &theme : themes) {
        QPalette palette;
        palette.setColor(QPalette::Base, theme.base);
        palette.setColor(QPalette::Text, theme.text);
        palette.setColor(QPalette::PlaceholderText, theme.placeholder);
        for (int severity : {0, 3, 4}) {
            const std::optional<QColor> colour = PaneView::severityColour(severity, palette);
            ASSERT_TRUE(colour) << theme.name << " " << severity;
            EXPECT_GE(contrast(*colour, theme.base), 4.5) << theme.name << " " << severity;
        }
        EXPECT_NE(PaneView::severityColour(3, palette), PaneView::severityColour(4, palette));
        EXPECT_EQ(PaneView::severityColour(5, palette), std::nullopt);
        EXPECT_EQ(PaneView::severityColour(6, palette), std::nullopt);
        // Debug is dimmed, but no further than the contrast the other lines keep: the placeholder
        // colours of both themes (half-alpha text) fall short of it.
        const std::optional<QColor> debug = PaneView::severityColour(7, palette);
        ASSERT_TRUE(debug) << theme.name;
        EXPECT_GE(contrast(*debug, theme.base), 4.5) << theme.name;
        EXPECT_LT(contrast(*debug, theme.base), contrast(theme.text, theme.base)) << theme.name;
    }
}

/// WCAG 2 relative luminance of an opaque colour.
double Luminance(const QColor &colour)
{
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

/// WCAG 2 contrast ratio of what is drawn in colour (alpha and all) over an opaque background.
double ContrastOver(const QColor &colour, const QColor &background)
{
    const double alpha = colour.alphaF();
    const QColor drawn =
        QColor::fromRgbF(static_cast<float>(colour.redF() * alpha + background.redF() * (1 - alpha)),
                         static_cast<float>(colour.greenF() * alpha + background.greenF() * (1 - alpha)),
                         static_cast<float>(colour.blueF() * alpha + background.blueF() * (1 - alpha)));
    const double a = Luminance(drawn);
    const double b = Luminance(background);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

struct PaletteCase
{
    const char *name;
    QColor base;
    QColor text;
    QColor placeholder;
};

void PrintTo(const PaletteCase &row, std::ostream *out)
{
    *out << row.name;
}

class PaneViewContrast : public PaneViewTest, public ::testing::WithParamInterface<PaletteCase>
{ };

// What the pane draws for each severity, with colours on, reads at 4.5:1 or better against its
// background, on light and dark palettes alike; the contrast is worked out here from the formats
// the lines carry (or the pane's text colour where they carry none).
TEST_P(PaneViewContrast, EverySeverityReadsAgainstThePanesBackground)
{
    const PaletteCase &row = GetParam();
    QPalette palette = pane->palette();
    palette.setColor(QPalette::Base, row.base);
    palette.setColor(QPalette::Text, row.text);
    palette.setColor(QPalette::PlaceholderText, row.placeholder);
    pane->setPalette(palette);
    view->apply(Lines(QStringLiteral("line"), 9, KeepAll, -1)); // unknown, then 0 emergency .. 7 debug
    view->setColourBySeverity(true);
    QList<QColor> drawn;
    for (int severity = -1; severity <= 7; ++severity) {
        const QColor colour = ForegroundOf(pane, severity + 1).value_or(row.text);
        drawn.append(colour);
        EXPECT_GE(ContrastOver(colour, row.base), 4.5)
            << "severity " << severity << ": " << colour.name(QColor::HexArgb).toStdString() << " on "
            << row.base.name().toStdString();
    }
    // Still told apart: errors, warnings, the plain lines and the dimmed debug lines.
    const QColor error = drawn[1 + 3];
    const QColor warning = drawn[1 + 4];
    const QColor info = drawn[1 + 6];
    const QColor debug = drawn[1 + 7];
    EXPECT_NE(error, warning);
    EXPECT_NE(error, info);
    EXPECT_NE(warning, info);
    EXPECT_LT(ContrastOver(debug, row.base), ContrastOver(info, row.base));
}

INSTANTIATE_TEST_SUITE_P(
    Palettes, PaneViewContrast,
    ::testing::Values(
        // Qt's own light palette: the placeholder is the text at half alpha, 4:1 on white.
        PaletteCase{"Light", QColor(255, 255, 255), QColor(0, 0, 0), QColor(0, 0, 0, 128)},
        // A dark desktop palette whose placeholder stayed dark: #191B1D on #232629 is 1.1:1.
        PaletteCase{"DarkWithADarkPlaceholder", QColor(0x23, 0x26, 0x29), QColor(0xfc, 0xfc, 0xfc),
                    QColor(0x19, 0x1b, 0x1d)},
        PaletteCase{"DarkWithHalfAlphaText", QColor(0x23, 0x26, 0x29), QColor(0xfc, 0xfc, 0xfc),
                    QColor(0xfc, 0xfc, 0xfc, 128)},
        // A grey base, where fixed hues that suit white fall below 3:1.
        PaletteCase{"GreyBase", QColor(0xb0, 0xb0, 0xb0), QColor(0, 0, 0), QColor(0x60, 0x60, 0x60)}),
    [](const ::testing::TestParamInfo<PaletteCase> &info) { return std::string(info.param.name); });

TEST_F(PaneViewTest, EveryMatchIsHighlightedAndClosingTheSearchRemovesThem)
{
    PaneBatch batch;
    batch.lines << QStringLiteral("ab ab x") << QStringLiteral("none") << QStringLiteral("xab");
    view->apply(batch);
    view->setSearch(SearchPattern(QStringLiteral("ab"), false, false));
    auto highlighted = [&](int blockNumber) {
        QList<int> starts;
        for (const QTextLayout::FormatRange &range : Formats(pane, blockNumber)) {
            if (range.format.hasProperty(QTextFormat::BackgroundBrush))
                starts.append(range.start);
        }
        return starts;
    };
    EXPECT_EQ(highlighted(0), (QList<int>{0, 3}));
    EXPECT_EQ(highlighted(1), QList<int>{});
    EXPECT_EQ(highlighted(2), QList<int>{1});
    // Lines that come later are highlighted too.
    PaneBatch more;
    more.lines << QStringLiteral("zzab");
    view->apply(more);
    EXPECT_EQ(highlighted(3), QList<int>{2});
    view->setSearch(SearchPattern());
    for (int block = 0; block < 4; ++block)
        EXPECT_EQ(highlighted(block), QList<int>{}) << block;
    EXPECT_EQ(view->matchCount(), 0);
}

// A full pane of 10,000 lines: the count is right after lines come and go, without a search
// being typed again.
TEST_F(PaneViewTest, MatchCountFollowsThePaneAsLinesComeAndGo)
{
    view->apply(Lines(QStringLiteral("line"), 10000));
    view->setSearch(SearchPattern(QStringLiteral("line 9\\d\\d\\d$"), true, false));
    EXPECT_EQ(view->matchCount(), 1000);
    view->apply(Lines(QStringLiteral("line"), 10, 500)); // line 9501..10000 stay, line 1..10 come
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->matchCount() == 499; }, 5000)) << view->matchCount();
    PaneBatch more;
    more.lines << QStringLiteral("line 9000") << QStringLiteral("line 90000");
    view->apply(more);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->matchCount() == 500; }, 5000)) << view->matchCount();
}

} // namespace
