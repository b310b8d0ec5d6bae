/*
 * Checks the reader of version resources in Windows DLLs and in ELF files carrying a version
 * section. ReadEXEVersionData fills the twelve string fields of TEXEVersionData, reached by index
 * through FieldByIndex and named by StringNames, from the first translation only. Lower layers are
 * tested too: LoadVersionBlock and FindVersionBlock locate the raw block, and FillVersionData,
 * ReadTranslationKey, ReadFixedFileVersion and QueryString parse it. FileVersionText and
 * ReadFileVersion give major and minor. A failure throws OsError carrying an errno value and
 * leaves the caller's data alone. The damage tests feed truncated and overwritten bytes, relying
 * on a sanitizer build to catch any read outside them.
 */
#include "platform/VersionInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/Files.h"

#include <cerrno>
#include <cstring>

using namespace Norvale::VersionInfo;

using Norvale::Test::ReadAll;

namespace {

// A value no fixture holds, so a field the reader did not set stays recognisable.
const QString Unset = QStringLiteral("<unset>");

// A non-empty environment value wins; an unset or empty one falls back to the compiled-in default.
QString fromEnvironment(const char *name, const char *fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? QString::fromUtf8(fallback) : value;
}

QString fixture(const char *name)
{
    return fromEnvironment("NORVALE_TEST_DATA", NORVALE_TEST_DATA_DEFAULT) + QStringLiteral("/version/")
        + QLatin1StringView(name);
}

// Every one of the twelve fields, indices 0 to 11, starts as Unset.
TEXEVersionData sentinelData()
{
    TEXEVersionData d;
    for (int i = 0; i < 12; ++i)
        *FieldByIndex(d, i) = Unset;
    return d;
}

void expectAllFields(TEXEVersionData &d, const QString &value)
{
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(*FieldByIndex(d, i), value) << StringNames[i];
}

// key is the translation key as eight hex digits; version is the "major.minor" text
// FileVersionText returns.
struct FixtureCase
{
    const char *file;
    const char *key;
    const char *version;
    // Twelve expected values in field order; nullptr means the field keeps what the caller gave.
    const char *fields[12];
};

// Lets gtest print a case as its file name in failure messages.
void PrintTo(const FixtureCase &c, std::ostream *os)
{
    *os << c.file;
}

class VersionFixture : public testing::TestWithParam<FixtureCase>
{ };

} // namespace

TEST_P(VersionFixture, ReadsStringsOfTheFirstTranslation)
{
    const FixtureCase &c = GetParam();
    const QString path = fixture(c.file);
    ASSERT_TRUE(QFile::exists(path)) << qPrintable(path);

    TEXEVersionData data = sentinelData();
    ReadEXEVersionData(path, data);
    for (int i = 0; i < 12; ++i) {
        // nullptr expects Unset: the field must be left as given, not emptied.
        const QString expected = c.fields[i] ? QString::fromUtf8(c.fields[i]) : Unset;
        EXPECT_EQ(*FieldByIndex(data, i), expected) << StringNames[i];
    }
    QByteArray block;
    // Zero means the raw block was found; failures return an errno value, as the failure test
    // shows.
    ASSERT_EQ(LoadVersionBlock(path, block), 0);
    QString key;
    ASSERT_TRUE(ReadTranslationKey(block, key));
    EXPECT_EQ(key, QLatin1StringView(c.key));
    EXPECT_EQ(FileVersionText(path), QLatin1StringView(c.version));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, VersionFixture,
                         testing::Values(
                             // Our own values; "OriginalFilename" is found under OriginalFileName, as the platform's
                             // query compares names without regard to case. PrivateBuild and SpecialBuild are absent.
                             FixtureCase{"own.dll",
                                         "040904E4",
                                         "2.4",
                                         {"KELMORA", "Norvale", "2.4.0.0", "Norvale", "KELMORA", "KELMORA", "norvale",
                                          "Norvale", "2.4.0.0", "KELMORA", nullptr, nullptr}},
                             FixtureCase{"own32.dll",
                                         "040904E4",
                                         "2.4",
                                         {"KELMORA", "Norvale", "2.4.0.0", "Norvale", "KELMORA", "KELMORA", "norvale",
                                          "Norvale", "2.4.0.0", "KELMORA", nullptr, nullptr}},
                             // Our own block in ELF files of the other classes and byte orders.
                             FixtureCase{"ver_elf32-little.o",
                                         "040904E4",
                                         "2.4",
                                         {"KELMORA", "Norvale", "2.4.0.0", "Norvale", "KELMORA", "KELMORA", "norvale",
                                          "Norvale", "2.4.0.0", "KELMORA", nullptr, nullptr}},
                             FixtureCase{"ver_elf32-big.o",
                                         "040904E4",
                                         "2.4",
                                         {"KELMORA", "Norvale", "2.4.0.0", "Norvale", "KELMORA", "KELMORA", "norvale",
                                          "Norvale", "2.4.0.0", "KELMORA", nullptr, nullptr}},
                             FixtureCase{"ver_elf64-big.o",
                                         "040904E4",
                                         "2.4",
                                         {"KELMORA", "Norvale", "2.4.0.0", "Norvale", "KELMORA", "KELMORA", "norvale",
                                          "Norvale", "2.4.0.0", "KELMORA", nullptr, nullptr}},
                             // Only the first translation counts: ProductName exists only under the second.
                             FixtureCase{"two_translations.dll",
                                         "040704B0",
                                         "7.8",
                                         {"Erste Firma", "Nur die erste Tabelle", nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
                             // A NUL inside a value ends it; an empty value empties the field.
                             FixtureCase{"odd_values.dll",
                                         "041D04B0",
                                         "1.2",
                                         {"before", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "", nullptr,
                                          "Gr\xC3\xBC\xC3\x9F"
                                          "e \xE6\x97\xA5\xE6\x9C\xAC",
                                          "private", "special"}}),
                         [](const testing::TestParamInfo<FixtureCase> &info) {
                             // gtest parameter names allow only letters, digits and underscores,
                             // so the name is cut at the first '.' and '-' becomes '_':
                             // "ver_elf32-little.o" gives "ver_elf32_little".
                             std::string name = info.param.file;
                             name = name.substr(0, name.find('.'));
                             for (char &c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

// Each row pairs a path with its errno: ENODATA for a program with no version resource or no
// resources at all, ENOEXEC for anything not read as a program (source text, an empty file, text
// starting with "MZ"), ENOENT for a missing file, EISDIR for a folder.
TEST(VersionInfo, FailuresRaiseTheOsErrorAndLeaveDataUntouched)
{
    QTemporaryDir dir;
    const QString empty = dir.filePath(QStringLiteral("empty"));
    const QString text = dir.filePath(QStringLiteral("text"));
    // Opening for writing creates the empty file; the temporary QFile closes it at once.
    QFile(empty).open(QIODevice::WriteOnly);
    {
        QFile f(text);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("MZ but not really a program");
    }
    const struct
    {
        QString path;
        int code;
    } rows[] = {
        {fixture("no_version.dll"), ENODATA},
        {fixture("no_resources.dll"), ENODATA},
        {fixture("own.rc"), ENOEXEC},
        {dir.filePath(QStringLiteral("missing.exe")), ENOENT},
        {dir.path(), EISDIR},
        {empty, ENOEXEC},
        {text, ENOEXEC},
    };
    for (const auto &row : rows) {
        TEXEVersionData data = sentinelData();
        try {
            ReadEXEVersionData(row.path, data);
            ADD_FAILURE() << "no error for " << qPrintable(row.path);
        } catch (const Norvale::OsError &e) {
            EXPECT_EQ(e.Code(), row.code) << qPrintable(row.path);
            // The message is "System Error.  Code: N." and the C library's text for N on the next
            // line.
            EXPECT_EQ(e.message(),
                      QStringLiteral("System Error.  Code: %1.\n%2")
                          .arg(row.code)
                          .arg(QString::fromLocal8Bit(std::strerror(row.code))));
        }
        expectAllFields(data, Unset);
        // Both start at 1, so the failed read is seen to write 65535 into each.
        quint16 major = 1, minor = 1;
        EXPECT_FALSE(ReadFileVersion(row.path, major, minor));
        EXPECT_EQ(major, 65535);
        EXPECT_EQ(minor, 65535);
        EXPECT_EQ(FileVersionText(row.path), QStringLiteral("65535.65535"));
    }
    // Code 0 has its own generic message instead of the code text.
    EXPECT_EQ(Norvale::OsError(0).message(), QStringLiteral("A call to an OS function failed"));
    EXPECT_EQ(Norvale::OsError(ENOENT).message(), QStringLiteral("System Error.  Code: 2.\nNo such file or directory"));
}

TEST(VersionInfo, OwnExecutableCarriesTheProgramResource)
{
    // The resolved path, because the build sets OriginalFileName to the name of the file that
    // embeds the resource.
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    TEXEVersionData own;
    ReadEXEVersionData(QStringLiteral("/proc/self/exe"), own);
    EXPECT_EQ(own.CompanyName, QStringLiteral("KELMORA"));
    EXPECT_EQ(own.ProductName, QStringLiteral("Norvale"));
    EXPECT_EQ(own.CompanyName + QStringLiteral(" - ") + own.ProductName, QStringLiteral("KELMORA - Norvale"));
    EXPECT_EQ(FileVersionText(QStringLiteral("/proc/self/exe")), QStringLiteral("2.4"));
    // The build names the file it embeds the resource in.
    EXPECT_EQ(own.OriginalFileName, QFileInfo(self).fileName());

    // Built from resources/version.json, the block says what the independent compiler made of
    // the same values in own.rc.
    TEXEVersionData reference;
    ReadEXEVersionData(fixture("own.dll"), reference);
    // The reference's own file name is copied over, so the comparison covers only the eleven other
    // fields.
    own.OriginalFileName = reference.OriginalFileName;
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(*FieldByIndex(own, i), *FieldByIndex(reference, i)) << StringNames[i];
    QByteArray block;
    ASSERT_EQ(LoadVersionBlock(QStringLiteral("/proc/self/exe"), block), 0);
    QString key;
    ASSERT_TRUE(ReadTranslationKey(block, key));
    EXPECT_EQ(key, QStringLiteral("040904E4"));
    // Non-zero and zero starting values show that ReadFixedFileVersion overwrites both.
    quint32 ms = 0, ls = 1;
    ASSERT_TRUE(ReadFixedFileVersion(block, ms, ls));
    // The high 16 bits hold 2 and the low 16 bits hold 4, the "2.4" that FileVersionText gives; ls
    // being 0 supplies the ".0.0" in the version strings.
    EXPECT_EQ(ms, 0x00020004u);
    EXPECT_EQ(ls, 0u);
}

// Both programs; the settings rules take the company and product from the one that runs.
TEST(VersionInfo, BuiltProgramCarriesTheProgramResource)
{
    // Each built program is looked up in the build folder; a missing one skips the rest of the
    // test.
    for (const QString &name : {QStringLiteral("norvale"), QStringLiteral("norvale-headless")}) {
        SCOPED_TRACE(name.toStdString());
        const QString program = fromEnvironment("NORVALE_BUILD_DIR", NORVALE_BUILD_DIR_DEFAULT) + u'/' + name;
        if (!QFileInfo(program).isFile())
            GTEST_SKIP() << "no " << name.toStdString() << " executable in this build";
        TEXEVersionData data;
        ReadEXEVersionData(program, data);
        EXPECT_EQ(data.CompanyName, QStringLiteral("KELMORA"));
        EXPECT_EQ(data.ProductName, QStringLiteral("Norvale"));
        EXPECT_EQ(data.OriginalFileName, name);
        EXPECT_EQ(FileVersionText(program), QStringLiteral("2.4"));
    }
}

// ---- damaged input: never a read outside the bytes (the sanitizer build checks), and a sane answer

namespace {

// The whole reader over bytes in memory; 0 and the data, or an errno value.
int readBytes(const QByteArray &file, TEXEVersionData &data)
{
    // A copy of exactly the given size, so any overrun lands outside the allocation.
    const QByteArray exact(file.constData(), file.size());
    // The view points into exact. FillVersionData runs only when a block was found;
    // ReadFixedFileVersion runs on any non-empty block, even one FillVersionData rejected, so its
    // bounds are exercised too, and its result is ignored.
    QByteArrayView block;
    int code = FindVersionBlock(exact, block);
    if (code == 0)
        code = FillVersionData(block, data);
    quint32 ms, ls;
    if (!block.isEmpty())
        ReadFixedFileVersion(block, ms, ls);
    return code;
}

// A little-endian field of the file, zero when it lies outside.
template <typename T>
T peek(const QByteArray &b, qsizetype at)
{
    T v = 0;
    // mid returns fewer bytes when the field runs past the end, and the size check then leaves v
    // at zero.
    const QByteArray bytes = b.mid(at, sizeof(T));
    if (bytes.size() == qsizetype(sizeof(T)))
        std::memcpy(&v, bytes.constData(), sizeof(T));
    return v;
}

void putU16(QByteArray &b, qsizetype at, quint16 v)
{
    // Low byte first; putU32 and putU64 build on this in the same order.
    b[at] = char(v & 0xFF);
    b[at + 1] = char(v >> 8);
}

void putU32(QByteArray &b, qsizetype at, quint32 v)
{
    putU16(b, at, quint16(v & 0xFFFF));
    putU16(b, at + 2, quint16(v >> 16));
}

void putU64(QByteArray &b, qsizetype at, quint64 v)
{
    putU32(b, at, quint32(v));
    putU32(b, at + 4, quint32(v >> 32));
}

} // namespace

// A prefix of the file succeeds exactly when it reaches the end of the version block. If the block
// began at byte 1000 and held 800 bytes, lengths 0 to 1799 must fail with data untouched and every
// length from 1800 must read.
TEST(VersionInfoDamaged, TruncatedPeFailsUntilTheWholeResourceIsThere)
{
    for (const char *name : {"own.dll", "own32.dll"}) {
        const QByteArray file = ReadAll(fixture(name));
        ASSERT_FALSE(file.isEmpty());
        QByteArrayView block;
        ASSERT_EQ(FindVersionBlock(file, block), 0);
        // Valid as pointer arithmetic because the view points into file.
        const qsizetype needed = (block.data() - file.data()) + block.size();
        for (qsizetype len = 0; len <= file.size(); ++len) {
            TEXEVersionData data = sentinelData();
            const int code = readBytes(file.first(len), data);
            if (len < needed) {
                EXPECT_NE(code, 0) << name << " cut at " << len;
                expectAllFields(data, Unset);
            } else {
                ASSERT_EQ(code, 0) << name << " cut at " << len;
                EXPECT_EQ(data.CompanyName, QStringLiteral("KELMORA"));
            }
        }
    }
}

// Each byte is set in turn to four values; the reader must not crash or read outside the bytes,
// and at least some damage must be reported as an error.
TEST(VersionInfoDamaged, EveryByteOfAPeFileOverwrittenNeverBreaksTheReader)
{
    const QByteArray file = ReadAll(fixture("two_translations.dll"));
    ASSERT_FALSE(file.isEmpty());
    int failures = 0;
    for (qsizetype at = 0; at < file.size(); ++at) {
        for (char value : {'\x00', '\xFF', '\x7F', '\x80'}) {
            QByteArray damaged = file;
            damaged[at] = value;
            TEXEVersionData data;
            failures += readBytes(damaged, data) != 0;
        }
    }
    // Damage to the headers and the resource tree is caught, not read through.
    EXPECT_GT(failures, 0);
}

// Results are ignored in the first two loops: the test passes if neither cut prefixes nor
// single-byte overwrites of the block make FillVersionData or QueryString read outside their
// bytes.
TEST(VersionInfoDamaged, DamagedVersionBlocksAreReadWithinTheirBounds)
{
    QByteArray good;
    ASSERT_EQ(LoadVersionBlock(fixture("odd_values.dll"), good), 0);
    for (qsizetype len = 0; len < good.size(); ++len) {
        const QByteArray cut(good.constData(), len);
        TEXEVersionData data;
        QString value;
        FillVersionData(cut, data);
        QueryString(cut, QStringLiteral("\\StringFileInfo\\041D04B0\\SpecialBuild"), value);
    }
    for (qsizetype at = 0; at < good.size(); ++at) {
        for (char v : {'\x00', '\xFF', '\x01', '\x80'}) {
            QByteArray damaged = good;
            damaged[at] = v;
            const QByteArray exact(damaged.constData(), damaged.size());
            TEXEVersionData data;
            FillVersionData(exact, data);
        }
    }
    // A root whose length claims more than the bytes hold is no resource.
    QByteArray longer = good;
    // The block's first 16-bit word is its total length; four more than the bytes present must
    // give ENODATA with no field set.
    putU16(longer, 0, quint16(good.size() + 4));
    TEXEVersionData data = sentinelData();
    EXPECT_EQ(FillVersionData(longer, data), ENODATA);
    expectAllFields(data, Unset);
}

// A Translation value holds 4-byte entries; one only 2 bytes long must count as no translation,
// whether the value length or the node length cuts it.
TEST(VersionInfoDamaged, TranslationShorterThanOneEntryIsNoTranslation)
{
    QByteArray block;
    ASSERT_EQ(LoadVersionBlock(fixture("own.dll"), block), 0);
    const QByteArray name = QStringLiteral("Translation").toUtf8();
    QByteArray utf16;
    // Appending a zero after each byte gives the UTF-16LE form of this ASCII key.
    for (char c : name) {
        utf16.append(c);
        utf16.append('\0');
    }
    const qsizetype keyAt = block.indexOf(utf16);
    ASSERT_GT(keyAt, 6);
    // The key follows three 16-bit header words: length, value length, type. The key is 11
    // characters plus a NUL, 24 bytes, ending at 30, padded to 32 where the value starts.
    const qsizetype nodeAt = keyAt - 6;
    // Node: header 6, key 24 bytes with its NUL, value at offset 32 of the node.
    for (int variant = 0; variant < 2; ++variant) {
        QByteArray damaged = block;
        if (variant == 0)
            putU16(damaged, nodeAt + 2, 2); // the value says it holds two bytes
        else
            putU16(damaged, nodeAt, 32 + 2); // the node ends two bytes into the value
        TEXEVersionData data = sentinelData();
        QString key;
        EXPECT_FALSE(ReadTranslationKey(damaged, key)) << variant;
        EXPECT_EQ(FillVersionData(damaged, data), ENODATA) << variant;
        expectAllFields(data, Unset);
    }
}

TEST(VersionInfoDamaged, DamagedElfHeadersAreRejected)
{
    const QByteArray self = ReadAll(QStringLiteral("/proc/self/exe"));
    ASSERT_TRUE(self.startsWith("\x7F"
                                "ELF"));
    // Byte 4 of the identification is the ELF class, and 2 means 64-bit.
    ASSERT_EQ(self.at(4), 2); // the tests run as a 64-bit little-endian program
    TEXEVersionData plain;
    ASSERT_EQ(readBytes(self, plain), 0);

    // ELF64 header offsets of the section table's offset, entry size, entry count and name-table
    // index; section headers are 64 bytes, with offset at 0x18 and size at 0x20 inside each.
    const qsizetype shoffAt = 0x28, shentsizeAt = 0x3A, shnumAt = 0x3C, shstrndxAt = 0x3E;
    const quint64 shoff = peek<quint64>(self, shoffAt);
    const quint16 shnum = peek<quint16>(self, shnumAt);
    const quint16 shstrndx = peek<quint16>(self, shstrndxAt);
    // The header of the section that holds the section names.
    const qsizetype strtabHeader = qsizetype(shoff) + shstrndx * 64;

    // Each row damages one header field so that a naive read would go out of bounds or wrap: an
    // unknown class, a table or name table past the end, offsets or sizes near 2^64, an entry size
    // below 64, a name index equal to the count, a zero count whose extended count in section 0's
    // size is also zero, or a cut file.
    const struct
    {
        const char *what;
        std::function<void(QByteArray &)> damage;
    } rows[] = {
        {"class", [](QByteArray &b) { b[4] = 9; }},
        {"section table past the end", [&](QByteArray &b) { putU64(b, shoffAt, quint64(b.size()) - 10); }},
        {"section table offset wraps", [&](QByteArray &b) { putU64(b, shoffAt, ~quint64(0) - 63); }},
        {"entry size too small", [&](QByteArray &b) { putU16(b, shentsizeAt, 8); }},
        {"name table index out of range", [&](QByteArray &b) { putU16(b, shstrndxAt, shnum); }},
        {"no count, extended count zero",
         [&](QByteArray &b) {
             putU16(b, shnumAt, 0);
             putU64(b, qsizetype(shoff) + 0x20, 0);
         }},
        {"name table size wraps", [&](QByteArray &b) { putU64(b, strtabHeader + 0x20, ~quint64(0)); }},
        {"name table past the end", [&](QByteArray &b) { putU64(b, strtabHeader + 0x18, quint64(b.size())); }},
        {"cut before the section table", [&](QByteArray &b) { b.truncate(qsizetype(shoff) + 100); }},
        {"cut inside the ELF header", [](QByteArray &b) { b.truncate(20); }},
    };
    for (const auto &row : rows) {
        QByteArray damaged = self;
        row.damage(damaged);
        TEXEVersionData data = sentinelData();
        EXPECT_NE(readBytes(damaged, data), 0) << row.what;
        expectAllFields(data, Unset);
    }

    // The version section itself pointing outside the file, or renamed away.
    QByteArrayView block;
    ASSERT_EQ(FindVersionBlock(self, block), 0);
    const quint64 blockOffset = quint64(block.data() - self.constData());
    // Finds the section whose offset is the block's and stretches its size to the whole file, so
    // offset plus size passes the end; that must give ENODATA.
    for (qsizetype i = 0; i < shnum; ++i) {
        const qsizetype header = qsizetype(shoff) + i * 64;
        const quint64 offset = peek<quint64>(self, header + 0x18);
        if (offset != blockOffset)
            continue;
        QByteArray damaged = self;
        putU64(damaged, header + 0x20, quint64(self.size()));
        TEXEVersionData data = sentinelData();
        EXPECT_EQ(readBytes(damaged, data), ENODATA);
        expectAllFields(data, Unset);
    }
    QByteArray renamed = self;
    const quint64 namesOffset = peek<quint64>(self, strtabHeader + 0x18);
    // In the section-name table, not the copy of the name in the reader's own constants.
    const qsizetype nameAt = renamed.indexOf(QByteArray(ElfSectionName) + '\0', qsizetype(namesOffset));
    ASSERT_GT(nameAt, 0);
    // Changing one character leaves no section with the expected name, so the file has no version
    // data.
    renamed[nameAt + 1] = 'X';
    TEXEVersionData data = sentinelData();
    EXPECT_EQ(readBytes(renamed, data), ENODATA);
    expectAllFields(data, Unset);
}

// Builds a 336-byte ELF by hand: the header, four 64-byte section headers from 64 to 319, the name
// table at 320 (a leading NUL, then the section name at offset 1), and the version block appended
// at 336.
TEST(VersionInfoDamaged, ElfSectionTableOutsideTheFileIsRejectedEvenWhenItsOffsetsWrap)
{
    QByteArray block;
    ASSERT_EQ(LoadVersionBlock(fixture("own.dll"), block), 0);

    // A 64-bit little-endian ELF: header, four section headers at 64 (null, unnamed, version,
    // names), the name table at 320, the block at 336.
    QByteArray file(336, '\0');
    file.replace(0, 6,
                 QByteArray("\x7F"
                            "ELF\x02\x01",
                            6));
    putU16(file, 0x3A, 64);
    const qsizetype table = 64;
    const QByteArray names(".norvale_ver\0", 14);
    const qsizetype namesAt = 320;
    // Byte 320 stays zero, giving index 0 an empty name; the version section's name starts at 321,
    // name index 1.
    file.replace(namesAt + 1, names.size(), names);
    auto section = [&](int index, quint32 name, quint32 type, quint64 offset, quint64 size) {
        const qsizetype at = table + index * 64;
        putU32(file, at, name);
        putU32(file, at + 4, type);
        putU64(file, at + 0x18, offset);
        putU64(file, at + 0x20, size);
    };
    // file.size() is still 336 here, where the block is appended next.
    section(2, 1, 1 /* PROGBITS */, quint64(file.size()), quint64(block.size()));
    // The leading NUL plus the 14 name bytes makes 15.
    section(3, 0, 3 /* STRTAB */, quint64(namesAt), quint64(names.size() + 1));
    file.append(block);

    // Read where it stands, the table is sound.
    putU64(file, 0x28, quint64(table));
    putU16(file, 0x3C, 4);
    putU16(file, 0x3E, 3);
    TEXEVersionData sound = sentinelData();
    ASSERT_EQ(readBytes(file, sound), 0);
    EXPECT_EQ(sound.CompanyName, QStringLiteral("KELMORA"));

    // The same table reached through an offset two entries short of 2^64: entry i would land at
    // (i - 1) * 64 once the sum wraps, so entries 2 to 5 would be the sound table's 0 to 3.
    putU64(file, 0x28, ~quint64(0) - 63);
    putU16(file, 0x3C, 6);
    putU16(file, 0x3E, 5);
    TEXEVersionData wrapped = sentinelData();
    EXPECT_EQ(readBytes(file, wrapped), ENOEXEC);
    expectAllFields(wrapped, Unset);
}
