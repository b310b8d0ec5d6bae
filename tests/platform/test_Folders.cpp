#include "platform/Folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

// Readable failure output; internal, so other test files may have their own.
static void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

using namespace Norvale::Folders;

namespace {

// Sets an environment variable for the life of the object and restores it afterwards.
class EnvVar
{
public:
    EnvVar(const char *name, const std::optional<QString> &value)
        : m_name(name)
        , m_had(qEnvironmentVariableIsSet(name))
        , m_old(qgetenv(name))
    {
        if (value)
            qputenv(name, QFile::encodeName(*value));
        else
            qunsetenv(name);
    }
    ~EnvVar()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

void makeFile(const QString &path)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
}

QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden, QDir::Name);
}

} // namespace

TEST(Folders, IsDirectoryWritableProbesAndCleansUp)
{
    QTemporaryDir dir;
    const QString d = dir.path();
    makeFile(d + QStringLiteral("/plain"));
    QDir().mkdir(d + QStringLiteral("/busy"));
    makeFile(d + QStringLiteral("/busy/chk.tmp"));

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
    EXPECT_EQ(entries(d), (QStringList{QStringLiteral("busy"), QStringLiteral("plain")}));
    EXPECT_EQ(entries(d + QStringLiteral("/busy")), QStringList{QStringLiteral("chk.tmp")});
    // The empty text probes the root folder, exactly like "/".
    EXPECT_EQ(IsDirectoryWritable(QString()), IsDirectoryWritable(QStringLiteral("/")));
    EXPECT_EQ(WithTrailingSlash(QString()), QStringLiteral("/"));
    EXPECT_EQ(WithTrailingSlash(QStringLiteral("/a/")), QStringLiteral("/a/"));
}

TEST(Folders, SettingsBesideAWritableExecutable)
{
    QTemporaryDir exe, config;
    EXPECT_EQ(ChooseSettingsFolder(exe.path(), config.path(), QStringLiteral("KELMORA"), QStringLiteral("Norvale")),
              exe.path() + u'/');
    EXPECT_TRUE(entries(config.path()).isEmpty());
    EXPECT_TRUE(entries(exe.path()).isEmpty());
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
    makeFile(blocked);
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
    EnvVar h("HOME", home.path());
    {
        EnvVar x("XDG_CONFIG_HOME", config);
        EXPECT_EQ(ConfigHome(), config);
        EXPECT_EQ(DocumentsFolder(), home.path() + QStringLiteral("/Papers"));

        // The whole start-up choice, driven by the environment alone.
        const QString settings = ChooseSettingsFolder(home.filePath(QStringLiteral("ro")), ConfigHome(),
                                                      QStringLiteral("KELMORA"), QStringLiteral("Norvale"));
        EXPECT_EQ(settings, config + QStringLiteral("/KELMORA/Norvale/"));
        EXPECT_TRUE(QFileInfo(settings).isDir());
    }
    {
        EnvVar x("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(ConfigHome(), home.path() + QStringLiteral("/.config"));
        EXPECT_EQ(DocumentsFolder(), home.path() + QStringLiteral("/Documents"));
    }
    {
        // Relative values are to be ignored.
        EnvVar x("XDG_CONFIG_HOME", QStringLiteral("relative/config"));
        EXPECT_EQ(ConfigHome(), home.path() + QStringLiteral("/.config"));
    }
    {
        // A service's home may be the root folder.
        EnvVar rootHome("HOME", QStringLiteral("/"));
        EnvVar x("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(ConfigHome(), QStringLiteral("/.config"));
    }
}

TEST(Folders, SaveFolderKeepsAWritableStoredValue)
{
    QTemporaryDir stored, docs;
    EXPECT_EQ(ChooseSaveFolder(stored.path(), docs.path(), QStringLiteral("Norvale")), stored.path());
    EXPECT_EQ(ChooseSaveFolder(stored.path() + u'/', docs.path(), QStringLiteral("Norvale")), stored.path() + u'/');
    EXPECT_TRUE(entries(docs.path()).isEmpty());
    // Nothing stored: the probe runs at the root, and only its failure brings the default.
    const QString expected = IsDirectoryWritable(QStringLiteral("/")) ? QString() : docs.path() + QStringLiteral("/Norvale");
    EXPECT_EQ(ChooseSaveFolder(QString(), docs.path(), QStringLiteral("Norvale")), expected);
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
    makeFile(docs + QStringLiteral("/Norvale/syslog.txt"));
    EXPECT_EQ(ChooseSaveFolder(gone, docs + u'/', QStringLiteral("Norvale")), docs + QStringLiteral("/Norvale"));
    EXPECT_EQ(entries(docs + QStringLiteral("/Norvale")), QStringList{QStringLiteral("syslog.txt")});
}

TEST(Folders, SaveFolderThatCannotBeCreatedRaises)
{
    QTemporaryDir tmp;
    const QString file = tmp.filePath(QStringLiteral("file"));
    makeFile(file);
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
            EXPECT_EQ(e.message(), QStringLiteral("Cannot create folder \"%1/%2\". %3").arg(row.documents, product, row.reason));
        }
    }
}

TEST(Folders, ExecutableFolderIsThatOfTheRunningProgram)
{
    const QString exe = ExecutableFile();
    EXPECT_EQ(exe, QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget());
    EXPECT_EQ(ExecutableFolder(), QFileInfo(exe).absolutePath());
}
