#include "receiver/MessageSink.h"

#include "receiver/HostFiles.h"
#include "receiver/LogFileAppender.h"
#include "receiver/PaneFeed.h"
#include "receiver/Rules.h"
#include "syslog/SyslogMessage.h"
#include "tests/support/FileLock.h"
#include "tests/support/Waits.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/Files.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Norvale;
using Norvale::Test::FileLock;
using namespace std::chrono_literals;

using Norvale::Test::ReadOrMissing;

namespace {

// A listener's handing over of one datagram: with both prefixes off, the line is the raw text.
void Handle(MessageSink &sink, const QString &raw)
{
    TIdSysLogMessage message;
    message.ReadFromBytes(raw.toUtf8(), QStringLiteral("127.0.0.1"));
    sink.handle(message);
}

using Norvale::Test::WaitUntil;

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
    PaneOutput m_output{m_feed};
    MessageSink m_sink{&m_output};
    QStringList m_pane;
};

} // namespace

TEST_F(MessageSinkTest, OptionsChooseWhereEachMessageGoes)
{
    m_sink.setDisplay(true);
    m_sink.setCap(100);
    m_sink.setSave(false);
    Handle(m_sink, QStringLiteral("raw 1"));
    m_sink.flush();
    EXPECT_FALSE(QFile::exists(logFile()));

    m_sink.setSave(true);
    Handle(m_sink, QStringLiteral("raw 2"));

    // Display off: the pane keeps its lines, saving goes on.
    m_sink.setDisplay(false);
    Handle(m_sink, QStringLiteral("raw 3"));
    // Save off again: a message already taken is still written, later ones are not.
    m_sink.setSave(false);
    Handle(m_sink, QStringLiteral("raw x"));
    m_sink.flush();

    EXPECT_EQ(drainedPane(), (QStringList{QStringLiteral("raw 1"), QStringLiteral("raw 2")}));
    EXPECT_EQ(ReadOrMissing(logFile()), QByteArray("raw 2raw 3"));

    // The cap in force for each message is the one used.
    m_sink.setDisplay(true);
    m_sink.setCap(0);
    Handle(m_sink, QStringLiteral("raw 4"));
    EXPECT_EQ(drainedPane(), QStringList{QStringLiteral("raw 4")});

    // So are the prefixes; the file always gets the raw text alone.
    m_sink.setSave(true);
    m_sink.setHostname(true);
    TIdSysLogMessage message;
    message.ReadFromBytes(QByteArray("<13>Nov 25 14:03:07 myhost app: hi"), QStringLiteral("192.0.2.7"));
    m_sink.handle(message);
    m_sink.flush();
    EXPECT_EQ(drainedPane(), QStringList{QStringLiteral("myhost <13>Nov 25 14:03:07 myhost app: hi")});
    EXPECT_EQ(ReadOrMissing(logFile()), QByteArray("raw 2raw 3<13>Nov 25 14:03:07 myhost app: hi"));
}

namespace {

// Records what the sink hands over, and asks for the line only when told to.
class RecordingOutput final : public MessageOutput
{
public:
    bool wantsLine(const SinkOptions &options) const override { return want && options.timestamp; }
    void put(const TIdSysLogMessage &message, const QString &line, const SinkOptions &options) override
    {
        Q_UNUSED(options);
        raws.append(message.RawMessage());
        lines.append(line);
    }
    bool want = false;
    QStringList raws;
    QStringList lines;
};

} // namespace

// Headless with --json shows no display line: then none is built at all.
TEST(MessageSinkOutput, LineIsBuiltOnlyWhenSomethingShowsIt)
{
    RecordingOutput output;
    MessageSink sink(&output);
    sink.setTimestamp(true);
    Handle(sink, QStringLiteral("one"));
    output.want = true;
    Handle(sink, QStringLiteral("two"));
    ASSERT_EQ(output.raws, (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
    EXPECT_TRUE(output.lines[0].isEmpty());
    EXPECT_TRUE(output.lines[1].endsWith(QStringLiteral(" two")) && output.lines[1].size() > 4)
        << output.lines[1].toStdString();
}

TEST_F(MessageSinkTest, FailedSaveIsDroppedForThatMessageOnly)
{
    const QString folder = m_dir.filePath(QStringLiteral("save"));
    m_sink.setDisplay(true);
    m_sink.setCap(10);
    m_sink.setSave(true);
    m_sink.setSaveFolder(folder);

    Handle(m_sink, QStringLiteral("raw 1"));
    m_sink.flush();
    EXPECT_EQ(m_sink.failedSaves(), 1u);
    ASSERT_TRUE(QDir().mkdir(folder));
    Handle(m_sink, QStringLiteral("raw 2"));
    m_sink.flush();
    EXPECT_EQ(m_sink.failedSaves(), 1u);

    EXPECT_EQ(drainedPane(), (QStringList{QStringLiteral("raw 1"), QStringLiteral("raw 2")}));
    EXPECT_EQ(ReadOrMissing(SyslogFilePath(folder)), QByteArray("raw 2"));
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
        for (int i = 0; i < PerThread; ++i)
            Handle(m_sink, QStringLiteral("%1%2;").arg(QLatin1Char(id)).arg(i));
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

    QStringList fileMessages = QString::fromUtf8(ReadOrMissing(logFile())).split(u';');
    ASSERT_EQ(fileMessages.takeLast(), QString());
    EXPECT_EQ(fileMessages.size(), 2 * PerThread);
    QStringList pane = drainedPane();
    for (QString &line : pane)
        line.chop(1);
    EXPECT_TRUE(pane == fileMessages);
}

namespace {

// An appender the test holds back: it records each call and lets it through only while the gate
// is open. A text starting with "fail" is not saved; one starting with "oom" or "odd" makes the
// call throw something that is not our own error type.
class GatedAppender
{
public:
    MessageSink::Appender appender()
    {
        return [this](const QString &folder, const QList<QString> &texts) -> std::size_t {
            std::unique_lock lock(m_mutex);
            ++m_entered;
            m_opened.wait(lock, [this] { return m_open; });
            m_calls.append(folder + u':' + texts.join(u','));
            std::size_t failed = 0;
            for (const QString &text : texts) {
                if (text.startsWith(QLatin1String("oom")))
                    throw std::bad_alloc();
                if (text.startsWith(QLatin1String("odd")))
                    throw std::runtime_error("not ours");
                if (text.startsWith(QLatin1String("fail")))
                    ++failed;
                else
                    m_written.append(folder + u'|' + text);
            }
            return failed;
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
    QStringList calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    int entered()
    {
        std::lock_guard lock(m_mutex);
        return m_entered;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
    int m_entered = 0;
    QStringList m_written;
    QStringList m_calls;
};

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
        GatedAppender gate;
        MessageSink sink(nullptr, row.limits, gate.appender());
        sink.setSave(true);
        sink.setSaveFolder(QStringLiteral("A"));
        // The first text alone is being written when the others come.
        Handle(sink, text(0));
        ASSERT_TRUE(WaitUntil([&] { return gate.entered() == 1; }));
        std::atomic<int> handled = 1;
        std::thread listener([&] {
            for (int i = 1; i < Total; ++i) {
                Handle(sink, text(i));
                ++handled;
            }
        });
        // It hands over what fits, then waits with the next one.
        EXPECT_TRUE(WaitUntil([&] { return sink.listenersWaitingForRoom() == 1; }));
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

// The writer takes everything waiting at once and hands over each run of texts bound for the
// same folder in one call, in order.
TEST(MessageSinkQueue, WriterTakesWhatWaitsAndAppendsEachFolderRunAtOnce)
{
    GatedAppender gate;
    MessageSink sink(nullptr, {}, gate.appender());
    sink.setSave(true);
    sink.setSaveFolder(QStringLiteral("A"));
    Handle(sink, QStringLiteral("m0"));
    ASSERT_TRUE(WaitUntil([&] { return gate.entered() == 1; }));
    const char *folders = "AABBA";
    for (int i = 1; i <= 5; ++i) {
        sink.setSaveFolder(QString(QLatin1Char(folders[i - 1])));
        Handle(sink, Numbered(i));
    }
    gate.open();
    sink.flush();
    EXPECT_EQ(gate.calls(),
              (QStringList{QStringLiteral("A:m0"), QStringLiteral("A:m1,m2"), QStringLiteral("B:m3,m4"),
                           QStringLiteral("A:m5")}));
}

// A batch is bounded, so a long queue is written in several calls rather than one huge one.
TEST(MessageSinkQueue, BatchesAreBounded)
{
    GatedAppender gate;
    MessageSink sink(nullptr, {}, gate.appender());
    sink.setSave(true);
    sink.setSaveFolder(QStringLiteral("F"));
    Handle(sink, QStringLiteral("first"));
    ASSERT_TRUE(WaitUntil([&] { return gate.entered() == 1; }));
    const int queued = static_cast<int>(MessageSink::BatchEntries) + 10;
    for (int i = 0; i < queued; ++i)
        Handle(sink, Numbered(i));
    gate.open();
    sink.flush();
    const QStringList calls = gate.calls();
    ASSERT_EQ(calls.size(), 3);
    EXPECT_EQ(calls[1].count(u','), static_cast<qsizetype>(MessageSink::BatchEntries) - 1);
    EXPECT_EQ(calls[2], QStringLiteral("F:m4096,m4097,m4098,m4099,m4100,m4101,m4102,m4103,m4104,m4105"));
    EXPECT_EQ(gate.written().size(), queued + 1);
}

// A message larger than the whole budget is still taken when nothing else waits.
TEST(MessageSinkQueue, OversizedMessageStillPasses)
{
    GatedAppender gate;
    gate.open();
    MessageSink sink(nullptr, {4, 16}, gate.appender());
    sink.setSave(true);
    sink.setSaveFolder(QStringLiteral("F"));
    const QString big(100, u'b');
    Handle(sink, big);
    Handle(sink, QStringLiteral("small"));
    sink.flush();
    EXPECT_EQ(gate.written(), (QStringList{QStringLiteral("F|") + big, QStringLiteral("F|small")}));
}

// Failed appends are counted and skipped; the writer goes on with the next text. Errors of any
// other kind (out of memory in a conversion, say) count every text of that call as not saved and
// leave the process and the writer running.
TEST(MessageSinkQueue, FailedAppendsAreCountedWhateverTheyThrow)
{
    const struct
    {
        const char *name;
        std::vector<const char *> texts; // all in one call
        std::uint64_t failed;
        QStringList written;
    } rows[] = {
        {"reported",
         {"fail 1", "ok 1", "fail 2", "fail 3", "ok 2"},
         3,
         {QStringLiteral("F|ok 1"), QStringLiteral("F|ok 2")}},
        {"bad_alloc", {"oom"}, 1, {}},
        {"bad_alloc midway", {"ok 1", "oom", "ok 2"}, 3, {QStringLiteral("F|ok 1")}},
        {"another exception", {"odd", "ok 1"}, 2, {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        GatedAppender gate;
        MessageSink sink(nullptr, {}, gate.appender());
        sink.setSave(true);
        sink.setSaveFolder(QStringLiteral("F"));
        Handle(sink, QStringLiteral("ahead"));
        ASSERT_TRUE(WaitUntil([&] { return gate.entered() == 1; }));
        for (const char *text : row.texts)
            Handle(sink, QString::fromLatin1(text));
        gate.open();
        sink.flush();
        EXPECT_EQ(sink.failedSaves(), row.failed);
        EXPECT_EQ(sink.savedMessages(), 1 + row.texts.size() - row.failed);
        EXPECT_EQ(gate.written(), QStringList{QStringLiteral("F|ahead")} + row.written);

        // The writer is still there for the next message.
        Handle(sink, QStringLiteral("after"));
        sink.flush();
        EXPECT_EQ(gate.written().last(), QStringLiteral("F|after"));
        EXPECT_EQ(sink.failedSaves(), row.failed);
        EXPECT_EQ(sink.savedMessages(), 2 + row.texts.size() - row.failed);
    }
}

// Stopping during a flood: the listeners are joined (as the listener's stop does) while they wait
// for room, then the sink is flushed and destroyed. Nothing deadlocks and every text taken is in
// the file, in the pane's order.
TEST(MessageSinkQueue, StopDuringFloodWritesEveryTakenMessage)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    PaneFeed feed;
    PaneOutput output(feed);
    std::atomic<bool> stop = false;
    std::atomic<int> taken = 0;
    {
        // A small queue and the real appender: the listeners spend most of the run waiting.
        MessageSink sink(&output, {64, 1 << 20});
        sink.setDisplay(true);
        sink.setCap(1 << 20);
        sink.setSave(true);
        sink.setSaveFolder(dir.path());
        auto listener = [&](char id) {
            for (int i = 0; !stop; ++i) {
                Handle(sink, QStringLiteral("%1%2;").arg(QLatin1Char(id)).arg(i));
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
        QStringList fileMessages = QString::fromUtf8(ReadOrMissing(SyslogFilePath(dir.path()))).split(u';');
        ASSERT_EQ(fileMessages.takeLast(), QString());
        EXPECT_EQ(fileMessages.size(), taken.load());
        QStringList pane;
        feed.drain().applyTo(pane);
        for (QString &line : pane)
            line.chop(1);
        EXPECT_TRUE(pane == fileMessages);
    }
}

// While the listener is being stopped, a listener thread that waits for room goes on at once, so
// the stop never waits for the writer; the bound applies again afterwards.
TEST(MessageSinkQueue, StoppingListenersNeverWaitForRoom)
{
    GatedAppender gate;
    MessageSink sink(nullptr, {2, 1 << 20}, gate.appender());
    sink.setSave(true);
    sink.setSaveFolder(QStringLiteral("F"));
    Handle(sink, Numbered(0));
    ASSERT_TRUE(WaitUntil([&] { return gate.entered() == 1; }));
    std::atomic<int> handled = 0;
    std::thread listener([&] {
        for (int i = 1; i <= 3; ++i) {
            Handle(sink, Numbered(i));
            ++handled;
        }
    });
    // The third waits for room.
    EXPECT_TRUE(WaitUntil([&] { return sink.listenersWaitingForRoom() == 1; }));
    EXPECT_EQ(handled.load(), 2);
    {
        const MessageSink::ListenersStopping stopping(sink);
        listener.join(); // what a stop of the listener does
        EXPECT_EQ(handled.load(), 3);
        EXPECT_EQ(sink.pendingSaves(), 4u);
    }
    gate.open();
    sink.flush();
    EXPECT_EQ(
        gate.written(),
        (QStringList{QStringLiteral("F|m0"), QStringLiteral("F|m1"), QStringLiteral("F|m2"), QStringLiteral("F|m3")}));
}

// The destructor writes what is still queued.
TEST(MessageSinkQueue, DestructionWritesWhatWaits)
{
    GatedAppender gate;
    std::thread opener;
    {
        MessageSink sink(nullptr, {}, gate.appender());
        sink.setSave(true);
        sink.setSaveFolder(QStringLiteral("F"));
        for (int i = 0; i < 100; ++i)
            Handle(sink, Numbered(i));
        opener = std::thread([&] {
            std::this_thread::sleep_for(20ms);
            gate.open();
        });
    }
    opener.join();
    QStringList want;
    for (int i = 0; i < 100; ++i)
        want.append(QStringLiteral("F|") + Numbered(i));
    EXPECT_EQ(gate.written(), want);
}

namespace {

// An appender that lets the test know at once when a call has written its texts.
class SignallingAppender
{
public:
    MessageSink::Appender appender()
    {
        return [this](const QString &, const QList<QString> &texts) -> std::size_t {
            {
                std::lock_guard lock(m_mutex);
                m_written += texts;
            }
            m_changed.notify_all();
            return 0;
        };
    }
    bool waitForWritten(qsizetype count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, Norvale::Test::WaitLimit, [&] { return m_written.size() >= count; });
    }
    QStringList written()
    {
        std::lock_guard lock(m_mutex);
        return m_written;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    QStringList m_written;
};

} // namespace

// After each write the writer lingers for more before it writes again. A message handed over
// right then, when nothing follows it, is still written on its own, and flush() and finish() get
// it written instead of waiting for more to come.
TEST(MessageSinkLinger, MessageComingWhileTheWriterLingersIsWrittenWithoutMoreToFollow)
{
    enum class Then { Nothing, Flush, Finish };
    const struct
    {
        const char *name;
        Then then;
        int rounds;
    } rows[] = {
        {"nothing more", Then::Nothing, 20},
        {"flush", Then::Flush, 20},
        {"finish", Then::Finish, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        SignallingAppender appender;
        MessageSink sink(nullptr, {}, appender.appender());
        sink.setSave(true);
        sink.setSaveFolder(QStringLiteral("F"));
        Handle(sink, Numbered(0));
        ASSERT_TRUE(appender.waitForWritten(1));
        QStringList want{Numbered(0)};
        for (int i = 1; i <= row.rounds; ++i) {
            Handle(sink, Numbered(i));
            want.append(Numbered(i));
            switch (row.then) {
            case Then::Nothing:
                ASSERT_TRUE(appender.waitForWritten(i + 1)) << "message " << i;
                break;
            case Then::Flush:
                sink.flush();
                ASSERT_EQ(appender.written().size(), i + 1) << "message " << i;
                break;
            case Then::Finish:
                EXPECT_EQ(sink.finish(5000ms), 0u);
                break;
            }
        }
        EXPECT_EQ(appender.written(), want);
    }
}

// At the end of the program a log file locked by another program costs at most the given time:
// what could not be written by then is counted, and later messages are counted as not saved too.
// (The writer gives up on a lock after 2 s, once for the first message and once for the rest: a
// finish that waited for it would take 4 s.)
TEST(MessageSinkFinish, BoundedByTheGivenTimeWhenTheLogFileStaysLocked)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    FileLock lock(SyslogFilePath(dir.path()));
    ASSERT_TRUE(lock.locked());
    MessageSink sink(nullptr);
    sink.setSave(true);
    sink.setSaveFolder(dir.path());
    for (int i = 0; i < 6; ++i)
        Handle(sink, Numbered(i));

    const auto start = std::chrono::steady_clock::now();
    const std::size_t unsaved = sink.finish(300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(unsaved, 6u);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2800ms);
    EXPECT_EQ(sink.finish(), 0u); // once only

    Handle(sink, QStringLiteral("late"));
    EXPECT_GE(sink.failedSaves(), 1u);
}

// A lock that goes away while the writer waits for it lets everything through, in order.
TEST(MessageSinkFinish, WritesEverythingWhenTheLockIsReleasedInTime)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    FileLock lock(SyslogFilePath(dir.path()));
    ASSERT_TRUE(lock.locked());
    MessageSink sink(nullptr);
    sink.setSave(true);
    sink.setSaveFolder(dir.path());
    for (int i = 0; i < 6; ++i)
        Handle(sink, Numbered(i) + u';');
    // Released once the writer has the file open too, and so waits for the lock or is about to.
    std::thread releaser([&] {
        WaitUntil([&] { return Norvale::Test::OpenDescriptors(SyslogFilePath(dir.path())) == 2; });
        lock.release();
    });
    EXPECT_EQ(sink.finish(5000ms), 0u);
    releaser.join();
    EXPECT_EQ(ReadOrMissing(SyslogFilePath(dir.path())), QByteArray("m0;m1;m2;m3;m4;m5;"));
}

namespace {

// An output that writes each message as bytes: what reached it, and in how many hand-overs.
class BytesOutput final : public MessageOutput
{
public:
    bool wantsLine(const SinkOptions &) const override { return false; }
    void put(const TIdSysLogMessage &message, const QString &, const SinkOptions &) override
    {
        m_text += message.RawMessage().toStdString() + "\n";
        ++m_puts;
    }
    bool formatsBytes() const override { return true; }
    void format(std::string &into, const TIdSysLogMessage &message, const SinkOptions &options) override
    {
        into += (options.timestamp ? "T " : "") + message.RawMessage().toStdString() + "\n";
    }
    void putFormatted(std::string &bytes, std::size_t count) override
    {
        m_text += bytes;
        m_counts.push_back(count);
    }

    std::string m_text;
    std::vector<std::size_t> m_counts;
    int m_puts = 0;
};

void Add(MessageSink::Batch &batch, const QString &raw)
{
    TIdSysLogMessage message;
    message.ReadFromBytes(raw.toUtf8(), QStringLiteral("127.0.0.1"));
    batch.add(message);
}

} // namespace

// A batch reaches the output and the file at its end, whole and in order, with the options it
// started with; a change of options applies from the next batch.
TEST(MessageSinkBatch, HandsOnWholeAtItsEndWithTheOptionsItStartedWith)
{
    GatedAppender gate;
    gate.open();
    BytesOutput output;
    MessageSink sink(&output, {}, gate.appender());
    sink.setSave(true);
    sink.setSaveFolder(QStringLiteral("A"));
    MessageSink::Batch batch(sink);

    Add(batch, QStringLiteral("m1"));
    Add(batch, QStringLiteral("m2"));
    sink.setSaveFolder(QStringLiteral("B"));
    sink.setTimestamp(true);
    sink.flush();
    EXPECT_TRUE(output.m_text.empty()) << "nothing is handed on before the batch ends";
    EXPECT_TRUE(gate.written().isEmpty());
    batch.end();
    Add(batch, QStringLiteral("m3"));
    batch.end();
    batch.end(); // an empty batch hands on nothing
    sink.flush();

    EXPECT_EQ(output.m_text, "m1\nm2\nT m3\n");
    EXPECT_EQ(output.m_counts, (std::vector<std::size_t>{2, 1}));
    EXPECT_EQ(output.m_puts, 0);
    EXPECT_EQ(gate.written(), (QStringList{QStringLiteral("A|m1"), QStringLiteral("A|m2"), QStringLiteral("B|m3")}));
    EXPECT_EQ(sink.savedMessages(), 3u);
}

// A batch that grows past its bound ends on its own; a batch for an output that does not format
// bytes puts each message at once, as handle() does.
TEST(MessageSinkBatch, LargeBatchEndsOnItsOwnAndOtherOutputsGetEachMessage)
{
    GatedAppender gate;
    gate.open();
    BytesOutput output;
    MessageSink sink(&output, {}, gate.appender());
    sink.setSave(true);
    sink.setSaveFolder(QStringLiteral("F"));
    MessageSink::Batch batch(sink);
    const QString big(1000, u'x');
    const int count = static_cast<int>(MessageSink::Batch::MaxBytes / 1000) + 5;
    for (int i = 0; i < count; ++i)
        Add(batch, big);
    ASSERT_FALSE(output.m_counts.empty()) << "the batch did not end on its own";
    batch.end();
    sink.flush();
    std::size_t total = 0;
    for (const std::size_t n : output.m_counts)
        total += n;
    EXPECT_EQ(total, static_cast<std::size_t>(count));
    EXPECT_EQ(gate.written().size(), count);

    PaneFeed feed;
    PaneOutput pane(feed);
    MessageSink paneSink(&pane, {}, gate.appender());
    paneSink.setDisplay(true);
    paneSink.setCap(10);
    MessageSink::Batch paneBatch(paneSink);
    Add(paneBatch, QStringLiteral("shown at once"));
    QStringList lines;
    feed.drain().applyTo(lines);
    EXPECT_EQ(lines, QStringList{QStringLiteral("shown at once")});
}

// Rules see each message as the pane's line shows it: the modern host where modern messages are
// read, the text without the pane's prefixes. Files per host follow the save folder whether or
// not syslog.txt is saved; a rule that notifies hands its match to the front end.
TEST_F(MessageSinkTest, RulesSaveFilesPerHostAndNotify)
{
    Rule switches;
    switches.name = QStringLiteral("Switches");
    switches.host = QStringLiteral("switch");
    switches.hostFile = true;
    Rule errors;
    errors.name = QStringLiteral("Errors");
    errors.severityFloor = 3;
    errors.notify = true;
    m_sink.setRules(std::make_shared<const RuleSet>(QList<Rule>{switches, errors}));
    std::mutex mutex;
    std::vector<RuleAlert> alerts;
    m_sink.setAlertHandler([&](const RuleAlert &alert) {
        std::lock_guard lock(mutex);
        alerts.push_back(alert);
    });
    m_sink.setTimestamp(true);
    m_sink.setHostname(true);
    m_sink.setSave(false);

    Handle(m_sink, QStringLiteral("<11>Dec 14 10:00:00 Switch-1 port: link down\nsecond line"));
    Handle(m_sink, QStringLiteral("<14>Dec 14 10:00:01 server db: fine"));
    m_sink.setModern(true);
    m_sink.setSave(true);
    const QString modern = QStringLiteral("<14>1 2026-12-14T10:00:02Z switch-2.lab app - - - modern");
    Handle(m_sink, modern);
    m_sink.flush();

    const QString folder = m_dir.path() + QLatin1Char('/');
    EXPECT_EQ(ReadOrMissing(folder + QStringLiteral("syslog-switch-1.txt")),
              QByteArray("<11>Dec 14 10:00:00 Switch-1 port: link down\nsecond line"));
    EXPECT_EQ(ReadOrMissing(folder + QStringLiteral("syslog-switch-2.lab.txt")), modern.toUtf8() + '\n');
    EXPECT_EQ(ReadOrMissing(logFile()), modern.toUtf8() + '\n');
    EXPECT_EQ(Norvale::Test::FolderEntries(m_dir.path()).size(), 3);
    EXPECT_EQ(m_sink.rules()->count(0), 2u);
    EXPECT_EQ(m_sink.rules()->count(1), 1u);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].rule, 1);
    EXPECT_EQ(alerts[0].ruleName, QStringLiteral("Errors"));
    EXPECT_EQ(alerts[0].host, QStringLiteral("Switch-1"));
    EXPECT_EQ(alerts[0].severity, 3);
    EXPECT_EQ(alerts[0].text, QStringLiteral("port: link down"));

    // No rules: nothing more goes to the files per host.
    m_sink.setRules(nullptr);
    Handle(m_sink, QStringLiteral("<11>Dec 14 10:00:03 switch-1 port: after"));
    m_sink.flush();
    EXPECT_FALSE(ReadOrMissing(folder + QStringLiteral("syslog-switch-1.txt")).contains("after"));
    EXPECT_EQ(m_sink.hostFiles().savedMessages(), 2u);
}
