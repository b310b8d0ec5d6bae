/*
 * Tests the Posix helpers. Fd's ownership of one descriptor is followed through move, self-move,
 * release, close and reset, using /dev/null descriptors checked with fcntl. WriteAll is driven by
 * a scripted write function and by a real pipe, and ErrorText is compared with strerror. The
 * scripted write function reads its table of steps from globals, which each WriteAll row resets.
 */
#include "core/Posix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using Norvale::Posix::Fd;

namespace {

bool IsOpen(int fd)
{
    // F_GETFD fails on a descriptor that is not open, so -1 means the descriptor is closed.
    return ::fcntl(fd, F_GETFD) != -1;
}

int OpenNull()
{
    // O_CLOEXEC keeps these descriptors out of any child process that execs.
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

} // namespace

TEST(PosixFd, ClosesWhatItHoldsExactlyOnce)
{
    const int first = OpenNull();
    const int second = OpenNull();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    {
        Fd a(first);
        Fd b(std::move(a));
        // A moved-from Fd holds -1, so its destructor has nothing to close.
        EXPECT_EQ(a.get(), -1);
        EXPECT_EQ(b.get(), first);
        EXPECT_TRUE(IsOpen(first)) << "a move must not close";

        Fd c(second);
        c = std::move(b); // c's own descriptor goes, b's comes
        EXPECT_FALSE(IsOpen(second));
        EXPECT_EQ(b.get(), -1);
        EXPECT_EQ(c.get(), first);
        EXPECT_TRUE(IsOpen(first));

        Fd &self = c;
        c = std::move(self);
        EXPECT_TRUE(IsOpen(first)) << "a move onto itself must keep the descriptor";
    }
    EXPECT_FALSE(IsOpen(first)) << "the last owner closes on destruction";
}

TEST(PosixFd, ReleaseGivesUpAndCloseReportsTheResult)
{
    const int raw = OpenNull();
    ASSERT_GE(raw, 0);
    {
        Fd fd(raw);
        EXPECT_EQ(fd.release(), raw);
        EXPECT_EQ(fd.get(), -1);
    }
    EXPECT_TRUE(IsOpen(raw)) << "a released descriptor is the caller's";

    Fd fd(raw);
    EXPECT_EQ(fd.close(), 0);
    EXPECT_FALSE(IsOpen(raw));
    EXPECT_EQ(fd.get(), -1);
    EXPECT_EQ(fd.close(), 0) << "nothing held: nothing to close";

    const int other = OpenNull();
    ASSERT_GE(other, 0);
    // reset(other) takes ownership of other, and the reset() below closes it.
    fd.reset(other);
    EXPECT_EQ(fd.get(), other);
    fd.reset();
    EXPECT_FALSE(IsOpen(other));
}

namespace {

// What the stand-in for write(2) does on each call: take up to `take` bytes, or fail with `error`.
struct Step
{
    ssize_t take; // -1: fail
    int error;
};

// Shared with ScriptedWrite: the script, the index of the next step, and the bytes accepted so
// far.
std::vector<Step> g_steps;
std::size_t g_call = 0;
std::string g_written;

ssize_t ScriptedWrite(int, const void *data, size_t size)
{
    // Beyond the script, a call takes nothing. The g_call check below shows that no row reaches
    // this point.
    if (g_call >= g_steps.size())
        return static_cast<ssize_t>(0);
    const Step step = g_steps[g_call++];
    if (step.take < 0) {
        errno = step.error;
        return -1;
    }
    // Takes at most what is asked, so a step larger than the remaining data accepts only the rest.
    const size_t taken = std::min(size, static_cast<size_t>(step.take));
    g_written.append(static_cast<const char *>(data), taken);
    return static_cast<ssize_t>(taken);
}

} // namespace

TEST(PosixWriteAll, WritesEverythingOrTellsHowFarItGot)
{
    const struct
    {
        const char *name;
        std::vector<Step> steps;
        // written is the byte count that WriteAll must report, and error the errno it must report,
        // 0 on success.
        qsizetype written;
        int error;
    } rows[] = {
        {"all at once", {{10, 0}}, 10, 0},
        {"short writes go on", {{3, 0}, {1, 0}, {6, 0}}, 10, 0},
        {"interrupted writes are repeated", {{-1, EINTR}, {4, 0}, {-1, EINTR}, {6, 0}}, 10, 0},
        {"a failure stops with its error", {{4, 0}, {-1, ENOSPC}}, 4, ENOSPC},
        {"a write that takes nothing is an I/O error", {{7, 0}, {0, 0}}, 7, EIO},
        {"a failure at once", {{-1, EFBIG}}, 0, EFBIG},
    };
    const std::string data = "0123456789";
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        g_steps = row.steps;
        g_call = 0;
        g_written.clear();
        // errno is cleared so that the check below sees what WriteAll leaves, not a value from an
        // earlier row.
        errno = 0;

        const Norvale::Posix::WriteResult result =
            Norvale::Posix::WriteAll(-1, data.data(), qsizetype(data.size()), &ScriptedWrite);

        EXPECT_EQ(result.written, row.written);
        EXPECT_EQ(result.error, row.error);
        // The written bytes must be a prefix of data; the interrupted row, for example, gives 4 +
        // 6 = 10 bytes in order.
        EXPECT_EQ(g_written, data.substr(0, std::size_t(row.written))) << "the bytes go in order, none twice";
        if (row.error != 0) {
            EXPECT_EQ(errno, row.error) << "errno tells the failure too";
        }
        // An EINTR step counts as one call, and no further call may follow the last byte or a
        // failure.
        EXPECT_EQ(g_call, row.steps.size()) << "no write after the data is in or the failure is known";
    }
}

TEST(PosixWriteAll, WritesToARealDescriptorByDefault)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const Fd reader(fds[0]);
    Fd writer(fds[1]);
    // Without the last argument, WriteAll writes to the real descriptor.
    const Norvale::Posix::WriteResult result = Norvale::Posix::WriteAll(writer.get(), "abc", 3);
    EXPECT_EQ(result.written, 3);
    EXPECT_EQ(result.error, 0);
    char got[4] = {};
    EXPECT_EQ(::read(reader.get(), got, sizeof got), 3);
    EXPECT_STREQ(got, "abc");

    // Once writer has closed it, fds[1] is no longer open, so the write fails at once with EBADF
    // and nothing written.
    writer.close();
    const Norvale::Posix::WriteResult closed = Norvale::Posix::WriteAll(fds[1], "abc", 3);
    EXPECT_EQ(closed.written, 0);
    EXPECT_EQ(closed.error, EBADF);
}

TEST(PosixErrorText, IsTheSystemsTextForTheCode)
{
    // Includes 0 and a code with no usual meaning; for each, the text must still match strerror.
    for (const int code : {EACCES, ENOSPC, EWOULDBLOCK, EFBIG, 0, 4242})
        EXPECT_EQ(Norvale::Posix::ErrorText(code), QString::fromLocal8Bit(std::strerror(code))) << code;
}
