// The main window with its real listener on loopback: datagrams from two families at once must
// leave the pane and syslog.txt telling the same story.
#include "gui/AppForm.h"
#include "gui/Dialogs.h"
#include "gui/LineView.h"
#include "gui/PaneControls.h"
#include "gui/SpinField.h"
#include "syslog/SyslogServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/FileLock.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WindowFixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "receiver/MessageSink.h"

namespace {

using namespace std::chrono_literals;
using Norvale::Test::FileLock;

/// Sends datagrams "<13>TAG NNNNN|" from its own thread to one loopback address.
class Sender
{
public:
    Sender(int family, std::uint16_t port, QByteArray tag)
        : m_tag(std::move(tag))
        , m_socket(family)
    {
        m_socket.connectLoopback(port);
    }
    ~Sender()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    /// Starts sending count datagrams once go is set, at a pace a loaded machine keeps up with,
    /// until count are out or stop is set.
    void start(int count, const std::atomic<bool> &go, const std::atomic<bool> &stop)
    {
        m_thread = std::thread([this, count, &go, &stop] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < count && !stop.load(); ++i) {
                const QByteArray datagram = "<13>" + m_tag + ' ' + QByteArray::number(i).rightJustified(5, '0') + '|';
                if (m_socket.send(datagram))
                    m_sent.fetch_add(1);
                if (i % 5 == 4)
                    std::this_thread::sleep_for(1ms);
            }
        });
    }
    void join() { m_thread.join(); }
    int sent() const { return m_sent.load(); }

private:
    QByteArray m_tag;
    Norvale::Test::UdpSocket m_socket;
    std::thread m_thread;
    std::atomic<int> m_sent = 0;
};

class AppFormLoopback : public Norvale::Test::WindowFixture, public ::testing::WithParamInterface<int>
{
protected:
    AppFormLoopback()
        : WindowFixture({QStringLiteral("logs")})
    { }

    void SetUp() override
    {
        WindowFixture::SetUp();
        m_logs = Folder(QStringLiteral("logs"));
        m_port = Norvale::Test::FreePort();
    }

    TAppForm &StartListening(int cap)
    {
        WriteSettings("Port=" + QByteArray::number(m_port) + "\r\nSave=ON\r\nSave Folder=" + m_logs.toUtf8()
                      + "\r\nDisplay Lines=" + QByteArray::number(cap) + "\r\nTimestamp=OFF\r\nHostname=OFF\r\n");
        Create();
        m_form->show();
        m_form->BitBtn2Click();
        EXPECT_TRUE(m_form->IdSyslogServer1().Active());
        return *m_form;
    }

    QByteArrayList FileMessages() const
    {
        QByteArrayList messages = Norvale::Test::ReadAll(m_logs + QStringLiteral("/syslog.txt")).split('|');
        messages.removeLast(); // after the last separator (a missing file reads as empty: its only piece)
        return messages;
    }

    /// The lines of the pane in use: the text pane, or the line view under a large cap.
    QByteArrayList PaneLines() const
    {
        if (m_form->PaneTools().large()) {
            const Norvale::LineViewSource *rows = m_form->PaneLines()->source();
            QByteArrayList lines;
            for (qsizetype row = 0; row < rows->rowCount(); ++row)
                lines.append(rows->rowText(row).toUtf8());
            return lines;
        }
        const QString text = m_form->Memo1->toPlainText();
        return text.isEmpty() ? QByteArrayList() : text.toUtf8().split('\n');
    }

    /// The pane holds the file's last cap + 1 messages, each shown as its raw text.
    void ExpectPaneIsTheTailOfTheFile(int cap)
    {
        const QByteArrayList file = FileMessages();
        QByteArrayList tail = file.mid(std::max<qsizetype>(0, file.size() - cap - 1));
        for (QByteArray &message : tail)
            message += '|';
        ASSERT_TRUE(Norvale::Test::WaitFor([&] { return PaneLines() == tail; }, 10000))
            << "pane " << PaneLines().size() << " lines, file " << file.size() << " messages";
    }

    /// Each family's messages are in the file in the order they were sent, none twice; with
    /// gapless, none missing either. Counts the messages of each family.
    static void ExpectEachFamilyInOrder(const QByteArrayList &messages, bool gapless, int &fromFour, int &fromSix)
    {
        fromFour = fromSix = 0;
        int next[2] = {0, 0};
        for (const QByteArray &message : messages) {
            ASSERT_TRUE(message.startsWith("<13>v4 ") || message.startsWith("<13>v6 ")) << message.toStdString();
            const bool six = message.startsWith("<13>v6 ");
            const int number = message.mid(7).toInt();
            if (gapless)
                ASSERT_EQ(number, next[six]) << message.toStdString();
            else
                ASSERT_GE(number, next[six]) << message.toStdString();
            next[six] = number + 1;
            ++(six ? fromSix : fromFour);
        }
    }

    QString m_logs;
    std::uint16_t m_port = 0;
};

TEST_P(AppFormLoopback, BothFamiliesAtOnceLeaveThePaneAndTheFileInTheSameOrder)
{
    const int cap = GetParam();
    // Fewer than an unprivileged user's default receive buffer holds (425,984 bytes, about 512 of
    // these datagrams), so that none is lost even when the listener gets no processor time while
    // they are sent.
    constexpr int PerFamily = 400;
    StartListening(cap);
    std::atomic<bool> go = false;
    std::atomic<bool> stop = false;
    Sender four(AF_INET, m_port, "v4");
    Sender six(AF_INET6, m_port, "v6");
    four.start(PerFamily, go, stop);
    six.start(PerFamily, go, stop);
    go = true;
    // The window keeps handling its events while the datagrams come in.
    ASSERT_TRUE(Norvale::Test::WaitFor([&] { return FileMessages().size() >= 2 * PerFamily; }, 10000))
        << FileMessages().size() << " of " << 2 * PerFamily << " arrived";
    four.join();
    six.join();

    const QByteArrayList messages = FileMessages();
    EXPECT_EQ(messages.size(), 2 * PerFamily);
    int fromFour = 0;
    int fromSix = 0;
    ExpectEachFamilyInOrder(messages, true, fromFour, fromSix);
    EXPECT_EQ(fromFour, PerFamily);
    EXPECT_EQ(fromSix, PerFamily);
    ExpectPaneIsTheTailOfTheFile(cap);
    EXPECT_EQ(PaneLines().size(), std::min(cap + 1, 2 * PerFamily));
}

// A pane that keeps everything shows the file's whole order; a short one its newest lines.
INSTANTIATE_TEST_SUITE_P(Caps, AppFormLoopback, ::testing::Values(5000, 40));

TEST_F(AppFormLoopback, StoppingDuringAFloodWaitsForNoOneAndKeepsPaneAndFileAlike)
{
    constexpr int cap = 30;
    TAppForm &form = StartListening(cap);
    std::atomic<bool> go = false;
    std::atomic<bool> stop = false;
    Sender four(AF_INET, m_port, "v4");
    Sender six(AF_INET6, m_port, "v6");
    four.start(100000, go, stop);
    six.start(100000, go, stop);
    go = true;
    ASSERT_TRUE(Norvale::Test::WaitFor([&] { return FileMessages().size() >= 200; }, 10000));
    // Listener threads are busy handing lines over while the user-interface thread waits for them.
    form.BitBtn2Click();
    EXPECT_FALSE(form.IdSyslogServer1().Active());
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("Activate"));
    stop = true;
    four.join();
    six.join();
    // The stop did not wait for the log file; what was queued is written in the background.
    form.Sink().flush();

    int fromFour = 0;
    int fromSix = 0;
    ExpectEachFamilyInOrder(FileMessages(), false, fromFour, fromSix);
    EXPECT_GT(fromFour + fromSix, 0);
    ExpectPaneIsTheTailOfTheFile(cap);
    // Stopped means stopped: nothing more arrives.
    const qsizetype stoppedAt = FileMessages().size();
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(FileMessages().size(), stoppedAt);
    EXPECT_TRUE(Norvale::MessageBox::shown().isEmpty());
}

/// Sends count datagrams from one family and waits until the pane shows them all.
void SendAndShow(TAppForm &form, std::uint16_t port, const QByteArray &tag, int count)
{
    std::atomic<bool> go = true;
    std::atomic<bool> stop = false;
    Sender sender(AF_INET, port, tag);
    sender.start(count, go, stop);
    sender.join();
    ASSERT_TRUE(Norvale::Test::WaitFor([&] {
        return form.Memo1->toPlainText().count(QString::fromLatin1("<13>" + tag + ' ')) == count;
    })) << form.Memo1->toPlainText().toStdString();
}

// Another program holds syslog.txt locked: STOP gives the button back without waiting for the
// file, a new START works while the queue drains, and the file ends up complete and in order.
TEST_F(AppFormLoopback, StopDoesNotWaitForALockedLogFile)
{
    TAppForm &form = StartListening(100);
    FileLock lock(m_logs + QStringLiteral("/syslog.txt"));
    ASSERT_TRUE(lock.locked());
    SendAndShow(form, m_port, "v4", 3);

    QElapsedTimer stopTime;
    stopTime.start();
    form.BitBtn2Click();
    EXPECT_LT(stopTime.elapsed(), 1000);
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("Activate"));
    EXPECT_TRUE(form.SpinEdit2->isEnabled());
    EXPECT_GT(form.Sink().pendingSaves(), 0u);

    form.BitBtn2Click();
    ASSERT_TRUE(form.IdSyslogServer1().Active());
    SendAndShow(form, m_port, "v6", 1);
    lock.release();

    form.Sink().flush();
    EXPECT_EQ(form.Sink().failedSaves(), 0u);
    EXPECT_EQ(FileMessages(), (QByteArrayList{"<13>v4 00000", "<13>v4 00001", "<13>v4 00002", "<13>v6 00000"}));
    form.BitBtn2Click();
    EXPECT_TRUE(Norvale::MessageBox::shown().isEmpty());
}

// Ending the program while syslog.txt stays locked: the window goes within the exit's time limit
// and says on standard error how many messages were not saved.
TEST_F(AppFormLoopback, ExitIsBoundedWhileTheLogFileStaysLockedAndReportsWhatWasLost)
{
    TAppForm &form = StartListening(100);
    FileLock lock(m_logs + QStringLiteral("/syslog.txt"));
    ASSERT_TRUE(lock.locked());
    SendAndShow(form, m_port, "v4", 6);

    ::testing::internal::CaptureStderr();
    QElapsedTimer exitTime;
    exitTime.start();
    m_form.reset();
    const qint64 took = exitTime.elapsed();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_LT(took, 6500);
    EXPECT_NE(errors.find("norvale: 6 messages could not be saved before exit"), std::string::npos) << errors;
}

} // namespace
