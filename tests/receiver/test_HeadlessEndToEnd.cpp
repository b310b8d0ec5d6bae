/*
 * Runs copies of the built receiver programs as child processes in a temporary tree and checks
 * them from outside. The checks cover what they print for messages sent over UDP, TCP and TLS (by
 * logger, raw sockets and the TLS test client), the JSON records, the lines and counts on standard
 * error, exit statuses, saved files, and that no settings file is written. SetUp copies both
 * programs into root/bin, and command() wraps each run in env with the tree's per-user folders, so
 * only files inside the tree are read. Most tests wait for the start lines on standard error
 * before sending anything. They then read printed lines as they come, stop the receiver with a
 * signal, and read the closing counts.
 */
#include <gtest/gtest.h>

#include "core/Posix.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Environment.h"
#include "tests/support/FileLock.h"
#include "tests/support/Files.h"
#include "tests/support/Network.h"
#include "tests/support/TestTls.h"
#include "tests/support/Waits.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Norvale::Test::BuiltHeadlessProgram;
using Norvale::Test::BuiltProgram;
using Norvale::Test::CopyBuiltPrograms;
using Norvale::Test::FolderEntries;
using Norvale::Test::FreePort;
using Norvale::Test::ReadAll;
using Norvale::Test::ReadOrMissing;
using Norvale::Test::SendDatagram;
using Norvale::Test::TreeEnvironment;
using Norvale::Test::UdpSocket;
using Norvale::Test::WriteAll;
using Child = Norvale::Test::ChildProcess;

// Runs argv to its end and returns the status that finish reports, so a caller can require 0 from
// logger, prlimit or objcopy.
int runQuietly(const std::vector<std::string> &argv)
{
    Child c(argv);
    return c.finish(0);
}

// Cuts text into lines without their breaks. A last piece with no '\n' is left out, so "a\nb"
// gives {"a"}; half a line is never counted, and empty text gives no lines.
std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i; (i = text.find('\n', start)) != std::string::npos; start = i + 1)
        lines.push_back(text.substr(start, i - start));
    return lines;
}

/// Runs a copy of the built programs from a folder of their own (`norvale --headless` hands over to
/// the norvale-headless beside it), with the per-user folders inside the same temporary tree, so
/// that no settings.ini of the build folder or of the user counts.
class HeadlessEndToEnd : public ::testing::Test
{
protected:
    // Both built programs must exist and be executable before anything is copied. From then on,
    // the copies in root/bin, not the build folder, are the ones every test starts.
    void SetUp() override
    {
        for (const QString &built : {BuiltProgram(), BuiltHeadlessProgram()})
            ASSERT_EQ(::access(QFile::encodeName(built).constData(), X_OK), 0)
                << built.toStdString() << " is not built";
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir().mkdir(binFolder()));
        // CopyBuiltPrograms returns the path of the copied windowed program, or an empty string on
        // failure. The headless copy is expected beside it under its fixed name.
        const QString copy = CopyBuiltPrograms(binFolder());
        ASSERT_FALSE(copy.isEmpty());
        // Paths go through encodeName so that argv carries them in the file system's byte
        // encoding.
        program = QFile::encodeName(copy).toStdString();
        headlessProgram = QFile::encodeName(binFolder() + QStringLiteral("/norvale-headless")).toStdString();
    }

    // The folder that holds both program copies; a settings.ini placed here sits beside the
    // programs.
    QString binFolder() const { return root.filePath(QStringLiteral("bin")); }
    // This folder is never created here. Tests check that it stays absent when nothing should be
    // written.
    QString configHome() const { return root.filePath(QStringLiteral("config")); }
    /// What the program folder holds: the two programs and, sorted in among them, more.
    static QStringList programsAnd(QStringList more = {})
    {
        // Sorting puts the extra names where a sorted listing has them, e.g. chk.tmp before the
        // two program names.
        more << QStringLiteral("norvale") << QStringLiteral("norvale-headless");
        more.sort();
        return more;
    }

    /// The program (norvale unless another is given) with args, run in this tree's per-user
    /// folders (plus any extra "NAME=value").
    std::vector<std::string> command(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                                     const std::string &which = {}) const
    {
        // env sets the tree's variables, then the extra ones, then runs the program. A later
        // NAME=value for the same name wins, so extras can override the tree's settings.
        std::vector<std::string> argv = {"env"};
        const std::vector<std::string> tree = TreeEnvironment(root.path());
        argv.insert(argv.end(), tree.begin(), tree.end());
        argv.insert(argv.end(), env.begin(), env.end());
        // An empty which means the windowed program's copy.
        argv.push_back(which.empty() ? program : which);
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // Removed with everything in it when the fixture ends, so each test starts from an empty tree.
    QTemporaryDir root;
    std::string program; // norvale
    std::string headlessProgram; // norvale-headless
};

} // namespace

TEST_F(HeadlessEndToEnd, RecordsFromLoggerOverBothFamiliesAsJson)
{
    // A port that is free when asked for; the receiver then binds it itself.
    const std::string port = std::to_string(FreePort());
    Child receiver(command({"--headless", "--json", "--port", port}));
    // Reads up to two lines of standard error, because a settings line comes before the listening
    // line.
    ASSERT_NE(receiver.readLines(true, 2).find("listening on UDP port " + port), std::string::npos)
        << receiver.readLines(true, 2);

    // One logger call: which loopback address it sends to, its layout switch, the message text,
    // and the peer text the record should then name.
    struct Send
    {
        const char *server;
        const char *format; // empty: logger's default, the newer protocol
        const char *text;
        const char *peer;
    };
    const Send sends[] = {
        {"127.0.0.1", "--rfc3164", "classic over four", "127.0.0.1"},
        {"::1", "--rfc3164", "classic over six", "0:0:0:0:0:0:0:1"},
        {"127.0.0.1", "", "newer over four", "127.0.0.1"},
        {"::1", "", "newer over six", "0:0:0:0:0:0:0:1"},
    };
    std::size_t count = 0;
    std::vector<std::string> lines;
    for (const Send &s : sends) {
        // local3 is facility 19 and warning is severity 4, so each message carries PRI 19·8+4 =
        // 156. -d sends a datagram, and --id sets the PID field to 4242.
        std::vector<std::string> argv = {"logger",         "-n", s.server, "-P",       port, "-d", "-p",
                                         "local3.warning", "-t", "e2etag", "--id=4242"};
        if (*s.format)
            argv.push_back(s.format);
        argv.push_back(s.text);
        ASSERT_EQ(runQuietly(argv), 0) << "logger failed for " << s.server;
        // One at a time: the two families arrive on different threads.
        lines = splitLines(receiver.readLines(false, ++count));
        // readLines waits for count lines and returns every line so far. After the loop, lines
        // therefore holds all four records in the order they were sent.
        ASSERT_EQ(lines.size(), count) << "nothing arrived for " << s.text;
    }
    // SIGTERM is a normal stop and gives exit status 0.
    EXPECT_EQ(receiver.finish(SIGTERM), 0);

    // The order of the keys matters: the loop below finds each one only after the previous one.
    const QStringList classicKeys = {
        QStringLiteral("peer"),          QStringLiteral("raw"),      QStringLiteral("pri"),
        QStringLiteral("facility"),      QStringLiteral("severity"), QStringLiteral("timestamp"),
        QStringLiteral("hostname"),      QStringLiteral("process"),  QStringLiteral("pid"),
        QStringLiteral("pid_available"), QStringLiteral("content"),  QStringLiteral("text"),
        QStringLiteral("received"),      QStringLiteral("transport")};
    // The newer layout parses as a structured message, and only it.
    const QStringList newerKeys = classicKeys + QStringList{QStringLiteral("rfc5424")};
    // The buffer is zero-filled and the call gets one byte less than its size, so the name stays
    // NUL-terminated even when cut.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // Record i answers sends[i], because each send was awaited before the next one.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Send &s = sends[i];
        SCOPED_TRACE(lines[i]);
        QJsonParseError error;
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(lines[i]), &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError);
        // Keys in this order and no others.
        const QStringList &keys = *s.format ? classicKeys : newerKeys;
        // Each key is searched for from where the previous one was found, so a key out of order
        // fails. Together with the size check below, no other key may appear.
        std::size_t at = 0;
        for (const QString &key : keys) {
            const std::size_t found = lines[i].find("\"" + key.toStdString() + "\":", at);
            ASSERT_NE(found, std::string::npos) << key.toStdString();
            at = found;
        }
        EXPECT_EQ(o.size(), keys.size());

        EXPECT_EQ(o.value(QLatin1String("peer")).toString().toStdString(), s.peer);
        // PRI 156 splits back into facility 156 / 8 = 19 and severity 156 % 8 = 4.
        EXPECT_EQ(o.value(QLatin1String("pri")).toInt(), 19 * 8 + 4);
        EXPECT_EQ(o.value(QLatin1String("facility")).toInt(), 19);
        EXPECT_EQ(o.value(QLatin1String("severity")).toInt(), 4);
        const QString raw = o.value(QLatin1String("raw")).toString();
        EXPECT_TRUE(raw.startsWith(QLatin1String("<156>")));
        EXPECT_TRUE(raw.endsWith(QString::fromUtf8(s.text)));
        EXPECT_TRUE(o.value(QLatin1String("content")).toString().endsWith(QString::fromUtf8(s.text)));
        EXPECT_TRUE(o.value(QLatin1String("text")).toString().startsWith(QLatin1String("<156>")));
        EXPECT_TRUE(o.value(QLatin1String("text")).toString().endsWith(QString::fromUtf8(s.text)));
        EXPECT_EQ(o.value(QLatin1String("transport")).toString(), QStringLiteral("udp"));
        // received is the receiver's clock in UTC with milliseconds, and must be close to now.
        const QDateTime received =
            QDateTime::fromString(o.value(QLatin1String("received")).toString(), Qt::ISODateWithMs);
        ASSERT_TRUE(received.isValid());
        EXPECT_EQ(received.timeSpec(), Qt::UTC);
        EXPECT_LT(std::abs(received.secsTo(QDateTime::currentDateTimeUtc())), 120);
        // timestamp has no zone, so it is compared with local time; the 120 s margin covers a slow
        // run.
        const QDateTime ts = QDateTime::fromString(o.value(QLatin1String("timestamp")).toString(),
                                                   QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
        ASSERT_TRUE(ts.isValid());
        EXPECT_LT(std::abs(ts.secsTo(QDateTime::currentDateTime())), 120);
        if (*s.format) {
            // The classic layout: its own timestamp, hostname, tag and PID.
            EXPECT_EQ(o.value(QLatin1String("hostname")).toString().toStdString(), host);
            EXPECT_EQ(o.value(QLatin1String("process")).toString(), QStringLiteral("e2etag"));
            EXPECT_EQ(o.value(QLatin1String("pid")).toInt(), 4242);
            EXPECT_TRUE(o.value(QLatin1String("pid_available")).toBool());
            // The classic header carries whole seconds, so the milliseconds read .000.
            EXPECT_EQ(o.value(QLatin1String("timestamp")).toString().right(4), QStringLiteral(".000"));
        } else {
            // The newer layout has no classic header: the sender's address stands in.
            EXPECT_EQ(o.value(QLatin1String("hostname")).toString().toStdString(), s.peer);
            EXPECT_FALSE(o.value(QLatin1String("pid_available")).toBool());
            // Its own fields are in the structured form.
            const QJsonObject structured = o.value(QLatin1String("rfc5424")).toObject();
            // The structured part keeps what the sender wrote: its hostname, the app name, the
            // PROCID as text, and the message alone.
            EXPECT_EQ(structured.value(QLatin1String("hostname")).toString().toStdString(), host);
            EXPECT_EQ(structured.value(QLatin1String("app_name")).toString(), QStringLiteral("e2etag"));
            EXPECT_EQ(structured.value(QLatin1String("procid")).toString(), QStringLiteral("4242"));
            EXPECT_EQ(structured.value(QLatin1String("msg")).toString(), QString::fromUtf8(s.text));
        }
    }
}

TEST_F(HeadlessEndToEnd, DisplayLinesAndCleanStopOnSigint)
{
    const std::string port = std::to_string(FreePort());
    // LC_ALL selects the German date form for the printed prefix.
    Child receiver(command({"--headless", "--port", port}, {"LC_ALL=de_DE.UTF-8"}));
    ASSERT_NE(receiver.readLines(true, 2).find("listening"), std::string::npos);
    // Without -p, logger uses user.notice, so the raw text should start with <13>, as the fourth
    // field shows below.
    ASSERT_EQ(runQuietly({"logger", "-n", "127.0.0.1", "-P", port, "-d", "--rfc3164", "-t", "tag", "shown"}), 0);
    const auto lines = splitLines(receiver.readLines(false, 1));
    // SIGINT also ends with status 0.
    EXPECT_EQ(receiver.finish(SIGINT), 0);
    ASSERT_EQ(lines.size(), 1u);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // dd.mm.yyyy hh:mm:ss hostname raw
    const QString line = QString::fromStdString(lines[0]);
    // The fields are the date, the time, the hostname from the classic header, and then the raw
    // text starting with its PRI.
    const QStringList parts = line.split(QLatin1Char(' '));
    ASSERT_GE(parts.size(), 4);
    EXPECT_TRUE(QDate::fromString(parts[0], QStringLiteral("dd.MM.yyyy")).isValid()) << lines[0];
    EXPECT_TRUE(QTime::fromString(parts[1], QStringLiteral("HH:mm:ss")).isValid()) << lines[0];
    EXPECT_EQ(parts[2].toStdString(), host);
    EXPECT_TRUE(parts[3].startsWith(QLatin1String("<13>")));
    // logger's classic layout writes the tag followed by a colon before the text.
    EXPECT_TRUE(line.endsWith(QLatin1String(" tag: shown")));
    // Without a settings file the defaults apply and no file is made anywhere.
    EXPECT_EQ(FolderEntries(binFolder()), programsAnd());
    // Without a settings file, the per-user folders are not even created.
    EXPECT_FALSE(QFile::exists(configHome()));
}

TEST_F(HeadlessEndToEnd, FailedStartReportsTheErrorAndExitsNonZero)
{
    // A plain IPv4 UDP socket takes the port first and stays bound while the receiver tries to
    // bind it.
    const std::uint16_t held = FreePort();
    UdpSocket holder(AF_INET);
    ASSERT_TRUE(holder.bindAny(held));
    Child receiver(command({"--headless", "--port", std::to_string(held)}));
    // 1, the start's error; not a hang (-2) nor a crash (-1).
    EXPECT_EQ(receiver.finish(0), 1);
    // Standard error holds exactly two lines: the settings line and the bind error.
    const std::vector<std::string> err = splitLines(receiver.readLines(true, 2));
    ASSERT_EQ(err.size(), 2u);
    EXPECT_EQ(err[0],
              "norvale: no settings at \"" + QFile::encodeName(binFolder()).toStdString()
                  + "/settings.ini\", defaults apply; not saving messages");
    EXPECT_EQ(err[1], "Could not bind socket. Address and port are already in use.");
    // Nothing is printed on standard output.
    EXPECT_TRUE(receiver.readLines(false, 1).empty());
}

TEST_F(HeadlessEndToEnd, HelpAndTheMissingWindow)
{
    Child help(command({"--help"}));
    // --help writes its text on standard output and exits with status 0.
    const std::string text = help.readLines(false, 100);
    EXPECT_EQ(help.finish(0), 0);
    for (const char *option : {"--headless", "--port", "--json", "--stats", "--settings", "--save-folder", "--help"})
        EXPECT_NE(text.find(option), std::string::npos) << option;

    // Without any display the window cannot come up, and the program says what to use instead.
    Child windowed({"env", "-u", "QT_QPA_PLATFORM", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", program});
    // Without a display, the windowed program exits with status 2 and writes a hint on standard
    // error.
    EXPECT_EQ(windowed.finish(0), 2);
    EXPECT_NE(windowed.readLines(true, 1).find("use --headless"), std::string::npos);

    // 99999 is beyond the 16-bit port range, so the options are refused with status 2.
    Child wrong(command({"--headless", "--port", "99999"}));
    EXPECT_EQ(wrong.finish(0), 2);
    EXPECT_NE(wrong.readLines(true, 1).find("invalid port"), std::string::npos);
}

namespace {

/// The NUL-separated entries of a /proc file (cmdline, environ).
std::vector<std::string> procEntries(const std::string &file)
{
    std::vector<std::string> entries;
    // Reads the whole /proc file. Each entry ends in a NUL, so "a\0b\0" splits into "a", "b" and a
    // trailing empty piece that the next step removes.
    const QByteArray bytes = ReadAll(QString::fromStdString(file));
    for (const QByteArray &entry : bytes.split('\0'))
        entries.push_back(entry.toStdString());
    if (!entries.empty() && entries.back().empty())
        entries.pop_back(); // after the last entry's NUL
    return entries;
}

} // namespace

// `norvale --headless` is served by the headless program, which loads no window library: the
// process that was started goes on as norvale-headless, with the arguments, environment and
// standard streams it was given.
TEST_F(HeadlessEndToEnd, HeadlessSwitchHandsTheProcessToTheHeadlessProgramWithItsArguments)
{
    const std::uint16_t port = FreePort();
    const std::vector<std::string> args = {"--headless", "--port", std::to_string(port), "--stats"};
    // An extra variable shows whether the environment reaches the process that ends up running.
    Child receiver(command(args, {"NORVALE_HANDED_OVER=kept"}));
    const std::vector<std::string> err = splitLines(receiver.readLines(true, 2));
    ASSERT_EQ(err.size(), 2u) << receiver.readLines(true, 2);
    EXPECT_EQ(err[0],
              "norvale: no settings at \"" + QFile::encodeName(binFolder()).toStdString()
                  + "/settings.ini\", defaults apply; not saving messages");
    // The blank after the port keeps a longer port number with the same leading digits from
    // matching.
    EXPECT_NE(err[1].find("listening on UDP port " + std::to_string(port) + " "), std::string::npos) << err[1];

    // The same process (env runs norvale in its own place) ...
    const std::string proc = "/proc/" + std::to_string(receiver.pid());
    std::error_code error;
    // The process env started is now running the headless program: its exe link resolves to the
    // headless copy, which is compared as a canonical path.
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/exe", error), std::filesystem::canonical(headlessProgram))
        << error.message();
    // ... with norvale's arguments, its name as it was given included ...
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    // argv[0] stays the path by which the windowed program was started, followed by the same
    // arguments.
    EXPECT_EQ(procEntries(proc + "/cmdline"), argv);
    // ... its environment ...
    const std::vector<std::string> environment = procEntries(proc + "/environ");
    // The extra variable is still in the running process's environment.
    EXPECT_NE(std::find(environment.begin(), environment.end(), "NORVALE_HANDED_OVER=kept"), environment.end());
    // ... and its standard streams.
    EXPECT_TRUE(SendDatagram(port, QByteArrayLiteral("<13>through the same pipe")));
    // The line comes through the pipe the test opened as the first process's standard output.
    const std::vector<std::string> lines = splitLines(receiver.readLines(false, 1));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(QString::fromStdString(lines[0]).endsWith(QLatin1String(" <13>through the same pipe"))) << lines[0];
    EXPECT_EQ(receiver.finish(SIGTERM), 0);
    // With --stats, a count line follows the two start lines at exit; a single message is written
    // in the singular.
    EXPECT_EQ(splitLines(receiver.readLines(true, 3)).at(2), "norvale: 1 message");
}

// Without the headless program beside it, or when it cannot be run, `norvale --headless` says so in
// one line that names where it looked, and fails; it never falls back to anything else.
TEST_F(HeadlessEndToEnd, WithoutTheHeadlessProgramTheHeadlessSwitchFailsInOneLine)
{
    // The rows run in order on the same file. First its execute bits go (mode 0600, so exec fails
    // with EACCES), then the file is removed (ENOENT).
    const QString headless = QString::fromStdString(headlessProgram);
    const struct
    {
        const char *what;
        std::function<bool()> make;
        int error;
    } rows[] = {
        {"not executable",
         [&] { return QFile::setPermissions(headless, QFileDevice::ReadOwner | QFileDevice::WriteOwner); }, EACCES},
        {"missing", [&] { return QFile::remove(headless); }, ENOENT},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // Breaks the headless copy before each start; a false result means the file could not be
        // changed at all.
        ASSERT_TRUE(row.make());
        Child receiver(command({"--headless", "--port", std::to_string(FreePort())}));
        EXPECT_EQ(receiver.finish(0), 1);
        // Status 1 and one line naming the path and the system's text for the error. Nothing
        // appears on standard output, so no receiver ran.
        EXPECT_EQ(receiver.readLines(true, 2),
                  "norvale: cannot start the headless receiver " + headlessProgram + ": " + std::strerror(row.error)
                      + "\n");
        EXPECT_TRUE(receiver.readLines(false, 1).empty());
    }
}

// Started on its own, the headless program finds the same settings.ini beside itself; --headless,
// which `norvale --headless` passes on to it, changes nothing.
TEST_F(HeadlessEndToEnd, TheHeadlessProgramOnItsOwnReadsTheSettingsBesideItAndTakesTheHeadlessSwitch)
{
    const std::uint16_t port = FreePort();
    const QString settingsFile = binFolder() + QStringLiteral("/settings.ini");
    // Timestamp and Hostname off make each printed line the raw text alone, as the check below
    // requires.
    WriteAll(settingsFile, "[Settings]\nPort=" + QByteArray::number(port) + "\nTimestamp=OFF\nHostname=OFF\n");
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, std::vector<std::string>{"--headless"}}) {
        SCOPED_TRACE(args.empty() ? "no arguments" : "--headless");
        // Starts the headless copy directly; it looks for settings.ini in its own folder.
        Child receiver(command(args, {}, headlessProgram));
        const std::vector<std::string> err = splitLines(receiver.readLines(true, 2));
        ASSERT_EQ(err.size(), 2u) << receiver.readLines(true, 2);
        // The first line names the settings file beside the program.
        EXPECT_EQ(err[0],
                  "norvale: settings from \"" + QFile::encodeName(settingsFile).toStdString()
                      + "\"; not saving messages");
        EXPECT_NE(err[1].find("listening on UDP port " + std::to_string(port) + " "), std::string::npos) << err[1];
        EXPECT_TRUE(SendDatagram(port, QByteArrayLiteral("<13>on its own")));
        // Prints exactly the raw text, so the file's options applied.
        EXPECT_EQ(splitLines(receiver.readLines(false, 1)), std::vector<std::string>{"<13>on its own"});
        EXPECT_EQ(receiver.finish(SIGTERM), 0);
    }
    // After both runs, only the settings file the test wrote sits beside the programs.
    EXPECT_EQ(FolderEntries(binFolder()), programsAnd({QStringLiteral("settings.ini")}));
}

TEST_F(HeadlessEndToEnd, SavesAndShapesLinesFromTheStoredSettingsWithoutWritingThem)
{
    const std::uint16_t port = FreePort();
    const QString saveFolder = root.filePath(QStringLiteral("save"));
    ASSERT_TRUE(QDir().mkdir(saveFolder));
    // As the window writes it; "Display=OFF" shapes only the window's pane.
    const QByteArray settings = "\xEF\xBB\xBF[Settings]\r\nSave=ON\r\nSave Folder=" + QFile::encodeName(saveFolder)
        + "\r\nDisplay=OFF\r\nDisplay Lines=0\r\nPort=" + QByteArray::number(port)
        + "\r\nTimestamp=OFF\r\nHostname=OFF\r\n\r\n";
    // The test writes the bytes itself, so it can compare them byte for byte afterwards.
    const QString settingsFile = binFolder() + QStringLiteral("/settings.ini");
    {
        QFile f(settingsFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(settings), settings.size());
    }
    // Sets the settings file's times to a fixed past moment, so a rewrite or a touch would show in
    // st_mtime below.
    const utimbuf past{1000000000, 1000000000};
    ASSERT_EQ(::utime(QFile::encodeName(settingsFile).constData(), &past), 0);

    // No --port is given, so the port comes from the stored settings.
    Child receiver(command({"--headless", "--stats"}));
    const std::vector<std::string> err = splitLines(receiver.readLines(true, 2));
    ASSERT_EQ(err.size(), 2u) << receiver.readLines(true, 2);
    // Save=ON and Save Folder from the file lead to syslog.txt inside that folder.
    EXPECT_EQ(err[0],
              "norvale: settings from \"" + QFile::encodeName(settingsFile).toStdString() + "\"; saving messages to \""
                  + QFile::encodeName(saveFolder).toStdString() + "/syslog.txt\"");
    // The receive buffer size is whatever the kernel gives, so only a positive number is required.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^norvale: listening on UDP port %1 \\(IPv4 and IPv6; "
                                                  "receive buffer [1-9][0-9]* bytes\\)$")
                                       .arg(port))
                    .match(QString::fromStdString(err[1]))
                    .hasMatch())
        << err[1];

    struct Send
    {
        bool v6;
        std::string datagram;
        std::string shown; // the raw text as printed, in UTF-8
    };
    // Bytes above 127 arrive as U+FFFD; the second of them turns the file into UTF-8 with a mark.
    const Send sends[] = {
        {false, "<13>Nov 25 14:03:07 alpha app: first", "<13>Nov 25 14:03:07 alpha app: first"},
        {true, "<14>second over six", "<14>second over six"},
        {false, "<15>caf\xC3\xA9", "<15>caf\xEF\xBF\xBD\xEF\xBF\xBD"},
        {true, "<16>last", "<16>last"},
    };
    std::vector<std::string> lines;
    std::size_t count = 0;
    for (const Send &s : sends) {
        EXPECT_TRUE(SendDatagram(port, QByteArray::fromStdString(s.datagram), s.v6 ? AF_INET6 : AF_INET));
        // One at a time: the two families arrive on different threads.
        lines = splitLines(receiver.readLines(false, ++count));
        // Each send is awaited before the next, so the printed order is the order sent.
        ASSERT_EQ(lines.size(), count) << "nothing arrived for " << s.datagram;
    }
    EXPECT_EQ(receiver.finish(SIGTERM), 0);
    // The third line on standard error at exit is the message count.
    EXPECT_EQ(splitLines(receiver.readLines(true, 3)).at(2), "norvale: 4 messages");

    // Timestamp and Hostname off: the raw text alone.
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], sends[i].shown);
    // Raw texts joined with nothing between them, in the order printed.
    EXPECT_EQ(ReadOrMissing(saveFolder + QStringLiteral("/syslog.txt")).toStdString(),
              "\xEF\xBB\xBF<13>Nov 25 14:03:07 alpha app: first<14>second over six"
              "<15>caf\xEF\xBF\xBD\xEF\xBF\xBD<16>last");

    // The settings file is left exactly as it was, and nothing else appears beside it.
    EXPECT_EQ(ReadOrMissing(settingsFile).toStdString(), settings.toStdString());
    struct stat st
    { };
    ASSERT_EQ(::stat(QFile::encodeName(settingsFile).constData(), &st), 0);
    // The unchanged time shows the file was not even rewritten with the same bytes.
    EXPECT_EQ(st.st_mtime, past.modtime);
    // Nothing new appears beside the programs or in the save folder: no backup, lock or temporary
    // file remains.
    EXPECT_EQ(FolderEntries(binFolder()), programsAnd({QStringLiteral("settings.ini")}));
    EXPECT_EQ(FolderEntries(saveFolder), QStringList{QStringLiteral("syslog.txt")});
}

// A file size limit: the message that does not fit fails, what went in of it is taken back, the
// program lives on and says so once, and once the limit is lifted the next message is saved.
TEST_F(HeadlessEndToEnd, FileSizeLimitFailsOnlyWhatDoesNotFitAndIsReported)
{
    const std::uint16_t port = FreePort();
    const QString saveFolder = root.filePath(QStringLiteral("save"));
    ASSERT_TRUE(QDir().mkdir(saveFolder));
    const std::string file = QFile::encodeName(saveFolder).toStdString() + "/syslog.txt";
    // Timestamp and Hostname are off, and the port is in the settings, so no option is needed.
    const QByteArray settings = "[Settings]\nSave=ON\nSave Folder=" + QFile::encodeName(saveFolder)
        + "\nPort=" + QByteArray::number(port) + "\nTimestamp=OFF\nHostname=OFF\n";
    {
        QFile f(binFolder() + QStringLiteral("/settings.ini"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(settings), settings.size());
    }
    // prlimit sets a soft file size limit of 40 bytes and leaves the hard limit unlimited. That
    // lets the limit be raised later on the running process.
    std::vector<std::string> argv = {"prlimit", "--fsize=40:unlimited"};
    const std::vector<std::string> run = command({"--headless", "--stats"});
    argv.insert(argv.end(), run.begin(), run.end());
    // prlimit then runs the env command, so the receiver inherits the limit.
    Child receiver(argv);
    // Waits only for the two start lines; their content is checked by other tests.
    ASSERT_EQ(splitLines(receiver.readLines(true, 2)).size(), 2u) << receiver.readLines(true, 2);

    const std::string first = "<13>first message xx"; // 21 bytes
    // first plus second exceeds 40 bytes, so the second append fails partway and what it wrote is
    // taken out again.
    const std::string second = "<13>second one is longer than the rest"; // 38: past the 40 bytes
    const std::string third = "<13>third";
    EXPECT_TRUE(SendDatagram(port, QByteArray::fromStdString(first)));
    ASSERT_EQ(splitLines(receiver.readLines(false, 1)).size(), 1u);
    EXPECT_TRUE(SendDatagram(port, QByteArray::fromStdString(second)));
    std::vector<std::string> err = splitLines(receiver.readLines(true, 3));
    ASSERT_EQ(err.size(), 3u) << receiver.readLines(true, 3);
    // Writing past the limit fails with EFBIG. The report is the third line on standard error,
    // after the two start lines.
    EXPECT_EQ(err[2], "norvale: cannot save to " + file + ": " + std::strerror(EFBIG));
    // Going past the limit normally raises SIGXFSZ, which ends a process by default, so the
    // receiver must still be running.
    ASSERT_TRUE(receiver.running()) << "ended by the file size limit";

    // prlimit --pid lifts the soft limit of the running receiver.
    ASSERT_EQ(runQuietly({"prlimit", "--pid", std::to_string(receiver.pid()), "--fsize=unlimited:"}), 0);
    EXPECT_TRUE(SendDatagram(port, QByteArray::fromStdString(third)));
    err = splitLines(receiver.readLines(true, 4));
    ASSERT_EQ(err.size(), 4u) << receiver.readLines(true, 4);
    // After the next successful save, the receiver reports once that saving works again.
    EXPECT_EQ(err[3], "norvale: saving to " + file + " again");

    EXPECT_EQ(receiver.finish(SIGTERM), 0);
    err = splitLines(receiver.readLines(true, 7));
    ASSERT_EQ(err.size(), 7u) << receiver.readLines(true, 7);
    // At exit come the message count, the one unsaved message, and then totals where saved 2 + not
    // saved 1 = received 3.
    EXPECT_EQ(err[4], "norvale: 3 messages");
    EXPECT_EQ(err[5], "norvale: 1 message could not be saved");
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^norvale: received 3 \\(UDP 3\\), printed 3, saved 2, not saved 1, "
                                                  "output lines dropped 0, dropped by the kernel [0-9]+$"))
                    .match(QString::fromStdString(err[6]))
                    .hasMatch())
        << err[6];
    // The file holds first and third back to back; nothing of second remains.
    EXPECT_EQ(ReadOrMissing(saveFolder + QStringLiteral("/syslog.txt")).toStdString(), first + third);
}

TEST_F(HeadlessEndToEnd, PerUserSettingsAndThePortOption)
{
    // An existing probe file closes the program's folder to the writability test, even for root.
    {
        QFile probe(binFolder() + QStringLiteral("/chk.tmp"));
        ASSERT_TRUE(probe.open(QIODevice::WriteOnly));
    }
    // The per-user settings folder inside the tree's config home, where the program looks once its
    // own folder fails the writability test.
    const QString userFolder = configHome() + QStringLiteral("/KELMORA/Norvale");
    ASSERT_TRUE(QDir().mkpath(userFolder));
    const std::uint16_t stored = FreePort();
    std::uint16_t given = FreePort();
    // Two different ports, so the listening line shows which one won.
    while (given == stored)
        given = FreePort();
    // Save=on in lower case is deliberate, as the check on the first line shows.
    const QByteArray settings = "[Settings]\nPort=" + QByteArray::number(stored) + "\nTimestamp=OFF\nSave=on\n";
    {
        QFile f(userFolder + QStringLiteral("/settings.ini"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(settings), settings.size());
    }

    // --port on the command line takes the place of the stored port.
    Child receiver(command({"--headless", "--port", std::to_string(given)}));
    const std::vector<std::string> err = splitLines(receiver.readLines(true, 2));
    ASSERT_EQ(err.size(), 2u);
    // "Save=on" is not "ON": nothing is saved.
    EXPECT_EQ(err[0],
              "norvale: settings from \"" + QFile::encodeName(userFolder).toStdString()
                  + "/settings.ini\"; not saving messages");
    // The receiver listens on the given port, not the stored one.
    EXPECT_NE(err[1].find("listening on UDP port " + std::to_string(given) + " "), std::string::npos) << err[1];

    EXPECT_TRUE(SendDatagram(given, QByteArray::fromStdString("<13>via the option")));
    const std::vector<std::string> lines = splitLines(receiver.readLines(false, 1));
    EXPECT_EQ(receiver.finish(SIGINT), 0);
    ASSERT_EQ(lines.size(), 1u);
    // Hostname stays on (not stored); the newer-layout fallback puts the sender's address there.
    EXPECT_EQ(lines[0], "127.0.0.1 <13>via the option");
    // The settings file is unchanged and nothing was added beside it; the program folder gains
    // only the probe file.
    EXPECT_EQ(ReadOrMissing(userFolder + QStringLiteral("/settings.ini")).toStdString(), settings.toStdString());
    EXPECT_EQ(FolderEntries(userFolder), QStringList{QStringLiteral("settings.ini")});
    EXPECT_EQ(FolderEntries(binFolder()), programsAnd({QStringLiteral("chk.tmp")}));
}

TEST_F(HeadlessEndToEnd, WithoutItsVersionResourceItDoesNotStart)
{
    // The receiver that runs is norvale-headless, whichever name started it; it reads its own.
    const std::string stripped = headlessProgram + "-stripped";
    // objcopy writes a copy without the section. If the tool is missing or fails, the test is
    // skipped rather than failed.
    if (runQuietly({"objcopy", "--remove-section=.norvale_ver", headlessProgram, stripped}) != 0)
        GTEST_SKIP() << "objcopy could not strip the version resource";
    // The copy without the section replaces the headless program, so both ways of starting run
    // that file.
    ASSERT_EQ(::rename(stripped.c_str(), headlessProgram.c_str()), 0);
    const std::string port = std::to_string(FreePort());
    const struct
    {
        const char *name;
        std::vector<std::string> run;
    } starts[] = {
        {"norvale --headless", command({"--headless", "--port", port})},
        {"norvale-headless", command({"--port", port}, {}, headlessProgram)},
    };
    // Each start fails with status 1 and a system error line on standard error, before printing
    // anything.
    for (const auto &start : starts) {
        SCOPED_TRACE(start.name);
        Child receiver(start.run);
        EXPECT_EQ(receiver.finish(0), 1);
        const std::string err = receiver.readLines(true, 1);
        EXPECT_EQ(err.rfind("norvale: System Error.  Code: ", 0), 0u) << err;
        EXPECT_TRUE(receiver.readLines(false, 1).empty());
    }
    // Nothing was written next to the programs, not even settings.
    EXPECT_EQ(FolderEntries(binFolder()), programsAnd());
}

TEST_F(HeadlessEndToEnd, SaveFolderOptionSavesWhatLoggerSendsWithSaveOffInTheSettings)
{
    const std::string port = std::to_string(FreePort());
    // The folder name contains a blank, so it travels to the receiver as one argument.
    const QString saveFolder = root.filePath(QStringLiteral("given save"));
    ASSERT_TRUE(QDir().mkdir(saveFolder));
    const QString settingsFile = binFolder() + QStringLiteral("/settings.ini");
    // Save=OFF in the settings; --save-folder still turns saving on.
    const QByteArray settings = "[Settings]\r\nSave=OFF\r\nPort=" + QByteArray::fromStdString(port) + "\r\n";
    {
        QFile f(settingsFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(settings), settings.size());
    }

    Child receiver(command({"--headless", "--save-folder", QFile::encodeName(saveFolder).toStdString()}));
    const std::vector<std::string> err = splitLines(receiver.readLines(true, 2));
    ASSERT_EQ(err.size(), 2u) << receiver.readLines(true, 2);
    // The settings line names the given folder, although the file says Save=OFF.
    EXPECT_EQ(err[0],
              "norvale: settings from \"" + QFile::encodeName(settingsFile).toStdString() + "\"; saving messages to \""
                  + QFile::encodeName(saveFolder).toStdString() + "/syslog.txt\"");
    EXPECT_NE(err[1].find("listening on UDP port " + port + " "), std::string::npos) << err[1];

    ASSERT_EQ(runQuietly({"logger", "-n", "127.0.0.1", "-P", port, "-d", "--rfc3164", "-t", "kept", "into the folder"}),
              0);
    // One printed line means the message was handled before the stop.
    ASSERT_EQ(splitLines(receiver.readLines(false, 1)).size(), 1u);
    EXPECT_EQ(receiver.finish(SIGTERM), 0);

    const std::string saved = ReadOrMissing(saveFolder + QStringLiteral("/syslog.txt")).toStdString();
    // The text is all ASCII, so the file begins directly with the PRI and has no byte order mark.
    EXPECT_EQ(saved.rfind("<13>", 0), 0u) << saved;
    EXPECT_NE(saved.find(" kept: into the folder"), std::string::npos) << saved;
    EXPECT_EQ(FolderEntries(saveFolder), QStringList{QStringLiteral("syslog.txt")});
    // The option does not find its way into the settings file.
    EXPECT_EQ(ReadOrMissing(settingsFile).toStdString(), settings.toStdString());
}

TEST_F(HeadlessEndToEnd, SettingsOptionReadsTheGivenFileInsteadOfTheOneBesideTheProgram)
{
    const std::uint16_t besidePort = FreePort();
    std::uint16_t givenPort = FreePort();
    // Different ports show which of the two files the receiver read.
    while (givenPort == besidePort)
        givenPort = FreePort();
    const QString beside = binFolder() + QStringLiteral("/settings.ini");
    const QString given = root.filePath(QStringLiteral("etc/receiver.ini"));
    ASSERT_TRUE(QDir().mkpath(root.filePath(QStringLiteral("etc"))));
    const struct
    {
        QString path;
        QByteArray body;
    } files[] = {
        {beside, "[Settings]\nPort=" + QByteArray::number(besidePort) + "\n"},
        {given, "[Settings]\nPort=" + QByteArray::number(givenPort) + "\nTimestamp=OFF\nHostname=OFF\n"},
    };
    for (const auto &file : files) {
        QFile f(file.path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(file.body), file.body.size());
    }

    // Uses the --settings=path form; other tests pass the path as the next argument.
    Child receiver(command({"--headless", "--settings=" + QFile::encodeName(given).toStdString()}));
    const std::vector<std::string> err = splitLines(receiver.readLines(true, 2));
    ASSERT_EQ(err.size(), 2u) << receiver.readLines(true, 2);
    EXPECT_EQ(err[0], "norvale: settings from \"" + QFile::encodeName(given).toStdString() + "\"; not saving messages");
    // The receiver listens on the given file's port, not the one beside the program.
    EXPECT_NE(err[1].find("listening on UDP port " + std::to_string(givenPort) + " "), std::string::npos) << err[1];

    ASSERT_EQ(runQuietly({"logger", "-n", "127.0.0.1", "-P", std::to_string(givenPort), "-d", "--rfc3164", "-t", "tag",
                          "from the given file"}),
              0);
    const std::vector<std::string> lines = splitLines(receiver.readLines(false, 1));
    EXPECT_EQ(receiver.finish(SIGTERM), 0);
    ASSERT_EQ(lines.size(), 1u);
    // Timestamp and Hostname off: the raw text alone.
    EXPECT_EQ(lines[0].rfind("<13>", 0), 0u) << lines[0];
    // The line begins with the PRI and ends with the logger text, so the given file's
    // Timestamp=OFF and Hostname=OFF applied.
    EXPECT_TRUE(QString::fromStdString(lines[0]).endsWith(QLatin1String(" tag: from the given file"))) << lines[0];
    // Neither settings file is written.
    for (const auto &file : files)
        EXPECT_EQ(ReadOrMissing(file.path).toStdString(), file.body.toStdString());
}

TEST_F(HeadlessEndToEnd, GivenSettingsOrSaveFolderThatCannotServeStopTheStart)
{
    const QString closed = root.filePath(QStringLiteral("closed"));
    ASSERT_TRUE(QDir().mkdir(closed));
    {
        // An existing probe file closes the folder to the writability test, even for root.
        QFile probe(closed + QStringLiteral("/chk.tmp"));
        ASSERT_TRUE(probe.open(QIODevice::WriteOnly));
    }
    // A path that is never created inside the tree.
    const std::string missing = QFile::encodeName(root.filePath(QStringLiteral("missing"))).toStdString();
    const std::string closedPath = QFile::encodeName(closed).toStdString();
    const struct
    {
        std::vector<std::string> args;
        std::string says;
    } rows[] = {
        {{"--settings", missing}, "norvale: the settings file \"" + missing + "\" does not exist"},
        {{"--save-folder", missing}, "norvale: the save folder \"" + missing + "\" does not exist"},
        {{"--save-folder", closedPath},
         "norvale: no new file can be created in the save folder \"" + closedPath + "\""},
    };
    // Each row expects status 1, exactly one line on standard error, and nothing printed.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.says);
        std::vector<std::string> args = {"--headless", "--port", std::to_string(FreePort())};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Child receiver(command(args));
        EXPECT_EQ(receiver.finish(0), 1);
        // Only the reason is on standard error; no settings line comes before it.
        EXPECT_EQ(splitLines(receiver.readLines(true, 1)), std::vector<std::string>{row.says});
        EXPECT_TRUE(receiver.readLines(false, 1).empty());
    }
    // Nothing made anywhere instead: no folder, no settings, no default save folder.
    EXPECT_EQ(FolderEntries(root.path()), (QStringList{QStringLiteral("bin"), QStringLiteral("closed")}));
    // The start stopped before anything was written: no default save folder or settings file
    // appeared.
    EXPECT_EQ(FolderEntries(binFolder()), programsAnd());
    // The closed folder still holds only the probe file.
    EXPECT_EQ(FolderEntries(closed), QStringList{QStringLiteral("chk.tmp")});
}

namespace {

/// Whether done() holds within 30 s (a sanitizer build on a loaded machine), asked every 10 ms.
template <class Done>
bool waitFor(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Checks before sleeping, so a condition that is already true returns at once; each retry
    // sleeps 10 ms.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

/// One line from fd, without its line break; empty when none comes within 30 s.
std::string readLineFrom(int fd)
{
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        // Waits at most 100 ms for data, so the deadline is checked regularly.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char c = 0;
        // Reads one byte at a time, so nothing after the first line's break is taken from the
        // pipe. End of file or an error ends the search.
        if (::read(fd, &c, 1) != 1)
            break;
        text.push_back(c);
    }
    // Only a complete line counts: "abc\n" gives "abc", and text without a break gives an empty
    // string.
    return text.find('\n') == std::string::npos ? std::string() : text.substr(0, text.size() - 1);
}

} // namespace

// Standard output that nobody reads (a stopped pager, a stuck pipe): receiving and saving go on,
// SIGTERM still ends the receiver with status 0, and each message's line is either printed whole,
// in order, or counted as dropped on standard error.
TEST_F(HeadlessEndToEnd, StdoutNeverReadHoldsUpNeitherSavingNorTheStop)
{
    const std::uint16_t port = FreePort();
    const QString saveFolder = root.filePath(QStringLiteral("save"));
    ASSERT_TRUE(QDir().mkdir(saveFolder));
    const QString log = saveFolder + QStringLiteral("/syslog.txt");
    // Standard output is a pipe that the test does not read until the receiver has ended.
    Child receiver(command({"--headless", "--stats", "--port", std::to_string(port), "--save-folder",
                            QFile::encodeName(saveFolder).toStdString()}));
    ASSERT_EQ(splitLines(receiver.readLines(true, 2)).size(), 2u) << receiver.readLines(true, 2);

    // About 5.5 MB of lines: far more than the pipe and the output's buffer hold together.
    constexpr int Count = 6000;
    // Each message is "<13>stuck ", five digits and a blank (16 bytes), then 880 'p', 896 bytes in
    // all.
    const auto message = [](int i) {
        char head[32];
        std::snprintf(head, sizeof head, "<13>stuck %05d ", i);
        return head + std::string(880, 'p');
    };
    std::string sent;
    // i advances inside the burst loop, 100 messages at a time, up to 6000.
    for (int i = 0; i < Count;) {
        // A burst that the smallest receive buffer holds, then wait until it is in the file.
        for (const int end = i + 100; i < end; ++i) {
            // sent collects the messages in order, which is exactly what syslog.txt should hold at
            // the end.
            sent += message(i);
            EXPECT_TRUE(SendDatagram(port, QByteArray::fromStdString(message(i))));
        }
        // The file must grow by each burst's bytes within waitFor's 30 s, which shows that a
        // blocked output does not hold up saving.
        ASSERT_TRUE(waitFor([&] { return QFileInfo(log).size() >= static_cast<qint64>(sent.size()); }))
            << "saving stopped at " << QFileInfo(log).size() << " of " << sent.size() << " bytes";
    }
    // The stop gets up to 30 s and must end with status 0, although standard output is still full.
    EXPECT_EQ(receiver.finish(SIGTERM, std::chrono::seconds(30)), 0);
    // The file is compared whole: every message, in order, with nothing between them.
    EXPECT_TRUE(ReadOrMissing(log).toStdString() == sent) << "syslog.txt does not hold every message in order";

    // Five lines: the two start lines, the message count, the dropped lines, and the totals.
    const std::vector<std::string> err = splitLines(receiver.readLines(true, 5));
    ASSERT_EQ(err.size(), 5u) << receiver.readLines(true, 5);
    EXPECT_EQ(err[2], "norvale: 6000 messages");
    // "lines?" accepts both "1 output line" and "N output lines".
    const QRegularExpressionMatch counted =
        QRegularExpression(QStringLiteral("^norvale: ([0-9]+) output lines? dropped: standard output was not read$"))
            .match(QString::fromStdString(err[3]));
    ASSERT_TRUE(counted.hasMatch()) << err[3];
    const int dropped = counted.captured(1).toInt();
    // Some lines must have been dropped, because the pipe was never read while 6000 lines were
    // printed.
    EXPECT_GT(dropped, 0);
    // The counts agree: every message saved, and each line either printed or dropped.
    EXPECT_EQ(err[4],
              "norvale: received 6000 (UDP 6000), printed " + std::to_string(Count - dropped)
                  + ", saved 6000, not saved 0, output lines dropped " + std::to_string(dropped)
                  + ", dropped by the kernel 0");

    // What the pipe holds now that the receiver has gone: whole lines, in order, and with the ones
    // dropped they make up every message.
    const std::string printed = receiver.readLines(false, Count);
    // The pipe is drained after the exit, and what it holds must end on a line break.
    EXPECT_TRUE(printed.empty() || printed.back() == '\n') << "half a line at the end";
    const std::vector<std::string> lines = splitLines(printed);
    int previous = -1;
    for (const std::string &line : lines) {
        const std::size_t at = line.find("<13>stuck ");
        ASSERT_NE(at, std::string::npos) << line;
        // The five digits after "<13>stuck " (10 characters) give the message number.
        const int number = std::stoi(line.substr(at + 10, 5));
        // The numbers only grow: printed lines keep the order of arrival, with gaps where lines
        // were dropped.
        ASSERT_GT(number, previous) << "out of order";
        ASSERT_EQ(line.substr(at), message(number));
        previous = number;
    }
    // Printed plus dropped equals 6000, so each message's line was either printed whole or
    // counted.
    EXPECT_EQ(static_cast<int>(lines.size()) + dropped, Count);
}

// A stop signal while another program keeps syslog.txt locked: what is queued is still saved,
// and the receiver exits with status 0. SIGHUP (the terminal closed) is a stop like the others.
TEST_F(HeadlessEndToEnd, StopSignalsSaveWhatIsQueuedFirst)
{
    // The same run for each of the three stop signals, each with its own receiver.
    for (const int stop : {SIGHUP, SIGTERM, SIGINT}) {
        SCOPED_TRACE(::strsignal(stop));
        // A separate save folder per signal, named by its number, so the runs do not share a file.
        const QString saveFolder = root.filePath(QStringLiteral("save%1").arg(stop));
        ASSERT_TRUE(QDir().mkdir(saveFolder));
        const QString log = saveFolder + QStringLiteral("/syslog.txt");
        const std::uint16_t port = FreePort();
        Child receiver(command({"--headless", "--port", std::to_string(port), "--save-folder",
                                QFile::encodeName(saveFolder).toStdString()}));
        ASSERT_EQ(splitLines(receiver.readLines(true, 2)).size(), 2u) << receiver.readLines(true, 2);

        const auto locked = std::chrono::steady_clock::now();
        // Holds a lock on syslog.txt, so the receiver's appends have to wait for it.
        Norvale::Test::FileLock lock(log);
        ASSERT_TRUE(lock.locked());
        std::string sent;
        for (int i = 0; i < 50; ++i) {
            const std::string text = "<13>queued " + std::to_string(i) + ";";
            sent += text;
            EXPECT_TRUE(SendDatagram(port, QByteArray::fromStdString(text)));
        }
        // Printed means handled: each message is queued for the file by now.
        ASSERT_EQ(splitLines(receiver.readLines(false, 50)).size(), 50u);
        // The stop arrives while the 50 messages are still waiting for the lock.
        receiver.signal(stop);
        // An append waits up to 2 s for the lock; it is released within that, while the stop waits.
        std::this_thread::sleep_until(locked + std::chrono::milliseconds(1500));
        lock.release();
        EXPECT_EQ(receiver.finish(0, std::chrono::seconds(30)), 0);
        // All 50 texts reached the file, in order and with no separator.
        EXPECT_EQ(ReadOrMissing(log).toStdString(), sent);
        // Nothing reported as lost.
        EXPECT_EQ(splitLines(receiver.readLines(true, 3)).size(), 2u) << receiver.readLines(true, 3);
    }
}

// As in `norvale --headless | head -n 1`: once the reader has gone, the next line printed stops
// the receiver. It says why, saves every message it handled (while another program keeps
// syslog.txt locked for a moment) and exits with status 1.
TEST_F(HeadlessEndToEnd, AReaderThatGoesAwayStopsTheReceiverAfterSavingWhatIsQueued)
{
    const std::uint16_t port = FreePort();
    const QString saveFolder = root.filePath(QStringLiteral("save"));
    ASSERT_TRUE(QDir().mkdir(saveFolder));
    const QString log = saveFolder + QStringLiteral("/syslog.txt");
    int out[2] = {-1, -1};
    // O_CLOEXEC keeps both ends from being inherited by the child unless cleared.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // Only the write end goes to the receiver, as its standard output.
    ASSERT_EQ(::fcntl(out[1], F_SETFD, 0), 0);
    const std::string fd = std::to_string(out[1]);
    // sh points the receiver's standard output at the pipe and closes the extra descriptor, so the
    // receiver holds the write end only as its standard output. The test closes its own write end
    // next, so closing the read end later leaves no reader at all.
    std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" >&" + fd + " " + fd + ">&-", "sh"};
    const std::vector<std::string> run = command({"--headless", "--stats", "--port", std::to_string(port),
                                                  "--save-folder", QFile::encodeName(saveFolder).toStdString()});
    argv.insert(argv.end(), run.begin(), run.end());
    Child receiver(argv);
    ::close(out[1]);
    // Standard error is still read through the Child, apart from the pipe.
    ASSERT_EQ(splitLines(receiver.readLines(true, 2)).size(), 2u) << receiver.readLines(true, 2);

    const auto locked = std::chrono::steady_clock::now();
    Norvale::Test::FileLock lock(log);
    ASSERT_TRUE(lock.locked());
    EXPECT_TRUE(SendDatagram(port, QByteArray::fromStdString("<13>gone 0;")));
    // Reads exactly the first line, then closes the read end, as head -n 1 does.
    const std::string first = readLineFrom(out[0]);
    ::close(out[0]);
    EXPECT_TRUE(QString::fromStdString(first).endsWith(QLatin1String("<13>gone 0;"))) << first;
    // This message's line is the first write with no reader left, so it fails with EPIPE.
    EXPECT_TRUE(SendDatagram(port, QByteArray::fromStdString("<13>gone 1;")));

    std::vector<std::string> err = splitLines(receiver.readLines(true, 3));
    ASSERT_EQ(err.size(), 3u) << receiver.readLines(true, 3);
    EXPECT_EQ(err[2],
              std::string("norvale: stopping: standard output has no reader any more (") + std::strerror(EPIPE) + ")");
    // The lock is held until 1.5 s after it was taken, while the stop waits to save both messages.
    std::this_thread::sleep_until(locked + std::chrono::milliseconds(1500));
    lock.release();
    // A lost reader ends the receiver with status 1, unlike a stop signal.
    EXPECT_EQ(receiver.finish(0, std::chrono::seconds(30)), 1);
    err = splitLines(receiver.readLines(true, 6));
    // Five lines in all: two start lines, the reason, the count, and the totals.
    ASSERT_EQ(err.size(), 5u) << receiver.readLines(true, 6);
    EXPECT_EQ(err[3], "norvale: 2 messages");
    // printed 1 but saved 2: the second message was saved although its line could not be printed.
    EXPECT_EQ(err[4].rfind("norvale: received 2 (UDP 2), printed 1, saved 2, not saved 0, ", 0), 0u) << err[4];
    // Both texts are in the file, in the order received.
    EXPECT_EQ(ReadOrMissing(log).toStdString(), "<13>gone 0;<13>gone 1;");
}

namespace {

/// Connects to the family's loopback address, sends bytes and ends the stream.
void sendOverTcp(int family, std::uint16_t port, const std::string &bytes)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_storage to;
    // Fills to with the family's loopback address and the port, and returns its length for
    // connect.
    const socklen_t length = Norvale::Test::LoopbackAddress(family, port, to);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), length), 0);
    // MSG_NOSIGNAL turns a closed connection into an error return instead of SIGPIPE. The shutdown
    // that follows ends the stream, so a last line without a break is still delivered.
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

} // namespace

// With --tcp-port the receiver takes TCP on that port beside UDP on its own: both framings, both
// families, one record each with the TCP sender's address; a broken stream costs one line on
// standard error and its own connection only.
TEST_F(HeadlessEndToEnd, TcpMessagesTakeTheRoadOfDatagrams)
{
    const std::uint16_t udp = FreePort();
    // A second free port, for TCP apart from UDP.
    const std::uint16_t tcp = FreePort();
    const QString save = root.filePath(QStringLiteral("save"));
    ASSERT_TRUE(QDir().mkdir(save));
    Child receiver(command({"--headless", "--json", "--port", std::to_string(udp), "--tcp-port", std::to_string(tcp),
                            "--save-folder", QFile::encodeName(save).toStdString()}));
    // Three start lines: settings, UDP and TCP.
    const std::string started = receiver.readLines(true, 3);
    ASSERT_NE(started.find("listening on UDP port " + std::to_string(udp)), std::string::npos) << started;
    ASSERT_NE(started.find("norvale: listening on TCP port " + std::to_string(tcp) + " (IPv4 and IPv6)\n"),
              std::string::npos)
        << started;

    struct Send
    {
        int family;
        std::string stream;
        std::vector<std::string> texts;
        const char *peer;
    };
    const std::string accented = "<13>Dec 13 15:04:05 gw1 app: caf\xC3\xA9";
    // Octet counting writes the text's byte count, a blank, and then the text; e.g. "<14>counted"
    // (11 bytes) becomes "11 <14>counted".
    const auto counted = [](const std::string &text) { return std::to_string(text.size()) + " " + text; };
    // IPv4 sends two counted frames back to back. IPv6 sends newline framing whose last message
    // has no break and ends with the stream.
    const Send sends[] = {
        {AF_INET, counted(accented) + counted("<14>counted"), {accented, "<14>counted"}, "127.0.0.1"},
        {AF_INET6,
         "<165>1 - host app - - - by line\n<13>last without a break",
         {"<165>1 - host app - - - by line", "<13>last without a break"},
         "0:0:0:0:0:0:0:1"},
    };
    std::size_t count = 0;
    for (const Send &s : sends) {
        sendOverTcp(s.family, tcp, s.stream);
        count += s.texts.size();
        // Waits for the running total of lines, so each stream's messages are in before the next
        // connection opens.
        ASSERT_EQ(splitLines(receiver.readLines(false, count)).size(), count) << receiver.readLines(false, count);
    }
    // Text that fits neither framing closes that connection with one line on standard error naming
    // the peer.
    sendOverTcp(AF_INET, tcp, "not a frame");
    const std::string errors = receiver.readLines(true, 4);
    // The leading line break makes the match start at the beginning of a line, after the start
    // lines.
    EXPECT_NE(errors.find("\nnorvale: closed TCP connection from 127.0.0.1: "), std::string::npos) << errors;
    // UDP still works after the broken stream.
    EXPECT_TRUE(SendDatagram(udp, QByteArrayLiteral("<13>over udp")));
    const std::vector<std::string> lines = splitLines(receiver.readLines(false, count + 1));
    EXPECT_EQ(receiver.finish(SIGTERM), 0);
    // Four TCP lines and the UDP one; nothing was printed for the broken stream.
    ASSERT_EQ(lines.size(), count + 1);

    std::size_t i = 0;
    // The expected file begins with the byte order mark, because the accented text brings
    // characters above ASCII.
    std::string saved = "\xEF\xBB\xBF";
    for (const Send &s : sends) {
        for (const std::string &text : s.texts) {
            SCOPED_TRACE(lines[i]);
            QJsonParseError error;
            const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(lines[i++]), &error).object();
            ASSERT_EQ(error.error, QJsonParseError::NoError);
            EXPECT_EQ(o.value(QLatin1String("peer")).toString().toStdString(), s.peer);
            // text keeps the original UTF-8, é included.
            EXPECT_EQ(o.value(QLatin1String("text")).toString(), QString::fromUtf8(text));
            EXPECT_EQ(o.value(QLatin1String("transport")).toString(), QStringLiteral("tcp"));
            // Only the message in the newer layout gets the structured part.
            EXPECT_EQ(o.contains(QLatin1String("rfc5424")), text.starts_with("<165>1 "));
            // syslog.txt keeps its rule: the masked texts, in the order printed.
            saved += o.value(QLatin1String("raw")).toString().toStdString();
        }
    }
    EXPECT_NE(lines[i].find("\"text\":\"<13>over udp\""), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("\"transport\":\"udp\""), std::string::npos) << lines[i];
    // In raw, and so in the file, each of é's two UTF-8 bytes became U+FFFD.
    EXPECT_NE(saved.find("caf\xEF\xBF\xBD\xEF\xBF\xBD"), std::string::npos);
    // The file holds the raw texts in printed order, with UDP's message last.
    EXPECT_EQ(ReadOrMissing(save + QStringLiteral("/syslog.txt")).toStdString(), saved + "<13>over udp");
}

// A TCP port that is taken stops the start as a UDP one does, after the start line of UDP.
TEST_F(HeadlessEndToEnd, ATakenTcpPortStopsTheStart)
{
    const std::uint16_t held = FreePort();
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(held);
    // A bound, listening IPv4 TCP socket holds the port for the whole start attempt.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    Child receiver(command({"--headless", "--port", std::to_string(FreePort()), "--tcp-port", std::to_string(held)}));
    // The start fails with status 1 on its own, with no signal sent.
    EXPECT_EQ(receiver.finish(0), 1);
    ::close(holder);
    const std::vector<std::string> err = splitLines(receiver.readLines(true, 3));
    ASSERT_EQ(err.size(), 3u);
    // The third line is the TCP bind error with the port and the reason, after the settings and
    // UDP lines.
    EXPECT_EQ(err[2].rfind("Could not bind TCP socket to port " + std::to_string(held) + ": ", 0), 0u) << err[2];
    // Nothing is printed.
    EXPECT_TRUE(receiver.readLines(false, 1).empty());
}

namespace {

/// Reads standard error line by line until wanted(line) holds for a line, or WaitLimit passes;
/// returns that line (empty: none came).
template <class Wanted>
std::string waitForErrorLine(Child &receiver, Wanted wanted)
{
    const auto deadline = std::chrono::steady_clock::now() + Norvale::Test::WaitLimit;
    std::size_t seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each round re-reads the standard error lines so far, waiting for one more than already
        // seen.
        const std::vector<std::string> lines = splitLines(receiver.readLines(true, seen + 1));
        // If no new line arrives within readLines's wait, the search gives up with an empty
        // result.
        if (lines.size() <= seen)
            break; // nothing more within the limit
        // Only lines not yet checked are tested, so a counting predicate sees each line exactly
        // once.
        for (; seen < lines.size(); ++seen) {
            if (wanted(lines[seen]))
                return lines[seen];
        }
    }
    return {};
}

QJsonObject jsonObject(const std::string &line)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    // Plain text lines and broken JSON give an empty object, so later toInt(-1) lookups read -1
    // and fail their comparisons.
    return error.error == QJsonParseError::NoError ? document.object() : QJsonObject();
}

} // namespace

// With --stats-interval the counts come on standard error while the receiver runs and once more
// at exit, with --json as objects: two datagrams, two framed TCP messages and a broken stream.
TEST_F(HeadlessEndToEnd, CountsWhileRunningAndAtExit)
{
    const std::uint16_t port = FreePort();
    const QString save = root.filePath(QStringLiteral("save"));
    ASSERT_TRUE(QDir().mkdir(save));
    // --tcp with no TCP port listens for TCP on the UDP port, and --stats-interval 1 writes counts
    // while the receiver runs.
    Child receiver(command({"--headless", "--json", "--tcp", "--port", std::to_string(port), "--stats-interval", "1",
                            "--save-folder", QFile::encodeName(save).toStdString()}));
    ASSERT_NE(receiver.readLines(true, 3).find("norvale: listening on TCP port " + std::to_string(port)),
              std::string::npos)
        << receiver.readLines(true, 3);

    EXPECT_TRUE(SendDatagram(port, QByteArrayLiteral("<13>one")));
    EXPECT_TRUE(SendDatagram(port, QByteArrayLiteral("<13>two"), AF_INET6));
    // Two counted frames in one stream: "<13>abc" is 7 bytes and "<13>abcd" is 8.
    sendOverTcp(AF_INET, port, "7 <13>abc8 <13>abcd");
    // A broken stream over IPv6, which should count as tcp_bad_frame.
    sendOverTcp(AF_INET6, port, "not a frame");
    ASSERT_EQ(splitLines(receiver.readLines(false, 4)).size(), 4u) << receiver.readLines(false, 4);

    const auto expected = [](const QJsonObject &o, const char *moment) {
        // toInt(-1) makes a missing key fail the match. tcp_open 0 requires both connections to be
        // closed by then.
        return o.value(QLatin1String("stats")).toString() == QLatin1String(moment)
            && o.value(QLatin1String("received_udp")).toInt(-1) == 2
            && o.value(QLatin1String("received_tcp")).toInt(-1) == 2 && o.value(QLatin1String("printed")).toInt(-1) == 4
            && o.value(QLatin1String("saved")).toInt(-1) == 4 && o.value(QLatin1String("not_saved")).toInt(-1) == 0
            && o.value(QLatin1String("output_dropped")).toInt(-1) == 0
            && o.value(QLatin1String("kernel_drops")).toInt(-1) == 0
            && o.value(QLatin1String("tcp_open")).toInt(-1) == 0 && o.value(QLatin1String("tcp_refused")).toInt(-1) == 0
            && o.value(QLatin1String("tcp_bad_frame")).toInt(-1) == 1;
    };
    // Waits for an interval line that already carries the final counts.
    const std::string interval =
        waitForErrorLine(receiver, [&](const std::string &line) { return expected(jsonObject(line), "interval"); });
    EXPECT_FALSE(interval.empty()) << receiver.readLines(true, 100);
    // The object starts with stats and a UTC time with milliseconds and a Z.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral(R"(^\{"stats":"interval","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z",)"))
            .match(QString::fromStdString(interval))
            .hasMatch())
        << interval;

    EXPECT_EQ(receiver.finish(SIGTERM), 0);
    const std::vector<std::string> err = splitLines(receiver.readLines(true, 100));
    ASSERT_GE(err.size(), 2u);
    // At exit the count line comes second to last and the exit object last.
    EXPECT_EQ(err[err.size() - 2], "norvale: 4 messages");
    // The exit object carries the same counts as the interval line.
    EXPECT_TRUE(expected(jsonObject(err.back()), "exit")) << err.back();
}

// Datagrams of any size up to the largest UDP payload of each family each give their line: the
// window's text ("raw") keeps the first 1,024 bytes as before, "text" the whole message. None is
// counted as truncated; that count's key stays, with the keys added since after it.
TEST_F(HeadlessEndToEnd, DatagramsUpToTheLargestEachGiveALineWithTheWholeText)
{
    const std::uint16_t port = FreePort();
    Child receiver(command({"--headless", "--json", "--stats", "--port", std::to_string(port)}));
    ASSERT_NE(receiver.readLines(true, 2).find("listening on UDP port " + std::to_string(port)), std::string::npos)
        << receiver.readLines(true, 2);

    struct Send
    {
        int family;
        std::size_t size;
    };
    // 65507 is the largest UDP payload over IPv4 (65535 − 20 − 8), and 65527 the largest over IPv6
    // (65535 − 8).
    const Send sends[] = {{AF_INET, 8192},  {AF_INET, 8193},  {AF_INET, 20000},
                          {AF_INET, 65000}, {AF_INET, 65507}, {AF_INET6, 65527}};
    std::size_t lineCount = 0;
    for (const Send &send : sends) {
        SCOPED_TRACE(std::to_string(send.size) + (send.family == AF_INET ? " bytes over IPv4" : " bytes over IPv6"));
        // Says its size at the start and ends in "END": a cut or a mix-up shows.
        std::string datagram = "<13>size " + std::to_string(send.size) + " ";
        // Fills with a, b, … z repeating, then cuts the text to the size and ends it in END.
        for (std::size_t i = 0; datagram.size() < send.size; ++i)
            datagram += static_cast<char>('a' + i % 26);
        datagram.resize(send.size);
        datagram.replace(send.size - 3, 3, "END");
        ASSERT_TRUE(SendDatagram(port, QByteArray::fromStdString(datagram), send.family));
        const std::vector<std::string> lines = splitLines(receiver.readLines(false, lineCount + 1));
        // A missing line is recorded as a failure, and the next size is still tried.
        if (lines.size() != lineCount + 1) {
            ADD_FAILURE() << "no line";
            continue;
        }
        ++lineCount;
        const QJsonObject o = jsonObject(lines.back());
        EXPECT_EQ(o.value(QLatin1String("pri")).toInt(), 13);
        // raw is the first 1024 bytes. The datagram is ASCII, so bytes and characters agree.
        EXPECT_EQ(o.value(QLatin1String("raw")).toString().toStdString(), datagram.substr(0, 1024));
        const std::string text = o.value(QLatin1String("text")).toString().toStdString();
        // text is the whole datagram, of the same length.
        EXPECT_EQ(text.size(), datagram.size());
        EXPECT_TRUE(text == datagram) << "the text is not the datagram";
        EXPECT_EQ(o.value(QLatin1String("peer")).toString(),
                  send.family == AF_INET ? QStringLiteral("127.0.0.1") : QStringLiteral("0:0:0:0:0:0:0:1"));
    }

    EXPECT_EQ(receiver.finish(SIGTERM), 0);
    const std::vector<std::string> err = splitLines(receiver.readLines(true, 100));
    ASSERT_FALSE(err.empty());
    const QJsonObject counts = jsonObject(err.back());
    // Every datagram counted as received and printed.
    EXPECT_EQ(counts.value(QLatin1String("received_udp")).toInt(-1), int(std::size(sends))) << err.back();
    EXPECT_EQ(counts.value(QLatin1String("printed")).toInt(-1), int(std::size(sends))) << err.back();
    EXPECT_EQ(counts.value(QLatin1String("udp_truncated")).toInt(-1), 0) << err.back();
    // udp_truncated is followed directly by received_tls, and not_allowed ends the object.
    EXPECT_TRUE(QString::fromStdString(err.back()).contains(QLatin1String(",\"udp_truncated\":0,\"received_tls\":0,")))
        << err.back();
    EXPECT_TRUE(QString::fromStdString(err.back()).endsWith(QLatin1String(",\"not_allowed\":0}"))) << err.back();
}

// The program's own limit: a frame of 64 KiB arrives whole; one byte more, counted or by line,
// closes that connection with one line on standard error, and the receiver goes on.
TEST_F(HeadlessEndToEnd, AFrameOverSixtyFourKibClosesOnlyItsConnection)
{
    const std::uint16_t port = FreePort();
    Child receiver(command({"--headless", "--json", "--tcp", "--stats", "--port", std::to_string(port)}));
    ASSERT_NE(receiver.readLines(true, 3).find("norvale: listening on TCP port " + std::to_string(port)),
              std::string::npos)
        << receiver.readLines(true, 3);

    const auto message = [](std::size_t size) {
        std::string text = "<13>";
        text.resize(size, 'x');
        return text;
    };
    // 64·1024 = 65536 bytes, which must still arrive whole.
    const std::string largest = message(64 * 1024);
    sendOverTcp(AF_INET, port, std::to_string(largest.size()) + " " + largest);
    const std::vector<std::string> first = splitLines(receiver.readLines(false, 1));
    ASSERT_EQ(first.size(), 1u);
    // The largest frame arrives whole, as one record.
    EXPECT_EQ(jsonObject(first[0]).value(QLatin1String("text")).toString().toStdString(), largest);

    // The receiver may close while these are still being sent: the sender does not insist.
    const std::string tooLong = message(64 * 1024 + 1);
    // One byte over the limit, once as a counted frame and once ended by a line break.
    const std::string streams[] = {std::to_string(tooLong.size()) + " " + tooLong, tooLong + "\n"};
    for (const std::string &stream : streams) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_storage to;
        const socklen_t length = Norvale::Test::LoopbackAddress(AF_INET, port, to);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), length), 0);
        (void)::send(fd, stream.data(), stream.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
    const auto closing = [](const std::string &line) {
        return line.rfind("norvale: closed TCP connection from 127.0.0.1: ", 0) == 0
            && line.find("longer than the limit of 65536 bytes") != std::string::npos;
    };
    int closed = 0;
    // ++closed runs only for matching lines, and waitForErrorLine tests each line once, so this
    // waits for the second closing line.
    EXPECT_FALSE(
        waitForErrorLine(receiver, [&](const std::string &line) { return closing(line) && ++closed == 2; }).empty())
        << receiver.readLines(true, 100);

    EXPECT_TRUE(SendDatagram(port, QByteArrayLiteral("<13>still receiving")));
    // Two lines: the 64 KiB message and the new datagram.
    const std::vector<std::string> lines = splitLines(receiver.readLines(false, 2));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("still receiving"), std::string::npos) << lines[1];
    EXPECT_EQ(receiver.finish(SIGTERM), 0);
    const std::vector<std::string> err = splitLines(receiver.readLines(true, 100));
    ASSERT_FALSE(err.empty());
    const QJsonObject counts = jsonObject(err.back());
    // Both oversize frames are counted as bad frames, and no connection is left open.
    EXPECT_EQ(counts.value(QLatin1String("tcp_bad_frame")).toInt(-1), 2) << err.back();
    EXPECT_EQ(counts.value(QLatin1String("tcp_open")).toInt(-1), 0) << err.back();
    // Exactly one closing line per oversize frame.
    EXPECT_EQ(std::count_if(err.begin(), err.end(), closing), 2);
}

// Out of descriptors, the TCP thread refuses the connections it cannot hold instead of spinning on
// the one left waiting, and serves again once descriptors are free.
TEST_F(HeadlessEndToEnd, RunningOutOfDescriptorsRefusesConnectionsWithoutSpinning)
{
    const std::uint16_t port = FreePort();
    // The shell lowers the open files limit to 48 and execs the receiver, which inherits that
    // limit.
    std::vector<std::string> argv = {"sh", "-c", "ulimit -n 48 && exec \"$@\"", "sh"};
    const std::vector<std::string> run =
        command({"--headless", "--tcp", "--port", std::to_string(port), "--stats-interval", "1"});
    argv.insert(argv.end(), run.begin(), run.end());
    Child receiver(argv);
    ASSERT_NE(receiver.readLines(true, 3).find("norvale: listening on TCP port"), std::string::npos)
        << receiver.readLines(true, 3);

    // More than the limit leaves room for; the handshakes complete in the listening queue.
    constexpr int Clients = 80;
    // Kept open, so the receiver cannot get their descriptors back until closeClients.
    std::vector<int> clients;
    for (int i = 0; i < Clients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        sockaddr_storage to;
        const socklen_t length = Norvale::Test::LoopbackAddress(AF_INET, port, to);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), length), 0) << std::strerror(errno);
    }
    const auto closeClients = [&] {
        for (const int fd : clients)
            ::close(fd);
        clients.clear();
    };
    // Refused connections are closed at once: their clients read the end of the stream.
    const auto refusedSeen = [&] {
        int refused = 0;
        for (const int fd : clients) {
            char byte;
            // A read of 0 bytes is the end of the stream, so the receiver closed that connection.
            // A held connection returns EAGAIN instead.
            if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0)
                ++refused;
        }
        return refused;
    };
    // Waits for a counts line whose refused number is not 0.
    const std::string refusing = waitForErrorLine(receiver, [&](const std::string &line) {
        return line.find("refused 0,") == std::string::npos
            && line.find("; TCP connections open ") != std::string::npos;
    });
    ASSERT_FALSE(refusing.empty()) << "no connection was refused\n" << receiver.readLines(true, 100);

    // The TCP thread sleeps in its wait; a thread spinning on the waiting connection is runnable
    // ('R') whenever it is looked at, however busy the machine.
    std::string tcpThread;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(receiver.pid()) + "/task")) {
        // Finds the thread named norvale-tcp among the receiver's tasks.
        if (ReadAll(QString::fromStdString(entry.path().string() + "/comm")).trimmed() == "norvale-tcp")
            tcpThread = entry.path().string() + "/stat";
    }
    ASSERT_FALSE(tcpThread.empty());
    int runnable = 0;
    constexpr int Looks = 50;
    for (int i = 0; i < Looks; ++i) {
        const QByteArray stat = ReadAll(QString::fromStdString(tcpThread));
        // In /proc stat the state follows ") " after the thread's name in parentheses; lastIndexOf
        // finds the last ')' in case the name holds one.
        const qsizetype afterName = stat.lastIndexOf(')');
        if (afterName >= 0 && stat.mid(afterName + 2, 1) == "R")
            ++runnable;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The thread must be runnable in fewer than half of the 50 looks, taken 10 ms apart.
    EXPECT_LT(runnable, Looks / 2) << "the TCP thread was runnable at " << runnable << " of " << Looks << " looks";

    const int refused = refusedSeen();
    EXPECT_GT(refused, 0);
    // Fewer than 80 refused, so some connections were served.
    EXPECT_LT(refused, Clients) << "no connection was taken at all";
    closeClients();
    // Once every client is closed, the counts must show no connection open.
    ASSERT_FALSE(waitForErrorLine(receiver, [](const std::string &line) {
                     return line.find("; TCP connections open 0,") != std::string::npos;
                 }).empty());
    // A new connection is served again once descriptors are free.
    sendOverTcp(AF_INET, port, "<13>after the crowd\n");
    EXPECT_NE(receiver.readLines(false, 1).find("<13>after the crowd"), std::string::npos);

    EXPECT_EQ(receiver.finish(SIGTERM), 0);
    const std::string last = splitLines(receiver.readLines(true, 1000)).back();
    // The final refused count equals the closed connections the test saw.
    EXPECT_NE(last.find("; TCP connections open 0, refused " + std::to_string(refused) + ", closed for a bad frame 0"),
              std::string::npos)
        << last;
}

// What logger sends over TCP in both framings, and over UDP, arrives once each, with its transport,
// its structured fields and its whole text.
TEST_F(HeadlessEndToEnd, LoggerOverEachTransportArrivesOnceWithItsStructuredFields)
{
    const std::uint16_t port = FreePort();
    Child receiver(command({"--headless", "--json", "--tcp", "--port", std::to_string(port)}));
    ASSERT_NE(receiver.readLines(true, 3).find("norvale: listening on TCP port " + std::to_string(port)),
              std::string::npos)
        << receiver.readLines(true, 3);

    struct Send
    {
        std::vector<std::string> options;
        const char *text;
        const char *transport;
    };
    // --octet-count frames by byte count, plain --tcp frames by line, and -d sends UDP; the first
    // text has bytes above ASCII.
    const Send sends[] = {
        {{"--tcp", "--octet-count"},
         "counted over tcp Gr\xC3\xB6\xC3\x9F"
         "e",
         "tcp"},
        {{"--tcp"}, "by line over tcp", "tcp"},
        {{"-d"}, "over udp", "udp"},
    };
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::size_t count = 0;
    for (const Send &s : sends) {
        std::vector<std::string> argv = {"logger", "-n",     "127.0.0.1", "-P", std::to_string(port),
                                         "-t",     "e2etag", "--id=4242"};
        argv.insert(argv.end(), s.options.begin(), s.options.end());
        argv.push_back(s.text);
        ASSERT_EQ(runQuietly(argv), 0) << "logger failed for " << s.text;
        ASSERT_EQ(splitLines(receiver.readLines(false, ++count)).size(), count) << "nothing arrived for " << s.text;
    }
    EXPECT_EQ(receiver.finish(SIGTERM), 0);
    // Asks for one line more than was sent, so a duplicate would show as an extra line.
    const std::vector<std::string> lines = splitLines(receiver.readLines(false, count + 1));
    ASSERT_EQ(lines.size(), count) << "a message arrived more than once";
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(lines[i]);
        const QJsonObject o = jsonObject(lines[i]);
        ASSERT_FALSE(o.isEmpty());
        EXPECT_EQ(o.value(QLatin1String("transport")).toString().toStdString(), sends[i].transport);
        // Without --rfc3164, logger uses the newer layout, so each text starts with "<13>1 "
        // (user.notice, version 1).
        EXPECT_TRUE(o.value(QLatin1String("text")).toString().startsWith(QLatin1String("<13>1 ")));
        EXPECT_TRUE(o.value(QLatin1String("text")).toString().endsWith(QString::fromUtf8(sends[i].text)));
        const QJsonObject structured = o.value(QLatin1String("rfc5424")).toObject();
        EXPECT_EQ(structured.value(QLatin1String("hostname")).toString().toStdString(), host);
        EXPECT_EQ(structured.value(QLatin1String("app_name")).toString(), QStringLiteral("e2etag"));
        EXPECT_EQ(structured.value(QLatin1String("procid")).toString(), QStringLiteral("4242"));
        EXPECT_EQ(structured.value(QLatin1String("msg")).toString(), QString::fromUtf8(sends[i].text));
        // structured_data is present as an object even though logger sent none.
        EXPECT_TRUE(structured.value(QLatin1String("structured_data")).isObject());
    }
}

namespace {

/// The numbers of the text counts line that follow each name, e.g. "printed 3" → {"printed", 3}.
std::map<std::string, long long> countsOf(const std::string &line)
{
    std::map<std::string, long long> counts;
    // A name is letters and blanks, taken lazily, before a blank and a number. For example,
    // "received 3 (UDP 3), printed 3" gives received 3, UDP 3 and printed 3, because the "(" ends
    // a name.
    static const QRegularExpression number(QStringLiteral(R"(([a-zA-Z ]+?) (\d+)\b)"));
    for (QRegularExpressionMatchIterator it = number.globalMatch(QString::fromStdString(line)); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // trimmed removes the blank a name picks up after a comma; a name that appears twice keeps
        // its last number.
        counts[m.captured(1).trimmed().toStdString()] = m.captured(2).toLongLong();
    }
    return counts;
}

using Norvale::Test::ConnectTcp;
using Norvale::Test::SendAll;

} // namespace

// A stop while TCP connections have a backlog: every message read before the stop is printed or
// counted as dropped, whichever signal stops it, and no connection counts as open at exit.
TEST_F(HeadlessEndToEnd, AStopDuringTcpTrafficPrintsOrCountsEveryMessageRead)
{
    constexpr int Connections = 8;
    constexpr int PerConnection = 12000;
    for (const int stop : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(stop));
        const std::uint16_t port = FreePort();
        const QString out = root.filePath(QStringLiteral("out%1.txt").arg(stop));
        // Standard output goes to a file, so the reader always keeps up; the file's lines are
        // counted later.
        std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" > '" + QFile::encodeName(out).toStdString() + "'",
                                         "sh"};
        const std::vector<std::string> run =
            command({"--headless", "--tcp", "--stats", "--port", std::to_string(port)});
        argv.insert(argv.end(), run.begin(), run.end());
        Child receiver(argv);
        ASSERT_NE(receiver.readLines(true, 3).find("norvale: listening on TCP port"), std::string::npos)
            << receiver.readLines(true, 3);

        // Held open until the receiver has gone.
        std::vector<Norvale::Posix::Fd> clients;
        for (int k = 0; k < Connections; ++k) {
            // Odd connections use IPv6 and even ones IPv4.
            clients.push_back(ConnectTcp(k % 2 ? AF_INET6 : AF_INET, port));
            ASSERT_GE(clients.back().get(), 0);
        }
        // A first message on each is printed before the stop: then the stop finds messages read
        // however the signal and the reads race on a busy machine.
        for (int k = 0; k < Connections; ++k)
            ASSERT_TRUE(SendAll(clients[k].get(), "<13>first of c" + std::to_string(k) + "\n"));
        // Waits until one line per connection is in the file.
        ASSERT_TRUE(Norvale::Test::WaitUntil(
            [&] { return splitLines(ReadOrMissing(out).toStdString()).size() == std::size_t{Connections}; }));
        // The backlog waits in the sockets while the receiver is stopped; the stop signal comes
        // with it, so the receiver reads and stops at once.
        receiver.signal(SIGSTOP);
        // 12000 lines per connection go into the sockets while the receiver is stopped.
        for (int k = 0; k < Connections; ++k) {
            std::string stream;
            for (int i = 0; i < PerConnection; ++i)
                stream += "<13>c" + std::to_string(k) + " m" + std::to_string(i) + "\n";
            ASSERT_TRUE(SendAll(clients[k].get(), stream));
        }
        receiver.signal(stop);
        receiver.signal(SIGCONT);
        // Whichever signal stopped it, the receiver must end with status 0 within 30 s.
        EXPECT_EQ(receiver.finish(0, std::chrono::seconds(30)), 0);

        const std::vector<std::string> err = splitLines(receiver.readLines(true, 100));
        ASSERT_FALSE(err.empty());
        const std::string &last = err.back();
        std::map<std::string, long long> counts = countsOf(last);
        ASSERT_TRUE(counts.count("printed") && counts.count("output lines dropped")) << last;
        // The number countsOf finds after "TCP": the TCP part of the received total.
        const long long received = counts["TCP"];
        EXPECT_GT(received, 0) << last;
        // Every message read is either printed or dropped.
        EXPECT_EQ(counts["printed"] + counts["output lines dropped"], received) << last;
        // The file holds exactly the printed lines.
        EXPECT_EQ(static_cast<long long>(splitLines(ReadOrMissing(out).toStdString()).size()), counts["printed"]);
        // No connection is left counted as open at exit.
        EXPECT_NE(last.find("; TCP connections open 0,"), std::string::npos) << last;
    }
}

// Connections may not take the descriptors that saving and the counts need: under a low limit of
// open files the start line says how many connections are served, the rest are refused, and a
// message over UDP and one over a held connection are still saved and counted.
TEST_F(HeadlessEndToEnd, ConnectionsLeaveDescriptorsForSavingAndTheCounts)
{
    const std::uint16_t port = FreePort();
    const QString save = root.filePath(QStringLiteral("save"));
    ASSERT_TRUE(QDir().mkdir(save));
    // A limit of 160 open files for the receiver.
    std::vector<std::string> argv = {"sh", "-c", "ulimit -n 160 && exec \"$@\"", "sh"};
    const std::vector<std::string> run =
        command({"--headless", "--json", "--tcp", "--port", std::to_string(port), "--stats-interval", "1",
                 "--save-folder", QFile::encodeName(save).toStdString()});
    argv.insert(argv.end(), run.begin(), run.end());
    Child receiver(argv);
    const std::string started = receiver.readLines(true, 3);
    // The TCP start line says how many connections are served under that limit.
    const QRegularExpressionMatch limit =
        QRegularExpression(QStringLiteral(R"(norvale: listening on TCP port \d+ \(IPv4 and IPv6\); at most (\d+) )"
                                          R"(connections at once: the limit of open files is 160\n)"))
            .match(QString::fromStdString(started));
    EXPECT_TRUE(limit.hasMatch()) << started;
    const int served = limit.hasMatch() ? limit.captured(1).toInt() : -1;
    EXPECT_GT(served, 0);
    // The number served must stay below 128, so at least 32 of the 160 descriptors are left for
    // saving, the counts and the rest.
    EXPECT_LT(served, 160 - 32);

    constexpr int Clients = 200;
    std::vector<Norvale::Posix::Fd> clients;
    for (int i = 0; i < Clients; ++i) {
        clients.push_back(ConnectTcp(AF_INET, port));
        ASSERT_GE(clients.back().get(), 0) << std::strerror(errno);
    }
    // Waits until every one of the 200 clients is either open or refused.
    const std::string crowded = waitForErrorLine(receiver, [&](const std::string &line) {
        const QJsonObject o = jsonObject(line);
        return o.value(QLatin1String("tcp_open")).toInt() + o.value(QLatin1String("tcp_refused")).toInt() == Clients;
    });
    ASSERT_FALSE(crowded.empty()) << receiver.readLines(true, 100);
    // Exactly the announced number of connections is held open.
    EXPECT_EQ(jsonObject(crowded).value(QLatin1String("tcp_open")).toInt(), served) << crowded;

    EXPECT_TRUE(SendDatagram(port, QByteArrayLiteral("<13>over udp;")));
    // The first connection is expected to be among those served.
    ASSERT_TRUE(SendAll(clients.front().get(), "<13>over tcp;\n"));
    ASSERT_EQ(splitLines(receiver.readLines(false, 2)).size(), 2u);
    const std::string counted = waitForErrorLine(receiver, [&](const std::string &line) {
        const QJsonObject o = jsonObject(line);
        // Waits until both messages are counted as saved.
        return o.value(QLatin1String("saved")).toInt() == 2;
    });
    EXPECT_FALSE(counted.empty()) << receiver.readLines(true, 100);
    clients.clear();
    EXPECT_EQ(receiver.finish(SIGTERM), 0);
    const QJsonObject last = jsonObject(splitLines(receiver.readLines(true, 1000)).back());
    EXPECT_EQ(last.value(QLatin1String("not_saved")).toInt(-1), 0);
    // kernel_drops is a number, so the kernel's count could still be read under the low limit.
    EXPECT_TRUE(last.value(QLatin1String("kernel_drops")).isDouble()) << "the kernel's count could not be read";
    const std::string saved = ReadOrMissing(save + QStringLiteral("/syslog.txt")).toStdString();
    EXPECT_NE(saved.find("<13>over udp;"), std::string::npos) << saved;
    EXPECT_NE(saved.find("<13>over tcp;"), std::string::npos) << saved;
}

// JSON records into a file during an ordinary burst: the reader keeps up, so no line is dropped.
TEST_F(HeadlessEndToEnd, JsonIntoAFileLosesNoLineToABurst)
{
    constexpr int Count = 10000;
    const std::uint16_t port = FreePort();
    const QString out = root.filePath(QStringLiteral("records.json"));
    std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" > '" + QFile::encodeName(out).toStdString() + "'", "sh"};
    const std::vector<std::string> run = command({"--headless", "--json", "--stats", "--port", std::to_string(port)});
    argv.insert(argv.end(), run.begin(), run.end());
    Child receiver(argv);
    ASSERT_EQ(splitLines(receiver.readLines(true, 2)).size(), 2u) << receiver.readLines(true, 2);

    UdpSocket sender;
    for (int i = 0; i < Count; ++i) {
        char head[32];
        std::snprintf(head, sizeof head, "<13>burst %05d ", i);
        // Each datagram is 1016 bytes: a 16-byte head and 1000 'j'.
        ASSERT_TRUE(sender.sendTo(port, head + std::string(1000, 'j')));
    }
    // Settled means the file size did not change over 300 ms; waitFor retries for up to 30 s.
    const auto settled = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const qint64 size = QFileInfo(out).size();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return QFileInfo(out).size() == size;
    };
    ASSERT_TRUE(waitFor(settled));
    EXPECT_EQ(receiver.finish(SIGTERM, std::chrono::seconds(30)), 0);
    const std::vector<std::string> err = splitLines(receiver.readLines(true, 100));
    ASSERT_FALSE(err.empty());
    const QJsonObject counts = jsonObject(err.back());
    const int received = counts.value(QLatin1String("received_udp")).toInt(-1);
    // Whatever was lost was lost in the kernel before it was received.
    EXPECT_EQ(received + counts.value(QLatin1String("kernel_drops")).toInt(-1), Count) << err.back();
    // A file keeps up with the output, so no printed line is dropped.
    EXPECT_EQ(counts.value(QLatin1String("output_dropped")).toInt(-1), 0) << err.back();
    EXPECT_EQ(counts.value(QLatin1String("printed")).toInt(-1), received) << err.back();
    // One record per line for each message received.
    EXPECT_EQ(static_cast<int>(splitLines(ReadOrMissing(out).toStdString()).size()), received);
}

// The settings' Allowed Senders lets only ::1 in, over UDP and TCP alike; what is refused is
// counted, and --allow takes the settings' place.
TEST_F(HeadlessEndToEnd, OnlyAllowedSendersGetIn)
{
    const std::uint16_t port = FreePort();
    const QString settings = root.filePath(QStringLiteral("settings.ini"));
    {
        QFile f(settings);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Allowed Senders lists only ::1; no port is set in the file.
        f.write("[Settings]\nTimestamp=OFF\nHostname=OFF\nAllowed Senders=::1\n");
    }
    const std::string settingsArg = "--settings=" + QFile::encodeName(settings).toStdString();
    {
        Child receiver(command({"--headless", "--tcp", "--port", std::to_string(port), "--stats", settingsArg}));
        const std::string started = receiver.readLines(true, 4);
        // A single address is shown with its full prefix length, /128 for IPv6.
        ASSERT_NE(started.find("\nnorvale: taking messages only from ::1/128\n"), std::string::npos) << started;
        ASSERT_NE(started.find("listening on TCP port"), std::string::npos) << started;
        EXPECT_TRUE(SendDatagram(port, QByteArrayLiteral("<13>udp four"), AF_INET));
        sendOverTcp(AF_INET, port, "<13>tcp four\n");
        EXPECT_TRUE(SendDatagram(port, QByteArrayLiteral("<13>udp six"), AF_INET6));
        sendOverTcp(AF_INET6, port, "<13>tcp six\n");
        const std::vector<std::string> lines = splitLines(receiver.readLines(false, 2));
        EXPECT_EQ(receiver.finish(SIGTERM), 0);
        ASSERT_EQ(lines.size(), 2u);
        // Only the two IPv6 messages get in. UDP and TCP arrive on different threads, so their
        // order is not checked.
        EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()),
                  (std::multiset<std::string>{"<13>udp six", "<13>tcp six"}));
        const std::vector<std::string> err = splitLines(receiver.readLines(true, 100));
        ASSERT_FALSE(err.empty());
        // The two IPv4 senders are counted as not allowed.
        EXPECT_TRUE(err.back().ends_with("; senders not allowed 2")) << err.back();
    }
    {
        // --allow replaces the settings' list. The same port is free again because the first
        // receiver has ended.
        Child receiver(command({"--headless", "--port", std::to_string(port), "--allow", "127.0.0.1", settingsArg}));
        ASSERT_NE(receiver.readLines(true, 3).find("\nnorvale: taking messages only from 127.0.0.1/32\n"),
                  std::string::npos)
            << receiver.readLines(true, 3);
        EXPECT_TRUE(SendDatagram(port, QByteArrayLiteral("<13>six again"), AF_INET6));
        EXPECT_TRUE(SendDatagram(port, QByteArrayLiteral("<13>four again"), AF_INET));
        const std::vector<std::string> lines = splitLines(receiver.readLines(false, 1));
        EXPECT_EQ(receiver.finish(SIGTERM), 0);
        // The IPv6 datagram sent first was refused, so only the IPv4 one printed.
        EXPECT_EQ(lines, std::vector<std::string>{"<13>four again"});
    }
}

// A bad entry stops the start and is named, from the settings (status 1) or the option (status 2
// with the usage); nothing listens.
TEST_F(HeadlessEndToEnd, ABadAllowedSenderStopsTheStart)
{
    const QString settings = root.filePath(QStringLiteral("settings.ini"));
    {
        QFile f(settings);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The second entry has prefix length 40, more than the 32 an IPv4 address allows.
        f.write("[Settings]\nAllowed Senders=10.0.0.0/8, 10.1.2.3/40\n");
    }
    const std::string path = QFile::encodeName(settings).toStdString();
    Child fromSettings(command({"--headless", "--port", std::to_string(FreePort()), "--settings", path}));
    EXPECT_EQ(fromSettings.finish(0), 1);
    const std::vector<std::string> err = splitLines(fromSettings.readLines(true, 2));
    ASSERT_EQ(err.size(), 2u);
    // The second line names both the entry and the settings file.
    EXPECT_EQ(err[1],
              "norvale: not a prefix length of 0..32 in the allowed senders: \"10.1.2.3/40\" (in \"" + path + "\")");

    // Started straight as the headless program. A name is not an address, so the option is refused
    // with status 2, followed by the usage.
    Child fromOption(command({"--port", std::to_string(FreePort()), "--allow", "::1,localhost"}, {}, headlessProgram));
    EXPECT_EQ(fromOption.finish(0), 2);
    const std::string usage = fromOption.readLines(true, 1);
    EXPECT_EQ(usage.rfind("norvale: not an IPv4 or IPv6 address in the allowed senders: \"localhost\"\nUsage: ", 0), 0u)
        << usage;
}

// Over TLS with the clients' certificates checked: a client the CA signed gets its messages in as
// "tls" records, one without a certificate is refused and named; a key that others can read is
// warned about, and the counts say it all at exit.
TEST_F(HeadlessEndToEnd, TlsWithCheckedClientsTakesTheRoadOfDatagrams)
{
    const QString folder = root.filePath(QStringLiteral("pki"));
    ASSERT_TRUE(QDir().mkdir(folder));
    // TestPki creates the CA and the receiver's and clients' certificates and keys inside folder.
    const Norvale::Test::TestPki pki(folder);
    const std::string key = QFile::encodeName(pki.receiver().key).toStdString();
    // Mode 0640 lets the group read the key, which should bring the warning.
    ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
    const std::uint16_t tlsPort = FreePort();
    Child receiver(
        command({"--headless", "--json", "--port", std::to_string(FreePort()), "--tls-port", std::to_string(tlsPort),
                 "--tls-cert", QFile::encodeName(pki.receiver().certificate).toStdString(), "--tls-key", key,
                 "--tls-ca", QFile::encodeName(pki.caFile()).toStdString(), "--tls-verify-peer", "--stats"}));
    const std::vector<std::string> started = splitLines(receiver.readLines(true, 4));
    // Four start lines: the warning is the second and the TLS listening line the fourth.
    ASSERT_EQ(started.size(), 4u) << receiver.readLines(true, 4);
    EXPECT_EQ(started[1],
              "norvale: warning: the key file \"" + key
                  + "\" can be read or written by others than its owner (mode 0640); chmod 600 it");
    EXPECT_EQ(started[3],
              "norvale: listening on TLS port " + std::to_string(tlsPort)
                  + " (IPv4 and IPv6), taking only clients with a certificate from "
                  + QFile::encodeName(pki.caFile()).toStdString());

    Norvale::Test::TlsTestClient::Options options;
    options.trustCa = pki.caFile();
    options.identity = pki.goodClient();
    options.family = AF_INET6;
    // A client with a certificate the CA signed, connecting over IPv6.
    Norvale::Test::TlsTestClient good(tlsPort, options);
    // The receiver's own line says why, should it refuse.
    ASSERT_TRUE(good.handshake()) << good.error() << "\n" << receiver.readLines(true, 5);
    // An octet-counted frame: the text after "30 " is 30 bytes.
    ASSERT_TRUE(good.send("30 <165>1 - host app - - - sealed"));
    const std::vector<std::string> lines = splitLines(receiver.readLines(false, 1));
    ASSERT_EQ(lines.size(), 1u);
    const QJsonObject record = jsonObject(lines[0]);
    EXPECT_EQ(record.value(QLatin1String("transport")).toString(), QStringLiteral("tls")) << lines[0];
    EXPECT_EQ(record.value(QLatin1String("peer")).toString(), QStringLiteral("0:0:0:0:0:0:0:1"));
    EXPECT_EQ(record.value(QLatin1String("text")).toString(), QStringLiteral("<165>1 - host app - - - sealed"));
    EXPECT_TRUE(record.contains(QLatin1String("rfc5424")));

    // The next client has no certificate and connects over IPv4.
    options.identity = {};
    options.family = AF_INET;
    Norvale::Test::TlsTestClient stranger(tlsPort, options);
    stranger.handshake();
    // The server ends the connection after the failed handshake.
    EXPECT_TRUE(stranger.closedByServer(Norvale::Test::WaitLimit));
    const std::string refused = waitForErrorLine(receiver, [](const std::string &line) {
        return line == "norvale: TLS handshake with 127.0.0.1 failed: peer did not return a certificate";
    });
    EXPECT_FALSE(refused.empty()) << receiver.readLines(true, 100);

    EXPECT_EQ(receiver.finish(SIGTERM), 0);
    const std::vector<std::string> err = splitLines(receiver.readLines(true, 100));
    ASSERT_FALSE(err.empty());
    const QJsonObject counts = jsonObject(err.back());
    EXPECT_EQ(counts.value(QLatin1String("received_tls")).toInt(-1), 1) << err.back();
    // The TLS message is not also counted as TCP.
    EXPECT_EQ(counts.value(QLatin1String("received_tcp")).toInt(-1), 0) << err.back();
    EXPECT_EQ(counts.value(QLatin1String("tls_handshake_failed")).toInt(-1), 1) << err.back();
    EXPECT_EQ(counts.value(QLatin1String("tls_open")).toInt(-1), 0) << err.back();
}

// TLS files that cannot serve stop the start with status 1 and the reason; nothing listens.
TEST_F(HeadlessEndToEnd, TlsFilesThatCannotServeStopTheStart)
{
    const QString folder = root.filePath(QStringLiteral("pki"));
    ASSERT_TRUE(QDir().mkdir(folder));
    const Norvale::Test::TestPki pki(folder);
    const std::string missing = QFile::encodeName(folder + QStringLiteral("/missing.pem")).toStdString();
    Child receiver(
        command({"--headless", "--port", std::to_string(FreePort()), "--tls-port", std::to_string(FreePort()),
                 "--tls-cert", missing, "--tls-key", QFile::encodeName(pki.receiver().key).toStdString()}));
    EXPECT_EQ(receiver.finish(0), 1);
    const std::vector<std::string> err = splitLines(receiver.readLines(true, 2));
    ASSERT_EQ(err.size(), 2u);
    // The reason is the system's text for ENOENT.
    EXPECT_EQ(err[1], "norvale: cannot read the certificate file \"" + missing + "\": No such file or directory");
    EXPECT_TRUE(receiver.readLines(false, 1).empty());
}

// Every message also goes to its host's file, whose name no host can turn into a path of its own
// choosing; syslog.txt is as it was, and the counts say what went to the files per host.
TEST_F(HeadlessEndToEnd, PerHostFilesKeepEachHostApartAndInsideTheSaveFolder)
{
    const std::uint16_t port = FreePort();
    const QString save = root.filePath(QStringLiteral("save"));
    ASSERT_TRUE(QDir().mkdir(save));
    Child receiver(command({"--headless", "--json", "--stats", "--per-host-files", "--port", std::to_string(port),
                            "--save-folder", QFile::encodeName(save).toStdString()}));
    const std::string start = receiver.readLines(true, 3);
    // The start line names the per-host file pattern inside the save folder.
    ASSERT_NE(start.find("norvale: saving every message to its host's file to \""
                         + QFile::encodeName(save).toStdString() + "/syslog-HOST.txt\""),
              std::string::npos)
        << start;
    // The hostnames are Alpha and alpha, a name with path separators, CON, and one that starts
    // with a dot.
    const QByteArray sent[] = {
        "<13>Dec 14 10:00:00 Alpha tag: first",    "<13>Dec 14 10:00:01 ../../etc/passwd tag: climb",
        "<13>Dec 14 10:00:02 CON tag: reserved",   "<13>Dec 14 10:00:03 alpha tag: second",
        "<13>Dec 14 10:00:04 .bashrc tag: hidden",
    };
    for (const QByteArray &datagram : sent)
        ASSERT_TRUE(SendDatagram(port, datagram));
    ASSERT_EQ(splitLines(receiver.readLines(false, 5)).size(), 5u) << receiver.readLines(false, 5);
    EXPECT_EQ(receiver.finish(SIGTERM), 0);

    // Names are lowercased, so Alpha and alpha share a file. The two names that cannot serve as a
    // file name fall back to the sender's address.
    EXPECT_EQ(FolderEntries(save),
              (QStringList{QStringLiteral("syslog-127.0.0.1.txt"), QStringLiteral("syslog-alpha.txt"),
                           QStringLiteral("syslog-con.txt"), QStringLiteral("syslog.txt")}));
    const auto file = [&](const char *name) {
        return ReadOrMissing(save + QLatin1Char('/') + QLatin1String(name)).toStdString();
    };
    EXPECT_EQ(file("syslog-alpha.txt"), std::string(sent[0] + sent[3]));
    EXPECT_EQ(file("syslog-127.0.0.1.txt"), std::string(sent[1] + sent[4]));
    EXPECT_EQ(file("syslog-con.txt"), std::string(sent[2]));
    // syslog.txt still holds every message, in order.
    EXPECT_EQ(file("syslog.txt"), std::string(sent[0] + sent[1] + sent[2] + sent[3] + sent[4]));
    const std::vector<std::string> err = splitLines(receiver.readLines(true, 100));
    ASSERT_FALSE(err.empty());
    const QJsonObject counts = jsonObject(err.back());
    EXPECT_EQ(counts.value(QLatin1String("host_files_saved")).toInt(-1), 5) << err.back();
    EXPECT_EQ(counts.value(QLatin1String("host_files_not_saved")).toInt(-1), 0) << err.back();
    // There is no rules file, so the per-rule list is empty.
    EXPECT_EQ(counts.value(QLatin1String("rules")).toArray().size(), 0) << err.back();
    // The keys that came before stay where they were.
    EXPECT_LT(err.back().find("\"not_allowed\":"), err.back().find("\"host_files_saved\":")) << err.back();
}

// The rules beside the settings (or named by --rules) choose which messages go to files per host
// and which run a program, and the counts name each rule.
TEST_F(HeadlessEndToEnd, RulesSaveSomeHostsApartAndRunAProgramForErrors)
{
    const std::uint16_t port = FreePort();
    const QString save = root.filePath(QStringLiteral("save"));
    ASSERT_TRUE(QDir().mkdir(save));
    const QString settingsFile = binFolder() + QStringLiteral("/settings.ini");
    // Save=OFF means no syslog.txt, but Save Folder is still where per-host files go.
    WriteAll(settingsFile,
             "[Settings]\r\nSave=OFF\r\nSave Folder=" + QFile::encodeName(save) + "\r\nPort=" + QByteArray::number(port)
                 + "\r\n");
    const QString script = root.filePath(QStringLiteral("alert.sh"));
    const QString alerts = root.filePath(QStringLiteral("alerts.txt"));
    // The script appends its first argument and four NORVALE_ variables, separated by '|', as one
    // line to alerts.txt.
    WriteAll(script,
             "#!/bin/sh\nprintf '%s|%s|%s|%s|%s\\n' \"$1\" \"$NORVALE_RULE\" \"$NORVALE_HOST\" "
             "\"$NORVALE_SEVERITY\" \"$NORVALE_TEXT\" >>\""
                 + QFile::encodeName(alerts) + "\"\n");
    ASSERT_EQ(::chmod(QFile::encodeName(script).constData(), 0755), 0);
    // Rule1 sends hosts matching switch to their own files. Rule2 runs the script for severity 3
    // and, as the data below shows, for severity 2 as well.
    WriteAll(binFolder() + QStringLiteral("/rules.ini"),
             "[Rule1]\r\nName=Switches\r\nHost=switch\r\nFile Per Host=1\r\n"
             "[Rule2]\r\nName=Errors\r\nSeverity=3\r\nProgram="
                 + QFile::encodeName(script) + "\r\nArgument1=a b; $(id)\r\n");

    Child receiver(command({"--headless", "--stats"}));
    const std::string start = receiver.readLines(true, 4);
    // Both rules are read, and both are on.
    EXPECT_NE(start.find("norvale: 2 rules from \"" + QFile::encodeName(binFolder()).toStdString()
                         + "/rules.ini\", 2 of them on"),
              std::string::npos)
        << start;
    ASSERT_NE(start.find("listening on UDP port"), std::string::npos) << start;
    const QByteArray sent[] = {
        "<11>Dec 14 10:00:00 switch-1 port: link down $(touch x)", // error from a switch: both rules
        "<14>Dec 14 10:00:01 switch-2 port: link up", // a switch, no error
        "<10>Dec 14 10:00:02 server db: disk failed", // an error elsewhere
        "<14>Dec 14 10:00:03 server db: fine",
    };
    for (const QByteArray &datagram : sent)
        ASSERT_TRUE(SendDatagram(port, datagram));
    ASSERT_EQ(splitLines(receiver.readLines(false, 4)).size(), 4u) << receiver.readLines(false, 4);
    // The program runs apart from the printing, so the test waits for both alert lines.
    EXPECT_TRUE(Norvale::Test::WaitUntil([&] { return ReadOrMissing(alerts).count('\n') == 2; }))
        << ReadOrMissing(alerts).toStdString();
    EXPECT_EQ(receiver.finish(SIGTERM), 0);

    // Only per-host files appear: Save=OFF keeps syslog.txt out, and the server's messages match
    // no file rule.
    EXPECT_EQ(FolderEntries(save),
              (QStringList{QStringLiteral("syslog-switch-1.txt"), QStringLiteral("syslog-switch-2.txt")}));
    EXPECT_EQ(ReadOrMissing(save + QStringLiteral("/syslog-switch-1.txt")).toStdString(), sent[0].toStdString());
    EXPECT_EQ(ReadOrMissing(save + QStringLiteral("/syslog-switch-2.txt")).toStdString(), sent[1].toStdString());
    // The text reaches the program as a value, never as a command.
    const QByteArray ran = ReadOrMissing(alerts);
    // Severity 3 from switch-1. The argument and the $(touch x) in the text arrive as literal
    // text.
    EXPECT_TRUE(ran.contains("a b; $(id)|Errors|switch-1|3|" + sent[0] + "\n")) << ran.toStdString();
    EXPECT_TRUE(ran.contains("a b; $(id)|Errors|server|2|" + sent[2] + "\n")) << ran.toStdString();
    const std::string err = receiver.readLines(true, 100);
    // Each rule matched two messages, and both program runs succeeded.
    EXPECT_NE(err.find("; host files saved 2, not saved 0; programs run 2, failed 0, skipped 0; rule \"Switches\" "
                       "matched 2, rule \"Errors\" matched 2\n"),
              std::string::npos)
        << err;
}

TEST_F(HeadlessEndToEnd, RulesThatCannotBeReadStopTheStart)
{
    const QString missing = root.filePath(QStringLiteral("no-rules.ini"));
    Child given(command(
        {"--headless", "--port", std::to_string(FreePort()), "--rules", QFile::encodeName(missing).toStdString()}));
    // A missing --rules file stops the start with status 1.
    EXPECT_EQ(given.finish(0), 1);
    EXPECT_NE(given.readLines(true, 100).find("norvale: the rules file \"" + QFile::encodeName(missing).toStdString()
                                              + "\" does not exist"),
              std::string::npos)
        << given.readLines(true, 100);

    // A rule with a value that does not read is a warning; the receiver starts with the rest.
    const QString rules = root.filePath(QStringLiteral("rules.ini"));
    // Severity 12 is outside 0..7.
    WriteAll(rules, "[Rule1]\r\nName=odd\r\nSeverity=12\r\nFile Per Host=1\r\n");
    const QString save = root.filePath(QStringLiteral("save"));
    ASSERT_TRUE(QDir().mkdir(save));
    Child warned(
        command({"--headless", "--port", std::to_string(FreePort()), "--rules", QFile::encodeName(rules).toStdString(),
                 "--save-folder", QFile::encodeName(save).toStdString()}));
    const std::string start = warned.readLines(true, 5);
    EXPECT_NE(start.find("norvale: warning: " + QFile::encodeName(rules).toStdString()
                         + ": Rule1: \"Severity\" is not 0 to 7.\n"),
              std::string::npos)
        << start;
    EXPECT_NE(start.find("listening on UDP port"), std::string::npos) << start;
    // The receiver started despite the warning and stops normally.
    EXPECT_EQ(warned.finish(SIGTERM), 0);
}
