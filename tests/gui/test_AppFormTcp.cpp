// The window listening on TCP too: the switch in the View menu, what it stores, and real senders
// over TCP and UDP on loopback reaching the pane, syslog.txt and the counters.
#include "gui/AppForm.h"
#include "gui/Dialogs.h"
#include "gui/StatusCounters.h"
#include "syslog/SyslogServer.h"
#include "syslog/SyslogTcpServer.h"

#include <QAction>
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
    ASSERT_EQ(form.View1->actions().size(), 1);
    EXPECT_EQ(form.ListenOnTcp1->text(), QStringLiteral("Listen on TCP too"));
    EXPECT_TRUE(form.ListenOnTcp1->isCheckable());
    EXPECT_FALSE(form.ListenOnTcp1->isChecked());
    EXPECT_FALSE(SettingsFile().contains("TCP")) << SettingsFile().toStdString();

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
