/*
 * Tests AutostartEntry, which keeps one desktop-entry file per caption in a folder. WriteString
 * turns a command-line value (a quoted program path plus arguments) into an Exec line with
 * desktop-entry escaping. ReadString parses the Exec key of the [Desktop Entry] group back into
 * the quoted form, and DeleteValue removes the file. Further tests cover how entry names are
 * cleaned, the PlatformError raised when the folder cannot be made, and the default folder taken
 * from XDG_CONFIG_HOME.
 */
#include "platform/Autostart.h"

#include "core/Exception.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using Norvale::AutostartEntry;
#include "tests/support/Environment.h"
#include "tests/support/Files.h"

using Norvale::Test::ReadOrMissing;
using Norvale::Test::ScopedEnvironment;
using Norvale::Test::WriteAll;

namespace {

// The caption serves as both the file name and the Name= value.
const QString Caption = QStringLiteral("KELMORA - Norvale");

} // namespace

TEST(Autostart, WritesADesktopEntryAndReadsTheValueBack)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("autostart"));
    AutostartEntry run(folder);
    // A path with a space, so the quotes must survive the round trip.
    const QString value = QStringLiteral("\"/opt/Nor vale/norvale\" /auto");
    run.WriteString(Caption, value);

    EXPECT_EQ(run.EntryPath(Caption), folder + QStringLiteral("/KELMORA - Norvale.desktop"));
    EXPECT_EQ(ReadOrMissing(run.EntryPath(Caption)),
              QByteArray("[Desktop Entry]\n"
                         "Type=Application\n"
                         "Name=KELMORA - Norvale\n"
                         "Exec=\"/opt/Nor vale/norvale\" /auto\n"
                         "X-GNOME-Autostart-enabled=true\n"));
    EXPECT_EQ(run.ReadString(Caption), value);
    // Exactly one file, so writing leaves no temporary files behind.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{QStringLiteral("KELMORA - Norvale.desktop")});
}

TEST(Autostart, ExecQuotingFollowsTheDesktopEntryRules)
{
    // Program path, then the Exec line as it stands in the file.
    const struct
    {
        const char *path;
        const char *exec;
    } rows[] = {
        {"/usr/bin/norvale", R"("/usr/bin/norvale" /auto)"},
        {"/home/a b/norvale", R"("/home/a b/norvale" /auto)"},
        {"/tmp/say\"hi\"/norvale", R"("/tmp/say\\"hi\\"/norvale" /auto)"},
        {"/tmp/$HOME/`x`/norvale", R"("/tmp/\\$HOME/\\`x\\`/norvale" /auto)"},
        {"/tmp/back\\slash/norvale", R"("/tmp/back\\\\slash/norvale" /auto)"},
        {"/tmp/100%/norvale", R"("/tmp/100%%/norvale" /auto)"},
        {"/tmp/tab\there/norvale", R"("/tmp/tab\there/norvale" /auto)"},
    };
    QTemporaryDir dir;
    AutostartEntry run(dir.path());
    for (const auto &row : rows) {
        const QString path = QString::fromUtf8(row.path);
        const QString value = u'"' + path + QStringLiteral("\" /auto");
        // The escaping is checked directly through ExecLine(SplitValue(...)) and again through the
        // file, and then reading must give back the original value.
        EXPECT_EQ(AutostartEntry::ExecLine(AutostartEntry::SplitValue(value)), QString::fromUtf8(row.exec)) << row.path;
        run.WriteString(Caption, value);
        EXPECT_TRUE(ReadOrMissing(run.EntryPath(Caption)).contains(QByteArray("\nExec=") + row.exec + '\n'))
            << row.path;
        EXPECT_EQ(run.ReadString(Caption), value) << row.path;
    }
}

// On read, an unquoted program gets quotes. Spaces around = and at the line end are dropped,
// arguments are joined by single spaces, and the first Exec wins. Other groups and keys that
// merely begin with Exec are ignored. An unterminated quote, a missing Exec or an empty file each
// give an empty value.
TEST(Autostart, ReadsExecLinesWrittenByOthers)
{
    QTemporaryDir dir;
    AutostartEntry run(dir.path());
    const struct
    {
        const char *file;
        const char *value;
    } rows[] = {
        {"[Desktop Entry]\nExec=/usr/bin/norvale /auto\n", "\"/usr/bin/norvale\" /auto"},
        {"[Desktop Entry]\nName=x\nExec = \"/a b/n\"   /auto  \nExec=/other\n", "\"/a b/n\" /auto"},
        {"[Other]\nExec=/not/this\n[Desktop Entry]\nExecutable=/no\nExec=/yes\n", "\"/yes\""},
        {"[Desktop Entry]\nExec=\"/unterminated /auto\n", ""},
        {"[Desktop Entry]\nName=no exec\n", ""},
        {"", ""},
    };
    for (const auto &row : rows) {
        WriteAll(run.EntryPath(Caption), row.file);
        EXPECT_EQ(run.ReadString(Caption), QString::fromUtf8(row.value)) << row.file;
    }
}

TEST(Autostart, RewriteReplacesAndDeleteRemoves)
{
    QTemporaryDir dir;
    AutostartEntry run(dir.path());
    EXPECT_EQ(run.ReadString(Caption), QString());
    run.WriteString(Caption, QStringLiteral("\"/old/place/norvale\" /auto"));
    run.WriteString(Caption, QStringLiteral("\"/new/place/norvale\" /auto"));
    EXPECT_EQ(run.ReadString(Caption), QStringLiteral("\"/new/place/norvale\" /auto"));
    EXPECT_EQ(ReadOrMissing(run.EntryPath(Caption)).count("Exec="), 1);
    // Counting hidden files too shows the rewrite replaced the file without leaving any temporary
    // behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);

    // true only when a file was there to remove; the second call returns false.
    EXPECT_TRUE(run.DeleteValue(Caption));
    EXPECT_FALSE(QFile::exists(run.EntryPath(Caption)));
    EXPECT_EQ(run.ReadString(Caption), QString());
    // A value already gone is no error.
    EXPECT_FALSE(run.DeleteValue(Caption));
}

TEST(Autostart, EntryNamesStayInsideTheFolder)
{
    AutostartEntry run(QStringLiteral("/x/autostart"));
    // Slashes and line breaks become underscores, a name of only dots gets a leading underscore,
    // and an empty name becomes "_", so every path stays directly inside the folder.
    EXPECT_EQ(run.EntryPath(QStringLiteral("a/../b")), QStringLiteral("/x/autostart/a_.._b.desktop"));
    EXPECT_EQ(run.EntryPath(QStringLiteral("..")), QStringLiteral("/x/autostart/_...desktop"));
    EXPECT_EQ(run.EntryPath(QString()), QStringLiteral("/x/autostart/_.desktop"));
    EXPECT_EQ(run.EntryPath(QStringLiteral("line\nbreak")), QStringLiteral("/x/autostart/line_break.desktop"));
}

TEST(Autostart, FailureToWriteNamesTheValue)
{
    QTemporaryDir dir;
    const QString blocker = dir.filePath(QStringLiteral("autostart"));
    // A plain file where the folder should be makes creating the folder, and so the write, fail.
    WriteAll(blocker, "not a folder");
    AutostartEntry run(blocker);
    try {
        run.WriteString(Caption, QStringLiteral("\"/usr/bin/norvale\" /auto"));
        ADD_FAILURE() << "no error";
    } catch (const Norvale::Platform::PlatformError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Failed to set data for 'KELMORA - Norvale'"));
        EXPECT_STREQ(e.what(), "Failed to set data for 'KELMORA - Norvale'");
    }
    // The blocking file is left untouched by the failed write.
    EXPECT_EQ(ReadOrMissing(blocker), QByteArray("not a folder"));
}

// The window's handlers and the headless start catch the one error type every layer raises.
TEST(Autostart, FailureToWriteIsTheErrorEveryLayerRaises)
{
    QTemporaryDir dir;
    const QString blocker = dir.filePath(QStringLiteral("autostart"));
    WriteAll(blocker, "not a folder");
    AutostartEntry run(blocker);
    bool caught = false;
    try {
        run.WriteString(Caption, QStringLiteral("\"/usr/bin/norvale\" /auto"));
    } catch (const Norvale::Exception &e) {
        caught = true;
        EXPECT_EQ(e.message(), QStringLiteral("Failed to set data for 'KELMORA - Norvale'"));
    } catch (...) { }
    EXPECT_TRUE(caught);
}

TEST(Autostart, DefaultFolderFollowsXdgConfigHome)
{
    QTemporaryDir dir;
    // The entry is built while XDG_CONFIG_HOME is set and used after the variable is restored, so
    // its folder is fixed when it is constructed.
    AutostartEntry run = [&] {
        const ScopedEnvironment xdg("XDG_CONFIG_HOME", dir.path());
        return AutostartEntry();
    }();
    EXPECT_EQ(run.Folder(), dir.path() + QStringLiteral("/autostart"));
    run.WriteString(Caption, QStringLiteral("\"/usr/bin/norvale\" /auto"));
    EXPECT_TRUE(QFile::exists(dir.path() + QStringLiteral("/autostart/KELMORA - Norvale.desktop")));
}
