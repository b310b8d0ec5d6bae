// The rules dialog and the dialog of one rule, driven without showing them.
#include "gui/Dialogs.h"
#include "gui/RulesDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

#include <stdexcept>

namespace {

using Norvale::JoinArguments;
using Norvale::MessageBox;
using Norvale::Rule;
using Norvale::RuleEditDialog;
using Norvale::RulesDialog;
using Norvale::RulesHost;
using Norvale::SplitArguments;
using namespace Qt::StringLiterals;

// Each row pairs an argument list with the exact line JoinArguments must write, and SplitArguments
// must read that line back into the same list. By the rows, an argument holding a space or tab is
// wrapped in quotes, each quote inside an argument is written as three quotes, and $, ; and | pass
// bare.
TEST(RuleArguments, AreSplitAsWordsAndJoinedBackToTheSameWords)
{
    struct Case
    {
        QStringList arguments;
        QString line;
    };
    const Case cases[] = {
        {{}, u""_s},
        {{u"-v"_s, u"--to"_s, u"ops@example.org"_s}, u"-v --to ops@example.org"_s},
        {{u"two words"_s, u"x"_s}, u"\"two words\" x"_s},
        {{u"say \"hi\""_s}, u"\"say \"\"\"hi\"\"\"\""_s},
        {{u"\"quoted\""_s}, u"\"\"\"quoted\"\"\""_s},
        {{u"tab\there"_s, u"$HOME"_s, u"a;b|c"_s}, u"\"tab\there\" $HOME a;b|c"_s},
        {{u"\" lead"_s}, u"\"\"\"\" lead\""_s},
    };
    for (const Case &c : cases) {
        // The trace tags any failure with the line under test, so the failing row among the seven
        // can be found.
        SCOPED_TRACE(c.line.toStdString());
        EXPECT_EQ(JoinArguments(c.arguments), c.line);
        EXPECT_EQ(SplitArguments(c.line), c.arguments);
    }
    // What the user types need not be what we write back, but it reads the same.
    EXPECT_EQ(SplitArguments(u"  a   \"b c\"d  "_s), (QStringList{u"a"_s, u"b cd"_s}));
}

// Sample fills the fields the edit dialog's tests read with non-trivial values. enabled is false
// so a test can see that the edit dialog leaves it as it was.
Rule Sample()
{
    Rule rule;
    rule.name = u"Backups"_s;
    rule.enabled = false;
    rule.text = u"backup (failed|aborted)"_s;
    rule.regex = true;
    rule.matchCase = true;
    rule.severityFloor = 4;
    rule.host = u"nas"_s;
    rule.hostFile = true;
    rule.notify = true;
    rule.program = u"/usr/local/bin/page"_s;
    rule.arguments = {u"--team"_s, u"on call"_s};
    return rule;
}

// rule() must rebuild a Rule equal to the one shown. Changing the fields must change only what
// they govern.
TEST(RuleEditDialog, ShowsARuleAndGivesItBackAsTheFieldsSay)
{
    const Rule rule = Sample();
    RuleEditDialog dialog(rule);
    EXPECT_EQ(dialog.windowTitle(), u"Rule"_s);
    // The arguments field shows the list through JoinArguments, so the argument with a space comes
    // back quoted.
    EXPECT_EQ(dialog.arguments->text(), u"--team \"on call\""_s);
    EXPECT_EQ(dialog.severityFloor->currentText(), u"Warning"_s);
    EXPECT_EQ(dialog.rule(), rule);

    // Unticking runProgram disables the program field, and rule() then drops both program and
    // arguments instead of keeping values the user can no longer see.
    dialog.runProgram->setChecked(false);
    EXPECT_FALSE(dialog.program->isEnabled());
    dialog.notify->setChecked(false);
    // Spaces around the host are trimmed by rule().
    dialog.host->setText(u"  sw  "_s);
    const Rule edited = dialog.rule();
    EXPECT_TRUE(edited.program.isEmpty());
    EXPECT_TRUE(edited.arguments.isEmpty());
    EXPECT_FALSE(edited.notify);
    EXPECT_EQ(edited.host, u"sw"_s);
    EXPECT_FALSE(edited.enabled); // the switch is the list's
}

// Each row changes a fresh sample dialog and then calls accept(). An empty says means the dialog
// must be accepted with no message box. Otherwise it must stay unaccepted and show exactly one box
// whose text starts with says.
TEST(RuleEditDialog, RefusesWhatCannotWorkAndSaysWhy)
{
    struct Case
    {
        const char *what;
        std::function<void(RuleEditDialog &)> change;
        QString says; // empty: accepted
    };
    const Case cases[] = {
        {"valid", [](RuleEditDialog &) {}, {}},
        {"regex that does not compile", [](RuleEditDialog &d) { d.text->setText(u"fail(ed"_s); },
         u"The regular expression does not compile: "_s},
        {"the same text, plain",
         [](RuleEditDialog &d) {
             // Unticking regex makes the same unbalanced text acceptable, because a plain search
             // text need not compile.
             d.text->setText(u"fail(ed"_s);
             d.regex->setChecked(false);
         },
         {}},
        {"no action",
         [](RuleEditDialog &d) {
             // All three actions off leaves the rule with nothing to do, so it is refused.
             d.hostFile->setChecked(false);
             d.notify->setChecked(false);
             d.runProgram->setChecked(false);
         },
         u"The rule does nothing."_s},
        {"program ticked, none named",
         [](RuleEditDialog &d) {
             // runProgram is still ticked from Sample, and a program made only of spaces counts as
             // none named.
             d.hostFile->setChecked(false);
             d.notify->setChecked(false);
             d.program->setText(u"   "_s);
         },
         u"Name the program to run."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the record of shown boxes makes each row count only its own message.
        MessageBox::clearShown();
        RuleEditDialog dialog(Sample());
        c.change(dialog);
        dialog.accept();
        if (c.says.isEmpty()) {
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            EXPECT_TRUE(MessageBox::shown().isEmpty());
            continue;
        }
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        ASSERT_EQ(MessageBox::shown().size(), 1);
        // On failure, the box's actual text is streamed so the mismatch can be read.
        EXPECT_TRUE(MessageBox::shown()[0].text.startsWith(c.says)) << MessageBox::shown()[0].text.toStdString();
    }
    // The reason names the expression's own error.
    const Norvale::SearchPattern broken(u"fail(ed"_s, true, false);
    // The rows check only the start of the message. Here it must also contain the error that
    // SearchPattern reports for the same expression.
    MessageBox::clearShown();
    RuleEditDialog dialog(Sample());
    dialog.text->setText(u"fail(ed"_s);
    dialog.accept();
    ASSERT_EQ(MessageBox::shown().size(), 1);
    EXPECT_TRUE(MessageBox::shown()[0].text.contains(broken.error()));
    // Clearing again leaves no recorded box for the tests that follow.
    MessageBox::clearShown();
}

/// The window as the dialog sees it.
class FakeHost final : public RulesHost
{
public:
    QList<Rule> rules() const override { return inForce; }
    Activity activity() const override { return now; }
    // The call is counted before it can fail, so a test sees the attempt even when storing throws.
    // When failure is set, inForce keeps the list it had.
    void apply(const QList<Rule> &rules) override
    {
        ++applied;
        if (!failure.isEmpty())
            throw std::runtime_error(failure.toStdString());
        inForce = rules;
    }

    // inForce is what rules() hands the dialog and what a successful apply replaces.
    QList<Rule> inForce;
    Activity now;
    int applied = 0;
    // A non-empty failure makes apply throw with this text.
    QString failure;
};

// With notify set, the rule passes the "does nothing" check. With no text or floor, its match
// column reads "Any message".
Rule Named(const QString &name)
{
    Rule rule;
    rule.name = name;
    rule.notify = true;
    return rule;
}

// Column returns one column's text for every top-level row, in row order.
QStringList Column(const RulesDialog &dialog, int column)
{
    QStringList texts;
    for (int row = 0; row < dialog.list->topLevelItemCount(); ++row)
        texts << dialog.list->topLevelItem(row)->text(column);
    return texts;
}

QStringList Names(const QList<Rule> &rules)
{
    QStringList names;
    for (const Rule &rule : rules)
        names << rule.name;
    return names;
}

TEST(RulesDialog, FromFilterStartsANewRuleWithTheFiltersFields)
{
    FakeHost host;
    Rule filter;
    filter.text = u"link down"_s;
    filter.regex = true;
    filter.matchCase = true;
    filter.severityFloor = 3;
    filter.host = u"switch"_s;
    RulesDialog dialog(host, filter);
    EXPECT_EQ(dialog.windowTitle(), u"Rules"_s);
    std::optional<Rule> started;
    // setEditor swaps the edit dialog for a function that gets the starting rule and a parent. The
    // function returns the finished rule, or nullopt for a cancel, so no window opens.
    dialog.setEditor([&](const Rule &start, QWidget *) -> std::optional<Rule> {
        started = start;
        Rule finished = start;
        finished.hostFile = true;
        return finished;
    });
    dialog.fromFilterButton->click();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->text, u"link down"_s);
    EXPECT_TRUE(started->regex);
    EXPECT_TRUE(started->matchCase);
    EXPECT_EQ(started->severityFloor, 3);
    EXPECT_EQ(started->host, u"switch"_s);
    EXPECT_EQ(started->name, u"Rule 1"_s);
    ASSERT_EQ(dialog.rules().size(), 1);
    EXPECT_TRUE(dialog.rules()[0].hostFile);
    // The match column quotes the text, puts the flags in parentheses and writes floor 3 as "Error
    // or worse". The parts are joined by middle dots.
    EXPECT_EQ(
        Column(dialog, RulesDialog::MatchColumn),
        QStringList{u"\u201clink down\u201d (regex, case) \u00b7 Error or worse \u00b7 host \u201cswitch\u201d"_s});
    EXPECT_EQ(Column(dialog, RulesDialog::ActionsColumn), QStringList{u"host file"_s});
    // A rule not yet in force has no count, so the column shows "new".
    EXPECT_EQ(Column(dialog, RulesDialog::CountColumn), QStringList{u"new"_s});
    EXPECT_EQ(dialog.currentRow(), 0);

    // A cancelled editor adds nothing.
    dialog.setEditor([](const Rule &, QWidget *) { return std::nullopt; });
    dialog.addButton->click();
    EXPECT_EQ(dialog.rules().size(), 1);
}

// Row moves, edits and removals must stay in the dialog's own list. Only accept() hands the result
// to the host.
TEST(RulesDialog, EditsRemovesAndReordersThenOkPutsTheListInForce)
{
    FakeHost host;
    host.inForce = {Named(u"a"_s), Named(u"b"_s), Named(u"c"_s)};
    // The counts pair with the host's rules by position: a 10, b 20, c 30.
    host.now.matches = {10, 20, 30};
    RulesDialog dialog(host, Rule());
    EXPECT_EQ(Column(dialog, RulesDialog::CountColumn), (QStringList{u"10"_s, u"20"_s, u"30"_s}));
    EXPECT_EQ(Column(dialog, RulesDialog::MatchColumn), (QStringList(3, u"Any message"_s)));
    EXPECT_FALSE(dialog.upButton->isEnabled()); // the first row is current

    // On the last row, down is disabled. Up swaps rows 2 and 1, and the current row follows the
    // moved rule.
    dialog.setCurrentRow(2);
    EXPECT_FALSE(dialog.downButton->isEnabled());
    dialog.upButton->click();
    EXPECT_EQ(Names(dialog.rules()), (QStringList{u"a"_s, u"c"_s, u"b"_s}));
    EXPECT_EQ(dialog.currentRow(), 1);
    dialog.setCurrentRow(0);
    // Down on row 0 swaps it with row 1, giving c, a, b.
    dialog.downButton->click();
    EXPECT_EQ(Names(dialog.rules()), (QStringList{u"c"_s, u"a"_s, u"b"_s}));
    // The counts go with their rules.
    EXPECT_EQ(Column(dialog, RulesDialog::CountColumn), (QStringList{u"30"_s, u"10"_s, u"20"_s}));

    dialog.setEditor([](const Rule &start, QWidget *) -> std::optional<Rule> {
        Rule edited = start;
        edited.name += u" edited"_s;
        return edited;
    });
    // Row 2 is b at this point, so b becomes "b edited". Then c, on row 0, is removed and a takes
    // its place as current.
    dialog.setCurrentRow(2);
    dialog.editButton->click();
    dialog.setCurrentRow(0);
    dialog.removeButton->click();
    EXPECT_EQ(dialog.currentRow(), 0);
    // Switched off in the list: kept, in its place.
    dialog.list->topLevelItem(1)->setCheckState(RulesDialog::OnColumn, Qt::Unchecked);
    // Add goes through the same editor, so the new rule's default name also gets " edited".
    dialog.addButton->click();
    EXPECT_EQ(Names(dialog.rules()), (QStringList{u"a"_s, u"b edited"_s, u"Rule 3 edited"_s}));
    EXPECT_EQ(Column(dialog, RulesDialog::CountColumn), (QStringList{u"10"_s, u"20"_s, u"new"_s}));
    EXPECT_EQ(host.applied, 0);

    // One apply carries the list in its shown order, with each row's On box as enabled.
    dialog.accept();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(host.applied, 1);
    EXPECT_EQ(Names(host.inForce), (QStringList{u"a"_s, u"b edited"_s, u"Rule 3 edited"_s}));
    EXPECT_TRUE(host.inForce[0].enabled);
    EXPECT_FALSE(host.inForce[1].enabled);
}

TEST(RulesDialog, SaysWhatEachRuleMatchesAndDoes)
{
    FakeHost host;
    // As a regex, "a(b" does not compile. The row says it matches nothing, and the tooltip gives
    // the compile error.
    Rule broken = Named(u"broken"_s);
    broken.text = u"a(b"_s;
    broken.regex = true;
    // The same text, plain, is accepted. Floor 0 shows as "Emergency" without "or worse".
    Rule plain = Named(u"plain"_s);
    plain.text = u"a(b"_s;
    plain.severityFloor = 0;
    plain.hostFile = true;
    plain.program = u"/opt/tools/page"_s;
    plain.arguments = {u"on call"_s};
    host.inForce = {broken, plain};
    RulesDialog dialog(host, Rule());
    EXPECT_EQ(Column(dialog, RulesDialog::MatchColumn),
              (QStringList{u"\u201ca(b\u201d (regex) (matches nothing)"_s, u"\u201ca(b\u201d \u00b7 Emergency"_s}));
    EXPECT_TRUE(dialog.list->topLevelItem(0)
                    ->toolTip(RulesDialog::MatchColumn)
                    .startsWith(u"The regular expression does not compile: "_s));
    // Actions are listed as host file, notify, then "run" with the program's file name only. The
    // tooltip gives the full command, with arguments quoted as JoinArguments writes them.
    EXPECT_EQ(Column(dialog, RulesDialog::ActionsColumn), (QStringList{u"notify"_s, u"host file, notify, run page"_s}));
    EXPECT_EQ(dialog.list->topLevelItem(1)->toolTip(RulesDialog::ActionsColumn), u"/opt/tools/page \"on call\""_s);
}

// Each dialog lives in its own scope, so it is destroyed before the host is checked.
TEST(RulesDialog, CancelAndAnUnchangedOkLeaveTheRulesInForceAlone)
{
    FakeHost host;
    host.inForce = {Named(u"a"_s), Named(u"b"_s)};
    {
        RulesDialog dialog(host, Rule());
        dialog.removeButton->click();
        dialog.reject();
    }
    // Cancel throws away the removal without calling apply.
    EXPECT_EQ(host.applied, 0);
    EXPECT_EQ(host.inForce.size(), 2);
    {
        RulesDialog dialog(host, Rule());
        dialog.accept();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    // OK with an unchanged list is still accepted, but apply is not called.
    EXPECT_EQ(host.applied, 0);
}

TEST(RulesDialog, ARuleSetThatCannotBeStoredKeepsTheDialogOpenAndSaysWhy)
{
    FakeHost host;
    host.failure = u"Cannot create file \"/ro/rules.ini\". Permission denied"_s;
    RulesDialog dialog(host, Rule());
    dialog.setEditor([](const Rule &start, QWidget *) -> std::optional<Rule> {
        Rule rule = start;
        rule.notify = true;
        return rule;
    });
    // Adding a rule makes the list differ from the host's, so accept() must call apply.
    dialog.addButton->click();
    MessageBox::clearShown();
    // apply throws here. The dialog stays unaccepted and shows the exception's text in one box.
    dialog.accept();
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(host.applied, 1);
    ASSERT_EQ(MessageBox::shown().size(), 1);
    EXPECT_TRUE(MessageBox::shown()[0].text.contains(u"Permission denied"_s));
    EXPECT_EQ(dialog.rules().size(), 1); // nothing the user made is lost
    MessageBox::clearShown();
}

TEST(RulesDialog, CountsAndFailuresAreReadAgainWhileItIsOpen)
{
    FakeHost host;
    host.inForce = {Named(u"a"_s)};
    host.now.matches = {1};
    RulesDialog dialog(host, Rule());
    // The problems label stays hidden while no program or host file has failed.
    EXPECT_TRUE(dialog.problems->isHidden());
    // The activity changes after construction. The dialog re-reads it on its own timer, so the
    // test waits up to four refresh intervals for the count to change.
    host.now.matches = {1234};
    host.now.programsFailed = 2;
    host.now.programsSkipped = 5;
    host.now.lastProgramError = u"page: exit status 3"_s;
    host.now.hostFileFailures = 7;
    // Counts are written with QLocale, so 1234 appears with the locale's grouping.
    const QString thousands = QLocale().toString(1234);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return dialog.list->topLevelItem(0)->text(RulesDialog::CountColumn) == thousands; },
                        RulesDialog::RefreshInterval * 4));
    EXPECT_FALSE(dialog.problems->isHidden());
    EXPECT_EQ(dialog.problems->text(),
              u"Programs: 2 failed, 5 skipped (last: page: exit status 3). Host files: 7 not saved."_s);
}

} // namespace
