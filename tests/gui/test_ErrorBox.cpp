/*
 * Tests how errors are turned into message boxes: the rule errorBoxText uses to end a message with
 * a full stop, and the standard box raised by showErrorBox. It also covers runGuarded with
 * Norvale::Exception and with a std exception, exceptions thrown from an event handler, and the
 * one-shot answer of MessageBox. No real dialog is inspected: each test reads the boxes recorded
 * in MessageBox::shown(). The fixture clears that record before and after each test, so every
 * count starts from zero.
 */
#include "core/Exception.h"
#include "gui/Dialogs.h"
#include "gui/ErrorBox.h"

#include <QCoreApplication>
#include <QEvent>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct ErrorBoxTextCase
{
    const char *message;
    const char *shown;
};

class ErrorBoxText : public ::testing::TestWithParam<ErrorBoxTextCase>
{ };

// The rows compare the last character with "." (0x2E). "2" (0x32), "/" (0x2F) and "é" (U+00E9)
// sort after it and get one. "!", ")", ",", "-", '"' and "'" sort before it and get none. An empty
// message stays empty.
TEST_P(ErrorBoxText, AddsAFullStopOnlyAfterCharactersSortingAfterIt)
{
    EXPECT_EQ(Norvale::errorBoxText(QString::fromUtf8(GetParam().message)), QString::fromUtf8(GetParam().shown));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ErrorBoxText,
    ::testing::Values(ErrorBoxTextCase{"Could not bind socket. Address and port are already in use",
                                       "Could not bind socket. Address and port are already in use."},
                      ErrorBoxTextCase{"Already ends.", "Already ends."}, ErrorBoxTextCase{"Surprise!", "Surprise!"},
                      ErrorBoxTextCase{"(in brackets)", "(in brackets)"},
                      ErrorBoxTextCase{"path ends in a slash/", "path ends in a slash/."},
                      ErrorBoxTextCase{"Code: 2", "Code: 2."}, ErrorBoxTextCase{"comma,", "comma,"},
                      ErrorBoxTextCase{"Cannot create file \"x\"", "Cannot create file \"x\""},
                      ErrorBoxTextCase{"Failed to set data for 'A'", "Failed to set data for 'A'"},
                      ErrorBoxTextCase{"dash-", "dash-"}, ErrorBoxTextCase{"\xc3\xa9", "\xc3\xa9."},
                      ErrorBoxTextCase{"", ""}));

class ErrorBoxTest : public ::testing::Test
{
protected:
    // Cleared on both sides, so a box left by another test cannot change this test's counts.
    void SetUp() override { Norvale::MessageBox::clearShown(); }
    void TearDown() override { Norvale::MessageBox::clearShown(); }
};

TEST_F(ErrorBoxTest, StandardBoxCarriesTheApplicationTitleAndTheErrorIcon)
{
    Norvale::showErrorBox(QStringLiteral("Cannot create file"));
    ASSERT_EQ(Norvale::MessageBox::shown().size(), 1);
    const auto &box = Norvale::MessageBox::shown().front();
    EXPECT_EQ(box.title, QStringLiteral("Norvale"));
    EXPECT_EQ(box.text, QStringLiteral("Cannot create file."));
    EXPECT_EQ(box.icon, QMessageBox::Critical);
}

// A throw inside runGuarded becomes one box, and runGuarded still returns, so the third lambda
// runs and sets after. "Grüße" ends in "e", which sorts after ".", so it gains one.
TEST_F(ErrorBoxTest, GuardShowsOurOwnAndForeignErrorsAndGoesOn)
{
    bool after = false;
    Norvale::runGuarded([] { throw Norvale::Exception(QStringLiteral("Gr\u00fc\u00dfe")); });
    Norvale::runGuarded([] { throw std::runtime_error("Failed to set data for 'A - B'"); });
    Norvale::runGuarded([&] { after = true; });
    ASSERT_EQ(Norvale::MessageBox::shown().size(), 2);
    EXPECT_EQ(Norvale::MessageBox::shown()[0].text, QStringLiteral("Gr\u00fc\u00dfe."));
    // A closing quote sorts before ".", so it gets none.
    EXPECT_EQ(Norvale::MessageBox::shown()[1].text, QStringLiteral("Failed to set data for 'A - B'"));
    EXPECT_TRUE(after);
}

// Throws out of event() for every User event and counts them, so the test can see both posted
// events delivered.
class ThrowingObject : public QObject
{
public:
    int events = 0;
    bool event(QEvent *event) override
    {
        if (event->type() == QEvent::User) {
            ++events;
            throw Norvale::Exception(QStringLiteral("handler failed"));
        }
        return QObject::event(event);
    }
};

// Both events reach the object even though the first one's handler threw, and each throw yields
// its own box under the application title.
TEST_F(ErrorBoxTest, UncaughtErrorOfAnEventIsShownAndTheLoopGoesOn)
{
    ThrowingObject object;
    QCoreApplication::postEvent(&object, new QEvent(QEvent::User));
    QCoreApplication::postEvent(&object, new QEvent(QEvent::User));
    QCoreApplication::processEvents();
    EXPECT_EQ(object.events, 2);
    ASSERT_EQ(Norvale::MessageBox::shown().size(), 2);
    EXPECT_EQ(Norvale::MessageBox::shown()[0].title, QStringLiteral("Norvale"));
    EXPECT_EQ(Norvale::MessageBox::shown()[0].text, QStringLiteral("handler failed."));
}

// The answer set by setNextAnswer is used up by the first show. The second show has no answer set
// and returns the first button offered, Yes from Yes | No. Both calls are recorded.
TEST_F(ErrorBoxTest, NextAnswerIsUsedOnceThenTheFirstButtonOffered)
{
    Norvale::MessageBox::setNextAnswer(QMessageBox::No);
    EXPECT_EQ(Norvale::MessageBox::show(nullptr, QMessageBox::Question, QStringLiteral("t"), QStringLiteral("q"),
                                        QMessageBox::Yes | QMessageBox::No),
              QMessageBox::No);
    EXPECT_EQ(Norvale::MessageBox::show(nullptr, QMessageBox::Question, QStringLiteral("t"), QStringLiteral("q"),
                                        QMessageBox::Yes | QMessageBox::No),
              QMessageBox::Yes);
    EXPECT_EQ(Norvale::MessageBox::shown().size(), 2);
}

} // namespace
