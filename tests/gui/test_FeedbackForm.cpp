/*
 * Drives the feedback window through its widgets: the look of the two choice panels, the limits of
 * the memo and address, the exact form-encoded POST body, how server answers become success or
 * failure boxes, the fallback from HTTPS to HTTP, giving up on a silent server, and opening from
 * the main window. The fixture sets the application name globals to known values. It records
 * message boxes instead of showing them, swaps the beep for a counter and saves
 * NORVALE_MAKER_HOST. TearDown puts all of these back. Each test starts a LoopbackServer, points
 * the form at it with PointAt, opens a fresh form and presses Send. From the test's side
 * BitBtn1Click returns only once the exchange is over, so the server's requests and the recorded
 * boxes can be checked right after it.
 */
#include "gui/AppForm.h"
#include "gui/Dialogs.h"
#include "gui/FeedbackForm.h"
#include "services/Feedback.h"
#include "services/WebHelpers.h"
#include "tests/support/Environment.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TrustedTls.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using Norvale::AppEnvironment;
using Norvale::ChoicePanel;

using namespace Qt::StringLiterals;
using Norvale::Feedback::Choice;
using Norvale::Test::LoopbackServer;

namespace {

// Fields that come before the feedback text in every body: appname is AppCaption with its spaces
// sent as "+", and version is AppVersion, both as set in SetUp.
const QByteArray kFieldsBefore = "cmd=feedback&appname=Maker+-+Product&version=1.2&feedback=";
// Compared whole with the recorded box text, including the two carriage returns that separate its
// parts.
const QString kSuccessText = u"Your feedback is received.\r\rThank you!"_s;
const QString kFailureText =
    u"Something went wrong. Your feedback could not be delivered.\r\rPlease try again later."_s;

// A text/plain reply with the given body, 200 OK unless a status is passed.
QByteArray Answer(const QByteArray &body, const QByteArray &status = "200 OK")
{
    return LoopbackServer::response(status, "text/plain", body);
}

class FeedbackFormTest : public Norvale::Test::TrustedTlsTest
{
protected:
    void SetUp() override
    {
        TrustedTlsTest::SetUp();
        // Saved in the order Product, Caption, Version; TearDown restores them by index 0, 1, 2,
        // so the two lists must stay in the same order.
        m_saved = {AppProduct, AppCaption, AppVersion};
        AppProduct = u"Product"_s;
        AppCaption = u"Maker - Product"_s;
        AppVersion = u"1.2"_s;
        Norvale::MessageBox::clearShown();
        TFeedbackForm::setBeepForTesting([this] { ++m_beeps; });
        // Saved before any test calls PointAt, so TearDown can restore the variable whatever the
        // test set.
        m_environment.save("NORVALE_MAKER_HOST");
    }

    void TearDown() override
    {
        // m_form is a QPointer, so it is already null if the form deleted itself; deleting null
        // does nothing.
        delete m_form.data();
        TFeedbackForm::setBeepForTesting({});
        // Back to where the windows of later tests send their checks: nowhere.
        m_environment.restore();
        TrustedTlsTest::TearDown();
        AppProduct = m_saved.at(0);
        AppCaption = m_saved.at(1);
        AppVersion = m_saved.at(2);
        Norvale::MessageBox::clearShown();
    }

    // The form sends to the host:port in this variable, here the loopback server's port on
    // 127.0.0.1.
    static void PointAt(quint16 port) { qputenv("NORVALE_MAKER_HOST", "127.0.0.1:" + QByteArray::number(port)); }

    TFeedbackForm &Open()
    {
        // A new form each call; the QPointer turns null once it is deleted, which is what Closed()
        // reads.
        m_form = new TFeedbackForm;
        m_form->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(m_form.data()));
        return *m_form;
    }

    bool Closed()
    {
        // Runs pending deleteLater calls, so a form that closed and scheduled its deletion is gone
        // before m_form is checked.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return m_form.isNull();
    }

    static void ExpectLastBox(QMessageBox::Icon icon, const QString &title, const QString &text)
    {
        const auto &shown = Norvale::MessageBox::shown();
        // An ASSERT in a void helper only returns from the helper; the calling test goes on, with
        // the failure recorded.
        ASSERT_FALSE(shown.isEmpty());
        EXPECT_EQ(shown.last().icon, icon);
        EXPECT_EQ(shown.last().title, title);
        EXPECT_EQ(shown.last().text, text);
    }

    static QList<QByteArray> Posts(const LoopbackServer &server)
    {
        QList<QByteArray> posts;
        for (const QByteArray &request : server.requests()) {
            // When the HTTPS attempt hits a plain server, the server records the handshake bytes
            // as a request that does not start with "POST ".
            if (request.startsWith("POST "))
                posts.append(request);
        }
        return posts;
    }

    QPointer<TFeedbackForm> m_form;
    QStringList m_saved;
    Norvale::Test::ScopedEnvironment m_environment;
    int m_beeps = 0;
};

// --- Look and choice -----------------------------------------------------------------------------

void ExpectLook(const ChoicePanel &panel, bool chosen)
{
    const QPalette app = QApplication::palette();
    EXPECT_EQ(panel.isChosen(), chosen) << panel.objectName().toStdString();
    // Chosen: Highlight background and HighlightedText; unchosen: Button background and
    // WindowText. Both are taken from the application palette.
    EXPECT_EQ(panel.palette().color(QPalette::Window), app.color(chosen ? QPalette::Highlight : QPalette::Button));
    EXPECT_EQ(panel.palette().color(QPalette::WindowText),
              app.color(chosen ? QPalette::HighlightedText : QPalette::WindowText));
    // Chosen panels look pressed (sunken), unchosen ones raised; the shape is Panel either way.
    EXPECT_EQ(panel.frameShadow(), chosen ? QFrame::Sunken : QFrame::Raised);
    EXPECT_EQ(panel.frameShape(), QFrame::Panel);
}

TEST_F(FeedbackFormTest, OpensWithItsTextsAndNothingChosen)
{
    TFeedbackForm &form = Open();
    // The logical DPI over 96, never below 1. At 144 dpi the scale is 1.5 and the window must be
    // qRound(787.5)=788 by 489.
    const double scale = qMax(1.0, form.logicalDpiY() / 96.0);
    EXPECT_EQ(form.windowTitle(), u"Product feedback"_s);
    EXPECT_EQ(form.size(), QSize(qRound(525 * scale), qRound(326 * scale)));
    EXPECT_EQ(form.Label1->text(), u"We would really appreciate your feedback."_s);
    EXPECT_EQ(form.Label2->text(), u"What did you like or dislike?"_s);
    EXPECT_EQ(form.Label3->text(), u"Include my e-mail:"_s);
    EXPECT_EQ(form.BitBtn1->text(), u"Send"_s);
    EXPECT_EQ(form.Panel4->caption(), u"I like it!"_s);
    EXPECT_EQ(form.Panel5->caption(), u"I dislike it!"_s);
    EXPECT_TRUE(form.BitBtn1->isDefault());
    EXPECT_FALSE(form.BitBtn1->icon().isNull());
    EXPECT_EQ(form.Edit1->maxLength(), 100);
    EXPECT_EQ(form.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());
    EXPECT_TRUE(form.Edit1->text().isEmpty());
    EXPECT_EQ(form.choice(), Choice::None);
    ExpectLook(*form.Panel4, false);
    ExpectLook(*form.Panel5, false);
    EXPECT_EQ(form.Panel4->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_FALSE(form.Image1->pixmap().isNull());
    EXPECT_FALSE(form.Image2->pixmap().isNull());
}

TEST_F(FeedbackFormTest, ClicksChooseOnePanelAndTheChosenOneStays)
{
    TFeedbackForm &form = Open();
    struct Step
    {
        QWidget *target;
        Choice after;
    };
    // The image and the panel of one side choose the same thing. Clicking the side already chosen
    // keeps it: Image1 then Panel4 both give Like. Each click lands 3 pixels from the left edge,
    // halfway down.
    const Step steps[] = {{form.Image1, Choice::Like},    {form.Panel4, Choice::Like}, {form.Panel5, Choice::Dislike},
                          {form.Image2, Choice::Dislike}, {form.Panel4, Choice::Like}, {form.Image2, Choice::Dislike}};
    for (const Step &step : steps) {
        QTest::mouseClick(step.target, Qt::LeftButton, {}, QPoint(3, step.target->height() / 2));
        EXPECT_EQ(form.choice(), step.after) << step.target->objectName().toStdString();
        ExpectLook(*form.Panel4, step.after == Choice::Like);
        ExpectLook(*form.Panel5, step.after == Choice::Dislike);
    }
    // The caption in the middle of a panel belongs to it.
    QTest::mouseClick(form.Panel4, Qt::LeftButton, {}, form.Panel4->rect().center());
    EXPECT_EQ(form.choice(), Choice::Like);
}

TEST_F(FeedbackFormTest, MemoAndAddressKeepToTheirLimits)
{
    TFeedbackForm &form = Open();
    // 10005 characters set whole are cut to the 10000-unit limit.
    form.Memo1->setPlainText(QString(10005, u'x'));
    EXPECT_EQ(form.Memo1->toPlainText().size(), 10000);

    form.Memo1->setPlainText(QString(9999, u'x'));
    form.Memo1->moveCursor(QTextCursor::End);
    QTest::keyClicks(form.Memo1, u"ab"_s);
    // Of "ab" typed after 9999 characters only "a" fits.
    EXPECT_EQ(form.Memo1->toPlainText(), QString(9999, u'x') + u'a');
    // A line break travels as two characters, so it no longer fits.
    form.Memo1->setPlainText(QString(9999, u'x'));
    form.Memo1->moveCursor(QTextCursor::End);
    QTest::keyClick(form.Memo1, Qt::Key_Return);
    EXPECT_EQ(form.Memo1->toPlainText(), QString(9999, u'x'));

    QTest::keyClicks(form.Edit1, QString(120, u'e'));
    EXPECT_EQ(form.Edit1->text(), QString(100, u'e'));
}

struct CutRow
{
    // Printed by PrintTo as the row's name in test output.
    const char *why;
    QString before; // the memo's text, set whole
    int cursor; // -1: left where setting the text puts it
    QString inserted; // then pasted at the cursor
    // The expected result of MemoText() after setting and pasting.
    QString after;
};

// Used by gtest to print the row, so a failure names the case by its why text.
void PrintTo(const CutRow &row, std::ostream *out)
{
    *out << row.why;
}

class MemoCutTest : public FeedbackFormTest, public testing::WithParamInterface<CutRow>
{ };

// kSmile is a surrogate pair counted as two units against the 10000 limit. 9999+2 = 10001 is over,
// so the pair is dropped whole rather than split. 9998+2 = 10000 fits. After 9997 x's, "ab" brings
// the count to 9999 and the pair would make 10001, so only "ab" is kept.
TEST_P(MemoCutTest, TheLimitNeverCutsACharacterInHalf)
{
    const CutRow &row = GetParam();
    TFeedbackForm &form = Open();
    form.Memo1->setPlainText(row.before);
    if (row.cursor >= 0) {
        QTextCursor cursor = form.Memo1->textCursor();
        cursor.setPosition(row.cursor);
        form.Memo1->setTextCursor(cursor);
    }
    if (!row.inserted.isEmpty())
        form.Memo1->insertPlainText(row.inserted);
    EXPECT_EQ(form.MemoText(), row.after);
    // Nothing of the text is lost on the way out either: it is valid UTF-16 through and through.
    const QString text = form.MemoText();
    // A lone surrogate would not survive the trip to UTF-8 and back, so equality shows no half
    // pair is left.
    EXPECT_EQ(QString::fromUtf8(text.toUtf8()), text);
}

const QString kSmile = QString::fromUtf8("\xF0\x9F\x98\x80"); // two UTF-16 units

INSTANTIATE_TEST_SUITE_P(
    Rows, MemoCutTest,
    testing::Values(
        CutRow{"set whole, the pair one over", QString(9999, u'x') + kSmile, -1, {}, QString(9999, u'x')},
        CutRow{"set whole, the pair just fits", QString(9998, u'x') + kSmile, -1, {}, QString(9998, u'x') + kSmile},
        CutRow{"pasted at the end", QString(9999, u'x'), 9999, kSmile, QString(9999, u'x')},
        CutRow{"pasted in the middle", QString(9999, u'x'), 5, kSmile, QString(9999, u'x')},
        CutRow{"pasted after a letter that fits", QString(9997, u'x'), 9997, u"ab"_s + kSmile,
               QString(9997, u'x') + u"ab"_s}));

// --- Sending -------------------------------------------------------------------------------------

struct BodyRow
{
    const char *why;
    Choice choice;
    QString memo;
    QString email;
    QByteArray feedbackAndEmail;
};

void PrintTo(const BodyRow &row, std::ostream *out)
{
    *out << row.why;
}

class FeedbackBodyTest : public FeedbackFormTest, public testing::WithParamInterface<BodyRow>
{ };

TEST_P(FeedbackBodyTest, SendsTheExactBodyAndClosesOnOk)
{
    // Each row fixes the choice, memo and address, and gives the exact body part expected after
    // kFieldsBefore.
    const BodyRow &row = GetParam();
    LoopbackServer server(Answer("OK"), s_identity);
    PointAt(server.port());
    TFeedbackForm &form = Open();
    if (row.choice != Choice::None)
        QTest::mouseClick(row.choice == Choice::Like ? form.Image1 : form.Image2, Qt::LeftButton);
    form.Memo1->setPlainText(row.memo);
    form.Edit1->setText(row.email);

    QTest::mouseClick(form.BitBtn1, Qt::LeftButton);

    const QList<QByteArray> requests = server.requests();
    ASSERT_EQ(requests.size(), 1);
    // The request line must name the feedback script path over HTTP/1.1.
    EXPECT_TRUE(requests.first().startsWith("POST /php/feedback.php HTTP/1.1\r\n")) << requests.first().constData();
    EXPECT_EQ(Norvale::Test::requestBody(requests.first()), kFieldsBefore + row.feedbackAndEmail);
    ExpectLastBox(QMessageBox::Information, u"Success"_s, kSuccessText);
    EXPECT_EQ(Norvale::MessageBox::shown().size(), 1);
    EXPECT_TRUE(Closed());
}

// The choice text comes first and is followed by %0D, then the trimmed memo, whose line breaks
// travel as %0D%0A. "&email=" follows only when an address was given, trimmed, with "+" as %2B and
// "@" as %40. A memo of blanks alone still sends the choice. "*" goes unescaped while "~" becomes
// %7E, and non-ASCII text goes as percent-encoded UTF-8. The no-break space and line separator
// inside the memo are kept.
INSTANTIATE_TEST_SUITE_P(
    Rows, FeedbackBodyTest,
    testing::Values(BodyRow{"like, two-line memo and an address", Choice::Like, u"First line\nSecond line"_s,
                            u"user@example.org"_s,
                            "I+like+it%21%0DFirst+line%0D%0ASecond+line&email=user%40example.org"},
                    BodyRow{"no choice, no address", Choice::None, u"Just a note"_s, QString(), "Just+a+note"},
                    BodyRow{"dislike alone, blanks around the address", Choice::Dislike, u" \n "_s,
                            u" \tuser.name+tag@mail.example.org  "_s,
                            "I+dislike+it%21%0D&email=user.name%2Btag%40mail.example.org"},
                    BodyRow{"reserved characters and a tab", Choice::None, u"a = b & c ~ d * e ' f\tg"_s, QString(),
                            "a+%3D+b+%26+c+%7E+d+*+e+%27+f%09g"},
                    BodyRow{"non-ASCII memo, trimmed", Choice::None, u"\n  Gr\u00fc\u00dfe \u2013 \u65e5\u672c  \n"_s,
                            QString(), "Gr%C3%BC%C3%9Fe+%E2%80%93+%E6%97%A5%E6%9C%AC"},
                    BodyRow{"no-break space and line separator as typed", Choice::None, u"a\u00a0b\u2028c\nd"_s,
                            QString(), "a%C2%A0b%E2%80%A8c%0D%0Ad"}));

// Of these rows only "OK", alone or followed by CRLF, counts as success; a different case or a
// trailing dot is a failure.
struct AnswerRow
{
    QByteArray body;
    bool success;
};

void PrintTo(const AnswerRow &row, std::ostream *out)
{
    *out << '"' << row.body.toStdString() << '"';
}

class FeedbackAnswerTest : public FeedbackFormTest, public testing::WithParamInterface<AnswerRow>
{ };

TEST_P(FeedbackAnswerTest, OnlyOkSucceedsAndAFailureKeepsEverything)
{
    LoopbackServer server(Answer(GetParam().body), s_identity);
    PointAt(server.port());
    TFeedbackForm &form = Open();
    QTest::mouseClick(form.Image2, Qt::LeftButton);
    form.Memo1->setPlainText(u"Too slow"_s);
    form.Edit1->setText(u"a@b.c"_s);

    // Calls the Send handler directly instead of clicking the button.
    form.BitBtn1Click();

    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_EQ(Norvale::MessageBox::shown().size(), 1);
    if (GetParam().success) {
        ExpectLastBox(QMessageBox::Information, u"Success"_s, kSuccessText);
        EXPECT_TRUE(Closed());
        return;
    }
    ExpectLastBox(QMessageBox::Critical, u"Failure"_s, kFailureText);
    // ASSERT, since the checks below touch the form, which would already be deleted had it closed.
    ASSERT_FALSE(Closed());
    EXPECT_EQ(form.choice(), Choice::Dislike);
    EXPECT_EQ(form.Memo1->toPlainText(), u"Too slow"_s);
    EXPECT_EQ(form.Edit1->text(), u"a@b.c"_s);
    // Send can be pressed again, and sends the same.
    form.BitBtn1Click();
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(Norvale::Test::requestBody(server.requests().at(1)), Norvale::Test::requestBody(server.requests().at(0)));
}

INSTANTIATE_TEST_SUITE_P(Rows, FeedbackAnswerTest,
                         testing::Values(AnswerRow{"OK", true}, AnswerRow{"OK\r\n", true}, AnswerRow{"ok", false},
                                         AnswerRow{"OK.", false}));

// An HTTPS answer with an error status is a failure at once: one request only, no second try over
// HTTP, and the window stays open.
TEST_F(FeedbackFormTest, AnHttpsErrorPageIsAFailureAndNotRepeated)
{
    LoopbackServer server(Answer("Server error", "500 Internal Server Error"), s_identity);
    PointAt(server.port());
    TFeedbackForm &form = Open();
    form.Memo1->setPlainText(u"text"_s);
    form.BitBtn1Click();
    EXPECT_EQ(server.requests().size(), 1);
    ExpectLastBox(QMessageBox::Critical, u"Failure"_s, kFailureText);
    EXPECT_FALSE(Closed());
}

TEST_F(FeedbackFormTest, AFailedHttpsAttemptIsRepeatedOverHttp)
{
    // A plain server: the HTTPS attempt fails its handshake, the HTTP one is answered.
    LoopbackServer server(Answer("OK"));
    PointAt(server.port());
    TFeedbackForm &form = Open();
    form.Memo1->setPlainText(u"text"_s);
    form.BitBtn1Click();
    // Two requests reached the server, the handshake bytes and then one POST, which carries the
    // plain body.
    const QList<QByteArray> posts = Posts(server);
    ASSERT_EQ(posts.size(), 1);
    EXPECT_EQ(server.requests().size(), 2);
    EXPECT_FALSE(server.requests().first().startsWith("POST "));
    EXPECT_EQ(Norvale::Test::requestBody(posts.first()), kFieldsBefore + "text");
    // The HTTP POST is sent without any Connection header.
    EXPECT_TRUE(Norvale::Test::headerValues(posts.first(), "Connection").isEmpty());
    ExpectLastBox(QMessageBox::Information, u"Success"_s, kSuccessText);
    EXPECT_TRUE(Closed());
}

TEST_F(FeedbackFormTest, ASilentServerIsGivenUpWhileTheWindowStaysAliveButTakesNoInput)
{
    // A silent server accepts the connection but never answers.
    LoopbackServer server({}, s_identity, LoopbackServer::Mode::Silent);
    PointAt(server.port());
    TFeedbackForm &form = Open();
    form.Memo1->setPlainText(u"text"_s);

    int ticks = 0;
    int paints = 0;
    bool busyCursor = true;
    bool closeRefused = true;
    // Counts paint events on the memo's viewport and returns false, so painting still happens.
    struct PaintCounter : QObject
    {
        int *count;
        explicit PaintCounter(int *c)
            : count(c)
        { }
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::Paint)
                ++*count;
            return false;
        }
    } counter(&paints);
    form.Memo1->viewport()->installEventFilter(&counter);
    // Fires every 200 ms while the form waits. Each tick the window must still serve events, show
    // the wait cursor and drop clicks, keys, Escape and close().
    QTimer probe;
    probe.setInterval(200);
    QObject::connect(&probe, &QTimer::timeout, &form, [&] {
        // Ticks before or after sending are ignored.
        if (!form.isSending())
            return;
        ++ticks;
        busyCursor =
            busyCursor && QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
        // Input made during the wait is dropped, not delivered afterwards.
        QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
        QTest::keyClicks(form.Memo1, u"zz"_s);
        QTest::keyClick(form.Memo1, Qt::Key_Escape);
        // close() returning false shows the window refused to close during the wait.
        closeRefused = closeRefused && !form.close();
        // Asks for a repaint, so paints counts only if the window keeps painting during the wait.
        form.Memo1->viewport()->update();
    });
    probe.start();

    QElapsedTimer timer;
    timer.start();
    form.BitBtn1Click();
    const qint64 elapsed = timer.elapsed();
    probe.stop();
    form.Memo1->viewport()->removeEventFilter(&counter);

    // Two attempts, each given up after its 3 s response time-out, not the general 10 s one: less
    // than one of each would take.
    EXPECT_GE(elapsed, 2 * 3000 - 100);
    EXPECT_LT(elapsed, (Norvale::Feedback::Timeout + Norvale::Web::DefaultResponseTimeout).count());
    // At 200 ms per tick, five ticks and five paints show the window kept running for at least a
    // second of the wait.
    EXPECT_GE(ticks, 5);
    EXPECT_GE(paints, 5);
    EXPECT_TRUE(busyCursor);
    EXPECT_TRUE(closeRefused);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(Norvale::MessageBox::shown().size(), 1);
    ExpectLastBox(QMessageBox::Critical, u"Failure"_s, kFailureText);
    // The "zz" typed during the wait never reached the memo.
    EXPECT_EQ(form.Memo1->toPlainText(), u"text"_s);
    EXPECT_FALSE(Closed());
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(FeedbackFormTest, TheBoxTextsBreakTheirLinesInEveryStyle)
{
    // The real boxes this time, looked at and answered by a person stand-in.
    struct RealBoxes
    {
        // The style in use before the test, put back by the destructor.
        QString style = QApplication::style()->name();
        // Test mode off: real boxes open modally. The destructor turns test mode back on and
        // restores the style even when an assertion ends the test early.
        RealBoxes() { Norvale::MessageBox::setTestMode(false); }
        ~RealBoxes()
        {
            Norvale::MessageBox::setTestMode(true);
            QApplication::setStyle(style);
        }
    } realBoxes;
    const QStringList styles = QStyleFactory::keys();
    ASSERT_FALSE(styles.isEmpty());
    for (const QString &style : styles) {
        QApplication::setStyle(style);
        for (const bool accepted : {true, false}) {
            // Each style is tried with an accepted answer and with a refused one, so both the
            // success box and the failure box are shown.
            LoopbackServer server(Answer(accepted ? "OK" : "Not today"), s_identity);
            PointAt(server.port());
            TFeedbackForm &form = Open();
            form.Memo1->setPlainText(u"text"_s);
            QString seen;
            int lines = 0;
            QTimer person;
            person.setInterval(20);
            // BitBtn1Click waits inside the modal box, so this timer reads the box's label once
            // and presses Ok to let it return.
            QObject::connect(&person, &QTimer::timeout, [&] {
                auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
                if (!box || !seen.isEmpty())
                    return;
                const auto *label = box->findChild<QLabel *>(u"qt_msgbox_label"_s);
                seen = label ? label->text() : u"?"_s;
                // The lines the label lays its text out in: the text, an empty line, the text.
                if (label)
                    lines = label->sizeHint().height() / label->fontMetrics().lineSpacing();
                box->button(QMessageBox::Ok)->click();
            });
            person.start();
            form.BitBtn1Click();
            person.stop();
            EXPECT_TRUE(seen.endsWith(accepted ? u"Thank you!"_s : u"Please try again later."_s))
                << style.toStdString() << ": " << seen.toStdString();
            EXPECT_GE(lines, 3) << style.toStdString() << (accepted ? " success" : " failure");
            // A failure leaves the form open, so it is closed here. The deferred delete below then
            // removes it before the next round opens a new form.
            if (!accepted)
                form.close();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
}

TEST_F(FeedbackFormTest, NothingToSendOnlyBeeps)
{
    LoopbackServer server(Answer("OK"), s_identity);
    PointAt(server.port());
    TFeedbackForm &form = Open();
    // A memo of only blanks counts as nothing to send, even with an address given: one beep, no
    // box, no request, and the window stays open.
    form.Memo1->setPlainText(u" \n\t "_s);
    form.Edit1->setText(u"a@b.c"_s);
    form.BitBtn1Click();
    EXPECT_EQ(m_beeps, 1);
    EXPECT_TRUE(Norvale::MessageBox::shown().isEmpty());
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_FALSE(Closed());
}

TEST_F(FeedbackFormTest, AnInvalidAddressIsRefusedBeforeSending)
{
    LoopbackServer server(Answer("OK"), s_identity);
    PointAt(server.port());
    TFeedbackForm &form = Open();
    form.Memo1->setPlainText(u"text"_s);
    // The address is refused before any request is made, with a Failure box and no beep. The field
    // keeps its text as typed, blanks included.
    form.Edit1->setText(u" a@b "_s);
    form.BitBtn1Click();
    EXPECT_EQ(Norvale::MessageBox::shown().size(), 1);
    ExpectLastBox(QMessageBox::Critical, u"Failure"_s, u"Invalid e-mail address!"_s);
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_EQ(m_beeps, 0);
    EXPECT_FALSE(Closed());
    EXPECT_EQ(form.Edit1->text(), u" a@b "_s);
}

TEST_F(FeedbackFormTest, EscapeInMemoFieldOrButtonClosesWithoutSending)
{
    LoopbackServer server(Answer("OK"), s_identity);
    PointAt(server.port());
    // A new form is opened for each control. Escape from any of them closes the form, and nothing
    // typed is sent.
    for (const char *name : {"Memo1", "Edit1", "BitBtn1"}) {
        TFeedbackForm &form = Open();
        form.Memo1->setPlainText(u"discard me"_s);
        form.Edit1->setText(u"a@b.c"_s);
        auto *control = form.findChild<QWidget *>(QString::fromLatin1(name));
        ASSERT_NE(control, nullptr) << name;
        control->setFocus();
        QTest::keyClick(control, Qt::Key_Escape);
        EXPECT_TRUE(Closed()) << name;
    }
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_TRUE(Norvale::MessageBox::shown().isEmpty());
}

TEST_F(FeedbackFormTest, EnterInTheAddressSendsAndInTheMemoStartsALine)
{
    LoopbackServer server(Answer("OK"), s_identity);
    PointAt(server.port());
    TFeedbackForm &form = Open();
    form.Memo1->setFocus();
    QTest::keyClicks(form.Memo1, u"one"_s);
    // Return in the memo starts a new line, and nothing is sent.
    QTest::keyClick(form.Memo1, Qt::Key_Return);
    QTest::keyClicks(form.Memo1, u"two"_s);
    EXPECT_EQ(form.Memo1->toPlainText(), u"one\ntwo"_s);
    EXPECT_TRUE(server.requests().isEmpty());

    form.Edit1->setFocus();
    QTest::keyClicks(form.Edit1, u"a@b.c"_s);
    // Return in the address field sends, and the line break in the memo travels as %0D%0A.
    QTest::keyClick(form.Edit1, Qt::Key_Return);
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(Norvale::Test::requestBody(server.requests().first()), kFieldsBefore + "one%0D%0Atwo&email=a%40b.c");
    EXPECT_TRUE(Closed());
}

// --- Opening from the main window ----------------------------------------------------------------

TEST_F(FeedbackFormTest, ButtonAndMenuItemOpenAFreshModalWindowEachTime)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    // Every folder the main window uses points into the temporary directory.
    AppEnvironment environment;
    environment.ExePath = QCoreApplication::applicationFilePath();
    environment.ExeFolder = root.path();
    environment.ConfigHome = root.filePath(u"config"_s);
    environment.DocumentsFolder = root.filePath(u"docs"_s);
    environment.AutostartFolder = root.filePath(u"config/autostart"_s);
    TAppForm appForm(environment);
    appForm.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&appForm));
    EXPECT_TRUE(appForm.Button1->isEnabled());
    EXPECT_TRUE(appForm.MenuItem6->isEnabled());

    // The button, then the menu item, then the button again. The last round checks that a window
    // opened after one from the menu is new again.
    const std::function<void()> triggers[] = {[&] { QTest::mouseClick(appForm.Button1, Qt::LeftButton); },
                                              [&] { appForm.MenuItem6->trigger(); },
                                              [&] { QTest::mouseClick(appForm.Button1, Qt::LeftButton); }};
    QList<QPointer<TFeedbackForm>> opened;
    for (const auto &trigger : triggers) {
        bool wasFresh = false;
        bool wasModal = false;
        // Polls, because the trigger may serve events before the window opens.
        QTimer closer;
        closer.setInterval(10);
        // The feedback window is modal and runs its own loop inside trigger(). This timer finds it
        // there, records it, leaves text and a choice behind, and closes it.
        QObject::connect(&closer, &QTimer::timeout, &appForm, [&] {
            auto *form = qobject_cast<TFeedbackForm *>(QApplication::activeModalWidget());
            if (!form || !form->isVisible())
                return;
            closer.stop();
            opened.append(form);
            // Modal, parented to the main window, and the FeedbackForm global points at this
            // window.
            wasModal = form->isModal() && form->parentWidget() == &appForm && FeedbackForm == form;
            // Fresh means an empty memo and no choice, despite what the previous round left in its
            // window.
            wasFresh = form->Memo1->toPlainText().isEmpty() && form->choice() == Choice::None;
            // Leave something behind that the next window must not show.
            form->Memo1->setPlainText(u"left over"_s);
            QTest::mouseClick(form->Image1, Qt::LeftButton);
            form->close();
        });
        closer.start();
        trigger();
        EXPECT_TRUE(wasModal);
        EXPECT_TRUE(wasFresh);
    }
    ASSERT_EQ(opened.size(), 3);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // All three windows are deleted once deferred deletes run, and the FeedbackForm global is null
    // again.
    for (const auto &form : opened)
        EXPECT_TRUE(form.isNull());
    EXPECT_TRUE(FeedbackForm.isNull());
}

} // namespace
