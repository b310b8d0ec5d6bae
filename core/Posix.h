#pragma once

// The pieces every layer's system calls share: an owned descriptor, the loop that writes a whole
// buffer, and the system's text for an error code. Header only, like the rest of core/.

#include <QString>
#include <QtGlobal>

#include <cerrno>
#include <cstring>

#include <sys/types.h>
#include <unistd.h>

namespace Norvale::Posix {

/// An owned file descriptor (file, folder or socket), closed when it goes; -1 holds none.
class Fd
{
public:
    explicit Fd(int fd = -1) noexcept
        : m_fd(fd)
    { }
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept
        : m_fd(other.release())
    { }
    Fd &operator=(Fd &&other) noexcept
    {
        // Released before the reset: a move onto itself keeps the descriptor.
        reset(other.release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const noexcept { return m_fd; }

    /// Gives the descriptor up without closing it.
    int release() noexcept
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

    /// Closes the descriptor held, if any, and holds fd instead.
    void reset(int fd = -1) noexcept
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

    /// Closes the descriptor now: close(2)'s result, 0 when none was held.
    int close() noexcept
    {
        const int fd = release();
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int m_fd;
};

/// write(2)'s signature: WriteAll takes another in its place for tests that fill the disk or cut
/// writes short.
using WriteFunction = ssize_t (*)(int fd, const void *data, size_t size);

/// How far WriteAll got: the bytes that went in, and the error that stopped it (0 when all did).
struct WriteResult
{
    qsizetype written = 0;
    int error = 0;
};

/**
 * Writes size bytes of data to fd through write (write(2) when null), going on after a short
 * write and after EINTR. Stops at the first other failure with its errno, or with EIO when a
 * write takes nothing; errno then holds that error too.
 */
inline WriteResult WriteAll(int fd, const char *data, qsizetype size, WriteFunction write = nullptr)
{
    if (!write)
        write = &::write;
    WriteResult result;
    while (result.written < size) {
        const ssize_t n = write(fd, data + result.written, static_cast<size_t>(size - result.written));
        if (n > 0) {
            result.written += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes nothing would take nothing again: an I/O error.
        result.error = n < 0 ? errno : EIO;
        errno = result.error;
        break;
    }
    return result;
}

/// The system's text for the errno value code, as strerror(3) gives it; safe in any thread.
inline QString ErrorText(int code)
{
    char buffer[256];
    // The GNU strerror_r, which may return a static text instead of filling the buffer.
    return QString::fromLocal8Bit(strerror_r(code, buffer, sizeof buffer));
}

} // namespace Norvale::Posix
