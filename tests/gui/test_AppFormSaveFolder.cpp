#include "gui/AppForm.h"
#include "gui/DesktopIntegration.h"
#include "gui/Dialogs.h"
#include "platform/IniFile.h"
#include "receiver/MessageSink.h"
#include "syslog/SyslogMessage.h"
#include "syslog/SyslogServer.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QMenu>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"
#include "tests/support/WindowFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>

namespace {

using Norvale::Test::FreePort;
using Norvale::Test::ReadAll;
using Norvale::Test::SendDatagram;
using Norvale::Test::WaitFor;
using Norvale::Test::WriteAll;

// Settings that every test starts from: saving on into folder "first", the listener on a free port.
class SaveFolderTest : public Norvale::Test::WindowFixture
{
protected:
    SaveFolderTest()
        : WindowFixture({QStringLiteral("first"), QStringLiteral("second")})
    { }

    void SetUp() override
    {
        WindowFixture::SetUp();
        m_first = Folder(QStringLiteral("first"));
        m_second = Folder(QStringLiteral("second"));
        m_port = FreePort();
        ASSERT_NE(m_port, 0);
        WriteSettings("Save=ON\r\nSave Folder=" + m_first.toUtf8() + "\r\nPort=" + QByteArray::number(m_port)
                      + "\r\nTimestamp=OFF\r\nHostname=OFF\r\n");
        Norvale::FolderDialog::clearNextAnswer();
        // A dialog that no answer was set for would wait for a person: fail instead of hanging.
        m_dialogGuard.setInterval(50);
        QObject::connect(&m_dialogGuard, &QTimer::timeout, [this] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (dialog && !m_expectDialog) {
                ADD_FAILURE() << "a folder dialog came up unanswered";
                dialog->reject();
            }
        });
        m_dialogGuard.start();
    }

    void TearDown() override
    {
        m_dialogGuard.stop();
        WindowFixture::TearDown();
        Norvale::FolderDialog::clearNextAnswer();
    }

    TAppForm &Create()
    {
        TAppForm &form = WindowFixture::Create();
        EXPECT_TRUE(Norvale::MessageBox::shown().isEmpty());
        EXPECT_EQ(SaveFolder, m_first);
        EXPECT_EQ(BrowseFolder, m_first);
        return form;
    }

    /// Picks folder in "Change Save Directory..." as the user would confirm it in the dialog.
    static void Pick(TAppForm &form, const std::optional<QString> &folder)
    {
        Norvale::FolderDialog::setNextAnswer(folder);
        form.ChangeSaveDirectory1->trigger();
    }

    /// Hands one message to the window's handler on another thread, as a listener thread would.
    static void Deliver(TAppForm &form, const QByteArray &datagram)
    {
        std::thread listener([&] {
            TIdSysLogMessage message;
            message.ReadFromBytes(datagram, QStringLiteral("127.0.0.1"));
            TIdSocketHandle binding;
            form.IdSyslogServer1Syslog(form.IdSyslogServer1(), message, binding);
        });
        listener.join();
    }

    /// Until the window's status bar has been brought up to date at least once from now.
    static bool StatusBarPolled(TAppForm &form)
    {
        auto *timer = form.findChild<QTimer *>(QStringLiteral("TimerSaveFailures"));
        if (!timer)
            return false;
        QSignalSpy polls(timer, &QTimer::timeout);
        return WaitFor([&] { return polls.count() >= 1; });
    }

    /// The file as the window wrote it at start-up, with "Save Folder" set to folder.
    QByteArray ExpectedSettings(const QString &folder) const
    {
        return "\xEF\xBB\xBF[Settings]\r\nSave=ON\r\nSave Folder=" + folder.toUtf8()
            + "\r\nPort=" + QByteArray::number(m_port) + "\r\nTimestamp=OFF\r\nHostname=OFF\r\nDisplay=ON\r\n\r\n";
    }

    QString m_first;
    QString m_second;
    int m_port = 0;
    QTimer m_dialogGuard;
    bool m_expectDialog = false;
};

TEST_F(SaveFolderTest, AcceptedFolderIsStoredAndTakesTheNextReceivedMessage)
{
    TAppForm &form = Create();
    ASSERT_EQ(ReadAll(SettingsPath()), ExpectedSettings(m_first));
    form.BitBtn2Click();
    ASSERT_TRUE(form.IdSyslogServer1().Active());
    const QString firstLog = m_first + QStringLiteral("/syslog.txt");
    const QString secondLog = m_second + QStringLiteral("/syslog.txt");

    SendDatagram(m_port, "<13>Nov 25 14:03:07 myhost app: before");
    ASSERT_TRUE(WaitFor([&] { return ReadAll(firstLog) == "<13>Nov 25 14:03:07 myhost app: before"; }));

    Pick(form, m_second);
    EXPECT_EQ(Norvale::FolderDialog::lastStartFolder(), m_first);
    EXPECT_TRUE(Norvale::MessageBox::shown().isEmpty());
    EXPECT_EQ(SaveFolder, m_second);
    EXPECT_EQ(BrowseFolder, m_second);
    // Stored at once, in the place the key already had.
    EXPECT_EQ(ReadAll(SettingsPath()), ExpectedSettings(m_second));

    SendDatagram(m_port, "<13>Nov 25 14:03:08 myhost app: after");
    ASSERT_TRUE(WaitFor([&] { return QFile::exists(secondLog); }));
    EXPECT_TRUE(WaitFor([&] { return ReadAll(secondLog) == "<13>Nov 25 14:03:08 myhost app: after"; }));
    EXPECT_EQ(ReadAll(firstLog), QByteArray("<13>Nov 25 14:03:07 myhost app: before"));

    // The next dialog starts at the folder just taken.
    Pick(form, std::nullopt);
    EXPECT_EQ(Norvale::FolderDialog::lastStartFolder(), m_second);
    form.BitBtn2Click();
}

// A save folder that goes away while receiving: the status bar, empty until then, tells how many
// messages could not be saved, where and why; messages after the folder is back are saved, and the
// count stays, since those messages are still missing from the file.
TEST_F(SaveFolderTest, StatusBarTellsOfMessagesThatCouldNotBeSaved)
{
    TAppForm &form = Create();
    const QString log = m_first + QStringLiteral("/syslog.txt");
    Deliver(form, "<13>one|");
    ASSERT_TRUE(WaitFor([&] { return ReadAll(log) == "<13>one|"; }));
    ASSERT_TRUE(StatusBarPolled(form));
    EXPECT_EQ(form.StatusBar1->currentMessage(), QString());

    ASSERT_TRUE(QDir(m_first).removeRecursively());
    Deliver(form, "<13>two|");
    Deliver(form, "<13>three|");
    const QString expected =
        QStringLiteral("2 messages could not be saved to %1: The specified path was not found").arg(log);
    EXPECT_TRUE(WaitFor([&] { return form.StatusBar1->currentMessage() == expected; }))
        << form.StatusBar1->currentMessage().toStdString();

    ASSERT_TRUE(QDir().mkdir(m_first));
    Deliver(form, "<13>four|");
    EXPECT_TRUE(WaitFor([&] { return ReadAll(log) == "<13>four|"; }));
    EXPECT_TRUE(WaitFor([&] { return !form.Sink().saveFailures().state().failing; }));
    ASSERT_TRUE(StatusBarPolled(form));
    EXPECT_EQ(form.StatusBar1->currentMessage(), expected);
    // The tray keeps showing the application's title.
    EXPECT_EQ(form.TrayIcon1->toolTip(), QStringLiteral("Norvale"));
}

struct RejectedCase
{
    const char *name;
    // Makes a folder where no new file can be created. Tests run as root, which writes into
    // folders whatever their mode says, so "not writable" is made in ways that hold for root too.
    std::function<QString(const QString &root)> make;
};

void PrintTo(const RejectedCase &row, std::ostream *out)
{
    *out << row.name;
}

class RejectedFolder : public SaveFolderTest, public ::testing::WithParamInterface<RejectedCase>
{ };

TEST_P(RejectedFolder, ShowsTheErrorAndKeepsTheSaveFolderButMovesTheBrowseFolder)
{
    const QString rejected = GetParam().make(m_root.path());
    ASSERT_FALSE(rejected.isEmpty());
    TAppForm &form = Create();
    // Whatever is on disk now must survive: the rejection writes nothing.
    const QByteArray untouched("[Settings]\r\nSave Folder=untouched\r\n");
    WriteAll(SettingsPath(), untouched);

    Pick(form, rejected);

    ASSERT_EQ(Norvale::MessageBox::shown().size(), 1);
    const auto &box = Norvale::MessageBox::shown().first();
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.title, QStringLiteral("ERROR"));
    EXPECT_EQ(box.text, QStringLiteral("Directory is not writable!"));
    EXPECT_EQ(SaveFolder, m_first);
    EXPECT_EQ(BrowseFolder, rejected);
    EXPECT_EQ(ReadAll(SettingsPath()), untouched);
    EXPECT_EQ(SettingsIni->ReadString(QStringLiteral("Settings"), QStringLiteral("Save Folder"), QString()), m_first);

    Deliver(form, "still here");
    WaitFor([&] { return ReadAll(m_first + QStringLiteral("/syslog.txt")) == "still here"; });
    EXPECT_EQ(ReadAll(m_first + QStringLiteral("/syslog.txt")), QByteArray("still here"));

    Pick(form, std::nullopt);
    EXPECT_EQ(Norvale::FolderDialog::lastStartFolder(), rejected);
    form.Button3Click();
    EXPECT_EQ(m_opened, QList<QUrl>({QUrl::fromLocalFile(m_first)}));
}

INSTANTIATE_TEST_SUITE_P(NoNewFile, RejectedFolder,
                         ::testing::Values(RejectedCase{"HoldingChkTmp",
                                                        [](const QString &root) {
                                                            const QString folder = root + QStringLiteral("/busy");
                                                            QDir().mkpath(folder);
                                                            QFile probe(folder + QStringLiteral("/chk.tmp"));
                                                            return probe.open(QIODevice::WriteOnly) ? folder
                                                                                                    : QString();
                                                        }},
                                           RejectedCase{"AFileNotAFolder",
                                                        [](const QString &root) {
                                                            const QString file = root + QStringLiteral("/plain.txt");
                                                            QFile plain(file);
                                                            return plain.open(QIODevice::WriteOnly) ? file : QString();
                                                        }},
                                           RejectedCase{
                                               "RemovedMeanwhile",
                                               [](const QString &root) { return root + QStringLiteral("/gone"); }}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SaveFolderTest, ABusyProbeFileIsLeftInPlace)
{
    const QString busy = m_root.filePath(QStringLiteral("busy"));
    ASSERT_TRUE(QDir().mkpath(busy));
    WriteAll(busy + QStringLiteral("/chk.tmp"), "someone else's");
    TAppForm &form = Create();
    Pick(form, busy);
    EXPECT_EQ(ReadAll(busy + QStringLiteral("/chk.tmp")), QByteArray("someone else's"));
    EXPECT_EQ(SaveFolder, m_first);
}

TEST_F(SaveFolderTest, PickingTheCurrentFolderAgainRewritesTheFile)
{
    TAppForm &form = Create();
    // Overwritten behind the window's back: only a real rewrite from the store brings it back.
    WriteAll(SettingsPath(), "stale");
    Pick(form, m_first);
    EXPECT_TRUE(Norvale::MessageBox::shown().isEmpty());
    EXPECT_EQ(SaveFolder, m_first);
    EXPECT_EQ(ReadAll(SettingsPath()), ExpectedSettings(m_first));
}

TEST_F(SaveFolderTest, CancellingChangesNothing)
{
    TAppForm &form = Create();
    Pick(form, m_second);
    WriteAll(SettingsPath(), "stale");
    Pick(form, std::nullopt);
    EXPECT_EQ(Norvale::FolderDialog::lastStartFolder(), m_second);
    EXPECT_EQ(SaveFolder, m_second);
    EXPECT_EQ(BrowseFolder, m_second);
    EXPECT_EQ(ReadAll(SettingsPath()), QByteArray("stale"));
    EXPECT_TRUE(Norvale::MessageBox::shown().isEmpty());
}

TEST_F(SaveFolderTest, OpenSaveDirectoryOpensTheCurrentSaveFolder)
{
    TAppForm &form = Create();
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // The main part of the split button, away from its arrow.
    const QPoint mainPart(10, form.Button3->height() / 2);
    QTest::mouseClick(form.Button3, Qt::LeftButton, {}, mainPart);
    Pick(form, m_second);
    QTest::mouseClick(form.Button3, Qt::LeftButton, {}, mainPart);
    EXPECT_EQ(m_opened, QList<QUrl>({QUrl::fromLocalFile(m_first), QUrl::fromLocalFile(m_second)}));
    EXPECT_TRUE(Norvale::MessageBox::shown().isEmpty());
}

TEST_F(SaveFolderTest, WithSaveOffNeitherTheButtonNorItsMenuCanBeUsed)
{
    TAppForm &form = Create();
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const QPoint mainPart(10, form.Button3->height() / 2);
    const QPoint arrow(form.Button3->width() - 5, form.Button3->height() / 2);

    // Clicking the arrow reports whether the menu opened and closes it again: at once when it is
    // expected, and a menu that is not gets a tenth of a second to come all the same.
    const auto menuOpensFromArrow = [&](bool expected) {
        bool opened = false;
        QTimer closer;
        closer.setInterval(20);
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (form.PopupMenu1->isVisible()) {
                opened = true;
                form.PopupMenu1->close();
            }
        });
        closer.start();
        QTest::mousePress(form.Button3, Qt::LeftButton, {}, arrow);
        QTest::mouseRelease(form.Button3, Qt::LeftButton, {}, arrow);
        if (expected)
            WaitFor([&] { return opened; });
        else
            QTest::qWait(100);
        return opened;
    };
    EXPECT_TRUE(menuOpensFromArrow(true));
    EXPECT_TRUE(form.ChangeSaveDirectory1->isEnabled());

    form.CheckBox2->click();
    ASSERT_FALSE(form.CheckBox2->isChecked());
    EXPECT_FALSE(form.Button3->isEnabled());
    EXPECT_FALSE(form.ChangeSaveDirectory1->isEnabled());
    EXPECT_FALSE(menuOpensFromArrow(false));
    QTest::mouseClick(form.Button3, Qt::LeftButton, {}, mainPart);
    EXPECT_TRUE(m_opened.isEmpty());
    // Not even a direct trigger of the item gets to the dialog.
    Pick(form, m_second);
    EXPECT_EQ(SaveFolder, m_first);
    EXPECT_EQ(BrowseFolder, m_first);

    form.CheckBox2->click();
    EXPECT_TRUE(form.Button3->isEnabled());
    EXPECT_TRUE(form.ChangeSaveDirectory1->isEnabled());
    Pick(form, m_second);
    EXPECT_EQ(SaveFolder, m_second);
}

TEST_F(SaveFolderTest, SaveOffAtStartDisablesTheMenuItemToo)
{
    WriteAll(SettingsPath(), "[Settings]\r\nSave=OFF\r\nSave Folder=" + m_first.toUtf8() + "\r\n");
    TAppForm &form = Create();
    EXPECT_FALSE(form.Button3->isEnabled());
    EXPECT_FALSE(form.ChangeSaveDirectory1->isEnabled());
}

// A conversion killed with an earlier copy leaves a whole copy of syslog.txt: the window clears
// such leftovers when it starts saving, but only while saving is on and only unheld ones.
TEST_F(SaveFolderTest, LeftoversOfAKilledConversionGoAtStartWhenSaving)
{
    for (const bool save : {false, true}) {
        SCOPED_TRACE(save ? "Save=ON" : "Save=OFF");
        const QString leftover = m_first + QStringLiteral("/.syslog.txt.tmp-Dead01");
        const QString foreign = m_first + QStringLiteral("/.syslog.txt.tmp-kept"); // not a name we make
        WriteAll(leftover, "old copy");
        WriteAll(foreign, "someone else's");
        WriteAll(SettingsPath(),
                 QByteArray("[Settings]\r\nSave=") + (save ? "ON" : "OFF") + "\r\nSave Folder=" + m_first.toUtf8()
                     + "\r\n");
        Create();
        EXPECT_EQ(QFile::exists(leftover), !save);
        EXPECT_TRUE(QFile::exists(foreign));
        m_form.reset();
    }
}

// --- The dialog itself, answered through its widgets ----------------------------------------

class RealFolderDialog : public SaveFolderTest
{
protected:
    /// Runs "Change Save Directory..." and hands the dialog that comes up to answer.
    void RunDialog(TAppForm &form, const std::function<void(QFileDialog &)> &answer)
    {
        m_expectDialog = true;
        bool answered = false;
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog || answered)
                return;
            answered = true;
            answer(*dialog);
        });
        poll.start();
        form.ChangeSaveDirectory1->trigger();
        m_expectDialog = false;
        EXPECT_TRUE(answered);
    }
};

TEST_F(RealFolderDialog, StartsInTheBrowseFolderWhichConfirmingPicks)
{
    TAppForm &form = Create();
    form.show();
    Pick(form, m_second);
    WriteAll(SettingsPath(), "stale");
    RunDialog(form, [&](QFileDialog &dialog) {
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Select folder:"));
        EXPECT_EQ(dialog.labelText(QFileDialog::Accept), QStringLiteral("Select"));
        EXPECT_EQ(dialog.fileMode(), QFileDialog::Directory);
        EXPECT_TRUE(dialog.testOption(QFileDialog::ShowDirsOnly));
        EXPECT_EQ(QDir(dialog.directory()).canonicalPath(), QDir(m_second).canonicalPath());
        static_cast<QDialog &>(dialog).accept(); // through the dialog's own checks
    });
    EXPECT_EQ(QDir(SaveFolder).canonicalPath(), QDir(m_second).canonicalPath());
    EXPECT_EQ(BrowseFolder, SaveFolder);
    EXPECT_TRUE(ReadAll(SettingsPath()).contains("Save Folder=" + SaveFolder.toUtf8() + "\r\n"));
}

TEST_F(RealFolderDialog, ClosingTheDialogChangesNothing)
{
    TAppForm &form = Create();
    form.show();
    WriteAll(SettingsPath(), "stale");
    RunDialog(form, [](QFileDialog &dialog) {
        dialog.setDirectory(dialog.directory().filePath(QStringLiteral("..")));
        dialog.reject();
    });
    EXPECT_EQ(SaveFolder, m_first);
    EXPECT_EQ(BrowseFolder, m_first);
    EXPECT_EQ(ReadAll(SettingsPath()), QByteArray("stale"));
}

} // namespace
