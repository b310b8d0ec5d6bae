// The settings rewrite killed at any moment: the file is the old or the new one, whole, and the
// temporary files that kills leave behind are cleared by the next rewrite, never one that a live
// writer still holds.
#include "platform/IniFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/Files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

using Norvale::Test::FolderEntries;
using Norvale::Test::ReadOrMissing;

namespace {

const QString S = QStringLiteral("Settings");

/// Two settings stores of different lengths, so that a cut or a mix of the two shows.
TMemIniFile storeFor(const QString &path, int which)
{
    TMemIniFile ini(path);
    ini.SetBytes(QByteArray());
    ini.WriteString(S, QStringLiteral("Save"), which ? QStringLiteral("ON") : QStringLiteral("OFF"));
    for (int i = 0; i < (which ? 300 : 120); ++i)
        ini.WriteString(S, QStringLiteral("Key%1").arg(i), QStringLiteral("value %1 of store %2").arg(i).arg(which));
    return ini;
}

} // namespace

TEST(IniFileKills, KilledRewritesLeaveTheOldOrTheNewFileAndNoLeftovers)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("settings.ini"));
    const QByteArray contents[2] = {storeFor(path, 0).FileBytes(), storeFor(path, 1).FileBytes()};
    storeFor(path, 0).UpdateFile();

    int leftoverKills = 0;
    constexpr int Kills = 40;
    for (int round = 0; round < Kills; ++round) {
        int started[2];
        ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Never outlives the test, should the kill below not come.
            ::alarm(10);
            const TMemIniFile stores[2] = {storeFor(path, 0), storeFor(path, 1)};
            (void)!::write(started[1], "s", 1);
            // As a window whose settings change again and again: each change is a rewrite.
            for (int i = 0;; ++i) {
                try {
                    stores[i % 2].UpdateFile();
                } catch (...) {
                    ::_exit(3);
                }
            }
        }
        ::close(started[1]);
        char byte = 0;
        ASSERT_EQ(::read(started[0], &byte, 1), 1);
        ::close(started[0]);
        // Spread over the first rewrites and over the ones after them.
        std::this_thread::sleep_for(std::chrono::microseconds((round * 1237) % 6000));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the rewriting child failed with " << WEXITSTATUS(status);

        const QByteArray now = ReadOrMissing(path);
        ASSERT_TRUE(now == contents[0] || now == contents[1])
            << "round " << round << ": " << now.size() << " bytes, neither store";
        QStringList others = FolderEntries(dir.path());
        others.removeOne(QStringLiteral("settings.ini"));
        // The kill may leave the one file it cut short; older ones are gone with the next rewrite.
        ASSERT_LE(others.size(), 1) << "round " << round << ": " << others.join(u' ').toStdString();
        leftoverKills += int(others.size());
    }
    std::printf("%d of %d kills left a temporary file behind\n", leftoverKills, Kills);

    storeFor(path, 1).UpdateFile();
    EXPECT_EQ(ReadOrMissing(path), contents[1]);
    EXPECT_EQ(FolderEntries(dir.path()), QStringList{QStringLiteral("settings.ini")});
}

TEST(IniFileKills, RewriteClearsOnlyItsOwnTemporaryFilesThatNoLiveWriterHolds)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("settings.ini"));
    const QStringList kept = {
        QStringLiteral(".settings.ini.tmp-Held01"), // a live copy is writing it
        QStringLiteral("settings.ini.backup"), // the user's
        QStringLiteral(".settings.ini.tmp-short"),  QStringLiteral(".settings.ini.tmp-toolong1"),
        QStringLiteral(".other.ini.tmp-Dead02"),
    };
    const QString dead = QStringLiteral(".settings.ini.tmp-Dead01");
    for (const QString &name : kept + QStringList{dead}) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("partial");
    }
    // The lock a live writer holds on its temporary file: another open file, as another process has.
    const int held = ::open(QFile::encodeName(dir.filePath(kept[0])).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    storeFor(path, 0).UpdateFile();
    ::close(held);

    EXPECT_EQ(ReadOrMissing(path), storeFor(path, 0).FileBytes());
    QStringList expected = kept + QStringList{QStringLiteral("settings.ini")};
    expected.sort();
    QStringList found = FolderEntries(dir.path());
    found.sort();
    EXPECT_EQ(found, expected);
}
