#include "receiver/MessageSink.h"

#include "receiver/DisplayLine.h"
#include "receiver/LogFileAppender.h"
#include "syslog/SyslogMessage.h"

#include <QMutexLocker>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace Norvale {

namespace {

struct Entry
{
    QString folder;
    QString text;
    std::size_t bytes = 0;
};

} // namespace

struct MessageSink::Writer
{
    Writer(Limits limits, Appender custom)
        : limits(limits)
        , append(custom ? std::move(custom) : Appender([this](const QString &folder, const QList<QString> &texts) {
            return AppendAllTexts(SyslogFilePath(folder), texts, &appendError);
        }))
    { }

    const Limits limits;
    const Appender append;

    std::mutex mutex;
    std::condition_variable queued; // the writer waits for the queue to become non-empty
    std::condition_variable room; // listeners wait for room
    std::condition_variable idle; // flush() and finish() wait for the writer
    std::deque<Entry> queue;
    std::size_t queuedBytes = 0;
    std::size_t inFlight = 0;
    std::size_t roomWaiters = 0;
    std::size_t flushWaiters = 0;
    bool lingering = false; // the writer waits out Linger; listeners wake it only for a whole batch
    bool admitAll = false;
    bool stopping = false;
    bool abandoned = false;
    bool done = false;
    std::uint64_t failedSaves = 0;
    std::uint64_t saved = 0;
    SaveFailures saveFailures;

    // A whole batch waits: the writer has nothing to gain from lingering longer.
    bool batchWaits() const { return queue.size() >= BatchEntries || queuedBytes >= BatchBytes; }
    QString appendError; // the default appender's reason for its latest failure; writer thread only
};

MessageSink::MessageSink(MessageOutput *output)
    : MessageSink(output, Limits{})
{ }

MessageSink::MessageSink(MessageOutput *output, Limits limits, Appender append)
    : m_output(output)
    , m_writer(std::make_shared<Writer>(limits, std::move(append)))
{
    m_writerThread = std::thread([writer = m_writer] {
        // Named so that a look at the process's threads tells the writer from the rest.
        pthread_setname_np(pthread_self(), "NorvaleWriter");
        writerLoop(writer);
    });
}

MessageSink::~MessageSink()
{
    if (m_writerThread.joinable())
        finish();
}

void MessageSink::setOptions(const SinkOptions &options)
{
    QMutexLocker locker(&m_optionsMutex);
    m_options = options;
}

void MessageSink::setDisplay(bool display)
{
    QMutexLocker locker(&m_optionsMutex);
    m_options.display = display;
}

void MessageSink::setCap(int cap)
{
    QMutexLocker locker(&m_optionsMutex);
    m_options.cap = cap;
}

void MessageSink::setSave(bool save)
{
    QMutexLocker locker(&m_optionsMutex);
    m_options.save = save;
}

void MessageSink::setSaveFolder(const QString &saveFolder)
{
    QMutexLocker locker(&m_optionsMutex);
    m_options.saveFolder = saveFolder;
}

void MessageSink::setTimestamp(bool timestamp)
{
    QMutexLocker locker(&m_optionsMutex);
    m_options.timestamp = timestamp;
}

void MessageSink::setHostname(bool hostname)
{
    QMutexLocker locker(&m_optionsMutex);
    m_options.hostname = hostname;
}

SinkOptions MessageSink::options() const
{
    QMutexLocker locker(&m_optionsMutex);
    return m_options;
}

void MessageSink::handle(const TIdSysLogMessage &message)
{
    // The options are a lock of their own so that the user-interface thread never waits for a
    // full queue when it changes one. The line is built before the handling lock, so that two
    // listener threads format at the same time.
    const SinkOptions now = options();
    QString line;
    if (m_output && m_output->wantsLine(now))
        line = BuildDisplayLine(message.RawMessage(), message.Hostname(), message.TimeStamp(), now.timestamp,
                                now.hostname);
    Entry entry;
    if (now.save) {
        entry.folder = now.saveFolder;
        entry.text = message.RawMessage();
        entry.bytes = sizeof(Entry) + static_cast<std::size_t>(entry.text.size()) * sizeof(QChar);
    }

    QMutexLocker handling(&m_handlingMutex);
    if (m_output)
        m_output->put(message, line, now);
    if (!now.save)
        return;
    Writer &w = *m_writer;
    std::unique_lock lock(w.mutex);
    if (w.stopping) {
        // Nobody writes any more: counting the message beats filling a queue no one drains.
        ++w.failedSaves;
        return;
    }
    const auto fits = [&] {
        return w.admitAll || w.queue.empty()
            || (w.queue.size() < w.limits.entries && w.queuedBytes + entry.bytes <= w.limits.bytes);
    };
    if (!fits()) {
        // The writer drains on its own, and a stop admits everyone, so this wait always ends.
        ++w.roomWaiters;
        if (w.lingering)
            w.queued.notify_one();
        w.room.wait(lock, fits);
        --w.roomWaiters;
    }
    const bool wasEmpty = w.queue.empty();
    const bool batchWaited = w.batchWaits();
    w.queuedBytes += entry.bytes;
    w.queue.push_back(std::move(entry));
    // An idle writer sleeps only on an empty queue; a lingering one wakes on its own unless a
    // whole batch gathers first.
    const bool wake = w.lingering ? !batchWaited && w.batchWaits() : wasEmpty;
    lock.unlock();
    if (wake)
        w.queued.notify_one();
}

MessageSink::ListenersStopping::ListenersStopping(MessageSink &sink)
    : m_sink(sink)
{
    m_sink.setListenersStopping(true);
}

MessageSink::ListenersStopping::~ListenersStopping()
{
    m_sink.setListenersStopping(false);
}

void MessageSink::setListenersStopping(bool stopping)
{
    Writer &w = *m_writer;
    {
        std::lock_guard lock(w.mutex);
        w.admitAll = stopping;
    }
    if (stopping)
        w.room.notify_all();
}

void MessageSink::flush()
{
    Writer &w = *m_writer;
    std::unique_lock lock(w.mutex);
    ++w.flushWaiters;
    if (w.lingering)
        w.queued.notify_one();
    w.idle.wait(lock, [&] { return w.done || (w.queue.empty() && w.inFlight == 0); });
    --w.flushWaiters;
}

std::size_t MessageSink::finish(std::chrono::milliseconds within)
{
    if (!m_writerThread.joinable())
        return 0;
    const auto deadline = std::chrono::steady_clock::now() + within;
    Writer &w = *m_writer;
    std::unique_lock lock(w.mutex);
    const std::uint64_t failedBefore = w.failedSaves;
    w.stopping = true;
    lock.unlock();
    w.queued.notify_one();
    lock.lock();
    const bool done = w.idle.wait_until(lock, deadline, [&] { return w.done; });
    std::size_t unwritten = static_cast<std::size_t>(w.failedSaves - failedBefore);
    if (!done) {
        unwritten += w.queue.size() + w.inFlight;
        w.abandoned = true;
    }
    lock.unlock();
    if (done)
        m_writerThread.join();
    else
        m_writerThread.detach(); // it holds the queue's state itself and ends after its append
    return unwritten;
}

SaveFailures &MessageSink::saveFailures()
{
    return m_writer->saveFailures;
}

std::uint64_t MessageSink::failedSaves() const
{
    std::lock_guard lock(m_writer->mutex);
    return m_writer->failedSaves;
}

std::uint64_t MessageSink::savedMessages() const
{
    std::lock_guard lock(m_writer->mutex);
    return m_writer->saved;
}

std::size_t MessageSink::pendingSaves() const
{
    std::lock_guard lock(m_writer->mutex);
    return m_writer->queue.size() + m_writer->inFlight;
}

std::size_t MessageSink::listenersWaitingForRoom() const
{
    std::lock_guard lock(m_writer->mutex);
    return m_writer->roomWaiters;
}

void MessageSink::writerLoop(const std::shared_ptr<Writer> &writer)
{
    Writer &w = *writer;
    std::vector<Entry> batch;
    std::unique_lock lock(w.mutex);
    for (;;) {
        w.queued.wait(lock, [&] { return w.stopping || !w.queue.empty(); });
        // Stopping still writes whatever was queued before.
        if (w.queue.empty())
            break;
        std::size_t batchBytes = 0;
        while (!w.queue.empty() && batch.size() < BatchEntries
               && (batch.empty() || batchBytes + w.queue.front().bytes <= BatchBytes)) {
            batchBytes += w.queue.front().bytes;
            w.queuedBytes -= w.queue.front().bytes;
            batch.push_back(std::move(w.queue.front()));
            w.queue.pop_front();
        }
        w.inFlight = batch.size();
        const bool tookAll = w.queue.empty();
        const bool someoneWaits = w.roomWaiters > 0;
        lock.unlock();
        if (someoneWaits)
            w.room.notify_all();

        std::size_t failed = 0;
        const std::size_t taken = batch.size();
        for (std::size_t first = 0; first < batch.size();) {
            std::size_t end = first + 1;
            while (end < batch.size() && batch[end].folder == batch[first].folder)
                ++end;
            const std::size_t count = end - first;
            std::size_t runFailed = count;
            w.appendError.clear();
            try {
                QList<QString> texts;
                texts.reserve(static_cast<qsizetype>(count));
                // Moved, not shared: the batch is cleared after this run anyway.
                for (std::size_t i = first; i < end; ++i)
                    texts.append(std::move(batch[i].text));
                runFailed = std::min(w.append(batch[first].folder, texts), count);
            } catch (...) {
                // Whatever went wrong (out of memory included), only these messages are lost to
                // the file; the writer goes on with the next ones.
            }
            failed += runFailed;
            w.saveFailures.record(SyslogFilePath(batch[first].folder), count, runFailed, w.appendError);
            first = end;
        }
        batch.clear();

        lock.lock();
        w.inFlight = 0;
        w.failedSaves += failed;
        w.saved += taken - failed;
        if (w.abandoned)
            break;
        if (w.queue.empty())
            w.idle.notify_all();
        // Under a steady stream each wake-up would otherwise find only the few messages that came
        // during the last append, and the wake-ups, not the writing, would cost the most. A writer
        // that left some behind is not keeping up and goes straight on.
        if (tookAll && !w.stopping) {
            w.lingering = true;
            w.queued.wait_until(lock, std::chrono::steady_clock::now() + Linger, [&] {
                return w.stopping || w.flushWaiters > 0 || w.roomWaiters > 0 || w.batchWaits();
            });
            w.lingering = false;
        }
    }
    w.done = true;
    w.idle.notify_all();
}

} // namespace Norvale
