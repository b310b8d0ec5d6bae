/*
 * Drives TAppForm through WindowFixture, checking its start-up, its failure paths, the auto-start
 * entry, the listener button, hiding to the tray, the layout and message delivery. Each test
 * prepares the environment first: the settings file, m_env paths and arguments, and tray
 * availability. It then calls Create, because the form reads all of these while it is being built.
 * Results are read from the form's controls and from the globals AppCaption, SettingsIni,
 * RunRegistry, SettingsFolder and SaveFolder. They are also read from files on disk, from the list
 * in Norvale::MessageBox::shown() and from the URLs the fixture records in m_opened.
 */
#include "gui/AppForm.h"
#include "gui/DesktopIntegration.h"
#include "gui/Dialogs.h"
#include "gui/IconButtons.h"
#include "gui/SpinField.h"
#include "platform/Autostart.h"
#include "platform/IniFile.h"
#include "receiver/PaneFeed.h"
#include "services/MakerSite.h"
#include "syslog/SyslogMessage.h"
#include "syslog/SyslogServer.h"

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"
#include "tests/support/WindowFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

using Norvale::SpinField;

namespace {

using Norvale::Test::FreePort;
using Norvale::Test::ReadAll;
using Norvale::Test::SendDatagram;
using Norvale::Test::UdpSocket;
using Norvale::Test::WaitFor;
using Norvale::Test::WriteAll;

class AppFormTest : public Norvale::Test::WindowFixture
{
protected:
    // Path of the desktop entry the auto-start check box manages: the caption plus ".desktop"
    // inside the fixture's autostart folder.
    QString AutostartEntry() const { return m_env.AutostartFolder + QStringLiteral("/KELMORA - Norvale.desktop"); }

    // Reads a key from the file on disk, not from the form's in-memory store, so it shows only
    // values that were flushed; "<missing>" tells an absent key apart from an empty value.
    QString Stored(const QString &key) const
    {
        const TMemIniFile ini(SettingsPath());
        return ini.ReadString(QStringLiteral("Settings"), key, QStringLiteral("<missing>"));
    }

    // Joins the texts of every box shown so far, so a failed expectation prints what was reported.
    QStringList BoxTexts() const
    {
        QStringList texts;
        for (const auto &box : Norvale::MessageBox::shown())
            texts.append(box.text);
        return texts;
    }
};

// --- Start-up ----------------------------------------------------------------------------------

TEST_F(AppFormTest, FirstStartSetsTheDefaultsAndWritesThreeKeys)
{
    // No settings file exists, so every control gets its default and the program folder, which
    // takes new files here, holds the settings.
    TAppForm &form = Create();

    EXPECT_TRUE(Norvale::MessageBox::shown().isEmpty()) << BoxTexts().join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(AppCompany, QStringLiteral("KELMORA"));
    EXPECT_EQ(AppProduct, QStringLiteral("Norvale"));
    EXPECT_EQ(AppCaption, QStringLiteral("KELMORA - Norvale"));
    EXPECT_EQ(AppVersion, QStringLiteral("2.4"));
    EXPECT_EQ(form.windowTitle(), QStringLiteral("KELMORA - Norvale"));
    // The settings folder is the executable's folder with a trailing slash, so callers can append
    // a file name directly.
    EXPECT_EQ(SettingsFolder, m_env.ExeFolder + QLatin1Char('/'));
    ASSERT_NE(SettingsIni, nullptr);
    ASSERT_NE(RunRegistry, nullptr);

    // Design state is unchecked for the check boxes. Start-up checks Display, Timestamp and
    // Hostname, and leaves Save and the auto-start box unchecked.
    EXPECT_FALSE(form.CheckBox1->isChecked());
    EXPECT_FALSE(form.CheckBox2->isChecked());
    EXPECT_FALSE(form.Button3->isEnabled());
    EXPECT_TRUE(form.CheckBox3->isChecked());
    EXPECT_TRUE(form.SpinEdit1->isEnabled());
    EXPECT_EQ(form.SpinEdit1->text(), QStringLiteral("100"));
    EXPECT_EQ(form.SpinEdit2->text(), QStringLiteral("514"));
    EXPECT_TRUE(form.CheckBox4->isChecked());
    EXPECT_TRUE(form.CheckBox5->isChecked());

    // Only three keys are written: the handlers of the three boxes that changed from design state
    // flushed their values. Save stayed unchecked, and both number fields kept their design text,
    // so no handler ran for them. The file begins with the UTF-8 byte-order mark and uses CRLF
    // line ends.
    EXPECT_EQ(ReadAll(SettingsPath()),
              QByteArray("\xEF\xBB\xBF[Settings]\r\nDisplay=ON\r\nTimestamp=ON\r\nHostname=ON\r\n\r\n"));
    EXPECT_FALSE(QFile::exists(AutostartEntry()));
}

TEST_F(AppFormTest, StoredChoicesAreShownAndOnlyExactOnOffCount)
{
    // Only the exact strings ON and OFF count. "on" leaves Save unchecked and "off" or "Off" read
    // as the default, ON. So only Timestamp=OFF turns a default-on box off.
    WriteSettings("Save=on\r\nDisplay=off\r\nTimestamp=OFF\r\nHostname=Off\r\nDisplay Lines=-3\r\n");
    TAppForm &form = Create();
    EXPECT_FALSE(form.CheckBox2->isChecked());
    EXPECT_FALSE(form.Button3->isEnabled());
    EXPECT_TRUE(form.CheckBox3->isChecked());
    EXPECT_FALSE(form.CheckBox4->isChecked());
    EXPECT_TRUE(form.CheckBox5->isChecked());
    // A stored cap is not clamped: -3 is shown as it stands.
    EXPECT_EQ(form.SpinEdit1->text(), QStringLiteral("-3"));
    // The handlers that ran wrote their values back in exact form.
    EXPECT_EQ(Stored(QStringLiteral("Save")), QStringLiteral("on"));
    EXPECT_EQ(Stored(QStringLiteral("Display")), QStringLiteral("ON"));
    EXPECT_EQ(Stored(QStringLiteral("Hostname")), QStringLiteral("ON"));
    EXPECT_EQ(Stored(QStringLiteral("Display Lines")), QStringLiteral("-3"));

    // The first form is destroyed before the settings are replaced, so the second Create starts
    // from a clean window.
    m_form.reset();
    WriteSettings("Save=ON\r\nDisplay=OFF\r\n");
    TAppForm &second = Create();
    // Save=ON checks CheckBox2, which enables Button3. Display=OFF unchecks CheckBox3, which
    // disables the cap field SpinEdit1.
    EXPECT_TRUE(second.CheckBox2->isChecked());
    EXPECT_TRUE(second.Button3->isEnabled());
    EXPECT_FALSE(second.CheckBox3->isChecked());
    EXPECT_FALSE(second.SpinEdit1->isEnabled());
}

// One row: the key written, its stored text, the text the field shows after start-up, and the
// file's value afterwards.
struct StoredNumberCase
{
    const char *key;
    const char *stored;
    const char *shown;
    const char *afterStart; // the file's value after start-up
};

class StoredNumber : public AppFormTest, public ::testing::WithParamInterface<StoredNumberCase>
{ };

TEST_P(StoredNumber, IsBroughtIntoRangeAndWrittenBackOnlyWhenTheTextChanges)
{
    const auto &row = GetParam();
    WriteSettings(QByteArray(row.key) + '=' + row.stored + "\r\n");
    TAppForm &form = Create();
    // The Port key maps to SpinEdit2, and any other key to the cap field SpinEdit1.
    SpinField *field = QString::fromLatin1(row.key) == QLatin1String("Port") ? form.SpinEdit2 : form.SpinEdit1;
    EXPECT_EQ(field->text(), QString::fromLatin1(row.shown));
    // The file changes only if the shown text differs from the design text, because only then does
    // the field's change handler run and write its text back.
    EXPECT_EQ(Stored(QString::fromLatin1(row.key)), QString::fromLatin1(row.afterStart));
    EXPECT_TRUE(Norvale::MessageBox::shown().isEmpty());
}

// Port is clamped to 1..65535: 70000 gives 65535, and both 0 and -1 give 1. Numbers may be hex
// with a 0x or $ prefix. For example "$203" becomes 515 and is written back, while "0x202" is 514,
// the design text, so nothing changes and the file keeps "0x202". Text that is not a number leaves
// the design value and the stored string untouched. The cap has no upper bound at 1000000.
INSTANTIATE_TEST_SUITE_P(
    Rows, StoredNumber,
    ::testing::Values(StoredNumberCase{"Port", "70000", "65535", "65535"}, StoredNumberCase{"Port", "0", "1", "1"},
                      StoredNumberCase{"Port", "-1", "1", "1"}, StoredNumberCase{"Port", "abc", "514", "abc"},
                      StoredNumberCase{"Port", "0x202", "514", "0x202"}, StoredNumberCase{"Port", "$203", "515", "515"},
                      StoredNumberCase{"Port", "0x2000", "8192", "8192"}, StoredNumberCase{"Port", "514", "514", "514"},
                      StoredNumberCase{"Display Lines", "0x10", "16", "16"},
                      StoredNumberCase{"Display Lines", "100", "100", "100"},
                      StoredNumberCase{"Display Lines", "many", "100", "many"},
                      StoredNumberCase{"Display Lines", "1000000", "1000000", "1000000"}));

TEST_F(AppFormTest, UnusedSectionsAndKeysSurviveTheRewrite)
{
    // Before start-up the file holds a comment line, another section and padded keys.
    WriteAll(SettingsPath(),
             QByteArray("; comment\r\n[Other]\r\nA = 1\r\n\r\n[Settings]\r\nPort = 7000\r\nMine=x\r\n"));
    Create();
    // The rewrite drops the comment, trims the spaces around '=', keeps the foreign section and
    // key, and appends the new keys after the existing ones in Settings.
    EXPECT_EQ(ReadAll(SettingsPath()),
              QByteArray("\xEF\xBB\xBF[Other]\r\nA=1\r\n\r\n[Settings]\r\nPort=7000\r\nMine=x\r\nDisplay=ON\r\n"
                         "Timestamp=ON\r\nHostname=ON\r\n\r\n"));
}

TEST_F(AppFormTest, SettingsGoUnderTheConfigFolderWhenTheProgramFolderTakesNoNewFile)
{
    // An existing probe file makes the writability test fail, even for root.
    WriteAll(m_env.ExeFolder + QStringLiteral("/chk.tmp"), "x");
    // The probe file already exists, so the program folder counts as unwritable and the per-user
    // path under ConfigHome is used.
    Create();
    const QString expected = m_env.ConfigHome + QStringLiteral("/KELMORA/Norvale/");
    EXPECT_EQ(SettingsFolder, expected);
    EXPECT_TRUE(QFile::exists(expected + QStringLiteral("settings.ini")));
    // Nothing may be written next to the executable in this case.
    EXPECT_FALSE(QFile::exists(SettingsPath()));
}

TEST_F(AppFormTest, AMissingSaveFolderFallsBackToDocumentsAndTheStoredValueStays)
{
    const QString gone = m_root.filePath(QStringLiteral("gone"));
    // The stored save folder does not exist.
    WriteSettings("Save Folder=" + gone.toUtf8() + "\r\n");
    Create();
    const QString fallback = m_env.DocumentsFolder + QStringLiteral("/Norvale");
    // The fallback is Documents/Norvale, which is created and used for both saving and browsing.
    // The stored key keeps the missing path, so nothing rewrites it.
    EXPECT_EQ(SaveFolder, fallback);
    EXPECT_EQ(BrowseFolder, fallback);
    EXPECT_TRUE(QFileInfo(fallback).isDir());
    EXPECT_EQ(Stored(QStringLiteral("Save Folder")), gone);

    m_form.reset();
    const QString kept = m_root.filePath(QStringLiteral("logs"));
    ASSERT_TRUE(QDir().mkpath(kept));
    WriteSettings("Save Folder=" + kept.toUtf8() + "\r\n");
    // When the stored folder exists it is used as is.
    Create();
    EXPECT_EQ(SaveFolder, kept);
}

// --- Start-up that fails part-way ---------------------------------------------------------------

TEST_F(AppFormTest, UnreadableVersionResourceEndsStartUpButTheWindowComesUp)
{
    // A script with no version resource stands in for the executable, so the version read at
    // start-up fails.
    const QString fake = m_env.ExeFolder + QStringLiteral("/norvale");
    WriteAll(fake, "#!/bin/sh\necho not a program with a version\n");
    m_env.ExePath = fake;
    TAppForm &form = Create();

    // Exactly one critical box titled with the product name reports the failure. Start-up stops
    // before the caption is set and before either store is created.
    ASSERT_EQ(Norvale::MessageBox::shown().size(), 1);
    const auto &box = Norvale::MessageBox::shown().front();
    EXPECT_EQ(box.title, QStringLiteral("Norvale"));
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_TRUE(box.text.startsWith(QStringLiteral("System Error.  Code: "))) << box.text.toStdString();
    EXPECT_TRUE(AppCaption.isEmpty());
    EXPECT_EQ(SettingsIni, nullptr);
    EXPECT_EQ(RunRegistry, nullptr);

    // Every control still in its design state.
    EXPECT_FALSE(form.CheckBox1->isChecked());
    EXPECT_FALSE(form.CheckBox3->isChecked());
    EXPECT_FALSE(form.CheckBox4->isChecked());
    EXPECT_TRUE(form.SpinEdit1->isEnabled());
    EXPECT_TRUE(form.Button3->isEnabled());
    EXPECT_EQ(form.SpinEdit1->text(), QStringLiteral("100"));
    EXPECT_EQ(form.SpinEdit2->text(), QStringLiteral("514"));

    // Showing the window makes the clicks below reach the handlers as a user's would.
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // Handlers whose stores were never created do nothing, and say nothing.
    form.CheckBox2->click();
    // With both stores null the handlers return early: no new box, no settings file and no
    // autostart folder.
    form.CheckBox1->click();
    form.SpinEdit2->setValue(600);
    EXPECT_TRUE(form.Button3->isEnabled());
    EXPECT_EQ(Norvale::MessageBox::shown().size(), 1);
    EXPECT_FALSE(QFile::exists(SettingsPath()));
    EXPECT_FALSE(QDir(m_env.AutostartFolder).exists());
}

TEST_F(AppFormTest, UncreatableDefaultSaveFolderStopsBeforeTheControlsAreSet)
{
    // The documents "folder" is a file, so the default save folder cannot be made.
    const QString docs = m_root.filePath(QStringLiteral("docs-file"));
    // A plain file takes the place of the documents folder, so Documents/Norvale cannot be created
    // below it.
    WriteAll(docs, "x");
    m_env.DocumentsFolder = docs;
    // The stored save folder is missing, which forces the fallback that fails; Save=ON would check
    // CheckBox2 if the controls were set.
    WriteSettings("Save Folder=" + m_root.filePath(QStringLiteral("gone")).toUtf8() + "\r\nSave=ON\r\n");
    ASSERT_TRUE(QDir().mkpath(m_env.AutostartFolder));
    // An old entry pointing at another path shows whether start-up went on to rewrite it.
    WriteAll(AutostartEntry(),
             "[Desktop Entry]\nType=Application\nName=KELMORA - Norvale\nExec=\"/old/norvale\" /auto\n");

    TAppForm &form = Create();
    // The single box starts with "Cannot create folder". The caption and the settings store exist,
    // but the run registry does not, so start-up stopped between the two.
    ASSERT_EQ(Norvale::MessageBox::shown().size(), 1);
    EXPECT_TRUE(Norvale::MessageBox::shown().front().text.startsWith(QStringLiteral("Cannot create folder")));
    EXPECT_EQ(AppCaption, QStringLiteral("KELMORA - Norvale"));
    EXPECT_NE(SettingsIni, nullptr);
    EXPECT_EQ(RunRegistry, nullptr);
    // Neither box took its stored state, because the controls are set after this point.
    EXPECT_FALSE(form.CheckBox1->isChecked());
    EXPECT_FALSE(form.CheckBox2->isChecked());
    // Nothing was flushed, and the old auto-start entry was left alone.
    EXPECT_EQ(Stored(QStringLiteral("Display")), QStringLiteral("<missing>"));
    EXPECT_TRUE(ReadAll(AutostartEntry()).contains("/old/norvale"));

    // The store exists, so later changes are kept.
    form.CheckBox4->click();
    // Clicking the design-unchecked Timestamp box checks it, and the existing store flushes ON to
    // the file.
    EXPECT_EQ(Stored(QStringLiteral("Timestamp")), QStringLiteral("ON"));
}

TEST_F(AppFormTest, FlushThatCannotWriteEndsStartUpAtThatControl)
{
    // The program folder takes no new file, and the per-user folder cannot be made: a file is in
    // the way. The store starts empty and its first flush fails.
    WriteAll(m_env.ExeFolder + QStringLiteral("/chk.tmp"), "x");
    // A file named like the company folder stops the per-user settings folder from being created,
    // so the first write to the file fails.
    WriteAll(m_env.ConfigHome + QStringLiteral("/KELMORA"), "not a folder");
    TAppForm &form = Create();

    ASSERT_EQ(Norvale::MessageBox::shown().size(), 1);
    // The first flush, from the Display handler, shows "Cannot create file" followed by a quoted
    // path, and start-up ends there.
    EXPECT_TRUE(Norvale::MessageBox::shown().front().text.startsWith(QStringLiteral("Cannot create file \"")))
        << BoxTexts().join(QLatin1Char('|')).toStdString();
    // The store object exists even though its file could not be written.
    ASSERT_NE(SettingsIni, nullptr);
    // "Display" was the first control to change: it keeps its new state, the later ones their design.
    EXPECT_TRUE(form.CheckBox3->isChecked());
    EXPECT_FALSE(form.CheckBox4->isChecked());
    EXPECT_FALSE(form.CheckBox5->isChecked());
    EXPECT_EQ(form.SpinEdit2->text(), QStringLiteral("514"));
    // The value stays in the store even though the file could not take it.
    EXPECT_EQ(SettingsIni->ReadString(QStringLiteral("Settings"), QStringLiteral("Display"), QString()),
              QStringLiteral("ON"));

    // Later changes fail the same way, each with its own box, and the control keeps its state.
    form.CheckBox4->click();
    // The click's new state is kept even though the flush fails, and a second box is added.
    EXPECT_TRUE(form.CheckBox4->isChecked());
    EXPECT_EQ(Norvale::MessageBox::shown().size(), 2);
}

// --- Auto-start entry ---------------------------------------------------------------------------

TEST_F(AppFormTest, AutoStartCheckBoxWritesAndRemovesTheEntry)
{
    TAppForm &form = Create();
    // Checking the box writes the entry, with Exec set to the quoted executable path followed by
    // /auto. The value is also read back through RunRegistry under the caption.
    form.CheckBox1->click();
    ASSERT_TRUE(QFile::exists(AutostartEntry()));
    const QString expected = QLatin1Char('"') + m_env.ExePath + QStringLiteral("\" /auto");
    EXPECT_EQ(form.AutoStartValue(), expected);
    EXPECT_EQ(RunRegistry->ReadString(QStringLiteral("KELMORA - Norvale")), expected);
    EXPECT_TRUE(ReadAll(AutostartEntry()).contains("/auto"));
    // Not a setting of settings.ini.
    EXPECT_FALSE(ReadAll(SettingsPath()).contains("Auto"));

    // Unchecking removes the entry file.
    form.CheckBox1->click();
    EXPECT_FALSE(QFile::exists(AutostartEntry()));

    // The entry already gone: unchecking shows nothing.
    form.CheckBox1->click();
    // Removing the file behind the form's back and then unchecking must not report an error.
    ASSERT_TRUE(QFile::remove(AutostartEntry()));
    form.CheckBox1->click();
    EXPECT_TRUE(Norvale::MessageBox::shown().isEmpty());
}

TEST_F(AppFormTest, AnExistingEntryIsRewrittenWithThePresentPathAtStart)
{
    ASSERT_TRUE(QDir().mkpath(m_env.AutostartFolder));
    // An entry that points at an old location means auto-start is on.
    WriteAll(AutostartEntry(),
             "[Desktop Entry]\nType=Application\nName=KELMORA - Norvale\nExec=\"/old/place/norvale\" /auto\n");
    TAppForm &form = Create();
    // Start-up checks the box and rewrites the entry with the present path, so the old one is gone
    // from the file.
    EXPECT_TRUE(form.CheckBox1->isChecked());
    EXPECT_EQ(RunRegistry->ReadString(QStringLiteral("KELMORA - Norvale")), form.AutoStartValue());
    EXPECT_FALSE(ReadAll(AutostartEntry()).contains("/old/place"));
}

TEST_F(AppFormTest, AutoStartEntryThatCannotBeWrittenShowsTheErrorAndStaysChecked)
{
    // A file where the autostart folder should be.
    WriteAll(m_env.AutostartFolder, "x");
    // A file where the autostart folder should be makes writing the entry fail.
    TAppForm &form = Create();
    form.CheckBox1->click();
    // The click's check stays, and the box text names the caption.
    EXPECT_TRUE(form.CheckBox1->isChecked());
    ASSERT_EQ(Norvale::MessageBox::shown().size(), 1);
    EXPECT_EQ(Norvale::MessageBox::shown().front().text, QStringLiteral("Failed to set data for 'KELMORA - Norvale'"));
}

// --- Listener control ---------------------------------------------------------------------------

TEST_F(AppFormTest, ActivateAndStopSwitchCaptionPortFieldAndListener)
{
    // A free port is stored before start-up, so the listener binds to it.
    const int port = FreePort();
    WriteSettings("Port=" + QByteArray::number(port) + "\r\n");
    TAppForm &form = Create();
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // Text already in the pane shows whether starting clears it.
    form.Memo1->setPlainText(QStringLiteral("old line"));

    // Starting changes the button caption to STOP, disables the port field, clears the pane and
    // activates the server on the stored port.
    QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
    EXPECT_TRUE(Norvale::MessageBox::shown().isEmpty()) << BoxTexts().join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("STOP"));
    EXPECT_FALSE(form.SpinEdit2->isEnabled());
    EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());
    EXPECT_TRUE(form.IdSyslogServer1().Active());
    EXPECT_EQ(form.IdSyslogServer1().DefaultPort(), port);

    // Stopping restores the caption and the field but leaves the pane as it is.
    form.Memo1->setPlainText(QStringLiteral("kept"));
    QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("Activate"));
    EXPECT_TRUE(form.SpinEdit2->isEnabled());
    EXPECT_FALSE(form.IdSyslogServer1().Active());
    EXPECT_EQ(form.Memo1->toPlainText(), QStringLiteral("kept"));

    // The listener's own port is free again once stopped, on both families.
    EXPECT_TRUE(Norvale::Test::CanBind(AF_INET, std::uint16_t(port)));
    // CanBind on both address families shows the listener released the port everywhere it had
    // bound.
    EXPECT_TRUE(Norvale::Test::CanBind(AF_INET6, std::uint16_t(port)));
}

TEST_F(AppFormTest, PortInUseShowsTheListenersErrorAndLeavesStartFailed)
{
    // A port held on all IPv4 addresses, as another program would.
    UdpSocket holder(AF_INET);
    // Binding with port 0 makes the system choose one, so localPort must be read back.
    ASSERT_TRUE(holder.bindAny());
    ASSERT_NE(holder.localPort(), 0);
    WriteSettings("Port=" + QByteArray::number(holder.localPort()) + "\r\n");
    TAppForm &form = Create();
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.Memo1->setPlainText(QStringLiteral("old line"));

    QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
    // The listener's bind error is shown once with the product title.
    ASSERT_EQ(Norvale::MessageBox::shown().size(), 1);
    EXPECT_EQ(Norvale::MessageBox::shown().front().title, QStringLiteral("Norvale"));
    EXPECT_EQ(Norvale::MessageBox::shown().front().text,
              QStringLiteral("Could not bind socket. Address and port are already in use."));
    // The form still switches into its started state, pane cleared and port field disabled, while
    // the server itself is not active.
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("STOP"));
    EXPECT_FALSE(form.SpinEdit2->isEnabled());
    EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());
    EXPECT_FALSE(form.IdSyslogServer1().Active());

    // A second click returns to the stopped state without another box.
    QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("Activate"));
    EXPECT_TRUE(form.SpinEdit2->isEnabled());
    EXPECT_EQ(Norvale::MessageBox::shown().size(), 1);
}

TEST_F(AppFormTest, EnterPressesTheStartButtonExceptInThePane)
{
    WriteSettings("Port=" + QByteArray::number(FreePort()) + "\r\n");
    TAppForm &form = Create();
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));

    // In the pane, Enter inserts a newline and does not press the default button.
    form.Memo1->setFocus();
    QTest::keyClick(form.Memo1, Qt::Key_Return);
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("Activate"));
    EXPECT_EQ(form.Memo1->toPlainText(), QStringLiteral("\n"));

    // On any other control, Enter presses BitBtn2, the default button, which starts the listener.
    form.CheckBox4->setFocus();
    QTest::keyClick(form.CheckBox4, Qt::Key_Return);
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("STOP"));
    EXPECT_TRUE(form.IdSyslogServer1().Active());
}

TEST_F(AppFormTest, EveryKeystrokeInThePortFieldIsStoredAndLeavingBringsItIntoRange)
{
    TAppForm &form = Create();
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    // The spin field's inner line edit receives the keystrokes, so it is looked up among the
    // field's children.
    auto *edit = form.SpinEdit2->findChild<QLineEdit *>();
    ASSERT_NE(edit, nullptr);
    form.SpinEdit2->setFocus();
    edit->selectAll();

    // Each keystroke stores the text at once, unclamped: "7" first, then 70000 after four more
    // digits.
    QTest::keyClick(edit, Qt::Key_7);
    EXPECT_EQ(Stored(QStringLiteral("Port")), QStringLiteral("7"));
    QTest::keyClicks(edit, QStringLiteral("0000"));
    EXPECT_EQ(Stored(QStringLiteral("Port")), QStringLiteral("70000"));

    // Moving focus away clamps the text to 65535 and stores that.
    form.CheckBox2->setFocus();
    EXPECT_EQ(form.SpinEdit2->text(), QStringLiteral("65535"));
    EXPECT_EQ(Stored(QStringLiteral("Port")), QStringLiteral("65535"));

    // An emptied field counts as port 1.
    form.SpinEdit2->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    // Deleting all text stores 1, the lower bound, and not 0.
    EXPECT_EQ(Stored(QStringLiteral("Port")), QStringLiteral("1"));
}

struct AutoArgumentsCase
{
    // Command-line arguments without the program name, and whether they should start the listener
    // at launch.
    QStringList arguments;
    bool starts;
};

class AutoArguments : public AppFormTest, public ::testing::WithParamInterface<AutoArgumentsCase>
{ };

TEST_P(AutoArguments, OnlyExactlySlashAutoFirstStartsListeningAndHidesToTheTray)
{
    const int port = FreePort();
    WriteSettings("Port=" + QByteArray::number(port) + "\r\n");
    // The arguments are set before Create because the form reads them while it is built.
    m_env.Arguments = GetParam().arguments;
    TAppForm &form = Create();
    // As the entry does: shown, then the one-shot timer fires once the event loop runs.
    form.show();
    // The one-shot timer acts once the event loop runs; processEvents afterwards lets the hiding
    // that it triggers finish.
    ASSERT_TRUE(WaitFor([&] { return !form.TimerAutoStart->isActive(); }));
    QCoreApplication::processEvents();

    EXPECT_TRUE(Norvale::MessageBox::shown().isEmpty()) << BoxTexts().join(QLatin1Char('|')).toStdString();
    // Auto-start activates the server on the stored port, disables the port field, minimises the
    // window and hides it to a visible tray icon.
    if (GetParam().starts) {
        EXPECT_TRUE(form.IdSyslogServer1().Active());
        EXPECT_EQ(form.IdSyslogServer1().DefaultPort(), port);
        EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("STOP"));
        EXPECT_FALSE(form.SpinEdit2->isEnabled());
        EXPECT_FALSE(form.isVisible());
        EXPECT_TRUE(form.isMinimized());
        EXPECT_TRUE(form.TrayIcon1->isVisible());

        // A tray click brings the window back without stopping the listener.
        form.TrayIcon1Click();
        EXPECT_TRUE(form.isVisible());
        EXPECT_FALSE(form.isMinimized());
        EXPECT_TRUE(form.IdSyslogServer1().Active());
    } else {
        EXPECT_FALSE(form.IdSyslogServer1().Active());
        EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("Activate"));
        EXPECT_TRUE(form.SpinEdit2->isEnabled());
        EXPECT_TRUE(form.isVisible());
    }
}

// Only a first argument that is exactly "/auto" starts listening; any later arguments are ignored.
// Case changes, other prefixes, a trailing blank or /auto in second place do not start it.
INSTANTIATE_TEST_SUITE_P(Rows, AutoArguments,
                         ::testing::Values(AutoArgumentsCase{{QStringLiteral("/auto")}, true},
                                           AutoArgumentsCase{{QStringLiteral("/auto"), QStringLiteral("more")}, true},
                                           AutoArgumentsCase{{}, false},
                                           AutoArgumentsCase{{QStringLiteral("/AUTO")}, false},
                                           AutoArgumentsCase{{QStringLiteral("/Auto")}, false},
                                           AutoArgumentsCase{{QStringLiteral("-auto")}, false},
                                           AutoArgumentsCase{{QStringLiteral("auto")}, false},
                                           AutoArgumentsCase{{QStringLiteral("//auto")}, false},
                                           AutoArgumentsCase{{QStringLiteral("/auto ")}, false},
                                           AutoArgumentsCase{{QStringLiteral("x"), QStringLiteral("/auto")}, false}));

TEST_F(AppFormTest, AutoStartOnABusyPortLeavesTheWindowVisibleWithTheError)
{
    // The port is held by another socket, so the auto-start bind fails.
    UdpSocket holder(AF_INET);
    ASSERT_TRUE(holder.bindAny());
    WriteSettings("Port=" + QByteArray::number(holder.localPort()) + "\r\n");
    m_env.Arguments = {QStringLiteral("/auto")};
    TAppForm &form = Create();
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    ASSERT_TRUE(WaitFor([&] { return !form.TimerAutoStart->isActive(); }));

    // On failure the error box appears and the window stays shown and not minimised, so the user
    // sees it. The button still shows the started state, as in the manual case.
    ASSERT_EQ(Norvale::MessageBox::shown().size(), 1);
    EXPECT_EQ(Norvale::MessageBox::shown().front().text,
              QStringLiteral("Could not bind socket. Address and port are already in use."));
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.isMinimized());
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("STOP"));
    EXPECT_FALSE(form.SpinEdit2->isEnabled());
}

// --- Window, tray and menus ---------------------------------------------------------------------

TEST_F(AppFormTest, MinimiseHidesToTheTrayAndAClickBringsItBack)
{
    TAppForm &form = Create();
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // The tray tooltip is the product name, not the full caption.
    EXPECT_TRUE(form.TrayIcon1->toolTip() == QStringLiteral("Norvale"));

    // Minimising hides the window to the tray. The hide follows the state change, so its result is
    // waited for.
    form.setWindowState(form.windowState() | Qt::WindowMinimized);
    ASSERT_TRUE(WaitFor([&] { return !form.isVisible(); }));
    EXPECT_TRUE(form.isMinimized());

    // The first tray click on a hidden window shows it and clears the minimised state.
    form.TrayIcon1Click();
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.isMinimized());

    // A click while shown only brings it to the front.
    form.TrayIcon1Click();
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.isMinimized());
}

// A window hidden to the tray and then told to go iconic is mapped iconified by the next show:
// after /auto the first click on the tray icon showed nothing. While hidden only the widget is
// marked minimised; the native window is never asked to be minimised until it is shown again.
TEST_F(AppFormTest, AutoStartLeavesTheNativeWindowAloneWhileHiddenSoOneClickShowsIt)
{
    // A free stored port lets auto-start succeed.
    WriteSettings("Port=" + QByteArray::number(FreePort()) + "\r\n");
    m_env.Arguments = {QStringLiteral("/auto")};
    TAppForm &form = Create();
    form.show();
    QWindow *native = form.windowHandle();
    ASSERT_NE(native, nullptr);
    // Counts every time the native window reports being minimised while it is not visible; this
    // must stay zero.
    int minimisedWhileHidden = 0;
    QObject::connect(native, &QWindow::windowStateChanged, &form, [&](Qt::WindowState state) {
        if (!native->isVisible() && state == Qt::WindowMinimized)
            ++minimisedWhileHidden;
    });
    ASSERT_TRUE(WaitFor([&] { return !form.TimerAutoStart->isActive(); }));
    QCoreApplication::processEvents();
    ASSERT_TRUE(form.IdSyslogServer1().Active());
    ASSERT_FALSE(form.isVisible());
    EXPECT_TRUE(form.isMinimized());
    // After auto-start only the widget is marked minimised; the native window state has no
    // minimised flag.
    EXPECT_FALSE(native->windowStates().testFlag(Qt::WindowMinimized));

    form.TrayIcon1Click();
    EXPECT_TRUE(native->isVisible());
    // One click leaves the native window visible with no minimised, maximised or full-screen flag.
    EXPECT_EQ(native->windowStates() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen),
              Qt::WindowNoState);

    // Minimising and the tray go on as before, round after round.
    for (int round = 0; round < 2; ++round) {
        // Each round minimises, waits for the hide, and restores by a tray click.
        form.setWindowState(form.windowState() | Qt::WindowMinimized);
        ASSERT_TRUE(WaitFor([&] { return !form.isVisible(); })) << round;
        EXPECT_TRUE(form.isMinimized()) << round;
        form.TrayIcon1Click();
        EXPECT_TRUE(form.isVisible()) << round;
        EXPECT_FALSE(form.isMinimized()) << round;
    }
    EXPECT_EQ(minimisedWhileHidden, 0);
}

TEST_F(AppFormTest, TrayClickBringsAMaximisedWindowBackInItsNormalState)
{
    TAppForm &form = Create();
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // The window is maximised first, so the state that a tray click restores can be checked.
    form.setWindowState(Qt::WindowMaximized);
    ASSERT_TRUE(WaitFor([&] { return form.isMaximized(); }));

    form.setWindowState(form.windowState() | Qt::WindowMinimized);
    ASSERT_TRUE(WaitFor([&] { return !form.isVisible(); }));
    // A window restored from the tray comes back in the normal state, not maximised.
    form.TrayIcon1Click();
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen),
              Qt::WindowNoState);

    // Shown and maximised by the user: a click only brings it to the front, as it is.
    form.setWindowState(Qt::WindowMaximized);
    // A tray click on a shown, maximised window changes nothing but its place in front.
    ASSERT_TRUE(WaitFor([&] { return form.isMaximized(); }));
    form.TrayIcon1Click();
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.isMaximized());
}

struct LateTrayCase
{
    // Used as the test name's suffix through the name generator below.
    const char *name;
    // Whether the user un-minimises the window before the tray becomes available.
    bool restoredByTheUserFirst;
};

// Prints a row by its name in gtest messages instead of as raw bytes.
void PrintTo(const LateTrayCase &row, std::ostream *out)
{
    *out << row.name;
}

class LateTray : public AppFormTest, public ::testing::WithParamInterface<LateTrayCase>
{ };

// Desktops start their panel after the logon autostart entries: the window waits for it.
TEST_P(LateTray, AutoStartHidesToANotificationAreaThatAppearsAfterIt)
{
    // No notification area exists when the form starts, so auto-start cannot hide to one.
    Norvale::TrayIcon::setAvailableForTesting(false);
    WriteSettings("Port=" + QByteArray::number(FreePort()) + "\r\n");
    m_env.Arguments = {QStringLiteral("/auto")};
    TAppForm &form = Create();
    form.show();
    ASSERT_TRUE(WaitFor([&] { return !form.TimerAutoStart->isActive(); }));
    QCoreApplication::processEvents();
    ASSERT_TRUE(form.IdSyslogServer1().Active());
    // Without a tray the window stays visible and only minimised, so it can still be reached from
    // the taskbar.
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.isMinimized());

    QTest::qWait(600); // a look or two that finds nothing changes nothing
    EXPECT_TRUE(form.isVisible());

    if (GetParam().restoredByTheUserFirst) {
        // The user restores the window before the tray appears.
        form.setWindowState(form.windowState() & ~Qt::WindowMinimized);
        ASSERT_TRUE(WaitFor([&] { return !form.isMinimized(); }));
    }
    // The tray becomes available; the form is expected to notice it by itself within 3000 ms.
    Norvale::TrayIcon::setAvailableForTesting(true);
    if (GetParam().restoredByTheUserFirst) {
        // Someone is using the window: the tray coming up must not take it away.
        QTest::qWait(1200);
        // A window the user restored is not hidden when the tray turns up.
        EXPECT_TRUE(form.isVisible());
        EXPECT_FALSE(form.isMinimized());
        return;
    }
    // A window still minimised is hidden to the tray once it appears, and a click brings it back
    // with the listener still active.
    ASSERT_TRUE(WaitFor([&] { return !form.isVisible(); }, 3000)) << "the window stayed in the taskbar";
    EXPECT_TRUE(form.isMinimized());
    EXPECT_TRUE(form.TrayIcon1->isVisible());
    form.TrayIcon1Click();
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.isMinimized());
    EXPECT_TRUE(form.IdSyslogServer1().Active());
}

// The generator names the instances StillMinimised and RestoredFirst instead of numbering them.
INSTANTIATE_TEST_SUITE_P(Rows, LateTray,
                         ::testing::Values(LateTrayCase{"StillMinimised", false}, LateTrayCase{"RestoredFirst", true}),
                         [](const ::testing::TestParamInfo<LateTrayCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(AppFormTest, WithoutATrayMinimisingKeepsTheWindowReachable)
{
    Norvale::TrayIcon::setAvailableForTesting(false);
    TAppForm &form = Create();
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // Minimising without a tray must not hide the window, or it could not be reached again.
    form.setWindowState(form.windowState() | Qt::WindowMinimized);
    QCoreApplication::processEvents();
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.isMinimized());
}

TEST_F(AppFormTest, OnlineHelpOpensTheProductsHelpPageAndIgnoresFailures)
{
    TAppForm &form = Create();
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));

    // The Online Help action opens one URL through the desktop opener, which the fixture records
    // in m_opened.
    form.Help2->trigger();
    ASSERT_EQ(m_opened.size(), 1);
    EXPECT_EQ(m_opened[0].toString(),
              QStringLiteral("http://") + Norvale::MakerHost() + QStringLiteral("/help/norvale/"));

    // F1 from anywhere in the window.
    form.SpinEdit1->setFocus();
    // F1 sent to whatever widget has focus still reaches the action.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F1);
    ASSERT_EQ(m_opened.size(), 2);

    // The path is derived from AppProduct at each call: "Norvale Pro Edition" becomes lower case
    // with spaces replaced by hyphens, giving /help/norvale-pro-edition/.
    AppProduct = QStringLiteral("Norvale Pro Edition");
    form.Help2Click();
    ASSERT_EQ(m_opened.size(), 3);
    EXPECT_EQ(m_opened[2].path(), QStringLiteral("/help/norvale-pro-edition/"));

    // An opener that throws must be caught by the handler without showing a box.
    Norvale::Desktop::setOpenUrlForTesting([](const QUrl &) -> bool { throw std::runtime_error("no browser"); });
    form.Help2->trigger();
    EXPECT_TRUE(Norvale::MessageBox::shown().isEmpty());
}

TEST_F(AppFormTest, LayoutHasEveryControlInPlace)
{
    TAppForm &form = Create();
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    struct Place
    {
        QWidget *control;
        QRect geometry;
    };
    // Expected geometry in pixels at 96 DPI for each top-panel and bottom-panel control.
    const Place places[] = {
        {form.BitBtn2, {7, 7, 127, 35}},      {form.Label1, {150, 12, 95, 23}},    {form.SpinEdit2, {289, 9, 82, 33}},
        {form.CheckBox2, {386, 10, 73, 30}},  {form.Button3, {465, 7, 221, 35}},   {form.CheckBox1, {10, 56, 106, 30}},
        {form.CheckBox3, {150, 59, 137, 30}}, {form.SpinEdit1, {289, 58, 82, 33}}, {form.CheckBox4, {386, 60, 124, 30}},
        {form.CheckBox5, {516, 60, 106, 30}},
    };
    // Fixed pixel positions are checked only at 96 DPI, since other DPIs scale the layout.
    if (form.logicalDpiY() == 96) {
        for (const auto &place : places)
            EXPECT_EQ(place.control->geometry(), place.geometry) << place.control->objectName().toStdString();
        EXPECT_EQ(form.Panel1->height(), 97);
        EXPECT_EQ(form.Panel2->height(), 41);
        EXPECT_EQ(form.StatusBar1->height(), 19);
        EXPECT_EQ(form.Button1->size(), QSize(130, 35));
        EXPECT_EQ(form.BitBtn2->font().pixelSize(), 19);
        EXPECT_TRUE(form.BitBtn2->font().bold());
        EXPECT_EQ(form.Memo1->font().pixelSize(), 12);
        EXPECT_EQ(form.centralWidget()->height() + form.StatusBar1->height(), 408);
        EXPECT_EQ(form.width(), 695);
    }
    // The pane must use a fixed-pitch font whatever family the system supplies.
    EXPECT_TRUE(QFontInfo(form.Memo1->font()).fixedPitch()) << QFontInfo(form.Memo1->font()).family().toStdString();
    // Whatever font the desktop substitutes for the layout's, no caption may be cut off.
    for (QWidget *captioned : std::initializer_list<QWidget *>{form.Label1, form.CheckBox1, form.CheckBox2,
                                                               form.CheckBox3, form.CheckBox4, form.CheckBox5})
        EXPECT_LE(captioned->sizeHint().width(), captioned->width()) << captioned->objectName().toStdString();
    // Lines in the pane do not wrap, so one message stays on one visual line.
    EXPECT_EQ(form.Memo1->lineWrapMode(), QPlainTextEdit::NoWrap);

    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("Activate"));
    EXPECT_TRUE(form.BitBtn2->isDefault());
    EXPECT_EQ(form.Label1->text(), QStringLiteral("Port (UDP):"));
    EXPECT_EQ(form.SpinEdit2->toolTip(), QStringLiteral("Default Port: 514"));
    EXPECT_EQ(form.Button3->text(), QStringLiteral("Open Save Directory"));
    // Button3 opens the save folder when clicked and shows PopupMenu1 from its arrow part.
    EXPECT_EQ(form.Button3->popupMode(), QToolButton::MenuButtonPopup);
    ASSERT_EQ(form.Button3->menu(), form.PopupMenu1);
    EXPECT_EQ(form.PopupMenu1->actions().value(0)->text(), QStringLiteral("Change Save Directory..."));
    EXPECT_FALSE(form.Button3->icon().isNull());
    EXPECT_FALSE(form.Button1->icon().isNull());
    EXPECT_FALSE(form.Button2->icon().isNull());
    EXPECT_FALSE(form.windowIcon().isNull());

    // Tab order: top panel, pane, bottom panel.
    const QList<QWidget *> order = {form.BitBtn2,   form.SpinEdit2, form.CheckBox2, form.Button3,
                                    form.CheckBox1, form.CheckBox3, form.SpinEdit1, form.CheckBox4,
                                    form.CheckBox5, form.Memo1,     form.Button1,   form.Button2};
    // For each pair, the focus chain is walked from the first control to the next one that takes
    // focus.
    for (int i = 0; i + 1 < order.size(); ++i) {
        QWidget *next = order[i]->nextInFocusChain();
        // The walk skips widgets that take no focus, such as labels and panels.
        while (next && next != order[i + 1] && next->focusPolicy() == Qt::NoFocus)
            next = next->nextInFocusChain();
        // Widgets inside a control (the spin field's line edit) belong to it.
        while (next && next != order[i + 1] && order[i]->isAncestorOf(next))
            next = next->nextInFocusChain();
        // The walk must land on the expected next control; the index in the message names the pair
        // that failed.
        EXPECT_EQ(next, order[i + 1]) << i;
    }

    const QList<QAction *> menus = form.menuBar()->actions();
    // Exactly three top-level menus, in order.
    ASSERT_EQ(menus.size(), 3);
    EXPECT_EQ(menus[0]->text(), QStringLiteral("&File"));
    EXPECT_EQ(menus[1]->text(), QStringLiteral("&View"));
    EXPECT_EQ(menus[2]->text(), QStringLiteral("&Help"));
    EXPECT_EQ(form.File1->actions().value(0)->text(), QStringLiteral("Exit"));
    const QList<QAction *> help = form.Help1->actions();
    // Six help entries, including two separators. Update Notifications is checked but disabled, so
    // it cannot be changed.
    ASSERT_EQ(help.size(), 6);
    EXPECT_EQ(help[0]->text(), QStringLiteral("Online Help"));
    EXPECT_EQ(help[0]->shortcut(), QKeySequence(Qt::Key_F1));
    EXPECT_TRUE(help[1]->isSeparator());
    EXPECT_EQ(help[2]->text(), QStringLiteral("Update Notifications"));
    EXPECT_TRUE(help[2]->isChecked());
    EXPECT_FALSE(help[2]->isEnabled());
    EXPECT_TRUE(help[3]->isSeparator());
    EXPECT_EQ(help[4]->text(), QStringLiteral("Send &Feedback..."));
    EXPECT_EQ(help[5]->text(), QStringLiteral("&About..."));
    EXPECT_TRUE(form.StatusBar1->currentMessage().isEmpty());
}

TEST_F(AppFormTest, BottomButtonsTakeTheBaseFontAndIconsSitFivePixelsFromTheLeftEdge)
{
    TAppForm &form = Create();
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // At 96 DPI or less the scale is 1. At 144 DPI it is 1.5, giving a base font of qRound(16.5) =
    // 17 pixels and an icon offset of qRound(7.5) = 8.
    const double scale = std::max(1.0, form.logicalDpiY() / 96.0);
    EXPECT_EQ(form.font().pixelSize(), qRound(11 * scale));
    // Both bottom buttons use the window's base font, not the bold larger font of BitBtn2.
    for (QPushButton *button : {form.Button1, form.Button2}) {
        EXPECT_EQ(button->font().pixelSize(), form.font().pixelSize()) << button->objectName().toStdString();
        EXPECT_EQ(button->font().family(), form.font().family());
        EXPECT_FALSE(button->font().bold());
    }

    // A solid marker in place of the artwork, whose own transparent edges would blur the measure;
    // the same in the disabled look, since these buttons may be disabled.
    QPixmap marker(16, 16);
    // A pure red marker makes the icon's first column easy to find in the grabbed image.
    marker.fill(QColor(255, 0, 0));
    QIcon icon(marker);
    icon.addPixmap(marker, QIcon::Disabled);
    for (QAbstractButton *button : std::initializer_list<QAbstractButton *>{form.Button1, form.Button2, form.Button3}) {
        SCOPED_TRACE(button->objectName().toStdString());
        button->setIcon(icon);
        button->setIconSize(QSize(16, 16));
        // Columns are scanned left to right until one holds a red pixel; that column is the icon's
        // left edge.
        const QImage image = button->grab().toImage();
        int left = -1;
        for (int x = 0; x < image.width() && left < 0; ++x) {
            for (int y = 0; y < image.height(); ++y) {
                if (image.pixelColor(x, y) == QColor(255, 0, 0)) {
                    left = x;
                    break;
                }
            }
        }
        // The icon starts five scaled pixels from the button's left edge.
        EXPECT_EQ(left, qRound(5 * scale));
    }

    // The text has the room right of the icon to itself, and fits in it.
    for (QAbstractButton *button : std::initializer_list<QAbstractButton *>{form.Button1, form.Button2, form.Button3}) {
        SCOPED_TRACE(button->objectName().toStdString());
        QRect icon;
        QRect text;
        // The plain and the tool button types each report their own icon and text rectangles, so
        // the right type is found by cast.
        if (auto *push = dynamic_cast<Norvale::IconButton *>(button)) {
            icon = push->iconRect();
            text = push->textRect();
        } else if (auto *tool = dynamic_cast<Norvale::IconToolButton *>(button)) {
            icon = tool->iconRect();
            text = tool->textRect();
        }
        ASSERT_TRUE(icon.isValid() && text.isValid());
        // The text starts right of the icon, and its full width fits, so no caption is cut off.
        EXPECT_GT(text.left(), icon.right());
        EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()), text.width());
    }
}

TEST_F(AppFormTest, ClosingStopsTheListenerWithTheWindow)
{
    const int port = FreePort();
    WriteSettings("Port=" + QByteArray::number(port) + "\r\n");
    TAppForm &form = Create();
    // Starting directly through the handler binds the stored free port.
    form.BitBtn2Click();
    ASSERT_TRUE(form.IdSyslogServer1().Active());
    // Destroying the form clears the global settings store and stops the listener, so its port can
    // be bound again.
    m_form.reset();
    EXPECT_EQ(SettingsIni, nullptr);
    // Destroying the window released the port.
    EXPECT_TRUE(Norvale::Test::CanBind(AF_INET, static_cast<std::uint16_t>(port)));
}

// --- Messages: pane and log file ----------------------------------------------------------------

class AppFormMessages : public AppFormTest
{
protected:
    /// Hands one message to the window's handler on another thread, as a listener thread would.
    static void Deliver(TAppForm &form, const QByteArray &datagram) { WindowFixture::Deliver(form, {datagram}); }
};

TEST_F(AppFormMessages, ReceivedDatagramsReachThePaneAndTheLogFile)
{
    const int port = FreePort();
    // The save folder exists, so the log file can be created in it.
    const QString folder = m_root.filePath(QStringLiteral("logs"));
    ASSERT_TRUE(QDir().mkpath(folder));
    WriteSettings("Port=" + QByteArray::number(port) + "\r\nSave=ON\r\nTimestamp=OFF\r\nSave Folder=" + folder.toUtf8()
                  + "\r\n");
    TAppForm &form = Create();
    form.show();
    form.BitBtn2Click();
    ASSERT_TRUE(form.IdSyslogServer1().Active());

    SendDatagram(port, "<13>Nov 25 14:03:07 myhost app: first");
    // Each datagram is added to the pane asynchronously, so the count is waited for before the
    // next is sent.
    ASSERT_TRUE(WaitFor([&] { return PaneLines(form).size() == 1; }));
    SendDatagram(port, "<13>Nov 25 14:03:08 myhost app: second");
    ASSERT_TRUE(WaitFor([&] { return PaneLines(form).size() == 2; }));

    // With the timestamp off and the hostname on, each line starts with the hostname from the
    // message and a blank.
    EXPECT_EQ(PaneLines(form),
              QStringList({QStringLiteral("myhost <13>Nov 25 14:03:07 myhost app: first"),
                           QStringLiteral("myhost <13>Nov 25 14:03:08 myhost app: second")}));
    // Raw texts only, one after the other with nothing between; the writer thread may still be at it.
    const QByteArray both("<13>Nov 25 14:03:07 myhost app: first<13>Nov 25 14:03:08 myhost app: second");
    // Waiting gives the writer thread time; its result is ignored, because the comparison below
    // reports the difference.
    WaitFor([&] { return ReadAll(folder + QStringLiteral("/syslog.txt")) == both; });
    EXPECT_EQ(ReadAll(folder + QStringLiteral("/syslog.txt")), both);
}

TEST_F(AppFormMessages, LineBreaksInADatagramStayInOnePaneLineAndRawInTheFile)
{
    const int port = FreePort();
    const QString folder = m_root.filePath(QStringLiteral("logs"));
    ASSERT_TRUE(QDir().mkpath(folder));
    WriteSettings("Port=" + QByteArray::number(port)
                  + "\r\nSave=ON\r\nTimestamp=OFF\r\nHostname=OFF\r\nDisplay Lines=1\r\nSave Folder=" + folder.toUtf8()
                  + "\r\n");
    TAppForm &form = Create();
    form.show();
    form.BitBtn2Click();
    ASSERT_TRUE(form.IdSyslogServer1().Active());

    // A trailing line feed must not create a second pane line.
    SendDatagram(port, "<13>app: ends in LF\n");
    ASSERT_TRUE(WaitFor([&] { return !PaneLines(form).isEmpty(); }));
    QTest::qWait(100); // a second line, if one came, would be in by now
    // Control bytes in the pane appear as # and three octal digits, so the LF becomes #012 and the
    // line stays single.
    EXPECT_EQ(PaneLines(form), QStringList({QStringLiteral("<13>app: ends in LF#012")}));

    // With cap 1 the pane keeps two messages, however many line breaks they hold.
    SendDatagram(port, QByteArray("<13>a\r\nb\0c", 10));
    // The explicit length keeps the NUL byte, which a plain C string would end at.
    SendDatagram(port, "<13>last");
    // A cap of 1 keeps two lines, so the first message is dropped once these two arrive.
    ASSERT_TRUE(WaitFor([&] { return PaneLines(form).value(1) == QStringLiteral("<13>last"); }));
    // CR, LF and NUL are escaped as #015, #012 and #000 within one line.
    EXPECT_EQ(PaneLines(form), QStringList({QStringLiteral("<13>a#015#012b#000c"), QStringLiteral("<13>last")}));

    // The file holds the raw bytes unescaped and unseparated: 20 + 10 + 8 = 38 bytes, the NUL
    // included, which is why the length is given.
    const QByteArray raw = QByteArray("<13>app: ends in LF\n<13>a\r\nb\0c<13>last", 38);
    WaitFor([&] { return ReadAll(folder + QStringLiteral("/syslog.txt")) == raw; });
    EXPECT_EQ(ReadAll(folder + QStringLiteral("/syslog.txt")), raw);
}

TEST_F(AppFormMessages, CapKeepsOneMoreLineThanItsValueAndALoweredCapWaitsForTheNextMessage)
{
    WriteSettings("Display Lines=3\r\nTimestamp=OFF\r\nHostname=OFF\r\n");
    TAppForm &form = Create();
    // Deliver runs the handler on another thread, so it stands in for a listener thread.
    for (int i = 1; i <= 6; ++i)
        Deliver(form, "m" + QByteArray::number(i));
    // A cap of 3 keeps four lines: the newest message is added before older lines are trimmed to
    // cap + 1.
    EXPECT_EQ(PaneLines(form),
              QStringList({QStringLiteral("m3"), QStringLiteral("m4"), QStringLiteral("m5"), QStringLiteral("m6")}));

    // Lowering the cap does not trim the pane at once; trimming happens only when the next message
    // arrives, and then m7 leaves two lines.
    form.SpinEdit1->setValue(1);
    EXPECT_EQ(PaneLines(form).size(), 4);
    Deliver(form, "m7");
    EXPECT_EQ(PaneLines(form), QStringList({QStringLiteral("m6"), QStringLiteral("m7")}));

    // Cap 0 shows only the newest message; a negative cap counts as 0 and never loops.
    form.SpinEdit1->setValue(0);
    // Cap 0 keeps one line, the newest.
    Deliver(form, "m8");
    EXPECT_EQ(PaneLines(form), QStringList({QStringLiteral("m8")}));
    // A negative cap is treated as 0, so exactly one line stays and trimming ends.
    form.SpinEdit1->setValue(-5);
    Deliver(form, "m9");
    EXPECT_EQ(PaneLines(form), QStringList({QStringLiteral("m9")}));
}

TEST_F(AppFormMessages, DisplayOffLeavesThePaneButSavingGoesOn)
{
    const QString folder = m_root.filePath(QStringLiteral("logs"));
    ASSERT_TRUE(QDir().mkpath(folder));
    WriteSettings("Save=ON\r\nSave Folder=" + folder.toUtf8() + "\r\nTimestamp=OFF\r\nHostname=OFF\r\n");
    TAppForm &form = Create();
    Deliver(form, "kept");
    // Unchecking Display stores OFF and disables the cap field.
    form.CheckBox3->click();
    EXPECT_EQ(Stored(QStringLiteral("Display")), QStringLiteral("OFF"));
    EXPECT_FALSE(form.SpinEdit1->isEnabled());
    Deliver(form, "hidden");
    // The hidden message is not shown but is still saved; the file gets both texts back to back.
    EXPECT_EQ(PaneLines(form), QStringList({QStringLiteral("kept")}));
    WaitFor([&] { return ReadAll(folder + QStringLiteral("/syslog.txt")) == "kepthidden"; });
    EXPECT_EQ(ReadAll(folder + QStringLiteral("/syslog.txt")), QByteArray("kepthidden"));

    // A save folder that went away: saving fails silently, the pane goes on.
    form.CheckBox3->click();
    // After the folder is deleted, saving the next message fails without a box, while the pane
    // still takes it.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    Deliver(form, "after");
    EXPECT_EQ(PaneLines(form).back(), QStringLiteral("after"));
    EXPECT_TRUE(Norvale::MessageBox::shown().isEmpty());
}

TEST_F(AppFormMessages, PrefixesFollowTheCheckBoxesAtEachMessage)
{
    TAppForm &form = Create();
    // Unchecking the design-checked Timestamp box switches the timestamp off.
    form.CheckBox4->click(); // timestamp off, hostname stays on
    Deliver(form, "<13>Nov 25 14:03:07 myhost app: x");
    // An empty hostname still gets its blank.
    Deliver(form, "<13>Nov 25 14:03:07 ");
    // With both prefixes off, the raw text is shown alone.
    form.CheckBox5->click();
    Deliver(form, "plain");
    const QStringList lines = PaneLines(form);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("myhost <13>Nov 25 14:03:07 myhost app: x"));
    // A message without a hostname still gets the blank that follows the hostname.
    EXPECT_TRUE(lines[1].startsWith(QLatin1Char(' ')));
    EXPECT_EQ(lines[2], QStringLiteral("plain"));
    form.CheckBox4->click();
    // With the timestamp on again, something comes before the blank and the text.
    Deliver(form, "stamped");
    EXPECT_TRUE(PaneLines(form).back().endsWith(QStringLiteral(" stamped")));
    EXPECT_NE(PaneLines(form).back(), QStringLiteral("stamped"));
}

TEST_F(AppFormMessages, CheckBoxesAndTheCapFieldStoreTheirSettings)
{
    TAppForm &form = Create();
    struct Row
    {
        QCheckBox *box;
        QString key;
    };
    // Each box is clicked twice, and each click flushes ON or OFF for its new state, starting from
    // whatever start-up set.
    for (const Row &row :
         {Row{form.CheckBox2, QStringLiteral("Save")}, Row{form.CheckBox3, QStringLiteral("Display")},
          Row{form.CheckBox4, QStringLiteral("Timestamp")}, Row{form.CheckBox5, QStringLiteral("Hostname")}}) {
        const bool before = row.box->isChecked();
        row.box->click();
        EXPECT_EQ(Stored(row.key), before ? QStringLiteral("OFF") : QStringLiteral("ON")) << row.key.toStdString();
        row.box->click();
        EXPECT_EQ(Stored(row.key), before ? QStringLiteral("ON") : QStringLiteral("OFF")) << row.key.toStdString();
    }
    // After the loop Save is back to unchecked; one more click checks it and enables Button3.
    form.CheckBox2->click();
    EXPECT_TRUE(form.Button3->isEnabled());

    // An emptied cap field stores 0, unlike the port field, whose lower bound gives 1.
    form.SpinEdit1->setText(QString());
    EXPECT_EQ(Stored(QStringLiteral("Display Lines")), QStringLiteral("0"));
    // A negative cap is stored as typed.
    form.SpinEdit1->setText(QStringLiteral("-7"));
    EXPECT_EQ(Stored(QStringLiteral("Display Lines")), QStringLiteral("-7"));
}

TEST_F(AppFormMessages, StartingClearsThePaneAndLinesStillPendingFromBefore)
{
    WriteSettings("Port=" + QByteArray::number(FreePort()) + "\r\nTimestamp=OFF\r\nHostname=OFF\r\n");
    TAppForm &form = Create();
    // Delivered before the listener starts, so there is a line for starting to clear.
    Deliver(form, "old");
    // A thread calls the server's handler directly, queuing a line that the GUI thread has not yet
    // applied.
    std::thread listener([&] {
        TIdSysLogMessage message;
        // The message is parsed from raw bytes with a loopback peer address, as a received
        // datagram would be.
        message.ReadFromBytes(QByteArray("pending"), QStringLiteral("127.0.0.1"));
        TIdSocketHandle binding;
        form.IdSyslogServer1Syslog(form.IdSyslogServer1(), message, binding);
    });
    listener.join();
    // Starting before the queued line is applied must drop it too, so the pane stays empty after
    // the events are processed.
    form.BitBtn2Click(); // before the pending line was applied
    QCoreApplication::processEvents();
    EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());
    // A second click stops the listener started above.
    form.BitBtn2Click();
}

} // namespace
