// The real window program, started as auto-start would start it, on the offscreen platform:
// datagrams from util-linux logger in, syslog.txt bytes and pane lines out.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/Environment.h"
#include "tests/support/TestSupport.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using Norvale::Test::WaitUntil;

using Process = Norvale::Test::ChildProcess;

int RunLogger(const std::vector<std::string> &arguments)
{
    std::vector<std::string> argv = {"logger"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Process logger(argv, {}, Process::Output::Inherit);
    return logger.finish();
}

class GuiEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char *dir = std::getenv("NORVALE_BUILD_DIR");
        ASSERT_NE(dir, nullptr) << "NORVALE_BUILD_DIR is not set";
        const QString built = QString::fromLocal8Bit(dir) + QStringLiteral("/norvale");
        ASSERT_TRUE(QFile::exists(built)) << built.toStdString() << " is not built";
        ASSERT_TRUE(m_root.isValid());
        QDir root(m_root.path());
        for (const char *sub : {"bin", "logs", "config"})
            ASSERT_TRUE(root.mkpath(QString::fromLatin1(sub)));
        // A copy, so that settings.ini lands beside it and the build folder stays as it is.
        m_program = root.filePath(QStringLiteral("bin/norvale"));
        ASSERT_TRUE(QFile::copy(built, m_program));
        m_logs = root.filePath(QStringLiteral("logs"));
        m_probe = root.filePath(QStringLiteral("probe.txt"));
        m_port = Norvale::Test::FreePort();
    }

    void WriteSettings()
    {
        QFile file(m_root.filePath(QStringLiteral("bin/settings.ini")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("\xEF\xBB\xBF[Settings]\r\nSave=ON\r\nSave Folder=" + m_logs.toUtf8()
                   + "\r\nPort=" + QByteArray::number(m_port) + "\r\nDisplay=ON\r\nDisplay Lines=100\r\n\r\n");
    }

    std::unique_ptr<Process> Start(const std::vector<std::string> &arguments)
    {
        std::vector<std::string> argv = {m_program.toStdString()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> environment = Norvale::Test::TreeEnvironment(m_root.path());
        environment.push_back("QT_QPA_PLATFORM=offscreen");
        environment.push_back("NORVALE_UI_PROBE=" + QFile::encodeName(m_probe).toStdString());
        return std::make_unique<Process>(argv, environment, Process::Output::Inherit);
    }

    /// The probe's last report line, once one satisfies the condition.
    QString ProbeReport(const std::function<bool(const QString &)> &condition)
    {
        QString last;
        WaitUntil([&] {
            const QList<QByteArray> lines = Norvale::Test::ReadAll(m_probe).trimmed().split('\n');
            last = QString::fromUtf8(lines.back());
            return condition(last);
        });
        return last;
    }

    QString SyslogTxt() const { return m_logs + QStringLiteral("/syslog.txt"); }

    /// Until the program listens on the port on both families, as /proc shows; false when it ended first.
    static bool Listening(Process &program, std::uint16_t port)
    {
        return WaitUntil(
                   [&] { return !program.running() || Norvale::Test::ListensOnBothFamilies(program.pid(), port); })
            && program.running();
    }

    QTemporaryDir m_root;
    QString m_program;
    QString m_logs;
    QString m_probe;
    std::uint16_t m_port = 0;
};

TEST_F(GuiEndToEnd, AutoStartListensOnBothFamiliesAndSavesEveryMessageInOrder)
{
    WriteSettings();
    auto program = Start({"/auto"});
    ASSERT_TRUE(Listening(*program, m_port)) << "the program ended at start-up or does not listen";

    struct Send
    {
        const char *server;
        bool classic; // else logger's default, the newer protocol
        const char *text;
    };
    const Send sends[] = {
        {"127.0.0.1", true, "classic over four"},
        {"::1", true, "classic over six"},
        {"127.0.0.1", false, "newer over four"},
        {"::1", false, "newer over six"},
    };
    const std::string port = std::to_string(m_port);
    QByteArray expectedTail;
    for (const Send &s : sends) {
        std::vector<std::string> arguments = {"-n", s.server,         "-P", port,     "-d",
                                              "-p", "local3.warning", "-t", "e2etag", "--id=4242"};
        if (s.classic)
            arguments.push_back("--rfc3164");
        arguments.push_back(s.text);
        ASSERT_EQ(RunLogger(arguments), 0) << s.server;
        // One at a time: the families arrive on different listener threads.
        ASSERT_TRUE(WaitUntil([&] { return Norvale::Test::ReadAll(SyslogTxt()).endsWith(s.text); }))
            << s.text << " did not arrive; file holds: " << Norvale::Test::ReadAll(SyslogTxt()).toStdString();
    }

    // Raw texts one after another, nothing added: no mark, no separator, no line break.
    const QByteArray plain = Norvale::Test::ReadAll(SyslogTxt());
    QList<QByteArray> messages = plain.split('<');
    ASSERT_EQ(messages.size(), 5) << plain.toStdString();
    EXPECT_TRUE(messages.takeFirst().isEmpty());
    const QRegularExpression classic(
        QStringLiteral(R"(^156>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \S+ e2etag\[4242\]: (.*)$)"));
    const QRegularExpression newer(
        QStringLiteral(R"(^156>1 \d{4}-\d\d-\d\dT\S+ \S+ e2etag 4242 - \[timeQuality [^]]*\] (.*)$)"));
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const QString message = QString::fromLatin1(messages[i]);
        const QRegularExpressionMatch match = (sends[i].classic ? classic : newer).match(message);
        ASSERT_TRUE(match.hasMatch()) << message.toStdString();
        EXPECT_EQ(match.captured(1).toStdString(), sends[i].text);
    }

    // A byte above 127 arrives as U+FFFD: the whole file turns into UTF-8 with a mark, the
    // earlier messages kept as they were.
    ASSERT_EQ(RunLogger({"-n", "127.0.0.1", "-P", port, "-d", "--rfc3164", "-t", "e2etag", "caf\xC3\xA9"}), 0);
    ASSERT_TRUE(WaitUntil([&] { return Norvale::Test::ReadAll(SyslogTxt()).endsWith("caf\xEF\xBF\xBD\xEF\xBF\xBD"); }))
        << Norvale::Test::ReadAll(SyslogTxt()).toStdString();
    const QByteArray converted = Norvale::Test::ReadAll(SyslogTxt());
    EXPECT_TRUE(converted.startsWith("\xEF\xBB\xBF" + plain)) << converted.toStdString();

    // The pane shows the same five messages: the last one is the newest.
    const QString report =
        ProbeReport([](const QString &line) { return line.contains(QLatin1String("pane_lines=5 ")); });
    EXPECT_TRUE(report.contains(QLatin1String("pane_lines=5 "))) << report.toStdString();
    EXPECT_TRUE(report.endsWith(QStringLiteral(" e2etag: caf\uFFFD\uFFFD"))) << report.toStdString();

    // Settings stayed beside the program; nothing went to the per-user folder.
    EXPECT_TRUE(Norvale::Test::ReadAll(m_root.filePath(QStringLiteral("bin/settings.ini"))).contains("Save=ON\r\n"));
    EXPECT_FALSE(QFileInfo::exists(m_root.filePath(QStringLiteral("config/KELMORA"))));

    program->stop();
    EXPECT_FALSE(program->running());
}

TEST_F(GuiEndToEnd, WithoutTheSwitchTheProgramWaitsForTheButton)
{
    WriteSettings();
    auto program = Start({"/AUTO"});
    // A report shows the event loop running for a second, with the one-shot auto-start timer long due.
    const QString report = ProbeReport([](const QString &line) { return line.contains(QLatin1String("ticks=")); });
    ASSERT_TRUE(report.contains(QLatin1String("ticks="))) << "no probe report";
    ASSERT_TRUE(program->running());
    EXPECT_EQ(Norvale::Test::UdpPortsOf(program->pid(), AF_INET), std::set<std::uint16_t>());
    EXPECT_EQ(Norvale::Test::UdpPortsOf(program->pid(), AF_INET6), std::set<std::uint16_t>());
    program->stop();
    EXPECT_FALSE(QFile::exists(SyslogTxt()));
}

// Logout, a service manager or kill: the window program leaves through its normal exit path.
class GuiEndToEndSignals : public GuiEndToEnd, public ::testing::WithParamInterface<int>
{ };

TEST_P(GuiEndToEndSignals, EndsTheProgramWithStatusZeroAndReleasesThePort)
{
    WriteSettings();
    auto program = Start({"/auto"});
    ASSERT_TRUE(Listening(*program, m_port)) << "the program ended at start-up or does not listen";
    const QString report = ProbeReport([](const QString &line) { return line.contains(QLatin1String("ticks=")); });
    ASSERT_TRUE(report.contains(QLatin1String("ticks="))) << "no probe report";
    Norvale::Test::SendDatagram(m_port, "<13>before the signal");
    ASSERT_TRUE(WaitUntil([&] { return Norvale::Test::ReadAll(SyslogTxt()) == "<13>before the signal"; }));

    const auto sent = std::chrono::steady_clock::now();
    program->signal(GetParam());
    EXPECT_EQ(program->finish(), 0) << "ended by the signal rather than by the program";
    // Not held up by anything that waits for time: the update check alone could take 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
    EXPECT_TRUE(Norvale::Test::CanBind(AF_INET, m_port));
    EXPECT_TRUE(Norvale::Test::CanBind(AF_INET6, m_port));
    EXPECT_EQ(Norvale::Test::ReadAll(SyslogTxt()), QByteArray("<13>before the signal"));
}

INSTANTIATE_TEST_SUITE_P(Signals, GuiEndToEndSignals, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == SIGTERM      ? "SIGTERM"
                                                    : info.param == SIGINT ? "SIGINT"
                                                                           : "SIGHUP");
                         });

} // namespace
