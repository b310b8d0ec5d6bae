#include "gui/AppForm.h"
#include "gui/FindBar.h"
#include "gui/LineView.h"
#include "gui/PaneControls.h"
#include "gui/PaneView.h"
#include "gui/SpinField.h"
#include "platform/IniFile.h"
#include "receiver/PaneFeed.h"
#include "syslog/SyslogMessage.h"
#include "syslog/SyslogServer.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"
#include "tests/support/WindowFixture.h"

#include <thread>

namespace {

using Norvale::Test::FreePort;
using Norvale::Test::WaitFor;

class AppFormPane : public Norvale::Test::WindowFixture
{
protected:
    QString Stored(const QString &key) const
    {
        const TMemIniFile ini(SettingsPath());
        return ini.ReadString(QStringLiteral("Settings"), key, QStringLiteral("<missing>"));
    }

    TAppForm &Shown()
    {
        // Plain lines: the raw text alone.
        WriteSettings("Timestamp=OFF\r\nHostname=OFF\r\nPort=" + QByteArray::number(FreePort()) + "\r\n");
        TAppForm &form = Create();
        form.show();
        form.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&form));
        return form;
    }

    const QList<QByteArray> Mixed = {
        "<11>Dec 13 10:00:00 alpha su: error one", // error
        "<14>Dec 13 10:00:01 beta app: fine", // info
        "<12>Dec 13 10:00:02 alpha app: Error two", // warning
        "<15>Dec 13 10:00:03 gamma app: noise", // debug
    };
};

TEST_F(AppFormPane, ColourBySeverityIsOffAndUnstoredUntilTheUserSwitchesIt)
{
    {
        TAppForm &form = Create();
        EXPECT_FALSE(form.PaneTools().colourAction()->isChecked());
        EXPECT_FALSE(form.PaneTools().view()->colourBySeverity());
        EXPECT_EQ(Stored(QStringLiteral("Severity Colours")), QStringLiteral("<missing>"));
        form.PaneTools().colourAction()->trigger();
        EXPECT_TRUE(form.PaneTools().view()->colourBySeverity());
        EXPECT_EQ(Stored(QStringLiteral("Severity Colours")), QStringLiteral("ON"));
    }
    m_form.reset();
    const QByteArray before = Norvale::Test::ReadAll(SettingsPath());
    TAppForm &again = Create();
    EXPECT_TRUE(again.PaneTools().colourAction()->isChecked());
    EXPECT_TRUE(again.PaneTools().view()->colourBySeverity());
    // Taking the stored value in is no change: the file stays as it was.
    EXPECT_EQ(Norvale::Test::ReadAll(SettingsPath()), before);
    again.PaneTools().colourAction()->trigger();
    EXPECT_EQ(Stored(QStringLiteral("Severity Colours")), QStringLiteral("OFF"));
}

// By keyboard: Ctrl+F, typing, Enter and Shift+Enter, F3, Escape. Enter in the bar finds; it
// must not reach the start button.
TEST_F(AppFormPane, FindByKeyboardStepsThroughMatchesAndEscapeCloses)
{
    TAppForm &form = Shown();
    Deliver(form, Mixed);
    Norvale::FindBar *bar = form.PaneTools().bar();
    ASSERT_TRUE(bar->isHidden());

    QTest::keyClick(form.Memo1, Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(bar->isVisible());
    EXPECT_TRUE(bar->text->hasFocus());
    QTest::keyClicks(bar->text, QStringLiteral("error"));
    EXPECT_EQ(bar->status->text(), QStringLiteral("2 matches"));

    QTest::keyClick(bar->text, Qt::Key_Return);
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("Activate"));
    EXPECT_EQ(bar->status->text(), QStringLiteral("1 of 2"));
    EXPECT_EQ(form.Memo1->textCursor().selectedText(), QStringLiteral("error"));
    QTest::keyClick(bar->text, Qt::Key_Return);
    EXPECT_EQ(bar->status->text(), QStringLiteral("2 of 2"));
    EXPECT_EQ(form.Memo1->textCursor().selectedText(), QStringLiteral("Error"));
    QTest::keyClick(bar->text, Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(bar->status->text(), QStringLiteral("1 of 2"));
    QTest::keyClick(bar->text, Qt::Key_F3);
    EXPECT_EQ(bar->status->text(), QStringLiteral("2 of 2"));
    QTest::keyClick(bar->text, Qt::Key_F3, Qt::ShiftModifier);
    EXPECT_EQ(bar->status->text(), QStringLiteral("1 of 2"));
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("Activate"));

    // "error one" stays selected and is the only match of the case.
    bar->matchCase->click();
    EXPECT_EQ(bar->status->text(), QStringLiteral("1 of 1"));

    QTest::keyClick(bar->text, Qt::Key_Escape);
    EXPECT_TRUE(bar->isHidden());
    EXPECT_EQ(form.PaneTools().view()->matchCount(), 0);
    for (QTextBlock block = form.Memo1->document()->begin(); block.isValid(); block = block.next())
        EXPECT_TRUE(block.layout()->formats().isEmpty()) << block.text().toStdString();
}

TEST_F(AppFormPane, InvalidPatternSaysWhyInTheBarAndMatchesNothing)
{
    TAppForm &form = Shown();
    Deliver(form, Mixed);
    Norvale::FindBar *bar = form.PaneTools().bar();
    form.PaneTools().findAction()->trigger();
    bar->regex->click();
    QTest::keyClicks(bar->text, QStringLiteral("error("));
    EXPECT_TRUE(bar->status->text().startsWith(QStringLiteral("Invalid pattern: ")))
        << bar->status->text().toStdString();
    EXPECT_GT(bar->status->text().size(), QStringLiteral("Invalid pattern: ").size());
    EXPECT_EQ(form.PaneTools().view()->matchCount(), 0);
    QTest::keyClick(bar->text, Qt::Key_Return);
    EXPECT_FALSE(form.Memo1->textCursor().hasSelection());
    // As a filter it shows nothing, rather than everything.
    bar->showOnlyMatching->click();
    EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());
}

// What the bar says and where its controls sit, as patterns are typed: an invalid one is named
// with the place of the fault as the user counts characters (or "at the end"), the label follows
// every change of the text, and a long message moves nothing in the bar.
TEST_F(AppFormPane, InvalidPatternsSayWhereTheFaultIsAndTheBarStaysPut)
{
    TAppForm &form = Shown();
    Deliver(form, Mixed);
    Norvale::FindBar *bar = form.PaneTools().bar();
    form.PaneTools().findAction()->trigger();
    bar->regex->click();
    QCoreApplication::processEvents();
    const QList<QWidget *> controls = bar->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    ASSERT_GE(controls.size(), 10);
    QList<QRect> placed;
    for (const QWidget *control : controls)
        placed.append(control->geometry());
    const auto expectPlacedAsBefore = [&](const char *when) {
        QCoreApplication::processEvents();
        for (qsizetype i = 0; i < controls.size(); ++i)
            EXPECT_EQ(controls[i]->geometry(), placed[i])
                << when << ": " << controls[i]->metaObject()->className() << " moved from x " << placed[i].x()
                << ", width " << placed[i].width() << " to x " << controls[i]->x() << ", width "
                << controls[i]->width();
    };

    // Typed one character after another: the label must not keep what "(" alone said.
    QTest::keyClicks(bar->text, QStringLiteral("(disk"));
    EXPECT_EQ(bar->status->text(), QStringLiteral("Invalid pattern: at the end, missing closing parenthesis"));
    expectPlacedAsBefore("(disk");

    struct Row
    {
        QString pattern;
        const char *place; // as the user counts: a character in the text field, from 1
    };
    const Row rows[] = {
        {QStringLiteral("a)b"), "at character 2"},
        {QStringLiteral("[z-a]"), "at character 4"},
        // Characters outside the BMP take two code units each, but are one character to the user.
        {QString::fromUtf8("\xf0\x9f\x98\x80\xf0\x9f\x98\x80)"), "at character 3"},
        // So is a letter with a combining accent.
        {QString::fromUtf8("e\xcc\x81)"), "at character 2"},
        {QStringLiteral("ab["), "at the end"},
    };
    for (const Row &row : rows) {
        bar->text->setText(row.pattern);
        const QString said = bar->status->text();
        EXPECT_TRUE(said.startsWith(QStringLiteral("Invalid pattern: ") + QString::fromLatin1(row.place) + u','))
            << row.pattern.toStdString() << ": " << said.toStdString();
        expectPlacedAsBefore(row.place);
    }
    bar->text->setText(QStringLiteral("error"));
    EXPECT_EQ(bar->status->text(), QStringLiteral("2 matches"));
    expectPlacedAsBefore("valid again");
}

// A match chosen before the pattern changes is kept only while it is a match of the new one;
// otherwise the next match of the new pattern from there is chosen, or none is selected.
TEST_F(AppFormPane, ChangingThePatternMovesOrClearsTheChosenMatch)
{
    TAppForm &form = Shown();
    Deliver(form, Mixed);
    Norvale::FindBar *bar = form.PaneTools().bar();
    Norvale::PaneView *view = form.PaneTools().view();
    form.PaneTools().findAction()->trigger();
    QTest::keyClicks(bar->text, QStringLiteral("error"));
    QTest::keyClick(bar->text, Qt::Key_Return);
    ASSERT_EQ(form.Memo1->textCursor().selectedText(), QStringLiteral("error"));
    ASSERT_EQ(bar->status->text(), QStringLiteral("1 of 2"));

    struct Row
    {
        const char *pattern;
        const char *selected; // empty: nothing selected
        const char *status;
    };
    const Row rows[] = {
        {"error one", "error one", "1 of 1"}, // typed on: the longer match at the same place
        {"two", "two", "1 of 1"}, // elsewhere: the next match after it
        {"app", "app", "3 of 3"}, // the next one after it in the pane
        {"zzz", "", "No matches"},
    };
    for (const Row &row : rows) {
        bar->text->setText(QString::fromLatin1(row.pattern));
        const QTextCursor cursor = form.Memo1->textCursor();
        EXPECT_EQ(cursor.selectedText(), QString::fromLatin1(row.selected)) << row.pattern;
        EXPECT_EQ(bar->status->text(), QString::fromLatin1(row.status)) << row.pattern;
        EXPECT_EQ(view->currentMatch() > 0, cursor.hasSelection()) << row.pattern;
    }
}

// Opening the bar makes the pane shorter; a view that follows the newest lines keeps showing them.
TEST_F(AppFormPane, OpeningTheBarKeepsTheNewestLinesInView)
{
    TAppForm &form = Shown();
    QList<QByteArray> many;
    for (int i = 1; i <= 80; ++i)
        many.append("<14>Dec 13 10:00:00 alpha app: line " + QByteArray::number(i));
    Deliver(form, many);
    QScrollBar *scroll = form.Memo1->verticalScrollBar();
    ASSERT_GT(scroll->maximum(), 0);
    ASSERT_EQ(scroll->value(), scroll->maximum());
    const int height = form.Memo1->height();

    QTest::keyClick(form.Memo1, Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(WaitFor([&] { return form.Memo1->height() < height; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(scroll->value(), scroll->maximum());
    const QTextBlock last = form.Memo1->document()->lastBlock();
    EXPECT_EQ(last.text(), QStringLiteral("<14>Dec 13 10:00:00 alpha app: line 80"));
    EXPECT_LE(form.Memo1->cursorRect(QTextCursor(last)).bottom(), form.Memo1->viewport()->height());
    EXPECT_TRUE(form.PaneTools().view()->following());
}

// While the view holds, Ctrl+End follows the newest lines again from anywhere in the window, the
// find bar's field and the spin fields included.
TEST_F(AppFormPane, CtrlEndFollowsAgainFromAnywhereInTheWindow)
{
    TAppForm &form = Shown();
    QList<QByteArray> many;
    for (int i = 1; i <= 80; ++i)
        many.append("<14>Dec 13 10:00:00 alpha app: line " + QByteArray::number(i));
    Deliver(form, many);
    Norvale::FindBar *bar = form.PaneTools().bar();
    Norvale::PaneView *view = form.PaneTools().view();
    form.PaneTools().findAction()->trigger();
    QTest::keyClicks(bar->text, QStringLiteral("line"));
    QScrollBar *scroll = form.Memo1->verticalScrollBar();

    const QList<QWidget *> places = {bar->text, form.SpinEdit1, form.CheckBox4, form.Memo1};
    for (QWidget *place : places) {
        const std::string name = place->metaObject()->className();
        scroll->setValue(0);
        Deliver(form, {"<14>Dec 13 10:00:01 alpha app: more"});
        ASSERT_FALSE(view->following()) << name;
        ASSERT_EQ(view->newLines(), 1) << name;
        place->setFocus();
        ASSERT_TRUE(place->hasFocus()) << name;
        QTest::keyClick(place, Qt::Key_End, Qt::ControlModifier);
        EXPECT_TRUE(view->following()) << name;
        EXPECT_EQ(scroll->value(), scroll->maximum()) << name;
        EXPECT_EQ(view->newLines(), 0) << name;
    }

    // Only this window's widgets: the key in another window leaves the view where it is.
    scroll->setValue(0);
    Deliver(form, {"<14>Dec 13 10:00:02 alpha app: more"});
    ASSERT_FALSE(view->following());
    QLineEdit elsewhere;
    QTest::keyClick(&elsewhere, Qt::Key_End, Qt::ControlModifier);
    EXPECT_FALSE(view->following());
    EXPECT_EQ(view->newLines(), 1);
}

// The filter works on the severities and hosts of real messages, those received before and after
// it is set; the status bar says how many it shows, beside anything else shown there.
TEST_F(AppFormPane, FilterShowsOnlyPassingMessagesAndSaysHowMany)
{
    TAppForm &form = Shown();
    Deliver(form, Mixed);
    Norvale::FindBar *bar = form.PaneTools().bar();
    QLabel *status = form.StatusBar1->findChild<QLabel *>(QStringLiteral("PaneStatus"));
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->isHidden());

    form.PaneTools().findAction()->trigger();
    bar->showOnlyMatching->click();
    bar->severityFloor->setCurrentIndex(4); // warning and worse
    EXPECT_EQ(PaneLines(form), QStringList({QString::fromLatin1(Mixed[0]), QString::fromLatin1(Mixed[2])}));
    EXPECT_EQ(status->text(), QStringLiteral("showing 2 of 4"));
    EXPECT_TRUE(status->isVisible());
    EXPECT_TRUE(form.StatusBar1->currentMessage().isEmpty());

    QTest::keyClicks(bar->host, QStringLiteral("ALPHA"));
    QTest::keyClicks(bar->text, QStringLiteral("two"));
    EXPECT_EQ(PaneLines(form), QStringList{QString::fromLatin1(Mixed[2])});
    Deliver(form, {"<10>Dec 13 10:00:04 alpha app: two again", "<10>Dec 13 10:00:05 beta app: two"});
    EXPECT_EQ(PaneLines(form),
              QStringList({QString::fromLatin1(Mixed[2]), QStringLiteral("<10>Dec 13 10:00:04 alpha app: two again")}));
    EXPECT_EQ(status->text(), QStringLiteral("showing 2 of 6"));

    bar->showOnlyMatching->click();
    EXPECT_EQ(PaneLines(form).size(), 6);
    EXPECT_TRUE(status->isHidden());
}

TEST_F(AppFormPane, StartForgetsTheKeptMessages)
{
    TAppForm &form = Shown();
    Deliver(form, Mixed);
    form.PaneTools().findAction()->trigger();
    form.PaneTools().bar()->showOnlyMatching->click();
    form.BitBtn2Click();
    ASSERT_TRUE(form.IdSyslogServer1().Active());
    EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());
    EXPECT_EQ(form.PaneTools().view()->kept().size(), 0);
    form.PaneTools().bar()->showOnlyMatching->click();
    EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());
}

TEST_F(AppFormPane, ContextMenuIsTheEditMenuWithFindAndColours)
{
    TAppForm &form = Shown();
    QStringList texts;
    QTimer::singleShot(0, &form, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        // The standard items carry their shortcut after a tab.
        for (QAction *action : menu->actions())
            texts.append(action->text().section(QLatin1Char('\t'), 0, 0));
        menu->close();
    });
    Q_EMIT form.Memo1->customContextMenuRequested(QPoint(5, 5));
    EXPECT_TRUE(texts.contains(QStringLiteral("&Copy"))) << texts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("Select All"))) << texts.join(QLatin1Char('|')).toStdString();
    ASSERT_GE(texts.size(), 2);
    EXPECT_EQ(texts.mid(texts.size() - 2),
              QStringList({QStringLiteral("&Find..."), QStringLiteral("Colour by severity")}));
}

} // namespace

// Above 1,000 lines the line view stands in for the text pane, with the messages, find and the
// start button's Enter as the text pane has them; a cap of 1,000 or fewer brings the text pane back.
TEST_F(AppFormPane, ALargeCapShowsTheLineViewInThePanesPlace)
{
    TAppForm &form = Shown();
    Deliver(form, Mixed);
    Norvale::LineView *lines = form.PaneLines();
    ASSERT_NE(lines, nullptr);
    EXPECT_TRUE(lines->isHidden());

    form.SpinEdit1->setText(QStringLiteral("5000"));
    EXPECT_EQ(Stored(QStringLiteral("Display Lines")), QStringLiteral("5000"));
    Deliver(form, {"<14>Dec 13 10:00:04 delta app: after"});
    ASSERT_TRUE(form.PaneTools().large());
    EXPECT_TRUE(lines->isVisible());
    EXPECT_TRUE(form.Memo1->isHidden());
    // Tabbing from the top panel reaches the line view where it reached the text pane.
    QWidget *next = form.Memo1->nextInFocusChain();
    while (next && next != lines && (form.Memo1->isAncestorOf(next) || next->focusPolicy() == Qt::NoFocus))
        next = next->nextInFocusChain();
    EXPECT_EQ(next, lines);
    ASSERT_EQ(lines->source()->rowCount(), 5);
    EXPECT_EQ(lines->source()->rowText(0), QStringLiteral("<11>Dec 13 10:00:00 alpha su: error one"));
    EXPECT_EQ(lines->source()->rowText(4), QStringLiteral("<14>Dec 13 10:00:04 delta app: after"));

    // Enter in the pane does not reach the window's default button; Alt+Enter reaches the details
    // action, which it would not if the view took it as Enter.
    lines->setFocus();
    QTest::keyClick(lines, Qt::Key_Return);
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("Activate"));
    // (The messages handed over here carry no received bytes, so there are no details to show.)
    QSignalSpy details(form.PaneTools().detailsAction(), &QAction::triggered);
    QTest::keyClick(lines, Qt::Key_Return, Qt::AltModifier);
    EXPECT_EQ(details.count(), 1);

    Norvale::FindBar *bar = form.PaneTools().bar();
    QTest::keyClick(lines, Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(bar->isVisible());
    QTest::keyClicks(bar->text, QStringLiteral("error"));
    EXPECT_EQ(bar->status->text(), QStringLiteral("2 matches"));
    QTest::keyClick(bar->text, Qt::Key_Return);
    EXPECT_EQ(bar->status->text(), QStringLiteral("1 of 2"));
    EXPECT_EQ(lines->selectedText(), QStringLiteral("error"));
    QTest::keyClick(bar->text, Qt::Key_Escape);

    // A cap beyond a million keeps a million lines; the setting keeps what was typed.
    form.SpinEdit1->setText(QStringLiteral("5000000"));
    EXPECT_EQ(Stored(QStringLiteral("Display Lines")), QStringLiteral("5000000"));

    form.SpinEdit1->setText(QStringLiteral("2"));
    Deliver(form, {"<14>Dec 13 10:00:05 delta app: back"});
    EXPECT_FALSE(form.PaneTools().large());
    EXPECT_TRUE(form.Memo1->isVisible());
    EXPECT_TRUE(lines->isHidden());
    EXPECT_EQ(PaneLines(form),
              QStringList({QStringLiteral("<15>Dec 13 10:00:03 gamma app: noise"),
                           QStringLiteral("<14>Dec 13 10:00:04 delta app: after"),
                           QStringLiteral("<14>Dec 13 10:00:05 delta app: back")}));
}
