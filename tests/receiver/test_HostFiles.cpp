#include "receiver/HostFiles.h"

#include "receiver/LogFileAppender.h"
#include "tests/support/Files.h"
#include "tests/support/Waits.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <cstring>
#include <sys/resource.h>

#include <sys/statvfs.h>
#include <unistd.h>

using namespace Norvale;

using Norvale::Test::FolderEntries;
using Norvale::Test::ReadAll;
using Norvale::Test::ReadOrMissing;
using Norvale::Test::WaitUntil;
using Norvale::Test::WriteAll;

namespace {

std::string Hex(const QByteArray &bytes)
{
    return bytes.toHex(' ').toStdString();
}

/// A message as a listener hands it over, owning its texts.
struct Message
{
    QString host;
    QString peer;
    QString text;
};

void Add(HostFiles &files, const QString &folder, const std::vector<Message> &messages)
{
    std::vector<HostFiles::Entry> entries;
    for (const Message &m : messages)
        entries.push_back({m.host, m.peer, m.text});
    files.add(folder, entries);
}

/// The descriptors this process holds, by number, with what each leads to.
std::map<int, QString> Descriptors()
{
    std::map<int, QString> open;
    for (const QString &entry : FolderEntries(QStringLiteral("/proc/self/fd")))
        open[entry.toInt()] = QFileInfo(QStringLiteral("/proc/self/fd/") + entry).symLinkTarget();
    return open;
}

/// The descriptors held on files in folder, by file name.
std::map<QString, int> DescriptorsIn(const QString &folder)
{
    std::map<QString, int> held;
    const QString prefix = QDir(folder).canonicalPath() + u'/';
    for (const auto &[fd, target] : Descriptors()) {
        if (target.startsWith(prefix))
            held[target.mid(prefix.size())] = fd;
    }
    return held;
}

bool WriterThreadRuns()
{
    for (const QString &task : FolderEntries(QStringLiteral("/proc/self/task"))) {
        if (ReadOrMissing(QStringLiteral("/proc/self/task/%1/comm").arg(task)) == "NorvaleHosts\n")
            return true;
    }
    return false;
}

class HostFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QDir().mkdir(folder()));
    }
    QString folder() const { return m_dir.filePath(QStringLiteral("save")); }
    QString file(const QString &name) const { return folder() + u'/' + name; }

    QTemporaryDir m_dir;
};

struct NameCase
{
    const char *name;
    QString host;
    QString peer;
    QString expected;
};

const QString Pair = QStringLiteral(u"\U0001F600"); // four bytes in UTF-8, two units in UTF-16

const NameCase NameCases[] = {
    {"PathClimbsOut", QStringLiteral("../../etc/passwd"), QStringLiteral("192.0.2.7"),
     QStringLiteral("syslog-192.0.2.7.txt")},
    {"LeadingDot", QStringLiteral(".bashrc"), QString(), QStringLiteral("syslog-unknown.txt")},
    {"DotDot", QStringLiteral(".."), QStringLiteral("198.51.100.1"), QStringLiteral("syslog-198.51.100.1.txt")},
    {"Slash", QStringLiteral("a/b"), QStringLiteral("10.0.0.1"), QStringLiteral("syslog-10.0.0.1.txt")},
    {"Backslash", QStringLiteral("a\\b"), QStringLiteral("10.0.0.2"), QStringLiteral("syslog-10.0.0.2.txt")},
    {"Newline", QStringLiteral("host\nname"), QStringLiteral("10.0.0.3"), QStringLiteral("syslog-10.0.0.3.txt")},
    {"Nul", QString::fromUtf16(u"ho\0st", 5), QStringLiteral("10.0.0.4"), QStringLiteral("syslog-10.0.0.4.txt")},
    {"Tab", QStringLiteral("a\tb"), QStringLiteral("10.0.0.5"), QStringLiteral("syslog-10.0.0.5.txt")},
    {"Delete", QStringLiteral("ab\x7F"), QStringLiteral("10.0.0.6"), QStringLiteral("syslog-10.0.0.6.txt")},
    {"C1Control", QStringLiteral(u"a\u0085b"), QStringLiteral("10.0.0.7"), QStringLiteral("syslog-10.0.0.7.txt")},
    {"UnsafePeerToo", QStringLiteral("a/b"), QStringLiteral("../x"), QStringLiteral("syslog-unknown.txt")},
    {"LongAscii", QString(300, u'H'), QString(),
     QStringLiteral("syslog-") + QString(64, u'h') + QStringLiteral(".txt")},
    {"LongTwoByte", QString(150, QChar(0x00C9)), QString(),
     QStringLiteral("syslog-") + QString(32, QChar(0x00E9)) + QStringLiteral(".txt")},
    {"LongThreeByte", QString(100, QChar(0x20AC)), QString(),
     QStringLiteral("syslog-") + QString(21, QChar(0x20AC)) + QStringLiteral(".txt")},
    // 1 + 15 * 4 = 61 bytes; a sixteenth pair would end at 65, and a cut at 64 would split it.
    {"LongSurrogatePairs", QStringLiteral("x") + Pair.repeated(75), QString(),
     QStringLiteral("syslog-x") + Pair.repeated(15) + QStringLiteral(".txt")},
    {"ReservedOnWindows", QStringLiteral("CON"), QStringLiteral("10.0.0.8"), QStringLiteral("syslog-con.txt")},
    {"MixedCase", QStringLiteral("Router-1.Example.COM"), QStringLiteral("10.0.0.9"),
     QStringLiteral("syslog-router-1.example.com.txt")},
    {"NonAsciiCase", QStringLiteral(u"\u00C4\u00D6\u00DC-Stra\u00DFe"), QString(),
     QStringLiteral(u"syslog-\u00E4\u00F6\u00FC-stra\u00DFe.txt")},
    {"SpacesAndInnerDots", QStringLiteral("my Host..lan"), QString(), QStringLiteral("syslog-my host..lan.txt")},
    {"EmptyWithPeer", QString(), QStringLiteral("10.1.2.3"), QStringLiteral("syslog-10.1.2.3.txt")},
    {"EmptyWithoutPeer", QString(), QString(), QStringLiteral("syslog-unknown.txt")},
    {"Ipv6Peer", QString(), QStringLiteral("2001:DB8::1"), QStringLiteral("syslog-2001:db8::1.txt")},
};

class HostFileNameTest : public ::testing::TestWithParam<NameCase>
{ };

TEST_P(HostFileNameTest, MakesTheHostSafe)
{
    const NameCase &row = GetParam();
    const QString name = HostFileName(row.host, row.peer);
    EXPECT_EQ(name.toStdString(), row.expected.toStdString());
    EXPECT_LE(name.toUtf8().size(), 7 + 64 + 4);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostFileNameTest, ::testing::ValuesIn(NameCases),
                         [](const ::testing::TestParamInfo<NameCase> &info) { return std::string(info.param.name); });

// Every host of the table written through HostFiles: the files are the table's names, directly in
// the save folder, and nothing lands beside it.
TEST_F(HostFilesTest, EveryHostLandsInItsFileDirectlyInTheSaveFolder)
{
    std::vector<Message> messages;
    std::map<QString, QByteArray> expected;
    for (const NameCase &row : NameCases) {
        const QString text = QString::fromLatin1(row.name) + u'\n';
        messages.push_back({row.host, row.peer, text});
        expected[row.expected] += text.toUtf8();
    }
    HostFiles files;
    Add(files, folder(), messages);
    EXPECT_EQ(files.finish(), 0u);

    EXPECT_EQ(FolderEntries(m_dir.path()), QStringList{QStringLiteral("save")});
    QStringList names;
    for (const auto &[name, bytes] : expected)
        names << name;
    QStringList found = FolderEntries(folder());
    names.sort();
    found.sort();
    EXPECT_EQ(found, names);
    for (const auto &[name, bytes] : expected)
        EXPECT_EQ(ReadOrMissing(file(name)), bytes) << name.toStdString();
    EXPECT_EQ(files.savedMessages(), messages.size());
    EXPECT_EQ(files.failedSaves(), 0u);
}

// Each host's file ends up with exactly the bytes AppendAllTextViews leaves, whatever encoding it
// started in, across several batches: a file converted in one batch is appended to in the next.
TEST_F(HostFilesTest, EachFileGetsTheBytesOfAppendAllTextViews)
{
    const QString reference = m_dir.filePath(QStringLiteral("reference"));
    ASSERT_TRUE(QDir().mkdir(reference));
    const std::map<QString, QByteArray> before = {
        {QStringLiteral("ansi"), QByteArray("caf\xE9 old\n")},
        {QStringLiteral("empty"), QByteArray()},
        {QStringLiteral("utf8"),
         QByteArray("\xEF\xBB\xBF"
                    "a\n")},
        {QStringLiteral("utf16le"),
         QByteArray("\xFF\xFE"
                    "a\0",
                    4)},
        {QStringLiteral("utf16be"),
         QByteArray("\xFE\xFF"
                    "\0a",
                    4)},
    };
    for (const auto &[host, bytes] : before) {
        WriteAll(file(HostFileName(host, {})), bytes);
        WriteAll(reference + u'/' + HostFileName(host, {}), bytes);
    }
    const QStringList hosts{QStringLiteral("ansi"),    QStringLiteral("empty"),   QStringLiteral("utf8"),
                            QStringLiteral("utf16le"), QStringLiteral("utf16be"), QStringLiteral("new")};
    // Round 1 plain only; round 2 the first non-ASCII texts (the ANSI file is converted in the
    // middle of its batch); round 3 both kinds again.
    const QStringList rounds[] = {
        {QStringLiteral("p1\n"), QStringLiteral("p2\n")},
        {QStringLiteral("p3\n"), QStringLiteral(u"caf\u00E9 \u20AC\n"), QStringLiteral("p4\n")},
        {QStringLiteral(u"\U0001F600\n"), QStringLiteral("p5\n"), QString()},
    };

    HostFiles files;
    for (const QStringList &texts : rounds) {
        std::vector<Message> messages;
        for (const QString &text : texts) {
            for (const QString &host : hosts)
                messages.push_back({host, QStringLiteral("10.0.0.1"), host + u' ' + text});
        }
        Add(files, folder(), messages);
        files.flush();
        for (const QString &host : hosts) {
            std::vector<QStringView> views;
            for (const Message &m : messages) {
                if (m.host == host)
                    views.push_back(m.text);
            }
            EXPECT_EQ(AppendAllTextViews(reference + u'/' + HostFileName(host, {}), views), 0u);
        }
    }
    EXPECT_EQ(files.finish(), 0u);
    EXPECT_EQ(files.failedSaves(), 0u);
    EXPECT_EQ(FolderEntries(folder()), FolderEntries(reference));
    for (const QString &host : hosts) {
        const QString name = HostFileName(host, {});
        EXPECT_EQ(Hex(ReadOrMissing(file(name))), Hex(ReadOrMissing(reference + u'/' + name))) << name.toStdString();
    }
    EXPECT_TRUE(ReadOrMissing(file(HostFileName(QStringLiteral("ansi"), {})))
                    .startsWith("\xEF\xBB\xBF"
                                "caf\xC3\xA9 old\nansi p1\n"));
}

// Twenty hosts through four open files: the descriptors stay bounded at every moment, and still
// every message reaches its own file in order.
TEST_F(HostFilesTest, AtMostTheLimitOfFilesIsOpenAndEveryMessageArrives)
{
    constexpr int Hosts = 20;
    constexpr int Rounds = 5;
    const std::size_t base = Descriptors().size();
    std::atomic<bool> sampling{true};
    std::atomic<std::size_t> peak{0};
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max(peak.load(), Descriptors().size());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    HostFiles::Limits limits;
    limits.openFiles = 4;
    HostFiles files(limits);
    std::map<QString, QByteArray> expected;
    for (int round = 0; round < Rounds; ++round) {
        std::vector<Message> messages;
        for (int i = 0; i < 3; ++i) {
            for (int h = 0; h < Hosts; ++h) {
                const QString host = QStringLiteral("host-%1").arg(h);
                messages.push_back(
                    {host, QString(), QStringLiteral("%1 round %2 message %3\n").arg(host).arg(round).arg(i)});
                expected[HostFileName(host, {})] += messages.back().text.toUtf8();
            }
        }
        Add(files, folder(), messages);
        files.flush();
        EXPECT_EQ(files.openFiles(), 4u);
        EXPECT_EQ(DescriptorsIn(folder()).size(), 4u);
    }
    sampling = false;
    sampler.join();
    // Four files, the folder they share, and a new file's folder while it is being opened.
    EXPECT_LE(peak.load(), base + 4 + 2);
    EXPECT_GT(peak.load(), base + 3);

    EXPECT_EQ(files.finish(), 0u);
    EXPECT_EQ(files.savedMessages(), std::uint64_t(Hosts * Rounds * 3));
    EXPECT_EQ(FolderEntries(folder()).size(), std::size_t(Hosts));
    for (const auto &[name, bytes] : expected)
        EXPECT_EQ(ReadOrMissing(file(name)), bytes) << name.toStdString();
}

// Without a bound of its own, the writer takes a quarter of the process's limit of open files, so
// that the files leave the rest to connections however low the limit.
TEST_F(HostFilesTest, TheDefaultBoundFollowsTheLimitOfOpenFiles)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Restore
    {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    const rlim_t low = std::max<rlim_t>(Descriptors().size() + 64, 128);
    rlimit lowered = saved;
    lowered.rlim_cur = std::min(low, saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::size_t bound = std::max<std::size_t>(lowered.rlim_cur / 4, 16);

    HostFiles files;
    std::vector<Message> messages;
    for (std::size_t h = 0; h < bound + 10; ++h)
        messages.push_back({QStringLiteral("h%1").arg(h), QString(), QStringLiteral("m\n")});
    Add(files, folder(), messages);
    files.flush();
    EXPECT_EQ(files.openFiles(), bound);
    EXPECT_EQ(files.failedSaves(), 0u);
    EXPECT_EQ(FolderEntries(folder()).size(), bound + 10);
}

// The point of keeping files open: the same descriptor serves batch after batch. finish() closes
// them all and ends the writer; what comes later is counted as not saved.
TEST_F(HostFilesTest, FilesStayOpenBetweenBatchesUntilFinish)
{
    HostFiles files;
    EXPECT_TRUE(WaitUntil(WriterThreadRuns)); // named by the thread itself, once it runs
    const auto batch = [&](int round) {
        Add(files, folder(),
            {{QStringLiteral("a"), QString(), QStringLiteral("a%1\n").arg(round)},
             {QStringLiteral("b"), QString(), QStringLiteral("b%1\n").arg(round)}});
        files.flush();
    };
    batch(1);
    const std::map<QString, int> first = DescriptorsIn(folder());
    EXPECT_EQ(first.size(), 2u);
    batch(2);
    EXPECT_EQ(DescriptorsIn(folder()), first);
    EXPECT_EQ(files.openFiles(), 2u);

    EXPECT_EQ(files.finish(), 0u);
    EXPECT_TRUE(DescriptorsIn(folder()).empty());
    EXPECT_EQ(files.openFiles(), 0u);
    EXPECT_FALSE(WriterThreadRuns());

    Add(files, folder(), {{QStringLiteral("c"), QString(), QStringLiteral("late\n")}});
    EXPECT_EQ(files.failedSaves(), 1u);
    EXPECT_EQ(files.savedMessages(), 4u);
    EXPECT_EQ(FolderEntries(folder()), (QStringList{QStringLiteral("syslog-a.txt"), QStringLiteral("syslog-b.txt")}));
    EXPECT_EQ(ReadOrMissing(file(QStringLiteral("syslog-a.txt"))), QByteArray("a1\na2\n"));
}

// Rotation renames the file away or deletes it, and another writer may convert it: each is noticed
// before the next append, which goes to the file now at the path.
TEST_F(HostFilesTest, RenamedDeletedOrConvertedFileIsFollowedByTheOneAtThePath)
{
    const QString a = file(QStringLiteral("syslog-a.txt"));
    const QString b = file(QStringLiteral("syslog-b.txt"));
    WriteAll(b, QByteArray("ansi \xE9\n"));
    HostFiles files;
    const auto batch = [&](const QString &text) {
        Add(files, folder(), {{QStringLiteral("a"), QString(), text}, {QStringLiteral("b"), QString(), text}});
        files.flush();
    };
    batch(QStringLiteral("one\n"));
    ASSERT_TRUE(QFile::rename(a, a + QStringLiteral(".1")));
    AppendAllText(b, QStringLiteral(u"other writer \u00FC\n")); // converts b under our open file
    batch(QStringLiteral("two\n"));
    ASSERT_TRUE(QFile::remove(a));
    batch(QStringLiteral(u"three \u00E9\n"));
    EXPECT_EQ(files.finish(), 0u);

    EXPECT_EQ(ReadOrMissing(a + QStringLiteral(".1")), QByteArray("one\n"));
    EXPECT_EQ(Hex(ReadOrMissing(a)), Hex(QByteArray("\xEF\xBB\xBFthree \xC3\xA9\n")));
    EXPECT_EQ(Hex(ReadOrMissing(b)),
              Hex(QByteArray("\xEF\xBB\xBF"
                             "ansi \xC3\xA9\none\nother writer \xC3\xBC\ntwo\nthree \xC3\xA9\n")));
    EXPECT_EQ(FolderEntries(folder()),
              (QStringList{QStringLiteral("syslog-a.txt"), QStringLiteral("syslog-a.txt.1"),
                           QStringLiteral("syslog-b.txt")}));
}

// A stream of numbered messages while the file is renamed away again and again: every message is in
// exactly one of the files, in order.
TEST_F(HostFilesTest, RotationDuringAStreamLosesAndDoublesNothing)
{
    constexpr int Count = 20000;
    constexpr int Rotations = 10;
    const QString path = file(QStringLiteral("syslog-r.txt"));
    HostFiles files;
    std::atomic<int> sent{0};
    std::thread sender([&] {
        // Paced, so that the stream goes on over many of the writer's batches.
        for (int i = 0; i < Count; i += 50) {
            std::vector<Message> messages;
            for (int j = i; j < i + 50; ++j)
                messages.push_back(
                    {QStringLiteral("r"), QString(), QStringLiteral("%1\n").arg(j, 6, 10, QLatin1Char('0'))});
            Add(files, folder(), messages);
            sent = i + 50;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto rotated = [&](int r) { return path + QStringLiteral(".%1").arg(r, 2, 10, QLatin1Char('0')); };
    int rotations = 0;
    for (int r = 1; r <= Rotations; ++r) {
        ASSERT_TRUE(WaitUntil([&] { return sent >= Count * r / (Rotations + 1); }));
        ASSERT_TRUE(WaitUntil([&] { return QFile::exists(path) || sent == Count; }));
        if (QFile::rename(path, rotated(r)))
            ++rotations;
    }
    sender.join();
    EXPECT_EQ(files.finish(), 0u);
    EXPECT_GE(rotations, Rotations / 2) << "the stream ended before the file was renamed often";

    QByteArray all;
    for (int r = 1; r <= Rotations; ++r)
        all += ReadAll(rotated(r));
    all += ReadAll(path);
    QByteArray expected;
    for (int i = 0; i < Count; ++i)
        expected += QByteArray::number(i).rightJustified(6, '0') + '\n';
    EXPECT_EQ(all.size(), expected.size());
    EXPECT_TRUE(all == expected);
}

// A host whose file cannot be written fails alone, with its path and reason; a missing save folder
// fails every host until it is back.
TEST_F(HostFilesTest, AFailedFileFailsAloneWithItsPathAndReason)
{
    ASSERT_TRUE(QDir().mkdir(file(QStringLiteral("syslog-dir.txt"))));
    HostFiles files;
    std::vector<SaveFailures::State> changes;
    std::mutex changesMutex;
    files.saveFailures().setOnChange([&](const SaveFailures::State &state) {
        const std::lock_guard lock(changesMutex);
        changes.push_back(state);
    });
    Add(files, folder(),
        {{QStringLiteral("ok"), QString(), QStringLiteral("1\n")},
         {QStringLiteral("dir"), QString(), QStringLiteral("2\n")},
         {QStringLiteral("ok"), QString(), QStringLiteral("3\n")}});
    files.flush();
    EXPECT_EQ(files.savedMessages(), 2u);
    EXPECT_EQ(files.failedSaves(), 1u);
    EXPECT_EQ(ReadOrMissing(file(QStringLiteral("syslog-ok.txt"))), QByteArray("1\n3\n"));
    {
        const std::lock_guard lock(changesMutex);
        ASSERT_FALSE(changes.empty());
        EXPECT_TRUE(changes.front().failing);
        EXPECT_EQ(changes.front().failedPath, file(QStringLiteral("syslog-dir.txt")));
        EXPECT_EQ(changes.front().error, QString::fromLocal8Bit(strerror(EISDIR)));
    }

    const QString gone = m_dir.filePath(QStringLiteral("gone"));
    Add(files, gone, {{QStringLiteral("ok"), QString(), QStringLiteral("4\n")}});
    files.flush();
    EXPECT_EQ(files.failedSaves(), 2u);
    const SaveFailures::State state = files.saveFailures().state();
    EXPECT_EQ(state.failed, 2u);
    EXPECT_EQ(state.failedPath, gone + QStringLiteral("/syslog-ok.txt"));
    EXPECT_EQ(state.error, QStringLiteral("The specified path was not found"));

    ASSERT_TRUE(QDir().mkdir(gone));
    Add(files, gone, {{QStringLiteral("ok"), QString(), QStringLiteral("5\n")}});
    EXPECT_EQ(files.finish(), 0u);
    EXPECT_FALSE(files.saveFailures().state().failing);
    EXPECT_EQ(ReadOrMissing(gone + QStringLiteral("/syslog-ok.txt")), QByteArray("5\n"));
}

// A link of this user's is followed, and judged again at every append: pointed elsewhere, the next
// texts go there; pointed at nothing, they fail.
TEST_F(HostFilesTest, ALinkIsJudgedAtEveryAppend)
{
    const QString link = file(QStringLiteral("syslog-l.txt"));
    const QString first = m_dir.filePath(QStringLiteral("first.txt"));
    const QString second = m_dir.filePath(QStringLiteral("second.txt"));
    WriteAll(first, QByteArray());
    WriteAll(second, QByteArray());
    ASSERT_TRUE(QFile::link(first, link));
    HostFiles files;
    const auto batch = [&](const QString &text) {
        Add(files, folder(), {{QStringLiteral("l"), QString(), text}});
        files.flush();
    };
    batch(QStringLiteral("1\n"));
    ASSERT_TRUE(QFile::remove(link));
    ASSERT_TRUE(QFile::link(second, link));
    batch(QStringLiteral("2\n"));
    ASSERT_TRUE(QFile::remove(link));
    ASSERT_TRUE(QFile::link(m_dir.filePath(QStringLiteral("missing.txt")), link));
    batch(QStringLiteral("3\n"));
    EXPECT_EQ(files.finish(), 0u);

    EXPECT_EQ(ReadOrMissing(first), QByteArray("1\n"));
    EXPECT_EQ(ReadOrMissing(second), QByteArray("2\n"));
    EXPECT_EQ(files.savedMessages(), 2u);
    EXPECT_EQ(files.failedSaves(), 1u);
    EXPECT_EQ(files.saveFailures().state().error, QStringLiteral("syslog-l.txt is a symbolic link to a missing file"));
    EXPECT_FALSE(QFile::exists(m_dir.filePath(QStringLiteral("missing.txt"))));
}

int NoFreeSpace(int fd, struct statvfs *st)
{
    const int result = ::fstatvfs(fd, st);
    st->f_bavail = 0;
    return result;
}

// A conversion that the disk has no room for fails only the text that needs it, with the reason,
// and the file stays as it was for the plain texts around it.
TEST_F(HostFilesTest, AConversionWithoutRoomFailsOnlyItsText)
{
    const QString path = file(QStringLiteral("syslog-full.txt"));
    WriteAll(path, QByteArray("old \xE9\n"));
    LogFileAppenderTesting::SetFreeSpace(&NoFreeSpace);
    HostFiles files;
    Add(files, folder(),
        {{QStringLiteral("full"), QString(), QStringLiteral("a\n")},
         {QStringLiteral("full"), QString(), QStringLiteral(u"\u00E9\n")},
         {QStringLiteral("full"), QString(), QStringLiteral("b\n")}});
    files.flush();
    LogFileAppenderTesting::SetFreeSpace(nullptr);
    LogFileAppenderTesting::ForgetFailedConversions();
    EXPECT_EQ(files.finish(), 0u);

    EXPECT_EQ(Hex(ReadOrMissing(path)), Hex(QByteArray("old \xE9\na\nb\n")));
    EXPECT_EQ(FolderEntries(folder()), QStringList{QStringLiteral("syslog-full.txt")});
    EXPECT_EQ(files.savedMessages(), 2u);
    EXPECT_EQ(files.failedSaves(), 1u);
    EXPECT_EQ(files.saveFailures().state().failedPath, path);
    EXPECT_EQ(files.saveFailures().state().error,
              QStringLiteral("Not enough free space on the disk to convert the file to UTF-8"));
}

/// A write(2) that waits while the gate is shut, so that a test can hold the writer mid-append.
struct Gate
{
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    int waiting = 0;
};

Gate g_gate;

ssize_t GatedWrite(int fd, const void *data, size_t size)
{
    {
        std::unique_lock lock(g_gate.mutex);
        ++g_gate.waiting;
        g_gate.changed.notify_all();
        g_gate.changed.wait(lock, [] { return g_gate.open; });
        --g_gate.waiting;
    }
    return ::write(fd, data, size);
}

void ShutGate()
{
    const std::lock_guard lock(g_gate.mutex);
    g_gate.open = false;
}

void OpenGate()
{
    {
        const std::lock_guard lock(g_gate.mutex);
        g_gate.open = true;
    }
    g_gate.changed.notify_all();
}

bool WriterAtGate()
{
    return WaitUntil([] {
        const std::lock_guard lock(g_gate.mutex);
        return g_gate.waiting > 0;
    });
}

class GatedHostFilesTest : public HostFilesTest
{
protected:
    void SetUp() override
    {
        HostFilesTest::SetUp();
        ShutGate();
        LogFileAppenderTesting::SetWrite(&GatedWrite);
    }
    void TearDown() override
    {
        OpenGate();
        LogFileAppenderTesting::SetWrite(nullptr);
    }
};

std::vector<Message> Numbered(const QString &host, int from, int count)
{
    std::vector<Message> messages;
    for (int i = from; i < from + count; ++i)
        messages.push_back({host, QString(), QStringLiteral("%1\n").arg(i)});
    return messages;
}

QByteArray NumberLines(int from, int count)
{
    QByteArray lines;
    for (int i = from; i < from + count; ++i)
        lines += QByteArray::number(i) + '\n';
    return lines;
}

// A full queue makes the caller wait, never drops; while callers are stopping they all get in.
TEST_F(GatedHostFilesTest, AFullQueueMakesCallersWaitUnlessTheyAreStopping)
{
    HostFiles::Limits limits;
    limits.entries = 8;
    HostFiles files(limits);
    Add(files, folder(), Numbered(QStringLiteral("q"), 0, 1));
    ASSERT_TRUE(WriterAtGate());
    Add(files, folder(), Numbered(QStringLiteral("q"), 1, 8)); // fills the queue

    std::atomic<bool> returned{false};
    std::thread caller([&] {
        Add(files, folder(), Numbered(QStringLiteral("q"), 9, 1));
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned) << "a caller got past a full queue";
    files.setCallersStopping(true);
    caller.join();
    Add(files, folder(), Numbered(QStringLiteral("q"), 10, 5)); // past the bound as well
    EXPECT_EQ(files.pendingSaves(), 15u);
    files.setCallersStopping(false);

    OpenGate();
    files.flush();
    EXPECT_EQ(files.pendingSaves(), 0u);
    EXPECT_EQ(files.savedMessages(), 15u);
    EXPECT_EQ(ReadOrMissing(file(QStringLiteral("syslog-q.txt"))), NumberLines(0, 15));
    EXPECT_EQ(files.finish(), 0u);
}

// A writer stuck in an append is not waited for beyond the time given: finish() says how many
// messages were left unsaved.
TEST_F(GatedHostFilesTest, FinishGivesUpOnAStuckWriterAndCountsWhatIsLeft)
{
    auto files = std::make_unique<HostFiles>();
    Add(*files, folder(), Numbered(QStringLiteral("s"), 0, 3));
    ASSERT_TRUE(WriterAtGate());
    Add(*files, folder(), Numbered(QStringLiteral("s"), 3, 2));
    EXPECT_EQ(files->finish(std::chrono::milliseconds(50)), 5u);
    files.reset(); // the writer keeps what it needs
    OpenGate();
    // The append it was in goes through, the rest is dropped, and it closes its file.
    ASSERT_TRUE(WaitUntil([&] { return ReadOrMissing(file(QStringLiteral("syslog-s.txt"))) == NumberLines(0, 3); }));
    ASSERT_TRUE(WaitUntil([&] { return DescriptorsIn(folder()).empty() && !WriterThreadRuns(); }));
}

// Two callers at once through a small queue: in every file each caller's messages keep its order.
TEST_F(HostFilesTest, EachCallersMessagesKeepTheirOrderInEveryFile)
{
    constexpr int PerHost = 2000;
    const QStringList hosts{QStringLiteral("h1"), QStringLiteral("h2"), QStringLiteral("h3")};
    HostFiles::Limits limits;
    limits.entries = 16;
    HostFiles files(limits);
    const auto caller = [&](const QString &tag) {
        for (int i = 0; i < PerHost; i += 4) {
            std::vector<Message> messages;
            for (int j = i; j < i + 4; ++j) {
                for (const QString &host : hosts)
                    messages.push_back({host, QString(), QStringLiteral("%1 %2\n").arg(tag).arg(j)});
            }
            Add(files, folder(), messages);
        }
    };
    std::thread x(caller, QStringLiteral("x"));
    std::thread y(caller, QStringLiteral("y"));
    x.join();
    y.join();
    EXPECT_EQ(files.finish(), 0u);

    for (const QString &host : hosts) {
        std::map<QString, int> next{{QStringLiteral("x"), 0}, {QStringLiteral("y"), 0}};
        QStringList lines = QString::fromUtf8(ReadOrMissing(file(HostFileName(host, {})))).split(u'\n');
        EXPECT_EQ(lines.takeLast(), QString());
        for (const QString &line : lines) {
            const QStringList parts = line.split(u' ');
            ASSERT_EQ(parts.size(), 2) << line.toStdString();
            EXPECT_EQ(parts[1].toInt(), next[parts[0]]++) << host.toStdString() << ": " << line.toStdString();
        }
        EXPECT_EQ(next[QStringLiteral("x")], PerHost);
        EXPECT_EQ(next[QStringLiteral("y")], PerHost);
    }
}

} // namespace
