/*
 * Reads version resources from executables. The file is memory-mapped, and FindVersionBlock finds
 * a VS_VERSIONINFO block either in a named ELF section or through the PE resource tree; the block
 * is copied out before the mapping goes. The block is then walked as a tree of length-prefixed
 * nodes with UTF-16 keys to get the translation key, the twelve StringFileInfo strings or the
 * fixed file version. Every read goes through Bytes, which checks bounds against its buffer.
 * Failures come back as errno codes, ENOEXEC for a malformed or unknown file and ENODATA for
 * absent data, and ReadEXEVersionData raises them as OsError.
 */
#include "platform/VersionInfo.h"

#include "core/Posix.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every read goes through these: an offset or length outside the bytes gives false, never a read.
struct Bytes
{
    QByteArrayView data;
    bool bigEndian = false;

    // Written as length <= size - offset after testing offset <= size, so nothing can wrap: on 16
    // bytes, offset 10 with a huge length fails instead of passing.
    bool has(quint64 offset, quint64 length) const
    {
        const auto size = quint64(data.size());
        return offset <= size && length <= size - offset;
    }
    bool u16(quint64 offset, quint32 &v) const
    {
        if (!has(offset, 2))
            return false;
        const auto *p = reinterpret_cast<const uchar *>(data.data()) + offset;
        // Bytes 0x34 0x12 give 0x1234 little-endian and 0x3412 big-endian.
        v = bigEndian ? (quint32(p[0]) << 8 | p[1]) : (quint32(p[1]) << 8 | p[0]);
        return true;
    }
    bool u32(quint64 offset, quint32 &v) const
    {
        quint32 a, b;
        if (!u16(offset, a) || !u16(offset + 2, b))
            return false;
        // Built from two 16-bit reads, so byte order is handled in u16 alone and the halves are
        // only ordered here.
        v = bigEndian ? (a << 16 | b) : (b << 16 | a);
        return true;
    }
    bool u64(quint64 offset, quint64 &v) const
    {
        quint32 a, b;
        if (!u32(offset, a) || !u32(offset + 4, b))
            return false;
        v = bigEndian ? (quint64(a) << 32 | b) : (quint64(b) << 32 | a);
        return true;
    }
    // A 32-bit or 64-bit field, by ELF class.
    bool word(quint64 offset, bool is64, quint64 &v) const
    {
        if (is64)
            return u64(offset, v);
        quint32 w;
        if (!u32(offset, w))
            return false;
        v = w;
        return true;
    }
};

// ---- ELF ----

int findElfBlock(QByteArrayView file, QByteArrayView &block)
{
    Bytes b{file};
    // The magic and the whole 16-byte identification must be present before the class at byte 4
    // and the encoding at byte 5 are read.
    if (!file.startsWith("\x7F"
                         "ELF")
        || file.size() < 16)
        return ENOEXEC;
    const char cls = file[4];
    const char enc = file[5];
    // Class 1 or 2 means 32 or 64 bits, and encoding 1 or 2 means little or big endian; anything
    // else is rejected.
    if ((cls != 1 && cls != 2) || (enc != 1 && enc != 2))
        return ENOEXEC;
    const bool is64 = cls == 2;
    b.bigEndian = enc == 2;

    quint64 shoff;
    quint32 shentsize, shnum, shstrndx;
    // These are the section table offset, entry size, entry count and name-table index, read at
    // their ELF header positions for each class.
    if (!b.word(is64 ? 0x28 : 0x20, is64, shoff) || !b.u16(is64 ? 0x3A : 0x2E, shentsize)
        || !b.u16(is64 ? 0x3C : 0x30, shnum) || !b.u16(is64 ? 0x3E : 0x32, shstrndx))
        return ENOEXEC;
    // The standard section header size per class; a smaller entry would overlap the fields read
    // from it below.
    const quint32 minEntry = is64 ? 64 : 40;
    // A table offset beyond the file would let shoff + index * shentsize wrap back into it.
    if (shoff == 0 || shoff >= quint64(file.size()) || shentsize < minEntry)
        return ENOEXEC;

    struct Section
    {
        quint32 name = 0, type = 0, link = 0;
        quint64 offset = 0, size = 0;
    };
    auto section = [&](quint64 index, Section &s) {
        // Bounding the index first keeps index * shentsize from overflowing; b.has then does the
        // exact test.
        if (index > (quint64(file.size()) / shentsize))
            return false;
        const quint64 at = shoff + index * shentsize;
        return b.has(at, shentsize) && b.u32(at, s.name) && b.u32(at + 4, s.type)
            && b.word(at + (is64 ? 0x18 : 0x10), is64, s.offset) && b.word(at + (is64 ? 0x20 : 0x14), is64, s.size)
            && b.u32(at + (is64 ? 0x28 : 0x18), s.link);
    };

    // Extended numbering: counts that do not fit the header live in section 0.
    quint64 count = shnum;
    quint64 strIndex = shstrndx;
    // A count of 0 means the real count is in section 0's size, and a name index of 0xFFFF means
    // the real index is in its link field.
    if (count == 0 || strIndex == 0xFFFF) {
        Section zero;
        if (!section(0, zero))
            return ENOEXEC;
        if (count == 0)
            count = zero.size;
        if (strIndex == 0xFFFF)
            strIndex = zero.link;
    }
    Section names;
    // A type 8 section holds no file bytes, so its offset cannot serve as a name table.
    if (strIndex >= count || !section(strIndex, names) || names.type == 8 /* SHT_NOBITS */
        || !b.has(names.offset, names.size))
        return ENOEXEC;

    const QByteArrayView wanted(Norvale::VersionInfo::ElfSectionName);
    // Starts at 1, because section 0 is the reserved null entry.
    for (quint64 i = 1; i < count; ++i) {
        Section s;
        if (!section(i, s))
            return ENOEXEC;
        if (s.name >= names.size)
            continue;
        // rest runs from the name to the end of the table, so a name with no NUL inside the table
        // is skipped.
        const QByteArrayView rest = file.sliced(qsizetype(names.offset + s.name), qsizetype(names.size - s.name));
        const qsizetype nul = rest.indexOf('\0');
        if (nul < 0 || rest.first(nul) != wanted)
            continue;
        // The first section with the wanted name decides: if it cannot supply bytes, the search
        // ends with ENODATA rather than going on.
        if (s.type == 8 || !b.has(s.offset, s.size) || s.size == 0)
            return ENODATA;
        block = file.sliced(qsizetype(s.offset), qsizetype(s.size));
        return 0;
    }
    return ENODATA;
}

// ---- PE ----

int findPeBlock(QByteArrayView file, QByteArrayView &block)
{
    Bytes b{file};
    quint32 lfanew, signature, sectionCount, optionalSize, magic;
    // The dword at 0x3C points to the "PE\0\0" signature, which reads as 0x00004550 in
    // little-endian order.
    if (!b.u32(0x3C, lfanew) || !b.u32(lfanew, signature) || signature != 0x00004550)
        return ENOEXEC;
    const quint64 coff = quint64(lfanew) + 4;
    if (!b.u16(coff + 2, sectionCount) || !b.u16(coff + 16, optionalSize))
        return ENOEXEC;
    const quint64 optional = coff + 20;
    // 0x10B is PE32 and 0x20B PE32+; the data directory count sits 92 or 108 bytes into the
    // optional header accordingly.
    if (!b.u16(optional, magic) || (magic != 0x10B && magic != 0x20B))
        return ENOEXEC;
    const quint64 dirCountAt = optional + (magic == 0x20B ? 108 : 92);
    const quint64 dirs = dirCountAt + 4;
    quint32 dirCount, resourceRva = 0, resourceSize = 0;
    if (!b.u32(dirCountAt, dirCount))
        return ENOEXEC;
    const quint64 sectionTable = optional + optionalSize;
    // The resource directory is entry 2, and each entry is 8 bytes (address, then size), hence
    // offsets 16 and 20. Fewer than three entries means no resources, giving ENODATA; a table
    // running past the optional header gives ENOEXEC.
    if (dirCount < 3 || dirs + 3 * 8 > sectionTable || !b.u32(dirs + 16, resourceRva)
        || !b.u32(dirs + 20, resourceSize))
        return dirCount < 3 ? ENODATA : ENOEXEC;
    if (resourceRva == 0)
        return ENODATA;

    // Translates an address of the loaded image into a file offset, within the section's raw data.
    auto toOffset = [&](quint64 rva, quint64 length, quint64 &offset) {
        for (quint32 i = 0; i < sectionCount; ++i) {
            // Section headers are 40 bytes each and start right after the optional header.
            const quint64 at = sectionTable + quint64(i) * 40;
            quint32 virtualSize, virtualAddress, rawSize, rawPointer;
            if (!b.u32(at + 8, virtualSize) || !b.u32(at + 12, virtualAddress) || !b.u32(at + 16, rawSize)
                || !b.u32(at + 20, rawPointer))
                return false;
            // Only the raw-data span counts, not the virtual size, so an address in a section's
            // zero-filled tail maps to no file bytes.
            if (rva < virtualAddress || rva - virtualAddress >= rawSize)
                continue;
            const quint64 delta = rva - virtualAddress;
            // delta is below rawSize here, so rawSize - delta cannot underflow.
            if (length > rawSize - delta)
                return false;
            offset = quint64(rawPointer) + delta;
            return b.has(offset, length);
        }
        return false;
    };

    quint64 root;
    // The root directory's 16-byte header must lie within one section's raw data.
    if (!toOffset(resourceRva, 16, root))
        return ENOEXEC;
    // Offsets inside the resource tree are relative to its root.
    auto entry = [&](quint64 directory, bool idOnly, quint32 id, quint32 &target) {
        quint32 named, ids;
        if (!b.u16(directory + 12, named) || !b.u16(directory + 14, ids))
            return false;
        // Named entries precede ID entries, so an ID lookup scans only the IDs after the named
        // ones; otherwise the first entry of either kind is taken, or none if the directory is
        // empty.
        const quint64 first = idOnly ? named : 0;
        const quint64 last = idOnly ? quint64(named) + ids : (quint64(named) + ids == 0 ? 0 : 1);
        for (quint64 i = first; i < last; ++i) {
            const quint64 at = directory + 16 + i * 8;
            quint32 name;
            if (!b.u32(at, name) || !b.u32(at + 4, target))
                return false;
            if (!idOnly || name == id)
                return true;
        }
        return false;
    };
    quint32 next;
    // A set top bit marks a subdirectory. The version type must lead to one of names, each name to
    // one of languages, and the first language entry must be a data entry with its top bit clear.
    if (!entry(root, true, 16 /* RT_VERSION */, next) || !(next & 0x80000000u))
        return ENODATA;
    // The low 31 bits are an offset from the root of the resource tree.
    const quint64 names = root + (next & 0x7FFFFFFFu);
    if (!entry(names, false, 0, next) || !(next & 0x80000000u))
        return ENODATA;
    const quint64 languages = root + (next & 0x7FFFFFFFu);
    if (!entry(languages, false, 0, next) || (next & 0x80000000u))
        return ENODATA;
    // The data entry holds an image address and a size, translated again through the section
    // table.
    const quint64 dataEntry = root + next;
    quint32 dataRva, dataSize;
    quint64 dataOffset;
    if (!b.u32(dataEntry, dataRva) || !b.u32(dataEntry + 4, dataSize) || dataSize == 0
        || !toOffset(dataRva, dataSize, dataOffset))
        return ENODATA;
    block = file.sliced(qsizetype(dataOffset), qsizetype(dataSize));
    return 0;
}

// ---- VS_VERSIONINFO ----

struct Node
{
    quint64 start = 0, end = 0; // the block, within the version data
    quint32 valueLength = 0, type = 0;
    QString key;
    quint64 valueStart = 0; // 4-aligned, after the key
    quint64 childrenStart = 0;
};

quint64 align4(quint64 v)
{
    // Rounds up to a multiple of 4: 7 gives 8, and 8 stays 8.
    return (v + 3) & ~quint64(3);
}

bool parseNode(const Bytes &b, quint64 start, quint64 limit, Node &n)
{
    quint32 length;
    if (!b.u16(start, length) || !b.u16(start + 2, n.valueLength) || !b.u16(start + 4, n.type))
        return false;
    // A node shorter than its own 6-byte header, or one reaching past its parent, is rejected;
    // this also guarantees that the sibling walk in findChild always moves forward.
    if (length < 6 || start + length > limit)
        return false;
    n.start = start;
    n.end = start + length;
    n.key.clear();
    quint64 at = start + 6;
    for (;;) {
        quint32 c;
        // The key must end with a NUL inside the node.
        if (at + 2 > n.end || !b.u16(at, c))
            return false;
        at += 2;
        if (c == 0)
            break;
        n.key.append(QChar(char16_t(c)));
    }
    // Alignment is to 4 bytes from the block's start. For a node at 0 keyed "Translation" (11
    // characters plus NUL, 24 bytes), at is 30 and valueStart is 32.
    n.valueStart = align4(at);
    // Type 1 marks text, whose length counts 16-bit characters; any other type counts bytes.
    const quint64 valueBytes = n.type == 1 ? quint64(n.valueLength) * 2 : n.valueLength;
    n.childrenStart = align4(n.valueStart + valueBytes);
    return true;
}

bool findChild(const Bytes &b, const Node &parent, QStringView key, Node &found)
{
    quint64 at = parent.childrenStart;
    // A child needs room for its 6-byte header, so trailing padding ends the walk.
    while (at + 6 <= parent.end) {
        Node child;
        if (!parseNode(b, at, parent.end, child))
            return false;
        if (child.key.compare(key, Qt::CaseInsensitive) == 0) {
            found = child;
            return true;
        }
        // The next sibling starts at the next 4-aligned offset after this child's end.
        at = align4(child.end);
    }
    return false;
}

bool findPath(QByteArrayView block, const QString &path, Node &node)
{
    const Bytes b{block};
    if (!parseNode(b, 0, quint64(block.size()), node))
        return false;
    // Parts split on backslashes with empty ones dropped, so "\VarFileInfo\Translation\" descends
    // two levels below the root.
    for (const QStringView part : QStringView(path).split(u'\\', Qt::SkipEmptyParts)) {
        Node child;
        if (!findChild(b, node, part, child))
            return false;
        node = child;
    }
    return true;
}

int mapAndCopy(const QString &fileName, QByteArray &out)
{
    const QByteArray path = QFile::encodeName(fileName);
    const Norvale::Posix::Fd file(::open(path.constData(), O_RDONLY | O_CLOEXEC));
    const int fd = file.get();
    if (fd < 0)
        return errno;
    struct stat st;
    int code = 0;
    if (::fstat(fd, &st) != 0) {
        code = errno;
    } else if (S_ISDIR(st.st_mode)) {
        code = EISDIR;
    } else if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
        // Only a non-empty regular file is mapped; any other kind of file counts as no executable.
        code = ENOEXEC;
    } else {
        void *map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            code = errno;
        } else {
            QByteArrayView block;
            code = Norvale::VersionInfo::FindVersionBlock(
                QByteArrayView(static_cast<const char *>(map), qsizetype(st.st_size)), block);
            // The view points into the mapping, so it is copied out before munmap.
            if (code == 0)
                out = block.toByteArray();
            ::munmap(map, size_t(st.st_size));
        }
    }
    return code;
}

} // namespace

Norvale::OsError::OsError(int Code)
    : Norvale::Exception(MessageFor(Code))
    , m_code(Code)
{ }

QString Norvale::OsError::MessageFor(int Code)
{
    // Code 0 has no system text, so a generic message is used.
    if (Code == 0)
        return QStringLiteral("A call to an OS function failed");
    return QStringLiteral("System Error.  Code: %1.\n%2").arg(Code).arg(Norvale::Posix::ErrorText(Code));
}

namespace Norvale::VersionInfo {

// The order matches FieldByIndex, so that index i names the field it fills.
const char *const StringNames[12] = {
    "CompanyName",      "FileDescription", "FileVersion",    "InternalName", "LegalCopyright", "LegalTrademarks",
    "OriginalFileName", "ProductName",     "ProductVersion", "Comments",     "PrivateBuild",   "SpecialBuild",
};

QString *FieldByIndex(TEXEVersionData &Data, int Index)
{
    QString *fields[12] = {
        &Data.CompanyName,    &Data.FileDescription, &Data.FileVersion,      &Data.InternalName,
        &Data.LegalCopyright, &Data.LegalTrademarks, &Data.OriginalFileName, &Data.ProductName,
        &Data.ProductVersion, &Data.Comments,        &Data.PrivateBuild,     &Data.SpecialBuild,
    };
    // An index outside 0..11 gives nullptr.
    return Index >= 0 && Index < 12 ? fields[Index] : nullptr;
}

int FindVersionBlock(QByteArrayView File, QByteArrayView &Block)
{
    // Chosen by the leading bytes: ELF magic or "MZ" for PE; any other file gives ENOEXEC.
    if (File.startsWith("\x7F"
                        "ELF"))
        return findElfBlock(File, Block);
    if (File.startsWith("MZ"))
        return findPeBlock(File, Block);
    return ENOEXEC;
}

int LoadVersionBlock(const QString &FileName, QByteArray &Block)
{
    return mapAndCopy(FileName, Block);
}

bool ReadTranslationKey(QByteArrayView Block, QString &Key)
{
    Node node;
    if (!findPath(Block, QStringLiteral("\\VarFileInfo\\Translation\\"), node))
        return false;
    // Only the first entry counts; a value too short to hold it has no translation at all.
    const quint64 available = node.end > node.valueStart ? node.end - node.valueStart : 0;
    // The value's first 4 bytes hold the language and code page words.
    if (node.valueLength < 4 || available < 4)
        return false;
    const Bytes b{Block};
    quint32 language, codePage;
    if (!b.u16(node.valueStart, language) || !b.u16(node.valueStart + 2, codePage))
        return false;
    // Eight uppercase hex digits, language first: language 0x0409 with code page 0x04B0 gives
    // "040904B0", which then names the StringFileInfo table.
    Key = QString::asprintf("%.4X%.4X", language, codePage);
    return true;
}

bool QueryString(QByteArrayView Block, const QString &Path, QString &Value)
{
    Node node;
    if (!findPath(Block, Path, node))
        return false;
    // The text runs to its NUL; the stored length is not trusted, the end of the block is.
    const Bytes b{Block};
    QString text;
    for (quint64 at = node.valueStart; at + 2 <= node.end; at += 2) {
        quint32 c;
        if (!b.u16(at, c) || c == 0)
            break;
        text.append(QChar(char16_t(c)));
    }
    Value = text;
    return true;
}

bool ReadFixedFileVersion(QByteArrayView Block, quint32 &VersionMS, quint32 &VersionLS)
{
    const Bytes b{Block};
    Node root;
    // The fixed structure is the root's 52-byte value, with its signature at 0 and the file
    // version's high and low words at 8 and 12.
    if (!parseNode(b, 0, quint64(Block.size()), root) || root.valueLength < 52 || root.valueStart + 52 > root.end)
        return false;
    quint32 signature;
    if (!b.u32(root.valueStart, signature) || signature != 0xFEEF04BDu)
        return false;
    return b.u32(root.valueStart + 8, VersionMS) && b.u32(root.valueStart + 12, VersionLS);
}

int FillVersionData(QByteArrayView Block, TEXEVersionData &Data, QString *Key)
{
    QString key;
    if (!ReadTranslationKey(Block, key))
        return ENODATA;
    if (Key)
        *Key = key;
    // For example "\StringFileInfo\040904B0\", to which each string name is appended.
    const QString prefix = QStringLiteral("\\StringFileInfo\\") + key + u'\\';
    for (int i = 0; i < 12; ++i) {
        QString value;
        // A string that is missing leaves the caller's field as it was.
        if (QueryString(Block, prefix + QLatin1StringView(StringNames[i]), value))
            *FieldByIndex(Data, i) = value;
    }
    // Success needs only the translation key, even when no string was found.
    return 0;
}

} // namespace Norvale::VersionInfo

void ReadEXEVersionData(const QString &FileName, TEXEVersionData &Data)
{
    QByteArray block;
    int code = Norvale::VersionInfo::LoadVersionBlock(FileName, block);
    if (code == 0)
        code = Norvale::VersionInfo::FillVersionData(block, Data);
    if (code != 0)
        throw Norvale::OsError(code);
}

bool ReadFileVersion(const QString &FileName, quint16 &Major, quint16 &Minor)
{
    // 65535 for both marks failure, so FileVersionText, which ignores the result, then shows
    // "65535.65535".
    Major = Minor = 65535;
    QByteArray block;
    quint32 ms, ls;
    if (Norvale::VersionInfo::LoadVersionBlock(FileName, block) != 0
        || !Norvale::VersionInfo::ReadFixedFileVersion(block, ms, ls))
        return false;
    // The high word holds the major number and the low word the minor: 0x00030007 gives 3 and 7.
    Major = quint16(ms >> 16);
    Minor = quint16(ms & 0xFFFF);
    return true;
}

QString FileVersionText(const QString &FileName)
{
    quint16 major, minor;
    ReadFileVersion(FileName, major, minor);
    return QString::asprintf("%d.%d", int(major), int(minor));
}
