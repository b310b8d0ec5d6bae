// The whole-file conversion of an ANSI syslog.txt to UTF-8 under faults: a disk too small for
// the copy, a conversion that keeps failing, and the file renamed away in the middle of one.
#include "receiver/LogFileAppender.h"
#include "receiver/LogFileEncoding.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/Files.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace Norvale;
using namespace std::chrono_literals;

using Norvale::Test::FolderEntryText;
using Norvale::Test::ReadOrMissing;
using Norvale::Test::WriteAll;

namespace {

const QString NoRoom = QStringLiteral("Not enough free space on the disk to convert the file to UTF-8");

// A small disk that holds only the test's folder: its size, and what the files in it take.
QByteArray g_folder;
unsigned long long g_diskBytes = 0;
int g_probes = 0;

unsigned long long UsedBytes()
{
    unsigned long long used = 0;
    if (DIR *dir = ::opendir(g_folder.constData())) {
        while (const dirent *entry = ::readdir(dir)) {
            struct stat st = {};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                used += static_cast<unsigned long long>(st.st_size);
        }
        ::closedir(dir);
    }
    return used;
}

int SmallDisk(int, struct statvfs *st)
{
    ++g_probes;
    *st = {};
    st->f_bsize = st->f_frsize = 1;
    st->f_blocks = g_diskBytes;
    st->f_bfree = st->f_bavail = g_diskBytes - std::min(g_diskBytes, UsedBytes());
    return 0;
}

// Every write goes through; counted, and the first one may be preceded by something.
long long g_written = 0;
std::function<void()> g_beforeFirstWrite;

ssize_t CountedWrite(int fd, const void *data, size_t size)
{
    if (g_beforeFirstWrite) {
        const std::function<void()> before = std::move(g_beforeFirstWrite);
        g_beforeFirstWrite = nullptr;
        before();
    }
    const ssize_t written = ::write(fd, data, size);
    if (written > 0)
        g_written += written;
    return written;
}

std::chrono::steady_clock::time_point g_now;

std::chrono::steady_clock::time_point Now()
{
    return g_now;
}

class ConversionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        g_folder = QFile::encodeName(m_dir.path());
        g_probes = 0;
        g_written = 0;
        g_beforeFirstWrite = nullptr;
        g_now = std::chrono::steady_clock::now();
        LogFileAppenderTesting::ForgetFailedConversions();
        LogFileAppenderTesting::SetClock(&Now);
        LogFileAppenderTesting::SetWrite(&CountedWrite);
    }
    void TearDown() override
    {
        LogFileAppenderTesting::SetWrite(nullptr);
        LogFileAppenderTesting::SetFreeSpace(nullptr);
        LogFileAppenderTesting::SetClock(nullptr);
        LogFileAppenderTesting::ForgetFailedConversions();
    }

    /// From now on the folder lies on a disk of diskBytes (1 % of it is kept free for others).
    static void smallDisk(unsigned long long diskBytes)
    {
        g_diskBytes = diskBytes;
        LogFileAppenderTesting::SetFreeSpace(&SmallDisk);
    }

    QString path() const { return SyslogFilePath(m_dir.path()); }

    QTemporaryDir m_dir;
};

} // namespace

// A disk too small for the converted copy: the conversion fails before it copies anything when
// the file alone does not fit, and stops before the disk is full when the copy grows beyond what
// is left. Either way the converting texts fail, each counted, the plain ones are saved, the file
// is as it was and no temporary file is left.
TEST_F(ConversionTest, TooLittleRoomFailsTheConversionAndNeverFillsTheDisk)
{
    constexpr unsigned long long MiB = 1 << 20;
    // Every byte above 127, so the UTF-8 copy is twice the file.
    const QByteArray ansi(2 * MiB, '\xE9');
    struct Row
    {
        const char *name;
        unsigned long long free; // beside the file
        bool copiesNothing;
    };
    const Row rows[] = {
        {"less room than the file", MiB, true},
        {"room for the file, not for its copy", 3 * MiB, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        WriteAll(path(), ansi);
        smallDisk(ansi.size() + row.free);
        g_written = 0;

        QString error;
        EXPECT_EQ(AppendAllTexts(path(),
                                 {QStringLiteral("a|"), QStringLiteral(u"\u00E9|"), QStringLiteral("b|"),
                                  QStringLiteral(u"\u00FC|")},
                                 &error),
                  2u);
        EXPECT_EQ(error.toStdString(), NoRoom.toStdString());
        EXPECT_TRUE(ReadOrMissing(path()) == ansi + "a|b|") << "the file changed";
        EXPECT_EQ(FolderEntryText(m_dir.path()), "syslog.txt");
        // What went into the copy, besides the two plain texts: never more than leaves the 1 %.
        const long long copied = g_written - 4;
        EXPECT_LE(copied, static_cast<long long>(row.free - g_diskBytes / 100))
            << "the copy took the room kept for others";
        if (row.copiesNothing) {
            EXPECT_EQ(copied, 0);
        }
        LogFileAppenderTesting::ForgetFailedConversions();
    }
}

// After a failed conversion the same file is not copied again at once: later texts that need the
// conversion fail with its reason, each counted, without another try, until a minute has passed
// or the file has been replaced or has shrunk. Texts appended meanwhile are no change that helps.
TEST_F(ConversionTest, FailedConversionIsNotTriedAgainUntilAMinuteOrAChange)
{
    struct Row
    {
        const char *name;
        std::function<void()> between;
        bool triedAgain;
        QByteArray before; // the file before the second batch, when it is not replaced
    };
    const QString rotated = path() + QStringLiteral(".1");
    const std::vector<Row> rows = {
        {"at once", [] {}, false, "old \xE9|a|"},
        {"after plain texts went in", [&] { EXPECT_EQ(AppendAllTexts(path(), {QStringLiteral("p|")}), 0u); }, false,
         "old \xE9|a|p|"},
        {"59 seconds on", [] { g_now += 59s; }, false, "old \xE9|a|"},
        {"a minute on", [] { g_now += 60s; }, true, "old \xE9|a|"},
        {"the file shrank", [&] { WriteAll(path(), "old|"); }, true, "old|"},
        {"the file was replaced",
         [&] {
             ASSERT_TRUE(QFile::rename(path(), rotated));
             WriteAll(path(), "new \xE9 file|");
         },
         true, "new \xE9 file|"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LogFileAppenderTesting::ForgetFailedConversions();
        QFile::remove(rotated);
        WriteAll(path(), "old \xE9|");
        // A disk of 16 bytes: the file and "a|" take 8, the copy would need 14.
        smallDisk(16);

        QString error;
        EXPECT_EQ(AppendAllTexts(path(), {QStringLiteral("a|"), QStringLiteral(u"\u00E9|")}, &error), 1u);
        EXPECT_EQ(error.toStdString(), NoRoom.toStdString());
        const int probes = g_probes;
        row.between();
        g_diskBytes = 1ull << 30;

        error.clear();
        const std::size_t failed = AppendAllTexts(
            path(), {QStringLiteral(u"\u00FC|"), QStringLiteral("z|"), QStringLiteral(u"\u00E4|")}, &error);
        if (row.triedAgain) {
            EXPECT_EQ(failed, 0u) << error.toStdString();
            EXPECT_GT(g_probes, probes);
            EXPECT_EQ(ReadOrMissing(path()),
                      LogFileEncoding::FromAnsi(row.before).toUtf8().prepend("\xEF\xBB\xBF") + "\xC3\xBC|z|\xC3\xA4|");
        } else {
            EXPECT_EQ(failed, 2u);
            EXPECT_EQ(error.toStdString(), NoRoom.toStdString());
            EXPECT_EQ(g_probes, probes) << "the conversion was tried again";
            EXPECT_EQ(ReadOrMissing(path()), row.before + "z|");
            // A single append as well.
            try {
                AppendAllText(path(), QStringLiteral(u"\u00E9"));
                ADD_FAILURE() << "converted";
            } catch (const InOutError &e) {
                EXPECT_EQ(e.message().toStdString(), NoRoom.toStdString());
            }
        }
    }
}

// Log rotation renames syslog.txt away while a conversion copies it (the rename comes as the copy
// begins): the copy is dropped, the renamed file keeps its content, and the texts go to the file
// now under the name by the usual rules, next to another writer's line already there.
TEST_F(ConversionTest, FileRenamedAwayDuringAConversionKeepsTheNewFile)
{
    const QString rotated = path() + QStringLiteral(".1");
    const QByteArray old = "old \xE9|";
    struct Row
    {
        const char *name;
        bool batch;
        std::optional<QByteArray> newFile; // made by another writer right after the rename
        QByteArray expected;
    };
    const Row rows[] = {
        {"batch, another writer's new file", true, QByteArray("other|"),
         "\xEF\xBB\xBF"
         "other|\xC3\xBC|z|"},
        {"batch, no new file yet", true, std::nullopt, "\xEF\xBB\xBF\xC3\xBC|z|"},
        {"single append, another writer's new file", false, QByteArray("other|"),
         "\xEF\xBB\xBF"
         "other|\xC3\xBC|"},
        {"single append, no new file yet", false, std::nullopt, "\xEF\xBB\xBF\xC3\xBC|"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QFile::remove(rotated);
        WriteAll(path(), old);
        g_beforeFirstWrite = [&] {
            ASSERT_TRUE(QFile::rename(path(), rotated));
            if (row.newFile) {
                WriteAll(path(), *row.newFile);
            }
        };
        if (row.batch) {
            QString error;
            EXPECT_EQ(AppendAllTexts(path(), {QStringLiteral(u"\u00FC|"), QStringLiteral("z|")}, &error), 0u)
                << error.toStdString();
        } else {
            EXPECT_NO_THROW(AppendAllText(path(), QStringLiteral(u"\u00FC|")));
        }
        EXPECT_FALSE(g_beforeFirstWrite) << "no conversion ran";
        EXPECT_EQ(ReadOrMissing(rotated), old);
        EXPECT_EQ(ReadOrMissing(path()), row.expected);
        EXPECT_EQ(FolderEntryText(m_dir.path()), "syslog.txt syslog.txt.1");
    }
}
