#include "receiver/HeadlessSettings.h"

#include "platform/Folders.h"
#include "platform/IniFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/Environment.h"
#include "tests/support/Files.h"

#include <sys/stat.h>
#include <utime.h>

using Norvale::HeadlessSettings;

namespace {

/// A temporary tree with an executable folder, a configuration base (also $XDG_CONFIG_HOME for
/// the life of the fixture) and a documents folder that does not exist yet.
class HeadlessSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir().mkpath(exeFolder()));
        m_environment.set("XDG_CONFIG_HOME", QFile::encodeName(root.filePath(QStringLiteral("config"))));
        places.ExeFolder = exeFolder();
        places.ConfigHome = Norvale::Folders::ConfigHome();
        places.DocumentsFolder = root.filePath(QStringLiteral("docs"));
        places.Company = QStringLiteral("KELMORA");
        places.Product = QStringLiteral("Norvale");
    }
    QString exeFolder() const { return root.filePath(QStringLiteral("bin")); }
    QString userFolder() const { return root.filePath(QStringLiteral("config/KELMORA/Norvale")); }

    /// A probe file that is already there makes the writability test fail, even for root.
    void makeUnwritable(const QString &folder)
    {
        QFile probe(folder + QStringLiteral("/chk.tmp"));
        ASSERT_TRUE(probe.open(QIODevice::WriteOnly));
    }

    void writeSettings(const QByteArray &body)
    {
        Norvale::Test::WriteAll(exeFolder() + QStringLiteral("/settings.ini"),
                                QByteArray("\xEF\xBB\xBF[Settings]\r\n") + body);
    }

    QTemporaryDir root;
    Norvale::HeadlessPlaces places;

private:
    Norvale::Test::ScopedEnvironment m_environment;
};

} // namespace

TEST_F(HeadlessSettingsTest, StoredValuesAsTheWindowReadsThem)
{
    struct Row
    {
        const char *body; // lines after [Settings]
        int port;
        bool save;
        bool timestamp;
        bool hostname;
    };
    const Row rows[] = {
        {"", 514, false, true, true},
        {"Port=5514\r\n", 5514, false, true, true},
        {"Port=70000\r\n", 65535, false, true, true},
        {"Port=0\r\n", 1, false, true, true},
        {"Port=-3\r\n", 1, false, true, true},
        {"Port=x514\r\n", 514, false, true, true},
        {"Port=0x1F90\r\n", 8080, false, true, true},
        {"Port=$15B2\r\n", 5554, false, true, true},
        {"Save=on\r\nTimestamp=off\r\nHostname=Off\r\n", 514, false, true, true},
        {"Save=ON\r\nTimestamp=OFF\r\nHostname=OFF\r\n", 514, true, false, false},
        {"Save=OFF\r\nTimestamp=ON\r\nHostname=OFF\r\n", 514, false, true, false},
        // Display options shape only the window's pane.
        {"Display=OFF\r\nDisplay Lines=0\r\n", 514, false, true, true},
    };
    // A save folder of the test's own: with none stored, saving probes the root folder, which
    // concurrent test processes share.
    const QByteArray saveFolder = "Save Folder=" + QFile::encodeName(root.path()) + "\r\n";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.body);
        writeSettings(row.body + saveFolder);
        const HeadlessSettings s = Norvale::ReadHeadlessSettings(places);
        EXPECT_TRUE(s.SettingsFound);
        EXPECT_EQ(s.SettingsFile, exeFolder() + QStringLiteral("/settings.ini"));
        EXPECT_EQ(s.Port, row.port);
        EXPECT_EQ(s.Save, row.save);
        EXPECT_EQ(s.Timestamp, row.timestamp);
        EXPECT_EQ(s.Hostname, row.hostname);
    }

    // Section and key names match without regard to case, blanks around "=" are dropped, and
    // the file may lack the byte-order mark.
    Norvale::Test::WriteAll(
        exeFolder() + QStringLiteral("/settings.ini"),
        "; comment\n[settings]\nPORT = 6001\nsave=ON\nsave folder = " + QFile::encodeName(root.path()) + "\n");
    const HeadlessSettings s = Norvale::ReadHeadlessSettings(places);
    EXPECT_EQ(s.Port, 6001);
    EXPECT_TRUE(s.Save);
    EXPECT_EQ(s.SaveFolder, root.path());
}

TEST_F(HeadlessSettingsTest, MissingFileMeansDefaultsAndCreatesNothing)
{
    const HeadlessSettings s = Norvale::ReadHeadlessSettings(places);
    EXPECT_FALSE(s.SettingsFound);
    EXPECT_EQ(s.SettingsFile, exeFolder() + QStringLiteral("/settings.ini"));
    EXPECT_EQ(s.Port, 514);
    EXPECT_FALSE(s.Save);
    EXPECT_TRUE(s.Timestamp);
    EXPECT_TRUE(s.Hostname);
    EXPECT_TRUE(QDir(exeFolder()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    EXPECT_FALSE(QFileInfo::exists(places.DocumentsFolder));
    EXPECT_NE(Norvale::DescribeHeadlessSettings(s).indexOf(QStringLiteral("defaults apply; not saving")), -1)
        << Norvale::DescribeHeadlessSettings(s).toStdString();

    // The same with the executable's folder closed: the per-user folders are not made either.
    makeUnwritable(exeFolder());
    const HeadlessSettings user = Norvale::ReadHeadlessSettings(places);
    EXPECT_FALSE(user.SettingsFound);
    EXPECT_EQ(user.SettingsFile, userFolder() + QStringLiteral("/settings.ini"));
    EXPECT_FALSE(QFileInfo::exists(root.filePath(QStringLiteral("config"))));
}

TEST_F(HeadlessSettingsTest, PerUserFolderWhenTheExecutablesFolderIsClosed)
{
    // Both files exist; only the one the rule picks counts.
    writeSettings("Port=1111\r\n");
    ASSERT_TRUE(QDir().mkpath(userFolder()));
    Norvale::Test::WriteAll(userFolder() + QStringLiteral("/settings.ini"),
                            "[Settings]\r\nPort=2222\r\nHostname=OFF\r\n");

    EXPECT_EQ(Norvale::ReadHeadlessSettings(places).SettingsFile, exeFolder() + QStringLiteral("/settings.ini"));
    EXPECT_EQ(Norvale::ReadHeadlessSettings(places).Port, 1111);

    makeUnwritable(exeFolder());
    const HeadlessSettings s = Norvale::ReadHeadlessSettings(places);
    EXPECT_TRUE(s.SettingsFound);
    EXPECT_EQ(s.SettingsFile, userFolder() + QStringLiteral("/settings.ini"));
    EXPECT_EQ(s.Port, 2222);
    EXPECT_FALSE(s.Hostname);
}

TEST_F(HeadlessSettingsTest, ReadingLeavesTheFileAsItWas)
{
    // Content the window would rewrite at its start (a lower-case "on", an out-of-range port,
    // hexadecimal, comments, an unknown key): the receiver must leave it byte for byte.
    const QByteArray bytes = "; mine\n[Settings]\nPort = 0x10000\nSave=ON\nSave Folder="
        + QFile::encodeName(root.path()) + "\nDisplay=on\n[Other]\nKey=1\n";
    const QString file = exeFolder() + QStringLiteral("/settings.ini");
    Norvale::Test::WriteAll(file, bytes);
    const utimbuf past{1000000000, 1000000000};
    ASSERT_EQ(::utime(QFile::encodeName(file).constData(), &past), 0);

    const HeadlessSettings s = Norvale::ReadHeadlessSettings(places);
    EXPECT_EQ(s.Port, 65535);

    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), bytes);
    struct stat st
    { };
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mtime, past.modtime);
    EXPECT_EQ(QDir(exeFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("settings.ini")});
}

TEST_F(HeadlessSettingsTest, SaveFolderFollowsTheWindowsRuleOnlyWhenSaving)
{
    const QString stored = root.filePath(QStringLiteral("logs"));
    ASSERT_TRUE(QDir().mkdir(stored));
    const QString defaultFolder = places.DocumentsFolder + QStringLiteral("/Norvale");

    // A writable stored folder is used as stored, without a "/" added.
    writeSettings("Save=ON\r\nSave Folder=" + QFile::encodeName(stored) + "\r\n");
    HeadlessSettings s = Norvale::ReadHeadlessSettings(places);
    EXPECT_EQ(s.SaveFolder, stored);
    EXPECT_FALSE(QFileInfo::exists(defaultFolder));
    EXPECT_NE(Norvale::DescribeHeadlessSettings(s).indexOf(
                  QStringLiteral("saving messages to \"%1/syslog.txt\"").arg(stored)),
              -1)
        << Norvale::DescribeHeadlessSettings(s).toStdString();

    // Not saving: a stored folder that is gone leaves the default folder uncreated.
    const QByteArray gone = QFile::encodeName(root.filePath(QStringLiteral("gone")));
    writeSettings("Save=OFF\r\nSave Folder=" + gone + "\r\n");
    s = Norvale::ReadHeadlessSettings(places);
    EXPECT_TRUE(s.SaveFolder.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(defaultFolder));

    // Saving: the default folder is made (the documents folder with it, on a fresh account).
    writeSettings("Save=ON\r\nSave Folder=" + gone + "\r\n");
    s = Norvale::ReadHeadlessSettings(places);
    EXPECT_EQ(s.SaveFolder, defaultFolder);
    EXPECT_TRUE(QFileInfo(defaultFolder).isDir());
    EXPECT_FALSE(QFileInfo::exists(QFile::decodeName(gone)));

    // A stored folder that cannot take a new file gives way to the default as well.
    makeUnwritable(stored);
    writeSettings("Save=ON\r\nSave Folder=" + QFile::encodeName(stored) + "\r\n");
    EXPECT_EQ(Norvale::ReadHeadlessSettings(places).SaveFolder, defaultFolder);
}

TEST_F(HeadlessSettingsTest, ErrorsThatStopTheStart)
{
    // The default save folder cannot be made when the documents "folder" is a file.
    Norvale::Test::WriteAll(places.DocumentsFolder, "not a folder");
    writeSettings("Save=ON\r\nSave Folder=" + QFile::encodeName(root.filePath(QStringLiteral("gone"))) + "\r\n");
    EXPECT_THROW(Norvale::ReadHeadlessSettings(places), Norvale::FolderCreateError);
    writeSettings("Save=OFF\r\n");
    EXPECT_NO_THROW(Norvale::ReadHeadlessSettings(places));

    // A settings.ini that is there but cannot be read is not taken for a missing one.
    ASSERT_TRUE(QFile::remove(exeFolder() + QStringLiteral("/settings.ini")));
    ASSERT_TRUE(QDir().mkdir(exeFolder() + QStringLiteral("/settings.ini")));
    try {
        Norvale::ReadHeadlessSettings(places);
        ADD_FAILURE() << "no error for an unreadable settings.ini";
    } catch (const Norvale::FileOpenError &e) {
        EXPECT_NE(QString::fromUtf8(e.what()).indexOf(QStringLiteral("settings.ini")), -1) << e.what();
    }
}

TEST_F(HeadlessSettingsTest, GivenSettingsFileIsReadInsteadAndMustExist)
{
    writeSettings("Port=5001\r\n");
    const QString other = root.filePath(QStringLiteral("elsewhere/norvale.ini"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(other).path()));
    Norvale::Test::WriteAll(other, "[Settings]\r\nPort=5002\r\nHostname=OFF\r\n");

    Norvale::HeadlessChoices choices;
    choices.SettingsFile = other;
    HeadlessSettings s = Norvale::ReadHeadlessSettings(places, choices);
    EXPECT_TRUE(s.SettingsFound);
    EXPECT_EQ(s.SettingsFile, other);
    EXPECT_EQ(s.Port, 5002);
    EXPECT_FALSE(s.Hostname);
    EXPECT_EQ(Norvale::DescribeHeadlessSettings(s),
              QStringLiteral("norvale: settings from \"%1\"; not saving messages").arg(other));

    // A relative name is taken from the working folder, and the start line shows where that is.
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(root.filePath(QStringLiteral("elsewhere"))));
    choices.SettingsFile = QStringLiteral("./norvale.ini");
    s = Norvale::ReadHeadlessSettings(places, choices);
    ASSERT_TRUE(QDir::setCurrent(before));
    EXPECT_EQ(s.SettingsFile, other);
    EXPECT_EQ(s.Port, 5002);

    // Named on purpose: missing or not a file stops the start instead of giving the defaults.
    const struct
    {
        QString path;
        const char *says;
    } wrong[] = {
        {root.filePath(QStringLiteral("missing.ini")), "does not exist"},
        {root.filePath(QStringLiteral("elsewhere")), "is not a file"},
    };
    for (const auto &w : wrong) {
        SCOPED_TRACE(w.path.toStdString());
        choices.SettingsFile = w.path;
        try {
            Norvale::ReadHeadlessSettings(places, choices);
            ADD_FAILURE() << "no error";
        } catch (const Norvale::FileOpenError &e) {
            EXPECT_EQ(QString::fromUtf8(e.what()),
                      QStringLiteral("the settings file \"%1\" %2").arg(w.path, QLatin1String(w.says)));
        }
    }
    EXPECT_FALSE(QFileInfo::exists(root.filePath(QStringLiteral("missing.ini"))));
}

TEST_F(HeadlessSettingsTest, GivenSaveFolderTurnsSavingOnWithoutFallingBack)
{
    const QString given = root.filePath(QStringLiteral("given"));
    ASSERT_TRUE(QDir().mkdir(given));
    const QString defaultFolder = places.DocumentsFolder + QStringLiteral("/Norvale");
    Norvale::HeadlessChoices choices;
    choices.SaveFolder = given + QStringLiteral("/");

    // Whatever the settings say about saving and where, the given folder is used as it is.
    for (const QByteArray &body :
         {QByteArray(), QByteArray("Save=OFF\r\n"),
          "Save=ON\r\nSave Folder=" + QFile::encodeName(root.filePath(QStringLiteral("gone"))) + "\r\n"}) {
        SCOPED_TRACE(body.toStdString());
        writeSettings(body);
        const HeadlessSettings s = Norvale::ReadHeadlessSettings(places, choices);
        EXPECT_TRUE(s.Save);
        EXPECT_EQ(s.SaveFolder, given);
        EXPECT_TRUE(Norvale::DescribeHeadlessSettings(s).endsWith(
            QStringLiteral("; saving messages to \"%1/syslog.txt\"").arg(given)))
            << Norvale::DescribeHeadlessSettings(s).toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(defaultFolder));
    EXPECT_EQ(QDir(given).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());

    // A folder that cannot take syslog.txt is an error; no other folder stands in, none is made.
    writeSettings("Save=ON\r\n");
    const QString missing = root.filePath(QStringLiteral("missing"));
    const QString file = root.filePath(QStringLiteral("a-file"));
    Norvale::Test::WriteAll(file, "x");
    makeUnwritable(given);
    const struct
    {
        QString folder;
        QString says;
    } wrong[] = {
        {missing, QStringLiteral("the save folder \"%1\" does not exist").arg(missing)},
        {file, QStringLiteral("the save folder \"%1\" is not a folder").arg(file)},
        {given, QStringLiteral("no new file can be created in the save folder \"%1\"").arg(given)},
    };
    for (const auto &w : wrong) {
        SCOPED_TRACE(w.folder.toStdString());
        choices.SaveFolder = w.folder;
        try {
            Norvale::ReadHeadlessSettings(places, choices);
            ADD_FAILURE() << "no error";
        } catch (const Norvale::SaveFolderError &e) {
            EXPECT_EQ(QString::fromUtf8(e.what()), w.says);
        }
    }
    EXPECT_FALSE(QFileInfo::exists(missing));
    EXPECT_FALSE(QFileInfo::exists(defaultFolder));
}
