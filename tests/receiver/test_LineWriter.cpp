#include "receiver/HeadlessReceiver.h"
#include "receiver/LineWriter.h"

#include "receiver/LogFileAppender.h"
#include "receiver/MessageSink.h"
#include "syslog/SyslogMessage.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

using Norvale::LineWriter;

namespace {

constexpr auto Generous = std::chrono::seconds(30); // a sanitizer build on a loaded machine

/// Line i of a test: its number first, then filler so that the lengths vary.
std::string numberedLine(int i, std::size_t width)
{
    char head[16];
    std::snprintf(head, sizeof head, "line %05d ", i);
    std::string line = head;
    line.append(width, static_cast<char>('a' + i % 26));
    line.push_back('\n');
    return line;
}

/// A pipe whose ends close with it; the read end can be closed early to make the reader go away.
struct Pipe
{
    Pipe() { ok = ::pipe2(fds, O_CLOEXEC) == 0; }
    ~Pipe()
    {
        closeRead();
        if (fds[1] >= 0)
            ::close(fds[1]);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    void closeRead()
    {
        if (fds[0] >= 0)
            ::close(fds[0]);
        fds[0] = -1;
    }
    int readEnd() const { return fds[0]; }
    int writeEnd() const { return fds[1]; }

    /// What the pipe holds now, without waiting.
    std::string takeWaiting()
    {
        std::string text;
        pollfd p{fds[0], POLLIN, 0};
        char chunk[65536];
        while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
            if (n <= 0)
                break;
            text.append(chunk, static_cast<std::size_t>(n));
        }
        return text;
    }

    int fds[2] = {-1, -1};
    bool ok = false;
};

std::vector<std::string> splitKeepingBreaks(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i; (i = text.find('\n', start)) != std::string::npos; start = i + 1)
        lines.push_back(text.substr(start, i + 1 - start));
    if (start < text.size())
        lines.push_back(text.substr(start)); // half a line: the tests below say it must not be
    return lines;
}

} // namespace

// A reader that stops reading: whatever does not fit is dropped as whole lines (a batch that fits
// only in part keeps its first lines) and counted, the adder never waits, and once the reader reads
// again it gets exactly the lines that were taken, in the order added, each whole.
TEST(LineWriter, AStalledReaderLosesWholeLinesCountedAndGetsTheRestInOrder)
{
    Pipe pipe;
    ASSERT_TRUE(pipe.ok);
    std::vector<std::string> taken;
    std::uint64_t refused = 0;
    {
        LineWriter writer(pipe.writeEnd(), 2000);
        // Far more than the pipe (64 KiB) and the buffer hold together, in batches of 1 to 16
        // lines as the listener hands them over.
        for (int next = 0, batch = 0; next < 4000; ++batch) {
            std::vector<std::string> lines;
            std::string text;
            for (int k = 0; k <= batch % 16; ++k, ++next) {
                lines.push_back(numberedLine(next, 20 + static_cast<std::size_t>(next % 97)));
                text += lines.back();
            }
            const std::size_t took = writer.add(text, lines.size());
            ASSERT_LE(took, lines.size());
            taken.insert(taken.end(), lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(took));
            refused += lines.size() - took;
        }
        EXPECT_GT(refused, 0u);
        EXPECT_EQ(writer.dropped(), refused);

        // The reader comes back: everything taken arrives.
        std::string got;
        auto reader = std::async(std::launch::async, [&] {
            const auto deadline = std::chrono::steady_clock::now() + Generous;
            std::string text;
            char chunk[65536];
            while (std::chrono::steady_clock::now() < deadline) {
                pollfd p{pipe.readEnd(), POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0)
                    continue;
                const ssize_t n = ::read(pipe.readEnd(), chunk, sizeof chunk);
                if (n <= 0)
                    break;
                text.append(chunk, static_cast<std::size_t>(n));
            }
            return text;
        });
        writer.finish(Generous);
        EXPECT_EQ(writer.dropped(), refused) << "lines were lost at the end although the reader read";
        EXPECT_EQ(writer.written(), taken.size());
        EXPECT_EQ(writer.failed(), 0u);
        EXPECT_EQ(writer.readerGoneError(), 0);
        ::close(pipe.fds[1]); // the end of the text for the reader
        pipe.fds[1] = -1;
        got = reader.get();
        EXPECT_EQ(splitKeepingBreaks(got), taken);
    }
}

// The end while the reader stays stuck: finish() keeps its bound, counts every line it could not
// write, and what did go into the pipe is whole lines in order.
TEST(LineWriter, TheEndIsBoundedWhileTheReaderStaysStuck)
{
    Pipe pipe;
    ASSERT_TRUE(pipe.ok);
    constexpr int Lines = 3000; // about 240 KiB: more than the pipe holds
    LineWriter writer(pipe.writeEnd());
    for (int i = 0; i < Lines; ++i) {
        ASSERT_EQ(writer.add(numberedLine(i, 60), 1), 1u);
    }

    auto end = std::async(std::launch::async, [&] { writer.finish(std::chrono::milliseconds(200)); });
    if (end.wait_for(Generous) != std::future_status::ready) {
        // Unstick it so that the test can end, then fail.
        std::thread drain([&] {
            while (end.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
                pipe.takeWaiting();
        });
        end.wait();
        drain.join();
        FAIL() << "finish() waited for the reader";
    }
    const std::vector<std::string> inPipe = splitKeepingBreaks(pipe.takeWaiting());
    ASSERT_FALSE(inPipe.empty());
    for (std::size_t i = 0; i < inPipe.size(); ++i)
        ASSERT_EQ(inPipe[i], numberedLine(static_cast<int>(i), 60)) << "line " << i;
    EXPECT_EQ(writer.dropped() + inPipe.size(), static_cast<std::uint64_t>(Lines));
    EXPECT_EQ(writer.failed(), 0u);

    // Nothing is written any more; what comes later is counted as dropped.
    EXPECT_EQ(writer.add(numberedLine(Lines, 60), 1), 0u);
    EXPECT_EQ(writer.dropped() + inPipe.size(), static_cast<std::uint64_t>(Lines) + 1);
}

// Lines added one at a time, each read before the next is added: most come while the thread
// lingers after the previous write, when add() leaves it to look on its own; each still arrives.
TEST(LineWriter, EachLineArrivesWhetherTheThreadLingersOrSleeps)
{
    Pipe pipe;
    ASSERT_TRUE(pipe.ok);
    LineWriter writer(pipe.writeEnd());
    for (int i = 0; i < 50; ++i) {
        const std::string line = numberedLine(i, 10);
        ASSERT_EQ(writer.add(line, 1), 1u);
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + Generous;
        while (got.size() < line.size() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{pipe.readEnd(), POLLIN, 0};
            if (::poll(&p, 1, 100) > 0)
                got += pipe.takeWaiting();
        }
        ASSERT_EQ(got, line) << "line " << i << " was not written";
    }
}

// A line longer than the whole buffer still goes out when nothing else is held; the rest of its
// batch, and what comes while it is held, is dropped.
TEST(LineWriter, ALineLargerThanTheBufferIsTakenWhenNothingIsHeld)
{
    Pipe pipe;
    ASSERT_TRUE(pipe.ok);
    // A full pipe, so that what the writer takes stays held.
    ASSERT_EQ(::fcntl(pipe.writeEnd(), F_SETFL, O_NONBLOCK), 0);
    const std::string filler(4096, '.');
    std::size_t filled = 0;
    for (ssize_t n; (n = ::write(pipe.writeEnd(), filler.data(), filler.size())) > 0;)
        filled += static_cast<std::size_t>(n);
    ASSERT_EQ(::fcntl(pipe.writeEnd(), F_SETFL, 0), 0);

    LineWriter writer(pipe.writeEnd(), 16);
    const std::string large = numberedLine(1, 40);
    EXPECT_EQ(writer.add(large + numberedLine(2, 1), 2), 1u);
    EXPECT_EQ(writer.add(numberedLine(3, 1), 1), 0u);
    EXPECT_EQ(writer.dropped(), 2u);

    std::string got;
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + Generous;
        while (got.size() < filled + large.size() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{pipe.readEnd(), POLLIN, 0};
            if (::poll(&p, 1, 100) > 0)
                got += pipe.takeWaiting();
        }
    });
    writer.finish(Generous);
    reader.join();
    EXPECT_EQ(got, std::string(filled, '.') + large);
    EXPECT_EQ(writer.dropped(), 2u);
}

// The reader goes away, from a pipe or a socket: the writer says so once, through the callback,
// with the error; the process is not ended by SIGPIPE; later lines are thrown away uncounted.
TEST(LineWriter, AReaderThatGoesAwayIsReportedOnceAndNotCountedAsDrops)
{
    for (const bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        int fds[2] = {-1, -1};
        if (socket)
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        else
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const int readEnd = fds[0];
        const int writeEnd = fds[1];
        ::close(readEnd);

        std::promise<void> gone;
        int calls = 0;
        LineWriter writer(writeEnd, LineWriter::DefaultCapacity, [&] {
            if (++calls == 1)
                gone.set_value();
        });
        EXPECT_EQ(writer.add("first\n", 1), 1u);
        ASSERT_EQ(gone.get_future().wait_for(Generous), std::future_status::ready);
        EXPECT_EQ(writer.readerGoneError(), EPIPE);
        EXPECT_EQ(writer.add("second\n", 1), 0u);
        writer.finish(Generous);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(writer.dropped(), 0u);
        EXPECT_EQ(writer.failed(), 0u);
        ::close(writeEnd);
    }
}

// A write that fails for another reason (a full disk) loses only its own lines, counted with the
// error; the writer goes on.
TEST(LineWriter, OtherWriteErrorsLoseOnlyTheirLines)
{
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0)
        GTEST_SKIP() << "no /dev/full";
    {
        bool gone = false;
        LineWriter writer(full, LineWriter::DefaultCapacity, [&] { gone = true; });
        EXPECT_EQ(writer.add("one\ntwo\n", 2), 2u);
        EXPECT_EQ(writer.add("three\n", 1), 1u);
        writer.finish(Generous);
        EXPECT_EQ(writer.failed(), 3u);
        EXPECT_EQ(writer.written(), 0u);
        EXPECT_EQ(writer.failedError(), ENOSPC);
        EXPECT_EQ(writer.dropped(), 0u);
        EXPECT_EQ(writer.readerGoneError(), 0);
        EXPECT_FALSE(gone);
    }
    ::close(full);
}

namespace {

/// The sink as the listener drives it: count messages of about 200 bytes, in batches of 16.
void handleMessages(Norvale::MessageSink &sink, Norvale::HeadlessOutput &output, int count)
{
    const std::string filler(180, 'x');
    for (int i = 0; i < count; ++i) {
        TIdSysLogMessage message;
        char tag[32];
        std::snprintf(tag, sizeof tag, "<13>m%05d;", i);
        message.ReadFromBytes(QByteArray(tag) + QByteArray::fromStdString(filler), QStringLiteral("127.0.0.1"));
        sink.handle(message);
        if (i % 16 == 15)
            output.flush();
    }
    output.flush();
}

} // namespace

// Standard output that is never read holds up neither the listener nor the file: every message
// is saved, and each one is either in the pipe, whole and in order, or counted as dropped.
TEST(LineWriter, StandardOutputNeverReadHoldsUpNeitherTheListenerNorTheFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Pipe pipe;
    ASSERT_TRUE(pipe.ok);
    constexpr int Count = 3000; // about 600 KiB of lines: far more than the pipe holds
    Norvale::HeadlessOutput output(pipe.writeEnd(), false, 64 * 1024);
    Norvale::MessageSink sink(&output);
    Norvale::SinkOptions options;
    options.save = true;
    options.saveFolder = dir.path();
    sink.setOptions(options);

    auto listener = std::async(std::launch::async, [&] { handleMessages(sink, output, Count); });
    if (listener.wait_for(Generous) != std::future_status::ready) {
        std::thread drain([&] {
            while (listener.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
                pipe.takeWaiting();
        });
        listener.wait();
        drain.join();
        FAIL() << "the listener waited for the reader of standard output";
    }
    EXPECT_EQ(sink.finish(), 0u);
    output.writer().finish(std::chrono::milliseconds(200));

    QFile log(Norvale::SyslogFilePath(dir.path()));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray saved = log.readAll();
    EXPECT_EQ(saved.count("<13>m"), Count);
    EXPECT_TRUE(saved.endsWith(QByteArray("<13>m") + QByteArray::number(Count - 1).rightJustified(5, '0') + ';'
                               + QByteArray(180, 'x')));

    const std::vector<std::string> printed = splitKeepingBreaks(pipe.takeWaiting());
    ASSERT_FALSE(printed.empty());
    int previous = -1;
    for (const std::string &line : printed) {
        ASSERT_EQ(line.size(), std::strlen("<13>m00000;") + 180 + 1) << line; // whole
        const int number = std::stoi(line.substr(5, 5));
        ASSERT_GT(number, previous) << "out of order";
        previous = number;
    }
    EXPECT_GT(output.writer().dropped(), 0u);
    EXPECT_EQ(output.writer().dropped() + printed.size(), static_cast<std::uint64_t>(Count));
    EXPECT_EQ(output.handled(), static_cast<std::uint64_t>(Count));
}

// Lines dropped while the reader takes nothing at all are told apart from lines dropped while it
// takes them, only too slowly: the exit's message names the cause.
TEST(LineWriter, DropsWhileTheReaderTakesNothingAreCountedAsUnread)
{
    Pipe pipe;
    ASSERT_TRUE(pipe.ok);
    LineWriter writer(pipe.writeEnd(), 256 * 1024);
    // Fill the pipe, so that the thread waits for the reader.
    int next = 0;
    for (; next < 2000; ++next)
        ASSERT_EQ(writer.add(numberedLine(next, 100), 1), 1u);
    // Full as the thread sees it: no room for another write.
    const auto pipeFull = [&] {
        pollfd p{pipe.writeEnd(), POLLOUT, 0};
        return ::poll(&p, 1, 0) == 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + Generous;
    while (!pipeFull() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(pipeFull());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(writer.dropped(), 0u);
    for (const int end = next + 4000; next < end; ++next)
        writer.add(numberedLine(next, 100), 1);
    EXPECT_GT(writer.dropped(), 0u);
    EXPECT_EQ(writer.droppedUnread(), writer.dropped());
}

// A burst into a reader that keeps up (a file) is written as it comes, not after the thread's
// linger: lines that fill a quarter of the buffer wake the thread, so no burst outruns the buffer.
TEST(LineWriter, ABurstDoesNotWaitOutTheLinger)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("out.txt"));
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    constexpr std::size_t Capacity = 64 * 1024;
    // A linger far beyond the waits below: only a wake-up gets the lines written in time.
    LineWriter writer(fd, Capacity, {}, std::chrono::seconds(60));
    const auto fileHas = [&](qint64 bytes) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (QFileInfo(path).size() < bytes && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return QFileInfo(path).size() >= bytes;
    };
    std::string first = numberedLine(0, 50);
    ASSERT_EQ(writer.add(first, 1), 1u);
    ASSERT_TRUE(fileHas(static_cast<qint64>(first.size()))); // the thread now lingers
    qint64 total = static_cast<qint64>(first.size());
    int next = 1;
    for (int batch = 0; batch < 12; ++batch) {
        std::string text;
        std::size_t lines = 0;
        while (text.size() < Capacity / 4) {
            text += numberedLine(next++, 1000);
            ++lines;
        }
        ASSERT_EQ(writer.add(text, lines), lines);
        total += static_cast<qint64>(text.size());
        ASSERT_TRUE(fileHas(total)) << "batch " << batch << " waited for the linger";
    }
    EXPECT_EQ(writer.dropped(), 0u);
    writer.finish();
    EXPECT_EQ(writer.written(), static_cast<std::uint64_t>(next));
    ::close(fd);
}
