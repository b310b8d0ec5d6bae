/*
 * These tests drive SpinField, a number field built around an inner QLineEdit, through text, keys,
 * focus and steps. Value() reads the text as typed, including values outside the bounds, while
 * focus leaving the field and setValue() or stepBy() bring the number inside the bounds. The
 * changed signal counts real text changes only. With shrink to fit on, the inner editor's font
 * gets smaller for a number too wide to show and returns to its size for a short one.
 */
#include "gui/SpinField.h"

#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

using Norvale::SpinField;

namespace {

// Each row gives a text and the Value() expected with bounds 1..65535 and without bounds.
struct ValueCase
{
    const char *text;
    int bounded; // bounds 1..65535
    int unbounded; // no bounds
};

class SpinEditValue : public ::testing::TestWithParam<ValueCase>
{ };

// Value() does not clamp. Unreadable or empty text gives the minimum, which is 1 with these bounds
// and 0 without.
TEST_P(SpinEditValue, TextReadsAsAnIntegerOrTheMinimum)
{
    SpinField port;
    port.setBounds(1, 65535);
    port.setText(QString::fromLatin1(GetParam().text));
    EXPECT_EQ(port.Value(), GetParam().bounded);

    SpinField cap;
    cap.setText(QString::fromLatin1(GetParam().text));
    EXPECT_EQ(cap.Value(), GetParam().unbounded);
}

// Out-of-range numbers such as 70000, 0 and -5 read back as typed. Hex with 0x or $ gives 2*256+2
// = 514. Trailing letters and numbers too large for int read as the minimum. $FFFFFFFF is taken as
// a 32-bit pattern, so -1.
INSTANTIATE_TEST_SUITE_P(Rows, SpinEditValue,
                         ::testing::Values(ValueCase{"514", 514, 514}, ValueCase{"", 1, 0}, ValueCase{"abc", 1, 0},
                                           ValueCase{"70000", 70000, 70000}, ValueCase{"0", 0, 0},
                                           ValueCase{"-5", -5, -5}, ValueCase{"0x202", 514, 514},
                                           ValueCase{"$202", 514, 514}, ValueCase{"12a", 1, 0},
                                           ValueCase{"99999999999", 1, 0},
                                           // The settings file's rule: hexadecimal is a 32-bit pattern.
                                           ValueCase{"$FFFFFFFF", -1, -1}, ValueCase{"+5", 5, 5}));

// A real, active window with a second editor lets focus truly leave the field, so the checks made
// when focus leaves can run.
class SpinEditFocus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        window.resize(200, 100);
        port = new SpinField(&window);
        port->setBounds(1, 65535);
        port->setValue(514);
        other = new QLineEdit(&window);
        other->move(0, 50);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        port->setFocus();
    }

    // Keys are sent to the inner QLineEdit found as a child, since that is where typing happens.
    QLineEdit *edit() { return port->findChild<QLineEdit *>(); }

    QWidget window;
    SpinField *port = nullptr;
    QLineEdit *other = nullptr;
};

// selectAll makes the typed text replace 514. Each of the five keys emits changed, and 70000 is
// kept while editing. Leaving focus clamps it to 65535, which is the sixth change.
TEST_F(SpinEditFocus, EveryKeystrokeChangesTheTextAndOutOfRangeStaysUntilFocusLeaves)
{
    QSignalSpy changes(port, &SpinField::changed);
    edit()->selectAll();
    QTest::keyClicks(edit(), QStringLiteral("70000"));
    EXPECT_EQ(changes.count(), 5);
    EXPECT_EQ(port->text(), QStringLiteral("70000"));
    EXPECT_EQ(port->Value(), 70000);

    other->setFocus();
    EXPECT_EQ(port->text(), QStringLiteral("65535"));
    EXPECT_EQ(changes.count(), 6);
}

// The letter is refused, so 514 stays. Three backspaces from the end empty the field, and the
// empty text then reads as the minimum, 1.
TEST_F(SpinEditFocus, LettersAreRefusedAndAnEmptyFieldCountsAsTheMinimumWithoutBeingRewritten)
{
    edit()->selectAll();
    QTest::keyClicks(edit(), QStringLiteral("q"));
    EXPECT_EQ(port->text(), QStringLiteral("514"));
    QTest::keyClick(edit(), Qt::Key_End);
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(edit(), Qt::Key_Backspace);
    EXPECT_EQ(port->text(), QString());
    EXPECT_EQ(port->Value(), 1);
    // Its value already lies inside the bounds, so leaving changes nothing.
    other->setFocus();
    EXPECT_EQ(port->text(), QString());
    EXPECT_EQ(port->Value(), 1);
}

// 0 is kept while typing, since it lies below the minimum, and is rewritten to 1 only when focus
// leaves.
TEST_F(SpinEditFocus, ZeroIsBroughtUpToTheMinimum)
{
    edit()->selectAll();
    QTest::keyClicks(edit(), QStringLiteral("0"));
    EXPECT_EQ(port->Value(), 0);
    other->setFocus();
    EXPECT_EQ(port->text(), QStringLiteral("1"));
}

// stepBy stops at each bound. An unbounded field steps below zero and takes a large negative value
// from setValue.
TEST(SpinEdit, StepsStayInsideTheBoundsAndUnboundedTakesNegatives)
{
    SpinField port;
    port.setBounds(1, 65535);
    port.setValue(65535);
    port.stepBy(1);
    EXPECT_EQ(port.text(), QStringLiteral("65535"));
    port.setValue(1);
    port.stepBy(-1);
    EXPECT_EQ(port.text(), QStringLiteral("1"));

    SpinField cap;
    cap.setValue(0);
    cap.stepBy(-1);
    EXPECT_EQ(cap.text(), QStringLiteral("-1"));
    cap.setValue(-70000);
    EXPECT_EQ(cap.Value(), -70000);
}

// setValue with the value already shown emits nothing. 70000 is clamped to 65535 at once and emits
// one change.
TEST(SpinEdit, SettingTheSameValueChangesNothing)
{
    SpinField port;
    port.setBounds(1, 65535);
    port.setValue(514);
    QSignalSpy changes(&port, &SpinField::changed);
    port.setValue(514);
    EXPECT_EQ(changes.count(), 0);
    port.setValue(70000);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(port.text(), QStringLiteral("65535"));
}

} // namespace

namespace {

// A number wider than the field is drawn smaller until it fits, and a short one at the field's size.
TEST(SpinFieldFit, ALongNumberShrinksToBeSeenWhole)
{
    // At 19 px, "1000000" does not fit in the 82-pixel field, so the font shrinks to a size from
    // 12 to 18 px at which the text's advance fits the editor's width. "100" brings back 19 px.
    QWidget window;
    SpinField cap(&window);
    QFont font = cap.font();
    font.setPixelSize(19);
    cap.setFont(font);
    cap.setGeometry(0, 0, 82, 33);
    cap.setShrinkToFit(true);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto *edit = cap.findChild<QLineEdit *>();
    ASSERT_NE(edit, nullptr);

    cap.setText(QStringLiteral("100"));
    EXPECT_EQ(edit->font().pixelSize(), 19);
    cap.setText(QStringLiteral("1000000"));
    EXPECT_LT(edit->font().pixelSize(), 19);
    EXPECT_GE(edit->font().pixelSize(), 12);
    EXPECT_LE(QFontMetrics(edit->font()).horizontalAdvance(QStringLiteral("1000000")), edit->width());
    cap.setText(QStringLiteral("100"));
    EXPECT_EQ(edit->font().pixelSize(), 19);
}

} // namespace
