#include "receiver/LineStore.h"

#include <QHashFunctions>
#include <QStringDecoder>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace Norvale {

namespace {

// A power of two, so that an index finds its block with a shift. Small enough that the part of
// the first block already removed, which stays until the block empties, is little.
constexpr int BlockShift = 10;
constexpr qsizetype LinesPerBlock = qsizetype(1) << BlockShift;

// A line whose data is larger gets an allocation of its own, so that a block's offsets stay
// within 32 bits whatever its lines hold. The pane's lines (at most a few thousand characters,
// records of at most 64 KiB) never come near it.
constexpr std::size_t OwnAllocationAbove = std::size_t(1) << 20;
// Text and record each: keeps every length of a line within 32 bits, UTF-8 of the text included.
constexpr qsizetype MaxPart = qsizetype(1) << 30;

constexpr std::uint32_t FirstBlockBytes = 64 * 1024;
// A tail shared with the text saves its length less the 4 bytes that say it.
constexpr std::size_t MinSharedTail = 16;

/// How a line's text is stored; in the low bits of Entry::flags.
enum TextKind : std::uint8_t {
    Ascii = 0,
    Latin1 = 1, // a character of 128..255 in it
    Utf8 = 2,
    Utf16 = 3, // an unpaired surrogate in it, which UTF-8 cannot carry
};
constexpr std::uint8_t KindMask = 3;
// Where the record's bytes are.
constexpr std::uint8_t RecordNull = 0 << 2;
constexpr std::uint8_t RecordTail = 1 << 2; // the text's last recordSize bytes
constexpr std::uint8_t RecordBeside = 2 << 2; // after the text
// Their head after the text, then the length of their tail, which is the text's: a message whose
// header the pane's line leaves out (a structured one read as a modern sender's, say).
constexpr std::uint8_t RecordSplit = 3 << 2;
constexpr std::uint8_t RecordMask = 3 << 2;
constexpr std::uint8_t WideSeverity = 1 << 4; // the severity is in the extras
constexpr std::uint8_t OwnAllocation = 1 << 5; // the block holds an OwnData in place of the data

/**
 * The fixed part of a line. Its data (extras, text, then what of the record's bytes the text
 * does not hold) ends at dataEnd in its block and starts where the line before it in the block
 * ends. The extras are what few lines need: a length the text's kind does not give (UTF-16 units
 * of UTF-8, UTF-8 bytes of Latin-1 and UTF-16), then a severity that does not fit a byte.
 */
struct Entry
{
    std::int64_t receivedMs;
    double timeStamp;
    std::uint32_t dataEnd;
    std::uint32_t recordSize;
    std::uint32_t host; // string ids, 0 for a null string
    std::uint32_t peer;
    std::uint16_t peerPort;
    std::uint8_t transport;
    std::int8_t severity;
    std::uint8_t marks;
    std::uint8_t flags;
};
static_assert(sizeof(Entry) == 40);

struct OwnData
{
    unsigned char *data;
    std::size_t size;
};

/// Lines and their data in one allocation: the header, the entries, then the data bytes.
struct Block
{
    std::uint32_t used; // data bytes
    std::uint32_t capacity;
    Entry entries[LinesPerBlock];

    unsigned char *data() { return reinterpret_cast<unsigned char *>(this + 1); }
    const unsigned char *data() const { return reinterpret_cast<const unsigned char *>(this + 1); }
};

/**
 * Asks the kernel for a new block's pages in one call rather than one fault per page as the
 * lines come: while the pane fills, fresh pages are most of what an append costs. Pages the
 * allocator had already are left as they are; a kernel without the call (before 5.14) changes
 * nothing.
 */
void Prefault(void *memory, std::size_t size)
{
#ifdef MADV_POPULATE_WRITE
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(memory);
    const std::uintptr_t from = (start + page - 1) & ~(page - 1);
    const std::uintptr_t to = (start + size) & ~(page - 1);
    if (to > from)
        madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)memory;
    (void)size;
#endif
}

std::size_t ExtrasSize(std::uint8_t flags)
{
    return ((flags & KindMask) != Ascii ? 4 : 0) + ((flags & WideSeverity) != 0 ? 4 : 0);
}

std::uint32_t ReadU32(const unsigned char *at)
{
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

/// The UTF-8 length of text; an unpaired surrogate clears wellFormed and counts as U+FFFD.
std::size_t Utf8Length(const char16_t *text, std::size_t n, bool &wellFormed)
{
    std::size_t length = 0;
    wellFormed = true;
    for (std::size_t k = 0; k < n; ++k) {
        const char16_t c = text[k];
        if (c < 0x80) {
            length += 1;
        } else if (c < 0x800) {
            length += 2;
        } else if (QChar::isHighSurrogate(c) && k + 1 < n && QChar::isLowSurrogate(text[k + 1])) {
            length += 4;
            ++k;
        } else {
            wellFormed = wellFormed && !QChar::isSurrogate(c);
            length += 3;
        }
    }
    return length;
}

/// text, which has no unpaired surrogate, as UTF-8.
void EncodeUtf8(const char16_t *text, std::size_t n, unsigned char *out)
{
    for (std::size_t k = 0; k < n; ++k) {
        char32_t c = text[k];
        if (c < 0x80) {
            *out++ = static_cast<unsigned char>(c);
        } else if (c < 0x800) {
            *out++ = static_cast<unsigned char>(0xC0 | (c >> 6));
            *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else if (QChar::isHighSurrogate(c)) {
            c = QChar::surrogateToUcs4(text[k], text[k + 1]);
            ++k;
            *out++ = static_cast<unsigned char>(0xF0 | (c >> 18));
            *out++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            *out++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else {
            *out++ = static_cast<unsigned char>(0xE0 | (c >> 12));
            *out++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
}

/// Heap bytes behind a string of the table: Qt's 16-byte header and the units with their
/// terminator, rounded as glibc rounds a request. An estimate: Qt's layout is its own business.
std::size_t StringHeap(const QString &text)
{
    if (text.isEmpty())
        return 0;
    const std::size_t request = 16 + 2 * (static_cast<std::size_t>(text.capacity()) + 1);
    return std::max<std::size_t>(32, (request + 8 + 15) & ~std::size_t(15));
}

/**
 * Hosts and peers, each distinct string once, with a count of the lines that use it; a string
 * no line uses any more is dropped at once and its id used again. Open addressing over the ids,
 * hashed with Qt's per-process seed, since the strings come from the network.
 */
class StringTable
{
public:
    std::uint32_t acquire(const QString &text)
    {
        if (text.isNull())
            return 0;
        const auto hash = static_cast<std::uint32_t>(qHash(text, QHashSeed::globalSeed()));
        if ((m_count + 1) * 2 > m_index.size())
            rehash(m_index.empty() ? 16 : m_index.size() * 2);
        const std::size_t mask = m_index.size() - 1;
        std::size_t at = hash & mask;
        for (; m_index[at] != 0; at = (at + 1) & mask) {
            Slot &slot = m_slots[m_index[at] - 1];
            if (slot.hash == hash && slot.text == text) {
                ++slot.refs;
                return m_index[at];
            }
        }
        std::uint32_t id;
        if (!m_free.empty()) {
            id = m_free.back();
            m_free.pop_back();
        } else {
            m_slots.emplace_back();
            // release() must not allocate: it runs while lines are removed.
            m_free.reserve(m_slots.capacity());
            id = static_cast<std::uint32_t>(m_slots.size());
        }
        Slot &slot = m_slots[id - 1];
        // A string of its own and no larger than it needs: the caller's may be part of a bigger one.
        slot.text = text.isEmpty() ? QString::fromLatin1("", 0) : QString(text.constData(), text.size());
        slot.refs = 1;
        slot.hash = hash;
        m_index[at] = id;
        ++m_count;
        m_heap += StringHeap(slot.text);
        return id;
    }

    void release(std::uint32_t id) noexcept
    {
        if (id == 0)
            return;
        Slot &slot = m_slots[id - 1];
        if (--slot.refs != 0)
            return;
        unlink(id, slot.hash);
        m_heap -= StringHeap(slot.text);
        slot.text = QString();
        m_free.push_back(id);
        --m_count;
    }

    QString text(std::uint32_t id) const { return id == 0 ? QString() : m_slots[id - 1].text; }
    std::size_t count() const { return m_count; }

    std::size_t bytesUsed() const
    {
        return m_slots.capacity() * sizeof(Slot) + m_free.capacity() * sizeof(std::uint32_t)
            + m_index.capacity() * sizeof(std::uint32_t) + m_heap;
    }

private:
    struct Slot
    {
        QString text;
        std::uint32_t refs = 0;
        std::uint32_t hash = 0;
    };

    void rehash(std::size_t size)
    {
        std::vector<std::uint32_t> index(size, 0);
        const std::size_t mask = size - 1;
        for (std::size_t i = 0; i < m_slots.size(); ++i) {
            if (m_slots[i].refs == 0)
                continue;
            std::size_t at = m_slots[i].hash & mask;
            while (index[at] != 0)
                at = (at + 1) & mask;
            index[at] = static_cast<std::uint32_t>(i + 1);
        }
        m_index.swap(index);
    }

    /// Takes id out of the index, moving back the ids after it that would no longer be found.
    void unlink(std::uint32_t id, std::uint32_t hash) noexcept
    {
        const std::size_t mask = m_index.size() - 1;
        std::size_t hole = hash & mask;
        while (m_index[hole] != id)
            hole = (hole + 1) & mask;
        for (std::size_t at = (hole + 1) & mask; m_index[at] != 0; at = (at + 1) & mask) {
            const std::size_t home = m_slots[m_index[at] - 1].hash & mask;
            // The id at `at` may fill the hole unless its home lies cyclically in (hole, at].
            const bool homeBetween = hole <= at ? (home > hole && home <= at) : (home > hole || home <= at);
            if (!homeBetween) {
                m_index[hole] = m_index[at];
                hole = at;
            }
        }
        m_index[hole] = 0;
    }

    std::vector<Slot> m_slots; // id - 1
    std::vector<std::uint32_t> m_free;
    std::vector<std::uint32_t> m_index; // a power of two in size, at most half full; 0 is empty
    std::size_t m_count = 0;
    std::size_t m_heap = 0;
};

/// Where a line's data lies, and its parts.
struct LineData
{
    const Entry *entry;
    const unsigned char *data;
    std::size_t size;

    std::uint8_t kind() const { return entry->flags & KindMask; }
    std::uint8_t record() const { return entry->flags & RecordMask; }
    const unsigned char *text() const { return data + ExtrasSize(entry->flags); }
    std::size_t textSize() const
    {
        const std::size_t extras = ExtrasSize(entry->flags);
        switch (record()) {
        case RecordBeside:
            return size - extras - entry->recordSize;
        case RecordSplit:
            return size - extras - (entry->recordSize - sharedTail()) - 4;
        default:
            return size - extras;
        }
    }
    std::uint32_t sharedTail() const { return ReadU32(data + size - 4); }
    std::uint32_t otherLength() const { return ReadU32(data); }
    int severity() const
    {
        if ((entry->flags & WideSeverity) == 0)
            return entry->severity;
        return static_cast<std::int32_t>(ReadU32(data + (kind() != Ascii ? 4 : 0)));
    }
    qsizetype utf16Length() const
    {
        switch (kind()) {
        case Utf8:
            return otherLength();
        case Utf16:
            return static_cast<qsizetype>(textSize() / 2);
        default:
            return static_cast<qsizetype>(textSize());
        }
    }
    std::size_t utf8Length() const
    {
        const std::uint8_t k = kind();
        return k == Latin1 || k == Utf16 ? otherLength() : textSize();
    }
    QByteArray recordBytes() const
    {
        const char *text = reinterpret_cast<const char *>(this->text());
        switch (record()) {
        case RecordTail:
            return QByteArray(text + textSize() - entry->recordSize, entry->recordSize);
        case RecordBeside:
            return QByteArray(text + textSize(), entry->recordSize);
        case RecordSplit: {
            const std::size_t tail = sharedTail();
            const std::size_t head = entry->recordSize - tail;
            QByteArray bytes(entry->recordSize, Qt::Uninitialized);
            std::memcpy(bytes.data(), text + textSize(), head);
            std::memcpy(bytes.data() + head, text + textSize() - tail, tail);
            return bytes;
        }
        default:
            return QByteArray();
        }
    }
};

} // namespace

struct LineStore::Impl
{
    std::vector<Block *> blocks; // those before firstBlock are freed already
    std::size_t firstBlock = 0;
    qsizetype head = 0; // removed lines at the start of the first block
    qsizetype size = 0;
    std::uint64_t firstSerial = 0;
    std::size_t textBytes = 0;
    std::size_t blockBytes = 0;
    std::size_t ownBytes = 0;
    std::uint32_t nextCapacity = FirstBlockBytes;
    StringTable strings;

    ~Impl() { reset(); }

    Block *blockOf(qsizetype index, qsizetype &slot) const
    {
        Q_ASSERT(index >= 0 && index < size);
        const qsizetype at = head + index;
        slot = at & (LinesPerBlock - 1);
        return blocks[firstBlock + static_cast<std::size_t>(at >> BlockShift)];
    }

    static LineData dataOf(const Block *block, qsizetype slot)
    {
        const Entry &entry = block->entries[slot];
        const std::uint32_t start = slot == 0 ? 0 : block->entries[slot - 1].dataEnd;
        if ((entry.flags & OwnAllocation) != 0) {
            OwnData own;
            std::memcpy(&own, block->data() + start, sizeof own);
            return {&entry, own.data, own.size};
        }
        return {&entry, block->data() + start, entry.dataEnd - start};
    }

    LineData line(qsizetype index) const
    {
        qsizetype slot;
        const Block *block = blockOf(index, slot);
        return dataOf(block, slot);
    }

    qsizetype linesInLastBlock() const
    {
        const auto live = static_cast<qsizetype>(blocks.size() - firstBlock);
        return live == 0 ? 0 : head + size - (live - 1) * LinesPerBlock;
    }

    void setBlock(std::size_t at, Block *block, std::size_t sizeBefore)
    {
        blocks[at] = block;
        blockBytes = blockBytes - sizeBefore + malloc_usable_size(block);
    }

    /// The last block, with room for one more line of need data bytes.
    Block *roomFor(std::size_t need)
    {
        if (blocks.size() == firstBlock || linesInLastBlock() == LinesPerBlock) {
            if (blocks.size() != firstBlock)
                seal();
            const auto capacity = static_cast<std::uint32_t>(std::max<std::size_t>(nextCapacity, need));
            void *memory = std::malloc(sizeof(Block) + capacity);
            if (memory == nullptr)
                throw std::bad_alloc();
            // Entries are written as lines come, and read only once written.
            auto *block = new (memory) Block;
            block->used = 0;
            block->capacity = capacity;
            Prefault(block, sizeof(Block) + capacity);
            try {
                blocks.push_back(block);
            } catch (...) {
                std::free(block);
                throw;
            }
            blockBytes += malloc_usable_size(block);
            return block;
        }
        Block *block = blocks.back();
        if (block->capacity - block->used >= need)
            return block;
        const std::size_t capacity = std::max<std::size_t>(block->used + need, block->capacity + block->capacity / 2);
        const std::size_t before = malloc_usable_size(block);
        void *memory = std::realloc(block, sizeof(Block) + capacity);
        if (memory == nullptr)
            throw std::bad_alloc();
        block = static_cast<Block *>(memory);
        block->capacity = static_cast<std::uint32_t>(capacity);
        setBlock(blocks.size() - 1, block, before);
        return block;
    }

    /// A full block gives back what it did not use, and tells the next one what to expect.
    void seal()
    {
        Block *block = blocks.back();
        nextCapacity = std::max<std::uint32_t>(4096, block->used + block->used / 8);
        if (block->used == block->capacity)
            return;
        const std::size_t before = malloc_usable_size(block);
        if (void *memory = std::realloc(block, sizeof(Block) + block->used)) {
            block = static_cast<Block *>(memory);
            block->capacity = block->used;
            setBlock(blocks.size() - 1, block, before);
        }
    }

    /// What a line held outside its block's data: its strings, its own allocation, its text's count.
    void releaseLine(const Block *block, qsizetype slot) noexcept
    {
        const LineData line = dataOf(block, slot);
        textBytes -= line.utf8Length();
        strings.release(line.entry->host);
        strings.release(line.entry->peer);
        if ((line.entry->flags & OwnAllocation) != 0) {
            ownBytes -= malloc_usable_size(const_cast<unsigned char *>(line.data));
            std::free(const_cast<unsigned char *>(line.data));
        }
    }

    void freeBlocksBefore(std::size_t end) noexcept
    {
        for (; firstBlock < end; ++firstBlock) {
            blockBytes -= malloc_usable_size(blocks[firstBlock]);
            std::free(blocks[firstBlock]);
            blocks[firstBlock] = nullptr;
        }
        if (firstBlock == blocks.size()) {
            blocks.clear();
            firstBlock = 0;
        } else if (firstBlock * 2 >= blocks.size()) {
            blocks.erase(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(firstBlock));
            firstBlock = 0;
        }
    }

    void reset() noexcept
    {
        for (qsizetype i = 0; i < size; ++i) {
            qsizetype slot;
            const Block *block = blockOf(i, slot);
            if ((block->entries[slot].flags & OwnAllocation) != 0)
                releaseLine(block, slot);
        }
        freeBlocksBefore(blocks.size());
        blocks.shrink_to_fit();
        strings = StringTable();
        head = 0;
        size = 0;
        textBytes = 0;
        ownBytes = 0;
    }
};

LineStore::LineStore()
    : m_impl(std::make_unique<Impl>())
{ }

LineStore::~LineStore() = default;

void LineStore::append(const QString &line, const PaneLineInfo &info)
{
    Impl &d = *m_impl;
    const KeptRecord &record = info.record;
    if (line.size() >= MaxPart || record.bytes.size() >= MaxPart)
        throw std::length_error("LineStore: a line or record of a gigabyte or more");

    const auto *units = reinterpret_cast<const char16_t *>(line.constData());
    const auto n = static_cast<std::size_t>(line.size());
    char16_t all = 0;
    for (std::size_t k = 0; k < n; ++k)
        all |= units[k];
    std::uint8_t kind = Ascii;
    std::size_t textSize = n;
    std::uint32_t otherLength = 0;
    if (all >= 0x100) {
        bool wellFormed;
        const std::size_t utf8 = Utf8Length(units, n, wellFormed);
        kind = wellFormed ? Utf8 : Utf16;
        textSize = wellFormed ? utf8 : 2 * n;
        otherLength = static_cast<std::uint32_t>(wellFormed ? n : utf8);
    } else if (all >= 0x80) {
        kind = Latin1;
        std::size_t high = 0;
        for (std::size_t k = 0; k < n; ++k)
            high += units[k] >= 0x80 ? 1 : 0;
        otherLength = static_cast<std::uint32_t>(n + high);
    }
    const std::uint8_t wide = info.severity >= -128 && info.severity <= 127 ? 0 : WideSeverity;
    const std::uint8_t flagsSoFar = kind | wide;
    const std::size_t extras = ExtrasSize(flagsSoFar);
    const auto recordSize = static_cast<std::size_t>(record.bytes.size());
    const std::size_t need = extras + textSize + recordSize;
    const bool own = need > OwnAllocationAbove;

    Block *block = d.roomFor(own ? sizeof(OwnData) : need);
    const std::uint32_t host = d.strings.acquire(info.host);
    std::uint32_t peer;
    try {
        peer = d.strings.acquire(record.peer);
    } catch (...) {
        d.strings.release(host);
        throw;
    }
    unsigned char *out = block->data() + block->used;
    if (own) {
        out = static_cast<unsigned char *>(std::malloc(need));
        if (out == nullptr) {
            d.strings.release(host);
            d.strings.release(peer);
            throw std::bad_alloc();
        }
    }

    unsigned char *at = out;
    if (kind != Ascii) {
        std::memcpy(at, &otherLength, 4);
        at += 4;
    }
    if (wide != 0) {
        const auto severity = static_cast<std::int32_t>(info.severity);
        std::memcpy(at, &severity, 4);
        at += 4;
    }
    switch (kind) {
    case Ascii:
    case Latin1:
        for (std::size_t k = 0; k < n; ++k)
            at[k] = static_cast<unsigned char>(units[k]);
        break;
    case Utf8:
        EncodeUtf8(units, n, at);
        break;
    default:
        std::memcpy(at, units, textSize);
        break;
    }
    at += textSize;
    std::uint8_t recordFlag = RecordNull;
    if (!record.bytes.isNull()) {
        // The pane's line mostly ends with the message as received: then its bytes are there already.
        const auto *bytes = reinterpret_cast<const unsigned char *>(record.bytes.constData());
        std::size_t shared = 0;
        if (kind != Utf16) {
            if (recordSize <= textSize && std::memcmp(at - recordSize, bytes, recordSize) == 0) {
                shared = recordSize;
            } else {
                const std::size_t most = std::min(recordSize, textSize);
                while (shared < most && bytes[recordSize - 1 - shared] == at[-1 - std::ptrdiff_t(shared)])
                    ++shared;
            }
        }
        if (shared == recordSize) {
            recordFlag = RecordTail;
        } else if (shared >= MinSharedTail) {
            const std::size_t head = recordSize - shared;
            std::memcpy(at, bytes, head);
            at += head;
            const auto tail = static_cast<std::uint32_t>(shared);
            std::memcpy(at, &tail, 4);
            at += 4;
            recordFlag = RecordSplit;
        } else {
            std::memcpy(at, bytes, recordSize);
            at += recordSize;
            recordFlag = RecordBeside;
        }
    }
    const auto used = static_cast<std::size_t>(at - out);
    if (own) {
        if (void *smaller = std::realloc(out, used))
            out = static_cast<unsigned char *>(smaller);
        const OwnData data{out, used};
        std::memcpy(block->data() + block->used, &data, sizeof data);
        block->used += sizeof data;
        d.ownBytes += malloc_usable_size(out);
    } else {
        block->used += static_cast<std::uint32_t>(used);
    }

    const qsizetype slot = d.linesInLastBlock();
    Entry &entry = block->entries[slot];
    entry.receivedMs = record.receivedMs;
    entry.timeStamp = record.timeStamp.value;
    entry.dataEnd = block->used;
    entry.recordSize = static_cast<std::uint32_t>(recordSize);
    entry.host = host;
    entry.peer = peer;
    entry.peerPort = record.peerPort;
    entry.transport = static_cast<std::uint8_t>(record.transport);
    entry.severity = wide != 0 ? std::int8_t(0) : static_cast<std::int8_t>(info.severity);
    entry.marks = 0;
    entry.flags = static_cast<std::uint8_t>(flagsSoFar | recordFlag | (own ? OwnAllocation : 0));
    ++d.size;
    d.textBytes += kind == Latin1 || kind == Utf16 ? otherLength : textSize;
}

void LineStore::removeFirst(qsizetype count)
{
    Impl &d = *m_impl;
    if (count <= 0)
        return;
    count = std::min(count, d.size);
    for (qsizetype i = 0; i < count; ++i) {
        qsizetype slot;
        const Block *block = d.blockOf(i, slot);
        d.releaseLine(block, slot);
    }
    d.firstSerial += static_cast<std::uint64_t>(count);
    d.size -= count;
    if (d.size == 0) {
        d.freeBlocksBefore(d.blocks.size());
        d.head = 0;
        return;
    }
    d.head += count;
    const auto emptied = static_cast<std::size_t>(d.head >> BlockShift);
    d.head &= LinesPerBlock - 1;
    d.freeBlocksBefore(d.firstBlock + emptied);
}

void LineStore::clear()
{
    m_impl->reset();
    m_impl->firstSerial = 0;
}

qsizetype LineStore::size() const
{
    return m_impl->size;
}

std::uint64_t LineStore::firstSerial() const
{
    return m_impl->firstSerial;
}

QString LineStore::text(qsizetype index) const
{
    const LineData line = m_impl->line(index);
    const auto *text = reinterpret_cast<const char *>(line.text());
    const auto size = static_cast<qsizetype>(line.textSize());
    switch (line.kind()) {
    case Utf8:
        return QString::fromUtf8(text, size);
    case Utf16: {
        QString out(size / 2, Qt::Uninitialized);
        std::memcpy(out.data(), text, static_cast<std::size_t>(size));
        return out;
    }
    default:
        return QString::fromLatin1(text, size);
    }
}

void LineStore::textInto(qsizetype index, QString &out) const
{
    const LineData line = m_impl->line(index);
    const unsigned char *text = line.text();
    const std::size_t size = line.textSize();
    out.resize(line.utf16Length());
    switch (line.kind()) {
    case Utf8: {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        decoder.appendToBuffer(out.data(), QByteArrayView(text, static_cast<qsizetype>(size)));
        break;
    }
    case Utf16:
        std::memcpy(out.data(), text, size);
        break;
    default: {
        auto *units = reinterpret_cast<char16_t *>(out.data());
        for (std::size_t k = 0; k < size; ++k)
            units[k] = text[k];
        break;
    }
    }
}

qsizetype LineStore::textLength(qsizetype index) const
{
    return m_impl->line(index).utf16Length();
}

int LineStore::severity(qsizetype index) const
{
    return m_impl->line(index).severity();
}

QString LineStore::host(qsizetype index) const
{
    qsizetype slot;
    const Block *block = m_impl->blockOf(index, slot);
    return m_impl->strings.text(block->entries[slot].host);
}

PaneLineInfo LineStore::info(qsizetype index) const
{
    const LineData line = m_impl->line(index);
    const Entry &entry = *line.entry;
    KeptRecord record;
    record.bytes = line.recordBytes();
    record.peer = m_impl->strings.text(entry.peer);
    record.receivedMs = entry.receivedMs;
    record.timeStamp = TDateTime{entry.timeStamp};
    record.peerPort = entry.peerPort;
    record.transport = static_cast<Transport>(entry.transport);
    return PaneLineInfo(line.severity(), m_impl->strings.text(entry.host), std::move(record));
}

std::uint8_t LineStore::marks(qsizetype index) const
{
    qsizetype slot;
    const Block *block = m_impl->blockOf(index, slot);
    return block->entries[slot].marks;
}

void LineStore::setMarks(qsizetype index, std::uint8_t marks)
{
    qsizetype slot;
    Block *block = m_impl->blockOf(index, slot);
    block->entries[slot].marks = marks;
}

std::size_t LineStore::textBytes() const
{
    return m_impl->textBytes;
}

std::size_t LineStore::bytesUsed() const
{
    const Impl &d = *m_impl;
    return sizeof(Impl) + d.blockBytes + d.ownBytes + d.blocks.capacity() * sizeof(Block *) + d.strings.bytesUsed();
}

} // namespace Norvale
