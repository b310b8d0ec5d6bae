// One log file per host, as a listener feeds them: 1,000 hosts, 200,000 messages of about 100
// bytes handed to HostFiles::add() 64 at a time from one thread, as fast as it takes them or at a
// set rate. Prints the messages per second, the writer thread's CPU time per message and its share
// of a core, the most descriptors open at once, and checks that every file holds exactly its
// host's messages in order. The folder is $NORVALE_BENCH_DIR when set, else a temporary folder in
// the working directory (not /tmp, which may be a RAM disk); its file-system type is printed.
#include "receiver/HostFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "bench/BenchFolder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Hosts = 1000;
constexpr int Messages = 200000;
constexpr int PerAdd = 64;

QString Folder()
{
    return Norvale::Bench::BenchFolder("bench_host_files");
}

using Norvale::Bench::FileSystemType;

/// The stream: which host sends each message, and its text; the same for every run.
struct Stream
{
    std::vector<QString> hosts;
    std::vector<QString> peers;
    std::vector<int> from; // the host of each message
    std::vector<QString> texts;
    std::vector<QByteArray> expected; // each host's file afterwards

    Stream()
    {
        static const char *const kinds[] = {"sw-core", "sw-access", "fw-edge", "ap-floor", "rtr-branch"};
        static const char *const lines[] = {
            "ifmgr[412]: Interface GigabitEthernet1/0/%1 changed state to up",
            "sshd[2291]: Accepted publickey for backup from 10.20.0.%1 port 52211",
            "kernel: [84231.%1] eth1: link down, carrier lost, resetting",
            "dhcpd[977]: DHCPACK on 10.30.%1.17 to 3c:52:82:aa:10:%1 via vlan30",
        };
        for (int h = 0; h < Hosts; ++h) {
            hosts.push_back(QStringLiteral("%1-%2.dc1.example.net")
                                .arg(QLatin1String(kinds[h % 5]))
                                .arg(h, 4, 10, QLatin1Char('0')));
            peers.push_back(QStringLiteral("10.%1.%2.%3").arg(h / 250).arg(h % 250).arg(h % 7 + 1));
        }
        expected.resize(Hosts);
        std::vector<int> sequence(Hosts, 0);
        std::mt19937 random(20261214);
        std::uniform_int_distribution<int> anyHost(0, Hosts - 1);
        for (int i = 0; i < Messages; ++i) {
            const int h = anyHost(random);
            const QString body = QString::fromLatin1(lines[i % 4]).arg(i % 48 + 1);
            const QString text = QStringLiteral("<134>Dec 14 22:03:07 %1 %2 seq=%3\n")
                                     .arg(hosts[std::size_t(h)].left(18), body)
                                     .arg(sequence[std::size_t(h)]++, 6, 10, QLatin1Char('0'));
            from.push_back(h);
            texts.push_back(text);
            expected[std::size_t(h)] += text.toUtf8();
        }
    }

    double averageBytes() const
    {
        qsizetype bytes = 0;
        for (const QByteArray &e : expected)
            bytes += e.size();
        return double(bytes) / Messages;
    }
};

const Stream &TheStream()
{
    static const Stream stream;
    return stream;
}

int OpenDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd"))
                   .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
                   .size())
        - 1;
}

/// The thread's CPU time so far, from schedstat (nanoseconds), else from stat (clock ticks).
double ThreadCpuSeconds(const QString &tid)
{
    QFile schedstat(QStringLiteral("/proc/self/task/%1/schedstat").arg(tid));
    if (schedstat.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> fields = schedstat.readAll().split(' ');
        if (!fields.isEmpty())
            return fields[0].toDouble() / 1e9;
    }
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray all = stat.readAll();
    const QList<QByteArray> fields = all.mid(all.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

QString WriterThread()
{
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll() == "NorvaleHosts\n")
            return task;
    }
    return {};
}

/// Whether every host's file holds exactly its messages, in order; the first difference otherwise.
std::string CheckFiles(const QString &folder, const Stream &stream)
{
    const QStringList found = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    if (found.size() != Hosts)
        return std::to_string(found.size()) + " files for " + std::to_string(Hosts) + " hosts";
    for (int h = 0; h < Hosts; ++h) {
        const QString path = folder + u'/' + Norvale::HostFileName(stream.hosts[std::size_t(h)], {});
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly) || file.readAll() != stream.expected[std::size_t(h)])
            return "the file of " + stream.hosts[std::size_t(h)].toStdString() + " differs";
    }
    return {};
}

/// state.range(0): messages offered per second (0: as fast as add() takes them);
/// state.range(1): Limits::openFiles.
void BM_HostFiles(benchmark::State &state)
{
    const Stream &stream = TheStream();
    const double rate = double(state.range(0));
    Norvale::HostFiles::Limits limits;
    limits.openFiles = std::size_t(state.range(1));
    double cpuSeconds = 0;
    double wallSeconds = 0;
    int peakDescriptors = 0;
    const int descriptorsBefore = OpenDescriptors();
    int run = 0;
    for (auto _ : state) {
        const QString folder =
            Folder() + QStringLiteral("/run-%1-%2-%3").arg(state.range(0)).arg(state.range(1)).arg(run++);
        QDir().mkpath(folder);
        Norvale::HostFiles files(limits);
        QString tid;
        while ((tid = WriterThread()).isEmpty())
            std::this_thread::yield();
        const double cpuBefore = ThreadCpuSeconds(tid);

        std::vector<Norvale::HostFiles::Entry> entries;
        entries.reserve(PerAdd);
        const auto start = Clock::now();
        for (int i = 0; i < Messages; i += PerAdd) {
            if (rate > 0)
                std::this_thread::sleep_until(start + std::chrono::duration<double>(i / rate));
            entries.clear();
            for (int j = i; j < std::min(i + PerAdd, Messages); ++j) {
                const auto h = std::size_t(stream.from[std::size_t(j)]);
                entries.push_back({stream.hosts[h], stream.peers[h], stream.texts[std::size_t(j)]});
            }
            files.add(folder, entries);
            if ((i / PerAdd) % 64 == 0)
                peakDescriptors = std::max(peakDescriptors, OpenDescriptors());
        }
        files.flush();
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = ThreadCpuSeconds(tid) - cpuBefore;
        peakDescriptors = std::max(peakDescriptors, OpenDescriptors());
        state.SetIterationTime(wall);
        wallSeconds += wall;
        cpuSeconds += cpu;
        if (files.finish() != 0 || files.failedSaves() != 0 || files.savedMessages() != std::uint64_t(Messages)) {
            state.SkipWithError("messages were not saved");
            break;
        }
        state.PauseTiming();
        const std::string difference = CheckFiles(folder, stream);
        QDir(folder).removeRecursively();
        state.ResumeTiming();
        if (!difference.empty()) {
            state.SkipWithError(difference.c_str());
            break;
        }
    }
    const double messages = double(state.iterations()) * Messages;
    state.SetItemsProcessed(std::int64_t(messages));
    state.counters["msg_per_s"] = messages / wallSeconds;
    state.counters["writer_us_per_msg"] = cpuSeconds * 1e6 / messages;
    state.counters["writer_core_pct"] = 100 * cpuSeconds / wallSeconds;
    state.counters["peak_fds"] = peakDescriptors;
    state.counters["peak_fds_added"] = peakDescriptors - descriptorsBefore;
    state.counters["files_checked"] = Hosts;
}

} // namespace

BENCHMARK(BM_HostFiles)
    ->ArgNames({"rate", "open"})
    ->Args({0, 256})
    ->Args({0, 1024})
    ->Args({200000, 256})
    ->Args({200000, 1024})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const std::string type = FileSystemType(Folder());
    std::printf("folder %s, file system %s\n", qPrintable(Folder()), type.c_str());
    if (type.rfind("tmpfs", 0) == 0 || type.rfind("ramfs", 0) == 0)
        std::printf("warning: a RAM file system; set NORVALE_BENCH_DIR to a folder on a disk\n");
    std::printf("%d hosts, %d messages of %.0f bytes on average, %d per add()\n", Hosts, Messages,
                TheStream().averageBytes(), PerAdd);
    std::fflush(stdout);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
