#include "gui/LargePane.h"

#include "gui/FindBar.h"
#include "gui/LayoutScale.h"
#include "gui/LineView.h"
#include "gui/LivePane.h"
#include "gui/MessageDetailsDialog.h"
#include "gui/MessagePane.h"
#include "gui/PaneControls.h"
#include "gui/PaneView.h"
#include "receiver/PaneFeed.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>

using Norvale::KeptRecord;
using Norvale::LargePane;
using Norvale::LinePosition;
using Norvale::LineView;
using Norvale::PaneBatch;
using Norvale::PaneControls;
using Norvale::PaneFilter;
using Norvale::PaneLineInfo;
using Norvale::SearchPattern;

namespace {

constexpr qsizetype KeepAll = std::numeric_limits<qsizetype>::max();

/// Lines "<prefix> 1" .. "<prefix> count", severities round 0..7.
PaneBatch Lines(const QString &prefix, int count, qsizetype keep = KeepAll, int cap = -1)
{
    PaneBatch batch;
    batch.keep = keep;
    batch.cap = cap;
    for (int i = 1; i <= count; ++i) {
        batch.lines.append(QStringLiteral("%1 %2").arg(prefix).arg(i));
        KeptRecord record;
        record.bytes = batch.lines.last().toUtf8();
        record.peer = QStringLiteral("127.0.0.1");
        batch.infos.append(PaneLineInfo{(i - 1) % 8, QStringLiteral("host%1").arg(i % 3), record});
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

QStringList Rows(const LineView *view)
{
    QStringList rows;
    for (qsizetype row = 0; row < view->source()->rowCount(); ++row)
        rows.append(view->source()->rowText(row));
    return rows;
}

QStringList PaneLines(const QPlainTextEdit *pane)
{
    const QString text = pane->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

void FinishScans(const LargePane *pane)
{
    for (int i = 0; i < 1000 && pane->scanning(); ++i)
        QTest::qWait(5);
}

// A view a few rows high, so that a few hundred rows scroll.
class LargePaneTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        window.resize(400, 200);
        view = new LineView(&window);
        view->setFont(Norvale::MessagePane::Font(12));
        view->setGeometry(0, 0, 400, 200);
        pane = new LargePane(view);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    QString TopRow() const { return view->source()->rowText(view->topRow()); }

    QWidget window;
    LineView *view = nullptr;
    LargePane *pane = nullptr;
};

// Unfiltered and filtered alike, the line view shows the lines the text pane shows for the same
// batches, whatever the caps.
TEST_F(LargePaneTest, ShowsTheLinesOfTheTextPane)
{
    QWidget other;
    QPlainTextEdit *text = Norvale::MessagePane::Create(&other, Norvale::LayoutScale(&other));
    Norvale::PaneView textView(text);
    std::mt19937 random(4711);
    for (int step = 0; step < 200; ++step) {
        if (step == 80) {
            PaneFilter filter;
            filter.severityFloor = 4;
            filter.pattern = SearchPattern(QStringLiteral("[13579]$"), true, true);
            textView.setFilter(filter);
            pane->setFilter(filter);
            FinishScans(pane);
        }
        Norvale::PaneFeed feed;
        const int cap = int(random() % 40) - 2;
        for (int i = 0, pushes = int(random() % 30); i < pushes; ++i)
            feed.push(QStringLiteral("line %1.%2").arg(step).arg(i), cap, PaneLineInfo{i % 8, QString()});
        const PaneBatch batch = feed.drain();
        textView.apply(batch);
        pane->apply(batch);
        ASSERT_EQ(Rows(view), PaneLines(text)) << "step " << step;
    }
    EXPECT_EQ(pane->statusText(), textView.statusText());
}

// Scrolled up, the view holds the same text while lines come and go above it, counts the new
// ones, and follows again with End.
TEST_F(LargePaneTest, HoldsStillWhileScrolledUpAndFollowsAgainWithEnd)
{
    pane->apply(Lines(QStringLiteral("old"), 300));
    ASSERT_TRUE(pane->following());
    ASSERT_TRUE(view->atEnd());
    view->setFocus();
    QTest::keyClick(view, Qt::Key_PageUp);
    ASSERT_FALSE(pane->following());
    const QString top = TopRow();

    pane->apply(Lines(QStringLiteral("new"), 50, 250)); // 50 old lines go above the screen
    EXPECT_EQ(TopRow(), top);
    EXPECT_EQ(pane->newLines(), 50);
    EXPECT_EQ(pane->statusText(), QStringLiteral("50 new"));

    QTest::keyClick(view, Qt::Key_End);
    EXPECT_TRUE(pane->following());
    EXPECT_TRUE(view->atEnd());
    EXPECT_EQ(pane->statusText(), QString());
    EXPECT_EQ(Rows(view).last(), QStringLiteral("new 50"));
}

// When the cap takes the very lines on screen, they stay there; the lines below them still go,
// and following again leaves what the cap keeps.
TEST_F(LargePaneTest, TheRowsOnScreenStayWhenTheCapLetsThemGo)
{
    pane->apply(Lines(QStringLiteral("old"), 100));
    view->setFocus();
    QTest::keyClick(view, Qt::Key_Home, Qt::ControlModifier);
    ASSERT_FALSE(pane->following());
    ASSERT_EQ(TopRow(), QStringLiteral("old 1"));
    const int screen = view->rowsOnScreen();
    ASSERT_GT(screen, 2);

    pane->apply(Lines(QStringLiteral("new"), 10, 10)); // keeps 10 old lines, adds 10
    const QStringList rows = Rows(view);
    EXPECT_EQ(view->topRow(), 0);
    EXPECT_EQ(rows.first(), QStringLiteral("old 1"));
    EXPECT_EQ(rows.value(screen - 1), QStringLiteral("old %1").arg(screen));
    EXPECT_EQ(rows.last(), QStringLiteral("new 10"));
    EXPECT_EQ(pane->kept().size(), 20);

    pane->follow();
    EXPECT_EQ(Rows(view).size(), 20);
    EXPECT_EQ(Rows(view).first(), QStringLiteral("old 91"));
}

// Find next selects each match in turn round the end and numbers it; a filter over many lines is
// worked through in slices, the newest rows first.
TEST_F(LargePaneTest, FindsAndFiltersOverManyLines)
{
    PaneBatch batch;
    for (int i = 0; i < 100000; ++i) {
        batch.lines.append(
            QStringLiteral("message %1%2").arg(i).arg(i % 1000 == 0 ? QStringLiteral(" needle") : QString()));
        batch.infos.append(PaneLineInfo{6, QString()});
    }
    pane->apply(batch);
    QSignalSpy matches(pane, &LargePane::matchesChanged);
    pane->setSearch(SearchPattern(QStringLiteral("NEEDLE"), false, false));
    FinishScans(pane);
    EXPECT_EQ(pane->matchCount(), 100);
    EXPECT_GE(matches.count(), 1);

    view->setCursorPosition(LinePosition{50500, 0});
    ASSERT_TRUE(pane->findNext());
    EXPECT_EQ(view->selectedText(), QStringLiteral("needle"));
    EXPECT_EQ(view->selection().first.row, 51000);
    EXPECT_EQ(pane->currentMatch(), 52);
    EXPECT_FALSE(pane->following());
    EXPECT_LE(view->topRow(), 51000);
    EXPECT_GT(view->topRow() + view->rowsOnScreen(), 51000);

    view->setCursorPosition(LinePosition{99999, 0});
    ASSERT_TRUE(pane->findNext());
    EXPECT_EQ(view->selection().first.row, 0); // round the end
    EXPECT_EQ(pane->currentMatch(), 1);
    ASSERT_TRUE(pane->findNext(true));
    EXPECT_EQ(view->selection().first.row, 99000);
    EXPECT_EQ(pane->currentMatch(), 100);

    PaneFilter filter;
    filter.pattern = SearchPattern(QStringLiteral("needle"), false, false);
    pane->setFilter(filter);
    EXPECT_TRUE(pane->following());
    ASSERT_GT(view->source()->rowCount(), 0); // the first slice came at once, from the end
    EXPECT_EQ(view->source()->rowText(view->source()->rowCount() - 1), QStringLiteral("message 99000 needle"));
    FinishScans(pane);
    EXPECT_EQ(view->source()->rowCount(), 100);
    EXPECT_EQ(pane->statusText(), QStringLiteral("showing 100 of 100000"));
    EXPECT_TRUE(view->atEnd());
}

// The controls switch to the line view once the cap is above what the text pane holds, take the
// kept messages along and back, and keep search, filter and details working on the line view.
TEST(LargePaneSwitch, TheControlsSwitchPanesWithTheCapAndKeepTheMessages)
{
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    QPlainTextEdit *text = Norvale::MessagePane::Create(&window, Norvale::LayoutScale(&window));
    column->addWidget(text, 1);
    auto *lines = new LineView(&window);
    lines->hide();
    column->addWidget(lines, 1);
    QStatusBar status(&window);
    PaneControls controls(text, lines, &window, &status);
    window.resize(500, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    controls.apply(Lines(QStringLiteral("small"), 5, KeepAll, 100));
    EXPECT_FALSE(controls.large());
    EXPECT_EQ(PaneLines(text).size(), 5);

    controls.apply(Lines(QStringLiteral("large"), 3, KeepAll, 5000));
    ASSERT_TRUE(controls.large());
    EXPECT_TRUE(lines->isVisible());
    EXPECT_FALSE(text->isVisible());
    EXPECT_EQ(Rows(lines),
              Texts({"small 1", "small 2", "small 3", "small 4", "small 5", "large 1", "large 2", "large 3"}));
    EXPECT_EQ(controls.view()->kept().size(), 0); // the hidden pane keeps nothing

    ASSERT_TRUE(controls.showDetails(6));
    ASSERT_NE(controls.detailsDialog(), nullptr);

    controls.bar()->open();
    controls.bar()->text->setText(QStringLiteral("large"));
    controls.bar()->showOnlyMatching->setChecked(true);
    FinishScans(controls.largePane());
    EXPECT_EQ(Rows(lines), Texts({"large 1", "large 2", "large 3"}));
    EXPECT_EQ(controls.statusLabel()->text(), QStringLiteral("showing 3 of 8"));

    // Back under the text pane's limit: trimmed by the new cap first, then shown there.
    controls.apply(Lines(QStringLiteral("back"), 1, 2, 2));
    EXPECT_FALSE(controls.large());
    EXPECT_TRUE(text->isVisible());
    EXPECT_EQ(PaneLines(text), Texts({"large 2", "large 3"})); // the filter stays on
    EXPECT_EQ(controls.view()->kept().size(), 3);
    EXPECT_EQ(controls.largePane()->kept().size(), 0);
}

} // namespace

namespace {

// A step asked for while a new pattern is still being looked for is taken once it has been.
TEST_F(LargePaneTest, AStepAskedForDuringAScanIsTakenWhenItEnds)
{
    PaneBatch batch;
    for (int i = 0; i < 300000; ++i) {
        batch.lines.append(QStringLiteral("row %1%2").arg(i).arg(i == 1234 ? QStringLiteral(" needle") : QString()));
        batch.infos.append(PaneLineInfo{6, QString()});
    }
    pane->apply(batch);
    view->setCursorPosition(LinePosition{0, 0});
    pane->setSearch(SearchPattern(QStringLiteral("needle"), false, true));
    ASSERT_TRUE(pane->scanning()) << "the scan ended in its first slice: the step would not wait";
    EXPECT_TRUE(pane->findNext());
    EXPECT_FALSE(view->hasSelection());
    FinishScans(pane);
    EXPECT_EQ(view->selectedText(), QStringLiteral("needle"));
    EXPECT_EQ(view->selection().first.row, 1234);
    EXPECT_EQ(pane->currentMatch(), 1);
}

// The live pane applies a batch larger than the line view takes at once in slices, and the
// lines end as one batch would leave them.
TEST(LargePaneLive, ALargeBatchGoesInSlicesAndEndsAsOne)
{
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    QPlainTextEdit *text = Norvale::MessagePane::Create(&window, Norvale::LayoutScale(&window));
    column->addWidget(text, 1);
    QStatusBar status(&window);
    Norvale::LivePane live(text, column, &status, &window);
    window.resize(500, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto *feed = live.findChild<Norvale::PaneFeed *>();
    ASSERT_NE(feed, nullptr);

    for (int i = 0; i < 3000; ++i)
        feed->push(QStringLiteral("first %1").arg(i), 10000, PaneLineInfo{6, QString()});
    ASSERT_TRUE(QTest::qWaitFor([&] { return live.lines()->source()->rowCount() == 3000; }, 5000));
    for (int i = 0; i < 12000; ++i)
        feed->push(QStringLiteral("second %1").arg(i), 10000, PaneLineInfo{6, QString()});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const qsizetype rows = live.lines()->source()->rowCount();
            return rows == 10001 && live.lines()->source()->rowText(rows - 1) == QStringLiteral("second 11999");
        },
        5000));
    EXPECT_EQ(live.lines()->source()->rowText(0), QStringLiteral("second 1999"));
    EXPECT_TRUE(live.tools().large());
}

} // namespace
