// Rules in the main window: rules.ini read at start, the Rules dialog from the View menu, and a
// match that notifies reaching the notifier.
#include "gui/AlertRelay.h"
#include "gui/AppForm.h"
#include "gui/DesktopNotifier.h"
#include "gui/FindBar.h"
#include "gui/PaneControls.h"
#include "gui/RulesDialog.h"
#include "receiver/MessageSink.h"
#include "receiver/Rules.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"
#include "tests/support/WindowFixture.h"

#include <functional>
#include <vector>

namespace {

using Norvale::AlertThrottle;
using Norvale::MessageBox;
using Norvale::Rule;
using Norvale::RulesDialog;
using Norvale::Test::ReadAll;
using Norvale::Test::WriteAll;
using namespace Qt::StringLiterals;

// Keeps every notice handed to show, in order, so a test can count the alerts and read them
// without a desktop notification appearing.
class FakeNotifier final : public Norvale::Notifier
{
public:
    void show(const AlertThrottle::Notice &notice) override { shown.push_back(notice); }
    std::vector<AlertThrottle::Notice> shown;
};

class AppFormRules : public Norvale::Test::WindowFixture
{
protected:
    // rules.ini sits beside the executable of the fixture's environment; several tests check only
    // whether this file exists.
    QString RulesPath() const { return m_env.ExeFolder + u"/rules.ini"_s; }

    /// Runs act on the Rules dialog once Rules1 has opened it; act closes it.
    void WithDialog(TAppForm &form, const std::function<void(RulesDialog &)> &act)
    {
        // ran, act and form are referenced only from inside trigger's modal loop below, so they
        // still exist whenever the timer fires.
        bool ran = false;
        // The timer is parented to the form, so it goes with the window even if no dialog ever
        // comes up to stop it.
        auto *poll = new QTimer(&form);
        QObject::connect(poll, &QTimer::timeout, poll, [&, poll] {
            if (auto *dialog = qobject_cast<RulesDialog *>(QApplication::activeModalWidget())) {
                // Stopped before act runs, so a dialog that act keeps open is not handed to act
                // again on a later tick.
                poll->stop();
                ran = true;
                act(*dialog);
                // act may leave the dialog open, for example when accept is refused; rejecting it
                // ends the modal loop so trigger can return.
                if (dialog->isVisible())
                    dialog->reject();
                // deleteLater, because the timer is still inside its own timeout handler here.
                poll->deleteLater();
            }
        });
        poll->start(10);
        // The poll must be started first: trigger does not return until the modal dialog has
        // closed.
        form.Rules1->trigger();
        EXPECT_TRUE(ran);
    }

    // Notifying rule at severity floor 3: a message with PRI 11 has 11 mod 8 = 3 and matches it;
    // PRI 14 has 14 mod 8 = 6, which the tests expect to fall below the floor.
    static Rule ErrorsRule()
    {
        Rule rule;
        rule.name = u"Errors"_s;
        rule.severityFloor = 3;
        rule.notify = true;
        return rule;
    }
    // Off by default; the per-host file test turns it on so that hosts matching "switch" are
    // written to their own file.
    static Rule SwitchesRule()
    {
        Rule rule;
        rule.name = u"Switches"_s;
        rule.host = u"switch"_s;
        rule.hostFile = true;
        rule.enabled = false;
        return rule;
    }
};

// Expects four actions in the View menu: a separator third, then Rules last.
TEST_F(AppFormRules, TheViewMenuEndsWithRules)
{
    TAppForm &form = Create();
    const QList<QAction *> items = form.View1->actions();
    ASSERT_FALSE(items.isEmpty());
    ASSERT_EQ(items.size(), 4);
    EXPECT_TRUE(items[2]->isSeparator());
    EXPECT_EQ(items[3], form.Rules1);
    EXPECT_EQ(form.Rules1->text(), u"&Rules..."_s);
}

TEST_F(AppFormRules, WithoutRulesNothingIsWrittenEvenWhenTheDialogIsConfirmed)
{
    TAppForm &form = Create();
    EXPECT_TRUE(form.RulesInForce().isEmpty());
    EXPECT_EQ(form.Sink().rules(), nullptr);
    const QByteArray settings = ReadAll(SettingsPath(), "<none>");
    WithDialog(form, [](RulesDialog &dialog) { dialog.reject(); });
    EXPECT_FALSE(QFile::exists(RulesPath()));
    WithDialog(form, [](RulesDialog &dialog) { dialog.accept(); });
    EXPECT_FALSE(QFile::exists(RulesPath()));
    // Nor does settings.ini learn anything.
    EXPECT_EQ(ReadAll(SettingsPath(), "<none>"), settings);
    // Hidden files are listed too, so a dot-named file left in the folder would also fail the
    // check.
    QStringList files = QDir(m_env.ExeFolder).entryList(QDir::Files | QDir::Hidden);
    files.removeAll(u"settings.ini"_s);
    EXPECT_TRUE(files.isEmpty()) << files.join(u", "_s).toStdString();
    EXPECT_TRUE(MessageBox::shown().isEmpty());
}

TEST_F(AppFormRules, OkStoresTheRulesFromTheFindBarAndPutsThemInForce)
{
    TAppForm &form = Create();
    // These find bar values are what the from-filter button is expected to copy into the rule
    // handed to the editor.
    Norvale::FindBar &bar = *form.PaneTools().bar();
    bar.text->setText(u"link (up|down)"_s);
    bar.regex->setChecked(true);
    bar.matchCase->setChecked(true);
    bar.severityFloor->setCurrentIndex(4);
    bar.host->setText(u"switch"_s);
    Rule started;
    WithDialog(form, [&](RulesDialog &dialog) {
        // The editor replaces the interactive edit step: it records the rule it starts from and
        // returns a renamed copy with hostFile set.
        dialog.setEditor([&](const Rule &start, QWidget *) -> std::optional<Rule> {
            started = start;
            Rule rule = start;
            rule.name = u"Links"_s;
            rule.hostFile = true;
            return rule;
        });
        dialog.fromFilterButton->click();
        dialog.accept();
    });
    EXPECT_EQ(started.text, u"link (up|down)"_s);
    EXPECT_TRUE(started.regex);
    EXPECT_TRUE(started.matchCase);
    EXPECT_EQ(started.severityFloor, 4);
    EXPECT_EQ(started.host, u"switch"_s);

    ASSERT_TRUE(QFile::exists(RulesPath()));
    const QList<Rule> stored = Norvale::ReadRules(RulesPath());
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].name, u"Links"_s);
    EXPECT_EQ(stored[0].text, u"link (up|down)"_s);
    EXPECT_TRUE(stored[0].hostFile);
    // The rules in force, the sink's rules and the stored file must all hold the same single rule.
    EXPECT_EQ(form.RulesInForce(), stored);
    ASSERT_NE(form.Sink().rules(), nullptr);
    EXPECT_EQ(form.Sink().rules()->rules(), stored);

    // Removing them all empties the file that now exists, and the sink has no rules again.
    WithDialog(form, [](RulesDialog &dialog) {
        // With only one rule listed, this click leaves the list empty; accepting then rewrites the
        // existing file with no rules.
        dialog.removeButton->click();
        dialog.accept();
    });
    EXPECT_TRUE(Norvale::ReadRules(RulesPath()).isEmpty());
    EXPECT_EQ(form.Sink().rules(), nullptr);
}

TEST_F(AppFormRules, AMatchOfANotifyingRuleReachesTheNotifierAndIsCounted)
{
    // Written before Create so the window reads the rules at start: Switches, which is off, is
    // index 0 and Errors is index 1.
    Norvale::WriteRules(RulesPath(), {SwitchesRule(), ErrorsRule()});
    const QByteArray written = ReadAll(RulesPath());
    TAppForm &form = Create();
    ASSERT_EQ(form.RulesInForce().size(), 2);
    FakeNotifier notifier;
    form.Alerts().setNotifier(&notifier);

    // A second dialog built on the same source and never shown; its count column is used to watch
    // match counts refresh.
    RulesDialog counts(form.RulesSource(), Rule());
    EXPECT_EQ(counts.list->topLevelItem(1)->text(RulesDialog::CountColumn), u"0"_s);
    Deliver(form,
            {"<11>Dec 13 10:00:00 db1 app: disk full\nsecond line", // error: matches
             "<14>Dec 13 10:00:01 switch7 app: fine"}); // info: below the floor, and the other is off
    // The notice arrives asynchronously, so the test waits up to two seconds for it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notifier.shown.empty(); }, 2000));
    ASSERT_EQ(notifier.shown.size(), 1u);
    const Norvale::RuleAlert &alert = notifier.shown[0].alert;
    EXPECT_EQ(alert.ruleName, u"Errors"_s);
    // The rule index follows file order, so Errors is 1.
    EXPECT_EQ(alert.rule, 1);
    EXPECT_EQ(alert.severity, 3);
    EXPECT_EQ(alert.host, u"db1"_s);
    EXPECT_EQ(alert.text, u"app: disk full"_s); // the first line, without the header it repeats
    EXPECT_EQ(notifier.shown[0].more, 0u);
    EXPECT_EQ(Norvale::DescribeNotice(notifier.shown[0]).summary, u"Errors"_s);

    const Norvale::RulesHost::Activity activity = form.RulesSource().activity();
    // Match counts per rule by index: none for the disabled Switches, one for Errors.
    EXPECT_EQ(activity.matches, (QList<std::uint64_t>{0, 1}));
    // The count column refreshes on a timer; four refresh intervals give it time for at least one
    // update.
    ASSERT_TRUE(QTest::qWaitFor([&] { return counts.list->topLevelItem(1)->text(RulesDialog::CountColumn) == u"1"_s; },
                                RulesDialog::RefreshInterval * 4));
    EXPECT_EQ(counts.list->topLevelItem(0)->text(RulesDialog::CountColumn), u"0"_s);
    // Reading the rules at start wrote nothing.
    EXPECT_EQ(ReadAll(RulesPath()), written);
    form.Alerts().setNotifier(nullptr);
}

// A host's file that cannot be written is reported in the status bar as syslog.txt's failures are.
TEST_F(AppFormRules, AFilePerHostThatFailsIsReported)
{
    Rule switches = SwitchesRule();
    // Enabled here so that switch7 and switch8 both get files of their own under the save folder.
    switches.enabled = true;
    Norvale::WriteRules(RulesPath(), {switches});
    const QString save = Folder(u"save"_s);
    ASSERT_TRUE(QDir().mkpath(save));
    WriteAll(SettingsPath(), "[Settings]\r\nSave Folder=" + save.toUtf8() + "\r\n");
    TAppForm &form = Create();
    ASSERT_EQ(SaveFolder, save);
    const QString blocked = SaveFolder + u"/syslog-switch7.txt"_s;
    // A directory takes the file's path, so opening syslog-switch7.txt fails while switch8's file
    // is written normally.
    ASSERT_TRUE(QDir().mkpath(blocked)); // a folder where the file would go
    Deliver(form, {"<14>Dec 13 10:00:01 switch7 app: kept apart", "<14>Dec 13 10:00:02 switch8 app: fine"});
    // Only a prefix is compared, since the reason reported by the system follows the colon.
    const QString expected = u"1 message could not be saved to "_s + blocked + u": "_s;
    EXPECT_TRUE(QTest::qWaitFor([&] { return form.StatusBar1->currentMessage().startsWith(expected); }, 5000))
        << form.StatusBar1->currentMessage().toStdString();
    EXPECT_EQ(ReadAll(SaveFolder + u"/syslog-switch8.txt"_s), QByteArray("<14>Dec 13 10:00:02 switch8 app: fine"));
}

TEST_F(AppFormRules, ARulesFileWithProblemsIsReportedAndKept)
{
    // A byte order mark, then a rule whose Severity is not a number from 0 to 7.
    const QByteArray body = "\xef\xbb\xbf[Rule1]\r\nName=Odd\r\nSeverity=loud\r\nNotify=1\r\n";
    WriteAll(RulesPath(), body);
    TAppForm &form = Create();
    ASSERT_EQ(MessageBox::shown().size(), 1);
    EXPECT_EQ(MessageBox::shown()[0].icon, QMessageBox::Warning);
    EXPECT_TRUE(MessageBox::shown()[0].text.contains(u"Rule1: \"Severity\" is not 0 to 7."_s))
        << MessageBox::shown()[0].text.toStdString();
    ASSERT_EQ(form.RulesInForce().size(), 1);
    // The bad Severity value is expected to load as floor 7 instead of dropping the rule.
    EXPECT_EQ(form.RulesInForce()[0].severityFloor, 7);
    // Reporting the problem must leave the file byte for byte as it was.
    EXPECT_EQ(ReadAll(RulesPath()), body);
}

TEST_F(AppFormRules, ARulesFileThatCannotBeReadIsReportedAndNeverWrittenOver)
{
    // A folder where the file should be: it cannot be read, whoever runs the test.
    ASSERT_TRUE(QDir().mkpath(RulesPath()));
    TAppForm &form = Create();
    ASSERT_EQ(MessageBox::shown().size(), 1);
    EXPECT_EQ(MessageBox::shown()[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(form.RulesInForce().isEmpty());
    // Cleared so that the count below reflects only the refusal to save.
    MessageBox::clearShown();
    WithDialog(form, [](RulesDialog &dialog) {
        dialog.setEditor([](const Rule &start, QWidget *) -> std::optional<Rule> {
            Rule rule = start;
            rule.notify = true;
            return rule;
        });
        // Adds one rule from the editor; accepting then tries to write rules.ini, whose path is a
        // folder.
        dialog.addButton->click();
        dialog.accept();
        // Refused: the dialog stays open with the user's rule.
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(dialog.rules().size(), 1);
    });
    ASSERT_EQ(MessageBox::shown().size(), 1);
    EXPECT_EQ(MessageBox::shown()[0].icon, QMessageBox::Critical);
    // The folder is still there: the refused save left it in place.
    EXPECT_TRUE(QFileInfo(RulesPath()).isDir());
    EXPECT_TRUE(form.RulesInForce().isEmpty());
    EXPECT_EQ(form.Sink().rules(), nullptr);
}

} // namespace
