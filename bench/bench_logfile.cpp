// Appends to syslog.txt as the receivers do: one message per call, or a batch of them per call.
// The folder is $NORVALE_BENCH_DIR when set, else a temporary folder in the working directory
// (not /tmp, which may be a RAM disk); its file-system type is printed with the figures.
#include "receiver/LogFileAppender.h"
#include "receiver/PaneFeed.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "bench/BenchFolder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

QString Folder()
{
    return Norvale::Bench::BenchFolder("bench_logfile");
}

using Norvale::Bench::FileSystemType;

// About 100 bytes, the size of a typical BSD syslog line.
QString Message(QChar first)
{
    return first
        + QStringLiteral(
               "<134>Nov 25 14:03:07 gateway-01 kernel[1234]: eth0 link up, 1000 Mbps full duplex, flow ctl\n");
}

QString FreshFile(benchmark::State &state, const QString &name, const QByteArray &start)
{
    const QString path = Folder() + u'/' + name;
    if (state.thread_index() == 0) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(start) != start.size())
            state.SkipWithError("cannot create the file");
    }
    return path;
}

/// Keeps the file from filling the disk in long runs; the truncation is not timed.
void TrimWhenLarge(benchmark::State &state, const QString &path, const QByteArray &start)
{
    constexpr qint64 Limit = 64 << 20;
    if (QFile(path).size() < Limit)
        return;
    state.PauseTiming();
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(start) != start.size())
        state.SkipWithError("cannot truncate the file");
    state.ResumeTiming();
}

void AppendToFreshFile(benchmark::State &state, const QString &name, const QByteArray &start, QChar first)
{
    const QString path = FreshFile(state, name, start);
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

void SetPerMessage(benchmark::State &state, std::int64_t messages)
{
    state.SetItemsProcessed(messages);
    state.counters["messages"] = double(messages);
    // Seconds per message, printed with an SI prefix ("u" for microseconds).
    state.counters["per_message"] =
        benchmark::Counter(double(messages), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The listener's old way: state.range(0) messages, each in its own AppendAllText call.
void BM_PerMessage(benchmark::State &state)
{
    const QString path = FreshFile(state, QStringLiteral("per-message.txt"), QByteArray());
    const QString text = Message(u'A');
    const auto count = state.range(0);
    for (auto _ : state) {
        for (std::int64_t i = 0; i < count; ++i)
            Norvale::AppendAllText(path, text);
        TrimWhenLarge(state, path, QByteArray());
    }
    SetPerMessage(state, state.iterations() * count);
}

// The same messages handed over state.range(0) at a time.
void BM_Batch(benchmark::State &state)
{
    const QString path = FreshFile(state, QStringLiteral("batch.txt"), QByteArray());
    const QList<QString> batch(state.range(0), Message(u'A'));
    for (auto _ : state) {
        if (Norvale::AppendAllTexts(path, batch) != 0)
            state.SkipWithError("a batch failed");
        TrimWhenLarge(state, path, QByteArray());
    }
    SetPerMessage(state, state.iterations() * state.range(0));
}

// A batch into a UTF-8 file, as after the first message with a character outside ASCII.
void BM_BatchUtf8(benchmark::State &state)
{
    const QByteArray mark("\xEF\xBB\xBF");
    const QString path = FreshFile(state, QStringLiteral("batch-utf8.txt"), mark);
    const QList<QString> batch(state.range(0), Message(QChar(0xFFFD)));
    for (auto _ : state) {
        if (Norvale::AppendAllTexts(path, batch) != 0)
            state.SkipWithError("a batch failed");
        TrimWhenLarge(state, path, mark);
    }
    SetPerMessage(state, state.iterations() * state.range(0));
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

/// Prints as usual, then the batch figures against the per-message one, in wall and CPU time
/// (on a busy machine the wall time also holds the waits for a CPU).
class ComparingReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            const auto messages = run.counters.find("messages");
            if (messages == run.counters.end() || run.error_occurred || messages->second.value <= 0)
                continue;
            const double count = messages->second.value;
            m_rows.push_back({run.benchmark_name(), run.real_accumulated_time * 1e6 / count,
                              run.cpu_accumulated_time * 1e6 / count});
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const Row *reference = nullptr;
        for (const Row &row : m_rows) {
            if (row.name.rfind("BM_PerMessage/", 0) == 0)
                reference = &row;
        }
        if (!reference)
            return;
        std::printf("\nmicroseconds per message (file system %s):\n", FileSystemType(Folder()).c_str());
        std::printf("  %-30s %10s %10s %14s\n", "", "wall", "CPU", "CPU vs single");
        for (const Row &row : m_rows)
            std::printf("  %-30s %10.3f %10.3f %13.1fx\n", row.name.c_str(), row.wallUs, row.cpuUs,
                        reference->cpuUs / row.cpuUs);
    }

private:
    struct Row
    {
        std::string name;
        double wallUs;
        double cpuUs;
    };
    std::vector<Row> m_rows;
};

} // namespace

BENCHMARK(BM_PerMessage)->Arg(1024)->UseRealTime();
BENCHMARK(BM_Batch)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();
BENCHMARK(BM_BatchUtf8)->Arg(1024)->UseRealTime();
BENCHMARK(BM_AppendAscii)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_AppendUtf8)->Threads(1)->UseRealTime();
BENCHMARK(BM_ConvertAnsiFile)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PaneFeedPush)->Threads(1)->Threads(2)->UseRealTime();

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const std::string type = FileSystemType(Folder());
    std::printf("folder %s, file system %s\n", qPrintable(Folder()), type.c_str());
    if (type.rfind("tmpfs", 0) == 0 || type.rfind("ramfs", 0) == 0)
        std::printf("warning: a RAM file system; set NORVALE_BENCH_DIR to a folder on a disk\n");
    std::fflush(stdout);
    ComparingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
