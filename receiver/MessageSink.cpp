#include "receiver/MessageSink.h"

#include "receiver/LogFileAppender.h"

#include <QMutexLocker>

#include <pthread.h>

#include <utility>

namespace Norvale {

MessageSink::MessageSink(PaneFeed &feed)
    : MessageSink(feed, Limits{})
{
}

MessageSink::MessageSink(PaneFeed &feed, Limits limits, Appender append)
    : m_feed(feed)
    , m_limits(limits)
    , m_append(append ? std::move(append) : Appender([](const QString &folder, const QString &text) {
        AppendAllText(SyslogFilePath(folder), text);
    }))
{
    m_writer = std::thread([this] {
        // Named so that a look at the process's threads tells the writer from the rest.
        pthread_setname_np(pthread_self(), "NorvaleWriter");
        writerLoop();
    });
}

MessageSink::~MessageSink()
{
    {
        std::lock_guard lock(m_queueMutex);
        m_stopping = true;
    }
    m_queued.notify_all();
    m_writer.join();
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

MessageSink::Options MessageSink::options() const
{
    QMutexLocker locker(&m_optionsMutex);
    return m_options;
}

void MessageSink::handle(const QString &line, const QString &rawMessage)
{
    // Options are separate from the handling lock so that the user-interface thread never
    // waits for a full queue when it changes one.
    QMutexLocker locker(&m_handlingMutex);
    const Options now = options();
    if (now.display)
        m_feed.push(line, now.cap);
    if (!now.save)
        return;
    Entry entry{now.saveFolder, rawMessage,
                sizeof(Entry) + static_cast<std::size_t>(rawMessage.size()) * sizeof(QChar)};
    std::unique_lock lock(m_queueMutex);
    // The writer drains on its own, so this wait ends even while the listener is being stopped.
    m_room.wait(lock, [&] {
        return m_queue.empty()
            || (m_queue.size() < m_limits.entries && m_queuedBytes + entry.bytes <= m_limits.bytes);
    });
    m_queuedBytes += entry.bytes;
    m_queue.push_back(std::move(entry));
    lock.unlock();
    m_queued.notify_one();
}

void MessageSink::flush()
{
    std::unique_lock lock(m_queueMutex);
    m_idle.wait(lock, [this] { return m_queue.empty() && !m_writing; });
}

std::uint64_t MessageSink::failedSaves() const
{
    std::lock_guard lock(m_queueMutex);
    return m_failedSaves;
}

std::size_t MessageSink::pendingSaves() const
{
    std::lock_guard lock(m_queueMutex);
    return m_queue.size() + (m_writing ? 1 : 0);
}

void MessageSink::writerLoop()
{
    std::unique_lock lock(m_queueMutex);
    for (;;) {
        m_queued.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        // Stopping still writes whatever was queued before.
        if (m_queue.empty())
            return;
        Entry entry = std::move(m_queue.front());
        m_queue.pop_front();
        m_queuedBytes -= entry.bytes;
        m_writing = true;
        lock.unlock();
        m_room.notify_all();

        bool failed = false;
        try {
            m_append(entry.folder, entry.text);
        } catch (const Exception &) {
            failed = true;
        }

        lock.lock();
        m_writing = false;
        if (failed)
            ++m_failedSaves;
        if (m_queue.empty())
            m_idle.notify_all();
    }
}

} // namespace Norvale
