#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

namespace Norvale {

/**
 * Writes lines to a file descriptor (standard output) on a thread of its own, from a bounded
 * buffer, so that whoever adds lines never waits for the reader: while the reader does not keep
 * up and the buffer is full, added lines are dropped whole and counted.
 *
 * What add() hands over is written at once, in one write where it can, together with whatever
 * else is waiting by then (see Linger for a stream). To a pipe, socket or terminal the thread
 * writes only when poll() says there is room, at most PIPE_BUF bytes at a time and cut at line
 * ends: so a stalled reader never holds it inside write(), and text given up at the end never
 * leaves half a line in the pipe (only a single line longer than PIPE_BUF goes in one write that
 * may block).
 *
 * When the reader goes away (EPIPE or ECONNRESET) the thread calls onReaderGone once and from then
 * on throws every line away uncounted: there is nobody left to miss them. Other write errors lose
 * the lines of that write, counted in failed(). SIGPIPE is blocked on the thread, so a closed pipe
 * never ends the process from here.
 *
 * Threads: add() from any thread; finish() and the destructor on the owning thread.
 */
class LineWriter final
{
public:
    /**
     * The buffer's bound, bytes held but not yet written (4 MiB): some 30,000 display lines, the
     * same bound as the queue for the log file. A reader that pauses for a moment (a pager scrolled
     * back, a slow terminal, a process that is briefly not scheduled) loses nothing at the usual
     * rates, while for a reader stopped for good the program holds at most this much.
     */
    static constexpr std::size_t DefaultCapacity = 4 * 1024 * 1024;
    /// How long finish() lets the thread write what it still holds when none is given.
    static constexpr std::chrono::milliseconds DefaultFinishTime{1000};
    /**
     * After a write the thread waits this long for more before it sleeps, and add() does not wake
     * it meanwhile: while a stream flows, lines wait at most this long and the listeners pay no
     * wake-up per batch. Lines that come to a sleeping thread are written at once, and so are
     * lines that fill a quarter of the buffer: a burst never waits out the linger.
     */
    static constexpr std::chrono::microseconds Linger{4000};

    /// fd stays open and owned by the caller. onReaderGone runs on the writer thread. linger: see
    /// Linger.
    explicit LineWriter(int fd, std::size_t capacity = DefaultCapacity, std::function<void()> onReaderGone = {},
                        std::chrono::microseconds linger = Linger);
    /// finish(DefaultFinishTime) unless it ran already.
    ~LineWriter();
    LineWriter(const LineWriter &) = delete;
    LineWriter &operator=(const LineWriter &) = delete;

    /**
     * Any thread, never waits for the writer: hands over text made of lines whole lines (each
     * ending in '\n') to be written at once. When what is held would pass the capacity, the lines
     * that do not fit are dropped, from the end, and counted in dropped(); the first line is always
     * taken when nothing is held, whatever its size. Returns how many lines were taken.
     */
    std::size_t add(std::string_view text, std::size_t lines);
    /**
     * The same, but text's buffer itself is taken, without a copy, when nothing waits and all of
     * it fits; text gets an empty buffer in exchange. text is empty afterwards either way.
     */
    std::size_t take(std::string &text, std::size_t lines);

    /**
     * The end: lets the thread write what it holds for at most within, then drops (and counts)
     * what it could not write and ends the thread. A thread still inside a write at the deadline
     * is left to end with the process. Later adds are dropped and counted.
     */
    void finish(std::chrono::milliseconds within = DefaultFinishTime);

    /// Lines dropped because the reader did not take them (the buffer was full, or at the end).
    std::uint64_t dropped() const;
    /// Of dropped(): those dropped while the thread waited for the reader to take anything at all,
    /// or at the end. The rest were dropped while the reader took lines, only more slowly than they
    /// came.
    std::uint64_t droppedUnread() const;
    /// Lines written whole to the descriptor.
    std::uint64_t written() const;
    /// Lines lost to a write that failed for another reason than the reader going away.
    std::uint64_t failed() const;
    /// The error of the latest failed write counted in failed(); 0 when none failed.
    int failedError() const;
    /// EPIPE or ECONNRESET once the reader has gone away; 0 until then.
    int readerGoneError() const;

private:
    struct Shared;
    static void run(const std::shared_ptr<Shared> &shared);

    std::shared_ptr<Shared> m_shared; // the thread keeps it too: it may outlive this object
    std::thread m_thread;
};

} // namespace Norvale
