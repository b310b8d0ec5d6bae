#include "receiver/LogFileAppender.h"

#include "platform/SiblingTempFile.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Norvale {

namespace {

const QString PathTooLong = QStringLiteral("The specified path is too long");
const QString InvalidCharacters = QStringLiteral("Invalid characters in path");
const QString PathNotFound = QStringLiteral("The specified path was not found");

constexpr char Utf8Bom[] = "\xEF\xBB\xBF";

QString ErrnoText(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return PathNotFound;
    case ENAMETOOLONG:
        return PathTooLong;
    default: {
        char buffer[256];
        // The GNU strerror_r, which may return a static text instead of filling the buffer.
        const char *text = strerror_r(err, buffer, sizeof buffer);
        return QString::fromLocal8Bit(text);
    }
    }
}

[[noreturn]] void ThrowErrno(int err)
{
    throw InOutError(ErrnoText(err));
}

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

class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

/// Removes a temporary file unless it has been renamed into place.
class TempFileGuard
{
public:
    explicit TempFileGuard(QByteArray name) : m_name(std::move(name)) {}
    ~TempFileGuard()
    {
        if (!m_name.isEmpty())
            ::unlink(m_name.constData());
    }
    TempFileGuard(const TempFileGuard &) = delete;
    TempFileGuard &operator=(const TempFileGuard &) = delete;
    void dismiss() { m_name.clear(); }

private:
    QByteArray m_name;
};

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

/// Writes all of data, or on failure takes back what it wrote of it and throws.
void WriteAll(int fd, const char *data, qsizetype size)
{
    qsizetype done = 0;
    while (done < size) {
        const ssize_t written = WriteSome(fd, data + done, static_cast<size_t>(size - done));
        if (written > 0) {
            done += written;
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        const int err = written < 0 ? errno : EIO;
        CutPartialText(fd, done);
        ThrowErrno(err);
    }
}

void WriteAll(int fd, const QByteArray &bytes)
{
    WriteAll(fd, bytes.constData(), bytes.size());
}

/// Reads up to size bytes at offset; fewer only at the end of the file.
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

/// Whether fd is still the file that name leads to: a conversion replaces the file under its name.
bool StillAtPath(int fd, const QByteArray &name)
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
    if (::stat(name.constData(), &current) != 0) {
        if (errno == ENOENT)
            return false;
        ThrowErrno(errno);
    }
    return opened.st_dev == current.st_dev && opened.st_ino == current.st_ino;
}

// Code points of Windows-1252 bytes 0x80..0x9F; the undefined ones keep their C1 control.
constexpr std::array<char16_t, 32> Cp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char16_t AnsiToUnicode(unsigned char byte)
{
    return byte >= 0x80 && byte <= 0x9F ? Cp1252High[byte - 0x80] : char16_t(byte);
}

/// Writes c (never a surrogate: Windows-1252 has none) as UTF-8; returns the end of what it wrote.
char *PutUtf8(char *out, char16_t c)
{
    if (c < 0x80) {
        *out++ = char(c);
    } else if (c < 0x800) {
        *out++ = char(0xC0 | (c >> 6));
        *out++ = char(0x80 | (c & 0x3F));
    } else {
        *out++ = char(0xE0 | (c >> 12));
        *out++ = char(0x80 | ((c >> 6) & 0x3F));
        *out++ = char(0x80 | (c & 0x3F));
    }
    return out;
}

/// Copies from offset to the end of `from`, converted from Windows-1252 to UTF-8; returns the end offset.
off_t CopyAnsiAsUtf8(int from, off_t offset, int to)
{
    constexpr qsizetype ChunkSize = 1 << 20;
    QByteArray chunk(ChunkSize, Qt::Uninitialized);
    QByteArray converted(ChunkSize * 3, Qt::Uninitialized);
    for (;;) {
        const qsizetype got = ReadAt(from, chunk.data(), ChunkSize, offset);
        if (got == 0)
            return offset;
        const char *in = chunk.constData();
        char *const begin = converted.data();
        char *out = begin;
        for (qsizetype i = 0; i < got; ++i)
            out = PutUtf8(out, AnsiToUnicode(static_cast<unsigned char>(in[i])));
        WriteAll(to, begin, out - begin);
        offset += got;
    }
}

QByteArray Encode(const QString &Text, LogFileEncoding::Kind kind)
{
    switch (kind) {
    case LogFileEncoding::Kind::Ansi:
        return Text.toLatin1(); // only ever called with ASCII text
    case LogFileEncoding::Kind::Utf8:
        return Text.toUtf8();
    case LogFileEncoding::Kind::Utf16LE:
    case LogFileEncoding::Kind::Utf16BE: {
        const bool little = kind == LogFileEncoding::Kind::Utf16LE;
        QByteArray bytes;
        bytes.reserve(Text.size() * 2);
        for (QChar c : Text) {
            const char low = char(c.unicode() & 0xFF);
            const char high = char(c.unicode() >> 8);
            bytes.append(little ? low : high);
            bytes.append(little ? high : low);
        }
        return bytes;
    }
    }
    return {};
}

/**
 * Rewrites an ANSI file as UTF-8 with a mark and appends utf8Tail, without ever leaving a half
 * converted file under the name: the new content goes to a temporary file beside it, which is
 * flushed to disk and renamed over the old one. The caller holds the exclusive lock on fd.
 */
void ConvertAndAppend(int fd, const QByteArray &name, const QByteArray &utf8Tail)
{
    // Rename onto the file a symbolic link points at, not onto the link itself.
    QByteArray target = name;
    if (char *resolved = ::realpath(name.constData(), nullptr)) {
        target = resolved;
        std::free(resolved);
    }
    // What conversions killed before their rename left; a live one's file is locked and stays.
    SiblingTempFile::RemoveStale(target);
    QByteArray tempName;
    // Locked from its creation on: copies of the program that open the new file after the
    // rename wait until it is complete.
    Fd temp(SiblingTempFile::Create(target, tempName, O_APPEND));
    if (temp.get() < 0)
        ThrowErrno(errno);
    TempFileGuard guard(tempName);

    struct stat old = {};
    if (::fstat(fd, &old) == 0) {
        // Best effort: the file keeps its mode and, where allowed, its owner.
        (void)!::fchmod(temp.get(), old.st_mode & 07777);
        (void)!::fchown(temp.get(), old.st_uid, old.st_gid);
    }

    WriteAll(temp.get(), Utf8Bom, 3);
    const off_t copied = CopyAnsiAsUtf8(fd, 0, temp.get());
    WriteAll(temp.get(), utf8Tail);
    if (::fsync(temp.get()) != 0)
        ThrowErrno(errno);
    if (::rename(tempName.constData(), target.constData()) != 0)
        ThrowErrno(errno);
    guard.dismiss();

    // A tool that appends without taking the lock may have written to the old file since it was
    // read; carry those bytes over so that they are not lost with it.
    try {
        CopyAnsiAsUtf8(fd, copied, temp.get());
    } catch (const InOutError &) {
        // The message itself is saved; only such foreign bytes would be missing.
    }
}

} // namespace

QString SyslogFilePath(const QString &SaveFolder)
{
    return SaveFolder + u'/' + QStringLiteral("syslog.txt");
}

void RemoveStaleConversionFiles(const QString &Path)
{
    QByteArray target = QFile::encodeName(Path);
    if (char *resolved = ::realpath(target.constData(), nullptr)) {
        target = resolved;
        std::free(resolved);
    }
    SiblingTempFile::RemoveStale(target);
}

void AppendAllText(const QString &Path, const QString &Text)
{
    const QByteArray name = CheckedName(Path);
    const bool plain = LogFileEncoding::SameInAnsiAndUtf8(Text);

    // A conversion by another writer replaces the file under its name; start again on the new one.
    constexpr int MaxAttempts = 100;
    for (int attempt = 0; attempt < MaxAttempts; ++attempt) {
        Fd fd(::open(name.constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
        if (fd.get() < 0)
            ThrowErrno(errno);
        Lock(fd.get(), LOCK_SH);
        if (!StillAtPath(fd.get(), name))
            continue;
        LogFileEncoding::Kind kind = LogFileEncoding::Sniff(ReadHead(fd.get()));
        if (kind == LogFileEncoding::Kind::Ansi && !plain) {
            // Not atomic: the shared lock is dropped first, so check the file again afterwards.
            Lock(fd.get(), LOCK_EX);
            if (!StillAtPath(fd.get(), name))
                continue;
            kind = LogFileEncoding::Sniff(ReadHead(fd.get()));
            if (kind == LogFileEncoding::Kind::Ansi) {
                ConvertAndAppend(fd.get(), name, Text.toUtf8());
                return;
            }
        }
        WriteAll(fd.get(), Encode(Text, kind));
        return;
    }
    ThrowErrno(EBUSY);
}

namespace LogFileEncoding {

Kind Sniff(const QByteArray &firstBytes)
{
    if (firstBytes.startsWith(Utf8Bom))
        return Kind::Utf8;
    if (firstBytes.startsWith("\xFF\xFE"))
        return Kind::Utf16LE;
    if (firstBytes.startsWith("\xFE\xFF"))
        return Kind::Utf16BE;
    return Kind::Ansi;
}

QString FromAnsi(const QByteArray &bytes)
{
    QString text(bytes.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        text[i] = QChar(AnsiToUnicode(static_cast<unsigned char>(bytes[i])));
    return text;
}

bool SameInAnsiAndUtf8(const QString &text)
{
    for (QChar c : text) {
        if (c.unicode() > 0x7F)
            return false;
    }
    return true;
}

} // namespace LogFileEncoding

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
    explicit Failures(QString *firstError) : m_firstError(firstError) {}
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

void AppendEncoded(QByteArray &out, const QString &text, LogFileEncoding::Kind kind)
{
    if (kind == LogFileEncoding::Kind::Ansi) {
        // Only ever called with ASCII text; the narrowing loop saves a temporary per message.
        const qsizetype start = out.size();
        out.resize(start + text.size());
        char *o = out.data() + start;
        for (QChar c : text)
            *o++ = char(c.unicode());
        return;
    }
    out += Encode(text, kind);
}

/**
 * Appends Texts[from, to) in kind with as few writes as it can, each of whole texts, so that
 * another O_APPEND writer can only land between two texts. A short write goes on from where it
 * stopped; a failed write fails the text it cut into (and takes back what went in of it), and the
 * texts after it are tried again.
 */
void AppendTexts(int fd, const QList<QString> &Texts, qsizetype from, qsizetype to, LogFileEncoding::Kind kind,
                 Failures &failures)
{
    // Bounds the buffer for huge batches; a batch of syslog lines normally goes in one write.
    constexpr qsizetype ChunkBytes = 1 << 20;
    QByteArray buffer;
    std::vector<qsizetype> ends; // where each text of the chunk ends in buffer
    if (from >= to)
        return;
    qsizetype characters = 0;
    for (qsizetype i = from; i < to; ++i)
        characters += Texts[i].size();
    // Exact for ANSI, a start for the others; one allocation for the usual batch.
    buffer.reserve(std::min(kind == LogFileEncoding::Kind::Ansi ? characters : characters * 2, ChunkBytes + 65536));
    ends.reserve(static_cast<std::size_t>(to - from));
    qsizetype next = from;
    while (next < to) {
        buffer.resize(0); // keeps the allocation for the next chunk
        ends.clear();
        while (next < to && (ends.empty() || buffer.size() < ChunkBytes)) {
            AppendEncoded(buffer, Texts[next++], kind);
            ends.push_back(buffer.size());
        }
        qsizetype done = 0;
        while (done < buffer.size()) {
            const ssize_t written = WriteSome(fd, buffer.constData() + done, static_cast<size_t>(buffer.size() - done));
            if (written > 0) {
                done += written;
                continue;
            }
            if (written < 0 && errno == EINTR)
                continue;
            // written == 0 cannot make progress either; take it as an I/O error.
            failures.add(ErrnoText(written < 0 ? errno : EIO));
            const auto cut = std::upper_bound(ends.begin(), ends.end(), done);
            const qsizetype textStart = cut == ends.begin() ? 0 : *(cut - 1);
            CutPartialText(fd, done - textStart);
            done = *cut;
        }
    }
}

/**
 * One open of the file for Texts[next...]: appends while it stays the file under the name.
 * Returns with next == Texts.size() when every text was tried, or earlier when the file was
 * replaced (a conversion by another writer) and the rest is for a new open. Throws when the
 * file cannot be opened or locked; next tells how far it got.
 */
void AppendThroughOneOpen(const QByteArray &name, const QList<QString> &Texts, qsizetype &next, Failures &failures)
{
    using LogFileEncoding::Kind;
    const qsizetype count = Texts.size();
    Fd fd(::open(name.constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        ThrowErrno(errno);
    Lock(fd.get(), LOCK_SH);
    if (!StillAtPath(fd.get(), name))
        return;

    bool exclusive = false;
    std::optional<QString> conversionFailure; // tried once per batch: a conversion copies the whole file
    while (next < count) {
        const Kind kind = LogFileEncoding::Sniff(ReadHead(fd.get()));
        if (kind != Kind::Ansi) {
            AppendTexts(fd.get(), Texts, next, count, kind, failures);
            next = count;
            return;
        }
        qsizetype plainEnd = next;
        while (plainEnd < count && LogFileEncoding::SameInAnsiAndUtf8(Texts[plainEnd]))
            ++plainEnd;
        AppendTexts(fd.get(), Texts, next, plainEnd, Kind::Ansi, failures);
        next = plainEnd;
        if (next == count)
            return;

        // Texts[next] needs the file in UTF-8.
        if (conversionFailure) {
            failures.add(*conversionFailure);
            ++next;
            continue;
        }
        if (!exclusive) {
            try {
                Lock(fd.get(), LOCK_EX);
            } catch (const InOutError &e) {
                // A failed upgrade has dropped the shared lock; take it back for the plain texts.
                conversionFailure = e.message();
                failures.add(e.message());
                ++next;
                Lock(fd.get(), LOCK_SH);
                if (!StillAtPath(fd.get(), name))
                    return;
                continue;
            }
            exclusive = true;
            // The upgrade is not atomic: another writer may have converted the file meanwhile.
            if (!StillAtPath(fd.get(), name))
                return;
            continue;
        }
        QByteArray tail;
        for (qsizetype i = next; i < count; ++i)
            tail += Texts[i].toUtf8();
        try {
            ConvertAndAppend(fd.get(), name, tail);
            next = count;
            return;
        } catch (const InOutError &e) {
            // Nothing has changed in the file; the plain texts after this one still go in.
            conversionFailure = e.message();
            failures.add(e.message());
            ++next;
        }
    }
}

} // namespace

std::size_t AppendAllTexts(const QString &Path, const QList<QString> &Texts, QString *Error)
{
    Failures failures(Error);
    const qsizetype count = Texts.size();
    if (count == 0)
        return 0;
    QByteArray name;
    try {
        name = CheckedName(Path);
    } catch (const InOutError &e) {
        failures.add(e.message(), static_cast<std::size_t>(count));
        return failures.count();
    }

    qsizetype next = 0;
    constexpr int MaxAttempts = 100;
    for (int attempt = 0; attempt < MaxAttempts && next < count; ++attempt) {
        try {
            AppendThroughOneOpen(name, Texts, next, failures);
        } catch (const InOutError &e) {
            failures.add(e.message(), static_cast<std::size_t>(count - next));
            return failures.count();
        }
    }
    failures.add(ErrnoText(EBUSY), static_cast<std::size_t>(count - next));
    return failures.count();
}

} // namespace Norvale
