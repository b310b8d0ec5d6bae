#include "receiver/ProgramRunner.h"

#include "tests/support/Environment.h"
#include "tests/support/Files.h"
#include "tests/support/Waits.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

using Norvale::ProgramRunner;
using Norvale::Test::ReadAll;
using Norvale::Test::WaitUntil;
using namespace std::chrono_literals;

namespace {

/// The children of this process that have ended and not been reaped, from /proc.
std::vector<int> ZombieChildren()
{
    std::vector<int> zombies;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isPid = false;
        const int pid = entry.toInt(&isPid);
        if (!isPid)
            continue;
        const QByteArray stat = ReadAll(QStringLiteral("/proc/%1/stat").arg(pid));
        // "pid (comm) S ppid ...": comm may hold blanks and parentheses, the last ')' ends it.
        const QList<QByteArray> rest = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (rest.size() > 1 && rest[0] == "Z" && rest[1].toInt() == ::getpid())
            zombies.push_back(pid);
    }
    return zombies;
}

/// Whether the process is gone or only a zombie waiting for a parent that is not this test.
bool Ended(int pid)
{
    const QByteArray stat = ReadAll(QStringLiteral("/proc/%1/stat").arg(pid));
    return stat.isEmpty() || stat.mid(stat.lastIndexOf(')') + 2, 1) == "Z";
}

/// This process's standard error sent to a file for a while: the runner gives it to its programs.
class StderrToFile
{
public:
    explicit StderrToFile(const QString &path)
    {
        std::fflush(stderr);
        m_saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrToFile()
    {
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }
    StderrToFile(const StderrToFile &) = delete;
    StderrToFile &operator=(const StderrToFile &) = delete;

private:
    int m_saved = -1;
};

/// Waits until the runner has no run going and ended runs in all; false when that did not come.
bool WaitEnded(const ProgramRunner &runner, std::uint64_t runs)
{
    return WaitUntil([&] {
        const auto c = runner.counts();
        return c.succeeded + c.failed == runs && runner.running() == 0;
    });
}

class ProgramRunnerTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    // Every test ends with its runners gone: whatever they started must have been reaped.
    void TearDown() override { EXPECT_EQ(ZombieChildren(), std::vector<int>{}); }

    QString path(const QString &name) const { return m_dir.filePath(name); }

    /// A /bin/sh script of the given body, executable, in the test's folder.
    QString script(const QString &name, const QByteArray &body) const
    {
        const QString file = path(name);
        Norvale::Test::WriteAll(file, "#!/bin/sh\n" + body + '\n');
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return file;
    }

    QTemporaryDir m_dir;
};

std::vector<std::string> SplitAtNul(const QByteArray &bytes)
{
    std::vector<std::string> parts;
    for (const QByteArray &part : bytes.split('\0'))
        parts.push_back(part.toStdString());
    if (!parts.empty() && parts.back().empty())
        parts.pop_back(); // after the last terminator
    return parts;
}

} // namespace

// No shell reads the values: quotes, newlines, "$(...)" and back quotes arrive as they were, a NUL
// in the pane's notation; the receiver's own variables come along, one of a run's name replaced.
TEST_F(ProgramRunnerTest, ProgramGetsTheReceiversEnvironmentAndTheRunsVariablesExactly)
{
    Norvale::Test::ScopedEnvironment env;
    env.set("NORVALE_HOST", "the receiver's own");
    env.set("PROGRAM_RUNNER_TEST_KEPT", "kept = as it was");

    const QString expanded = path(QStringLiteral("expanded"));
    Norvale::RuleRunFields fields;
    fields.rule = QStringLiteral("Disk \"full\"");
    fields.host = QStringLiteral("web-01");
    fields.peer = QStringLiteral("127.0.0.1");
    fields.severity = 3;
    fields.facility = 4;
    fields.time = QStringLiteral("2026-12-14T21:05:00.123+01:00");
    fields.text = QStringLiteral("first line\nsecond 'single' \"double\" $(touch %1) `touch %1`; end\t").arg(expanded)
        + QChar(0) + QStringLiteral("after the NUL é");

    // env from PATH prints what it was given, NUL-separated: nothing between the runner and it.
    const QString seen = path(QStringLiteral("seen"));
    {
        StderrToFile capture(seen);
        ProgramRunner runner;
        ASSERT_TRUE(runner.run({QStringLiteral("env"), {QStringLiteral("-0")}, Norvale::RuleRunEnvironment(fields)}));
        ASSERT_TRUE(WaitEnded(runner, 1));
        EXPECT_EQ(runner.counts().succeeded, 1u) << runner.counts().lastError.toStdString();
    }

    std::vector<std::string> expected;
    for (char **e = environ; *e; ++e) {
        if (!std::string(*e).starts_with("NORVALE_HOST="))
            expected.emplace_back(*e);
    }
    for (const char *variable :
         {"NORVALE_RULE=Disk \"full\"", "NORVALE_HOST=web-01", "NORVALE_PEER=127.0.0.1", "NORVALE_SEVERITY=3",
          "NORVALE_SEVERITY_NAME=err", "NORVALE_FACILITY=4", "NORVALE_TIME=2026-12-14T21:05:00.123+01:00"})
        expected.emplace_back(variable);
    expected.push_back("NORVALE_TEXT=first line\nsecond 'single' \"double\" $(touch " + expanded.toStdString()
                       + ") `touch " + expanded.toStdString() + "`; end\t#000after the NUL \xc3\xa9");
    ASSERT_TRUE(std::find(expected.begin(), expected.end(), "PROGRAM_RUNNER_TEST_KEPT=kept = as it was")
                != expected.end());

    std::vector<std::string> got = SplitAtNul(ReadAll(seen));
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(QFileInfo::exists(expanded));
}

TEST(RuleRunEnvironment, NamesEverySeverityAndLeavesUnknownCodesEmpty)
{
    struct Case
    {
        int severity;
        int facility;
        const char *code;
        const char *name;
        const char *facilityText;
    };
    const Case cases[] = {
        {0, 0, "0", "emerg", "0"},     {1, 1, "1", "alert", "1"},  {2, 9, "2", "crit", "9"}, {3, 16, "3", "err", "16"},
        {4, 23, "4", "warning", "23"}, {5, 3, "5", "notice", "3"}, {6, 1, "6", "info", "1"}, {7, 4, "7", "debug", "4"},
        {-1, -1, "", "", ""},          {8, 24, "", "", ""},        {100, 191, "", "", ""},
    };
    for (const Case &c : cases) {
        Norvale::RuleRunFields fields;
        fields.rule = QStringLiteral("r");
        fields.host = QStringLiteral("h");
        fields.peer = QStringLiteral("::1");
        fields.severity = c.severity;
        fields.facility = c.facility;
        fields.text = QStringLiteral("t");
        const std::vector<std::pair<QString, QString>> expected = {
            {QStringLiteral("NORVALE_RULE"), QStringLiteral("r")},
            {QStringLiteral("NORVALE_HOST"), QStringLiteral("h")},
            {QStringLiteral("NORVALE_PEER"), QStringLiteral("::1")},
            {QStringLiteral("NORVALE_SEVERITY"), QString::fromLatin1(c.code)},
            {QStringLiteral("NORVALE_SEVERITY_NAME"), QString::fromLatin1(c.name)},
            {QStringLiteral("NORVALE_FACILITY"), QString::fromLatin1(c.facilityText)},
            {QStringLiteral("NORVALE_TIME"), QString()},
            {QStringLiteral("NORVALE_TEXT"), QStringLiteral("t")},
        };
        EXPECT_EQ(Norvale::RuleRunEnvironment(fields), expected) << c.severity << "/" << c.facility;
    }
}

TEST(RuleRunEnvironment, GivesANulInAnyValueAsThePaneDoes)
{
    const QString nul(QChar(0));
    Norvale::RuleRunFields fields;
    fields.rule = QStringLiteral("a") + nul;
    fields.host = nul + QStringLiteral("b");
    fields.peer = nul;
    fields.time = QStringLiteral("t") + nul + nul;
    fields.text = QStringLiteral("x") + nul + QStringLiteral("y");
    const auto env = Norvale::RuleRunEnvironment(fields);
    std::map<QString, QString> values(env.begin(), env.end());
    EXPECT_EQ(values[QStringLiteral("NORVALE_RULE")], QStringLiteral("a#000"));
    EXPECT_EQ(values[QStringLiteral("NORVALE_HOST")], QStringLiteral("#000b"));
    EXPECT_EQ(values[QStringLiteral("NORVALE_PEER")], QStringLiteral("#000"));
    EXPECT_EQ(values[QStringLiteral("NORVALE_TIME")], QStringLiteral("t#000#000"));
    EXPECT_EQ(values[QStringLiteral("NORVALE_TEXT")], QStringLiteral("x#000y"));
}

TEST_F(ProgramRunnerTest, ArgumentsArriveVerbatim)
{
    const QString out = path(QStringLiteral("args"));
    const QString expanded = path(QStringLiteral("expanded"));
    const QString program = script(QStringLiteral("args.sh"), R"(printf '%s\0' "$0" "$@" > "$ARGS_OUT")");
    const QStringList arguments = {
        QStringLiteral("two words"),
        QStringLiteral("'single'"),
        QStringLiteral("\"double\""),
        QStringLiteral("a;b && c | d"),
        QStringLiteral("$(touch %1)").arg(expanded),
        QStringLiteral("`touch %1`").arg(expanded),
        QString(),
        QStringLiteral("line\nbreak"),
        QStringLiteral("*"),
        QStringLiteral("-n"),
        QStringLiteral("\u00e9\u00fc \u20ac"),
        QStringLiteral("$HOME \\ \\n"),
    };
    ProgramRunner runner;
    ASSERT_TRUE(runner.run({program, arguments, {{QStringLiteral("ARGS_OUT"), out}}}));
    ASSERT_TRUE(WaitEnded(runner, 1));
    EXPECT_EQ(runner.counts().succeeded, 1u) << runner.counts().lastError.toStdString();

    std::vector<std::string> expected = {QFile::encodeName(program).toStdString()};
    for (const QString &a : arguments)
        expected.push_back(a.toUtf8().toStdString());
    EXPECT_EQ(SplitAtNul(ReadAll(out)), expected);
    EXPECT_FALSE(QFileInfo::exists(expanded));
}

// Standard input is /dev/null, both outputs go to the receiver's standard error, the program
// leads a group of its own, and none of the receiver's descriptors reach it: neither sockets
// opened close-on-exec nor one a careless library left open, nor the runner's own.
TEST_F(ProgramRunnerTest, ProgramSeesOnlyNullInputTheReceiversErrorAndNoOtherDescriptor)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int careless = ::socket(AF_INET, SOCK_DGRAM, 0); // no close-on-exec
    ASSERT_GE(listener, 0);
    ASSERT_GE(careless, 0);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&loopback), sizeof loopback), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::bind(careless, reinterpret_cast<sockaddr *>(&loopback), sizeof loopback), 0);

    const QString group = path(QStringLiteral("group"));
    const QString output = path(QStringLiteral("output"));
    // ls lists the shell's descriptors before any redirection (the shell saves and moves them for
    // one); its listing goes to standard output, that is, to the receiver's standard error.
    const QString program = script(QStringLiteral("look.sh"),
                                   "ls -l /proc/$$/fd\n"
                                   "echo \"$$ $(cut -d' ' -f5 /proc/$$/stat)\" > \"$GROUP_OUT\"\n"
                                   "cat\n"
                                   "echo to-stdout\n"
                                   "echo to-stderr >&2");
    {
        StderrToFile capture(output);
        ProgramRunner runner;
        ASSERT_TRUE(runner.run({program, {}, {{QStringLiteral("GROUP_OUT"), group}}}));
        ASSERT_TRUE(WaitEnded(runner, 1));
        EXPECT_EQ(runner.counts().succeeded, 1u) << runner.counts().lastError.toStdString();
    }
    ::close(listener);
    ::close(careless);

    std::map<int, std::string> targets;
    std::vector<std::string> printed;
    for (const QByteArray &line : ReadAll(output).split('\n')) {
        const qsizetype arrow = line.indexOf(" -> ");
        if (arrow < 0) {
            if (!line.startsWith("total ") && !line.isEmpty())
                printed.push_back(line.toStdString());
            continue;
        }
        const QByteArray head = line.left(arrow);
        targets[head.mid(head.lastIndexOf(' ') + 1).toInt()] = line.mid(arrow + 4).toStdString();
    }
    EXPECT_EQ(printed, (std::vector<std::string>{"to-stdout", "to-stderr"}));
    const std::string outputPath = QFileInfo(output).canonicalFilePath().toStdString();
    EXPECT_EQ(targets[0], "/dev/null");
    EXPECT_EQ(targets[1], outputPath);
    EXPECT_EQ(targets[2], outputPath);
    // The shell itself may hold its script open; nothing else.
    for (const auto &[fd, target] : targets) {
        if (fd > 2) {
            EXPECT_EQ(target, QFileInfo(program).canonicalFilePath().toStdString()) << "descriptor " << fd;
        }
    }

    const QList<QByteArray> ids = ReadAll(group).trimmed().split(' ');
    ASSERT_EQ(ids.size(), 2);
    EXPECT_EQ(ids[0], ids[1]) << "the program leads a group of its own";
    EXPECT_NE(ids[1].toInt(), ::getpgrp());
}

// How each run ends is counted and told, the way the status line shows it. The receiver blocks
// SIGTERM in its threads and some programs ignore SIGINT: the program gets neither setting.
TEST_F(ProgramRunnerTest, CountsAndTellsHowEachRunEnded)
{
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t oldMask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &oldMask), 0);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldInt = {};
    ASSERT_EQ(::sigaction(SIGINT, &ignore, &oldInt), 0);

    const QString plain = path(QStringLiteral("plain.txt"));
    Norvale::Test::WriteAll(plain, "exit 0\n");
    struct Case
    {
        ProgramRunner::Run run;
        bool succeeds;
        const char *error;
    };
    const QString nul(QChar(0));
    const Case cases[] = {
        {{script(QStringLiteral("ok.sh"), "exit 0"), {}, {}}, true, ""},
        {{script(QStringLiteral("notify.sh"), "exit 3"), {}, {}}, false, "notify.sh: exit status 3"},
        {{script(QStringLiteral("killed.sh"), "kill -9 $$"), {}, {}}, false, "killed.sh: killed by signal 9"},
        {{script(QStringLiteral("term.sh"), "kill -TERM $$\nexit 0"), {}, {}}, false, "term.sh: killed by signal 15"},
        {{script(QStringLiteral("int.sh"), "kill -INT $$\nexit 0"), {}, {}}, false, "int.sh: killed by signal 2"},
        {{path(QStringLiteral("nosuch")), {}, {}}, false, "nosuch: No such file or directory"},
        {{QStringLiteral("norvale-test-no-such-program"), {}, {}},
         false,
         "norvale-test-no-such-program: No such file or directory"},
        {{plain, {}, {}}, false, "plain.txt: Permission denied"},
        {{QStringLiteral("true"), {QStringLiteral("a") + nul + QStringLiteral("b")}, {}},
         false,
         "true: an argument holds a NUL"},
        {{QStringLiteral("true"), {}, {{QStringLiteral("BAD=NAME"), QStringLiteral("x")}}},
         false,
         "true: the variable \"BAD=NAME\" cannot be passed"},
        {{QStringLiteral("true"), {}, {{QStringLiteral("NORVALE_TEXT"), QStringLiteral("x") + nul}}},
         false,
         "true: the variable \"NORVALE_TEXT\" cannot be passed"},
        {{QStringLiteral("true"), {}, {}}, true, ""},
    };

    std::uint64_t ended = 0;
    std::uint64_t succeeded = 0;
    {
        ProgramRunner runner;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.error);
            ASSERT_TRUE(runner.run(c.run));
            ASSERT_TRUE(WaitEnded(runner, ++ended));
            const ProgramRunner::Counts counts = runner.counts();
            succeeded += c.succeeds;
            EXPECT_EQ(counts.succeeded, succeeded);
            EXPECT_EQ(counts.failed, ended - succeeded);
            if (!c.succeeds) {
                EXPECT_EQ(counts.lastError.toStdString(), c.error);
            }
        }
        const ProgramRunner::Counts counts = runner.counts();
        EXPECT_EQ(counts.started, 6u)
            << "the missing and unreadable ones and those that cannot be passed never started";
        EXPECT_EQ(counts.timedOut, 0u);
        EXPECT_EQ(counts.skipped, 0u);
    }

    ::sigaction(SIGINT, &oldInt, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
}

// Runs queued to start count against the limit as much as running ones; beyond it, run() only
// counts, and a thousand such calls cost next to nothing.
TEST_F(ProgramRunnerTest, BeyondTheLimitRunsAreSkippedAndCounted)
{
    const QString sleeper = script(QStringLiteral("sleeper.sh"), "exec sleep 30");
    ProgramRunner runner({2, std::chrono::milliseconds(30000)});
    EXPECT_TRUE(runner.run({sleeper, {}, {}}));
    EXPECT_TRUE(runner.run({sleeper, {}, {}}));
    EXPECT_FALSE(runner.run({sleeper, {}, {}}));
    EXPECT_EQ(runner.running(), 2u);

    const auto begin = std::chrono::steady_clock::now();
    int accepted = 0;
    for (int i = 0; i < 1000; ++i)
        accepted +=
            runner.run({sleeper, {QStringLiteral("x")}, {{QStringLiteral("NORVALE_TEXT"), QStringLiteral("t")}}});
    const auto spent = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(accepted, 0);
    EXPECT_LT(spent, 1s);

    ASSERT_TRUE(WaitUntil([&] { return runner.counts().started == 2; }));
    EXPECT_EQ(runner.running(), 2u);
    ProgramRunner::Counts counts = runner.counts();
    EXPECT_EQ(counts.skipped, 1001u);
    EXPECT_EQ(counts.failed, 0u);

    // Nothing waits: both are ended at once, as a time-out would end them.
    runner.finish(0ms);
    counts = runner.counts();
    EXPECT_EQ(runner.running(), 0u);
    EXPECT_EQ(counts.failed, 2u);
    EXPECT_EQ(counts.timedOut, 2u);
    EXPECT_EQ(counts.lastError, QStringLiteral("sleeper.sh: still running when the runner finished"));
    EXPECT_FALSE(runner.run({sleeper, {}, {}}));
    EXPECT_EQ(runner.counts().skipped, 1002u);
}

TEST_F(ProgramRunnerTest, ARunThatEndedFreesItsPlace)
{
    ProgramRunner runner({1, std::chrono::milliseconds(30000)});
    for (std::uint64_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(runner.run({QStringLiteral("true"), {}, {}}));
        ASSERT_TRUE(WaitEnded(runner, i));
    }
    EXPECT_EQ(runner.counts().succeeded, 3u);
    EXPECT_EQ(runner.counts().skipped, 0u);
}

// A program over its time gets SIGTERM, and SIGKILL a second later when it ignores that; what it
// started in the background goes with it either way.
TEST_F(ProgramRunnerTest, ARunOverItsTimeIsEndedWithWhatItStarted)
{
    for (const bool ignoresTerm : {false, true}) {
        SCOPED_TRACE(ignoresTerm ? "ignores SIGTERM" : "ends on SIGTERM");
        const QString pidFile = path(QStringLiteral("grandchild"));
        QFile::remove(pidFile);
        const QString program = script(QStringLiteral("hold.sh"),
                                       QByteArray(ignoresTerm ? "trap '' TERM\n" : "")
                                           + "sleep 300 &\n"
                                             "echo $! > \"$PID_OUT\"\n"
                                             "wait");
        ProgramRunner runner({4, std::chrono::milliseconds(200)});
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_TRUE(runner.run({program, {}, {{QStringLiteral("PID_OUT"), pidFile}}}));
        ASSERT_TRUE(WaitEnded(runner, 1));
        const auto spent = std::chrono::steady_clock::now() - begin;

        const ProgramRunner::Counts counts = runner.counts();
        EXPECT_EQ(counts.failed, 1u);
        EXPECT_EQ(counts.timedOut, 1u);
        EXPECT_EQ(counts.lastError, QStringLiteral("hold.sh: timed out after 200 ms"));
        EXPECT_GE(spent, ignoresTerm ? 1000ms : 200ms);

        const int grandchild = ReadAll(pidFile).trimmed().toInt();
        ASSERT_GT(grandchild, 0);
        // Its sleep outlasts the wait: only the runner can have ended it in time.
        const bool ended = WaitUntil([&] { return Ended(grandchild); });
        EXPECT_TRUE(ended) << "sleep " << grandchild << " still runs";
        if (!ended)
            ::kill(grandchild, SIGKILL);
    }
}

// The time in the error is in seconds when it is whole ones, as limits are mostly set.
TEST(ProgramRunnerTimeOut, TellsWholeSecondsInSeconds)
{
    ProgramRunner runner({1, std::chrono::milliseconds(1000)});
    ASSERT_TRUE(runner.run({QStringLiteral("sleep"), {QStringLiteral("30")}, {}}));
    ASSERT_TRUE(WaitEnded(runner, 1));
    EXPECT_EQ(runner.counts().lastError, QStringLiteral("sleep: timed out after 1 s"));
}

// finish() lets a run that ends within its time end on its own, and counts it so.
TEST_F(ProgramRunnerTest, FinishWaitsForRunsThatEndInTime)
{
    const QString program = script(QStringLiteral("short.sh"), "sleep 0.3\nexit 0");
    ProgramRunner runner({2, std::chrono::milliseconds(30000)});
    ASSERT_TRUE(runner.run({program, {}, {}}));
    runner.finish(30s);
    const ProgramRunner::Counts counts = runner.counts();
    EXPECT_EQ(counts.succeeded, 1u);
    EXPECT_EQ(counts.failed, 0u);
    EXPECT_EQ(runner.running(), 0u);
}

// Callers on several threads while finish() comes: every run accepted is started and ended, every
// other one counted as skipped, and none is accepted once finish() has returned.
TEST_F(ProgramRunnerTest, RunsFromManyThreadsWhileFinishing)
{
    ProgramRunner runner({4, std::chrono::milliseconds(30000)});
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> acceptedAfterFinish{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            while (!stop) {
                const bool after = finished;
                const bool ok = runner.run({QStringLiteral("true"), {}, {}});
                ++calls;
                accepted += ok;
                acceptedAfterFinish += ok && after;
            }
        });
    }
    ASSERT_TRUE(WaitUntil([&] { return runner.counts().succeeded >= 20; }));
    runner.finish(30s);
    finished = true;
    std::this_thread::sleep_for(50ms);
    stop = true;
    for (std::thread &caller : callers)
        caller.join();

    const ProgramRunner::Counts counts = runner.counts();
    EXPECT_EQ(acceptedAfterFinish, 0u);
    EXPECT_EQ(runner.running(), 0u);
    EXPECT_EQ(counts.started, accepted.load());
    EXPECT_EQ(counts.succeeded, accepted.load()) << counts.lastError.toStdString();
    EXPECT_EQ(counts.failed, 0u);
    EXPECT_EQ(counts.skipped, calls - accepted);
}

// The window has child processes of its own: the runner reaps only its programs.
TEST_F(ProgramRunnerTest, LeavesOtherChildrenToTheirOwner)
{
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0)
        ::_exit(7);
    siginfo_t info{};
    ASSERT_TRUE(WaitUntil([&] {
        return ::waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOHANG | WNOWAIT) == 0
            && info.si_pid == other;
    }));
    {
        ProgramRunner runner({4, std::chrono::milliseconds(200)});
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(runner.run({QStringLiteral("true"), {}, {}}));
        ASSERT_TRUE(WaitEnded(runner, 4));
        EXPECT_EQ(runner.counts().succeeded, 4u);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}
