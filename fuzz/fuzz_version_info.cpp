// Feeds arbitrary bytes to the version reader, both as a whole PE or ELF file (from memory and
// through the file path the program uses) and as a bare VS_VERSIONINFO block.
#include "fuzz/FuzzCheck.h"
#include "platform/VersionInfo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace Norvale::VersionInfo;

using Norvale::Fuzz::check;

// A value no reader can produce (the reader stops at NUL), so "left untouched" is visible.
const QString Unset = QStringLiteral("\u0000unset");

// Sets all twelve fields, reached through FieldByIndex, to Unset, so untouched() can later tell
// whether any reader wrote one.
TEXEVersionData unsetData()
{
    TEXEVersionData d;
    for (int i = 0; i < 12; ++i)
        *FieldByIndex(d, i) = Unset;
    return d;
}

// True only when every one of the twelve fields still holds Unset.
bool untouched(TEXEVersionData &d)
{
    for (int i = 0; i < 12; ++i)
        if (*FieldByIndex(d, i) != Unset)
            return false;
    return true;
}

// Accepts exactly eight characters from 0-9 and A-F; lower-case hex fails.
bool isTableKey(const QString &key)
{
    if (key.size() != 8)
        return false;
    for (QChar c : key)
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')))
            return false;
    return true;
}

// Checks FillVersionData against the lower-level readers on the same block: it must succeed
// exactly when a translation key is found, and each field must be what QueryString finds under
// that key's StringFileInfo path.
void exerciseBlock(QByteArrayView block)
{
    TEXEVersionData data = unsetData();
    QString key;
    const int code = FillVersionData(block, data, &key);
    check(code == 0 || code == ENODATA, "FillVersionData gives 0 or ENODATA");

    QString again;
    check(ReadTranslationKey(block, again) == (code == 0), "FillVersionData fails exactly without a translation");
    if (code != 0) {
        check(untouched(data), "a failed FillVersionData leaves the data untouched");
    } else {
        check(isTableKey(key) && again == key, "the table key is eight upper-case hex digits");
        const QString prefix = QStringLiteral("\\StringFileInfo\\") + key + u'\\';
        for (int i = 0; i < 12; ++i) {
            const QString &field = *FieldByIndex(data, i);
            QString value;
            const bool found = QueryString(block, prefix + QLatin1StringView(StringNames[i]), value);
            check(found ? field == value : field == Unset, "each field is the string QueryString finds");
            if (found) {
                check(!value.contains(QChar(0)), "a string ends at its NUL");
                // A UTF-16 string takes two bytes per character, so it can hold at most half the
                // block's size in characters.
                check(value.size() <= block.size() / 2, "a string lies inside the block");
            }
        }
    }
    // The result is ignored; the call only has to survive any block.
    quint32 ms = 0, ls = 0;
    ReadFixedFileVersion(block, ms, ls);
}

// The file-based entry points read through a path; an in-memory file gives them one cheaply.
const QString &memoryFile(int &fd)
{
    // Created once per process and reused by every run, which empties and rewrites it before
    // reading.
    static int s_fd = ::memfd_create("norvale-fuzz-version", MFD_CLOEXEC);
    static const QString s_path = QStringLiteral("/proc/self/fd/%1").arg(s_fd);
    check(s_fd >= 0, "memfd_create works");
    fd = s_fd;
    return s_path;
}

// foundCode and found are what FindVersionBlock gave on the same bytes in memory; reading through
// the path must agree with both.
void exerciseFile(QByteArrayView bytes, int foundCode, QByteArrayView found)
{
    int fd;
    const QString &path = memoryFile(fd);
    check(::ftruncate(fd, 0) == 0, "the scratch file can be emptied");
    check(::pwrite(fd, bytes.data(), size_t(bytes.size()), 0) == bytes.size(), "the scratch file can be written");

    QByteArray loaded;
    const int code = LoadVersionBlock(path, loaded);
    check(code == foundCode, "the file and the bytes give the same result");
    check(code != 0 || loaded == found, "the file and the bytes give the same block");

    TEXEVersionData data = unsetData();
    bool raised = false;
    try {
        ReadEXEVersionData(path, data);
    } catch (const Norvale::OsError &e) {
        raised = true;
        check(e.Code() != 0, "OsError carries a code");
        check(untouched(data), "a failed ReadEXEVersionData leaves the data untouched");
    } catch (...) {
        check(false, "ReadEXEVersionData raises only OsError");
    }
    TEXEVersionData fromBlock = unsetData();
    // ReadEXEVersionData must throw exactly when loading the block fails or filling the fields
    // from it fails.
    check(raised == (code != 0 || FillVersionData(found, fromBlock) != 0), "ReadEXEVersionData fails as its parts do");

    quint16 major, minor;
    quint32 ms = 0, ls = 0;
    // What the path-based reader should report: a block was found and it holds a fixed file
    // version.
    const bool fixed = code == 0 && ReadFixedFileVersion(found, ms, ls);
    check(ReadFileVersion(path, major, minor) == fixed, "ReadFileVersion reads the fixed version");
    // Major is the high 16 bits of ms and minor the low 16; with no fixed version both are 65535.
    check(fixed ? (major == ms >> 16 && minor == (ms & 0xFFFF)) : (major == 65535 && minor == 65535),
          "ReadFileVersion gives the high half of the file version, or 65535.65535");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Views the fuzzer's buffer without copying; a found block points inside it.
    const QByteArrayView file(reinterpret_cast<const char *>(data), qsizetype(size));
    QByteArrayView block;
    int code = 0;
    try {
        // Any exception out of FindVersionBlock counts as a failure.
        code = FindVersionBlock(file, block);
    } catch (...) {
        check(false, "nothing escapes FindVersionBlock");
    }
    check(code == 0 || code == ENOEXEC || code == ENODATA, "FindVersionBlock gives 0, ENOEXEC or ENODATA");
    if (code == 0) {
        check(!block.isEmpty(), "a found block is not empty");
        check(block.data() >= file.data() && block.data() + block.size() <= file.data() + file.size(),
              "a found block lies inside the file");
        exerciseBlock(block);
    }
    // The input as a block too, so mutations reach the block reader directly.
    exerciseBlock(file);
    // Runs even when no block was found, so the failure paths of the path-based readers are
    // checked as well.
    exerciseFile(file, code, block);
    return 0;
}
