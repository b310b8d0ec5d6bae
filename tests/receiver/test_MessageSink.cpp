#include "receiver/MessageSink.h"

#include "receiver/LogFileAppender.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace Norvale;

namespace {

QByteArray ReadBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

class MessageSinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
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
    MessageSink m_sink{m_feed};
    QStringList m_pane;
};

} // namespace

TEST_F(MessageSinkTest, OptionsChooseWhereEachMessageGoes)
{
    m_sink.setDisplay(true);
    m_sink.setCap(100);
    m_sink.setSave(false);
    m_sink.handle(QStringLiteral("line 1"), QStringLiteral("raw 1"));
    m_sink.flush();
    EXPECT_FALSE(QFile::exists(logFile()));

    m_sink.setSave(true);
    m_sink.handle(QStringLiteral("line 2"), QStringLiteral("raw 2"));

    // Display off: the pane keeps its lines, saving goes on.
    m_sink.setDisplay(false);
    m_sink.handle(QStringLiteral("line 3"), QStringLiteral("raw 3"));
    // Save off again: a message already taken is still written, later ones are not.
    m_sink.setSave(false);
    m_sink.handle(QStringLiteral("line x"), QStringLiteral("raw x"));
    m_sink.flush();

    EXPECT_EQ(drainedPane(), (QStringList{QStringLiteral("line 1"), QStringLiteral("line 2")}));
    EXPECT_EQ(ReadBytes(logFile()), QByteArray("raw 2raw 3"));

    // The cap in force for each message is the one used.
    m_sink.setDisplay(true);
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

    m_sink.handle(QStringLiteral("line 1"), QStringLiteral("raw 1"));
    m_sink.flush();
    EXPECT_EQ(m_sink.failedSaves(), 1u);
    ASSERT_TRUE(QDir().mkdir(folder));
    m_sink.handle(QStringLiteral("line 2"), QStringLiteral("raw 2"));
    m_sink.flush();
    EXPECT_EQ(m_sink.failedSaves(), 1u);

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
    m_sink.flush();

    QStringList fileLines = QString::fromUtf8(ReadBytes(logFile())).split(u'\n');
    ASSERT_EQ(fileLines.takeLast(), QString());
    EXPECT_EQ(fileLines.size(), 2 * PerThread);
    EXPECT_TRUE(drainedPane() == fileLines);
}

namespace {

// An appender the test holds back: it records what it is given and lets each text through only
// while the gate is open; a text starting with "fail" throws, as a failed append does.
class GatedAppender
{
public:
    MessageSink::Appender appender()
    {
        return [this](const QString &folder, const QString &text) {
            std::unique_lock lock(m_mutex);
            m_opened.wait(lock, [this] { return m_open; });
            if (text.startsWith(QLatin1String("fail")))
                throw Exception(QStringLiteral("cannot write"));
            m_written.append(folder + u'|' + text);
        };
    }
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_opened.notify_all();
    }
    QStringList written()
    {
        std::lock_guard lock(m_mutex);
        return m_written;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
    QStringList m_written;
};

bool WaitUntil(const std::function<bool()> &condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

QString Numbered(int i)
{
    return QStringLiteral("m%1").arg(i);
}

} // namespace

// A writer that cannot keep up holds the listeners at the bound instead of letting the queue grow;
// every text taken is written afterwards, in order, to the folder in force when it was handled.
TEST(MessageSinkQueue, FullQueueHoldsListenersAndLosesNothing)
{
    struct Row
    {
        const char *name;
        int textLength;
        MessageSink::Limits limits;
        int held; // queued plus the one being written
    };
    const Row rows[] = {
        {"entries", 2, {4, 1 << 20}, 5},
        // 2000 bytes of text each: three fit the budget with their overhead, a fourth does not.
        {"bytes", 1000, {1000, 6600}, 4},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto text = [&](int i) {
            return QStringLiteral("%1").arg(i, 2, 10, QLatin1Char('0')).leftJustified(row.textLength, u'x');
        };
        constexpr int Total = 20;
        PaneFeed feed;
        GatedAppender gate;
        MessageSink sink(feed, row.limits, gate.appender());
        sink.setSave(true);
        sink.setSaveFolder(QStringLiteral("A"));
        std::atomic<int> handled = 0;
        std::thread listener([&] {
            for (int i = 0; i < Total; ++i) {
                sink.handle(QString(), text(i));
                ++handled;
            }
        });
        const bool reached = WaitUntil([&] { return sink.pendingSaves() == static_cast<std::size_t>(row.held); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(reached);
        EXPECT_EQ(sink.pendingSaves(), static_cast<std::size_t>(row.held));
        EXPECT_EQ(handled.load(), row.held);

        // The listener waits with the next text and its folder already taken; later ones get the
        // new folder, the waiting ones keep theirs.
        sink.setSaveFolder(QStringLiteral("B"));
        gate.open();
        listener.join();
        sink.flush();
        EXPECT_EQ(sink.pendingSaves(), 0u);
        QStringList want;
        for (int i = 0; i < Total; ++i)
            want.append((i <= row.held ? QStringLiteral("A|") : QStringLiteral("B|")) + text(i));
        EXPECT_EQ(gate.written(), want);
    }
}

// A message larger than the whole budget is still taken when nothing else waits.
TEST(MessageSinkQueue, OversizedMessageStillPasses)
{
    PaneFeed feed;
    GatedAppender gate;
    gate.open();
    MessageSink sink(feed, {4, 16}, gate.appender());
    sink.setSave(true);
    sink.setSaveFolder(QStringLiteral("F"));
    const QString big(100, u'b');
    sink.handle(QString(), big);
    sink.handle(QString(), QStringLiteral("small"));
    sink.flush();
    EXPECT_EQ(gate.written(), (QStringList{QStringLiteral("F|") + big, QStringLiteral("F|small")}));
}

// Failed appends are counted and skipped; the writer goes on with the next text.
TEST(MessageSinkQueue, FailedAppendSkipsOnlyThatText)
{
    PaneFeed feed;
    GatedAppender gate;
    MessageSink sink(feed, {}, gate.appender());
    sink.setSave(true);
    sink.setSaveFolder(QStringLiteral("F"));
    for (const char *text : {"fail 1", "ok 1", "fail 2", "fail 3", "ok 2"})
        sink.handle(QString(), QString::fromLatin1(text));
    gate.open();
    sink.flush();
    EXPECT_EQ(sink.failedSaves(), 3u);
    EXPECT_EQ(gate.written(), (QStringList{QStringLiteral("F|ok 1"), QStringLiteral("F|ok 2")}));
}

// Stopping during a flood: the listeners are joined (as the listener's stop does) while they wait
// for room, then the sink is flushed and destroyed. Nothing deadlocks and every text taken is in
// the file, in the pane's order.
TEST(MessageSinkQueue, StopDuringFloodWritesEveryTakenMessage)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    PaneFeed feed;
    std::atomic<bool> stop = false;
    std::atomic<int> taken = 0;
    {
        // A small queue and the real appender: the listeners spend most of the run waiting.
        MessageSink sink(feed, {64, 1 << 20});
        sink.setDisplay(true);
        sink.setCap(1 << 20);
        sink.setSave(true);
        sink.setSaveFolder(dir.path());
        auto listener = [&](char id) {
            for (int i = 0; !stop; ++i) {
                const QString text = QStringLiteral("%1%2\n").arg(QLatin1Char(id)).arg(i);
                sink.handle(text.trimmed(), text);
                ++taken;
            }
        };
        std::thread a(listener, 'a');
        std::thread b(listener, 'b');
        EXPECT_TRUE(WaitUntil([&] { return taken > 500 && sink.pendingSaves() > 32; }));
        stop = true;
        a.join();
        b.join();
        sink.flush();
        EXPECT_EQ(sink.pendingSaves(), 0u);
        EXPECT_EQ(sink.failedSaves(), 0u);
        QStringList fileLines = QString::fromUtf8(ReadBytes(SyslogFilePath(dir.path()))).split(u'\n');
        ASSERT_EQ(fileLines.takeLast(), QString());
        EXPECT_EQ(fileLines.size(), taken.load());
        QStringList pane;
        feed.drain().applyTo(pane);
        EXPECT_TRUE(pane == fileLines);
    }
}

// The destructor writes what is still queued.
TEST(MessageSinkQueue, DestructionWritesWhatWaits)
{
    PaneFeed feed;
    GatedAppender gate;
    std::thread opener;
    {
        MessageSink sink(feed, {}, gate.appender());
        sink.setSave(true);
        sink.setSaveFolder(QStringLiteral("F"));
        for (int i = 0; i < 100; ++i)
            sink.handle(QString(), Numbered(i));
        opener = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            gate.open();
        });
    }
    opener.join();
    QStringList want;
    for (int i = 0; i < 100; ++i)
        want.append(QStringLiteral("F|") + Numbered(i));
    EXPECT_EQ(gate.written(), want);
}
