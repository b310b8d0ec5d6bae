#pragma once

// How the log-file appender reaches its file without being turned against another one: the check
// of its path, the open with the rule for symbolic links, the reads and the look at whether it is
// still the file under its name, the free-space check of a conversion and the memory of failed
// conversions. For receiver/LogFileAppender only.

#include "core/Posix.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>

namespace Norvale::LogFileAccess {

/// The text a failure with errno err is reported with: the system's text, but for a path that
/// is missing or too long.
QString ErrnoText(int err);

/// Throws InOutError with ErrnoText(err).
[[noreturn]] void ThrowErrno(int err);

/// Where the file that a path leads to lies: its folder, held open, and its name in it. Clean-up
/// and renames go there, even when the folder has been renamed since.
struct Place
{
    Place() = default;
    Place(Posix::Fd folder, QByteArray name)
        : folder(std::make_shared<const Posix::Fd>(std::move(folder)))
        , name(std::move(name))
    { }
    int folderFd() const { return folder ? folder->get() : -1; }

    /// Shared, so that the files a writer keeps open in one folder hold one descriptor of it.
    std::shared_ptr<const Posix::Fd> folder;
    QByteArray name;
};

struct OpenFile
{
    Posix::Fd fd;
    Place place;
};

/// Path as the system's bytes, once it is known to fit: throws InOutError "The specified path is
/// too long" (the whole or one component) or "Invalid characters in path" (blank, or with a NUL).
QByteArray CheckedName(const QString &Path);

/**
 * Opens the file at Path for appending (O_RDWR | O_APPEND), creating it when missing, and never
 * anything but a regular file. A symbolic link in its place is followed only when it belongs to
 * this user or to root (not to the folder's owner: for a receiver run as root in another user's
 * folder, that owner could lead it to any file of root's), and only to a regular file that
 * exists: a missing target is never created, and what a link leads to is not opened for writing
 * unless it is a regular file. Opening never blocks (a FIFO under the name).
 *
 * @throws InOutError with ErrnoText(), or "<name> is a symbolic link owned by another user",
 *         "<name> is a symbolic link to a missing file", "<name> is not a regular file".
 */
OpenFile Open(const QByteArray &Path);

/// The place of the file at Path by the same rules, without opening or creating it: the path's
/// own place when there is no file, or when its link is not followed. Throws only when Path's
/// folder cannot be opened.
Place Locate(const QByteArray &Path);

/// Reads up to size bytes at offset; fewer only at the end of the file. Throws InOutError.
qsizetype ReadAt(int fd, char *buffer, qsizetype size, off_t offset);

/// The first bytes of the file (four at most), where its mark would be.
QByteArray ReadHead(int fd);

/// Whether fd is still the file at place: a conversion replaces the file under its name.
bool StillAtPath(int fd, const Place &place);

/**
 * Fails with "Not enough free space ..." unless the file system of fd has Bytes free and some
 * room beyond for everyone else (1 % of its size, at most 16 MiB), counted in what an
 * unprivileged user may use.
 */
void EnsureFreeSpace(int fd, off_t Bytes);

/**
 * Conversions that failed: a file whose conversion failed is not tried again for a minute, unless
 * it has been replaced or has shrunk (a file that only grew would fail the same way).
 */
namespace FailedConversions {

/// Remembers that converting the file of st failed for reason.
void Remember(const struct stat &st, const QString &reason);

/// The reason when converting the file of st failed less than a minute ago.
std::optional<QString> Recent(const struct stat &st);

} // namespace FailedConversions

} // namespace Norvale::LogFileAccess
