/*
 * Exercises the syslog file appender: SyslogFilePath builds the file path, AppendAllText adds one
 * text and throws InOutError with a message on failure, and AppendAllTexts adds a list, returns
 * how many texts failed and reports the last error through an optional out string. Tables fix the
 * bytes written for each starting encoding: an unmarked file takes ASCII as is and is rewritten as
 * UTF-8 with a mark at its first non-ASCII text, while marked UTF-8 and UTF-16 files keep their
 * encoding. Further tests cover path error messages, flock waits, concurrent writers, rotation,
 * file size limits and failing writes, the last through a scripted write hook set with
 * LogFileAppenderTesting::SetWrite. The fixture gives each test a fresh temporary folder and the
 * syslog path inside it.
 */
#include "receiver/LogFileAppender.h"
#include "tests/support/FileLock.h"
#include "tests/support/Waits.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/Files.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Norvale;

using Norvale::Test::ReadOrMissing;
using Norvale::Test::WriteAll;

namespace {

// Files are compared as space-separated hex so a mismatch shows which bytes differ, including NULs
// and marks that would not print.
std::string Hex(const QByteArray &bytes)
{
    return bytes.toHex(' ').toStdString();
}

class LogFileAppenderTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    // The syslog file inside this test's temporary folder; it does not exist until something
    // writes it.
    QString path() const { return SyslogFilePath(m_dir.path()); }

    QTemporaryDir m_dir;
};

// Turns a failing append into its message; a success returns a text no real message matches, so an
// expected failure that does not happen shows up as a plain mismatch.
QString ErrorOf(const QString &path, const QString &text = QStringLiteral("x"))
{
    try {
        AppendAllText(path, text);
    } catch (const Norvale::InOutError &e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

} // namespace

TEST(SyslogFilePath, PutsOneSlashBetweenFolderAndName)
{
    // The folder is joined without normalising: a trailing slash yields a double slash, and an
    // empty folder yields a name at the root.
    EXPECT_EQ(SyslogFilePath(QStringLiteral("/var/log/norvale")), QStringLiteral("/var/log/norvale/syslog.txt"));
    EXPECT_EQ(SyslogFilePath(QStringLiteral("/tmp/")), QStringLiteral("/tmp//syslog.txt"));
    EXPECT_EQ(SyslogFilePath(QString()), QStringLiteral("/syslog.txt"));
}

struct EncodingCase
{
    const char *name;
    // An empty QByteArray means an existing empty file, which differs from no file.
    std::optional<QByteArray> before; // no file at all when empty
    QStringList texts;
    QByteArray after;
};

class AppendEncodingTest : public LogFileAppenderTest, public ::testing::WithParamInterface<EncodingCase>
{ };

TEST_P(AppendEncodingTest, WritesExactBytes)
{
    const EncodingCase &row = GetParam();
    // The file is written before any append, so its first bytes decide how the appends encode.
    if (row.before)
        WriteAll(path(), *row.before);
    for (const QString &text : row.texts)
        AppendAllText(path(), text);
    EXPECT_EQ(Hex(ReadOrMissing(path())), Hex(row.after));
    // Nothing else is left beside the file, a conversion's temporary file included.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("syslog.txt")});
}

// In the conversion row the old bytes are reread one byte per character: 0xE9 becomes C3 A9, 0x80
// becomes the euro sign E2 82 AC, the unassigned 0x81 becomes U+0081 as C2 81, and 0x9F becomes C5
// B8. The later ASCII text needs no change, and two bytes of a mark are not a mark, so that file
// stays unmarked.
const EncodingCase EncodingCases[] = {
    {"NewFileAsciiHasNoMark", std::nullopt, {QStringLiteral("<13>hello\n")}, QByteArray("<13>hello\n")},
    {"MessagesAreJoinedWithNothingBetween",
     std::nullopt,
     {QStringLiteral("<13>one"), QStringLiteral("<13>two"), QStringLiteral("\n")},
     QByteArray("<13>one<13>two\n")},
    {"EmptyTextCreatesAnEmptyFile", std::nullopt, {QString()}, QByteArray()},
    {"NewFileWithReplacementCharGetsMark",
     std::nullopt,
     {QStringLiteral(u"a\uFFFDb")},
     QByteArray("\xEF\xBB\xBF"
                "a\xEF\xBF\xBD"
                "b")},
    {"EmptyFileWithNonAsciiGetsMark", QByteArray(), {QStringLiteral(u"\u00E9")}, QByteArray("\xEF\xBB\xBF\xC3\xA9")},
    {"AnsiFileTakesAsciiAsIs", QByteArray("caf\xE9 "), {QStringLiteral("ok")}, QByteArray("caf\xE9 ok")},
    {"AnsiFileConvertedOnFirstNonAscii",
     QByteArray("old \xE9\x80\x81\x9F|"),
     {QStringLiteral(u"new \uFFFD|"), QStringLiteral("ascii|"), QStringLiteral(u"\u00E9")},
     QByteArray("\xEF\xBB\xBF"
                "old \xC3\xA9\xE2\x82\xAC\xC2\x81\xC5\xB8|new \xEF\xBF\xBD|ascii|\xC3\xA9")},
    {"PartialMarkIsAnsi", QByteArray("\xEF\xBB"), {QStringLiteral("x")}, QByteArray("\xEF\xBBx")},
    {"Utf8FileAppendedInUtf8",
     QByteArray("\xEF\xBB\xBF"
                "a"),
     {QStringLiteral(u"\u00E9\u20AC"), QStringLiteral("z")},
     QByteArray("\xEF\xBB\xBF"
                "a\xC3\xA9\xE2\x82\xAC"
                "z")},
    {"Utf16LeFileAppendedInUtf16Le",
     QByteArray("\xFF\xFE"
                "a\0",
                4),
     {QStringLiteral(u"\u00E9\u20AC")},
     QByteArray("\xFF\xFE"
                "a\0\xE9\0\xAC\x20",
                8)},
    {"Utf16BeFileAppendedInUtf16Be",
     QByteArray("\xFE\xFF"
                "\0a",
                4),
     {QStringLiteral(u"\u00E9\u20AC")},
     QByteArray("\xFE\xFF"
                "\0a\0\xE9\x20\xAC",
                8)},
};

// The row name becomes the test name, so a failure names the row.
INSTANTIATE_TEST_SUITE_P(Rows, AppendEncodingTest, ::testing::ValuesIn(EncodingCases),
                         [](const ::testing::TestParamInfo<EncodingCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(LogFileAppenderTest, ConversionKeepsModeAndFollowsSymbolicLink)
{
    const QString real = m_dir.filePath(QStringLiteral("real.txt"));
    // A single 0xE9 is not ASCII, so the file counts as unmarked and the non-ASCII append below
    // must convert it.
    WriteAll(real, QByteArray("\xE9"));
    ASSERT_EQ(::chmod(QFile::encodeName(real).constData(), 0640), 0);
    ASSERT_TRUE(QFile::link(real, path()));

    // The path is a link to real.txt: the conversion must rewrite the target, leave the link in
    // place and keep the 0640 mode, giving mark, é as C3 A9, then ü as C3 BC.
    AppendAllText(path(), QStringLiteral(u"\u00FC"));

    EXPECT_TRUE(QFileInfo(path()).isSymLink());
    EXPECT_EQ(Hex(ReadOrMissing(real)), Hex(QByteArray("\xEF\xBB\xBF\xC3\xA9\xC3\xBC")));
    struct stat st = {};
    ASSERT_EQ(::stat(QFile::encodeName(real).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(LogFileAppenderTest, PathFailuresCarryTheirMessages)
{
    const QString tooLong = QStringLiteral("The specified path is too long");
    const QString invalid = QStringLiteral("Invalid characters in path");
    const QString notFound = QStringLiteral("The specified path was not found");

    const QString gone = m_dir.filePath(QStringLiteral("gone"));
    ASSERT_TRUE(QDir().mkdir(gone));
    ASSERT_TRUE(QDir().rmdir(gone));
    // A folder that no longer exists and a path whose folder is a regular file both give the
    // not-found text.
    EXPECT_EQ(ErrorOf(SyslogFilePath(gone)), notFound);

    const QString aFile = m_dir.filePath(QStringLiteral("plain"));
    WriteAll(aFile, "x");
    EXPECT_EQ(ErrorOf(SyslogFilePath(aFile)), notFound);

    // One component over NAME_MAX, and a whole path of PATH_MAX bytes made of legal components;
    // both beat a missing folder.
    const QString longName(NAME_MAX + 1, u'n');
    // An over-long name fails as too long even inside a folder that does not exist.
    EXPECT_EQ(ErrorOf(SyslogFilePath(m_dir.filePath(longName))), tooLong);
    EXPECT_EQ(ErrorOf(SyslogFilePath(gone + u'/' + longName)), tooLong);
    QString deep = gone;
    // Adds 100-character components until the folder reaches PATH_MAX − 11, the 11 being the
    // length of "/syslog.txt", so the full path is exactly PATH_MAX characters, all ASCII.
    while (deep.size() < PATH_MAX - 11)
        deep += u'/' + QString(100, u'd');
    deep = deep.left(PATH_MAX - 11);
    ASSERT_EQ(SyslogFilePath(deep).size(), PATH_MAX);
    EXPECT_EQ(ErrorOf(SyslogFilePath(deep)), tooLong);
    // A name of exactly NAME_MAX bytes is fine.
    const QString longest = m_dir.filePath(QString(NAME_MAX, u'm'));
    EXPECT_NO_THROW(AppendAllText(longest, QStringLiteral("x")));
    EXPECT_EQ(ReadOrMissing(longest), QByteArray("x"));

    // Empty, whitespace-only and NUL-containing paths are all rejected before the file system is
    // asked.
    EXPECT_EQ(ErrorOf(QString()), invalid);
    EXPECT_EQ(ErrorOf(QStringLiteral("   ")), invalid);
    EXPECT_EQ(ErrorOf(m_dir.path() + QStringLiteral("/a") + QChar(u'\0') + QStringLiteral("b")), invalid);

    // Anything else reports the system's own text.
    ASSERT_TRUE(QDir().mkdir(m_dir.filePath(QStringLiteral("syslog.txt"))));
    // A directory where the file should be is none of the cases above, so the message is
    // strerror's own text.
    EXPECT_EQ(ErrorOf(path()), QString::fromLocal8Bit(strerror(EISDIR)));
}

TEST_F(LogFileAppenderTest, ColonIsAnOrdinaryCharacter)
{
    // The name looks like a drive letter and port, but on this system the colons are plain
    // characters.
    const QString folder = m_dir.filePath(QStringLiteral("C:host:514"));
    ASSERT_TRUE(QDir().mkdir(folder));
    AppendAllText(SyslogFilePath(folder), QStringLiteral("x"));
    EXPECT_EQ(ReadOrMissing(SyslogFilePath(folder)), QByteArray("x"));
}

TEST_F(LogFileAppenderTest, FolderDeletedBetweenAppendsFailsThenRecovers)
{
    const QString folder = m_dir.filePath(QStringLiteral("save"));
    ASSERT_TRUE(QDir().mkdir(folder));
    AppendAllText(SyslogFilePath(folder), QStringLiteral("a"));
    ASSERT_TRUE(QDir(folder).removeRecursively());
    // The file's folder was removed, so the append fails instead of creating it.
    EXPECT_EQ(ErrorOf(SyslogFilePath(folder)), QStringLiteral("The specified path was not found"));
    ASSERT_TRUE(QDir().mkdir(folder));
    // Once the folder is back the next append creates a fresh file holding only this text.
    AppendAllText(SyslogFilePath(folder), QStringLiteral("b"));
    EXPECT_EQ(ReadOrMissing(SyslogFilePath(folder)), QByteArray("b"));
}

// Another program holding an exclusive flock() on the file: the append waits for it a little,
// then fails instead of holding its thread for ever.
TEST_F(LogFileAppenderTest, LockedFileWaitsBrieflyThenFails)
{
    AppendAllText(path(), QStringLiteral("a"));
    // A second descriptor on the file stands for another program; its flock is separate from any
    // lock the appender takes.
    const int holder = ::open(QFile::encodeName(path()).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    // Released once the append has the file open too, so that it meets the lock and waits.
    std::thread release([this, holder] {
        // Two open descriptors mean the append has opened the file and is waiting on the lock, so
        // releasing now proves it waited rather than getting in before the lock was taken.
        Norvale::Test::WaitUntil([&] { return Norvale::Test::OpenDescriptors(path()) == 2; });
        ::flock(holder, LOCK_UN);
    });
    EXPECT_NO_THROW(AppendAllText(path(), QStringLiteral("b")));
    release.join();
    EXPECT_EQ(ReadOrMissing(path()), QByteArray("ab"));

    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    // With no release, the bounded wait runs out and the append fails with EWOULDBLOCK's text,
    // leaving the file as it was.
    EXPECT_EQ(ErrorOf(path(), QStringLiteral("c")), QString::fromLocal8Bit(strerror(EWOULDBLOCK)));
    ::close(holder);
    EXPECT_EQ(ReadOrMissing(path()), QByteArray("ab"));
}

namespace {

// Fixed layout: "<13>", the writer letter at index 4, a space, a six-digit index at 6 to 11,
// dashes and a newline, e.g. Message('a', 42) starts "<13>a 000042". Later checks read the letter
// and index from those positions.
QString Message(char writer, int i)
{
    return QStringLiteral("<13>%1 %2 ------------------------------------------\n")
        .arg(QLatin1Char(writer))
        .arg(i, 6, 10, QLatin1Char('0'));
}

/// Every line of the file (after an optional UTF-8 mark) in a multiset, in order.
QStringList Lines(const QByteArray &bytes)
{
    // The mark is removed first so that it does not glue itself to the first line.
    QByteArray body = bytes;
    if (body.startsWith("\xEF\xBB\xBF"))
        body.remove(0, 3);
    QStringList lines = QString::fromUtf8(body).split(u'\n');
    // Splitting a file that ends in a newline leaves an empty last element; anything else there is
    // a torn final line.
    EXPECT_EQ(lines.takeLast(), QString()) << "the file ends in the middle of a line";
    return lines;
}

void ExpectEveryMessageOnce(const QStringList &lines, const QStringList &expected)
{
    // Equal counts plus equal sorted contents catch lost, doubled and torn lines, whatever the
    // interleaving.
    EXPECT_EQ(lines.size(), expected.size());
    QStringList sortedLines = lines;
    QStringList sortedExpected = expected;
    sortedLines.sort();
    sortedExpected.sort();
    // Expected texts still carry their newline, which the split removed from the file's lines.
    for (QString &line : sortedExpected)
        line.chop(1);
    EXPECT_TRUE(sortedLines == sortedExpected) << "lines were lost, doubled or torn";
}

} // namespace

TEST_F(LogFileAppenderTest, TwoWritersAtOnceKeepEveryMessage)
{
    constexpr int PerWriter = 10000;
    auto writer = [this](char id) {
        for (int i = 0; i < PerWriter; ++i)
            AppendAllText(path(), Message(id, i));
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();

    const QStringList lines = Lines(ReadOrMissing(path()));
    QStringList expected;
    for (int i = 0; i < PerWriter; ++i)
        expected << Message('a', i) << Message('b', i);
    // Which writer went first at each point is free; only the set of lines is fixed.
    ExpectEveryMessageOnce(lines, expected);
    // Each writer's own messages stay in its order.
    int lastA = -1;
    for (const QString &line : lines) {
        if (line.startsWith(QStringLiteral("<13>a"))) {
            // The index sits at characters 6 to 11; each 'a' line must follow the one before it.
            const int i = line.mid(6, 6).toInt();
            EXPECT_EQ(i, lastA + 1);
            lastA = i;
        }
    }
}

TEST_F(LogFileAppenderTest, ConversionDuringConcurrentAppendsLosesNothing)
{
    // Several rounds, each converting a fresh ANSI file while another writer appends to it.
    constexpr int Rounds = 20;
    constexpr int PerWriter = 300;
    for (int round = 0; round < Rounds; ++round) {
        // Each round starts from a fresh unmarked file whose é must be reread during conversion.
        WriteAll(path(), QByteArray("caf\xE9\n"));
        std::thread plain([this] {
            for (int i = 0; i < PerWriter; ++i)
                AppendAllText(path(), Message('p', i));
        });
        std::thread converting([this] {
            for (int i = 0; i < PerWriter; ++i) {
                QString text = Message('c', i);
                // Message 30 of the converting writer starts with «, so the conversion happens
                // while the plain writer is still appending.
                if (i == PerWriter / 10)
                    text.replace(0, 1, u'\u00AB');
                AppendAllText(path(), text);
            }
        });
        plain.join();
        converting.join();

        const QByteArray bytes = ReadOrMissing(path());
        // The conversion must rewrite the old bytes from the start: mark first, then café in
        // UTF-8.
        ASSERT_TRUE(bytes.startsWith("\xEF\xBB\xBF"
                                     "caf\xC3\xA9\n"))
            << "round " << round;
        QStringList expected{QStringLiteral(u"caf\u00E9\n")};
        for (int i = 0; i < PerWriter; ++i) {
            QString c = Message('c', i);
            if (i == PerWriter / 10)
                c.replace(0, 1, u'\u00AB');
            expected << Message('p', i) << c;
        }
        ExpectEveryMessageOnce(Lines(bytes), expected);
        // Later rounds would only repeat the same failure, so the first failing round ends the
        // test.
        if (HasFailure())
            return;
    }
}

namespace {

struct BatchCase
{
    const char *name;
    // As in EncodingCase, an empty QByteArray is an existing empty file, unlike no file.
    std::optional<QByteArray> before; // no file at all when empty
    QStringList texts;
    // Rows without it rely on the comparison with the reference file alone.
    std::optional<QByteArray> after; // checked as well when given
};

class AppendBatchTest : public LogFileAppenderTest, public ::testing::WithParamInterface<BatchCase>
{ };

} // namespace

// The batch leaves the bytes that one AppendAllText call per text leaves.
TEST_P(AppendBatchTest, MatchesOneAppendPerText)
{
    const BatchCase &row = GetParam();
    // The reference file gets one AppendAllText per text and so defines the bytes the batch must
    // match.
    const QString reference = m_dir.filePath(QStringLiteral("reference.txt"));
    if (row.before) {
        WriteAll(path(), *row.before);
        WriteAll(reference, *row.before);
    }
    for (const QString &text : row.texts)
        AppendAllText(reference, text);

    QString error = QStringLiteral("<untouched>");
    // Zero failures, and an error string left as it was: the batch writes the error only when
    // something fails.
    EXPECT_EQ(AppendAllTexts(path(), row.texts, &error), 0u);
    EXPECT_EQ(error, QStringLiteral("<untouched>"));
    EXPECT_EQ(Hex(ReadOrMissing(path())), Hex(ReadOrMissing(reference)));
    if (row.after) {
        EXPECT_EQ(Hex(ReadOrMissing(path())), Hex(*row.after));
    }
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("reference.txt"), QStringLiteral("syslog.txt")}));
}

// In the conversion row p1| and p2| go in unmarked, the « text converts the whole file including
// them, and later texts are UTF-8. A partial mark is reread as ANSI: EF BB become C3 AF C2 BB
// before x and ÿ (C3 BF).
const BatchCase BatchCases[] = {
    {"NewFileAscii",
     std::nullopt,
     {QStringLiteral("<13>a"), QStringLiteral("<13>b\n"), QStringLiteral("c")},
     QByteArray("<13>a<13>b\nc")},
    {"NewFileOfEmptyTexts", std::nullopt, {QString(), QString()}, QByteArray()},
    {"NewFileFirstTextNonAscii",
     std::nullopt,
     {QStringLiteral(u"\uFFFD"), QStringLiteral("x")},
     QByteArray("\xEF\xBB\xBF\xEF\xBF\xBDx")},
    {"AnsiFileStaysAnsiForPlainTexts",
     QByteArray("caf\xE9 "),
     {QStringLiteral("a"), QString(), QStringLiteral("b")},
     QByteArray("caf\xE9 ab")},
    {"AnsiFileConvertedAtTheFirstTextThatNeedsIt",
     QByteArray("old \xE9\x80|"),
     {QStringLiteral("p1|"), QStringLiteral("p2|"), QStringLiteral(u"n \u00AB|"), QStringLiteral("p3|"),
      QStringLiteral(u"\u20AC")},
     QByteArray("\xEF\xBB\xBF"
                "old \xC3\xA9\xE2\x82\xAC|p1|p2|n \xC2\xAB|p3|\xE2\x82\xAC")},
    {"EmptyTextsAroundTheConversion",
     QByteArray(),
     {QString(), QStringLiteral(u"\u00E9"), QString()},
     QByteArray("\xEF\xBB\xBF\xC3\xA9")},
    {"PartialMarkIsConvertedAsAnsi",
     QByteArray("\xEF\xBB"),
     {QStringLiteral("x"), QStringLiteral(u"\u00FF")},
     QByteArray("\xEF\xBB\xBF\xC3\xAF\xC2\xBBx\xC3\xBF")},
    {"Utf8File",
     QByteArray("\xEF\xBB\xBF"
                "a"),
     {QStringLiteral("x"), QStringLiteral(u"\u00E9"), QString()},
     QByteArray("\xEF\xBB\xBF"
                "ax\xC3\xA9")},
    {"Utf16LeFile",
     QByteArray("\xFF\xFE"
                "a\0",
                4),
     {QStringLiteral("b"), QStringLiteral(u"\u20AC")},
     QByteArray("\xFF\xFE"
                "a\0b\0\xAC\x20",
                8)},
    {"Utf16BeFile",
     QByteArray("\xFE\xFF"
                "\0a",
                4),
     {QStringLiteral("b"), QStringLiteral(u"\u20AC")},
     QByteArray("\xFE\xFF"
                "\0a\0b\x20\xAC",
                8)},
};

INSTANTIATE_TEST_SUITE_P(Rows, AppendBatchTest, ::testing::ValuesIn(BatchCases),
                         [](const ::testing::TestParamInfo<BatchCase> &info) { return std::string(info.param.name); });

TEST_F(LogFileAppenderTest, BatchLargerThanOneWriteKeepsEveryTextInOrder)
{
    // Several megabytes, so the batch goes out in more than one write; the conversion comes late.
    QStringList texts;
    // The batch is for a new file, yet the expected bytes begin with the mark: the final é still
    // marks the whole file, as single appends would by converting at the end.
    QByteArray expected("\xEF\xBB\xBF");
    for (int i = 0; i < 40000; ++i) {
        texts << Message('b', i);
        expected += Message('b', i).toUtf8();
    }
    texts << QStringLiteral(u"\u00E9\n");
    expected += "\xC3\xA9\n";
    EXPECT_EQ(AppendAllTexts(path(), texts), 0u);
    const QByteArray bytes = ReadOrMissing(path());
    EXPECT_EQ(bytes.size(), expected.size());
    EXPECT_TRUE(bytes == expected);
}

TEST_F(LogFileAppenderTest, BatchAfterRotationStartsANewFile)
{
    // The é makes the first file marked UTF-8 before it is renamed away.
    EXPECT_EQ(AppendAllTexts(path(), {QStringLiteral(u"\u00E9|"), QStringLiteral("a|")}), 0u);
    const QString rotated = path() + QStringLiteral(".1");
    ASSERT_EQ(::rename(QFile::encodeName(path()).constData(), QFile::encodeName(rotated).constData()), 0);

    // After the rename the batch writes to a new file at the path and leaves the renamed one
    // alone.
    EXPECT_EQ(AppendAllTexts(path(), {QStringLiteral("b|"), QStringLiteral("c|")}), 0u);
    EXPECT_EQ(Hex(ReadOrMissing(rotated)), Hex(QByteArray("\xEF\xBB\xBF\xC3\xA9|a|")));
    // A new file, so plain texts start it without a mark again.
    EXPECT_EQ(Hex(ReadOrMissing(path())), Hex(QByteArray("b|c|")));
}

TEST_F(LogFileAppenderTest, BatchPathFailuresFailEveryText)
{
    const QString gone = m_dir.filePath(QStringLiteral("gone"));
    // Three texts, one of them empty, so every text must count as failed, whatever its content.
    const QStringList three{QStringLiteral("a"), QStringLiteral(u"\u00E9"), QString()};
    struct Row
    {
        QString path;
        QString error;
    };
    const Row rows[] = {
        {SyslogFilePath(gone), QStringLiteral("The specified path was not found")},
        {SyslogFilePath(m_dir.filePath(QString(NAME_MAX + 1, u'n'))), QStringLiteral("The specified path is too long")},
        {QStringLiteral("  "), QStringLiteral("Invalid characters in path")},
    };
    for (const Row &row : rows) {
        QString error;
        // A path failure fails all three texts and fills the error with the same text as a single
        // append.
        EXPECT_EQ(AppendAllTexts(row.path, three, &error), 3u) << row.path.toStdString();
        EXPECT_EQ(error, row.error);
    }
    // Nothing to append creates no file and fails nothing.
    EXPECT_EQ(AppendAllTexts(path(), {}), 0u);
    EXPECT_FALSE(QFileInfo::exists(path()));

    // The next call starts afresh.
    ASSERT_TRUE(QDir().mkdir(gone));
    // The earlier failure leaves nothing behind, so the same path now works, and the é gets a mark
    // ahead of the a.
    EXPECT_EQ(AppendAllTexts(SyslogFilePath(gone), three), 0u);
    EXPECT_EQ(Hex(ReadOrMissing(SyslogFilePath(gone))),
              Hex(QByteArray("\xEF\xBB\xBF"
                             "a\xC3\xA9")));
}

// Another copy of the program keeps a shared lock, so the conversion cannot get its exclusive
// one: the texts that need it fail, the plain ones still go in, and the wait happens only once.
TEST_F(LogFileAppenderTest, BatchWithABlockedConversionSavesThePlainTexts)
{
    WriteAll(path(), QByteArray("old|"));
    const int holder = ::open(QFile::encodeName(path()).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // A shared lock does not stop plain appends but does stop the exclusive lock a conversion
    // needs.
    ASSERT_EQ(::flock(holder, LOCK_SH), 0);

    QString error;
    const auto start = std::chrono::steady_clock::now();
    const std::size_t failed = AppendAllTexts(path(),
                                              {QStringLiteral("a|"), QStringLiteral(u"\u00E9|"), QStringLiteral("b|"),
                                               QStringLiteral(u"\u00FC|"), QStringLiteral("c|")},
                                              &error);
    const auto waited = std::chrono::steady_clock::now() - start;
    ::close(holder);

    // The two non-ASCII texts fail; a, b and c go in unmarked.
    EXPECT_EQ(failed, 2u);
    EXPECT_EQ(error, QString::fromLocal8Bit(strerror(EWOULDBLOCK)));
    EXPECT_EQ(Hex(ReadOrMissing(path())), Hex(QByteArray("old|a|b|c|")));
    // One wait gives up after 2 s, so two would take 4 s.
    EXPECT_LT(waited, std::chrono::milliseconds(4000)) << "the lock was waited for more than once";

    // Once the lock is free, the next call converts.
    EXPECT_EQ(AppendAllTexts(path(), {QStringLiteral(u"\u00E9")}), 0u);
    // With the lock gone the é converts the whole file, earlier plain texts included.
    EXPECT_EQ(Hex(ReadOrMissing(path())),
              Hex(QByteArray("\xEF\xBB\xBF"
                             "old|a|b|c|\xC3\xA9")));
}

// A file size limit cuts the batch's write short and then refuses more: the cut text fails, as one
// call per text would, and what went in of it is taken back, so that a later text that fits in the
// room left is saved whole; once the limit is lifted the next texts are saved again.
TEST_F(LogFileAppenderTest, BatchCutByTheFileSizeLimitFailsLikeOneAppendPerText)
{
    const QString reference = m_dir.filePath(QStringLiteral("reference.txt"));
    // Limit 6: aaaa fits, bbbb would reach 8 and is cut at 6 then refused, its two bytes are taken
    // back, cc fills the file to 6, and the empty text needs no room.
    const QStringList texts{QStringLiteral("aaaa"), QStringLiteral("bbbb"), QStringLiteral("cc"), QString()};
    // In a child, so that the limit and the ignored signal stay there.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{6, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int referenceFailures = 0;
        for (const QString &text : texts) {
            try {
                AppendAllText(reference, text);
            } catch (const InOutError &) {
                ++referenceFailures;
            }
        }
        QString error;
        const std::size_t failed = AppendAllTexts(path(), texts, &error);
        if (error != QString::fromLocal8Bit(strerror(EFBIG)))
            ::_exit(99);
        limit.rlim_cur = RLIM_INFINITY;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int afterFailures = 0;
        try {
            AppendAllText(reference, QStringLiteral("dd"));
        } catch (const InOutError &) {
            ++afterFailures;
        }
        afterFailures += int(AppendAllTexts(path(), {QStringLiteral("dd")}));
        ::_exit(int(failed) * 10 + referenceFailures + afterFailures * 50);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // One batch failure and one reference failure, none after the lift: 1 × 10 + 1 + 0 × 50 = 11.
    EXPECT_EQ(WEXITSTATUS(status), 11) << "batch failures * 10 + reference failures + failures after the lift * 50";
    EXPECT_EQ(ReadOrMissing(path()), QByteArray("aaaaccdd"));
    EXPECT_EQ(ReadOrMissing(path()), ReadOrMissing(reference));
}

namespace {

// What the stand-in for write(2) does at each call; past the end of the script it writes.
struct WriteStep
{
    // Pass writes everything, Short writes at most value bytes, Fail sets errno to value, Zero
    // returns 0 with no errno, and ForeignThenFail lets another writer append before failing.
    enum Kind { Pass, Short, Fail, Zero, ForeignThenFail } kind;
    int value = 0; // bytes for Short, errno for Fail and ForeignThenFail
};

// The hook is a plain function, so its script, position and target live in globals that run()
// resets.
std::vector<WriteStep> g_script;
std::size_t g_step = 0;
QByteArray g_foreignFile; // where ForeignThenFail appends behind the appender's back

ssize_t ScriptedWrite(int fd, const void *data, size_t size)
{
    // Steps past the end of the script pass through to the real write, so a script need only
    // describe the writes it changes.
    const WriteStep step = g_step < g_script.size() ? g_script[g_step] : WriteStep{WriteStep::Pass};
    ++g_step;
    switch (step.kind) {
    case WriteStep::Pass:
        return ::write(fd, data, size);
    case WriteStep::Short:
        return ::write(fd, data, std::min(size, size_t(step.value)));
    case WriteStep::Zero:
        return 0;
    case WriteStep::ForeignThenFail: {
        // A separate O_APPEND descriptor adds bytes at the end behind the appender's back, leaving
        // its partial text no longer last.
        const int other = ::open(g_foreignFile.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (other >= 0) {
            (void)!::write(other, "FOREIGN|", 8);
            ::close(other);
        }
        errno = step.value;
        return -1;
    }
    case WriteStep::Fail:
        break;
    }
    errno = step.value;
    return -1;
}

class ScriptedWriteTest : public LogFileAppenderTest
{
protected:
    void run(std::vector<WriteStep> script)
    {
        g_script = std::move(script);
        g_step = 0;
        g_foreignFile = QFile::encodeName(path());
        // From here on the appender's writes in this process follow the script until the hook is
        // cleared.
        LogFileAppenderTesting::SetWrite(&ScriptedWrite);
    }
    // Cleared again so a failed expectation cannot leave later tests writing through the script.
    void TearDown() override { LogFileAppenderTesting::SetWrite(nullptr); }
};

} // namespace

// A full disk or a write cut short fails the texts it hits and nothing else, and never leaves part
// of a failed text in front of the next one.
TEST_F(ScriptedWriteTest, FailedWritesFailOnlyTheirTextsAndLeaveNoHalfText)
{
    using S = WriteStep;
    struct Case
    {
        const char *name;
        std::vector<WriteStep> script;
        std::size_t failed;
        int error;
        QByteArray file;
    };
    // All three texts go out as one write of one|two|three|. Short 5 writes one|t, then ENOSPC:
    // the t is taken back, two| fails, and three| goes in on an unscripted write. Short 6 then two
    // failures loses two| and three|. Zero progress counts as EIO.
    const std::vector<Case> cases = {
        {"disk full at once", {{S::Fail, ENOSPC}}, 1, ENOSPC, "two|three|"},
        {"cut inside the second text, then full", {{S::Short, 5}, {S::Fail, ENOSPC}}, 1, ENOSPC, "one|three|"},
        {"cut inside, full twice", {{S::Short, 6}, {S::Fail, ENOSPC}, {S::Fail, ENOSPC}}, 2, ENOSPC, "one|"},
        {"cut at a text's end, then full", {{S::Short, 4}, {S::Fail, ENOSPC}}, 1, ENOSPC, "one|three|"},
        {"no progress", {{S::Short, 2}, {S::Zero}}, 1, EIO, "two|three|"},
        // Bytes of another writer after the half text are not the appender's to cut.
        {"another writer came between",
         {{S::Short, 5}, {S::ForeignThenFail, ENOSPC}},
         1,
         ENOSPC,
         "one|tFOREIGN|three|"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no file, so the expected bytes are exactly what the batch left.
        QFile::remove(path());
        run(c.script);
        QString error;
        EXPECT_EQ(
            AppendAllTexts(path(), {QStringLiteral("one|"), QStringLiteral("two|"), QStringLiteral("three|")}, &error),
            c.failed);
        // Cleared before the checks so that only the batch's writes follow the script.
        LogFileAppenderTesting::SetWrite(nullptr);
        EXPECT_EQ(error, QString::fromLocal8Bit(strerror(c.error)));
        EXPECT_EQ(ReadOrMissing(path()), c.file);
    }
}

TEST_F(ScriptedWriteTest, SingleAppendCutShortTakesItsBytesBack)
{
    WriteAll(path(), "old|");
    // mes goes in, then the disk is full: the three bytes are taken back and old| is left as it
    // was.
    run({{WriteStep::Short, 3}, {WriteStep::Fail, ENOSPC}});
    EXPECT_EQ(ErrorOf(path(), QStringLiteral("message|")), QString::fromLocal8Bit(strerror(ENOSPC)));
    LogFileAppenderTesting::SetWrite(nullptr);
    EXPECT_EQ(ReadOrMissing(path()), QByteArray("old|"));
    // The next append starts right after old|, with no half message in front of it.
    AppendAllText(path(), QStringLiteral("next|"));
    EXPECT_EQ(ReadOrMissing(path()), QByteArray("old|next|"));
}

// Batches, single appends and a plain O_APPEND writer (no lock) at once: every line stays whole
// and each writer's lines keep their order.
TEST_F(LogFileAppenderTest, BatchesInterleaveWithOtherAppendersOnlyBetweenWholeTexts)
{
    constexpr int PerWriter = 6000;
    constexpr int BatchSize = 64;
    std::thread batches([this] {
        QStringList batch;
        for (int i = 0; i < PerWriter; ++i) {
            batch << Message('b', i);
            // 6000 = 93 × 64 + 48, so the last, shorter batch goes out on the final index.
            if (batch.size() == BatchSize || i == PerWriter - 1) {
                EXPECT_EQ(AppendAllTexts(path(), batch), 0u);
                batch.clear();
            }
        }
    });
    std::thread singles([this] {
        for (int i = 0; i < PerWriter; ++i)
            AppendAllText(path(), Message('s', i));
    });
    std::thread foreign([this] {
        // This writer takes no lock and relies on O_APPEND alone, so the appender's own locking
        // cannot keep it out.
        const int fd = ::open(QFile::encodeName(path()).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < PerWriter; ++i) {
            // The messages are ASCII, so Latin-1 bytes equal the UTF-8 the appenders write.
            const QByteArray line = Message('f', i).toLatin1();
            ASSERT_EQ(::write(fd, line.constData(), size_t(line.size())), line.size());
        }
        ::close(fd);
    });
    batches.join();
    singles.join();
    foreign.join();

    const QStringList lines = Lines(ReadOrMissing(path()));
    QStringList expected;
    for (int i = 0; i < PerWriter; ++i)
        expected << Message('b', i) << Message('s', i) << Message('f', i);
    ExpectEveryMessageOnce(lines, expected);
    std::map<QChar, int> last{{u'b', -1}, {u's', -1}, {u'f', -1}};
    for (const QString &line : lines) {
        const int i = line.mid(6, 6).toInt();
        // line[4] is the writer letter and the index must be one more than that writer's last one.
        EXPECT_EQ(i, last[line[4]] + 1) << line.toStdString();
        last[line[4]] = i;
    }
}
