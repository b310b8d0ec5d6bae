/*
 * Tests the feedback service: whole-string e-mail validation, trimming of low control codes,
 * building the feedback text and form fields, recognising the server's acceptance answer, and
 * PostFeedback's HTTPS-then-HTTP attempts. The pure helpers run through parameterised row tables.
 * PostFeedbackTest inherits the TrustedTlsTest fixture, and its HTTPS loopback servers present
 * that fixture's s_identity certificate. Each post test starts its own servers on separate ports.
 * It then tells which attempts PostFeedback made by counting the requests each server received.
 */
#include "services/Feedback.h"
#include "services/WebHelpers.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TrustedTls.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using Norvale::IsValidEmail;
using Norvale::Feedback::Choice;
using Norvale::Test::LoopbackServer;

namespace {

// One validation case: why labels the row in failure output, and valid is the result IsValidEmail
// must give for address.
struct EmailRow
{
    const char *why;
    QString address;
    bool valid;
};

// gtest finds this overload by argument-dependent lookup, so a failing row is shown by its reason
// instead of by raw bytes of its members.
void PrintTo(const EmailRow &row, std::ostream *out)
{
    *out << row.why;
}

class EmailTest : public testing::TestWithParam<EmailRow>
{ };

TEST_P(EmailTest, MatchesTheWholeAddressAgainstThePattern)
{
    EXPECT_EQ(IsValidEmail(GetParam().address), GetParam().valid) << GetParam().why;
}

// Together the rows fix the pattern. The local part uses ASCII letters, digits and "_.+-". The
// first domain label uses letters, digits and '-'. A dot must follow, then a tail of letters,
// digits, dots and hyphens that ends in a letter or digit. The rows with a line feed, NUL or lone
// surrogate show that the match is anchored at both ends of the whole string and is not per line.
INSTANTIATE_TEST_SUITE_P(
    Rows, EmailTest,
    testing::Values(
        EmailRow{"shortest accepted form", u"a@b.c"_s, true},
        EmailRow{"every character of the local part", u"Az09_.+-@b.c"_s, true},
        EmailRow{"letters of both cases and digits everywhere", u"John.Doe@Mail-1.Example2.ORG"_s, true},
        EmailRow{"hyphen in the first domain label", u"a@b-c.d"_s, true},
        EmailRow{"hyphens and dots in the tail", u"a@b.c-d.e"_s, true},
        EmailRow{"the tail may hold a dot right after the first", u"a@b..c"_s, true},
        EmailRow{"the tail may begin with a hyphen", u"a@b.-c"_s, true},
        EmailRow{"a hyphen in the tail class is no range: '/' lies between '.' and '0'", u"a@b./c"_s, false},
        EmailRow{"empty", QString(), false}, EmailRow{"no local part", u"@b.c"_s, false},
        EmailRow{"no '@'", u"ab.c"_s, false}, EmailRow{"no dot after the '@'", u"a@bc"_s, false},
        EmailRow{"empty first domain label", u"a@.c"_s, false}, EmailRow{"nothing after the dot", u"a@b."_s, false},
        EmailRow{"ends in a hyphen", u"a@b.c-"_s, false}, EmailRow{"ends in a dot", u"a@b.c."_s, false},
        EmailRow{"blank inside", u"a b@c.d"_s, false}, EmailRow{"blank at the end", u"a@b.c "_s, false},
        EmailRow{"blank at the start", u" a@b.c"_s, false},
        EmailRow{"non-ASCII letter in the local part", u"\u00e4@b.c"_s, false},
        EmailRow{"non-ASCII letter at the end", u"a@b.c\u00e9"_s, false},
        EmailRow{"non-ASCII digit at the end", u"a@b.c\u0661"_s, false}, EmailRow{"two '@'", u"a@b@c.d"_s, false},
        EmailRow{"underscore in the domain", u"a@b_c.d"_s, false}, EmailRow{"plus in the domain", u"a@b+c.d"_s, false},
        EmailRow{"line feed after the end", u"a@b.c\n"_s, false},
        EmailRow{"line feed before the start", u"\na@b.c"_s, false},
        EmailRow{"a valid second line does not count", u"x y\na@b.c"_s, false},
        EmailRow{"a valid first line does not count", u"a@b.c\nx y"_s, false},
        EmailRow{"embedded NUL before the end", QString::fromUtf16(u"a@b.c\0d", 7), false},
        EmailRow{"embedded NUL in the local part", QString::fromUtf16(u"a\0b@c.d", 7), false},
        EmailRow{"lone surrogate", u"a@b.c"_s + QChar(0xD800), false}));

// Only characters with code 32 or below are removed, including NUL and the space itself, and only
// at the ends. Inner blanks such as the one in "a b" stay.
TEST(FeedbackText, TrimLowRemovesCodesUpTo32FromBothEndsOnly)
{
    EXPECT_EQ(Norvale::Feedback::TrimLow(u"\x01\t \r\na b\x1f \x20"_s), u"a b"_s);
    EXPECT_EQ(Norvale::Feedback::TrimLow(QString::fromUtf16(u"\0x\0", 3)), u"x"_s);
    // A no-break space and DEL are above 32 and stay.
    EXPECT_EQ(Norvale::Feedback::TrimLow(u"\u00a0x\x7f"_s), u"\u00a0x\x7f"_s);
    // A string made only of low codes trims to an empty result.
    EXPECT_EQ(Norvale::Feedback::TrimLow(u" \t "_s), QString());
}

// One FeedbackText case: the choice and raw memo in, the exact text expected out.
struct TextRow
{
    Choice choice;
    QString memo;
    QString text;
};

class FeedbackTextTest : public testing::TestWithParam<TextRow>
{ };

TEST_P(FeedbackTextTest, JoinsTheChoiceLineAndTheTrimmedMemo)
{
    EXPECT_EQ(Norvale::Feedback::FeedbackText(GetParam().choice, GetParam().memo), GetParam().text);
}

// The rows show the shape of the text. Like or Dislike gives a choice line ending in a lone "\r",
// and None gives no line. The memo follows with its ends trimmed and each inner "\n" turned into
// "\r\n". For example, "\n first\nsecond \n\n" becomes "first\r\nsecond". A memo that trims to
// nothing adds nothing, so None with a blank memo yields an empty text.
INSTANTIATE_TEST_SUITE_P(
    Rows, FeedbackTextTest,
    testing::Values(TextRow{Choice::Like, QString(), u"I like it!\r"_s},
                    TextRow{Choice::Dislike, u"  \n "_s, u"I dislike it!\r"_s},
                    TextRow{Choice::Like, u"\n first\nsecond \n\n"_s, u"I like it!\rfirst\r\nsecond"_s},
                    TextRow{Choice::None, u"one\n\ntwo"_s, u"one\r\n\r\ntwo"_s},
                    TextRow{Choice::None, u" \t\n"_s, QString()}, TextRow{Choice::None, QString(), QString()}));

// Fields come out as "name=value" lines in the fixed order cmd, appname, version, feedback, email.
// Values are not escaped here ("feedback=x=y" stays raw), because FormBody splits each line only
// at its first '='.
TEST(FeedbackFields, KeepTheirOrderAndOmitAnEmptyAddress)
{
    EXPECT_EQ(Norvale::Feedback::FeedbackFields(u"Maker - Product"_s, u"1.2"_s, u"x=y"_s, u"a@b.c"_s),
              (QStringList{u"cmd=feedback"_s, u"appname=Maker - Product"_s, u"version=1.2"_s, u"feedback=x=y"_s,
                           u"email=a@b.c"_s}));
    // An empty address drops the email line entirely instead of sending "email=".
    EXPECT_EQ(Norvale::Feedback::FeedbackFields(u"Maker - Product"_s, u"1.2"_s, u"text"_s, QString()),
              (QStringList{u"cmd=feedback"_s, u"appname=Maker - Product"_s, u"version=1.2"_s, u"feedback=text"_s}));
}

struct AnswerRow
{
    QString answer;
    bool accepted;
};

// Quoted so that blanks and line breaks around the answer show in failure output.
void PrintTo(const AnswerRow &row, std::ostream *out)
{
    *out << '"' << row.answer.toStdString() << '"';
}

class AnswerTest : public testing::TestWithParam<AnswerRow>
{ };

TEST_P(AnswerTest, OnlyOkWithLineBreaksOrBlanksAroundIsAccepted)
{
    EXPECT_EQ(Norvale::Feedback::IsAccepted(GetParam().answer), GetParam().accepted);
}

// Acceptance needs exactly "OK" in that case, with only blanks, tabs or line breaks around it. A
// no-break space, a second "OK", a trailing dot or an empty answer all fail.
INSTANTIATE_TEST_SUITE_P(Rows, AnswerTest,
                         testing::Values(AnswerRow{u"OK"_s, true}, AnswerRow{u"OK\r\n"_s, true},
                                         AnswerRow{u"OK\n"_s, true}, AnswerRow{u"\r\n OK\r\r\n\n"_s, true},
                                         AnswerRow{u"\tOK "_s, true}, AnswerRow{u"ok"_s, false},
                                         AnswerRow{u"Ok"_s, false}, AnswerRow{u"OK."_s, false},
                                         AnswerRow{u"OK\nOK"_s, false}, AnswerRow{u"O\nK"_s, false},
                                         AnswerRow{u"\u00a0OK"_s, false}, AnswerRow{QString(), false}));

// The post's choice of attempts, against servers on separate ports.
class PostFeedbackTest : public Norvale::Test::TrustedTlsTest
{
protected:
    // Both schemes point at the loopback address. Only the port, which is picked by each server,
    // tells the attempts apart.
    static QString url(bool https, quint16 port)
    {
        return (https ? u"https://127.0.0.1:"_s : u"http://127.0.0.1:"_s) + QString::number(port)
            + u"/php/feedback.php"_s;
    }

    // A minimal field list; PostFeedback sends it as the body "cmd=feedback&feedback=hello".
    const QStringList m_fields{u"cmd=feedback"_s, u"feedback=hello"_s};
};

TEST_F(PostFeedbackTest, RefusedHttpsIsRepeatedOverHttp)
{
    // A port where connections are refused, so the HTTPS attempt fails before any request is sent.
    Norvale::Test::RefusingPort refusing;
    LoopbackServer plain(LoopbackServer::response("200 OK", "text/plain", "OK\r\n"));
    // The refused HTTPS attempt counts as a failure, so the same fields go once to the plain
    // server, and its "OK" makes the result true.
    EXPECT_TRUE(Norvale::Feedback::PostFeedback(m_fields, url(true, refusing.port()), url(false, plain.port())));
    ASSERT_EQ(plain.requests().size(), 1);
    EXPECT_EQ(Norvale::Test::requestBody(plain.requests().first()), "cmd=feedback&feedback=hello");
}

TEST_F(PostFeedbackTest, AnHttpsAnswerIsNeverRepeated)
{
    // Both a success and an error status are tried. Either way the HTTPS answer "Not today" is
    // final, the result is false, and the plain server stays untouched.
    for (const QByteArray &status : {QByteArray("200 OK"), QByteArray("500 Internal Server Error")}) {
        LoopbackServer secure(LoopbackServer::response(status, "text/plain", "Not today"), s_identity);
        LoopbackServer plain(LoopbackServer::response("200 OK", "text/plain", "OK"));
        EXPECT_FALSE(Norvale::Feedback::PostFeedback(m_fields, url(true, secure.port()), url(false, plain.port())))
            << status.constData();
        EXPECT_EQ(secure.requests().size(), 1) << status.constData();
        EXPECT_TRUE(plain.requests().isEmpty()) << status.constData();
    }
}

// Both refused connections and an HTTP error status must come back as false, not as an escaping
// PostFormError.
TEST_F(PostFeedbackTest, FailuresOfBothAttemptsAreAFalseResultNotAnError)
{
    Norvale::Test::RefusingPort refusing;
    LoopbackServer failing(LoopbackServer::response("503 Service Unavailable", "text/plain", "OK"));
    // Starts true so that the later EXPECT_FALSE proves the call assigned its own result.
    bool accepted = true;
    EXPECT_NO_THROW(
        accepted = Norvale::Feedback::PostFeedback(m_fields, url(true, refusing.port()), url(false, refusing.port())));
    EXPECT_FALSE(accepted);
    // Over plain HTTP an error status raises, whatever the body says.
    EXPECT_FALSE(Norvale::Feedback::PostFeedback(m_fields, url(true, refusing.port()), url(false, failing.port())));
    EXPECT_EQ(failing.requests().size(), 1);
}

TEST_F(PostFeedbackTest, AnAnswerLongerThanTheBoundIsAFailedAttempt)
{
    // "OK" and blanks: accepted by its text, but more than a post takes in.
    const QByteArray endless =
        LoopbackServer::response("200 OK", "text/plain", "OK" + QByteArray(Norvale::Web::MaxAnswerBytes, ' '));
    LoopbackServer secure(endless, s_identity);
    LoopbackServer plain(LoopbackServer::response("200 OK", "text/plain", "OK"));
    EXPECT_TRUE(Norvale::Feedback::PostFeedback(m_fields, url(true, secure.port()), url(false, plain.port())));
    EXPECT_EQ(secure.requests().size(), 1);
    EXPECT_EQ(plain.requests().size(), 1);

    // With the oversized answer on the plain path as well, no attempt succeeds. The secure server
    // is reused here and is not counted again.
    LoopbackServer plainToo(endless);
    EXPECT_FALSE(Norvale::Feedback::PostFeedback(m_fields, url(true, secure.port()), url(false, plainToo.port())));
    EXPECT_EQ(plainToo.requests().size(), 1);
}

TEST_F(PostFeedbackTest, SilentServersAreGivenUpAfterTheShortTimeouts)
{
    // Silent servers accept the request but never answer, so only the response time-outs end each
    // attempt.
    LoopbackServer secure({}, s_identity, LoopbackServer::Mode::Silent);
    LoopbackServer plain({}, nullptr, LoopbackServer::Mode::Silent);
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(Norvale::Feedback::PostFeedback(m_fields, url(true, secure.port()), url(false, plain.port())));
    const qint64 elapsed = timer.elapsed();
    // Two response time-outs of 3 s, not the general 10 s ones: less than one of each would take.
    EXPECT_GE(elapsed, 2 * 3000 - 100);
    EXPECT_LT(elapsed, (Norvale::Feedback::Timeout + Norvale::Web::DefaultResponseTimeout).count());
    // One request at each server shows the time went into waiting for answers, not into
    // connecting.
    EXPECT_EQ(secure.requests().size(), 1);
    EXPECT_EQ(plain.requests().size(), 1);
}

} // namespace
