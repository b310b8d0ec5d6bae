// The live counters of the main window's status bar, with the real listener on loopback.
#include "gui/AppForm.h"
#include "gui/Dialogs.h"
#include "gui/StatusCounters.h"
#include "syslog/SyslogServer.h"

#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

#include <gtest/gtest.h>

#include "tests/support/Network.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WindowFixture.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Norvale::Test::UdpSocket;

/// Holds the listener's handler up until released; outlives the window, whose threads wait on it.
class Gate
{
public:
    /// Puts the gate in front of the server's handler; call while the server is inactive.
    void holdUp(TIdSyslogServer &server)
    {
        server.OnSyslog = [this, handler = server.OnSyslog](TIdSyslogServer &sender, TIdSysLogMessage &message,
                                                            TIdSocketHandle &binding) {
            {
                std::unique_lock held(m_lock);
                m_opened.wait_for(held, Norvale::Test::WaitLimit, [this] { return m_open; });
            }
            handler(sender, message, binding);
        };
    }
    void release()
    {
        const std::lock_guard held(m_lock);
        m_open = true;
        m_opened.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_opened;
    bool m_open = false;
};

class StatusCountersTest : public Norvale::Test::WindowFixture
{
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        // The expected texts are in English digits, whatever the machine's locale.
        m_locale = QLocale();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    void TearDown() override
    {
        m_gate.release(); // before the window stops its listener, which waits for the handler
        WindowFixture::TearDown();
        QLocale::setDefault(m_locale);
    }

    TAppForm &CreateOnPort(std::uint16_t port)
    {
        WriteSettings("Port=" + QByteArray::number(port) + "\r\nSave=OFF\r\nDisplay=ON\r\n");
        TAppForm &form = Create();
        form.Counters().setClockForTesting([this] { return m_nowMs; });
        form.show();
        return form;
    }

    QLabel &Label() { return *m_form->Counters().label(); }

    /// Sends count datagrams to the listener's IPv4 port and waits until the pane shows them.
    void SendAndShow(std::uint16_t port, int count)
    {
        UdpSocket sender;
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(sender.sendTo(port, "<13>counted " + std::to_string(i)));
        ASSERT_TRUE(Norvale::Test::WaitFor([&] {
            return m_form->Memo1->toPlainText().count(QStringLiteral("<13>counted ")) == count;
        })) << m_form->Memo1->toPlainText().toStdString();
    }

    std::int64_t m_nowMs = 0;
    QLocale m_locale;
    Gate m_gate;
};

TEST_F(StatusCountersTest, CountsWhileListeningAndShowNothingOtherwise)
{
    const std::uint16_t port = Norvale::Test::FreePort();
    TAppForm &form = CreateOnPort(port);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_TRUE(Label().isHidden());
    EXPECT_TRUE(Label().text().isEmpty());
    EXPECT_TRUE(form.StatusBar1->currentMessage().isEmpty());

    m_nowMs = 10000;
    form.BitBtn2Click();
    ASSERT_TRUE(form.IdSyslogServer1().Active());
    EXPECT_TRUE(Label().isVisible());
    EXPECT_EQ(Label().text(), QStringLiteral("0 msg/s \u00B7 0 received \u00B7 0 dropped by the kernel"));

    SendAndShow(port, 25);
    // Refreshed by the window's own timer, half a second after the start by the test's clock.
    m_nowMs = 10500;
    EXPECT_TRUE(Norvale::Test::WaitFor([&] {
        return Label().text() == QStringLiteral("50 msg/s \u00B7 25 received \u00B7 0 dropped by the kernel");
    })) << Label().text().toStdString();

    // A message on the left of the bar (a failed save's) leaves the counters in sight, and they it.
    form.StatusBar1->showMessage(QStringLiteral("3 messages could not be saved"));
    EXPECT_TRUE(Label().isVisible());
    m_nowMs = 11500;
    form.Counters().refresh();
    EXPECT_TRUE(Label().isVisible());
    EXPECT_EQ(form.StatusBar1->currentMessage(), QStringLiteral("3 messages could not be saved"));
    form.StatusBar1->clearMessage();

    form.BitBtn2Click();
    EXPECT_FALSE(form.IdSyslogServer1().Active());
    EXPECT_TRUE(Label().isHidden());
    EXPECT_TRUE(Label().text().isEmpty());
    EXPECT_FALSE(form.Counters().shown().has_value());

    // A new START counts from zero.
    m_nowMs = 20000;
    form.BitBtn2Click();
    ASSERT_TRUE(form.IdSyslogServer1().Active());
    EXPECT_EQ(Label().text(), QStringLiteral("0 msg/s \u00B7 0 received \u00B7 0 dropped by the kernel"));
    SendAndShow(port, 3);
    m_nowMs = 21000;
    form.Counters().refresh();
    EXPECT_EQ(Label().text(), QStringLiteral("3 msg/s \u00B7 3 received \u00B7 0 dropped by the kernel"));
}

TEST_F(StatusCountersTest, AStartThatFailedShowsNoCounters)
{
    // A port held on all IPv4 addresses, as another program would.
    UdpSocket holder(AF_INET);
    ASSERT_TRUE(holder.bindAny());
    TAppForm &form = CreateOnPort(holder.localPort());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
    ASSERT_EQ(Norvale::MessageBox::shown().size(), 1);
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("STOP"));
    EXPECT_TRUE(Label().isHidden());
    EXPECT_TRUE(Label().text().isEmpty());
}

/// The drops column of /proc/net/udp for the socket with this inode, read here on its own.
std::optional<std::uint64_t> ProcDrops(std::uint64_t inode)
{
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream columns(line);
        std::vector<std::string> column;
        for (std::string c; columns >> c;)
            column.push_back(c);
        if (column.size() > 12 && column[9] == std::to_string(inode))
            return std::stoull(column[12]);
    }
    return std::nullopt;
}

// With the listener's thread held up and its receive buffer small, a flood overflows the socket:
// every datagram sent is then either counted as received or as dropped by the kernel, and the
// window's drop count is the system's own.
TEST_F(StatusCountersTest, KernelDropsAreWhatTheSystemCountsForTheListenersSocket)
{
    const std::uint16_t port = Norvale::Test::FreePort();
    TAppForm &form = CreateOnPort(port);
    TIdSyslogServer &server = form.IdSyslogServer1();
    m_gate.holdUp(server);
    m_nowMs = 1000;
    form.BitBtn2Click();
    ASSERT_TRUE(server.Active());
    ASSERT_EQ(server.Bindings()[0].IPVersion, Id_IPv4);
    const int fd = server.Bindings()[0].Handle();
    const int small = 1; // the kernel rounds it up to its smallest buffer
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    struct stat st
    { };
    ASSERT_EQ(::fstat(fd, &st), 0);

    constexpr int Sent = 400;
    UdpSocket sender;
    const std::string datagram = "<13>flood " + std::string(200, 'f');
    for (int i = 0; i < Sent; ++i)
        ASSERT_TRUE(sender.sendTo(port, datagram));
    // On loopback a datagram is queued or dropped before its send returns.
    const std::optional<std::uint64_t> systemDrops = ProcDrops(st.st_ino);
    ASSERT_TRUE(systemDrops.has_value());
    EXPECT_GT(*systemDrops, 0u);

    m_gate.release();
    ASSERT_TRUE(Norvale::Test::WaitFor([&] {
        form.Counters().refresh();
        const auto &shown = form.Counters().shown();
        return shown && shown->kernelDrops && shown->received + *shown->kernelDrops == Sent;
    })) << Label().text().toStdString();
    EXPECT_EQ(form.Counters().shown()->kernelDrops, systemDrops);
    EXPECT_EQ(ProcDrops(st.st_ino), systemDrops);
    EXPECT_TRUE(Label().text().endsWith(QLocale().toString(static_cast<qulonglong>(*systemDrops))
                                        + QStringLiteral(" dropped by the kernel")))
        << Label().text().toStdString();
}

} // namespace
