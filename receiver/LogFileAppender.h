#pragma once

#include "core/Exception.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>

#include <sys/statvfs.h>
#include <sys/types.h>

namespace Norvale {

/// An append to the log file failed; the message says why.
class InOutError : public Exception
{
public:
    using Exception::Exception;
};

} // namespace Norvale

namespace Norvale {

/// The log file inside a save folder: SaveFolder + "/syslog.txt", with one "/" always put between.
QString SyslogFilePath(const QString &SaveFolder);

/**
 * Appends Text to the file at Path, creating it when missing, in the file's own encoding:
 * - no byte-order mark (Windows-1252, the "ANSI" code page): the text's bytes when it is plain
 *   ASCII; otherwise the whole file is first converted to UTF-8 with a mark (into a temporary file
 *   beside it, renamed over it) and the text follows in UTF-8;
 * - UTF-8 mark: UTF-8; UTF-16 mark (FF FE or FE FF): UTF-16 of that byte order.
 * Nothing is added around Text. The file is opened and closed on each call and written with
 * O_APPEND, so other writers may append at the same time without losing lines. Writers that go
 * through this function also take a shared flock() for an append and an exclusive one for a
 * conversion, so none of their lines is lost to a conversion either. A lock held elsewhere is
 * waited for two seconds at most, so a stuck lock cannot hold the calling thread.
 *
 * Only a regular file is written. A symbolic link at Path is followed only when it belongs to
 * this user or to root, and only to a regular file that exists; the conversion's
 * temporary file and its rename stay in the folder of the file written. A conversion checks the
 * free space first; one that failed is not tried again for a minute (unless the file was
 * replaced or shrank), and one whose file was renamed away meanwhile (rotation) is dropped and
 * the text goes to the file now at Path.
 *
 * @throws InOutError "The specified path is too long", "Invalid characters in path",
 *         "The specified path was not found", "syslog.txt is a symbolic link owned by another
 *         user" (and the like, see LogFileAccess::Open), or the system's text for any other
 *         failure (e.g. "Resource temporarily unavailable" for a file that stays locked).
 */
void AppendAllText(const QString &Path, const QString &Text);

/**
 * Appends each text in order, leaving exactly the bytes that one AppendAllText call per text would
 * leave (an ANSI file is converted at the first text that needs it), but with one open, lock,
 * encoding check and close for the whole list, and the texts written together: each write holds
 * whole texts only, so another O_APPEND writer never lands inside one. A text that cannot be
 * saved fails alone and the others are still tried (what a failed write had put in of it is taken
 * back, unless another writer has appended since); a failed conversion is not tried again in
 * the same call (nor for a minute after), so the later texts that need one fail with it, each
 * counted, while plain ones still go in.
 * Every call starts afresh, so a file renamed away since the last call is created anew.
 *
 * @return how many texts could not be saved; Error, when given, gets the first failure's text.
 */
std::size_t AppendAllTexts(const QString &Path, const QList<QString> &Texts, QString *Error = nullptr);

/// Texts that the caller keeps while they are appended.
using TextList = std::span<const QStringView>;
/// The same, for texts kept elsewhere (the sink's batches): no copy of them is made.
std::size_t AppendAllTextViews(const QString &Path, TextList Texts, QString *Error = nullptr);

/**
 * A log file kept open from one append to the next, for a writer that appends to many files often
 * (one per host): each append leaves the bytes AppendAllTextViews would, by the same code, but
 * without an open and a close. Before each append it looks whether the path still names the file
 * it holds: a file renamed away (rotation), deleted or replaced (converted by another writer) is
 * let go, and the file now at the path opened by the usual rules. A file reached through a
 * symbolic link is opened again at every append, so that the link is judged each time. The lock
 * is held only while appending. Use from one thread at a time.
 */
class KeptLogFile final
{
public:
    explicit KeptLogFile(QString Path);
    ~KeptLogFile();
    KeptLogFile(const KeptLogFile &) = delete;
    KeptLogFile &operator=(const KeptLogFile &) = delete;

    const QString &path() const { return m_path; }
    /// As AppendAllTextViews(path(), Texts, Error), leaving the file open unless it failed.
    std::size_t append(TextList Texts, QString *Error = nullptr);
    bool isOpen() const;
    void close();

private:
    struct Held;
    QString m_path;
    QByteArray m_name; // m_path as the system's bytes, once checked
    std::unique_ptr<Held> m_held;
};

/// Removes what conversions of the file at Path left when their process was killed before the
/// rename (a conversion also does so itself before it starts); never one that a live process
/// is still writing, nor another user's. Looks where a link at Path that would be followed leads.
void RemoveStaleConversionFiles(const QString &Path);

namespace LogFileAppenderTesting {

/// Stands where write(2) does in every append, so that tests can make the disk fill up or cut writes short.
using WriteFunction = ssize_t (*)(int fd, const void *data, size_t size);
/// null puts write(2) back.
void SetWrite(WriteFunction write);

/// Stands where fstatvfs(2) does in the free-space check of a conversion; null puts it back.
using FreeSpaceFunction = int (*)(int fd, struct statvfs *st);
void SetFreeSpace(FreeSpaceFunction freeSpace);

/// The clock by which a failed conversion waits before it is tried again; null puts the steady clock back.
using ClockFunction = std::chrono::steady_clock::time_point (*)();
void SetClock(ClockFunction clock);

/// Forgets the conversions that failed, so that the next one is tried at once.
void ForgetFailedConversions();

} // namespace LogFileAppenderTesting

} // namespace Norvale
