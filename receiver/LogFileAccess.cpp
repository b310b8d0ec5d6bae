#include "receiver/LogFileAccess.h"

#include "receiver/LogFileAppender.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Norvale::LogFileAccess {

namespace {

using Posix::Fd;

const QString PathTooLong = QStringLiteral("The specified path is too long");
const QString PathNotFound = QStringLiteral("The specified path was not found");
const QString InvalidCharacters = QStringLiteral("Invalid characters in path");

std::chrono::steady_clock::time_point SteadyNow()
{
    return std::chrono::steady_clock::now();
}

std::atomic<LogFileAppenderTesting::FreeSpaceFunction> g_freeSpace{&::fstatvfs};
std::atomic<LogFileAppenderTesting::ClockFunction> g_clock{&SteadyNow};

/// A path cut into its folder ("." when it has none) and its last component.
struct Split
{
    QByteArray folder;
    QByteArray name;
};

Split SplitPath(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    Split split{slash < 0 ? QByteArray(".") : path.left(slash + 1), path.mid(slash + 1)};
    // "folder/" names the folder itself.
    if (split.name.isEmpty())
        split.name = ".";
    return split;
}

int OpenFolder(int at, const QByteArray &folder)
{
    return ::openat(at, folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

/// How many symbolic links in a row are followed, as the kernel counts them in a path.
constexpr int MaxLinks = 40;

/**
 * Whether a symbolic link owned by uid may be followed: only one of this user's or of root's.
 * Not one of the folder's owner: for a receiver run as root in a folder of another user's, that
 * owner is exactly who could plant a link to a file of root's.
 */
bool TrustedLinkOwner(uid_t uid)
{
    return uid == ::geteuid() || uid == 0;
}

/**
 * Walks from Path's place over the symbolic links that may be followed. With file, opens what it
 * ends at for appending (creating it only under Path's own name); without, only finds its place.
 * Past a link, what stands there is looked at before it is opened for writing: only a regular
 * file is.
 */
Place Resolve(const QByteArray &Path, Fd *file)
{
    const Split path = SplitPath(Path);
    const QString shown = QFile::decodeName(path.name);
    Place place{Fd(OpenFolder(AT_FDCWD, path.folder)), path.name};
    if (place.folderFd() < 0)
        ThrowErrno(errno);
    // O_NONBLOCK: a FIFO under the name must not hold the open; O_NOCTTY: nor may a terminal
    // become ours. O_NOFOLLOW makes a link fail with ELOOP, to be looked at as a link.
    constexpr int AppendFlags = O_RDWR | O_APPEND | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;

    for (int hop = 0; hop <= MaxLinks; ++hop) {
        const char *name = place.name.constData();
        Fd fd;
        bool writable = false;
        if (file && hop == 0) {
            // The name itself, in the folder that was chosen: opened, or created, at once.
            fd.reset(::openat(place.folderFd(), name, AppendFlags | O_CREAT, 0666));
            if (fd.get() < 0 && errno == ENXIO) // a socket, or a device without a driver
                throw InOutError(shown + QStringLiteral(" is not a regular file"));
            if (fd.get() < 0 && errno != ELOOP)
                ThrowErrno(errno);
            writable = fd.get() >= 0;
        }
        if (!writable) {
            // Only looked at: O_PATH opens neither a device nor a FIFO, and gives a link itself.
            fd.reset(::openat(place.folderFd(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (fd.get() < 0) {
                if (errno == ENOENT && hop > 0)
                    throw InOutError(shown + QStringLiteral(" is a symbolic link to a missing file"));
                if (errno == ENOENT && !file)
                    return place;
                ThrowErrno(errno);
            }
        }
        struct stat st = {};
        if (::fstat(fd.get(), &st) != 0)
            ThrowErrno(errno);

        if (S_ISLNK(st.st_mode)) {
            // Judged and read through the same descriptor: the link judged is the link followed.
            if (!TrustedLinkOwner(st.st_uid))
                throw InOutError(shown + QStringLiteral(" is a symbolic link owned by another user"));
            char target[PATH_MAX];
            const ssize_t length = ::readlinkat(fd.get(), "", target, sizeof target);
            if (length < 0)
                ThrowErrno(errno);
            if (length == ssize_t(sizeof target))
                throw InOutError(PathTooLong);
            // A relative target starts from the link's folder, an absolute one ignores it: openat's rules.
            const Split next = SplitPath(QByteArray(target, length));
            Fd nextFolder(OpenFolder(place.folderFd(), next.folder));
            if (nextFolder.get() < 0) {
                if (errno == ENOENT || errno == ENOTDIR)
                    throw InOutError(shown + QStringLiteral(" is a symbolic link to a missing file"));
                ThrowErrno(errno);
            }
            place = Place{std::move(nextFolder), next.name};
            continue;
        }
        if (!S_ISREG(st.st_mode))
            throw InOutError(shown + QStringLiteral(" is not a regular file"));
        if (!file)
            return place;

        if (!writable) {
            // A regular file a moment ago. Whatever stands there now is looked at again once open:
            // O_NONBLOCK and O_NOFOLLOW keep the open itself harmless.
            fd.reset(::openat(place.folderFd(), name, AppendFlags));
            if (fd.get() < 0) {
                if (errno == ELOOP)
                    continue; // replaced by a link meanwhile: judged as one, within the count
                if (errno == ENOENT)
                    throw InOutError(shown + QStringLiteral(" is a symbolic link to a missing file"));
                if (errno == ENXIO || errno == EISDIR)
                    throw InOutError(shown + QStringLiteral(" is not a regular file"));
                ThrowErrno(errno);
            }
            if (::fstat(fd.get(), &st) != 0)
                ThrowErrno(errno);
            if (!S_ISREG(st.st_mode))
                throw InOutError(shown + QStringLiteral(" is not a regular file"));
        }
        // Writes wait again: F_SETFL sets O_APPEND and clears O_NONBLOCK.
        if (::fcntl(fd.get(), F_SETFL, O_APPEND) != 0)
            ThrowErrno(errno);
        *file = std::move(fd);
        return place;
    }
    ThrowErrno(ELOOP);
}

/// What a conversion that failed leaves behind, to keep it from being tried again at once.
struct Failure
{
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::chrono::steady_clock::time_point when;
    QString reason;
};

QMutex g_failureMutex;
std::optional<Failure> g_failure;

} // namespace

QString ErrnoText(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return PathNotFound;
    case ENAMETOOLONG:
        return PathTooLong;
    default:
        return Posix::ErrorText(err);
    }
}

void ThrowErrno(int err)
{
    throw InOutError(ErrnoText(err));
}

QByteArray CheckedName(const QString &Path)
{
    const QByteArray name = QFile::encodeName(Path);
    if (name.size() >= PATH_MAX)
        throw InOutError(PathTooLong);
    // Scanned in place: this runs for every message.
    qsizetype componentStart = 0;
    for (qsizetype i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/') {
            if (i - componentStart > NAME_MAX)
                throw InOutError(PathTooLong);
            componentStart = i + 1;
        }
    }
    if (Path.trimmed().isEmpty() || Path.contains(QChar(u'\0')))
        throw InOutError(InvalidCharacters);
    return name;
}

qsizetype ReadAt(int fd, char *buffer, qsizetype size, off_t offset)
{
    qsizetype done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, buffer + done, static_cast<size_t>(size - done), offset + done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            ThrowErrno(errno);
        }
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

QByteArray ReadHead(int fd)
{
    char head[4];
    return QByteArray(head, ReadAt(fd, head, sizeof head, 0));
}

bool StillAtPath(int fd, const Place &place)
{
    struct stat opened = {};
    struct stat current = {};
    if (::fstat(fd, &opened) != 0)
        ThrowErrno(errno);
    // A conversion renames its new file over the old one, which leaves the old one without a
    // name. Only a file with further hard links needs the look at the path (one syscall more
    // per message otherwise).
    if (opened.st_nlink == 0)
        return false;
    if (opened.st_nlink == 1)
        return true;
    if (::fstatat(place.folderFd(), place.name.constData(), &current, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return false;
        ThrowErrno(errno);
    }
    return opened.st_dev == current.st_dev && opened.st_ino == current.st_ino;
}

OpenFile Open(const QByteArray &Path)
{
    OpenFile opened;
    opened.place = Resolve(Path, &opened.fd);
    return opened;
}

Place Locate(const QByteArray &Path)
{
    try {
        return Resolve(Path, nullptr);
    } catch (const InOutError &) {
        const Split path = SplitPath(Path);
        Place own{Fd(OpenFolder(AT_FDCWD, path.folder)), path.name};
        if (own.folderFd() < 0)
            throw;
        return own;
    }
}

void EnsureFreeSpace(int fd, off_t Bytes)
{
    constexpr unsigned long long MaxRoom = 16ull << 20;
    struct statvfs st = {};
    // Not known (some network and FUSE file systems tell nothing): the writes themselves will tell.
    if (g_freeSpace.load(std::memory_order_relaxed)(fd, &st) != 0 || st.f_blocks == 0)
        return;
    const unsigned long long unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    const unsigned long long room = std::min<unsigned long long>(MaxRoom, st.f_blocks * unit / 100);
    if (st.f_bavail * unit < static_cast<unsigned long long>(std::max<off_t>(Bytes, 0)) + room)
        throw InOutError(QStringLiteral("Not enough free space on the disk to convert the file to UTF-8"));
}

namespace FailedConversions {

void Remember(const struct stat &st, const QString &reason)
{
    const QMutexLocker lock(&g_failureMutex);
    g_failure = Failure{st.st_dev, st.st_ino, st.st_size, g_clock.load(std::memory_order_relaxed)(), reason};
}

std::optional<QString> Recent(const struct stat &st)
{
    constexpr auto Pause = std::chrono::minutes(1);
    const QMutexLocker lock(&g_failureMutex);
    if (!g_failure)
        return std::nullopt;
    const Failure &failure = *g_failure;
    if (failure.device != st.st_dev || failure.inode != st.st_ino || st.st_size < failure.size
        || g_clock.load(std::memory_order_relaxed)() - failure.when >= Pause) {
        g_failure.reset();
        return std::nullopt;
    }
    return failure.reason;
}

} // namespace FailedConversions

} // namespace Norvale::LogFileAccess

namespace Norvale::LogFileAppenderTesting {

void SetFreeSpace(FreeSpaceFunction freeSpace)
{
    LogFileAccess::g_freeSpace.store(freeSpace ? freeSpace : &::fstatvfs, std::memory_order_relaxed);
}

void SetClock(ClockFunction clock)
{
    LogFileAccess::g_clock.store(clock ? clock : &LogFileAccess::SteadyNow, std::memory_order_relaxed);
}

void ForgetFailedConversions()
{
    const QMutexLocker lock(&LogFileAccess::g_failureMutex);
    LogFileAccess::g_failure.reset();
}

} // namespace Norvale::LogFileAppenderTesting
