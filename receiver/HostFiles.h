#pragma once

#include "receiver/SaveFailures.h"

#include <QString>
#include <QStringView>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace Norvale {

/**
 * The file name for a host's messages: "syslog-<name>.txt", name being host made safe (lower
 * case, at most 64 bytes of UTF-8, cut at a character's end). A host that is empty, or holds a
 * path separator, a control character (NUL and line ends included) or a leading dot, is unsafe:
 * the sender's address peer stands in for it, and "unknown" when that is empty too.
 */
QString HostFileName(QStringView host, QStringView peer);

/**
 * Appends messages to one file per host in the save folder (see HostFileName), by the rules of
 * syslog.txt: the file's encoding, the locks, a file renamed away (rotation) followed by a new
 * one, failures counted and reported. Writing runs on a thread of its own, fed by a bounded
 * queue; a caller waits when it is full, so nothing is lost. Files stay open between appends, at
 * most Limits::openFiles at once (the least recently used is closed first), so that any number
 * of hosts never exhausts the descriptors.
 *
 * Threads: add() from any thread (messages of one caller keep their order in each file); the
 * rest from the owner's thread.
 */
class HostFiles final
{
public:
    struct Limits
    {
        /// 0: a quarter of the process's limit of open files, from 16 to 1,024 (256 under the usual
        /// limit of 1,024), so that the files leave room for connections.
        std::size_t openFiles = 0;
        // Room for a few tenths of a second of a flood: the writer waits for half of it to gather,
        // and the more each file gets per append, the less the appends cost.
        std::size_t entries = 131072; // waiting messages
        std::size_t bytes = 32 * 1024 * 1024; // waiting text
    };

    struct Entry
    {
        QStringView host; // as the pane's line shows it
        QStringView peer; // the sender's address
        QStringView text; // what syslog.txt gets for the message
    };

    HostFiles();
    explicit HostFiles(Limits limits);
    HostFiles(const HostFiles &) = delete;
    HostFiles &operator=(const HostFiles &) = delete;
    /** finish() unless it ran already. */
    ~HostFiles();

    /// Queues entries for their hosts' files in folder, in order, waiting for room.
    void add(const QString &folder, std::span<const Entry> entries);
    void add(const QString &folder, const Entry &entry) { add(folder, std::span<const Entry>(&entry, 1)); }

    /// While on, callers never wait for room (see MessageSink::ListenersStopping).
    void setCallersStopping(bool stopping);

    /** Waits until everything queued so far is written (or has failed). */
    void flush();
    /**
     * Writes what is queued, waiting at most within, closes the files and ends the thread.
     * Returns how many queued messages were not saved. Later messages are not saved.
     */
    std::size_t finish(std::chrono::milliseconds within = std::chrono::milliseconds(5000));

    std::uint64_t savedMessages() const;
    std::uint64_t failedSaves() const;
    /// Messages queued and not yet written.
    std::size_t pendingSaves() const;
    /// Files open now.
    std::size_t openFiles() const;
    /** Fed after every append to a file, as the sink's. */
    SaveFailures &saveFailures();

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace Norvale
