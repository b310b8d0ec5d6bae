/*
 * Tests MessageSink, which takes each message as a display line and a raw text. Display lines go
 * to a PaneFeed, which drainedPane applies to a QStringList; raw texts are appended to the syslog
 * file in the save folder while saving is on. The tests cover how the display, save and cap
 * options choose destinations, a save that fails while its folder is missing, and the order that
 * the pane and the file show when two threads hand in messages at once.
 */
#include "app/MessageSink.h"

#include "app/LogFileAppender.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Norvale;

namespace {

QByteArray ReadBytes(const QString &path)
{
    QFile file(path);
    // A missing file gives a marker that no expected content equals, so the comparison fails and
    // shows why.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

class MessageSinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // Each test starts with the temporary folder as the save folder. A test can point it
        // elsewhere afterwards.
        m_sink.setSaveFolder(m_dir.path());
    }
    QString logFile() const { return SyslogFilePath(m_dir.path()); }
    QStringList drainedPane()
    {
        m_feed.drain().applyTo(m_pane);
        return m_pane;
    }

    QTemporaryDir m_dir;
    PaneFeed m_feed;
    // Members are built in declaration order, so m_feed already exists when the sink takes it by
    // reference.
    MessageSink m_sink{m_feed};
    QStringList m_pane;
};

} // namespace

TEST_F(MessageSinkTest, OptionsChooseWhereEachMessageGoes)
{
    m_sink.setDisplay(true);
    m_sink.setCap(100);
    m_sink.setSave(false);
    EXPECT_TRUE(m_sink.handle(QStringLiteral("line 1"), QStringLiteral("raw 1")));
    EXPECT_FALSE(QFile::exists(logFile()));

    m_sink.setSave(true);
    EXPECT_TRUE(m_sink.handle(QStringLiteral("line 2"), QStringLiteral("raw 2")));

    // Display off: the pane keeps its lines, saving goes on.
    m_sink.setDisplay(false);
    EXPECT_TRUE(m_sink.handle(QStringLiteral("line 3"), QStringLiteral("raw 3")));

    EXPECT_EQ(drainedPane(), (QStringList{QStringLiteral("line 1"), QStringLiteral("line 2")}));
    EXPECT_EQ(ReadBytes(logFile()), QByteArray("raw 2raw 3"));

    // The cap in force for each message is the one used.
    m_sink.setDisplay(true);
    // With cap 0, the next check expects only the newest line to be left in the pane.
    m_sink.setCap(0);
    m_sink.handle(QStringLiteral("line 4"), QStringLiteral("raw 4"));
    EXPECT_EQ(drainedPane(), QStringList{QStringLiteral("line 4")});
}

TEST_F(MessageSinkTest, FailedSaveIsDroppedForThatMessageOnly)
{
    const QString folder = m_dir.filePath(QStringLiteral("save"));
    m_sink.setDisplay(true);
    m_sink.setCap(10);
    m_sink.setSave(true);
    m_sink.setSaveFolder(folder);

    // The folder does not exist yet, so saving fails and handle returns false. The line still
    // reaches the pane.
    EXPECT_FALSE(m_sink.handle(QStringLiteral("line 1"), QStringLiteral("raw 1")));
    ASSERT_TRUE(QDir().mkdir(folder));
    EXPECT_TRUE(m_sink.handle(QStringLiteral("line 2"), QStringLiteral("raw 2")));

    EXPECT_EQ(drainedPane(), (QStringList{QStringLiteral("line 1"), QStringLiteral("line 2")}));
    EXPECT_EQ(ReadBytes(SyslogFilePath(folder)), QByteArray("raw 2"));
}

// Two listener threads at once: the pane and the file list the messages in the same order.
TEST_F(MessageSinkTest, PaneAndFileSeeTheSameOrder)
{
    constexpr int PerThread = 2000;
    m_sink.setDisplay(true);
    m_sink.setCap(2 * PerThread);
    m_sink.setSave(true);
    std::atomic<int> running = 2;
    auto listener = [&](char id) {
        for (int i = 0; i < PerThread; ++i) {
            const QString text = QStringLiteral("%1%2\n").arg(QLatin1Char(id)).arg(i);
            // The file gets the text with its newline, and the pane gets it trimmed, so the two
            // can be compared line for line.
            m_sink.handle(text.trimmed(), text);
        }
        --running;
    };
    std::thread a(listener, 'a');
    std::thread b(listener, 'b');
    // Drain while they run, as the user-interface thread would.
    while (running > 0) {
        drainedPane();
        std::this_thread::yield();
    }
    a.join();
    b.join();

    QStringList fileLines = QString::fromUtf8(ReadBytes(logFile())).split(u'\n');
    // The file ends with a newline, so splitting leaves an empty last part, which is removed here.
    ASSERT_EQ(fileLines.takeLast(), QString());
    EXPECT_EQ(fileLines.size(), 2 * PerThread);
    EXPECT_TRUE(drainedPane() == fileLines);
}
