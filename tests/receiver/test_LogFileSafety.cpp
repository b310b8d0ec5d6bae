// syslog.txt as a way to write elsewhere: symbolic links, FIFOs and devices under its name, and
// another user's files beside it or where a link leads; and the group of a file converted by
// another user of a shared folder.
#include "receiver/LogFileAppender.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/Files.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Norvale;

using Norvale::Test::FolderEntryText;
using Norvale::Test::ReadOrMissing;
using Norvale::Test::WriteAll;

namespace {

constexpr uid_t Nobody = 65534;
constexpr uid_t OtherUser = 65533;

QByteArray Name(const QString &path)
{
    return QFile::encodeName(path);
}

/**
 * Runs body in a child process as uid (with gid and the supplementary groups) and returns its
 * exit status; 77 when the child could not become that user.
 */
int RunAs(uid_t uid, gid_t gid, const std::vector<gid_t> &groups, const std::function<int()> &body)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0
            || ::setresuid(uid, uid, uid) != 0)
            ::_exit(77);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

class LogFileSafety : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        ASSERT_TRUE(QDir().mkpath(saveFolder()));
        ASSERT_TRUE(QDir().mkpath(elsewhere()));
    }

    QString saveFolder() const { return m_root.filePath(QStringLiteral("save")); }
    QString elsewhere() const { return m_root.filePath(QStringLiteral("elsewhere")); }
    QString syslogTxt() const { return SyslogFilePath(saveFolder()); }

    static bool root() { return ::geteuid() == 0; }

    /// syslog.txt as a link to target that belongs to nobody: made by that user itself where the
    /// machine lets a child become it, else made and handed over.
    void plantNobodysLinkTo(const QString &target)
    {
        const int made = RunAs(Nobody, Nobody, {}, [&] {
            return ::symlink(Name(target).constData(), Name(syslogTxt()).constData()) == 0 ? 0 : 1;
        });
        if (made != 0) {
            ASSERT_EQ(made, 77);
            ASSERT_EQ(::symlink(Name(target).constData(), Name(syslogTxt()).constData()), 0);
            ASSERT_EQ(::lchown(Name(syslogTxt()).constData(), Nobody, Nobody), 0);
        }
        struct stat link = {};
        ASSERT_EQ(::lstat(Name(syslogTxt()).constData(), &link), 0);
        ASSERT_EQ(link.st_uid, Nobody);
    }

    QTemporaryDir m_root;
};

const QString ForeignLink = QStringLiteral("syslog.txt is a symbolic link owned by another user");
const QString MissingTarget = QStringLiteral("syslog.txt is a symbolic link to a missing file");
const QString NotRegular = QStringLiteral("syslog.txt is not a regular file");

} // namespace

// What may stand under the name syslog.txt, and what a batch of a plain and a converting text
// does with it: saved where a followed link leads, or failed, both texts counted, with a reason
// that says why, and nothing written or created anywhere.
TEST_F(LogFileSafety, WhatStandsUnderTheNameDecidesWhetherAndWhereTheTextsGo)
{
    const QString target = m_root.filePath(QStringLiteral("elsewhere/target.txt"));
    struct Row
    {
        const char *name;
        bool needsRoot;
        std::function<void()> make; // puts the thing at syslogTxt(); target holds "old|" when it should exist
        QString error; // empty: saved into target
    };
    const auto link = [&](const QString &to, uid_t owner) {
        ASSERT_EQ(::symlink(Name(to).constData(), Name(syslogTxt()).constData()), 0);
        if (owner != ::geteuid()) {
            ASSERT_EQ(::lchown(Name(syslogTxt()).constData(), owner, owner), 0);
        }
    };
    const auto file = [&] { WriteAll(target, "old|"); };
    bool unavailable = false;
    const std::vector<Row> rows = {
        {"our link to a file",
         false,
         [&] {
             file();
             link(target, ::geteuid());
         },
         {}},
        {"our relative link to a file",
         false,
         [&] {
             file();
             link(QStringLiteral("../elsewhere/target.txt"), ::geteuid());
         },
         {}},
        {"our link to a link of ours to a file",
         false,
         [&] {
             file();
             const QString middle = elsewhere() + QStringLiteral("/middle");
             ASSERT_EQ(::symlink("target.txt", Name(middle).constData()), 0);
             link(middle, ::geteuid());
         },
         {}},
        {"our link to nothing", false, [&] { link(target, ::geteuid()); }, MissingTarget},
        {"our link into a missing folder", false, [&] { link(target + QStringLiteral(".d/x"), ::geteuid()); },
         MissingTarget},
        {"our link to a device", false,
         [&] {
             // As root, a device of the test's own: code that wrongly followed the link with a
             // conversion would rename its copy over the device. Other users cannot rename in /dev.
             if (root()) {
                 unavailable = ::mknod(Name(target).constData(), S_IFCHR | 0666, makedev(1, 3)) != 0;
                 link(target, ::geteuid());
             } else {
                 link(QStringLiteral("/dev/null"), ::geteuid());
             }
         },
         NotRegular},
        {"our link to a FIFO", false,
         [&] {
             ASSERT_EQ(::mkfifo(Name(target).constData(), 0600), 0);
             link(target, ::geteuid());
         },
         NotRegular},
        {"our link to a folder", false,
         [&] {
             ASSERT_TRUE(QDir().mkdir(target));
             link(target, ::geteuid());
         },
         NotRegular},
        {"our link to a link of ours to a folder", false,
         [&] {
             ASSERT_TRUE(QDir().mkdir(target));
             const QString middle = elsewhere() + QStringLiteral("/middle");
             ASSERT_EQ(::symlink("target.txt", Name(middle).constData()), 0);
             link(middle, ::geteuid());
         },
         NotRegular},
        {"a FIFO", false, [&] { ASSERT_EQ(::mkfifo(Name(syslogTxt()).constData(), 0600), 0); }, NotRegular},
        {"a socket", false,
         [&] {
             sockaddr_un address = {};
             address.sun_family = AF_UNIX;
             const QByteArray name = Name(syslogTxt());
             ASSERT_LT(size_t(name.size()), sizeof address.sun_path);
             std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
             const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
             ASSERT_GE(socket, 0);
             EXPECT_EQ(::bind(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
             ::close(socket);
         },
         NotRegular},
        {"a device", true,
         [&] {
             // Containers may withhold the right to make device nodes even from root.
             unavailable = ::mknod(Name(syslogTxt()).constData(), S_IFCHR | 0666, makedev(1, 3)) != 0;
         },
         NotRegular},
        {"another user's link to a file", true,
         [&] {
             file();
             link(target, Nobody);
         },
         ForeignLink},
        {"another user's link to nothing", true, [&] { link(target, Nobody); }, ForeignLink},
        {"our link to another user's link", true,
         [&] {
             file();
             const QString middle = elsewhere() + QStringLiteral("/middle");
             ASSERT_EQ(::symlink("target.txt", Name(middle).constData()), 0);
             ASSERT_EQ(::lchown(Name(middle).constData(), Nobody, Nobody), 0);
             link(middle, ::geteuid());
         },
         ForeignLink},
        // Not even the folder's owner's: for a receiver run as root, that owner is exactly who could
        // lead it to a file of root's.
        {"the folder owner's link to a file", true,
         [&] {
             file();
             ASSERT_EQ(::chown(Name(saveFolder()).constData(), Nobody, Nobody), 0);
             link(target, Nobody);
         },
         ForeignLink},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && !root()) {
            std::printf("[  SKIPPED ] \"%s\" needs root to make it\n", row.name);
            continue;
        }
        QFile::remove(syslogTxt());
        QFile::remove(target);
        QDir().rmdir(target);
        QFile::remove(elsewhere() + QStringLiteral("/middle"));
        ASSERT_EQ(::chown(Name(saveFolder()).constData(), ::geteuid(), ::getegid()), 0);
        unavailable = false;
        row.make();
        if (unavailable) {
            std::printf("[  SKIPPED ] \"%s\" cannot be made here\n", row.name);
            continue;
        }
        const bool targetExisted = QFileInfo(target).isFile();
        const std::string elsewhereBefore = FolderEntryText(elsewhere());

        QString error;
        const std::size_t failed =
            AppendAllTexts(syslogTxt(), {QStringLiteral("a|"), QStringLiteral(u"\u00E9|")}, &error);
        if (row.error.isEmpty()) {
            EXPECT_EQ(failed, 0u) << error.toStdString();
            EXPECT_EQ(ReadOrMissing(target),
                      QByteArray("\xEF\xBB\xBF"
                                 "old|a|\xC3\xA9|"));
        } else {
            EXPECT_EQ(failed, 2u);
            EXPECT_EQ(error.toStdString(), row.error.toStdString());
            // One message alone fails the same way.
            try {
                AppendAllText(syslogTxt(), QStringLiteral("b|"));
                ADD_FAILURE() << "saved";
            } catch (const InOutError &e) {
                EXPECT_EQ(e.message().toStdString(), row.error.toStdString());
            }
            if (targetExisted) {
                EXPECT_EQ(ReadOrMissing(target), QByteArray("old|"));
            }
            EXPECT_EQ(QFileInfo(target).isFile(), targetExisted) << "the link's target was created";
        }
        // Nothing else was made or left in either folder.
        EXPECT_EQ(FolderEntryText(saveFolder()), "syslog.txt");
        EXPECT_EQ(FolderEntryText(elsewhere()), elsewhereBefore);
    }
}

// What a link leads to is looked at, not opened, until it is known to be a regular file: a FIFO,
// a device or a folder there is refused without an open that the other end could notice (the
// kernel reports every open to a watch on it). The regular file shows that the watch sees opens.
TEST_F(LogFileSafety, WhatALinkLeadsToIsNotOpenedUnlessItIsARegularFile)
{
    const QString target = elsewhere() + QStringLiteral("/target");
    struct Row
    {
        const char *name;
        std::function<bool()> make; // false: cannot be made here
        bool regular;
    };
    const Row rows[] = {
        {"a FIFO", [&] { return ::mkfifo(Name(target).constData(), 0600) == 0; }, false},
        // Containers may withhold the right to make device nodes even from root.
        {"a device", [&] { return ::mknod(Name(target).constData(), S_IFCHR | 0666, makedev(1, 3)) == 0; }, false},
        {"a folder", [&] { return QDir().mkdir(target); }, false},
        {"a regular file",
         [&] {
             WriteAll(target, "old|");
             return true;
         },
         true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QFile::remove(syslogTxt());
        QFile::remove(target);
        QDir().rmdir(target);
        if (!row.make()) {
            std::printf("[  SKIPPED ] \"%s\" cannot be made here\n", row.name);
            continue;
        }
        ASSERT_EQ(::symlink(Name(target).constData(), Name(syslogTxt()).constData()), 0);
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, Name(target).constData(), IN_OPEN), 0);

        QString error;
        const std::size_t failed = AppendAllTexts(syslogTxt(), {QStringLiteral("a|"), QStringLiteral("b|")}, &error);
        alignas(inotify_event) char events[4096];
        const ssize_t got = ::read(watch, events, sizeof events);
        ::close(watch);
        if (row.regular) {
            EXPECT_EQ(failed, 0u) << error.toStdString();
            EXPECT_GT(got, 0) << "the watch saw no open of the file";
        } else {
            EXPECT_EQ(failed, 2u);
            EXPECT_EQ(error.toStdString(), NotRegular.toStdString());
            EXPECT_LT(got, 0) << "it was opened";
        }
    }
}

// A receiver run as root, whose save folder another user may write: that user's link to a root
// file in another folder converts nothing there and clears nothing there, not even a leftover
// temporary file of that file which root's own conversion would have cleared.
TEST_F(LogFileSafety, AnotherUsersLinkLeadsTheRootReceiverNowhere)
{
    if (!root())
        GTEST_SKIP() << "needs root: the link must belong to another user";
    const QString secret = elsewhere() + QStringLiteral("/secret.txt");
    const QString leftover = elsewhere() + QStringLiteral("/.secret.txt.tmp-Dead01");
    WriteAll(secret, "root only \xE9|");
    WriteAll(leftover, "partial");
    // Not sticky: there the kernel would refuse the link itself, where protected_symlinks is on.
    ASSERT_EQ(::chmod(Name(saveFolder()).constData(), 0777), 0);
    ASSERT_EQ(::chmod(Name(m_root.path()).constData(), 0755), 0);
    plantNobodysLinkTo(secret);
    if (HasFatalFailure())
        return;

    QString error;
    EXPECT_EQ(AppendAllTexts(syslogTxt(), {QStringLiteral(u"caf\u00E9|"), QStringLiteral("plain|")}, &error), 2u);
    EXPECT_EQ(error.toStdString(), ForeignLink.toStdString());
    RemoveStaleConversionFiles(syslogTxt());

    EXPECT_EQ(ReadOrMissing(secret), QByteArray("root only \xE9|"));
    EXPECT_EQ(ReadOrMissing(leftover), QByteArray("partial")) << "a root file where the link leads was removed";
    EXPECT_EQ(FolderEntryText(elsewhere()), ".secret.txt.tmp-Dead01 secret.txt");
}

// A receiver run as root that saves into a folder of another user's: that user, the folder's
// owner, plants a link to a file only root may write. Batches of a plain and a converting message
// and single messages all fail as another user's link; the file keeps its bytes and its mode, and
// nothing is made or cleared beside it.
TEST_F(LogFileSafety, TheSaveFoldersOwnerCannotLeadTheRootReceiverToARootFile)
{
    if (!root())
        GTEST_SKIP() << "needs root: the receiver must be root and the folder another user's";
    const QString secret = elsewhere() + QStringLiteral("/secret.txt");
    const QString leftover = elsewhere() + QStringLiteral("/.secret.txt.tmp-Dead01");
    WriteAll(secret, "root only|");
    WriteAll(leftover, "partial");
    ASSERT_EQ(::chmod(Name(secret).constData(), 0600), 0);
    ASSERT_EQ(::chmod(Name(m_root.path()).constData(), 0755), 0);
    ASSERT_EQ(::chown(Name(saveFolder()).constData(), Nobody, Nobody), 0);
    ASSERT_EQ(::chmod(Name(saveFolder()).constData(), 0755), 0);
    plantNobodysLinkTo(secret);
    if (HasFatalFailure())
        return;

    QString error;
    EXPECT_EQ(AppendAllTexts(syslogTxt(), {QStringLiteral("plain|"), QStringLiteral(u"caf\u00E9|")}, &error), 2u);
    EXPECT_EQ(error.toStdString(), ForeignLink.toStdString());
    EXPECT_EQ(AppendAllTexts(syslogTxt(), {QStringLiteral("plain again|")}, &error), 1u);
    for (const QString &text : {QStringLiteral("one|"), QStringLiteral(u"\u00E9|")}) {
        try {
            AppendAllText(syslogTxt(), text);
            ADD_FAILURE() << "saved through the link";
        } catch (const InOutError &e) {
            EXPECT_EQ(e.message().toStdString(), ForeignLink.toStdString());
        }
    }
    RemoveStaleConversionFiles(syslogTxt());

    EXPECT_EQ(ReadOrMissing(secret), QByteArray("root only|"));
    struct stat st = {};
    ASSERT_EQ(::stat(Name(secret).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(FolderEntryText(elsewhere()), ".secret.txt.tmp-Dead01 secret.txt");
    EXPECT_EQ(FolderEntryText(saveFolder()), "syslog.txt");
}

// The rule from the side of a receiver run as an ordinary user in a folder of its own: a link of
// its own or of root's is followed, one that the folder's owner did not make is not (here the
// folder belongs to the receiver's user; the link to a third user).
TEST_F(LogFileSafety, AnOrdinaryReceiverFollowsItsOwnAndRootsLinksOnly)
{
    if (!root())
        GTEST_SKIP() << "needs root to make links of three users";
    const QString target = elsewhere() + QStringLiteral("/target.txt");
    ASSERT_EQ(::chmod(Name(m_root.path()).constData(), 0755), 0);
    ASSERT_EQ(::chown(Name(saveFolder()).constData(), Nobody, Nobody), 0);
    ASSERT_EQ(::chown(Name(elsewhere()).constData(), Nobody, Nobody), 0);
    struct Row
    {
        const char *name;
        uid_t linkOwner;
        bool saved;
    };
    const Row rows[] = {
        {"root's link", 0, true},
        {"its own link", Nobody, true},
        {"a third user's link", OtherUser, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QFile::remove(syslogTxt());
        WriteAll(target, "old|");
        ASSERT_EQ(::chown(Name(target).constData(), Nobody, Nobody), 0);
        ASSERT_EQ(::symlink(Name(target).constData(), Name(syslogTxt()).constData()), 0);
        ASSERT_EQ(::lchown(Name(syslogTxt()).constData(), row.linkOwner, row.linkOwner), 0);
        // 0: saved; 1: refused as another user's link; 2: failed otherwise.
        const int result = RunAs(Nobody, Nobody, {}, [&] {
            QString error;
            const std::size_t failed =
                AppendAllTexts(syslogTxt(), {QStringLiteral("a|"), QStringLiteral(u"\u00E9|")}, &error);
            if (failed == 0)
                return 0;
            return failed == 2 && error == ForeignLink ? 1 : 2;
        });
        if (result == 77)
            GTEST_SKIP() << "this machine does not let a child process become user " << Nobody;
        EXPECT_EQ(result, row.saved ? 0 : 1);
        EXPECT_EQ(ReadOrMissing(target),
                  row.saved ? QByteArray("\xEF\xBB\xBF"
                                         "old|a|\xC3\xA9|")
                            : QByteArray("old|"));
        EXPECT_EQ(FolderEntryText(saveFolder()), "syslog.txt");
        EXPECT_EQ(FolderEntryText(elsewhere()), "target.txt");
    }
}

// A conversion clears only this user's leftovers beside the file; another user's file of such a
// name stays, and so does anything that is no regular file.
TEST_F(LogFileSafety, ConversionClearsOnlyItsOwnUsersLeftovers)
{
    const QString own = saveFolder() + QStringLiteral("/.syslog.txt.tmp-Dead01");
    const QString others = saveFolder() + QStringLiteral("/.syslog.txt.tmp-Other1");
    const QString fifo = saveFolder() + QStringLiteral("/.syslog.txt.tmp-Fifo01");
    WriteAll(own, "partial");
    WriteAll(others, "partial");
    ASSERT_EQ(::mkfifo(Name(fifo).constData(), 0600), 0);
    const bool otherOwner = root() && ::chown(Name(others).constData(), Nobody, Nobody) == 0;
    WriteAll(syslogTxt(), "old|");

    AppendAllText(syslogTxt(), QStringLiteral(u"\u00E9|"));

    EXPECT_EQ(ReadOrMissing(syslogTxt()),
              QByteArray("\xEF\xBB\xBF"
                         "old|\xC3\xA9|"));
    EXPECT_FALSE(QFileInfo::exists(own));
    EXPECT_TRUE(QFileInfo::exists(fifo));
    if (otherOwner) {
        EXPECT_TRUE(QFileInfo::exists(others)) << "another user's file was removed";
    } else {
        std::printf("[  SKIPPED ] another user's leftover needs root to make\n");
    }
}

// A shared folder: the file belongs to one user and a group that a second user is in as well.
// A conversion by the second user cannot keep the owner, but keeps the group and the mode, so
// the first user can go on saving.
TEST_F(LogFileSafety, ConversionByAnotherUserOfASharedFolderKeepsTheGroup)
{
    if (!root())
        GTEST_SKIP() << "needs root to run the two users";
    constexpr gid_t Shared = 4242;
    ASSERT_EQ(::chmod(Name(m_root.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(Name(saveFolder()).constData(), 0777), 0);
    WriteAll(syslogTxt(), "first|");
    ASSERT_EQ(::chown(Name(syslogTxt()).constData(), OtherUser, Shared), 0);
    ASSERT_EQ(::chmod(Name(syslogTxt()).constData(), 0660), 0);

    const auto append = [&](const QString &text) {
        return [this, text] {
            try {
                AppendAllText(syslogTxt(), text);
                return 0;
            } catch (const InOutError &) {
                return 1;
            }
        };
    };
    const int second = RunAs(Nobody, Nobody, {Shared}, append(QStringLiteral(u"second \u00E9|")));
    if (second == 77)
        GTEST_SKIP() << "this machine does not let a child process become user " << Nobody;
    ASSERT_EQ(second, 0) << "the second user could not convert the file";
    struct stat st = {};
    ASSERT_EQ(::stat(Name(syslogTxt()).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, Nobody); // only root could have kept the owner
    EXPECT_EQ(st.st_gid, Shared);
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    EXPECT_EQ(RunAs(OtherUser, OtherUser, {Shared}, append(QStringLiteral("first again|"))), 0)
        << "the first user can no longer save";
    EXPECT_EQ(ReadOrMissing(syslogTxt()),
              QByteArray("\xEF\xBB\xBF"
                         "first|second \xC3\xA9|first again|"));
}
