// The line view over a full pane of a million lines (offscreen): what filling it costs in time and
// memory, and how long the user-interface thread is busy with scrolling, find next and a filter
// change, as the window's latency probe sees it. Prints its figures; exit status 1 when a goal is
// missed.
//
//   QT_QPA_PLATFORM=offscreen build/rel/bench/bench_large_pane [--lines N]

#include "gui/LargePane.h"
#include "gui/LineView.h"
#include "gui/MessagePane.h"
#include "gui/UiLatencyProbe.h"
#include "receiver/PaneFeed.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QWheelEvent>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace Norvale;

namespace {

// Reads the VmRSS line of /proc/self/status, in KiB as the kernel writes it. "VmRSS:   123456 kB"
// loses its six-character prefix, is trimmed, and its first field gives 123456. The result is -1
// when the file cannot be read or the line is missing.
long RssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

/// A line as the window builds it: date and host before the sender's text.
QString Line(int i, QByteArray *raw)
{
    *raw = QStringLiteral("<30>Dec 14 19:07:19 host-%1 sshd[%2]: Accepted publickey for admin from 10.0.%3.%4 "
                          "port %5 ssh2 seq=%6%7")
               .arg(i % 1000, 4, 10, QLatin1Char('0'))
               .arg(1000 + i % 30000)
               .arg(i % 250)
               .arg(i % 200)
               .arg(40000 + i % 20000)
               .arg(i, 10, 10, QLatin1Char('0'))
               .arg(i % 10000 == 5000 ? QStringLiteral(" needle") : QString())
               .toUtf8();
    // The display line is the date and host prefix followed by the raw bytes read as Latin-1. The
    // raw bytes also go back through raw, so the caller can keep them as the record.
    return QStringLiteral("14.12.2026 19:07:19 host-%1 ").arg(i % 1000, 4, 10, QLatin1Char('0'))
        + QString::fromLatin1(*raw);
}

// Both events are sent synchronously, so the view has handled the key before Key returns.
void Key(QWidget *widget, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QCoreApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QCoreApplication::sendEvent(widget, &release);
}

/// Milliseconds that work and the repaint it causes keep the thread.
double Timed(LineView &view, const std::function<void()> &work)
{
    QElapsedTimer clock;
    clock.start();
    work();
    // repaint() paints now instead of scheduling it, and processEvents runs whatever the work
    // posted, so the figure covers the work and its effects on this thread.
    view.viewport()->repaint();
    QCoreApplication::processEvents();
    return clock.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    // Set before QApplication exists, so the benchmark runs without a display whatever the
    // environment says.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int lines = 1'000'000;
    // The bound i + 1 < argc keeps the value's index in range. A value that is not a number gives
    // 0 lines.
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--lines")
            lines = QByteArray(argv[i + 1]).toInt();
    }

    QWidget window;
    window.resize(1000, 700);
    auto *view = new LineView(&window);
    view->setFont(MessagePane::Font(12));
    view->setGeometry(0, 0, 1000, 700);
    auto *pane = new LargePane(view);
    pane->setColourBySeverity(true);
    // The probe reports on a text pane; it is only there to be told about. A new probe for each
    // phase tells that phase's worst lateness.
    QPlainTextEdit probePane;
    QTemporaryDir dir;
    auto *probe = new UiLatencyProbe(dir.filePath(QStringLiteral("probe.txt")), &probePane, 10, 1000);
    // Lets pending timers run for up to 20 ms, reads the probe's worst lateness, then replaces the
    // probe with a fresh one on the same file. Each reading therefore covers only the time since
    // the previous call.
    const auto phaseLateness = [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const double late = probe->maxLatenessMs();
        delete probe;
        probe = new UiLatencyProbe(dir.filePath(QStringLiteral("probe.txt")), &probePane, 10, 1000);
        return late;
    };
    window.show();
    QCoreApplication::processEvents();

    // The baseline for the resident growth printed after the fill.
    const long idleKiB = RssKiB();
    // As the window gets them: a drain of 20,000 lines ten times a second at 200,000 a second.
    constexpr int Drain = 20'000;
    double worstApplyMs = 0;
    QElapsedTimer fill;
    fill.start();
    // Builds a batch as the pane would receive it. keep = lines - count leaves room for the
    // appended lines: with 1,000,000 lines and 20,000 per batch, keep is 980,000. A full pane then
    // loses its first 20,000 lines, while a pane still filling loses none.
    const auto batchFrom = [lines](int first, int count) {
        PaneBatch batch;
        batch.keep = lines - count;
        batch.cap = lines;
        for (int i = first; i < first + count; ++i) {
            QByteArray raw;
            batch.lines.append(Line(i, &raw));
            KeptRecord record;
            record.bytes = raw;
            record.peer = QStringLiteral("10.0.%1.%2").arg(i % 250).arg(i % 200);
            record.receivedMs = 1'797'000'000'000 + i;
            record.peerPort = 514;
            batch.infos.append(
                PaneLineInfo{i % 8, QStringLiteral("host-%1").arg(i % 1000, 4, 10, QLatin1Char('0')), record});
        }
        return batch;
    };
    // By default this is 50 drains of 20,000 lines; std::min shortens the last one when lines is
    // not a multiple of Drain.
    for (int first = 0; first < lines; first += Drain) {
        const PaneBatch batch = batchFrom(first, std::min(Drain, lines - first));
        // Only applying and repainting count towards the worst drain; building the batch does not.
        worstApplyMs = std::max(worstApplyMs, Timed(*view, [&] { pane->apply(batch); }));
    }
    // This fill time includes building every batch as well as applying it.
    const double fillMs = fill.nsecsElapsed() / 1e6;
    const LineStore &store = pane->kept().store();
    const long fullKiB = RssKiB();
    std::printf("lines %lld, filled in %.0f ms, worst drain of %d lines %.1f ms\n",
                static_cast<long long>(store.size()), fillMs, Drain, worstApplyMs);
    // The fill phase's lateness is discarded here, so the scrolling phase starts with a fresh
    // probe.
    phaseLateness();
    std::printf("memory: text %.1f MiB (%.1f bytes a line), store %.1f MiB (%.1f bytes a line, %.2f times the text), "
                "resident growth %.1f MiB (%.2f times the text)\n",
                store.textBytes() / 1048576.0, double(store.textBytes()) / store.size(), store.bytesUsed() / 1048576.0,
                double(store.bytesUsed()) / store.size(), double(store.bytesUsed()) / store.textBytes(),
                (fullKiB - idleKiB) / 1024.0, (fullKiB - idleKiB) * 1024.0 / store.textBytes());

    double worstScroll = 0;
    view->setFocus();
    for (int i = 0; i < 20; ++i)
        worstScroll = std::max(worstScroll, Timed(*view, [&] { Key(view, Qt::Key_PageUp); }));
    for (int i = 0; i < 20; ++i) {
        worstScroll =
            std::max(worstScroll, Timed(*view, [&] {
                         // One standard wheel step of 120 eighths of a degree; the negative y
                         // scrolls down.
                         QWheelEvent wheel(QPointF(100, 100), view->mapToGlobal(QPointF(100, 100)), QPoint(),
                                           QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
                         QCoreApplication::sendEvent(view->viewport(), &wheel);
                     }));
    }
    // Jumps through the scroll bar. A value of lines may be clamped to the bar's maximum.
    for (const int value : {lines / 2, lines / 3, 0, lines})
        worstScroll = std::max(worstScroll, Timed(*view, [&] { view->verticalScrollBar()->setValue(value); }));
    worstScroll = std::max(worstScroll, Timed(*view, [&] { Key(view, Qt::Key_Home, Qt::ControlModifier); }));
    worstScroll = std::max(worstScroll, Timed(*view, [&] { Key(view, Qt::Key_End, Qt::ControlModifier); }));
    std::printf(
        "scrolling (page, wheel, scroll bar, first and last line): worst %.1f ms; probe: worst lateness %.1f ms\n",
        worstScroll, phaseLateness());

    // Setting a search or filter does part of its scan at once and the rest in slices. This loop
    // runs events in slices of up to 5 ms until the pane stops scanning, and returns how long that
    // took.
    auto waitScans = [&] {
        QElapsedTimer clock;
        clock.start();
        while (pane->scanning())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return clock.nsecsElapsed() / 1e6;
    };
    const double searchSet =
        Timed(*view, [&] { pane->setSearch(SearchPattern(QStringLiteral("needle"), false, false)); });
    const double searchRest = waitScans();
    // Line appends " needle" where i % 10000 == 5000, so a million lines give 100 matches.
    const qsizetype needles = pane->matchCount();
    double worstFind = 0;
    // Every third call passes true.
    for (int i = 0; i < 20; ++i)
        worstFind = std::max(worstFind, Timed(*view, [&] { pane->findNext(i % 3 == 2); }));
    // A pattern found once only: find next goes round the whole pane.
    pane->setSearch(SearchPattern(QStringLiteral("seq=0000500000"), false, false));
    waitScans();
    for (int i = 0; i < 3; ++i)
        worstFind = std::max(worstFind, Timed(*view, [&] { pane->findNext(); }));
    std::printf("search: %lld matches; setting the pattern %.1f ms, counting the rest %.0f ms in slices; "
                "find next worst %.1f ms; probe: worst lateness %.1f ms\n",
                static_cast<long long>(needles), searchSet, searchRest, worstFind, phaseLateness());

    // Only lines with i % 1000 == 42 carry "host-0042", so a million lines show 1,000 rows.
    PaneFilter filter;
    filter.pattern = SearchPattern(QStringLiteral("host-0042"), false, false);
    const double filterSet = Timed(*view, [&] { pane->setFilter(filter); });
    const double filterRest = waitScans();
    const qsizetype filtered = view->source()->rowCount();
    // std::nullopt removes the filter, bringing every line back.
    const double filterOff = Timed(*view, [&] { pane->setFilter(std::nullopt); });
    waitScans();
    std::printf("filter: showing %lld after %.1f ms for the first rows, %.0f ms for all in slices; off %.1f ms; "
                "probe: worst lateness %.1f ms\n",
                static_cast<long long>(filtered), filterSet, filterRest, filterOff, phaseLateness());

    // The flood goes on into a full pane with find, filter and colours on: each drain trims as
    // many lines as it adds.
    pane->setSearch(SearchPattern(QStringLiteral("seq="), false, false));
    PaneFilter every;
    every.pattern = SearchPattern(QStringLiteral("seq="), false, false);
    // Every line holds "seq=", so the search matches everything and the filter keeps everything:
    // the most work for each trim.
    pane->setFilter(every);
    waitScans();
    // Made beforehand, so that the probe sees only what the pane does with them.
    std::vector<PaneBatch> flood;
    // The numbering continues after the fill, and keep = lines - Drain, so each of the ten drains
    // trims as many lines as it adds.
    for (int n = 0; n < 10; ++n)
        flood.push_back(batchFrom(lines + n * Drain, Drain));
    // Resets the probe so that building the flood batches does not count in this phase.
    phaseLateness();
    double worstFloodDrain = 0;
    for (const PaneBatch &batch : flood) {
        worstFloodDrain = std::max(worstFloodDrain, Timed(*view, [&] { pane->apply(batch); }));
        // The pause between drains lets sliced scans and the probe's timers run, as they would
        // between real drains.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    std::printf(
        "full pane, find, filter and colours on: worst drain of %d lines %.1f ms; probe: worst lateness %.1f ms\n",
        Drain, worstFloodDrain, phaseLateness());

    // The goal covers scrolling, find next, setting the search and turning the filter on and off.
    // Drain times, sliced scans and probe lateness are printed but not judged.
    const double worst = std::max({worstScroll, worstFind, filterSet, filterOff, searchSet});
    const bool met = worst < 100;
    std::printf("goal %s: scrolling, find next and a filter change each under 100 ms (worst %.1f ms)\n",
                met ? "met" : "MISSED", worst);
    return met ? 0 : 1;
}
