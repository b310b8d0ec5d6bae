#include "receiver/LogFileAppender.h"

#include "platform/SiblingTempFile.h"
#include "receiver/LogFileAccess.h"
#include "receiver/LogFileEncoding.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Norvale {

namespace {

using LogFileAccess::CheckedName;
using LogFileAccess::ErrnoText;
using LogFileAccess::Place;
using LogFileAccess::ReadAt;
using LogFileAccess::ReadHead;
using LogFileAccess::StillAtPath;
using LogFileAccess::ThrowErrno;
using Posix::Fd;

std::atomic<LogFileAppenderTesting::WriteFunction> g_write{&::write};

ssize_t WriteSome(int fd, const void *data, size_t size)
{
    return g_write.load(std::memory_order_relaxed)(fd, data, size);
}

/**
 * After a failed write that left the first `partial` bytes of a text at the end of the O_APPEND
 * file fd, takes them away again, so that no later text follows half a message. Only when the
 * file still ends where that write left it: bytes another writer appended since are not ours to
 * cut (the half text then stays, already counted as failed).
 */
void CutPartialText(int fd, qsizetype partial)
{
    if (partial <= 0)
        return;
    const int saved = errno;
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    struct stat st = {};
    if (end >= partial && ::fstat(fd, &st) == 0 && st.st_size == end)
        (void)!::ftruncate(fd, end - partial);
    errno = saved;
}

/// Removes a temporary file in folder unless it has been renamed into place.
class TempFileGuard
{
public:
    TempFileGuard(int folder, QByteArray name)
        : m_folder(folder)
        , m_name(std::move(name))
    { }
    ~TempFileGuard()
    {
        if (!m_name.isEmpty())
            ::unlinkat(m_folder, m_name.constData(), 0);
    }
    TempFileGuard(const TempFileGuard &) = delete;
    TempFileGuard &operator=(const TempFileGuard &) = delete;
    void dismiss() { m_name.clear(); }

private:
    int m_folder;
    QByteArray m_name;
};

/// Writes all of data, or on failure takes back what it wrote of it and throws.
void WriteAll(int fd, const char *data, qsizetype size)
{
    const Posix::WriteResult result = Posix::WriteAll(fd, data, size, &WriteSome);
    if (result.error == 0)
        return;
    CutPartialText(fd, result.written);
    ThrowErrno(result.error);
}

void WriteAll(int fd, const QByteArray &bytes)
{
    WriteAll(fd, bytes.constData(), bytes.size());
}

/**
 * Waits a bounded time for a flock(): a listener thread stuck here would also hold up a stop of
 * the listener, so a file that stays locked (another program, or a conversion of a huge file)
 * fails this append as a file locked by another program would.
 * flock() does not exist on every file system (some network mounts); appends are still
 * O_APPEND there, only a conversion is no longer fenced off from other copies of the program.
 */
void Lock(int fd, int operation)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto MaxWait = std::chrono::seconds(2);
    const auto deadline = Clock::now() + MaxWait;
    auto pause = std::chrono::microseconds(50);
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0)
            return;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return;
        if (Clock::now() >= deadline)
            ThrowErrno(EWOULDBLOCK);
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
}

/**
 * Copies from offset to the end of `from`, converted from Windows-1252 to UTF-8; returns the end
 * offset. With checkRoom, each chunk is written only while the disk keeps room for the others.
 */
off_t CopyAnsiAsUtf8(int from, off_t offset, int to, bool checkRoom)
{
    constexpr qsizetype ChunkSize = 1 << 20;
    QByteArray chunk(ChunkSize, Qt::Uninitialized);
    QByteArray converted(ChunkSize * 3, Qt::Uninitialized);
    for (;;) {
        const qsizetype got = ReadAt(from, chunk.data(), ChunkSize, offset);
        if (got == 0)
            return offset;
        const qsizetype size = LogFileEncoding::AnsiToUtf8(chunk.constData(), got, converted.data());
        if (checkRoom)
            LogFileAccess::EnsureFreeSpace(to, size);
        WriteAll(to, converted.constData(), size);
        offset += got;
    }
}

/// How a conversion that did not fail ended.
enum class Converted {
    Done,
    FileMoved, ///< the file was renamed away meanwhile; nothing was written
};

/// The work of ConvertAndAppend (below); old is what fstat() told of fd.
Converted CopyConverted(int fd, const struct stat &old, const Place &place, const QByteArray &utf8Tail)
{
    const int folder = place.folderFd();
    // What conversions killed before their rename left; a live one's file is locked and stays.
    SiblingTempFile::RemoveStaleAt(folder, place.name);
    // The copy grows by the bytes above 127; it checks again as it goes.
    constexpr off_t MarkSize = sizeof LogFileEncoding::Utf8Bom - 1;
    LogFileAccess::EnsureFreeSpace(fd, old.st_size + MarkSize + utf8Tail.size());
    QByteArray tempName;
    // Locked from its creation on: copies of the program that open the new file after the
    // rename wait until it is complete.
    Fd temp(SiblingTempFile::CreateAt(folder, place.name, tempName, O_APPEND));
    if (temp.get() < 0)
        ThrowErrno(errno);
    TempFileGuard guard(folder, tempName);

    // Best effort: the file keeps its owner where allowed, else its group at least (a conversion
    // by another user of a shared folder), and then its mode, which a change of owner may cut.
    if (::fchown(temp.get(), old.st_uid, old.st_gid) != 0)
        (void)!::fchown(temp.get(), uid_t(-1), old.st_gid);
    (void)!::fchmod(temp.get(), old.st_mode & 07777);

    WriteAll(temp.get(), LogFileEncoding::Utf8Bom, MarkSize);
    const off_t copied = CopyAnsiAsUtf8(fd, 0, temp.get(), true);
    WriteAll(temp.get(), utf8Tail);
    if (::fsync(temp.get()) != 0)
        ThrowErrno(errno);
    // Rotation renames the file away without taking our lock; the copy must not then replace
    // the new file under the name. (A rename between this look and ours cannot be seen.)
    struct stat named = {};
    if (::fstatat(folder, place.name.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            ThrowErrno(errno);
        return Converted::FileMoved;
    }
    if (named.st_dev != old.st_dev || named.st_ino != old.st_ino)
        return Converted::FileMoved;
    if (::renameat(folder, tempName.constData(), folder, place.name.constData()) != 0)
        ThrowErrno(errno);
    guard.dismiss();

    // A tool that appends without taking the lock may have written to the old file since it was
    // read; carry those bytes over so that they are not lost with it.
    try {
        CopyAnsiAsUtf8(fd, copied, temp.get(), false);
    } catch (const InOutError &) {
        // The message itself is saved; only such foreign bytes would be missing.
    }
    return Converted::Done;
}

/// The reason, when converting the file of fd failed a moment ago.
std::optional<QString> RecentConversionFailure(int fd)
{
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        ThrowErrno(errno);
    return LogFileAccess::FailedConversions::Recent(st);
}

/**
 * Rewrites an ANSI file as UTF-8 with a mark and appends utf8Tail, without ever leaving a half
 * converted file under the name: the new content goes to a temporary file beside the file
 * (where a followed link led), which is flushed to disk and renamed over the old one. The
 * caller holds the exclusive lock on fd. A failure is remembered: every try copies the whole
 * file, so the same file is not tried again at once.
 */
Converted ConvertAndAppend(int fd, const Place &place, const QByteArray &utf8Tail)
{
    struct stat old = {};
    if (::fstat(fd, &old) != 0)
        ThrowErrno(errno);
    if (const std::optional<QString> reason = LogFileAccess::FailedConversions::Recent(old))
        throw InOutError(*reason);
    try {
        return CopyConverted(fd, old, place, utf8Tail);
    } catch (const InOutError &e) {
        LogFileAccess::FailedConversions::Remember(old, e.message());
        throw;
    }
}

} // namespace

QString SyslogFilePath(const QString &SaveFolder)
{
    return SaveFolder + u'/' + QStringLiteral("syslog.txt");
}

void RemoveStaleConversionFiles(const QString &Path)
{
    try {
        const Place place = LogFileAccess::Locate(QFile::encodeName(Path));
        SiblingTempFile::RemoveStaleAt(place.folderFd(), place.name);
    } catch (const InOutError &) {
        // No folder, nothing to clear.
    }
}

void AppendAllText(const QString &Path, const QString &Text)
{
    const QByteArray name = CheckedName(Path);
    const bool plain = LogFileEncoding::SameInAnsiAndUtf8(Text);

    // A conversion by another writer replaces the file under its name; start again on the new one.
    constexpr int MaxAttempts = 100;
    for (int attempt = 0; attempt < MaxAttempts; ++attempt) {
        const LogFileAccess::OpenFile file = LogFileAccess::Open(name);
        const int fd = file.fd.get();
        Lock(fd, LOCK_SH);
        if (!StillAtPath(fd, file.place))
            continue;
        LogFileEncoding::Kind kind = LogFileEncoding::Sniff(ReadHead(fd));
        if (kind == LogFileEncoding::Kind::Ansi && !plain) {
            if (const std::optional<QString> reason = RecentConversionFailure(fd))
                throw InOutError(*reason);
            // Not atomic: the shared lock is dropped first, so check the file again afterwards.
            Lock(fd, LOCK_EX);
            if (!StillAtPath(fd, file.place))
                continue;
            kind = LogFileEncoding::Sniff(ReadHead(fd));
            if (kind == LogFileEncoding::Kind::Ansi) {
                if (ConvertAndAppend(fd, file.place, Text.toUtf8()) == Converted::FileMoved)
                    continue; // to the file now under the name
                return;
            }
        }
        WriteAll(fd, LogFileEncoding::Encode(Text, kind));
        return;
    }
    ThrowErrno(EBUSY);
}

namespace LogFileAppenderTesting {

void SetWrite(WriteFunction write)
{
    g_write.store(write ? write : &::write, std::memory_order_relaxed);
}

} // namespace LogFileAppenderTesting

namespace {

/// Failures of one batch: how many texts, and the first one's reason.
class Failures
{
public:
    explicit Failures(QString *firstError)
        : m_firstError(firstError)
    { }
    void add(const QString &reason, std::size_t texts = 1)
    {
        if (texts == 0)
            return;
        if (m_count == 0 && m_firstError)
            *m_firstError = reason;
        m_count += texts;
    }
    std::size_t count() const { return m_count; }

private:
    QString *m_firstError;
    std::size_t m_count = 0;
};

/**
 * Appends Texts[from, to) in kind with as few writes as it can, each of whole texts, so that
 * another O_APPEND writer can only land between two texts. A short write goes on from where it
 * stopped; a failed write fails the text it cut into (and takes back what went in of it), and the
 * texts after it are tried again.
 */
void AppendTexts(int fd, TextList Texts, qsizetype from, qsizetype to, LogFileEncoding::Kind kind, Failures &failures)
{
    // Bounds the buffer for huge batches; a batch of syslog lines normally goes in one write.
    constexpr qsizetype ChunkBytes = 1 << 20;
    QByteArray buffer;
    std::vector<qsizetype> ends; // where each text of the chunk ends in buffer
    if (from >= to)
        return;
    qsizetype characters = 0;
    for (qsizetype i = from; i < to; ++i)
        characters += Texts[static_cast<std::size_t>(i)].size();
    // Exact for ANSI, a start for the others; one allocation for the usual batch.
    buffer.reserve(std::min(kind == LogFileEncoding::Kind::Ansi ? characters : characters * 2, ChunkBytes + 65536));
    ends.reserve(static_cast<std::size_t>(to - from));
    qsizetype next = from;
    while (next < to) {
        buffer.resize(0); // keeps the allocation for the next chunk
        ends.clear();
        while (next < to && (ends.empty() || buffer.size() < ChunkBytes)) {
            LogFileEncoding::AppendEncoded(buffer, Texts[static_cast<std::size_t>(next++)], kind);
            ends.push_back(buffer.size());
        }
        qsizetype done = 0;
        while (done < buffer.size()) {
            const Posix::WriteResult result =
                Posix::WriteAll(fd, buffer.constData() + done, buffer.size() - done, &WriteSome);
            done += result.written;
            if (result.error == 0)
                break;
            failures.add(ErrnoText(result.error));
            const auto cut = std::upper_bound(ends.begin(), ends.end(), done);
            const qsizetype textStart = cut == ends.begin() ? 0 : *(cut - 1);
            CutPartialText(fd, done - textStart);
            done = *cut;
        }
    }
}

/// How appending through one open of the file ended.
enum class Through {
    Kept, ///< the file is still the one under the name: every text was tried
    Replaced, ///< the file under the name is another one now (a conversion, ours or not)
};

/// Drops the lock at the end of an append: a file kept open must not fence off other writers'
/// conversions between two appends.
class LockRelease
{
public:
    explicit LockRelease(int fd)
        : m_fd(fd)
    { }
    ~LockRelease() { ::flock(m_fd, LOCK_UN); }
    LockRelease(const LockRelease &) = delete;
    LockRelease &operator=(const LockRelease &) = delete;

private:
    int m_fd;
};

/**
 * Appends Texts[next...] through file while it stays the file under the name. Returns Kept with
 * next == Texts.size() when every text was tried, or Replaced when the file under the name is
 * another one now (a conversion by another writer, after which next tells how far it got, or our
 * own conversion, which took every text). Throws when the file cannot be locked or read.
 */
Through AppendThroughOpenFile(const LogFileAccess::OpenFile &file, TextList Texts, qsizetype &next, Failures &failures)
{
    using LogFileEncoding::Kind;
    const auto count = static_cast<qsizetype>(Texts.size());
    const int fd = file.fd.get();
    Lock(fd, LOCK_SH);
    const LockRelease release(fd);
    if (!StillAtPath(fd, file.place))
        return Through::Replaced;

    bool exclusive = false;
    std::optional<QString> conversionFailure; // tried once per batch: a conversion copies the whole file
    while (next < count) {
        const Kind kind = LogFileEncoding::Sniff(ReadHead(fd));
        if (kind != Kind::Ansi) {
            AppendTexts(fd, Texts, next, count, kind, failures);
            next = count;
            return Through::Kept;
        }
        qsizetype plainEnd = next;
        while (plainEnd < count && LogFileEncoding::SameInAnsiAndUtf8(Texts[static_cast<std::size_t>(plainEnd)]))
            ++plainEnd;
        AppendTexts(fd, Texts, next, plainEnd, Kind::Ansi, failures);
        next = plainEnd;
        if (next == count)
            return Through::Kept;

        // Texts[next] needs the file in UTF-8. A conversion that failed a moment ago is not waited
        // for the lock for, nor tried again.
        if (!conversionFailure)
            conversionFailure = RecentConversionFailure(fd);
        if (conversionFailure) {
            failures.add(*conversionFailure);
            ++next;
            continue;
        }
        if (!exclusive) {
            try {
                Lock(fd, LOCK_EX);
            } catch (const InOutError &e) {
                // A failed upgrade has dropped the shared lock; take it back for the plain texts.
                conversionFailure = e.message();
                failures.add(e.message());
                ++next;
                Lock(fd, LOCK_SH);
                if (!StillAtPath(fd, file.place))
                    return Through::Replaced;
                continue;
            }
            exclusive = true;
            // The upgrade is not atomic: another writer may have converted the file meanwhile.
            if (!StillAtPath(fd, file.place))
                return Through::Replaced;
            continue;
        }
        QByteArray tail;
        for (qsizetype i = next; i < count; ++i)
            tail += Texts[static_cast<std::size_t>(i)].toUtf8();
        try {
            // Renamed away meanwhile: the texts go to the file now under the name, by the same rules.
            if (ConvertAndAppend(fd, file.place, tail) == Converted::Done)
                next = count;
            return Through::Replaced;
        } catch (const InOutError &e) {
            // Nothing has changed in the file; the plain texts after this one still go in.
            conversionFailure = e.message();
            failures.add(e.message());
            ++next;
        }
    }
    return Through::Kept;
}

/**
 * The folders of the files kept open, by device and inode: a folder that several kept files lie
 * in is held by one descriptor, so that a thousand open files cost a thousand descriptors and not
 * two thousand.
 */
class SharedFolders
{
public:
    void share(LogFileAccess::Place &place)
    {
        struct stat st = {};
        if (!place.folder || ::fstat(place.folderFd(), &st) != 0)
            return;
        const Key key{st.st_dev, st.st_ino};
        const std::lock_guard lock(m_mutex);
        // An entry outlives its last file; those are swept once they could be many.
        if (m_folders.size() >= m_sweepAt) {
            std::erase_if(m_folders, [](const auto &entry) { return entry.second.expired(); });
            m_sweepAt = std::max<std::size_t>(16, m_folders.size() * 2);
        }
        std::weak_ptr<const Posix::Fd> &known = m_folders[key];
        // Held open by a live file, the folder cannot have given its inode to another one.
        if (std::shared_ptr<const Posix::Fd> held = known.lock())
            place.folder = std::move(held);
        else
            known = place.folder;
    }

private:
    using Key = std::pair<dev_t, ino_t>;
    std::mutex m_mutex;
    std::map<Key, std::weak_ptr<const Posix::Fd>> m_folders;
    std::size_t m_sweepAt = 16;
};

SharedFolders &KeptFolders()
{
    static SharedFolders folders;
    return folders;
}

} // namespace

/// The open file, and what it was when opened: the path must still name it at the next append.
struct KeptLogFile::Held
{
    LogFileAccess::OpenFile file;
    dev_t device = 0;
    ino_t inode = 0;

    static std::unique_ptr<Held> open(const QByteArray &name)
    {
        auto held = std::make_unique<Held>();
        held->file = LogFileAccess::Open(name);
        struct stat st = {};
        if (::fstat(held->file.fd.get(), &st) != 0)
            ThrowErrno(errno);
        held->device = st.st_dev;
        held->inode = st.st_ino;
        // The look at the file's mark before each append would otherwise write its access time
        // each time (a file written since it was last read always gets one); allowed to the
        // file's owner only, and nothing depends on it.
        (void)!::fcntl(held->file.fd.get(), F_SETFL, O_APPEND | O_NOATIME);
        KeptFolders().share(held->file.place);
        return held;
    }

    /**
     * Whether the path still names this very file: not after a rename (rotation), a delete or a
     * conversion. A link at the path never is the file itself, so a file reached through one is
     * opened again at every append, and the rule for links judged again each time.
     */
    bool stillNamed(const QByteArray &name) const
    {
        struct stat st = {};
        return ::lstat(name.constData(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
    }
};

KeptLogFile::KeptLogFile(QString Path)
    : m_path(std::move(Path))
{ }

KeptLogFile::~KeptLogFile() = default;

bool KeptLogFile::isOpen() const
{
    return m_held != nullptr;
}

void KeptLogFile::close()
{
    m_held.reset();
}

std::size_t KeptLogFile::append(TextList Texts, QString *Error)
{
    Failures failures(Error);
    const auto count = static_cast<qsizetype>(Texts.size());
    if (count == 0)
        return 0;
    if (m_name.isEmpty()) {
        try {
            m_name = CheckedName(m_path);
        } catch (const InOutError &e) {
            failures.add(e.message(), static_cast<std::size_t>(count));
            return failures.count();
        }
    }
    if (m_held && !m_held->stillNamed(m_name))
        m_held.reset();

    qsizetype next = 0;
    constexpr int MaxAttempts = 100;
    for (int attempt = 0; attempt < MaxAttempts && next < count; ++attempt) {
        try {
            if (!m_held)
                m_held = Held::open(m_name);
            if (AppendThroughOpenFile(m_held->file, Texts, next, failures) == Through::Replaced)
                m_held.reset();
        } catch (const InOutError &e) {
            // Opened again at the next append, which then starts afresh.
            m_held.reset();
            failures.add(e.message(), static_cast<std::size_t>(count - next));
            return failures.count();
        }
    }
    failures.add(ErrnoText(EBUSY), static_cast<std::size_t>(count - next));
    return failures.count();
}

std::size_t AppendAllTexts(const QString &Path, const QList<QString> &Texts, QString *Error)
{
    std::vector<QStringView> views(Texts.begin(), Texts.end());
    return AppendAllTextViews(Path, TextList(views), Error);
}

std::size_t AppendAllTextViews(const QString &Path, TextList Texts, QString *Error)
{
    // The same road as a kept file's, opened afresh and closed again.
    KeptLogFile file(Path);
    return file.append(Texts, Error);
}

} // namespace Norvale
