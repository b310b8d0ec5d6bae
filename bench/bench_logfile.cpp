// Appends to syslog.txt as the listener does for every saved message: open, sniff, write, close.
#include "receiver/LogFileAppender.h"
#include "receiver/PaneFeed.h"

#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

QString Folder()
{
    static QTemporaryDir dir;
    return dir.path();
}

// About 100 bytes, the size of a typical BSD syslog line.
QString Message(QChar first)
{
    return first + QStringLiteral("<134>Nov 25 14:03:07 gateway-01 kernel[1234]: eth0 link up, 1000 Mbps full duplex, flow ctl\n");
}

void AppendToFreshFile(benchmark::State &state, const QString &name, const QByteArray &start, QChar first)
{
    const QString path = Folder() + u'/' + name;
    if (state.thread_index() == 0) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(start) != start.size())
            state.SkipWithError("cannot create the file");
    }
    const QString text = Message(first);
    for (auto _ : state)
        Norvale::AppendAllText(path, text);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * text.toUtf8().size());
}

void BM_AppendAscii(benchmark::State &state)
{
    AppendToFreshFile(state, QStringLiteral("ascii.txt"), QByteArray(), u'A');
}

void BM_AppendUtf8(benchmark::State &state)
{
    AppendToFreshFile(state, QStringLiteral("utf8.txt"), QByteArray("\xEF\xBB\xBF"), QChar(0xFFFD));
}

// Converting an ANSI file of state.range(0) bytes to UTF-8, the one costly append.
void BM_ConvertAnsiFile(benchmark::State &state)
{
    const QString path = Folder() + QStringLiteral("/convert.txt");
    const QByteArray ansi(state.range(0), '\xE9');
    for (auto _ : state) {
        state.PauseTiming();
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(ansi) != ansi.size())
            state.SkipWithError("cannot create the file");
        file.close();
        state.ResumeTiming();
        Norvale::AppendAllText(path, QStringLiteral(u"\uFFFD"));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A listener thread's side of the pane under a flood: push with the cap of 100.
void BM_PaneFeedPush(benchmark::State &state)
{
    static Norvale::PaneFeed feed;
    const QString line = Message(u'A');
    std::int64_t pushed = 0;
    for (auto _ : state) {
        feed.push(line, 100);
        if (state.thread_index() == 0 && ++pushed % 1000 == 0)
            benchmark::DoNotOptimize(feed.drain());
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_AppendAscii)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_AppendUtf8)->Threads(1)->UseRealTime();
BENCHMARK(BM_ConvertAnsiFile)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PaneFeedPush)->Threads(1)->Threads(2)->UseRealTime();

BENCHMARK_MAIN();
