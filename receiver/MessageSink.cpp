#include "receiver/MessageSink.h"

#include "receiver/DisplayLine.h"
#include "receiver/HostFiles.h"
#include "receiver/LogFileAppender.h"
#include "receiver/ModernMessage.h"
#include "receiver/ProgramRunner.h"
#include "receiver/Rules.h"
#include "syslog/DateTime.h"
#include "syslog/SyslogCodes.h"
#include "syslog/SyslogMessage.h"

#include <QMutexLocker>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace Norvale {

/// Texts for the log file bound for one folder, one after another in one buffer: a listener's
/// batch fills one and the writer empties it, and both reuse it afterwards.
struct MessageSink::Chunk
{
    /// What the queue's bound counts per message besides its text.
    static constexpr std::size_t Overhead = 64;
    /// Single messages are joined to a waiting chunk up to this many.
    static constexpr std::size_t JoinedEntries = 64;
    /// A spare chunk keeps at most this much buffer for the next batch.
    static constexpr std::size_t KeptCapacity = 64 * 1024;

    QString folder;
    std::vector<char16_t> text;
    std::vector<std::size_t> ends; // where each text ends in text

    std::size_t count() const { return ends.size(); }
    std::size_t bytes() const { return text.size() * sizeof(char16_t) + ends.size() * Overhead; }
    QStringView at(std::size_t i) const
    {
        const std::size_t from = i == 0 ? 0 : ends[i - 1];
        return QStringView(text.data() + from, static_cast<qsizetype>(ends[i] - from));
    }
    void add(QStringView t)
    {
        const auto *units = reinterpret_cast<const char16_t *>(t.data());
        text.insert(text.end(), units, units + t.size());
        ends.push_back(text.size());
    }
    void clear()
    {
        folder.clear();
        text.clear();
        ends.clear();
        if (text.capacity() * sizeof(char16_t) > KeptCapacity)
            std::vector<char16_t>().swap(text);
        if (ends.capacity() * sizeof(std::size_t) > KeptCapacity)
            std::vector<std::size_t>().swap(ends);
    }
};

namespace {

/// Spare chunks kept for the listeners' next batches.
constexpr std::size_t MaxSpareChunks = 4;

/// What a notification shows of a message: its first line.
QString FirstLine(QStringView text)
{
    const qsizetype end = text.indexOf(QLatin1Char('\n'));
    QStringView line = end < 0 ? text : text.left(end);
    if (line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    return line.toString();
}

QString IsoTime(TDateTime value)
{
    const DateTimeFields t = SplitDateTime(value);
    return QStringLiteral("%1-%2-%3T%4:%5:%6")
        .arg(t.year, 4, 10, QLatin1Char('0'))
        .arg(t.month, 2, 10, QLatin1Char('0'))
        .arg(t.day, 2, 10, QLatin1Char('0'))
        .arg(t.hour, 2, 10, QLatin1Char('0'))
        .arg(t.minute, 2, 10, QLatin1Char('0'))
        .arg(t.second, 2, 10, QLatin1Char('0'));
}

} // namespace

struct MessageSink::Writer
{
    Writer(Limits limits, Appender custom)
        : limits(limits)
        , custom(std::move(custom))
    { }

    std::size_t append(const QString &folder, TextList texts)
    {
        if (!custom)
            return AppendAllTextViews(SyslogFilePath(folder), texts, &appendError);
        QList<QString> copies;
        copies.reserve(static_cast<qsizetype>(texts.size()));
        for (const QStringView t : texts)
            copies.append(t.toString());
        return custom(folder, copies);
    }

    const Limits limits;
    const Appender custom;

    std::mutex mutex;
    std::condition_variable queued; // the writer waits for the queue to become non-empty
    std::condition_variable room; // listeners wait for room
    std::condition_variable idle; // flush() and finish() wait for the writer
    std::deque<std::unique_ptr<Chunk>> queue;
    std::vector<std::unique_ptr<Chunk>> spare;
    std::size_t queuedEntries = 0;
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
    bool batchWaits() const { return queuedEntries >= BatchEntries || queuedBytes >= BatchBytes; }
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
    // The helpers end before the alert handler and the output they may still reach go.
    m_programs.reset();
    m_hostFiles.reset();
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

void MessageSink::setModern(bool modern)
{
    QMutexLocker locker(&m_optionsMutex);
    m_options.modern = modern;
}

void MessageSink::setRules(std::shared_ptr<const RuleSet> rules)
{
    QMutexLocker locker(&m_optionsMutex);
    m_options.rules = rules && !rules->isEmpty() ? std::move(rules) : nullptr;
}

std::shared_ptr<const RuleSet> MessageSink::rules() const
{
    QMutexLocker locker(&m_optionsMutex);
    return m_options.rules;
}

void MessageSink::setPerHostFiles(bool perHostFiles)
{
    QMutexLocker locker(&m_optionsMutex);
    m_options.perHostFiles = perHostFiles;
}

void MessageSink::setAlertHandler(AlertHandler handler)
{
    QMutexLocker locker(&m_rulesMutex);
    m_alert = std::move(handler);
}

HostFiles &MessageSink::hostFiles()
{
    if (HostFiles *made = m_hostFilesMade.load(std::memory_order_acquire))
        return *made;
    QMutexLocker locker(&m_rulesMutex);
    if (!m_hostFiles) {
        m_hostFiles = std::make_unique<HostFiles>();
        if (m_listenersStopping)
            m_hostFiles->setCallersStopping(true);
        m_hostFilesMade.store(m_hostFiles.get(), std::memory_order_release);
    }
    return *m_hostFiles;
}

ProgramRunner &MessageSink::programs()
{
    if (ProgramRunner *made = m_programsMade.load(std::memory_order_acquire))
        return *made;
    QMutexLocker locker(&m_rulesMutex);
    if (!m_programs) {
        m_programs = std::make_unique<ProgramRunner>();
        m_programsMade.store(m_programs.get(), std::memory_order_release);
    }
    return *m_programs;
}

bool MessageSink::applyRules(const TIdSysLogMessage &message, const SinkOptions &options, QStringView text,
                             QStringView host)
{
    bool toHostFile = options.perHostFiles;
    if (!options.rules)
        return toHostFile;
    const int severity = SeverityCode(message.Severity());
    options.rules->match(RuleInput{text, severity, host}, [&](qsizetype index, const Rule &rule) {
        toHostFile = toHostFile || rule.hostFile;
        if (rule.notify) {
            AlertHandler alert;
            {
                QMutexLocker locker(&m_rulesMutex);
                alert = m_alert;
            }
            if (alert) {
                // The notice names host and severity itself: the old form's header would say them twice.
                const TIdSysLogMsgPart &part = message.Msg();
                const QString said =
                    options.modern || part.Process().isEmpty() ? QString() : part.Process() + QStringLiteral(": ");
                alert(RuleAlert{index, rule.name, host.toString(), severity,
                                options.modern ? FirstLine(text) : said + FirstLine(part.ContentView())});
            }
        }
        if (!rule.program.isEmpty()) {
            // A flood of matches mostly finds the runs' limit reached: those build nothing.
            programs().run([&] {
                RuleRunFields fields;
                fields.rule = rule.name;
                fields.host = host.toString();
                fields.peer = message.Peer();
                fields.severity = severity;
                fields.facility = FacilityCode(message.Facility());
                fields.time = IsoTime(message.TimeStamp());
                fields.text = text.toString();
                return ProgramRunner::Run{rule.program, rule.arguments, RuleRunEnvironment(fields)};
            });
        }
    });
    return toHostFile;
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
    std::optional<ModernMessage> modern;
    if (now.modern)
        modern = ReadModernMessage(message);
    QString line;
    if (m_output && m_output->wantsLine(now)) {
        line = modern ? BuildDisplayLine(modern->text, modern->host, modern->timestamp, now.timestamp, now.hostname)
                      : BuildDisplayLine(message.RawMessage(), message.Hostname(), message.TimeStamp(), now.timestamp,
                                         now.hostname);
    }
    const QString &host = modern ? modern->host : message.Hostname();
    const QStringView fileText = modern ? QStringView(modern->fileText) : QStringView(message.RawMessage());
    const bool toHostFile =
        applyRules(message, now, modern ? QStringView(modern->text) : QStringView(message.RawMessage()), host);
    QMutexLocker handling(&m_handlingMutex);
    if (m_output)
        m_output->putShown(message, line, host, now);
    if (now.save)
        queueOne(now.saveFolder, fileText);
    // Under the handling lock, so that each host's file has the order of syslog.txt.
    if (toHostFile)
        hostFiles().add(now.saveFolder, HostFiles::Entry{host, message.Peer(), fileText});
}

void MessageSink::queueOne(const QString &folder, QStringView text)
{
    Writer &w = *m_writer;
    const std::size_t bytes = static_cast<std::size_t>(text.size()) * sizeof(char16_t) + Chunk::Overhead;
    std::unique_lock lock(w.mutex);
    if (w.stopping) {
        ++w.failedSaves;
        return;
    }
    waitForRoom(lock, 1, bytes);
    const bool wasEmpty = w.queue.empty();
    const bool batchWaited = w.batchWaits();
    // Joined to the last chunk while the writer has not taken it: one message costs a copy of its
    // text, no allocation of its own.
    if (wasEmpty || w.queue.back()->folder != folder || w.queue.back()->count() >= Chunk::JoinedEntries) {
        std::unique_ptr<Chunk> chunk;
        if (!w.spare.empty()) {
            chunk = std::move(w.spare.back());
            w.spare.pop_back();
        } else {
            chunk = std::make_unique<Chunk>();
        }
        chunk->folder = folder;
        w.queue.push_back(std::move(chunk));
    }
    w.queue.back()->add(text);
    w.queuedEntries += 1;
    w.queuedBytes += bytes;
    const bool wake = w.lingering ? !batchWaited && w.batchWaits() : wasEmpty;
    lock.unlock();
    if (wake)
        w.queued.notify_one();
}

void MessageSink::waitForRoom(std::unique_lock<std::mutex> &lock, std::size_t entries, std::size_t bytes)
{
    Writer &w = *m_writer;
    const auto fits = [&] {
        return w.admitAll || w.queue.empty()
            || (w.queuedEntries + entries <= w.limits.entries && w.queuedBytes + bytes <= w.limits.bytes);
    };
    if (!fits()) {
        // The writer drains on its own, and a stop admits everyone, so this wait always ends.
        ++w.roomWaiters;
        if (w.lingering)
            w.queued.notify_one();
        w.room.wait(lock, fits);
        --w.roomWaiters;
    }
}

std::unique_ptr<MessageSink::Chunk> MessageSink::spareChunk()
{
    Writer &w = *m_writer;
    {
        std::lock_guard lock(w.mutex);
        if (!w.spare.empty()) {
            std::unique_ptr<Chunk> chunk = std::move(w.spare.back());
            w.spare.pop_back();
            return chunk;
        }
    }
    return std::make_unique<Chunk>();
}

std::unique_ptr<MessageSink::Chunk> MessageSink::queue(std::unique_ptr<Chunk> chunk)
{
    Writer &w = *m_writer;
    const std::size_t entries = chunk->count();
    const std::size_t bytes = chunk->bytes();
    std::unique_lock lock(w.mutex);
    if (w.stopping) {
        // Nobody writes any more: counting the messages beats filling a queue no one drains.
        w.failedSaves += entries;
        chunk->clear();
        return chunk;
    }
    waitForRoom(lock, entries, bytes);
    const bool wasEmpty = w.queue.empty();
    const bool batchWaited = w.batchWaits();
    w.queuedEntries += entries;
    w.queuedBytes += bytes;
    w.queue.push_back(std::move(chunk));
    std::unique_ptr<Chunk> next;
    if (!w.spare.empty()) {
        next = std::move(w.spare.back());
        w.spare.pop_back();
    }
    // An idle writer sleeps only on an empty queue; a lingering one wakes on its own unless a
    // whole batch gathers first.
    const bool wake = w.lingering ? !batchWaited && w.batchWaits() : wasEmpty;
    lock.unlock();
    if (wake)
        w.queued.notify_one();
    return next;
}

/// The texts of a batch bound for host files, copied (the message is read into again for the
/// next one) into one buffer that lasts from batch to batch.
struct MessageSink::Batch::HostTexts
{
    struct Spans
    {
        std::size_t host, hostEnd, peer, peerEnd, text, textEnd;
    };
    std::vector<char16_t> buffer;
    std::vector<Spans> spans;
    std::vector<HostFiles::Entry> entries;

    std::size_t put(QStringView t)
    {
        const auto *units = reinterpret_cast<const char16_t *>(t.data());
        buffer.insert(buffer.end(), units, units + t.size());
        return buffer.size();
    }
    void add(QStringView host, QStringView peer, QStringView text)
    {
        Spans s;
        s.host = buffer.size();
        s.hostEnd = put(host);
        s.peer = s.hostEnd;
        s.peerEnd = put(peer);
        s.text = s.peerEnd;
        s.textEnd = put(text);
        spans.push_back(s);
    }
    std::span<const HostFiles::Entry> view()
    {
        const auto at = [this](std::size_t from, std::size_t to) {
            return QStringView(buffer.data() + from, static_cast<qsizetype>(to - from));
        };
        entries.clear();
        for (const Spans &s : spans)
            entries.push_back(HostFiles::Entry{at(s.host, s.hostEnd), at(s.peer, s.peerEnd), at(s.text, s.textEnd)});
        return entries;
    }
    std::size_t bytes() const { return buffer.size() * sizeof(char16_t); }
    void clear()
    {
        buffer.clear();
        spans.clear();
        entries.clear();
        if (buffer.capacity() * sizeof(char16_t) > Chunk::KeptCapacity)
            std::vector<char16_t>().swap(buffer);
    }
};

MessageSink::Batch::Batch(MessageSink &sink)
    : m_sink(sink)
{ }

MessageSink::Batch::~Batch()
{
    // What a listener handed over after its last batch end (a connection's last line, read as
    // it closed at a stop) is not lost with the thread.
    try {
        end();
    } catch (...) { }
}

void MessageSink::Batch::add(const TIdSysLogMessage &message)
{
    MessageOutput *const output = m_sink.m_output;
    if (output && !output->formatsBytes()) {
        m_sink.handle(message);
        return;
    }
    if (!m_started) {
        m_options = m_sink.options();
        m_started = true;
    }
    if (output) {
        output->format(m_output, message, m_options);
        ++m_outputCount;
    }
    if (m_options.save) {
        if (!m_chunk)
            m_chunk = m_sink.spareChunk();
        if (m_chunk->count() == 0)
            m_chunk->folder = m_options.saveFolder;
        m_chunk->add(message.RawMessage());
    }
    if ((m_options.rules || m_options.perHostFiles)
        && m_sink.applyRules(message, m_options, message.RawMessage(), message.Hostname())) {
        if (!m_hostTexts)
            m_hostTexts = std::make_unique<HostTexts>();
        m_hostTexts->add(message.Hostname(), message.Peer(), message.RawMessage());
    }
    if (m_output.size() >= MaxBytes || m_outputCount >= MaxMessages
        || (m_chunk && (m_chunk->text.size() * sizeof(char16_t) >= MaxBytes || m_chunk->count() >= MaxMessages))
        || (m_hostTexts && (m_hostTexts->bytes() >= MaxBytes || m_hostTexts->spans.size() >= MaxMessages)))
        end();
}

void MessageSink::Batch::end()
{
    m_started = false;
    const bool toFile = m_chunk && m_chunk->count() != 0;
    const bool toHostFiles = m_hostTexts && !m_hostTexts->spans.empty();
    if (m_outputCount == 0 && !toFile && !toHostFiles)
        return;
    QMutexLocker handling(&m_sink.m_handlingMutex);
    if (m_outputCount != 0)
        m_sink.m_output->putFormatted(m_output, m_outputCount);
    if (toFile)
        m_chunk = m_sink.queue(std::move(m_chunk));
    // Under the handling lock, so that each host's file has the order of syslog.txt.
    if (toHostFiles)
        m_sink.hostFiles().add(m_options.saveFolder, m_hostTexts->view());
    handling.unlock();
    if (toHostFiles)
        m_hostTexts->clear();
    m_output.clear();
    m_outputCount = 0;
    // A large batch's buffer is not kept for the ordinary ones after it: what stays allocated
    // between batches is bounded whatever a burst asked for.
    if (m_output.capacity() > KeptOutput)
        std::string().swap(m_output);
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
    QMutexLocker locker(&m_rulesMutex);
    m_listenersStopping = stopping;
    if (m_hostFiles)
        m_hostFiles->setCallersStopping(stopping);
}

void MessageSink::flush()
{
    if (HostFiles *hostFiles = m_hostFilesMade.load(std::memory_order_acquire))
        hostFiles->flush();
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
        unwritten += w.queuedEntries + w.inFlight;
        w.abandoned = true;
    }
    lock.unlock();
    if (done)
        m_writerThread.join();
    else
        m_writerThread.detach(); // it holds the queue's state itself and ends after its append
    if (HostFiles *hostFiles = m_hostFilesMade.load(std::memory_order_acquire)) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        m_hostFilesUnsaved = hostFiles->finish(std::max(left, std::chrono::milliseconds(0)));
    }
    if (ProgramRunner *programs = m_programsMade.load(std::memory_order_acquire))
        programs->finish();
    return unwritten;
}

std::size_t MessageSink::hostFilesUnsavedAtFinish() const
{
    return m_hostFilesUnsaved;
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
    return m_writer->queuedEntries + m_writer->inFlight;
}

std::size_t MessageSink::listenersWaitingForRoom() const
{
    std::lock_guard lock(m_writer->mutex);
    return m_writer->roomWaiters;
}

void MessageSink::writerLoop(const std::shared_ptr<Writer> &writer)
{
    Writer &w = *writer;
    std::vector<std::unique_ptr<Chunk>> batch;
    std::vector<QStringView> texts;
    std::unique_lock lock(w.mutex);
    for (;;) {
        w.queued.wait(lock, [&] { return w.stopping || !w.queue.empty(); });
        // Stopping still writes whatever was queued before.
        if (w.queue.empty())
            break;
        std::size_t taken = 0;
        std::size_t batchBytes = 0;
        // Whole chunks, as many as the bounds allow; the first whatever its size.
        while (!w.queue.empty()
               && (batch.empty()
                   || (taken + w.queue.front()->count() <= BatchEntries
                       && batchBytes + w.queue.front()->bytes() <= BatchBytes))) {
            Chunk &chunk = *w.queue.front();
            taken += chunk.count();
            batchBytes += chunk.bytes();
            w.queuedEntries -= chunk.count();
            w.queuedBytes -= chunk.bytes();
            batch.push_back(std::move(w.queue.front()));
            w.queue.pop_front();
        }
        w.inFlight = taken;
        const bool tookAll = w.queue.empty();
        const bool someoneWaits = w.roomWaiters > 0;
        lock.unlock();
        if (someoneWaits)
            w.room.notify_all();

        std::size_t failed = 0;
        for (std::size_t first = 0; first < batch.size();) {
            std::size_t end = first + 1;
            while (end < batch.size() && batch[end]->folder == batch[first]->folder)
                ++end;
            std::size_t count = 0;
            std::size_t runFailed = 0;
            w.appendError.clear();
            try {
                texts.clear();
                for (std::size_t i = first; i < end; ++i) {
                    for (std::size_t t = 0; t < batch[i]->count(); ++t)
                        texts.push_back(batch[i]->at(t));
                }
                count = texts.size();
                runFailed = count;
                runFailed = std::min(w.append(batch[first]->folder, TextList(texts)), count);
            } catch (...) {
                // Whatever went wrong (out of memory included), only these messages are lost to
                // the file; the writer goes on with the next ones.
                count = 0;
                for (std::size_t i = first; i < end; ++i)
                    count += batch[i]->count();
                runFailed = count;
            }
            failed += runFailed;
            w.saveFailures.record(SyslogFilePath(batch[first]->folder), count, runFailed, w.appendError);
            first = end;
        }
        for (const std::unique_ptr<Chunk> &chunk : batch)
            chunk->clear();

        lock.lock();
        for (std::unique_ptr<Chunk> &chunk : batch) {
            if (w.spare.size() < MaxSpareChunks)
                w.spare.push_back(std::move(chunk));
        }
        batch.clear();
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
