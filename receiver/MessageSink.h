#pragma once

#include "receiver/MessageOutput.h"
#include "receiver/SaveFailures.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringView>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class TIdSysLogMessage;

namespace Norvale {

class HostFiles;
class ProgramRunner;
struct RuleAlert;

/**
 * The one road every handled message takes, whichever front end runs. It owns the per-message
 * options; under one handling lock a message is put to the front end's output and its raw text
 * queued for the log file, so output and file see the messages in the same order.
 *
 * The file appends run on a writer thread of the sink's own, fed by a bounded queue: a listener
 * thread only queues, and waits when the queue is full. The writer takes whatever is queued (up to
 * a batch bound) and appends consecutive texts bound for the same folder in one call. After a
 * batch that took everything waiting it lingers (see Linger), so that a steady stream is written
 * in a few large batches instead of waking the writer for every few messages.
 *
 * Threads: options are set from any thread (normally the user-interface thread); handle() runs on
 * listener threads; flush() and finish() on the thread that owns the sink.
 */
class MessageSink final
{
public:
    /** How much unwritten text may wait; a single larger message is still taken when none waits. */
    struct Limits
    {
        std::size_t entries = 65536;
        std::size_t bytes = 4 * 1024 * 1024;
    };

    /**
     * Appends texts, in order, to syslog.txt in folder. Returns how many of them could not be
     * saved. Anything it throws counts every text of the call as not saved.
     */
    using Appender = std::function<std::size_t(const QString &folder, const QList<QString> &texts)>;

    /// At most this many messages, or this many bytes of text, go to the appender at once.
    static constexpr std::size_t BatchEntries = 4096;
    static constexpr std::size_t BatchBytes = 1024 * 1024;
    /**
     * After a batch that took everything waiting, the writer waits this long before the next one,
     * and listeners do not wake it meanwhile unless a whole batch waits. A message that comes to
     * an idle writer is written at once; one that comes while it lingers waits at most this long.
     * flush(), finish() and a listener waiting for room end the linger at once.
     */
    static constexpr std::chrono::microseconds Linger{4000};

    /// output may be null: then messages are only saved.
    explicit MessageSink(MessageOutput *output);
    /** For tests: another bound, and append in place of writing the log file. */
    MessageSink(MessageOutput *output, Limits limits, Appender append = {});
    MessageSink(const MessageSink &) = delete;
    MessageSink &operator=(const MessageSink &) = delete;
    /** finish(DefaultFinishTime) unless it ran already. */
    ~MessageSink();

    void setOptions(const SinkOptions &options);
    void setDisplay(bool display);
    void setCap(int cap);
    void setSave(bool save);
    void setSaveFolder(const QString &saveFolder);
    void setTimestamp(bool timestamp);
    void setHostname(bool hostname);
    void setModern(bool modern);
    /// The rules every message is matched against from now on; null or empty: none.
    void setRules(std::shared_ptr<const RuleSet> rules);
    std::shared_ptr<const RuleSet> rules() const;
    void setPerHostFiles(bool perHostFiles);
    SinkOptions options() const;

    /// Called on a listener thread, outside the handling lock, for each match of a rule that
    /// notifies: keep it short and never wait on the user-interface thread.
    using AlertHandler = std::function<void(const RuleAlert &alert)>;
    void setAlertHandler(AlertHandler handler);

    /// Where rules save a file per host, and where they run programs; each made at its first use.
    HostFiles &hostFiles();
    ProgramRunner &programs();
    /// Whether hostFiles() has been made: a reader of its counts need not make it.
    bool hasHostFiles() const { return m_hostFilesMade.load(std::memory_order_acquire) != nullptr; }

    /**
     * A listener thread: puts the message to the output and queues its raw text for the log file
     * (when saving), waiting for room in the queue. A save that fails later is dropped for that
     * message only and counted in failedSaves().
     */
    void handle(const TIdSysLogMessage &message);

    struct Chunk;
    /**
     * One listener thread's messages, handed on together: for an output that formatsBytes(), the
     * batch is put to the output and queued for the log file at end(), under one handling lock
     * and with at most one wake-up of the writer, and its buffers are reused from batch to batch.
     * Other outputs get each message at add(), as handle() does. The options are read once per
     * batch. A batch that grows large ends on its own. Use it on one thread only; destroying it
     * ends it, so destroy it before the sink finishes.
     */
    class Batch
    {
    public:
        /// A batch ends on its own beyond this many bytes of output or of text for the file...
        static constexpr std::size_t MaxBytes = 256 * 1024;
        /// ... or beyond this many messages.
        static constexpr std::size_t MaxMessages = 1024;
        /// The output buffer kept from one batch to the next at most.
        static constexpr std::size_t KeptOutput = 128 * 1024;

        explicit Batch(MessageSink &sink);
        ~Batch();
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;

        MessageSink &sink() const { return m_sink; }
        void add(const TIdSysLogMessage &message);
        void end();

    private:
        MessageSink &m_sink;
        bool m_started = false;
        SinkOptions m_options;
        std::string m_output;
        std::size_t m_outputCount = 0;
        std::unique_ptr<Chunk> m_chunk;
        struct HostTexts;
        std::unique_ptr<HostTexts> m_hostTexts;
    };

    /**
     * While it lives, listener threads never wait for room: what they still hand over is queued
     * past the bound (at most what they hold in hand), so that stopping them never waits for the
     * writer. Create it around a stop of the listener.
     */
    class ListenersStopping
    {
    public:
        explicit ListenersStopping(MessageSink &sink);
        ~ListenersStopping();
        ListenersStopping(const ListenersStopping &) = delete;
        ListenersStopping &operator=(const ListenersStopping &) = delete;

    private:
        MessageSink &m_sink;
    };

    /** Waits until every message queued so far is written (or has failed). */
    void flush();

    static constexpr std::chrono::milliseconds DefaultFinishTime{5000};
    /**
     * For the end of the program, once the listener has stopped: writes what is queued, waiting
     * at most within, then ends the writer thread. A writer still busy at the deadline is left to
     * end on its own. Returns how many of the messages queued when it was called were not saved
     * (failed, or not written by the deadline). Later messages are not saved.
     */
    std::size_t finish(std::chrono::milliseconds within = DefaultFinishTime);
    /// What finish() could not save to host files (within the same time), which it ends too,
    /// as it ends the programs' runner.
    std::size_t hostFilesUnsavedAtFinish() const;

    std::uint64_t failedSaves() const;
    /// Messages the writer has appended to syslog.txt.
    std::uint64_t savedMessages() const;
    /** Fed after every append to a file: what has failed, where and why. Lives as long as the sink. */
    SaveFailures &saveFailures();
    /** Messages queued and not yet written, those being written included. */
    std::size_t pendingSaves() const;
    /** Listener threads waiting for room in the queue now. */
    std::size_t listenersWaitingForRoom() const;

private:
    struct Writer;
    static void writerLoop(const std::shared_ptr<Writer> &writer);
    /// Queues chunk for the writer (waiting for room unless listeners stop); gives back an empty
    /// chunk for the next batch, or null. Under the handling lock.
    std::unique_ptr<Chunk> queue(std::unique_ptr<Chunk> chunk);
    /// Queues one text, joined to the last chunk waiting when it is for the same folder.
    void queueOne(const QString &folder, QStringView text);
    /// Under the writer's lock: waits until entries texts of bytes fit (see Limits).
    void waitForRoom(std::unique_lock<std::mutex> &lock, std::size_t entries, std::size_t bytes);
    std::unique_ptr<Chunk> spareChunk();
    void setListenersStopping(bool stopping);
    /// What the rules that match message ask for besides host files; whether it goes to its
    /// host's file. On a listener thread, outside the handling lock.
    bool applyRules(const TIdSysLogMessage &message, const SinkOptions &options, QStringView text, QStringView host);

    MessageOutput *const m_output;
    mutable QMutex m_optionsMutex;
    SinkOptions m_options;
    QMutex m_handlingMutex;
    // Shared with the writer thread, which may outlive the sink when finish() gives up on it.
    std::shared_ptr<Writer> m_writer;
    std::thread m_writerThread;

    mutable QMutex m_rulesMutex; // the alert handler and the making of the two below
    AlertHandler m_alert;
    std::unique_ptr<HostFiles> m_hostFiles;
    std::unique_ptr<ProgramRunner> m_programs;
    std::atomic<HostFiles *> m_hostFilesMade{nullptr};
    std::atomic<ProgramRunner *> m_programsMade{nullptr};
    bool m_listenersStopping = false; // under m_rulesMutex, for host files made during a stop
    std::size_t m_hostFilesUnsaved = 0;
};

} // namespace Norvale
