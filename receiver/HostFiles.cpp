#include "receiver/HostFiles.h"

#include "receiver/LogFileAppender.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Norvale {

namespace {

/// The most UTF-8 bytes of a host that go into its file's name.
constexpr qsizetype MaxNameBytes = 64;

bool IsControl(char16_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

/**
 * The part of a file name that text stands for: lower case, cut to MaxNameBytes at a character's
 * end; empty when text cannot name a file safely (empty, a separator, a control character, a
 * leading dot that would hide the file or climb out of the folder).
 */
QString SafeName(QStringView text)
{
    if (text.isEmpty() || text.front() == u'.')
        return {};
    for (const QChar c : text) {
        if (c == u'/' || c == u'\\' || IsControl(c.unicode()))
            return {};
    }
    const QString lower = text.toString().toLower();
    qsizetype bytes = 0;
    qsizetype end = 0;
    while (end < lower.size()) {
        const char16_t c = lower[end].unicode();
        qsizetype units = 1;
        qsizetype size = c < 0x80 ? 1 : c < 0x800 ? 2 : 3; // a lone surrogate goes out as U+FFFD
        if (QChar::isHighSurrogate(c) && end + 1 < lower.size() && QChar::isLowSurrogate(lower[end + 1].unicode())) {
            units = 2;
            size = 4;
        }
        if (bytes + size > MaxNameBytes)
            break;
        bytes += size;
        end += units;
    }
    return lower.left(end);
}

QString NameOf(const QString &safeName)
{
    return QStringLiteral("syslog-") + safeName + QStringLiteral(".txt");
}

const QString Unknown = QStringLiteral("unknown");

/// The entries of one add() call, their texts one after another in one buffer.
struct Chunk
{
    /// What the queue's bound counts per entry besides its texts.
    static constexpr std::size_t Overhead = 64;
    /// A spare chunk keeps at most this much buffer for the next call.
    static constexpr std::size_t KeptCapacity = 64 * 1024;

    struct Item
    {
        std::size_t hostEnd;
        std::size_t peerEnd;
        std::size_t textEnd;
    };

    QString folder;
    std::vector<char16_t> units;
    std::vector<Item> items;

    static std::size_t BytesOf(const HostFiles::Entry &e)
    {
        return static_cast<std::size_t>(e.host.size() + e.peer.size() + e.text.size()) * sizeof(char16_t) + Overhead;
    }
    void add(const HostFiles::Entry &e)
    {
        const auto append = [this](QStringView s) {
            const auto *begin = reinterpret_cast<const char16_t *>(s.data());
            units.insert(units.end(), begin, begin + s.size());
            return units.size();
        };
        Item item{};
        item.hostEnd = append(e.host);
        item.peerEnd = append(e.peer);
        item.textEnd = append(e.text);
        items.push_back(item);
    }
    QStringView view(std::size_t from, std::size_t to) const
    {
        return QStringView(units.data() + from, static_cast<qsizetype>(to - from));
    }
    QStringView host(std::size_t i) const { return view(i == 0 ? 0 : items[i - 1].textEnd, items[i].hostEnd); }
    QStringView peer(std::size_t i) const { return view(items[i].hostEnd, items[i].peerEnd); }
    QStringView text(std::size_t i) const { return view(items[i].peerEnd, items[i].textEnd); }
    void clear()
    {
        folder.clear();
        units.clear();
        items.clear();
        if (units.capacity() * sizeof(char16_t) > KeptCapacity)
            std::vector<char16_t>().swap(units);
        if (items.capacity() * sizeof(Item) > KeptCapacity)
            std::vector<Item>().swap(items);
    }
};

using Batch = std::vector<std::unique_ptr<Chunk>>;

/// Spare chunks kept for the callers' next add().
constexpr std::size_t MaxSpareChunks = 16;

struct ViewHash
{
    using is_transparent = void;
    std::size_t operator()(QStringView s) const noexcept { return qHash(s); }
};

/**
 * The writer's files: which file each host goes to, the files kept open (the least recently used
 * closed first when one more is needed) and the texts of a batch gathered per file.
 */
class FileTable
{
public:
    FileTable(std::size_t maxOpen, std::atomic<std::size_t> &openCount, SaveFailures &saveFailures)
        : m_maxOpen(std::max<std::size_t>(maxOpen, 1))
        , m_openCount(openCount)
        , m_saveFailures(saveFailures)
    { }
    ~FileTable() { closeAll(); }
    FileTable(const FileTable &) = delete;
    FileTable &operator=(const FileTable &) = delete;

    /// Appends the batch, each file's texts in their order in one append; returns how many failed.
    std::size_t write(const Batch &batch)
    {
        for (const std::unique_ptr<Chunk> &chunk : batch) {
            Names &names = m_names[chunk->folder];
            for (std::size_t i = 0; i < chunk->items.size(); ++i) {
                Target &target = find(names, chunk->folder, chunk->host(i), chunk->peer(i));
                if (target.pending.empty())
                    m_active.push_back(&target);
                target.pending.push_back(chunk->text(i));
            }
        }
        // The files still open go first: when a batch has more files than may be open, the ones
        // closed to make room are then those already written, not those still to come.
        std::stable_partition(m_active.begin(), m_active.end(), [](const Target *t) { return t->isOpen; });
        std::size_t failed = 0;
        for (Target *target : m_active)
            failed += append(*target);
        m_active.clear();
        forgetWhenMany();
        return failed;
    }

    void closeAll()
    {
        for (Target *target : m_open) {
            target->file.close();
            target->isOpen = false;
        }
        m_open.clear();
        m_openCount.store(0, std::memory_order_relaxed);
    }

private:
    struct Target
    {
        explicit Target(const QString &path)
            : file(path)
        { }
        KeptLogFile file;
        std::vector<QStringView> pending;
        std::list<Target *>::iterator place; // in m_open, while isOpen
        bool isOpen = false;
    };

    /// Where the hosts (and, for unsafe ones, the senders) of one folder go; null for an unsafe one.
    struct Names
    {
        std::unordered_map<QString, Target *, ViewHash, std::equal_to<>> hosts;
        std::unordered_map<QString, Target *, ViewHash, std::equal_to<>> peers;
    };

    /// Remembered names and closed files beyond these are forgotten, so that a stream of made-up
    /// host names cannot grow the table without end.
    static constexpr std::size_t MaxNames = 16384;
    static constexpr std::size_t MaxTargets = 8192;

    Target &find(Names &names, const QString &folder, QStringView host, QStringView peer)
    {
        if (Target *target = lookUp(names.hosts, folder, host))
            return *target;
        if (Target *target = lookUp(names.peers, folder, peer))
            return *target;
        return targetFor(folder, Unknown);
    }

    Target *lookUp(std::unordered_map<QString, Target *, ViewHash, std::equal_to<>> &known, const QString &folder,
                   QStringView text)
    {
        const auto found = known.find(text);
        if (found != known.end())
            return found->second;
        const QString name = SafeName(text);
        Target *target = name.isEmpty() ? nullptr : &targetFor(folder, name);
        known.emplace(text.toString(), target);
        return target;
    }

    Target &targetFor(const QString &folder, const QString &safeName)
    {
        const QString path = folder + u'/' + NameOf(safeName);
        std::unique_ptr<Target> &target = m_targets[path];
        if (!target)
            target = std::make_unique<Target>(path);
        return *target;
    }

    std::size_t append(Target &target)
    {
        if (!target.isOpen) {
            while (m_open.size() >= m_maxOpen) {
                Target *oldest = m_open.front();
                oldest->file.close();
                oldest->isOpen = false;
                m_open.pop_front();
            }
        }
        const std::size_t count = target.pending.size();
        std::size_t failed = count;
        QString error;
        try {
            failed = std::min(target.file.append(TextList(target.pending), &error), count);
        } catch (...) {
            // Out of memory, say: only these messages are lost to the file.
            target.file.close();
        }
        if (target.isOpen)
            m_open.erase(target.place);
        target.isOpen = target.file.isOpen();
        if (target.isOpen)
            target.place = m_open.insert(m_open.end(), &target);
        m_openCount.store(m_open.size(), std::memory_order_relaxed);
        m_saveFailures.record(target.file.path(), count, failed, error);
        target.pending.clear();
        return failed;
    }

    void forgetWhenMany()
    {
        std::size_t names = 0;
        for (const auto &[folder, known] : m_names)
            names += known.hosts.size() + known.peers.size();
        if (names <= MaxNames && m_targets.size() <= MaxTargets)
            return;
        m_names.clear();
        std::erase_if(m_targets, [](const auto &entry) { return !entry.second->isOpen; });
    }

    const std::size_t m_maxOpen;
    std::atomic<std::size_t> &m_openCount;
    SaveFailures &m_saveFailures;
    std::unordered_map<QString, Names> m_names; // by folder
    std::unordered_map<QString, std::unique_ptr<Target>> m_targets; // by path
    std::list<Target *> m_open; // least recently used first
    std::vector<Target *> m_active; // the files of the batch being written
};

} // namespace

QString HostFileName(QStringView host, QStringView peer)
{
    QString name = SafeName(host);
    if (name.isEmpty())
        name = SafeName(peer);
    return NameOf(name.isEmpty() ? Unknown : name);
}

struct HostFiles::State
{
    explicit State(Limits limits)
        : limits(limits)
    { }

    /**
     * After a batch, the writer waits this long before the next one, and callers do not wake it
     * meanwhile unless half the queue's room is taken. Per-host files need no haste, and the
     * longer the wait, the more messages each file gets per append (the appends, one per file,
     * cost the most). flush(), finish() and a caller waiting for room end the wait at once.
     */
    static constexpr std::chrono::milliseconds Linger{40};

    const Limits limits;
    mutable std::mutex mutex;
    std::condition_variable queued; // the writer waits for messages
    std::condition_variable room; // callers wait for room
    std::condition_variable idle; // flush() and finish() wait for the writer
    std::deque<std::unique_ptr<Chunk>> queue;
    std::vector<std::unique_ptr<Chunk>> spare;
    std::size_t queuedEntries = 0;
    std::size_t queuedBytes = 0;
    std::size_t inFlight = 0;
    std::size_t roomWaiters = 0;
    std::size_t flushWaiters = 0;
    bool lingering = false;
    bool admitAll = false;
    bool stopping = false;
    bool abandoned = false;
    bool done = false;
    std::uint64_t saved = 0;
    std::uint64_t failed = 0;
    std::atomic<std::size_t> openFiles{0};
    SaveFailures saveFailures;
    std::thread thread;

    bool muchWaits() const { return queuedEntries * 2 >= limits.entries || queuedBytes * 2 >= limits.bytes; }

    static void writerLoop(const std::shared_ptr<State> &state);
};

void HostFiles::State::writerLoop(const std::shared_ptr<State> &state)
{
    State &s = *state;
    FileTable files(s.limits.openFiles, s.openFiles, s.saveFailures);
    Batch batch;
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.queued.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
        // Stopping still writes whatever was queued before.
        if (s.queue.empty())
            break;
        batch.assign(std::make_move_iterator(s.queue.begin()), std::make_move_iterator(s.queue.end()));
        s.queue.clear();
        s.inFlight = s.queuedEntries;
        s.queuedEntries = 0;
        s.queuedBytes = 0;
        const bool someoneWaits = s.roomWaiters > 0;
        lock.unlock();
        if (someoneWaits)
            s.room.notify_all();

        const std::size_t failed = files.write(batch);
        for (const std::unique_ptr<Chunk> &chunk : batch)
            chunk->clear();

        lock.lock();
        for (std::unique_ptr<Chunk> &chunk : batch) {
            if (s.spare.size() < MaxSpareChunks)
                s.spare.push_back(std::move(chunk));
        }
        batch.clear();
        s.failed += failed;
        s.saved += s.inFlight - failed;
        s.inFlight = 0;
        if (s.abandoned)
            break;
        if (s.queue.empty())
            s.idle.notify_all();
        if (!s.stopping) {
            s.lingering = true;
            s.queued.wait_until(lock, std::chrono::steady_clock::now() + Linger,
                                [&] { return s.stopping || s.flushWaiters > 0 || s.roomWaiters > 0 || s.muchWaits(); });
            s.lingering = false;
        }
    }
    lock.unlock();
    files.closeAll();
    lock.lock();
    s.done = true;
    s.idle.notify_all();
}

HostFiles::HostFiles()
    : HostFiles(Limits{})
{ }

namespace {

HostFiles::Limits WithOpenFiles(HostFiles::Limits limits)
{
    if (limits.openFiles != 0)
        return limits;
    rlimit files{};
    const rlim_t soft =
        ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY ? files.rlim_cur : 4096;
    limits.openFiles = static_cast<std::size_t>(std::clamp<rlim_t>(soft / 4, 16, 1024));
    return limits;
}

} // namespace

HostFiles::HostFiles(Limits limits)
    : m_state(std::make_shared<State>(WithOpenFiles(limits)))
{
    m_state->thread = std::thread([state = m_state] {
        // Named so that a look at the process's threads tells this writer from the sink's.
        pthread_setname_np(pthread_self(), "NorvaleHosts");
        State::writerLoop(state);
    });
}

HostFiles::~HostFiles()
{
    if (m_state->thread.joinable())
        finish();
}

void HostFiles::add(const QString &folder, std::span<const Entry> entries)
{
    if (entries.empty())
        return;
    State &s = *m_state;
    std::unique_ptr<Chunk> chunk;
    {
        std::lock_guard lock(s.mutex);
        if (!s.spare.empty()) {
            chunk = std::move(s.spare.back());
            s.spare.pop_back();
        }
    }
    if (!chunk)
        chunk = std::make_unique<Chunk>();
    // Copied before the lock is taken: other callers queue meanwhile.
    chunk->folder = folder;
    std::size_t bytes = 0;
    for (const Entry &entry : entries) {
        chunk->add(entry);
        bytes += Chunk::BytesOf(entry);
    }
    const std::size_t count = entries.size();

    std::unique_lock lock(s.mutex);
    if (s.stopping) {
        s.failed += count;
        return;
    }
    const auto fits = [&] {
        return s.admitAll || s.stopping || s.queue.empty()
            || (s.queuedEntries + count <= s.limits.entries && s.queuedBytes + bytes <= s.limits.bytes);
    };
    if (!fits()) {
        // The writer drains on its own, and a stop admits everyone, so this wait always ends.
        ++s.roomWaiters;
        if (s.lingering)
            s.queued.notify_one();
        s.room.wait(lock, fits);
        --s.roomWaiters;
        if (s.stopping) {
            s.failed += count;
            return;
        }
    }
    const bool wasEmpty = s.queue.empty();
    const bool muchWaited = s.muchWaits();
    s.queue.push_back(std::move(chunk));
    s.queuedEntries += count;
    s.queuedBytes += bytes;
    // An idle writer sleeps only on an empty queue; a lingering one wakes on its own unless much gathers first.
    const bool wake = s.lingering ? !muchWaited && s.muchWaits() : wasEmpty;
    lock.unlock();
    if (wake)
        s.queued.notify_one();
}

void HostFiles::setCallersStopping(bool stopping)
{
    State &s = *m_state;
    {
        std::lock_guard lock(s.mutex);
        s.admitAll = stopping;
    }
    if (stopping)
        s.room.notify_all();
}

void HostFiles::flush()
{
    State &s = *m_state;
    std::unique_lock lock(s.mutex);
    ++s.flushWaiters;
    if (s.lingering)
        s.queued.notify_one();
    s.idle.wait(lock, [&] { return s.done || (s.queue.empty() && s.inFlight == 0); });
    --s.flushWaiters;
}

std::size_t HostFiles::finish(std::chrono::milliseconds within)
{
    State &s = *m_state;
    if (!s.thread.joinable())
        return 0;
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::unique_lock lock(s.mutex);
    const std::uint64_t failedBefore = s.failed;
    s.stopping = true;
    lock.unlock();
    s.queued.notify_one();
    s.room.notify_all(); // callers still waiting for room give up
    lock.lock();
    const bool done = s.idle.wait_until(lock, deadline, [&] { return s.done; });
    std::size_t unwritten = static_cast<std::size_t>(s.failed - failedBefore);
    if (!done) {
        unwritten += s.queuedEntries + s.inFlight;
        s.abandoned = true;
    }
    lock.unlock();
    if (done)
        s.thread.join();
    else
        s.thread.detach(); // it holds the state itself, and closes its files after its append
    return unwritten;
}

std::uint64_t HostFiles::savedMessages() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->saved;
}

std::uint64_t HostFiles::failedSaves() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->failed;
}

std::size_t HostFiles::pendingSaves() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->queuedEntries + m_state->inFlight;
}

std::size_t HostFiles::openFiles() const
{
    return m_state->openFiles.load(std::memory_order_relaxed);
}

SaveFailures &HostFiles::saveFailures()
{
    return m_state->saveFailures;
}

} // namespace Norvale
