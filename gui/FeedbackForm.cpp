/*
 * Builds and runs the feedback window: two clickable like/dislike panels, a memo, an e-mail field
 * and a Send button, with their English texts passed through Translate once the controls exist.
 * Clicks and Escape reach the form through event filters on the child controls. Enter reaches it
 * through keyPressEvent. Sending checks that there is feedback and a valid address. It then posts
 * on a worker thread, while a nested event loop keeps the window painted and drops user input.
 * m_sending ties the send to closing: while it is set, the window refuses to close and a second
 * send returns at once.
 */
#include "gui/FeedbackForm.h"

#include "gui/AppForm.h"
#include "gui/DesktopIntegration.h"
#include "gui/Dialogs.h"
#include "gui/LayoutScale.h"
#include "gui/Metrics.h"
#include "services/Translate.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include <atomic>
#include <thread>

using Norvale::Feedback::Choice;

// Becomes null by itself when the window, which deletes itself on close, is destroyed.
QPointer<TFeedbackForm> FeedbackForm;

// Empty unless a test set it; BitBtn1Click then falls back to QApplication::beep().
std::function<void()> &TFeedbackForm::BeepHook()
{
    static std::function<void()> hook;
    return hook;
}

void TFeedbackForm::setBeepForTesting(std::function<void()> beep)
{
    BeepHook() = std::move(beep);
}

namespace {

using Scale = Norvale::LayoutScale;

using Norvale::Metrics::BaseFont;

// Draws on a 32-unit grid scaled by u = size / 32. The pixmap is allocated in device pixels: size
// 32 at ratio 2 gives 64 x 64 pixels, drawn with u = 1. The smile's control point lies below the
// mouth's ends, so the curve bends down; the frown's lies above.
QPixmap Face(bool smiling, int size, qreal ratio)
{
    QPixmap pixmap(qRound(size * ratio), qRound(size * ratio));
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal u = size / 32.0;
    painter.setPen(QPen(QColor(0x80, 0x60, 0x00), 1.5 * u));
    painter.setBrush(smiling ? QColor(0xFF, 0xD2, 0x2E) : QColor(0x9C, 0xC4, 0xF0));
    painter.drawEllipse(QRectF(1.5 * u, 1.5 * u, 29 * u, 29 * u));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x30, 0x20, 0x00));
    painter.drawEllipse(QRectF(10 * u, 10 * u, 4 * u, 5 * u));
    painter.drawEllipse(QRectF(18 * u, 10 * u, 4 * u, 5 * u));
    painter.setPen(QPen(QColor(0x30, 0x20, 0x00), 2.2 * u, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    QPainterPath mouth;
    if (smiling) {
        mouth.moveTo(9 * u, 19 * u);
        mouth.quadTo(16 * u, 27 * u, 23 * u, 19 * u);
    } else {
        mouth.moveTo(9 * u, 25 * u);
        mouth.quadTo(16 * u, 18 * u, 23 * u, 25 * u);
    }
    painter.drawPath(mouth);
    return pixmap;
}

// The event types a busy window swallows. Paint, timer and queued-call events are not listed, so
// the window still repaints and the worker's quit call still arrives.
bool IsUserInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::TabletMove:
        return true;
    default:
        return false;
    }
}

// While a post runs, the user's input is dropped rather than held back: a click on "Send" made
// during the wait must not send a second time once it is over.
class BusyScope final : public QObject
{
public:
    BusyScope()
    {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        // Filtering the whole application, not just this window, keeps input to other windows out
        // too during the wait.
        qApp->installEventFilter(this);
    }
    ~BusyScope() override
    {
        qApp->removeEventFilter(this);
        QApplication::restoreOverrideCursor();
    }
    Q_DISABLE_COPY_MOVE(BusyScope)

protected:
    // Returning true drops the event before any widget sees it.
    bool eventFilter(QObject *, QEvent *event) override { return IsUserInput(event->type()); }
};

bool IsEscape(const QKeyEvent &event)
{
    return event.key() == Qt::Key_Escape;
}

} // namespace

Norvale::ChoicePanel::ChoicePanel(QWidget *parent)
    : QFrame(parent)
{
    setCursor(Qt::PointingHandCursor);
    // Needed for the palette's Window colour, which setChosen changes, to be painted at all.
    setAutoFillBackground(true);
    setLineWidth(1);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(4, 4, 4, 4);
    row->setSpacing(0);
    // Public so the form can give it a pixmap and install its click filter on it.
    Image = new QLabel(this);
    Image->setScaledContents(true);
    m_caption = new QLabel(this);
    m_caption->setAlignment(Qt::AlignCenter);
    // Clicks on the caption belong to the panel.
    m_caption->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(Image, 0, Qt::AlignVCenter);
    row->addWidget(m_caption, 1);
    // Gives a new panel the unchosen colours and raised bevel from the start.
    setChosen(false);
}

QString Norvale::ChoicePanel::caption() const
{
    return m_caption->text();
}

void Norvale::ChoicePanel::setCaption(const QString &caption)
{
    m_caption->setText(caption);
}

void Norvale::ChoicePanel::setChosen(bool chosen)
{
    m_chosen = chosen;
    // Colours from the application's palette, not the style's: the chosen panel must show.
    const QPalette base = QApplication::palette();
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, base.color(chosen ? QPalette::Highlight : QPalette::Button));
    palette.setColor(QPalette::WindowText, base.color(chosen ? QPalette::HighlightedText : QPalette::WindowText));
    setPalette(palette);
    setFrameStyle(QFrame::Panel | (chosen ? QFrame::Sunken : QFrame::Raised));
}

TFeedbackForm::TFeedbackForm(QWidget *parent)
    : QDialog(parent)
{
    // Together with close() in reject() and the sending handlers, closing deletes the window and
    // clears FeedbackForm.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint);
    // FormCreate translates the English texts CreateControls set, so it must run after it.
    CreateControls();
    FormCreate();
}

TFeedbackForm::~TFeedbackForm() = default;

void TFeedbackForm::CreateControls()
{
    // Every pixel size and font size below goes through s, so the fixed layout grows with the
    // screen's scale.
    const Scale s(this);
    setFont(BaseFont(11, s));
    setWindowIcon(Norvale::Icons::ownIcon(QStringLiteral("norvale")));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    Panel3 = new QWidget(this);
    Panel3->setObjectName(QStringLiteral("Panel3"));
    Panel3->setFixedHeight(s(46));
    auto *choices = new QHBoxLayout(Panel3);
    choices->setContentsMargins(s(3), s(3), s(3), s(3));
    choices->setSpacing(s(6));
    const QFont choiceFont = BaseFont(16, s);
    Panel4 = new Norvale::ChoicePanel(Panel3);
    Panel4->setObjectName(QStringLiteral("Panel4"));
    Panel4->setCaption(QStringLiteral("I like it!"));
    Panel5 = new Norvale::ChoicePanel(Panel3);
    Panel5->setObjectName(QStringLiteral("Panel5"));
    Panel5->setCaption(QStringLiteral("I dislike it!"));
    Image1 = Panel4->Image;
    Image1->setObjectName(QStringLiteral("Image1"));
    Image2 = Panel5->Image;
    Image2->setObjectName(QStringLiteral("Image2"));
    const qreal ratio = devicePixelRatioF();
    Image1->setPixmap(Face(true, s(32), ratio));
    Image2->setPixmap(Face(false, s(32), ratio));
    // Both panels and their faces get the same size and filters; a filtered release on either the
    // panel or its face picks that panel.
    for (Norvale::ChoicePanel *panel : {Panel4, Panel5}) {
        panel->setFont(choiceFont);
        panel->setFixedHeight(s(40));
        panel->Image->setFixedSize(s(32), s(32));
        // The panels, memo, edit and button are all filtered by this form: mouse releases give the
        // choice, Escape closes.
        panel->installEventFilter(this);
        panel->Image->installEventFilter(this);
    }
    // Panel5 keeps a fixed width while Panel4, with stretch 1, takes the rest of the row.
    Panel5->setFixedWidth(s(256));
    choices->addWidget(Panel4, 1);
    choices->addWidget(Panel5);

    Label1 = new QLabel(QStringLiteral("We would really appreciate your feedback."), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setFont(BaseFont(16, s));
    Label1->setContentsMargins(s(3), s(2), s(3), s(2));

    Label2 = new QLabel(QStringLiteral("What did you like or dislike?"), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setFont(BaseFont(13, s, true));
    Label2->setContentsMargins(s(3), s(2), s(3), s(2));

    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setFont(BaseFont(13, s));
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setTabChangesFocus(true);
    Memo1->installEventFilter(this);
    // Each edit, typing or pasting, is checked at once against MemoMaxLength.
    connect(Memo1, &QPlainTextEdit::textChanged, this, &TFeedbackForm::KeepMemoWithinLimit);

    Panel1 = new QWidget(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFixedHeight(s(30));
    auto *emailRow = new QHBoxLayout(Panel1);
    emailRow->setContentsMargins(s(3), s(3), s(3), s(3));
    emailRow->setSpacing(s(6));
    Label3 = new QLabel(QStringLiteral("Include my e-mail:"), Panel1);
    Label3->setObjectName(QStringLiteral("Label3"));
    Label3->setFont(BaseFont(13, s));
    Edit1 = new QLineEdit(Panel1);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setFont(BaseFont(13, s));
    Edit1->setMaxLength(EmailMaxLength);
    Edit1->installEventFilter(this);
    Label3->setBuddy(Edit1);
    emailRow->addWidget(Label3, 0, Qt::AlignVCenter);
    emailRow->addWidget(Edit1, 1);

    Panel2 = new QWidget(this);
    Panel2->setObjectName(QStringLiteral("Panel2"));
    Panel2->setFixedHeight(s(40));
    auto *buttonRow = new QHBoxLayout(Panel2);
    buttonRow->setContentsMargins(s(3), s(3), s(3), s(3));
    BitBtn1 = new QPushButton(Norvale::Icons::icon(QStringLiteral("feedback")), QStringLiteral("Send"), Panel2);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    BitBtn1->setFont(BaseFont(13, s, true));
    BitBtn1->setFixedSize(s(180), s(34));
    BitBtn1->setIconSize(QSize(s(24), s(24)));
    BitBtn1->setDefault(true);
    BitBtn1->installEventFilter(this);
    buttonRow->addStretch(1);
    buttonRow->addWidget(BitBtn1);
    connect(BitBtn1, &QPushButton::clicked, this, &TFeedbackForm::BitBtn1Click);

    column->addWidget(Panel3);
    column->addWidget(Label1);
    column->addWidget(Label2);
    column->addWidget(Memo1, 1);
    column->addWidget(Panel1);
    column->addWidget(Panel2);

    setTabOrder(Memo1, Edit1);
    setTabOrder(Edit1, BitBtn1);

    // Fixed, so the window cannot be resized and the layout above never has to stretch beyond its
    // design.
    setFixedSize(s(525), s(326));
    Norvale::Metrics::CentreOnPrimaryScreen(this);
    Memo1->setFocus();
}

void TFeedbackForm::FormCreate()
{
    // The title is built here rather than in CreateControls, because only its last word is
    // translated.
    setWindowTitle(AppProduct + QStringLiteral(" ") + Norvale::Translate(QStringLiteral("feedback")));
    Label1->setText(Norvale::Translate(Label1->text()));
    Label2->setText(Norvale::Translate(Label2->text()));
    Label3->setText(Norvale::Translate(Label3->text()));
    BitBtn1->setText(Norvale::Translate(BitBtn1->text()));
    Panel4->setCaption(Norvale::Translate(Panel4->caption()));
    Panel5->setCaption(Norvale::Translate(Panel5->caption()));
}

void TFeedbackForm::FormClose(QCloseEvent &event)
{
    // The send handler is still waiting for its answer inside this window; it may go afterwards.
    if (m_sending) {
        event.ignore();
        return;
    }
    event.accept();
}

void TFeedbackForm::closeEvent(QCloseEvent *event)
{
    FormClose(*event);
}

void TFeedbackForm::reject()
{
    // Goes through close(), so Escape and the system menu meet the same sending check in FormClose
    // as the close button.
    close();
}

// Choice::None leaves both panels unchosen; otherwise exactly the matching panel is highlighted.
void TFeedbackForm::SetChoice(Choice choice)
{
    m_choice = choice;
    Panel4->setChosen(choice == Choice::Like);
    Panel5->setChosen(choice == Choice::Dislike);
}

void TFeedbackForm::Image1Click()
{
    SetChoice(Choice::Like);
}

void TFeedbackForm::Image2Click()
{
    SetChoice(Choice::Dislike);
}

// Returning true consumes Escape so the memo does not act on it; every other key goes on to the
// memo.
bool TFeedbackForm::Memo1KeyDown(const QKeyEvent &event)
{
    if (!IsEscape(event))
        return false;
    close();
    return true;
}

bool TFeedbackForm::Edit1KeyDown(const QKeyEvent &event)
{
    if (!IsEscape(event))
        return false;
    close();
    return true;
}

bool TFeedbackForm::BitBtn1KeyDown(const QKeyEvent &event)
{
    if (!IsEscape(event))
        return false;
    close();
    return true;
}

void TFeedbackForm::keyPressEvent(QKeyEvent *event)
{
    // Enter sends wherever it was not taken (the memo keeps it for a new line). The dialog's own
    // handling would click the button only after a delay.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        BitBtn1Click();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool TFeedbackForm::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        const auto &key = static_cast<const QKeyEvent &>(*event);
        if (watched == Memo1)
            return Memo1KeyDown(key);
        if (watched == Edit1)
            return Edit1KeyDown(key);
        if (watched == BitBtn1)
            return BitBtn1KeyDown(key);
    } else if (event->type() == QEvent::MouseButtonRelease) {
        const auto &mouse = static_cast<const QMouseEvent &>(*event);
        auto *widget = qobject_cast<QWidget *>(watched);
        // A click is a press and a release on the same control.
        if (widget && mouse.button() == Qt::LeftButton && widget->rect().contains(mouse.position().toPoint())) {
            if (watched == Panel4 || watched == Image1)
                Image1Click();
            else if (watched == Panel5 || watched == Image2)
                Image2Click();
        }
    }
    // Clicks are not consumed: the panels still receive their mouse events after the choice is
    // made.
    return QDialog::eventFilter(watched, event);
}

QString TFeedbackForm::MemoText() const
{
    // The document's own text: only the breaks between its paragraphs are turned into line breaks.
    QString text = Memo1->document()->toRawText();
    // QTextDocument separates its blocks with U+2029, which becomes "\n" here.
    text.replace(QChar::ParagraphSeparator, u'\n');
    return text;
}

void TFeedbackForm::KeepMemoWithinLimit()
{
    // Measured as the text is sent, each line break two characters; what went over the limit is
    // taken back from just before the cursor, where it was typed or pasted.
    const QString text = MemoText();
    // Each "\n" is counted twice, as it is sent as two characters. For example, 9,999 characters
    // with two line breaks measure 10,001, one over.
    qsizetype excess = text.size() + text.count(u'\n') - MemoMaxLength;
    if (excess <= 0)
        return;
    QTextCursor cursor = Memo1->textCursor();
    qsizetype start = cursor.position();
    qsizetype end = start;
    // A text set whole leaves the cursor at its start: then the end is what goes.
    if (start == 0)
        start = end = text.size();
    // Walks back from the cursor until the excess is covered. A line break covers two, so removing
    // one can leave the text one under the limit rather than exactly at it.
    while (excess > 0 && start > 0) {
        --start;
        excess -= text.at(start) == u'\n' ? 2 : 1;
    }
    // Never half a character: a pair cut in two goes whole, or its first half would travel alone.
    if (start > 0 && text.at(start).isLowSurrogate() && text.at(start - 1).isHighSurrogate())
        --start;
    cursor.setPosition(static_cast<int>(start));
    cursor.setPosition(static_cast<int>(end), QTextCursor::KeepAnchor);
    // The removal fires textChanged again; that nested call measures the text as within the limit
    // and returns at once.
    cursor.removeSelectedText();
    Memo1->setTextCursor(cursor);
}

bool TFeedbackForm::PostWhileBusy(const QStringList &fields)
{
    // Set before anything else, so FormClose refuses to close and a repeated BitBtn1Click returns
    // while the post is out.
    m_sending = true;
    std::atomic<bool> accepted = false;
    {
        BusyScope busy;
        QEventLoop loop;
        // The lambda captures fields, accepted and the loop by reference. This holds only because
        // join() runs before any of them leaves scope.
        std::thread worker([&fields, &accepted, &loop] {
            accepted = Norvale::Feedback::PostFeedback(fields);
            // Queued, so the loop quits on its own thread. If the worker finishes before exec()
            // starts, the call waits in the queue and still ends the loop.
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        loop.exec();
        // The loop ends only through the worker, unless the whole application is quitting.
        worker.join();
    }
    // Cleared only after BusyScope is gone, so input comes back before the window may close again.
    m_sending = false;
    return accepted;
}

void TFeedbackForm::BitBtn1Click()
{
    if (m_sending)
        return;
    const QString feedback = Norvale::Feedback::FeedbackText(m_choice, MemoText());
    // Nothing to send: only a beep, with no box and no post.
    if (feedback.isEmpty()) {
        if (BeepHook())
            BeepHook()();
        else
            QApplication::beep();
        return;
    }
    const QString address = Norvale::Feedback::TrimLow(Edit1->text());
    // The address is optional; only a non-empty one is checked.
    if (!address.isEmpty() && !Norvale::IsValidEmail(address)) {
        Norvale::MessageBox::show(this, QMessageBox::Critical, Norvale::Translate(QStringLiteral("Failure")),
                                  Norvale::Translate(QStringLiteral("Invalid e-mail address!")));
        return;
    }
    const QStringList fields = Norvale::Feedback::FeedbackFields(AppCaption, AppVersion, feedback, address);
    if (PostWhileBusy(fields)) {
        Norvale::MessageBox::show(this, QMessageBox::Information, Norvale::Translate(QStringLiteral("Success")),
                                  Norvale::Translate(QStringLiteral("Your feedback is received."))
                                      + QStringLiteral("\r\r") + Norvale::Translate(QStringLiteral("Thank you!")));
        // m_sending is already false here, so FormClose accepts and the window deletes itself. On
        // failure, it stays open with its text for another try.
        close();
    } else {
        Norvale::MessageBox::show(
            this, QMessageBox::Critical, Norvale::Translate(QStringLiteral("Failure")),
            Norvale::Translate(QStringLiteral("Something went wrong. Your feedback could not be delivered."))
                + QStringLiteral("\r\r") + Norvale::Translate(QStringLiteral("Please try again later.")));
    }
}
