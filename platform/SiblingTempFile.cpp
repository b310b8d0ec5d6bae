#include "platform/SiblingTempFile.h"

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
    while ((result = ::flock(fd, operation)) != 0 && errno == EINTR) {
    }
    return result;
}

} // namespace

int Create(const QByteArray &Target, QByteArray &Name, int ExtraFlags)
{
    const Parts parts = Split(Target);
    // A cleaner may take the lock and remove the file between its creation and our lock; such a
    // file has no name any more and is given up for a new one.
    for (int attempt = 0; attempt < 10; ++attempt) {
        QByteArray name = parts.folder + parts.prefix + QByteArray(RandomPart, 'X');
        const int fd = ::mkostemp(name.data(), O_CLOEXEC | ExtraFlags);
        if (fd < 0)
            return -1;
        // Where flock() is not supported the file goes unlocked, and no cleaner removes it.
        const bool locked = FlockRetrying(fd, LOCK_EX) == 0;
        struct stat st = {};
        if (!locked || (::fstat(fd, &st) == 0 && st.st_nlink > 0)) {
            Name = name;
            return fd;
        }
        ::close(fd);
    }
    errno = EEXIST;
    return -1;
}

void RemoveStale(const QByteArray &Target)
{
    const Parts parts = Split(Target);
    const int saved = errno;
    DIR *dir = ::opendir(parts.folder.isEmpty() ? "." : parts.folder.constData());
    if (!dir) {
        errno = saved;
        return;
    }
    while (const dirent *entry = ::readdir(dir)) {
        if (!IsOurName(entry->d_name, parts.prefix))
            continue;
        const QByteArray path = parts.folder + entry->d_name;
        const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened = {};
        struct stat named = {};
        // Held by its writer (or by another cleaner): left alone.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid()
            && FlockRetrying(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.constData(), &named) == 0
            && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
            ::unlink(path.constData());
        ::close(fd);
    }
    ::closedir(dir);
    errno = saved;
}

} // namespace Norvale::SiblingTempFile
