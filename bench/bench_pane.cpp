// The message pane's find, filter and colours on a full pane of 10,000 lines, offscreen: how long
// one search (highlight every match and count them), one step to the next match, the filter
// switched on and off, and one drained batch take; and what a kept line costs in memory, with and
// without the record its details are read from.
#include "gui/LayoutScale.h"
#include "gui/MessagePane.h"
#include "gui/PaneView.h"
#include "receiver/KeptMessages.h"
#include "receiver/PaneFeed.h"
#include "syslog/SyslogMessage.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>
#include <optional>
#include <string>

namespace {

constexpr int FullPane = 10000;

Norvale::PaneBatch Lines(int from, int count, qsizetype keep)
{
    Norvale::PaneBatch batch;
    batch.keep = keep;
    for (int i = from; i < from + count; ++i) {
        batch.lines.append(QStringLiteral("12/13/26 10:00:00 web%1 <%2>Dec 13 10:00:00 web%1 app[42]: request %3 "
                                          "took %4 ms status %5")
                               .arg(i % 7)
                               .arg(8 + i % 8)
                               .arg(i)
                               .arg(i % 977)
                               .arg(i % 50 == 0 ? 500 : 200));
        batch.infos.append(Norvale::PaneLineInfo{i % 8, QStringLiteral("web%1").arg(i % 7)});
    }
    return batch;
}

struct Pane
{
    Pane()
    {
        window.resize(695, 300);
        pane = Norvale::MessagePane::Create(&window, Norvale::LayoutScale(&window));
        pane->setGeometry(0, 0, 695, 300);
        view = new Norvale::PaneView(pane);
        window.show();
        view->apply(Lines(0, FullPane, FullPane));
        QCoreApplication::processEvents();
    }

    QWidget window;
    QPlainTextEdit *pane = nullptr;
    Norvale::PaneView *view = nullptr;
};

const Norvale::SearchPattern Status500(QStringLiteral("status 500"), false, false);

void BM_SearchFullPane(benchmark::State &state)
{
    Pane p;
    for (auto _ : state) {
        p.view->setSearch(Status500);
        benchmark::DoNotOptimize(p.view->matchCount());
        state.PauseTiming();
        p.view->setSearch(Norvale::SearchPattern());
        state.ResumeTiming();
    }
    state.counters["matches"] = double(FullPane / 50);
}

void BM_FindNextOnFullPane(benchmark::State &state)
{
    Pane p;
    p.view->setSearch(Status500);
    for (auto _ : state)
        benchmark::DoNotOptimize(p.view->findNext());
}

void BM_FilterOnAndOffOnFullPane(benchmark::State &state)
{
    Pane p;
    Norvale::PaneFilter filter;
    filter.severityFloor = 4;
    filter.host = QStringLiteral("web3");
    for (auto _ : state) {
        p.view->setFilter(filter);
        p.view->setFilter(std::nullopt);
    }
}

// One drain of 100 new lines into a full pane: 100 lines trimmed, 100 appended; state.range(0)
// switches on colours (1), a search (2) and a filter (4).
void BM_ApplyToFullPane(benchmark::State &state)
{
    Pane p;
    const int options = int(state.range(0));
    p.view->setColourBySeverity((options & 1) != 0);
    if (options & 2)
        p.view->setSearch(Status500);
    if (options & 4) {
        Norvale::PaneFilter filter;
        filter.pattern = Norvale::SearchPattern(QStringLiteral("request"), false, false);
        p.view->setFilter(filter);
    }
    int next = FullPane;
    for (auto _ : state) {
        p.view->apply(Lines(next, 100, FullPane - 100 + 1));
        next += 100;
    }
    state.SetItemsProcessed(state.iterations() * 100);
}

/// Heap bytes a kept line takes, as the pane keeps it: its line, host and, with Arg 1, the record
/// of a received message of Arg 0 bytes. Counted by the allocator, so its own overhead is in.
void BM_KeptLineMemory(benchmark::State &state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    const bool withRecord = state.range(1) != 0;
    std::string bytes = "<134>Dec 13 10:00:00 web1 app[42]: ";
    bytes.resize(size, 'x');
    TIdSysLogMessage message;
    message.ReadFromBytes(bytes.data(), bytes.size(), QStringLiteral("192.0.2.7"));
    message.setReceived({bytes, 1797174245123, Norvale::Transport::Udp, 40000});
    const QString line = QStringLiteral("12/13/26 10:00:00 web1 ") + message.RawMessage();
    double perLine = 0;
    for (auto _ : state) {
        const std::size_t before = mallinfo2().uordblks;
        auto kept = std::make_unique<Norvale::KeptMessages>();
        Norvale::PaneBatch batch;
        for (int i = 0; i < FullPane; ++i) {
            // Each line and host a string of its own, as the listener hands them over.
            batch.lines.append(QString(line.constData(), line.size()));
            batch.infos.append(Norvale::PaneLineInfo(
                6, QStringLiteral("web1"), withRecord ? Norvale::KeptRecord::of(message) : Norvale::KeptRecord()));
        }
        kept->apply(batch);
        batch = Norvale::PaneBatch(); // only what the kept messages hold stays
        const std::size_t after = mallinfo2().uordblks;
        perLine = (static_cast<double>(after) - static_cast<double>(before)) / FullPane;
        benchmark::DoNotOptimize(kept);
    }
    state.counters["bytes_per_line"] = perLine;
    state.counters["message_bytes"] = static_cast<double>(size);
}

} // namespace

BENCHMARK(BM_KeptLineMemory)->ArgsProduct({{100, 1000}, {0, 1}})->Iterations(1);
BENCHMARK(BM_SearchFullPane)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindNextOnFullPane)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterOnAndOffOnFullPane)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyToFullPane)->Arg(0)->Arg(1)->Arg(3)->Arg(7)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
