#pragma once

#include <QFile>
#include <QString>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace Norvale::Test {

/// Another program's exclusive flock() on a file (created when missing), held until release().
class FileLock
{
public:
    explicit FileLock(const QString &path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        m_locked = m_fd >= 0 && ::flock(m_fd, LOCK_EX) == 0;
    }
    ~FileLock() { release(); }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    bool locked() const { return m_locked; }
    void release()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_locked = false;
    }

private:
    int m_fd = -1;
    bool m_locked = false;
};

/// How many descriptors of this process have the file open: a writer that opened it is about to
/// meet a lock on it, or waits for it already.
inline int OpenDescriptors(const QString &path)
{
    std::error_code error;
    const std::filesystem::path file = std::filesystem::canonical(QFile::encodeName(path).toStdString(), error);
    int count = 0;
    for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd", error))
        count += !file.empty() && std::filesystem::read_symlink(fd.path(), error) == file ? 1 : 0;
    return count;
}

} // namespace Norvale::Test
