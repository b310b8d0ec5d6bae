/*
 * Tests UiLatencyProbe, which ticks on the event loop and appends one report line per period to a
 * file. The first test drives the loop by hand, blocks the GUI thread with a sleep, and then
 * parses the report lines with a regular expression. It checks the timestamps, the watched pane's
 * line count and last line, and the per-period and overall lateness fields. The second test checks
 * that startFromEnvironment creates a probe only when the variable is set, and that the probe's
 * parent is the pane.
 */
#include "gui/UiLatencyProbe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/Environment.h"
#include "tests/support/Files.h"

#include <chrono>
#include <thread>

namespace {

// Skipping empty parts keeps the file's trailing newline from adding an empty last entry.
QStringList ReportLines(const QString &path)
{
    return QString::fromUtf8(Norvale::Test::ReadAll(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

double Field(const QString &line, const QString &name)
{
    // The \b keeps a key from matching the tail of a longer key that ends with the same text; a
    // missing field gives -1, so every GE check on it fails.
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("\\b%1=([0-9.]+)").arg(name)).match(line);
    return m.hasMatch() ? m.captured(1).toDouble() : -1;
}

TEST(UiLatencyProbe, ReportsABlockedEventLoopAndThePane)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString report = dir.filePath(QStringLiteral("probe.txt"));
    QPlainTextEdit pane;
    pane.setPlainText(QStringLiteral("first\nsecond\nthird line"));
    auto *probe = new Norvale::UiLatencyProbe(report, &pane, 10, 100);

    // Spins the event loop for ms milliseconds, each processEvents call capped at 5 ms, so the
    // probe's timer fires as it would in a running application.
    const auto runFor = [](int ms) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    };
    runFor(300);
    // This is the worst lateness seen before the block; the first report line is later checked
    // against it.
    const double before = probe->maxLatenessMs();
    EXPECT_GT(probe->ticks(), 5);
    // The event loop held up for more than half a second, as a long handler would. What a loaded
    // machine adds to a tick stays well below the mark set here.
    constexpr int BlockMs = 600;
    constexpr double MarkMs = 500;
    // Sleeping on the GUI thread holds back every timer event, so the next tick arrives about 600
    // ms late.
    std::this_thread::sleep_for(std::chrono::milliseconds(BlockMs));
    runFor(300);

    EXPECT_GE(probe->maxLatenessMs(), MarkMs);
    const QStringList lines = ReportLines(report);
    ASSERT_GE(lines.size(), 3);
    bool sawTheBlock = false;
    for (const QString &line : lines) {
        SCOPED_TRACE(line.toStdString());
        // A value of at least 1.6e12 can only be milliseconds since the epoch, not time since the
        // probe started.
        EXPECT_GE(Field(line, QStringLiteral("time_ms")), 1.6e12);
        EXPECT_EQ(Field(line, QStringLiteral("pane_lines")), 3);
        // pane_last is the last field and runs to the end of the line, so its value may hold
        // spaces.
        EXPECT_TRUE(line.endsWith(QLatin1String(" pane_last=third line")));
        sawTheBlock = sawTheBlock || Field(line, QStringLiteral("late_ms")) >= MarkMs;
    }
    EXPECT_TRUE(sawTheBlock);
    // The worst so far never shrinks; the worst of a period starts afresh.
    EXPECT_GE(Field(lines.back(), QStringLiteral("late_max_ms")), MarkMs);
    // The first line was written before the block, so its overall maximum must match the value
    // read then, within rounding.
    EXPECT_LE(Field(lines.first(), QStringLiteral("late_max_ms")), before + 0.1);
    // The last line covers a period after the block, whose own lateness started afresh.
    EXPECT_LT(Field(lines.back(), QStringLiteral("late_ms")), MarkMs);
}

TEST(UiLatencyProbe, OnlyWhenAskedFor)
{
    QPlainTextEdit pane;
    Norvale::Test::ScopedEnvironment environment;
    environment.unset("NORVALE_UI_PROBE");
    EXPECT_EQ(Norvale::UiLatencyProbe::startFromEnvironment(&pane), nullptr);
    QTemporaryDir dir;
    environment.set("NORVALE_UI_PROBE", dir.filePath(QStringLiteral("p.txt")).toLocal8Bit());
    Norvale::UiLatencyProbe *probe = Norvale::UiLatencyProbe::startFromEnvironment(&pane);
    // The variable is put back right after the call, before the probe is checked.
    environment.restore();
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->parent(), &pane);
}

} // namespace
