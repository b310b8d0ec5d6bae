// syslog.txt under faults: a conversion killed at any moment, two copies of the program saving
// into one folder, the file renamed away mid-stream, and a long flood of datagrams of every size.
#include "receiver/LogFileAppender.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/Environment.h"
#include "tests/support/Files.h"
#include "tests/support/Network.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Norvale::Test::BuiltHeadlessProgram;
using Norvale::Test::BuiltProgram;
using Norvale::Test::CopyBuiltPrograms;
using Norvale::Test::FolderEntries;
using Norvale::Test::ReadAll;
using Norvale::Test::TreeEnvironment;
using Norvale::Test::UdpSocket;
using Norvale::Test::WriteAll;

namespace {

using namespace std::chrono_literals;
using Child = Norvale::Test::ChildProcess;
using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds timeout = 20s)
{
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

/// Message number i of a sender: a whole line of a length that varies with i.
QByteArray numbered(char tag, int i)
{
    return "<13>" + QByteArray(1, tag) + ' ' + QByteArray::number(i).rightJustified(6, '0') + ' '
        + QByteArray(i % 37, 'x') + '\n';
}

/// The numbers of each sender's lines in the order found; a line that is not a whole message of
/// one of them goes to `broken`.
struct Parsed
{
    std::map<char, std::vector<int>> numbers;
    std::vector<std::string> broken;
};

Parsed parse(const QByteArray &bytes)
{
    static const QRegularExpression line(QStringLiteral("^<13>([A-Z]) (\\d{6}) (x*)$"));
    Parsed parsed;
    QList<QByteArray> lines = bytes.split('\n');
    if (!lines.takeLast().isEmpty())
        parsed.broken.push_back("a last line without its line break");
    for (const QByteArray &l : lines) {
        const QRegularExpressionMatch m = line.match(QString::fromLatin1(l));
        const int number = m.hasMatch() ? m.captured(2).toInt() : -1;
        if (!m.hasMatch() || m.capturedLength(3) != number % 37)
            parsed.broken.push_back(l.left(80).toStdString());
        else
            parsed.numbers[m.captured(1).at(0).toLatin1()].push_back(number);
    }
    return parsed;
}

std::size_t linesOf(const QByteArray &bytes, char tag)
{
    const QByteArray start = "<13>" + QByteArray(1, tag) + ' ';
    std::size_t count = 0;
    for (qsizetype at = 0; (at = bytes.indexOf(start, at)) >= 0; at += start.size())
        ++count;
    return count;
}

std::vector<int> zeroTo(int count)
{
    std::vector<int> all(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        all[std::size_t(i)] = i;
    return all;
}

/**
 * Sends count numbered messages in windows that a receive buffer holds, each window once the
 * file has every earlier one, so that only a fault can lose a message. `during(i)` runs before
 * message i is sent.
 */
void sendNumbered(std::uint16_t port, char tag, int count, const std::function<std::size_t()> &savedLines,
                  const std::function<void(int)> &during = {})
{
    constexpr int Window = 50;
    const UdpSocket sender;
    for (int i = 0; i < count; ++i) {
        if (i % Window == 0 && i > 0) {
            ASSERT_TRUE(eventually([&] { return savedLines() >= std::size_t(i); }))
                << tag << ": " << savedLines() << " of the first " << i << " messages saved";
        }
        if (during)
            during(i);
        ASSERT_TRUE(sender.sendTo(port, numbered(tag, i)));
    }
    ASSERT_TRUE(eventually([&] { return savedLines() >= std::size_t(count); }))
        << tag << ": " << savedLines() << " of " << count << " messages saved";
}

/// Resident memory of a process in KiB, from /proc; -1 when it cannot be read.
long residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

/// Copies of the built program in folders of their own, each with its settings beside it, and a
/// save folder shared by all of them.
class LogFileFaults : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        ASSERT_TRUE(QDir().mkpath(saveFolder()));
    }

    QString saveFolder() const { return m_root.filePath(QStringLiteral("save")); }
    QString syslogTxt() const { return Norvale::SyslogFilePath(saveFolder()); }

    /// A copy of the programs in their own folder, with settings that save to the save folder and
    /// listen on port; returns the copy of norvale.
    std::string install(const QString &name, std::uint16_t port)
    {
        for (const QString &built : {BuiltProgram(), BuiltHeadlessProgram()})
            EXPECT_TRUE(QFile::exists(built)) << built.toStdString() << " is not built";
        const QString folder = m_root.filePath(name);
        EXPECT_TRUE(QDir().mkpath(folder));
        const QString copy = CopyBuiltPrograms(folder);
        EXPECT_FALSE(copy.isEmpty());
        WriteAll(folder + QStringLiteral("/settings.ini"),
                 "\xEF\xBB\xBF[Settings]\r\nSave=ON\r\nSave Folder=" + QFile::encodeName(saveFolder())
                     + "\r\nPort=" + QByteArray::number(port) + "\r\nDisplay=OFF\r\nDisplay Lines=10\r\n\r\n");
        return QFile::encodeName(copy).toStdString();
    }

    std::vector<std::string> environment(const std::vector<std::string> &more = {}) const
    {
        std::vector<std::string> env = TreeEnvironment(m_root.path());
        env.insert(env.end(), more.begin(), more.end());
        return env;
    }

    /// The headless program with its display lines thrown away (a pipe nobody reads would stop it)
    /// and its standard error captured; the same process, through the execs.
    std::unique_ptr<Child> startHeadless(const std::string &program, const std::vector<std::string> &env = {})
    {
        auto child = std::make_unique<Child>(
            std::vector<std::string>{"sh", "-c", "exec \"$0\" \"$@\" >/dev/null", program, "--headless", "--stats"},
            environment(env));
        const std::string err = child->readLines(true, 2);
        EXPECT_NE(err.find("listening on UDP port"), std::string::npos) << err;
        EXPECT_NE(err.find("saving messages to"), std::string::npos) << err;
        return child;
    }

    static constexpr int Count = 3000;
    static constexpr int FaultAt = 1000;
    static constexpr int BackAt = 2000;
    void streamThroughAFault(const QString &before, const std::string &failingLine,
                             const std::vector<std::string> &wrapper, const std::function<void(int)> &fault);

    QTemporaryDir m_root;
};

} // namespace

// A conversion of a large ANSI file killed at moments spread over its whole run: the file is
// always the old ANSI one or the whole converted one with the new text, and the temporary file
// that a kill leaves is gone once the next conversion runs.
TEST_F(LogFileFaults, KilledConversionLeavesTheOldOrTheConvertedFileAndNoLeftovers)
{
    QByteArray ansi;
    ansi.reserve(4 << 20);
    for (int i = 0; ansi.size() < (4 << 20); ++i)
        ansi += "<13>line " + QByteArray::number(i) + " \x80\xE9\xFC\x9F\xFF text\n";
    const QString tail = QStringLiteral(u"<13>caf\u00E9 \uFFFD\n");

    WriteAll(syslogTxt(), ansi);
    const auto start = Clock::now();
    Norvale::AppendAllText(syslogTxt(), tail);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    const QByteArray converted = ReadAll(syslogTxt());
    ASSERT_TRUE(converted.startsWith("\xEF\xBB\xBF<13>line 0 \xE2\x82\xAC\xC3\xA9"));
    ASSERT_TRUE(converted.endsWith(tail.toUtf8()));

    int cut = 0;
    int whole = 0;
    constexpr int Rounds = 24;
    for (int round = 0; round < Rounds; ++round) {
        WriteAll(syslogTxt(), ansi);
        int started[2];
        ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            (void)!::write(started[1], "s", 1);
            try {
                Norvale::AppendAllText(syslogTxt(), tail);
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        // From the very start to past the end of a conversion.
        ::close(started[1]);
        char byte = 0;
        ASSERT_EQ(::read(started[0], &byte, 1), 1);
        ::close(started[0]);
        std::this_thread::sleep_for(took * (round % 12) / 6);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0) << "the conversion failed";

        const QByteArray now = ReadAll(syslogTxt());
        ASSERT_TRUE(now == ansi || now == converted) << "round " << round << ": " << now.size() << " bytes";
        (now == ansi ? cut : whole) += 1;
        QStringList others = FolderEntries(saveFolder());
        others.removeOne(QStringLiteral("syslog.txt"));
        ASSERT_LE(others.size(), 1) << "round " << round << ": " << others.join(u' ').toStdString();
    }
    std::printf("conversion of %lld bytes in %lld us; %d kills before its end, %d after\n",
                static_cast<long long>(ansi.size()), static_cast<long long>(took.count()), cut, whole);

    WriteAll(syslogTxt(), ansi);
    Norvale::AppendAllText(syslogTxt(), tail);
    EXPECT_EQ(ReadAll(syslogTxt()), converted);
    EXPECT_EQ(FolderEntries(saveFolder()), QStringList{QStringLiteral("syslog.txt")});
}

// What killed conversions leave is cleared by the next conversion and by a headless start; a
// file of that name that a live copy holds locked, and any other name, stay.
TEST_F(LogFileFaults, ConversionAndStartClearOnlyLeftoversNoLiveCopyHolds)
{
    const QStringList kept = {
        QStringLiteral(".syslog.txt.tmp-Held01"), // a live copy is converting into it
        QStringLiteral("syslog.txt.1"),
        QStringLiteral(".syslog.txt.tmp-Dead0"),
        QStringLiteral(".syslog.txt.Dead01"),
    };
    const QStringList dead = {QStringLiteral(".syslog.txt.tmp-Dead01"), QStringLiteral(".syslog.txt.tmp-Dead02")};
    for (const QString &name : kept + dead)
        WriteAll(QDir(saveFolder()).filePath(name), "partial");
    // Another open file, as another process has.
    const int held = ::open(QFile::encodeName(QDir(saveFolder()).filePath(kept[0])).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const auto expectLeft = [&](const QStringList &more) {
        QStringList expected = kept + more;
        expected.sort();
        QStringList found = FolderEntries(saveFolder());
        found.sort();
        EXPECT_EQ(found, expected);
    };

    auto headless = startHeadless(install(QStringLiteral("headless"), Norvale::Test::FreePort()));
    EXPECT_EQ(headless->finish(SIGTERM), 0);
    expectLeft({});

    WriteAll(syslogTxt(), "plain\n");
    WriteAll(QDir(saveFolder()).filePath(dead[0]), "partial");
    Norvale::AppendAllText(syslogTxt(), QStringLiteral(u"caf\u00E9\n"));
    EXPECT_EQ(ReadAll(syslogTxt()), QByteArray("\xEF\xBB\xBFplain\ncaf\xC3\xA9\n"));
    expectLeft({QStringLiteral("syslog.txt")});
    ::close(held);
}

// The window program and a headless copy save into one folder at the same time, each fed on its
// own port: every message of both is in syslog.txt once, as a whole line, each sender's in order.
TEST_F(LogFileFaults, WindowAndHeadlessCopiesShareOneSaveFolder)
{
    const std::uint16_t windowPort = Norvale::Test::FreePort();
    std::uint16_t headlessPort = Norvale::Test::FreePort();
    while (headlessPort == windowPort)
        headlessPort = Norvale::Test::FreePort();
    const std::string windowProgram = install(QStringLiteral("window"), windowPort);
    const std::string headlessProgram = install(QStringLiteral("headless"), headlessPort);

    Child window({windowProgram, "/auto"}, environment({"QT_QPA_PLATFORM=offscreen"}), Child::Output::Inherit);
    ASSERT_TRUE(eventually(
        [&] {
            return !window.running()
                || (!Norvale::Test::CanBind(AF_INET, windowPort) && !Norvale::Test::CanBind(AF_INET6, windowPort));
        },
        30s));
    ASSERT_TRUE(window.running()) << "the window program ended at start-up";
    auto headless = startHeadless(headlessProgram);

    constexpr int Count = 3000;
    const auto saved = [&](char tag) { return [this, tag] { return linesOf(ReadAll(syslogTxt()), tag); }; };
    std::thread toWindow([&] { sendNumbered(windowPort, 'W', Count, saved('W')); });
    sendNumbered(headlessPort, 'H', Count, saved('H'));
    toWindow.join();

    EXPECT_EQ(headless->finish(SIGTERM), 0);
    window.stop();
    const Parsed parsed = parse(ReadAll(syslogTxt()));
    EXPECT_TRUE(parsed.broken.empty()) << parsed.broken.size() << " broken lines, the first: " << parsed.broken[0];
    EXPECT_EQ(parsed.numbers.size(), 2u);
    EXPECT_TRUE(parsed.numbers.at('W') == zeroTo(Count)) << "the window's messages are not each there once in order";
    EXPECT_TRUE(parsed.numbers.at('H') == zeroTo(Count)) << "the headless messages are not each there once in order";
    EXPECT_EQ(FolderEntries(saveFolder()), QStringList{QStringLiteral("syslog.txt")});
}

// Log rotation renames syslog.txt away in the middle of a stream: every message is in exactly one
// of the two files, whole, the renamed one holding the earlier ones.
TEST_F(LogFileFaults, RenamedAwayMidStreamLosesAndDoublesNothing)
{
    const std::uint16_t port = Norvale::Test::FreePort();
    auto headless = startHeadless(install(QStringLiteral("headless"), port));
    const QString rotated = syslogTxt() + QStringLiteral(".1");

    constexpr int Count = 5000;
    constexpr int RenameAt = 2525;
    const auto saved = [&] { return linesOf(ReadAll(rotated) + ReadAll(syslogTxt()), 'R'); };
    sendNumbered(port, 'R', Count, saved, [&](int i) {
        if (i == RenameAt) {
            ASSERT_TRUE(QFile::rename(syslogTxt(), rotated));
        }
    });
    EXPECT_EQ(headless->finish(SIGTERM), 0);

    const Parsed before = parse(ReadAll(rotated));
    const Parsed after = parse(ReadAll(syslogTxt()));
    EXPECT_TRUE(before.broken.empty() && after.broken.empty()) << "broken lines";
    std::vector<int> all = before.numbers.count('R') ? before.numbers.at('R') : std::vector<int>();
    ASSERT_GE(all.size(), 1u);
    ASSERT_EQ(after.numbers.count('R'), 1u) << "nothing went into the new file";
    all.insert(all.end(), after.numbers.at('R').begin(), after.numbers.at('R').end());
    EXPECT_TRUE(all == zeroTo(Count)) << "not every message once, in order, across the two files";
    std::printf("%zu messages in the renamed file, %zu in the new one\n", before.numbers.at('R').size(),
                after.numbers.at('R').size());
}

/**
 * 3000 numbered messages to the headless program, whose display lines go to a file: `fault(i)`
 * runs before message i and turns saving off at FaultAt and on again at BackAt (messages before
 * FaultAt are in the file by then). Checks that the display lines never stop, that the messages
 * before the fault are in `before` and, from the first one saved after it, all the rest in
 * syslog.txt, that --stats counts exactly the missing ones, and that standard error says
 * `failingLine` when saving starts failing (at most one more line while it fails, for a changed
 * reason) and once that saving works again.
 */
void LogFileFaults::streamThroughAFault(const QString &before, const std::string &failingLine,
                                        const std::vector<std::string> &wrapper, const std::function<void(int)> &fault)
{
    const std::uint16_t port = Norvale::Test::FreePort();
    const QString out = m_root.filePath(QStringLiteral("display.txt"));
    std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" >'" + QFile::encodeName(out).toStdString() + "'"};
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    const std::string program = install(QStringLiteral("headless"), port);
    // The settings beside the program count only where its user may write (another user's, here).
    if (!wrapper.empty()) {
        EXPECT_EQ(::chmod(QFile::encodeName(m_root.filePath(QStringLiteral("headless"))).constData(), 0777), 0);
    }
    for (const std::string &a : {program, std::string("--headless"), std::string("--stats")})
        argv.push_back(a);
    Child headless(argv, environment());
    ASSERT_NE(headless.readLines(true, 2).find("listening on UDP port"), std::string::npos)
        << headless.readLines(true, 2);

    const auto shown = [&] { return std::size_t(ReadAll(out).count('\n')); };
    const auto saved = [&] {
        return linesOf(ReadAll(before) + (before == syslogTxt() ? QByteArray() : ReadAll(syslogTxt())), 'G');
    };
    sendNumbered(port, 'G', Count, shown, [&](int i) {
        if (i == FaultAt) {
            // Everything before the fault is in the file, so only the fault decides what fails.
            ASSERT_TRUE(eventually([&] { return saved() >= std::size_t(i); }));
        }
        fault(i);
    });
    ASSERT_TRUE(eventually([&] { return saved() >= std::size_t(FaultAt + Count - BackAt); }));
    EXPECT_EQ(headless.finish(SIGTERM), 0);

    EXPECT_EQ(shown(), std::size_t(Count)) << "the display lines stopped";
    std::vector<int> firstNumbers;
    std::vector<int> tail;
    if (before == syslogTxt()) {
        const Parsed all = parse(ReadAll(before));
        EXPECT_TRUE(all.broken.empty()) << "broken lines";
        ASSERT_EQ(all.numbers.count('G'), 1u);
        const std::vector<int> &numbers = all.numbers.at('G');
        ASSERT_GT(numbers.size(), std::size_t(FaultAt));
        firstNumbers.assign(numbers.begin(), numbers.begin() + FaultAt);
        tail.assign(numbers.begin() + FaultAt, numbers.end());
    } else {
        const Parsed first = parse(ReadAll(before));
        const Parsed rest = parse(ReadAll(syslogTxt()));
        EXPECT_TRUE(first.broken.empty() && rest.broken.empty()) << "broken lines";
        ASSERT_EQ(first.numbers.count('G'), 1u);
        ASSERT_EQ(rest.numbers.count('G'), 1u);
        firstNumbers = first.numbers.at('G');
        tail = rest.numbers.at('G');
    }
    EXPECT_TRUE(firstNumbers == zeroTo(FaultAt));
    // Messages queued before saving worked again may still have failed; after it, none.
    ASSERT_FALSE(tail.empty());
    const int firstSaved = tail.front();
    EXPECT_GT(firstSaved, FaultAt);
    EXPECT_LE(firstSaved, BackAt);
    std::vector<int> expectedTail;
    for (int i = firstSaved; i < Count; ++i)
        expectedTail.push_back(i);
    EXPECT_TRUE(tail == expectedTail) << "the messages after saving came back are not all there, in order";

    const std::string errors = headless.readLines(true, 100);
    const std::string file = QFile::encodeName(syslogTxt()).toStdString();
    const std::string failing = "norvale: cannot save to " + file + ": " + failingLine + "\n";
    const std::string again = "norvale: saving to " + file + " again\n";
    const std::string summary = "norvale: " + std::to_string(Count)
        + " messages\nnorvale: " + std::to_string(firstSaved - FaultAt) + " messages could not be saved\n";
    const std::size_t failingAt = errors.find(failing);
    const std::size_t workingAt = errors.find(again);
    ASSERT_NE(failingAt, std::string::npos) << errors;
    ASSERT_NE(workingAt, std::string::npos) << errors;
    EXPECT_LT(failingAt, workingAt) << errors;
    EXPECT_EQ(errors.find(again, workingAt + 1), std::string::npos) << "told twice that saving works again\n" << errors;
    const std::string between = errors.substr(failingAt + failing.size(), workingAt - failingAt - failing.size());
    EXPECT_LE(std::count(between.begin(), between.end(), '\n'), 1) << errors;
    // Then the counts: every message printed; saved and not saved as the file shows.
    const int failed = firstSaved - FaultAt;
    const std::string counts = "norvale: received " + std::to_string(Count) + " (UDP " + std::to_string(Count)
        + "), printed " + std::to_string(Count) + ", saved " + std::to_string(Count - failed) + ", not saved "
        + std::to_string(failed) + ", output lines dropped 0, dropped by the kernel ";
    const std::string end = errors.substr(workingAt + again.size());
    EXPECT_EQ(end.substr(0, summary.size() + counts.size()), summary + counts) << errors;
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]+\\n$"))
                    .match(QString::fromStdString(end.substr(std::min(end.size(), summary.size() + counts.size()))))
                    .hasMatch())
        << errors;
}

// The save folder vanishes and comes back as a folder holding a directory named syslog.txt, then
// as it was, all during a stream.
TEST_F(LogFileFaults, SaveFolderGoingAndComingBackLosesOnlyWhatFailedAndSaysSo)
{
    const QString gone = saveFolder() + QStringLiteral(".gone");
    const QString blocker = syslogTxt(); // a directory where the file should be
    streamThroughAFault(gone + QStringLiteral("/syslog.txt"), "The specified path was not found", {}, [&](int i) {
        if (i == FaultAt) {
            ASSERT_TRUE(QDir().rename(saveFolder(), gone));
        } else if (i == (FaultAt + BackAt) / 2) {
            ASSERT_TRUE(QDir().mkpath(blocker));
        } else if (i == BackAt) {
            ASSERT_TRUE(QDir().rmdir(blocker));
        }
    });
}

// syslog.txt and its folder made read-only during a stream, then writable again. Root writes
// whatever the modes say, so as root the program runs as nobody.
TEST_F(LogFileFaults, SaveFolderMadeReadOnlyLosesOnlyWhatFailedAndSaysSo)
{
    std::vector<std::string> wrapper;
    if (::geteuid() == 0) {
        wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        // Containers may not map that user; without it nothing here can be read-only to the program.
        if (std::system("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null") != 0)
            GTEST_SKIP() << "running as root, and setpriv cannot run a program as user 65534 here";
        // nobody must reach its copy of the program and write into the save folder.
        ASSERT_EQ(::chmod(QFile::encodeName(m_root.path()).constData(), 0755), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(saveFolder()).constData(), 0777), 0);
    }
    const QByteArray folder = QFile::encodeName(saveFolder());
    const QByteArray file = QFile::encodeName(syslogTxt());
    const mode_t folderMode = ::geteuid() == 0 ? 0777 : 0755;
    streamThroughAFault(syslogTxt(), std::strerror(EACCES), wrapper, [&](int i) {
        if (i == FaultAt) {
            ASSERT_EQ(::chmod(file.constData(), 0444), 0);
            ASSERT_EQ(::chmod(folder.constData(), 0555), 0);
        } else if (i == BackAt) {
            ASSERT_EQ(::chmod(folder.constData(), folderMode), 0);
            ASSERT_EQ(::chmod(file.constData(), 0666), 0);
        }
    });
}

// Datagrams of every size class up to the largest UDP payload, any byte anywhere, at full speed
// (NORVALE_FLOOD_SECONDS, a minute unless set): the program lives, still saves, and its memory stays flat.
TEST_F(LogFileFaults, FloodOfEverySizeAndByteKeepsItAliveAndFlat)
{
    int seconds = 60;
    if (const char *given = std::getenv("NORVALE_FLOOD_SECONDS"))
        seconds = std::max(2, std::atoi(given));
    const std::uint16_t port = Norvale::Test::FreePort();
    // Memory that the address sanitizer keeps back from reuse would look like growth.
    constexpr long QuarantineMiB = 8;
    std::string asan = "ASAN_OPTIONS=";
    if (const char *options = std::getenv("ASAN_OPTIONS"))
        asan += std::string(options) + ":";
    asan += "quarantine_size_mb=" + std::to_string(QuarantineMiB) + ":thread_local_quarantine_size_kb=64";
    auto headless = startHeadless(install(QStringLiteral("headless"), port), {asan});
    const pid_t pid = headless->pid();

    // Around the parse limit, the receive buffer and the largest payload.
    const std::vector<std::size_t> sizes = {0,    1,    2,    15,   16,   17,   255,  256,   257,   1023,  1024,
                                            1025, 2047, 2048, 2049, 8191, 8192, 8193, 16384, 65000, 65506, 65507};
    std::vector<QByteArray> datagrams;
    for (std::size_t k = 0; k < 64; ++k) {
        for (const std::size_t size : sizes) {
            QByteArray d(qsizetype(size), Qt::Uninitialized);
            // Over the 64 rounds every position takes many byte values, 13 being odd.
            for (std::size_t i = 0; i < size; ++i)
                d[qsizetype(i)] = char((i * 7 + k * 13 + size) & 0xFF);
            datagrams.push_back(d);
        }
    }

    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false};
    std::atomic<long> sent{0};
    std::thread flood([&] {
        const UdpSocket sender;
        for (std::size_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
            if (paused.load(std::memory_order_relaxed)) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            const QByteArray &d = datagrams[n % datagrams.size()];
            if (sender.sendTo(port, d))
                sent.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // Sent again until it is the last line: the flood's backlog may still be going in before it.
    const auto savedAfterTheBacklog = [&](const QByteArray &message) {
        const UdpSocket sender;
        return eventually(
            [&] {
                sender.sendTo(port, message);
                std::this_thread::sleep_for(200ms);
                return ReadAll(syslogTxt()).endsWith(message);
            },
            30s);
    };
    // Memory is compared at rest: the flood paused and everything before a marker saved, so that
    // the queue is empty at both samples and a full queue (up to its bound of several MiB) at one
    // of them cannot pass for growth.
    const auto residentAtRest = [&](const QByteArray &marker) {
        paused = true;
        const bool saved = savedAfterTheBacklog(marker);
        const long kiB = saved ? residentKiB(pid) : -1;
        paused = false;
        return kiB;
    };

    // The allocators' caches (the sanitizer's above all) take some seconds to fill; only a run
    // long enough to leave a good stretch after that tells growth from warming up.
    const auto warmUp = std::chrono::seconds(std::max(1, seconds / 4));
    const bool judgeMemory = seconds >= 20;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    bool alive = true;
    int secondsSaving = 0;
    const auto floodUntil = [&](Clock::time_point until) {
        while (Clock::now() < until && alive) {
            std::this_thread::sleep_for(1s);
            // Keeps the disk from filling; the program makes the file anew.
            secondsSaving += QFile::remove(syslogTxt()) ? 1 : 0;
            alive = headless->running();
        }
    };
    {
        // Another program's lock holds the writer back for a while, so that the queue has been
        // full once before the first sample; the bytes its memory keeps are then in both.
        const int held = ::open(QFile::encodeName(syslogTxt()).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        std::this_thread::sleep_for(std::min<std::chrono::seconds>(warmUp, 3s));
        ::close(held);
    }
    floodUntil(start + warmUp);
    const long warmKiB = alive ? residentAtRest("<13>at rest after the warm-up\n") : -1;
    floodUntil(end);
    stop = true;
    flood.join();
    ASSERT_TRUE(alive && headless->running())
        << "the program ended during the flood: " << headless->readLines(true, 100);
    // Still answering: a last ordinary message is saved once the backlog is through.
    ASSERT_TRUE(savedAfterTheBacklog("<13>final message after the flood\n")) << "no answer after the flood";
    const long endKiB = residentKiB(pid);
    std::printf("%ld datagrams in %d s; resident at rest %ld KiB after warm-up, %ld KiB at the end\n", sent.load(),
                seconds, warmKiB, endKiB);
    EXPECT_GT(secondsSaving, 0) << "nothing was saved during the flood";
    ASSERT_GT(warmKiB, 0) << "the backlog after the warm-up was not saved within 30 s";
    // At rest the program itself stays within some KiB. Under the address sanitizer what its
    // quarantine and caches hold at either sample differs by up to the quarantine and more
    // (seen: -3 to +8.3 MiB). A leak of a few bytes per message goes far beyond either bound.
#if defined(__SANITIZE_ADDRESS__)
    constexpr long LimitKiB = (QuarantineMiB + 6) * 1024;
#else
    constexpr long LimitKiB = 6 * 1024;
#endif
    if (judgeMemory)
        EXPECT_LT(endKiB - warmKiB, LimitKiB) << "memory grew during the flood";
    else
        std::printf("%d s are too short to judge the memory; it is judged from 20 s on\n", seconds);
    EXPECT_EQ(headless->finish(SIGTERM), 0);
}
