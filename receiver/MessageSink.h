#pragma once

#include "receiver/PaneFeed.h"

#include <QMutex>
#include <QString>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace Norvale {

/**
 * Where each handled message goes: its display line to the pane feed and its raw text to the log
 * file. Under one lock a message's line is pushed and its raw text queued, so that pane and file
 * see the messages in the same order. The file appends run on one writer thread of the sink's own,
 * fed by a bounded queue: a listener thread only queues, and waits when the queue is full. The
 * options are set from the user-interface thread; each message takes those in force when handled.
 */
class MessageSink final
{
public:
    struct Options
    {
        bool display = false;
        int cap = 0;
        bool save = false;
        QString saveFolder;
    };

    /** How much unwritten text may wait; a single larger message is still taken when none waits. */
    struct Limits
    {
        std::size_t entries = 65536;
        std::size_t bytes = 4 * 1024 * 1024;
    };

    /** Appends text to the log file in folder; throws Norvale::Exception when it cannot. */
    using Appender = std::function<void(const QString &folder, const QString &text)>;

    explicit MessageSink(PaneFeed &feed);
    /** For tests: another bound, and append in place of writing the log file. */
    MessageSink(PaneFeed &feed, Limits limits, Appender append = {});
    MessageSink(const MessageSink &) = delete;
    MessageSink &operator=(const MessageSink &) = delete;
    /** Writes every message still queued, then ends the writer thread. */
    ~MessageSink();

    void setDisplay(bool display);
    void setCap(int cap);
    void setSave(bool save);
    void setSaveFolder(const QString &saveFolder);
    Options options() const;

    /**
     * Any thread but the user-interface thread while listeners run: shows line (when displaying)
     * and queues rawMessage for the log file (when saving), waiting for room in the queue. A save
     * that fails later is dropped for that message only and counted in failedSaves().
     */
    void handle(const QString &line, const QString &rawMessage);

    /** Waits until every message queued so far is written (or has failed). */
    void flush();

    std::uint64_t failedSaves() const;
    /** Messages queued and not yet written, the one being written included. */
    std::size_t pendingSaves() const;

private:
    struct Entry
    {
        QString folder;
        QString text;
        std::size_t bytes = 0;
    };

    void writerLoop();

    PaneFeed &m_feed;
    const Limits m_limits;
    const Appender m_append;
    mutable QMutex m_optionsMutex;
    Options m_options;
    QMutex m_handlingMutex;

    mutable std::mutex m_queueMutex;
    std::condition_variable m_queued;
    std::condition_variable m_room;
    std::condition_variable m_idle;
    std::deque<Entry> m_queue;
    std::size_t m_queuedBytes = 0;
    bool m_writing = false;
    bool m_stopping = false;
    std::uint64_t m_failedSaves = 0;
    std::thread m_writer;
};

} // namespace Norvale
