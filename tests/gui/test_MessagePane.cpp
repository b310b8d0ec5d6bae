#include "gui/MessagePane.h"

#include "gui/LayoutScale.h"
#include "receiver/PaneFeed.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <limits>

namespace {

constexpr qsizetype KeepAll = std::numeric_limits<qsizetype>::max();
constexpr int AtEnd = -1;

struct ApplyCase
{
    const char *name;
    int linesBefore;
    int scrolledTo; // AtEnd: the user left the view at the last line
    qsizetype keep;
    int added;
    int expectedScroll; // AtEnd: at the last line again
};

// A pane a few lines high, so that a few hundred lines scroll.
class MessagePaneApply : public ::testing::TestWithParam<ApplyCase>
{
protected:
    void SetUp() override
    {
        window.resize(400, 200);
        pane = Norvale::MessagePane::Create(&window, Norvale::LayoutScale(&window));
        pane->setGeometry(0, 0, 400, 200);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    QWidget window;
    QPlainTextEdit *pane = nullptr;
};

TEST_P(MessagePaneApply, TrimsAppendsAndMovesTheViewDownByTheLinesAdded)
{
    const ApplyCase &row = GetParam();
    QStringList before;
    for (int i = 1; i <= row.linesBefore; ++i)
        before.append(QStringLiteral("old %1").arg(i));
    if (!before.isEmpty())
        pane->setPlainText(before.join(u'\n'));
    QScrollBar *scroll = pane->verticalScrollBar();
    scroll->setValue(row.scrolledTo == AtEnd ? scroll->maximum() : row.scrolledTo);
    if (row.scrolledTo != AtEnd) {
        ASSERT_EQ(scroll->value(), row.scrolledTo) << "the pane is too small for the row";
    }

    Norvale::PaneBatch batch;
    batch.keep = row.keep;
    for (int i = 1; i <= row.added; ++i)
        batch.lines.append(QStringLiteral("new %1").arg(i));
    Norvale::MessagePane::Apply(pane, batch);

    QStringList expected = before;
    if (!batch.isEmpty())
        expected = expected.mid(batch.linesToRemove(before.size())) + batch.lines;
    EXPECT_EQ(pane->toPlainText(), expected.join(u'\n'));
    if (row.expectedScroll == AtEnd) {
        EXPECT_EQ(scroll->value(), scroll->maximum());
    } else {
        EXPECT_LT(row.expectedScroll, scroll->maximum()) << "the pane is too small for the row";
        EXPECT_EQ(scroll->value(), row.expectedScroll);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, MessagePaneApply,
                         ::testing::Values(
                             // The first lines of an empty pane start on its first line, not below an empty one.
                             ApplyCase{"EmptyPaneGetsItsFirstLines", 0, 0, KeepAll, 2, AtEnd},
                             ApplyCase{"AtTheEndStaysAtTheEnd", 200, AtEnd, KeepAll, 5, AtEnd},
                             ApplyCase{"AtTheEndStaysAtTheEndWhileTrimming", 200, AtEnd, 100, 20, AtEnd},
                             ApplyCase{"ScrolledUpMovesDownByTheLinesAdded", 200, 50, KeepAll, 5, 55},
                             // The lines trimmed above the view move it up by as many.
                             ApplyCase{"TrimmedLinesAboveTheViewMoveItUp", 200, 80, 150, 10, 40},
                             ApplyCase{"TrimmingPastTheViewStartsAtTheTop", 200, 20, 150, 3, 3},
                             // A cap of 0 keeps nothing from before, however many lines there were.
                             ApplyCase{"KeepingNoneRemovesEveryOldLine", 200, 50, 0, 1, AtEnd},
                             ApplyCase{"KeepingNoneOfOneLine", 1, 0, 0, 1, AtEnd},
                             // Nothing drained: the pane and its view stay as they are, whatever the batch would keep.
                             ApplyCase{"EmptyBatchChangesNothing", 200, 50, 0, 0, 50}),
                         [](const ::testing::TestParamInfo<ApplyCase> &info) { return std::string(info.param.name); });

} // namespace
