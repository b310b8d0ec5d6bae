// The window listening on TCP too: the switch in the View menu, what it stores, and real senders
// over TCP and UDP on loopback reaching the pane, syslog.txt and the counters.
#include "gui/AppForm.h"
#include "gui/Dialogs.h"
#include "gui/FindBar.h"
#include "gui/PaneControls.h"
#include "gui/StatusCounters.h"
#include "syslog/SyslogServer.h"
#include "syslog/SyslogTcpServer.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "tests/support/Files.h"
#include "tests/support/Network.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WindowFixture.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace {

using Norvale::Test::ConnectTcp;
using Norvale::Test::SendAll;
using Norvale::Test::WaitFor;

class AppFormTcp : public Norvale::Test::WindowFixture
{
protected:
    AppFormTcp()
        : WindowFixture({QStringLiteral("logs")})
    { }
    void SetUp() override
    {
        WindowFixture::SetUp();
        m_logs = Folder(QStringLiteral("logs"));
        m_port = Norvale::Test::FreePort();
    }
    void WriteListenerSettings(const QByteArray &more)
    {
        WriteSettings("Port=" + QByteArray::number(m_port) + "\r\nSave=ON\r\nSave Folder=" + m_logs.toUtf8()
                      + "\r\nTimestamp=OFF\r\nHostname=OFF\r\n" + more);
    }
    QByteArray LogFile() const { return Norvale::Test::ReadAll(m_logs + QStringLiteral("/syslog.txt")); }
    QByteArray SettingsFile() const { return Norvale::Test::ReadAll(SettingsPath()); }

    QString m_logs;
    std::uint16_t m_port = 0;
};

} // namespace

// "&View" stands between "&File" and "&Help"; its switch is off until switched, stored as "TCP" only
// once the user switches it, and read back at the next start.
TEST_F(AppFormTcp, SwitchIsInTheViewMenuAndStoredOnlyOnceSwitched)
{
    WriteListenerSettings("");
    TAppForm &form = Create();
    QStringList menus;
    for (QAction *action : form.menuBar()->actions())
        menus.append(action->text());
    EXPECT_EQ(menus, (QStringList{QStringLiteral("&File"), QStringLiteral("&View"), QStringLiteral("&Help")}));
    // Then a separator and "&Rules...".
    ASSERT_EQ(form.View1->actions().size(), 4);
    EXPECT_EQ(form.View1->actions()[0], form.ListenOnTcp1);
    EXPECT_EQ(form.ListenOnTcp1->text(), QStringLiteral("Listen on TCP too"));
    EXPECT_EQ(form.View1->actions()[1], form.ModernMessages1);
    EXPECT_EQ(form.ModernMessages1->text(), QStringLiteral("Modern messages: UTF-8 text and RFC 5424 fields"));
    EXPECT_FALSE(form.ModernMessages1->isChecked());
    EXPECT_TRUE(form.ListenOnTcp1->isCheckable());
    EXPECT_FALSE(form.ListenOnTcp1->isChecked());
    EXPECT_FALSE(SettingsFile().contains("TCP")) << SettingsFile().toStdString();
    EXPECT_FALSE(SettingsFile().contains("Modern")) << SettingsFile().toStdString();

    form.ListenOnTcp1->trigger();
    EXPECT_TRUE(SettingsFile().contains("\r\nTCP=ON\r\n")) << SettingsFile().toStdString();
    form.ListenOnTcp1->trigger();
    EXPECT_TRUE(SettingsFile().contains("\r\nTCP=OFF\r\n")) << SettingsFile().toStdString();
    form.ListenOnTcp1->trigger();
    m_form.reset();

    TAppForm &again = Create();
    EXPECT_TRUE(again.ListenOnTcp1->isChecked());
    EXPECT_EQ(again.TcpServer(), nullptr) << "nothing listens before the start";
}

// Started with the switch on, the window takes octet-counted and line-framed TCP from both families
// beside UDP on the same port; every message reaches syslog.txt and the pane, the counters say
// what came each way, and the stop closes the TCP port too.
TEST_F(AppFormTcp, TcpAndUdpOnTheSamePortReachThePaneTheFileAndTheCounters)
{
    WriteListenerSettings("TCP=ON\r\n");
    TAppForm &form = Create();
    form.show();
    form.BitBtn2Click();
    ASSERT_TRUE(form.IdSyslogServer1().Active());
    ASSERT_NE(form.TcpServer(), nullptr);

    Norvale::Posix::Fd four = ConnectTcp(AF_INET, m_port);
    Norvale::Posix::Fd six = ConnectTcp(AF_INET6, m_port);
    ASSERT_GE(four.get(), 0);
    ASSERT_GE(six.get(), 0);
    ASSERT_TRUE(SendAll(four.get(), "16 <13>tcp counted|15 <13>tcp second|"));
    ASSERT_TRUE(SendAll(six.get(), "<13>tcp lines|\n"));
    Norvale::Test::UdpSocket udp(AF_INET);
    ASSERT_TRUE(udp.sendTo(m_port, "<13>udp datagram|"));

    const auto fileHas = [&](int count) { return LogFile().count('|') >= count; };
    ASSERT_TRUE(WaitFor([&] { return fileHas(4); }, 10000)) << LogFile().toStdString();
    const QByteArray file = LogFile();
    for (const char *message : {"<13>tcp counted|", "<13>tcp second|", "<13>tcp lines|", "<13>udp datagram|"})
        EXPECT_TRUE(file.contains(message)) << message << " missing from " << file.toStdString();
    EXPECT_TRUE(file.indexOf("<13>tcp counted|") < file.indexOf("<13>tcp second|")) << file.toStdString();
    ASSERT_TRUE(WaitFor([&] { return form.Memo1->toPlainText().count(u'|') == 4; }, 10000))
        << form.Memo1->toPlainText().toStdString();

    form.Counters().refresh();
    ASSERT_TRUE(form.Counters().shown().has_value());
    const Norvale::ListenerCounts::Sample shown = *form.Counters().shown();
    EXPECT_EQ(shown.received, 4u);
    ASSERT_TRUE(shown.tcp.has_value());
    EXPECT_EQ(shown.tcp->received, 3u);
    EXPECT_EQ(shown.tcp->open, 2u);

    form.BitBtn2Click();
    EXPECT_FALSE(form.IdSyslogServer1().Active());
    EXPECT_EQ(form.TcpServer(), nullptr);
    EXPECT_LT(ConnectTcp(AF_INET, m_port).get(), 0) << "the TCP port still takes connections after the stop";
}

// A TCP port that another program holds fails the start as a busy UDP port does: the listener's
// error, and nothing listening.
TEST_F(AppFormTcp, BusyTcpPortFailsTheStart)
{
    Norvale::Posix::Fd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(holder.get(), 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(m_port);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(holder.get(), 1), 0);
    WriteListenerSettings("TCP=ON\r\n");
    TAppForm &form = Create();
    form.show();

    QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
    ASSERT_EQ(Norvale::MessageBox::shown().size(), 1);
    EXPECT_FALSE(Norvale::MessageBox::shown().front().text.isEmpty());
    EXPECT_FALSE(form.IdSyslogServer1().Active());
    EXPECT_EQ(form.TcpServer(), nullptr);
    EXPECT_TRUE(Norvale::Test::CanBind(AF_INET, m_port)) << "the UDP port was left bound";
}

// Switched while listening, TCP starts and stops at once; UDP goes on throughout.
TEST_F(AppFormTcp, SwitchingWhileListeningStartsAndStopsTcpAtOnce)
{
    WriteListenerSettings("");
    TAppForm &form = Create();
    form.show();
    form.BitBtn2Click();
    ASSERT_EQ(form.TcpServer(), nullptr);
    EXPECT_LT(ConnectTcp(AF_INET, m_port).get(), 0);

    form.ListenOnTcp1->trigger();
    ASSERT_NE(form.TcpServer(), nullptr);
    Norvale::Posix::Fd client = ConnectTcp(AF_INET6, m_port);
    ASSERT_GE(client.get(), 0);
    ASSERT_TRUE(SendAll(client.get(), "<13>switched on|\n"));
    ASSERT_TRUE(WaitFor([&] { return LogFile().contains("<13>switched on|"); }, 10000));

    form.ListenOnTcp1->trigger();
    EXPECT_EQ(form.TcpServer(), nullptr);
    EXPECT_TRUE(form.IdSyslogServer1().Active());
    EXPECT_LT(ConnectTcp(AF_INET, m_port).get(), 0);
    form.Counters().refresh();
    ASSERT_TRUE(form.Counters().shown().has_value());
    EXPECT_FALSE(form.Counters().shown()->tcp.has_value());
}

// With "Modern messages" on, an RFC 5424 message over TCP shows its own host and
// "APP-NAME[PROCID]: MSG" in the right letters, syslog.txt gets its whole text in UTF-8 on a line
// of its own, and the host filter finds it by the host shown; a classic message keeps its prefixes.
// The switch is stored as "Modern Messages" only once switched.
TEST_F(AppFormTcp, ModernMessagesShowTheSendersHostAndTextInTheirOwnLetters)
{
    WriteSettings("Port=" + QByteArray::number(m_port) + "\r\nSave=ON\r\nSave Folder=" + m_logs.toUtf8()
                  + "\r\nTimestamp=OFF\r\nHostname=ON\r\nTCP=ON\r\n");
    TAppForm &form = Create();
    EXPECT_FALSE(form.ModernMessages1->isChecked());
    form.ModernMessages1->trigger();
    EXPECT_TRUE(SettingsFile().contains("\r\nModern Messages=ON\r\n")) << SettingsFile().toStdString();
    form.show();
    form.BitBtn2Click();
    ASSERT_NE(form.TcpServer(), nullptr);

    const std::string structured =
        "<165>1 2026-12-14T01:02:04.601225+00:00 vm myapp 77 - [id@1 a=\"1\"] first line Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x9C\x93";
    Norvale::Posix::Fd client = ConnectTcp(AF_INET, m_port);
    ASSERT_GE(client.get(), 0);
    ASSERT_TRUE(SendAll(client.get(), std::to_string(structured.size()) + ' ' + structured));
    Norvale::Test::UdpSocket udp(AF_INET);
    ASSERT_TRUE(udp.sendTo(m_port, "<13>Dec 13 15:04:05 gw1 app: caf\xC3\xA9"));

    // The file's own rule still holds: text beyond ASCII makes it UTF-8, with its byte-order mark.
    const QByteArray bom = "\xEF\xBB\xBF";
    const QByteArray first = QByteArray::fromStdString(structured) + '\n';
    const QByteArray second = "<13>Dec 13 15:04:05 gw1 app: caf\xC3\xA9\n";
    ASSERT_TRUE(WaitFor([&] { return LogFile().size() >= bom.size() + first.size() + second.size(); }, 10000))
        << LogFile().toStdString();
    const QByteArray file = LogFile();
    // The two came over different transports: either may be first.
    EXPECT_TRUE(file == bom + first + second || file == bom + second + first) << file.toStdString();

    ASSERT_TRUE(WaitFor([&] { return form.Memo1->toPlainText().count(u'\n') == 1; }, 10000))
        << form.Memo1->toPlainText().toStdString();
    const QString pane = form.Memo1->toPlainText();
    EXPECT_TRUE(pane.contains(QStringLiteral("vm myapp[77]: first line Gr\u00FC\u00DFe \u2713"))) << pane.toStdString();
    EXPECT_TRUE(pane.contains(QStringLiteral("gw1 <13>Dec 13 15:04:05 gw1 app: caf\u00E9"))) << pane.toStdString();

    Norvale::FindBar *bar = form.PaneTools().bar();
    form.PaneTools().findAction()->trigger();
    bar->showOnlyMatching->click();
    QTest::keyClicks(bar->host, QStringLiteral("VM"));
    const QString shown = form.Memo1->toPlainText();
    EXPECT_TRUE(shown.contains(QStringLiteral("myapp[77]"))) << shown.toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("caf"))) << shown.toStdString();
}

// "Allowed Senders" in settings.ini keeps everyone else out of both transports: here only ::1 may
// send, so what comes from 127.0.0.1 is dropped and its TCP connection closed at once. A bad entry
// fails the start with its name, and nothing listens.
TEST_F(AppFormTcp, AllowedSendersKeepEveryoneElseOut)
{
    WriteListenerSettings("TCP=ON\r\nAllowed Senders=::1\r\n");
    TAppForm &form = Create();
    form.show();
    form.BitBtn2Click();
    ASSERT_TRUE(form.IdSyslogServer1().Active());
    ASSERT_NE(form.TcpServer(), nullptr);

    Norvale::Test::UdpSocket four(AF_INET);
    ASSERT_TRUE(four.sendTo(m_port, "<13>udp from elsewhere|"));
    Norvale::Posix::Fd refused = ConnectTcp(AF_INET, m_port);
    if (refused.get() >= 0) // accepted by the kernel, then closed by the listener
        SendAll(refused.get(), "<13>tcp from elsewhere|\n");
    Norvale::Test::UdpSocket six(AF_INET6);
    ASSERT_TRUE(six.sendTo(m_port, "<13>udp allowed|"));
    Norvale::Posix::Fd allowed = ConnectTcp(AF_INET6, m_port);
    ASSERT_GE(allowed.get(), 0);
    ASSERT_TRUE(SendAll(allowed.get(), "<13>tcp allowed|\n"));

    ASSERT_TRUE(WaitFor([&] { return LogFile().count('|') >= 2; }, 10000)) << LogFile().toStdString();
    // What was refused came first on each transport: had it passed, it would be there by now.
    QTest::qWait(200);
    const QByteArray file = LogFile();
    EXPECT_TRUE(file.contains("<13>udp allowed|") && file.contains("<13>tcp allowed|")) << file.toStdString();
    EXPECT_FALSE(file.contains("elsewhere")) << file.toStdString();
    form.BitBtn2Click();

    WriteListenerSettings("TCP=ON\r\nAllowed Senders=10.0.0.0/33\r\n");
    m_form.reset();
    TAppForm &bad = Create();
    bad.show();
    Norvale::MessageBox::clearShown();
    QTest::mouseClick(bad.BitBtn2, Qt::LeftButton);
    ASSERT_EQ(Norvale::MessageBox::shown().size(), 1);
    EXPECT_TRUE(Norvale::MessageBox::shown().front().text.contains(QStringLiteral("10.0.0.0/33")))
        << Norvale::MessageBox::shown().front().text.toStdString();
    EXPECT_FALSE(bad.IdSyslogServer1().Active());
    EXPECT_EQ(bad.TcpServer(), nullptr);
}
