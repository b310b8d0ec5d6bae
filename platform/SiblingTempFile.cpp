#include "platform/SiblingTempFile.h"

#include "core/Posix.h"

#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Norvale::SiblingTempFile {

namespace {

constexpr char Infix[] = ".tmp-";
constexpr qsizetype RandomPart = 6; // mkostemp's XXXXXX

struct Parts
{
    QByteArray folder; // with its trailing "/", or empty for the current folder
    QByteArray prefix; // "." + file name (cut to fit NAME_MAX) + Infix
};

Parts Split(const QByteArray &Target)
{
    const qsizetype slash = Target.lastIndexOf('/');
    Parts parts;
    parts.folder = Target.left(slash + 1);
    QByteArray base = '.' + Target.mid(slash + 1);
    const qsizetype room = NAME_MAX - qsizetype(sizeof Infix - 1) - RandomPart;
    if (base.size() > room)
        base.truncate(room);
    parts.prefix = base + Infix;
    return parts;
}

bool IsOurName(const char *entry, const QByteArray &prefix)
{
    const qsizetype length = qsizetype(std::strlen(entry));
    if (length != prefix.size() + RandomPart || std::memcmp(entry, prefix.constData(), size_t(prefix.size())) != 0)
        return false;
    for (qsizetype i = prefix.size(); i < length; ++i) {
        const char c = entry[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

int FlockRetrying(int fd, int operation)
{
    int result;
    while ((result = ::flock(fd, operation)) != 0 && errno == EINTR) { }
    return result;
}

/// mkostemp() in Folder: a new file of a random name, open for reading and writing, mode 0600.
int CreateUnique(int Folder, const QByteArray &prefix, QByteArray &name, int flags)
{
    static constexpr char Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = prefix;
        for (qsizetype i = 0; i < RandomPart; ++i)
            name += Letters[QRandomGenerator::global()->bounded(int(sizeof Letters - 1))];
        const int fd = ::openat(Folder, name.constData(), O_RDWR | O_CREAT | O_EXCL | flags, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

} // namespace

int Create(const QByteArray &Target, QByteArray &Name, int ExtraFlags)
{
    return CreateAt(AT_FDCWD, Target, Name, ExtraFlags);
}

int CreateAt(int Folder, const QByteArray &Target, QByteArray &Name, int ExtraFlags)
{
    const Parts parts = Split(Target);
    // A cleaner may take the lock and remove the file between its creation and our lock; such a
    // file has no name any more and is given up for a new one.
    for (int attempt = 0; attempt < 10; ++attempt) {
        QByteArray name;
        Posix::Fd fd(CreateUnique(Folder, parts.folder + parts.prefix, name, O_CLOEXEC | ExtraFlags));
        if (fd.get() < 0)
            return -1;
        // Where flock() is not supported the file goes unlocked, and no cleaner removes it.
        const bool locked = FlockRetrying(fd.get(), LOCK_EX) == 0;
        struct stat st = {};
        if (!locked || (::fstat(fd.get(), &st) == 0 && st.st_nlink > 0)) {
            Name = name;
            return fd.release();
        }
    }
    errno = EEXIST;
    return -1;
}

void RemoveStale(const QByteArray &Target)
{
    RemoveStaleAt(AT_FDCWD, Target);
}

void RemoveStaleAt(int Folder, const QByteArray &Target)
{
    const Parts parts = Split(Target);
    const int saved = errno;
    Posix::Fd folderFd(
        ::openat(Folder, parts.folder.isEmpty() ? "." : parts.folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR *dir = folderFd.get() < 0 ? nullptr : ::fdopendir(folderFd.get());
    if (!dir) {
        folderFd.reset();
        errno = saved;
        return;
    }
    const int folder = folderFd.release(); // dir's now
    const uid_t self = ::geteuid();
    while (const dirent *entry = ::readdir(dir)) {
        if (!IsOurName(entry->d_name, parts.prefix))
            continue;
        struct stat named = {};
        // Looked at before it is opened: another user's file, or one that is no regular file, is
        // never touched.
        if (::fstatat(folder, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)
            || named.st_uid != self)
            continue;
        const Posix::Fd fd(::openat(folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0)
            continue;
        struct stat opened = {};
        // Held by its writer (or by another cleaner): left alone.
        if (::fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == self
            && FlockRetrying(fd.get(), LOCK_EX | LOCK_NB) == 0
            && ::fstatat(folder, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev
            && named.st_ino == opened.st_ino)
            ::unlinkat(folder, entry->d_name, 0);
    }
    ::closedir(dir); // closes folder too
    errno = saved;
}

} // namespace Norvale::SiblingTempFile
