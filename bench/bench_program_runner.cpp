// A flood of matches against a rule whose program takes a second: 10,000 run() calls a second for
// three seconds with room for 4 runs. Prints what the caller paid per call and how many programs
// ran at once (children of this process seen in /proc, sampled every millisecond), and the cost of
// a call that is skipped because the limit is full.
#include "receiver/ProgramRunner.h"

#include <QByteArray>
#include <QDir>
#include <QStringList>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using Norvale::ProgramRunner;

namespace {

using Clock = std::chrono::steady_clock;

/// Children of this process that are still running (not yet ended), from /proc.
int LiveChildren()
{
    int live = 0;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isPid = false;
        const int pid = entry.toInt(&isPid);
        if (!isPid)
            continue;
        FILE *file = std::fopen(QByteArray("/proc/" + QByteArray::number(pid) + "/stat").constData(), "r");
        if (!file)
            continue;
        char line[512] = {};
        const std::size_t n = std::fread(line, 1, sizeof line - 1, file);
        std::fclose(file);
        const QByteArray stat(line, static_cast<qsizetype>(n));
        const QList<QByteArray> rest = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (rest.size() > 1 && rest[0] != "Z" && rest[1].toInt() == ::getpid())
            ++live;
    }
    return live;
}

ProgramRunner::Run SleepOneSecond()
{
    return {QStringLiteral("sleep"),
            {QStringLiteral("1")},
            {{QStringLiteral("NORVALE_HOST"), QStringLiteral("web-01")},
             {QStringLiteral("NORVALE_TEXT"), QStringLiteral("disk almost full on /var")}}};
}

void BM_Flood(benchmark::State &state)
{
    constexpr int CallsPerSecond = 10000;
    constexpr auto Length = std::chrono::seconds(3);
    for (auto _ : state) {
        ProgramRunner runner({4, std::chrono::milliseconds(10000)});
        std::atomic<bool> sampling{true};
        std::atomic<int> mostAlive{0};
        std::thread sampler([&] {
            while (sampling) {
                const int live = LiveChildren();
                if (live > mostAlive)
                    mostAlive = live;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });

        std::vector<double> callNs;
        callNs.reserve(static_cast<std::size_t>(CallsPerSecond * 4));
        std::size_t mostGoing = 0;
        const auto begin = Clock::now();
        for (int i = 0; Clock::now() - begin < Length; ++i) {
            // Paced to the rate; behind it, calls go out back to back.
            std::this_thread::sleep_until(begin + std::chrono::microseconds(1000000 / CallsPerSecond) * i);
            ProgramRunner::Run run = SleepOneSecond();
            const auto before = Clock::now();
            benchmark::DoNotOptimize(runner.run(std::move(run)));
            callNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - before).count());
            mostGoing = std::max(mostGoing, runner.running());
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        runner.finish(std::chrono::milliseconds(2000));
        sampling = false;
        sampler.join();

        const ProgramRunner::Counts counts = runner.counts();
        std::sort(callNs.begin(), callNs.end());
        double sum = 0;
        for (const double ns : callNs)
            sum += ns;
        state.counters["calls"] = static_cast<double>(callNs.size());
        state.counters["calls_per_s"] = static_cast<double>(callNs.size()) / seconds;
        state.counters["started"] = static_cast<double>(counts.started);
        state.counters["skipped"] = static_cast<double>(counts.skipped);
        state.counters["failed"] = static_cast<double>(counts.failed);
        state.counters["most_going"] = static_cast<double>(mostGoing);
        state.counters["most_processes"] = mostAlive.load();
        state.counters["call_ns_mean"] = sum / static_cast<double>(callNs.size());
        state.counters["call_ns_p99"] = callNs[callNs.size() * 99 / 100];
        state.counters["call_ns_max"] = callNs.back();
        state.counters["calls_over_100us"] =
            static_cast<double>(callNs.end() - std::upper_bound(callNs.begin(), callNs.end(), 100000.0));
    }
}

// The flood's usual call: the limit is full, run() only counts.
void BM_RunSkipped(benchmark::State &state)
{
    ProgramRunner runner({1, std::chrono::milliseconds(30000)});
    runner.run({QStringLiteral("sleep"), {QStringLiteral("30")}, {}});
    const ProgramRunner::Run run = SleepOneSecond();
    for (auto _ : state)
        benchmark::DoNotOptimize(runner.run(run));
    state.SetItemsProcessed(state.iterations());
    runner.finish(std::chrono::milliseconds(0));
}

} // namespace

BENCHMARK(BM_Flood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunSkipped)->UseRealTime();

BENCHMARK_MAIN();
