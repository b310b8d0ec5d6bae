#include "platform/Folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/Environment.h"
#include "tests/support/Files.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

using namespace Norvale::Folders;

using Norvale::Test::FolderEntries;
using Norvale::Test::ScopedEnvironment;
using Norvale::Test::WriteAll;

namespace {

void writeProcFile(const char *path, const std::string &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
        ::close(fd);
    }
}

/**
 * Runs body in a child process whose root folder is root, so that probes of "/" touch a folder of
 * this test's own: the real root is shared with every process on the machine, and a probe file
 * of another one there makes the probe fail. Returns body's result, or nothing when no root of
 * its own can be had here (neither root nor a user namespace to become root in).
 */
std::optional<int> inOwnRoot(const QString &root, const std::function<int()> &body)
{
    const QByteArray path = QFile::encodeName(root);
    const std::string uid = std::to_string(::geteuid());
    const std::string gid = std::to_string(::getegid());
    const pid_t child = ::fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        if (::chroot(path.constData()) != 0) {
            if (::unshare(CLONE_NEWUSER) != 0)
                ::_exit(77);
            writeProcFile("/proc/self/setgroups", "deny");
            writeProcFile("/proc/self/uid_map", "0 " + uid + " 1");
            writeProcFile("/proc/self/gid_map", "0 " + gid + " 1");
            if (::chroot(path.constData()) != 0)
                ::_exit(77);
        }
        if (::chdir("/") != 0)
            ::_exit(78);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 77)
        return std::nullopt;
    return WEXITSTATUS(status);
}

} // namespace

TEST(Folders, IsDirectoryWritableProbesAndCleansUp)
{
    QTemporaryDir dir;
    const QString d = dir.path();
    WriteAll(d + QStringLiteral("/plain"), "x");
    QDir().mkdir(d + QStringLiteral("/busy"));
    WriteAll(d + QStringLiteral("/busy/chk.tmp"), "x");

    const struct
    {
        QString folder;
        bool writable;
    } rows[] = {
        {d, true},
        {d + u'/', true},
        {d + QStringLiteral("/missing"), false},
        {d + QStringLiteral("/plain"), false},
        // An existing probe file is never touched and makes the test fail.
        {d + QStringLiteral("/busy"), false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(IsDirectoryWritable(row.folder), row.writable) << qPrintable(row.folder);
    EXPECT_EQ(FolderEntries(d), (QStringList{QStringLiteral("busy"), QStringLiteral("plain")}));
    EXPECT_EQ(FolderEntries(d + QStringLiteral("/busy")), QStringList{QStringLiteral("chk.tmp")});
    EXPECT_EQ(WithTrailingSlash(QString()), QStringLiteral("/"));
}

// The empty text probes the root folder, exactly like "/": a root of the test's own, writable and
// then holding a probe file.
TEST(Folders, IsDirectoryWritableProbesTheRootForTheEmptyText)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const auto probes = [] {
        return (IsDirectoryWritable(QString()) ? 1 : 0) | (IsDirectoryWritable(QStringLiteral("/")) ? 2 : 0);
    };
    const std::optional<int> writable = inOwnRoot(root.path(), probes);
    if (!writable)
        GTEST_SKIP() << "this process may not give a child a root folder of its own";
    EXPECT_EQ(*writable, 1 | 2);
    EXPECT_TRUE(FolderEntries(root.path()).isEmpty());

    WriteAll(root.filePath(QStringLiteral("chk.tmp")), "x");
    EXPECT_EQ(inOwnRoot(root.path(), probes), 0);
    EXPECT_EQ(FolderEntries(root.path()), QStringList{QStringLiteral("chk.tmp")});
    EXPECT_EQ(WithTrailingSlash(QStringLiteral("/a/")), QStringLiteral("/a/"));
}

TEST(Folders, SettingsBesideAWritableExecutable)
{
    QTemporaryDir exe, config;
    EXPECT_EQ(ChooseSettingsFolder(exe.path(), config.path(), QStringLiteral("KELMORA"), QStringLiteral("Norvale")),
              exe.path() + u'/');
    EXPECT_TRUE(FolderEntries(config.path()).isEmpty());
    EXPECT_TRUE(FolderEntries(exe.path()).isEmpty());
}

TEST(Folders, SettingsOfAProgramInTheSystemFoldersGoToThePerUserPlace)
{
    QTemporaryDir tmp;
    const QString config = tmp.filePath(QStringLiteral("config"));
    const QString perUser = config + QStringLiteral("/KELMORA/Norvale/");
    // A link that leads into /usr counts as /usr, wherever the link itself lies.
    const QString linkToUsrBin = tmp.filePath(QStringLiteral("bin-link"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/usr/bin"), linkToUsrBin));

    const struct
    {
        QString exeFolder;
        bool writable; // what the stand-in probe answers
        bool beside;
    } rows[] = {
        // Writable, as for root, and still never used nor probed.
        {QStringLiteral("/usr/bin"), true, false},
        {QStringLiteral("/usr/local/bin"), true, false},
        {QStringLiteral("/usr/lib/norvale"), true, false},
        {QStringLiteral("/usr"), true, false},
        {QStringLiteral("/bin"), true, false},
        {QStringLiteral("/sbin"), true, false},
        {QStringLiteral("/usr/bin/"), true, false},
        {QStringLiteral("//usr/./local/../bin"), true, false},
        {QStringLiteral("/opt/norvale/../../usr/bin"), true, false},
        {linkToUsrBin, true, false},
        // Anywhere else the folder beside the program serves when it takes a new file.
        {QStringLiteral("/opt/norvale"), true, true},
        {QStringLiteral("/opt/norvale"), false, false},
        {QStringLiteral("/home/dev/norvale/build/dev"), true, true},
        {QStringLiteral("/home/dev/norvale/build/dev"), false, false},
        {QStringLiteral("/usrlocal/bin"), true, true},
        {QStringLiteral("/binaries"), true, true},
        {QStringLiteral("/home/dev/usr/bin"), true, true},
        {QStringLiteral("/"), true, true},
    };
    for (const auto &row : rows) {
        QStringList probed;
        const auto probe = [&](const QString &folder) {
            probed.append(folder);
            return row.writable;
        };
        for (const FolderCreation creation : {FolderCreation::Create, FolderCreation::LookOnly}) {
            probed.clear();
            EXPECT_EQ(ChooseSettingsFolder(row.exeFolder, config, QStringLiteral("KELMORA"), QStringLiteral("Norvale"),
                                           creation, probe),
                      row.beside ? WithTrailingSlash(row.exeFolder) : perUser)
                << qPrintable(row.exeFolder);
            const bool system = !row.beside && row.writable;
            EXPECT_EQ(probed, system ? QStringList() : QStringList{row.exeFolder}) << qPrintable(row.exeFolder);
            EXPECT_EQ(IsSystemProgramFolder(row.exeFolder), system) << qPrintable(row.exeFolder);
        }
    }
}

TEST(Folders, SettingsUnderTheConfigFolderOtherwise)
{
    QTemporaryDir tmp;
    const QString exeGone = tmp.filePath(QStringLiteral("no-such-dir"));
    const QString base = tmp.filePath(QStringLiteral("config"));
    // A reader that never writes gets the same folder and creates nothing.
    EXPECT_EQ(ChooseSettingsFolder(exeGone, base, QStringLiteral("KELMORA"), QStringLiteral("Norvale"),
                                   FolderCreation::LookOnly),
              base + QStringLiteral("/KELMORA/Norvale/"));
    EXPECT_FALSE(QFileInfo::exists(base));
    // Both levels come into being, and the configuration folder itself on a fresh account.
    const QString chosen = ChooseSettingsFolder(exeGone, base, QStringLiteral("KELMORA"), QStringLiteral("Norvale"));
    EXPECT_EQ(chosen, base + QStringLiteral("/KELMORA/Norvale/"));
    EXPECT_TRUE(QFileInfo(chosen).isDir());
    // Again, with everything already there.
    EXPECT_EQ(ChooseSettingsFolder(exeGone, base + u'/', QStringLiteral("KELMORA"), QStringLiteral("Norvale")), chosen);

    // A creation that fails is not reported here; the first write of settings.ini reports it.
    const QString blocked = tmp.filePath(QStringLiteral("blocked"));
    WriteAll(blocked, "x");
    EXPECT_EQ(ChooseSettingsFolder(exeGone, blocked, QStringLiteral("KELMORA"), QStringLiteral("Norvale")),
              blocked + QStringLiteral("/KELMORA/Norvale/"));
}

TEST(Folders, ConfigAndDocumentsFollowTheXdgVariables)
{
    QTemporaryDir home;
    const QString config = home.filePath(QStringLiteral("xdg-config"));
    QDir().mkpath(config);
    {
        QFile dirs(config + QStringLiteral("/user-dirs.dirs"));
        ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
        dirs.write("XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
    }
    ScopedEnvironment h("HOME", home.path());
    {
        ScopedEnvironment x("XDG_CONFIG_HOME", config);
        EXPECT_EQ(ConfigHome(), config);
        EXPECT_EQ(DocumentsFolder(), home.path() + QStringLiteral("/Papers"));

        // The whole start-up choice, driven by the environment alone.
        const QString settings = ChooseSettingsFolder(home.filePath(QStringLiteral("ro")), ConfigHome(),
                                                      QStringLiteral("KELMORA"), QStringLiteral("Norvale"));
        EXPECT_EQ(settings, config + QStringLiteral("/KELMORA/Norvale/"));
        EXPECT_TRUE(QFileInfo(settings).isDir());
    }
    {
        ScopedEnvironment x("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(ConfigHome(), home.path() + QStringLiteral("/.config"));
        EXPECT_EQ(DocumentsFolder(), home.path() + QStringLiteral("/Documents"));
    }
    {
        // Relative values are to be ignored.
        ScopedEnvironment x("XDG_CONFIG_HOME", QStringLiteral("relative/config"));
        EXPECT_EQ(ConfigHome(), home.path() + QStringLiteral("/.config"));
    }
    {
        // A service's home may be the root folder.
        ScopedEnvironment rootHome("HOME", QStringLiteral("/"));
        ScopedEnvironment x("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(ConfigHome(), QStringLiteral("/.config"));
    }
}

TEST(Folders, SaveFolderKeepsAWritableStoredValue)
{
    QTemporaryDir stored, docs;
    EXPECT_EQ(ChooseSaveFolder(stored.path(), docs.path(), QStringLiteral("Norvale")), stored.path());
    EXPECT_EQ(ChooseSaveFolder(stored.path() + u'/', docs.path(), QStringLiteral("Norvale")), stored.path() + u'/');
    EXPECT_TRUE(FolderEntries(docs.path()).isEmpty());
}

// Nothing stored: the probe runs at the root (one of the test's own), and only its failure brings
// the default.
TEST(Folders, SaveFolderWithNothingStoredIsTheRootWhenItTakesAFile)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    ASSERT_TRUE(QDir(root.path()).mkdir(QStringLiteral("docs")));
    const auto chosen = [] {
        const QString folder = ChooseSaveFolder(QString(), QStringLiteral("/docs"), QStringLiteral("Norvale"));
        return folder.isEmpty() ? 1 : folder == QStringLiteral("/docs/Norvale") ? 2 : 3;
    };
    const std::optional<int> writable = inOwnRoot(root.path(), chosen);
    if (!writable)
        GTEST_SKIP() << "this process may not give a child a root folder of its own";
    EXPECT_EQ(*writable, 1) << "1: the root, 2: the documents folder, 3: another";
    EXPECT_EQ(FolderEntries(root.path()), QStringList{QStringLiteral("docs")});

    WriteAll(root.filePath(QStringLiteral("chk.tmp")), "x");
    EXPECT_EQ(inOwnRoot(root.path(), chosen), 2) << "1: the root, 2: the documents folder, 3: another";
    EXPECT_TRUE(QFileInfo(root.filePath(QStringLiteral("docs/Norvale"))).isDir());
}

TEST(Folders, SaveFolderFallsBackToDocuments)
{
    QTemporaryDir tmp;
    const QString docs = tmp.filePath(QStringLiteral("Documents"));
    const QString gone = tmp.filePath(QStringLiteral("gone"));
    // Missing documents folder: created along with the product folder.
    EXPECT_EQ(ChooseSaveFolder(gone, docs, QStringLiteral("Norvale")), docs + QStringLiteral("/Norvale"));
    EXPECT_TRUE(QFileInfo(docs + QStringLiteral("/Norvale")).isDir());
    // Already there: used as it is.
    WriteAll(docs + QStringLiteral("/Norvale/syslog.txt"), "x");
    EXPECT_EQ(ChooseSaveFolder(gone, docs + u'/', QStringLiteral("Norvale")), docs + QStringLiteral("/Norvale"));
    EXPECT_EQ(FolderEntries(docs + QStringLiteral("/Norvale")), QStringList{QStringLiteral("syslog.txt")});
}

TEST(Folders, SaveFolderThatCannotBeCreatedRaises)
{
    QTemporaryDir tmp;
    const QString file = tmp.filePath(QStringLiteral("file"));
    WriteAll(file, "x");
    const QString gone = tmp.filePath(QStringLiteral("gone"));
    const struct
    {
        QString documents;
        QString reason;
    } rows[] = {
        {file, QStringLiteral("Not a directory")},
        // The product name taken by a plain file.
        {tmp.path(), QStringLiteral("File exists")},
    };
    for (const auto &row : rows) {
        const QString product = row.documents == file ? QStringLiteral("Norvale") : QStringLiteral("file");
        try {
            ChooseSaveFolder(gone, row.documents, product);
            ADD_FAILURE() << qPrintable(row.documents);
        } catch (const Norvale::FolderCreateError &e) {
            EXPECT_EQ(e.message(),
                      QStringLiteral("Cannot create folder \"%1/%2\". %3").arg(row.documents, product, row.reason));
        }
    }
}

TEST(Folders, ExecutableFolderIsThatOfTheRunningProgram)
{
    const QString exe = ExecutableFile();
    EXPECT_EQ(exe, QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget());
    EXPECT_EQ(ExecutableFolder(), QFileInfo(exe).absolutePath());
}
