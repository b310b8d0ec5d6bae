#include "receiver/LineWriter.h"

#include "core/Posix.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

namespace Norvale {

namespace {

std::uint64_t linesIn(const char *begin, const char *end)
{
    // memchr is vectorised; a plain count went byte by byte through every line written.
    std::uint64_t lines = 0;
    while (const void *found = std::memchr(begin, '\n', static_cast<std::size_t>(end - begin))) {
        ++lines;
        begin = static_cast<const char *>(found) + 1;
    }
    return lines;
}

/// Whether a write to fd waits for a reader: a pipe, a socket or a terminal.
bool readerPaced(int fd)
{
    struct stat st
    { };
    if (::fstat(fd, &st) != 0)
        return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(fd));
}

/// Bytes of text from at that go in one write to a reader-paced descriptor: the whole lines that
/// fit in PIPE_BUF (so a pipe takes them at once or not at all), else the one line that does not.
std::size_t pacedPiece(const std::string &text, std::size_t at)
{
    const std::size_t left = text.size() - at;
    if (left <= PIPE_BUF)
        return left;
    const char *begin = text.data() + at;
    if (const void *end = ::memrchr(begin, '\n', PIPE_BUF))
        return static_cast<std::size_t>(static_cast<const char *>(end) - begin) + 1;
    const void *end = std::memchr(begin + PIPE_BUF, '\n', left - PIPE_BUF);
    return end ? static_cast<std::size_t>(static_cast<const char *>(end) - begin) + 1 : left;
}

enum class Room { Ready, Deadline, Abandoned };

} // namespace

struct LineWriter::Shared
{
    Shared(int fd, std::size_t capacity, std::function<void()> onReaderGone, std::chrono::microseconds linger)
        : fd(fd)
        , capacity(capacity)
        , linger(linger)
        , paced(readerPaced(fd))
        , wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
        , onReaderGone(std::move(onReaderGone))
    { }

    const int fd;
    const std::size_t capacity;
    const std::chrono::microseconds linger;
    const bool paced;
    const Posix::Fd wakeFd; // finish() ends the thread's wait for room through it; -1: the wait polls
    const std::function<void()> onReaderGone;

    mutable std::mutex mutex;
    std::condition_variable work; // the thread waits for add() or finish()
    std::condition_variable ended; // finish() waits for the thread
    std::string pending; // added and not yet taken by the thread
    std::uint64_t pendingLines = 0;
    std::size_t inHand = 0; // bytes the thread has taken and not written yet
    std::uint64_t inHandLines = 0;
    bool sleeping = false; // the thread waits for add() to wake it
    bool lingering = false; // the thread waits a moment for more before it sleeps
    bool waitingForRoom = false; // the thread waits for the reader to take what it wrote
    std::atomic<bool> finishing = false; // set under mutex; read without it between writes
    std::chrono::steady_clock::time_point deadline;
    bool abandoned = false; // finish() gave up on a thread stuck in a write and counted its lines
    bool done = false; // the thread has ended
    std::uint64_t dropped = 0;
    std::uint64_t droppedUnread = 0; // of dropped: while the reader took nothing, or at the end
    std::uint64_t written = 0;
    std::uint64_t failed = 0;
    int failedError = 0;
    int goneError = 0;

    /// Under mutex: every line held is given up as dropped.
    void dropHeld()
    {
        dropped += inHandLines + pendingLines;
        droppedUnread += inHandLines + pendingLines;
        forgetHeld();
    }
    /// Under mutex: whether the thread should stop lingering and write what waits.
    bool enoughWaits() const { return pending.size() >= capacity / 4; }
    /// Under mutex: nothing is held any more.
    void forgetHeld()
    {
        pending.clear();
        pendingLines = 0;
        inHand = 0;
        inHandLines = 0;
    }

    Room waitForRoom();
    void setWaiting(bool waiting)
    {
        const std::lock_guard lock(mutex);
        waitingForRoom = waiting;
    }
    bool writeOut(const std::string &hand);
};

/// Waits until fd takes a write (or reports its error), the end's deadline passes, or finish()
/// gave up on the thread.
Room LineWriter::Shared::waitForRoom()
{
    for (;;) {
        int timeout = -1;
        {
            const std::lock_guard lock(mutex);
            if (abandoned)
                return Room::Abandoned;
            if (finishing) {
                const auto left = deadline - std::chrono::steady_clock::now();
                if (left <= std::chrono::steady_clock::duration::zero())
                    return Room::Deadline;
                timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
            }
        }
        if (wakeFd.get() < 0)
            timeout = timeout < 0 ? 100 : std::min(timeout, 100);
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd.get(), POLLIN, 0}};
        if (::poll(fds, 1, 0) == 1)
            return Room::Ready;
        setWaiting(true);
        const int ready = ::poll(fds, 2, timeout);
        setWaiting(false);
        if (ready < 0 && errno != EINTR)
            return Room::Ready; // the write will say what is wrong
        if (ready > 0 && fds[0].revents != 0)
            return Room::Ready; // room, or an error or hang-up for the write to report
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto got = ::read(wakeFd.get(), &count, sizeof count);
        }
    }
}

LineWriter::LineWriter(int fd, std::size_t capacity, std::function<void()> onReaderGone,
                       std::chrono::microseconds linger)
    : m_shared(std::make_shared<Shared>(fd, capacity, std::move(onReaderGone), linger))
{
    m_thread = std::thread([shared = m_shared] {
        // Named so that a look at the process's threads tells it from the rest.
        pthread_setname_np(pthread_self(), "NorvaleOutput");
        // A reader that went away shows as EPIPE here instead of a signal for the whole process.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        run(shared);
    });
}

LineWriter::~LineWriter()
{
    if (m_thread.joinable())
        finish();
}

std::size_t LineWriter::add(std::string_view text, std::size_t lines)
{
    Shared &s = *m_shared;
    bool wake = false;
    std::size_t taken = 0;
    {
        const std::lock_guard lock(s.mutex);
        if (s.goneError != 0)
            return 0;
        if (s.done || s.abandoned) {
            s.dropped += lines;
            s.droppedUnread += lines;
            return 0;
        }
        const std::size_t held = s.pending.size() + s.inHand;
        std::size_t length = text.size();
        taken = lines;
        if (held + length > s.capacity) {
            // The whole lines that still fit; the first one at least when nothing is held.
            const std::size_t room = s.capacity > held ? s.capacity - held : 0;
            const void *end = ::memrchr(text.data(), '\n', std::min(room, text.size()));
            if (!end && held == 0)
                end = std::memchr(text.data(), '\n', text.size());
            length = end ? static_cast<std::size_t>(static_cast<const char *>(end) - text.data()) + 1 : 0;
            taken = static_cast<std::size_t>(linesIn(text.data(), text.data() + length));
            s.dropped += lines - taken;
            if (s.waitingForRoom)
                s.droppedUnread += lines - taken;
        }
        if (length == 0)
            return 0;
        s.pending.append(text.data(), length);
        s.pendingLines += taken;
        wake = s.sleeping || (s.lingering && s.enoughWaits());
    }
    // While the thread writes or lingers it looks again on its own: waking it for each batch of
    // a stream would cost the listeners a wake-up each time.
    if (wake)
        s.work.notify_one();
    return taken;
}

std::size_t LineWriter::take(std::string &text, std::size_t lines)
{
    Shared &s = *m_shared;
    bool taken = false;
    bool wake = false;
    {
        const std::lock_guard lock(s.mutex);
        if (s.goneError == 0 && !s.done && !s.abandoned && s.pending.empty() && s.inHand + text.size() <= s.capacity) {
            s.pending.swap(text); // the thread swapped the pending buffer out empty
            s.pendingLines = lines;
            taken = true;
            wake = s.sleeping || (s.lingering && s.enoughWaits());
        }
    }
    if (!taken) {
        // Held, ended or too much: the general rule, and its counts.
        const std::size_t added = add(text, lines);
        text.clear();
        return added;
    }
    text.clear();
    if (wake)
        s.work.notify_one();
    return lines;
}

void LineWriter::finish(std::chrono::milliseconds within)
{
    if (!m_thread.joinable())
        return;
    Shared &s = *m_shared;
    const auto deadline = std::chrono::steady_clock::now() + within;
    {
        const std::lock_guard lock(s.mutex);
        s.finishing = true;
        s.deadline = deadline;
    }
    s.work.notify_one();
    if (s.wakeFd.get() >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto put = ::write(s.wakeFd.get(), &one, sizeof one);
    }
    std::unique_lock lock(s.mutex);
    // The thread keeps the deadline itself; the extra moment lets it count what it gives up.
    const bool ended = s.ended.wait_until(lock, deadline + std::chrono::milliseconds(100), [&] { return s.done; });
    if (!ended) {
        // Stuck inside one write: that write's lines and everything after them are lost.
        s.dropHeld();
        s.abandoned = true;
    }
    lock.unlock();
    if (ended)
        m_thread.join();
    else
        m_thread.detach(); // it holds the shared state itself and ends with the process at the latest
}

std::uint64_t LineWriter::dropped() const
{
    const std::lock_guard lock(m_shared->mutex);
    return m_shared->dropped;
}

std::uint64_t LineWriter::droppedUnread() const
{
    const std::lock_guard lock(m_shared->mutex);
    return m_shared->droppedUnread;
}

std::uint64_t LineWriter::written() const
{
    const std::lock_guard lock(m_shared->mutex);
    return m_shared->written;
}

std::uint64_t LineWriter::failed() const
{
    const std::lock_guard lock(m_shared->mutex);
    return m_shared->failed;
}

int LineWriter::failedError() const
{
    const std::lock_guard lock(m_shared->mutex);
    return m_shared->failedError;
}

int LineWriter::readerGoneError() const
{
    const std::lock_guard lock(m_shared->mutex);
    return m_shared->goneError;
}

/// Writes hand out; false when the thread is to end (the reader went away, the end's deadline
/// passed, or finish() gave up on it), with what was not written accounted for.
bool LineWriter::Shared::writeOut(const std::string &hand)
{
    std::size_t at = 0;
    bool pollFirst = paced;
    while (at < hand.size()) {
        const std::size_t length = paced ? pacedPiece(hand, at) : hand.size() - at;
        const Room room = pollFirst ? waitForRoom() : Room::Ready;
        if (room != Room::Ready || finishing.load(std::memory_order_relaxed)) {
            const std::lock_guard lock(mutex);
            if (room == Room::Abandoned || abandoned)
                return false;
            if (room == Room::Deadline || (finishing && std::chrono::steady_clock::now() >= deadline)) {
                dropHeld();
                return false;
            }
        }
        const ssize_t n = ::write(fd, hand.data() + at, length);
        const int error = n < 0 ? errno : 0;
        if (n < 0 && error == EINTR)
            continue;
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            pollFirst = true; // someone made the descriptor non-blocking
            continue;
        }
        // A failed write loses its piece; a short one goes on from where it stopped.
        const std::size_t through = n < 0 ? length : static_cast<std::size_t>(n);
        const std::uint64_t lines = linesIn(hand.data() + at, hand.data() + at + through);
        const std::lock_guard lock(mutex);
        if (abandoned)
            return false;
        if (n < 0 && (error == EPIPE || error == ECONNRESET)) {
            goneError = error;
            forgetHeld();
            return false;
        }
        if (n < 0) {
            failed += lines;
            failedError = error;
        } else {
            written += lines;
        }
        inHand -= through;
        inHandLines -= lines;
        at += through;
        pollFirst = paced;
    }
    return true;
}

void LineWriter::run(const std::shared_ptr<Shared> &shared)
{
    Shared &s = *shared;
    std::string hand;
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.pending.empty() && !s.finishing) {
            s.sleeping = true;
            s.work.wait(lock, [&] { return s.finishing || !s.pending.empty(); });
            s.sleeping = false;
        }
        if (s.abandoned || s.pending.empty())
            break;
        // Swapped, not copied: the listeners go on adding to the buffer the thread just wrote.
        hand.swap(s.pending);
        s.inHand = hand.size();
        s.inHandLines = s.pendingLines;
        s.pendingLines = 0;
        lock.unlock();
        const bool goOn = s.writeOut(hand);
        hand.clear();
        lock.lock();
        if (!goOn)
            break;
        // Under a steady stream the next batch is a moment away: waiting for it here, instead of
        // being woken for it, spares the listeners a wake-up per batch. Lines that come to a
        // sleeping thread are written at once; during a stream they wait at most this long.
        // A burst does not wait out the linger: the buffer would fill while the thread sleeps.
        if (s.pending.empty() && !s.finishing) {
            s.lingering = true;
            s.work.wait_for(lock, s.linger, [&] { return s.finishing || s.enoughWaits(); });
            s.lingering = false;
        }
    }
    if (s.goneError != 0 && s.onReaderGone) {
        lock.unlock();
        s.onReaderGone();
        lock.lock();
    }
    s.done = true;
    s.ended.notify_all();
}

} // namespace Norvale
