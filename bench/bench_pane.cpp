// The message pane's find, filter and colours on a full pane of 10,000 lines, offscreen: how long
// one search (highlight every match and count them), one step to the next match, the filter
// switched on and off, and one drained batch take; and what a kept line costs in memory, with and
// without the record its details are read from; and the compact line store that keeps a million
// of them: its bytes per line against the text's, its appends, and its text for a visible line.
#include "gui/LayoutScale.h"
#include "gui/MessagePane.h"
#include "gui/PaneView.h"
#include "receiver/DisplayLine.h"
#include "receiver/KeptMessages.h"
#include "receiver/LineStore.h"
#include "receiver/PaneFeed.h"
#include "syslog/SyslogMessage.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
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

constexpr int MillionLines = 1000000;
constexpr int Hosts = 1000;

/// How a line's record relates to its text.
enum class RecordKind {
    Tail, // the message as received ends the line
    Header, // a structured message: its header is not in the line, what follows it is
    LineFeed, // the message ends in a line feed, which the line shows as "#012": nothing shared
};

/// Distinct lines as the window builds them for sshd's log-ins from 1,000 hosts: date, host, then
/// the message as received, whose bytes are the record's. A million lines cycle through them.
struct RealisticLines
{
    explicit RealisticLines(RecordKind kind = RecordKind::Tail)
    {
        std::mt19937 random(20261214);
        const TDateTime stamp = TDateTime::fromDateAndTime(QDate(2026, 12, 14), 19, 7, 19);
        for (int i = 0; i < Count; ++i) {
            const QString host = QStringLiteral("host-%1").arg(i % Hosts, 4, 10, QLatin1Char('0'));
            const QString raw = QStringLiteral("<38>Dec 14 19:07:19 %1 sshd[%2]: Accepted publickey for admin from "
                                               "10.0.%3.%4 port %5 ssh2")
                                    .arg(host)
                                    .arg(1000 + random() % 30000)
                                    .arg(random() % 256)
                                    .arg(random() % 256)
                                    .arg(1024 + random() % 64000);
            Norvale::KeptRecord record;
            switch (kind) {
            case RecordKind::Tail:
                lines.append(BuildDisplayLine(raw, host, stamp, true, true));
                record.bytes = raw.toLatin1();
                break;
            case RecordKind::Header: {
                // As a modern sender's: "APP-NAME[PROCID]: MSG" after the date and host.
                const qsizetype app = raw.indexOf(QLatin1String("sshd["));
                lines.append(BuildDisplayLine(raw.mid(app), host, stamp, true, true));
                record.bytes = QStringLiteral("<38>1 2026-12-14T19:07:19.123456+00:00 %1 sshd %2 - - ")
                                   .arg(host)
                                   .arg(random() % 30000)
                                   .toLatin1()
                    + raw.mid(raw.indexOf(QLatin1String("]: ")) + 3).toLatin1();
                break;
            }
            case RecordKind::LineFeed:
                lines.append(BuildDisplayLine(raw + QLatin1Char('\n'), host, stamp, true, true));
                record.bytes = raw.toLatin1() + '\n';
                break;
            }
            record.peer = QStringLiteral("192.0.%1.%2").arg(i % Hosts / 250).arg(i % 250);
            record.receivedMs = 1797174439000 + i;
            record.timeStamp = stamp;
            record.peerPort = 514;
            infos.append(Norvale::PaneLineInfo{6, host, record});
        }
    }

    static constexpr int Count = 8192;
    QStringList lines;
    QList<Norvale::PaneLineInfo> infos;
};

/// This process's resident set now, and its peak since ResetPeakRss().
std::size_t Rss(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return std::stoull(line.substr(key.size())) * 1024; // kB
    }
    return 0;
}

void ResetPeakRss()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

double Ns(std::chrono::steady_clock::duration d)
{
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

/// A million lines into a line store: what it holds against the text it keeps (bytesUsed, the
/// allocator's count and the resident set), and what an append costs. Arg: the RecordKind.
void BM_LineStoreMillionLines(benchmark::State &state)
{
    const RealisticLines lines(static_cast<RecordKind>(state.range(0)));
    for (auto _ : state) {
        malloc_trim(0);
        ResetPeakRss();
        const std::size_t rssBefore = Rss("VmRSS");
        const std::size_t heapBefore = mallinfo2().uordblks;
        auto store = std::make_unique<Norvale::LineStore>();
        rusage usageBefore{};
        getrusage(RUSAGE_SELF, &usageBefore);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < MillionLines; ++i)
            store->append(lines.lines[i % RealisticLines::Count], lines.infos[i % RealisticLines::Count]);
        const double ns = Ns(std::chrono::steady_clock::now() - start);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const double heap = double(mallinfo2().uordblks) - double(heapBefore);
        const double rss = double(Rss("VmRSS")) - double(rssBefore);
        const double peak = double(Rss("VmHWM")) - double(rssBefore);
        const double text = double(store->textBytes());
        const double used = double(store->bytesUsed());
        state.counters["append_ns_per_line"] = ns / MillionLines;
        // Fresh memory is paid for in page faults, in the kernel's time.
        state.counters["system_ns_per_line"] =
            Ns(std::chrono::seconds(usage.ru_stime.tv_sec - usageBefore.ru_stime.tv_sec)
               + std::chrono::microseconds(usage.ru_stime.tv_usec - usageBefore.ru_stime.tv_usec))
            / MillionLines;
        state.counters["page_faults_per_line"] = double(usage.ru_minflt - usageBefore.ru_minflt) / MillionLines;
        state.counters["text_bytes_per_line"] = text / MillionLines;
        state.counters["bytes_used_per_line"] = used / MillionLines;
        state.counters["used_to_text"] = used / text;
        state.counters["heap_per_line"] = heap / MillionLines;
        state.counters["rss_per_line"] = rss / MillionLines;
        state.counters["peak_rss_to_text"] = peak / text;
        store.reset();
    }
}

/// A full pane of a million lines under a flood: each drain appends 20,000 lines and removes as
/// many from the front, as the window applies them; a million lines go through. The peak resident
/// set over the idle process, against the text kept.
void BM_LineStoreFloodAtCap(benchmark::State &state)
{
    const RealisticLines lines;
    constexpr int Drain = 20000;
    for (auto _ : state) {
        malloc_trim(0);
        ResetPeakRss();
        const std::size_t rssBefore = Rss("VmRSS");
        auto store = std::make_unique<Norvale::LineStore>();
        int next = 0;
        for (; next < MillionLines; ++next)
            store->append(lines.lines[next % RealisticLines::Count], lines.infos[next % RealisticLines::Count]);
        const auto start = std::chrono::steady_clock::now();
        double worstDrainNs = 0;
        for (int drain = 0; drain < MillionLines / Drain; ++drain) {
            const auto drainStart = std::chrono::steady_clock::now();
            store->removeFirst(Drain);
            for (int i = 0; i < Drain; ++i, ++next)
                store->append(lines.lines[next % RealisticLines::Count], lines.infos[next % RealisticLines::Count]);
            worstDrainNs = std::max(worstDrainNs, Ns(std::chrono::steady_clock::now() - drainStart));
        }
        const double ns = Ns(std::chrono::steady_clock::now() - start);
        const double peak = double(Rss("VmHWM")) - double(rssBefore);
        state.counters["ns_per_line_through"] = ns / MillionLines;
        state.counters["worst_drain_ms"] = worstDrainNs / 1e6;
        state.counters["peak_rss_to_text"] = peak / double(store->textBytes());
        state.counters["bytes_used_to_text"] = double(store->bytesUsed()) / double(store->textBytes());
        store.reset();
    }
}

/// The text of a screenful of 60 lines at a random place among a million, as the view paints
/// them: as new strings, and (Arg 1) into one reused string. Items are lines.
void BM_LineStoreText(benchmark::State &state)
{
    constexpr int Screen = 60;
    const RealisticLines lines;
    Norvale::LineStore store;
    for (int i = 0; i < MillionLines; ++i)
        store.append(lines.lines[i % RealisticLines::Count], lines.infos[i % RealisticLines::Count]);
    const bool into = state.range(0) != 0;
    std::mt19937 random(7);
    QString out;
    for (auto _ : state) {
        const auto first = qsizetype(random() % (MillionLines - Screen));
        for (qsizetype index = first; index < first + Screen; ++index) {
            if (into) {
                store.textInto(index, out);
                benchmark::DoNotOptimize(out.constData());
            } else {
                benchmark::DoNotOptimize(store.text(index));
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * Screen);
}

} // namespace

BENCHMARK(BM_KeptLineMemory)->ArgsProduct({{100, 1000}, {0, 1}})->Iterations(1);
BENCHMARK(BM_LineStoreMillionLines)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineStoreFloodAtCap)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineStoreText)->Arg(0)->Arg(1);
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
