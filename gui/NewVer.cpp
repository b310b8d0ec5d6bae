/*
 * A frameless, always-on-top notice showing an icon, a heading, a clickable download line and a
 * close button. The constructor builds the controls and starts three timers. TimerStart shows the
 * window with a grow animation after one tick, TimerClose counts CloseCountdown down once a second
 * and shrinks or closes the window at zero, and TimerLink recolours the link under the pointer
 * every 100 ms. One event filter on the window and its children drags the window and turns a
 * press-and-release on the link into Label2Click. That opens LinkTarget's address and closes the
 * notice.
 */
#include "gui/NewVer.h"

#include "gui/DesktopIntegration.h"
#include "gui/Dialogs.h"
#include "gui/LayoutScale.h"
#include "gui/Metrics.h"
#include "platform/TrimLow.h"
#include "services/MakerSite.h"
#include "services/Translate.h"

#include <QApplication>
#include <QCursor>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <utility>

// Nothing in this file sets it; the destructor clears it only when it points at the window being
// destroyed.
TNewVer *NewVer = nullptr;

namespace {

// Each call makes a fresh LayoutScale for the widget and maps design pixels through it.
int scaled(const QWidget *widget, int pixels)
{
    return Norvale::LayoutScale(widget)(pixels);
}

QFont baseFont(const QWidget *widget, int pixels, bool bold = false)
{
    return Norvale::Metrics::BaseFont(pixels, Norvale::LayoutScale(widget), bold);
}

// Without a bevel the frame keeps QFrame's default of no frame, so it draws nothing of its own.
QFrame *panel(QWidget *parent, const QString &name, bool bevel)
{
    auto *frame = new QFrame(parent);
    frame->setObjectName(name);
    if (bevel)
        frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
    return frame;
}

} // namespace

// With no parent this is a top-level window. Being frameless, it has no title bar, so moving it
// relies on the event filter.
TNewVer::TNewVer(const QString &productName, const QString &announcedVersion, const QString &downloadUrl,
                 QWidget *mainWindow)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , m_productName(productName)
    , m_announcedVersion(announcedVersion)
    , m_downloadUrl(downloadUrl)
    , m_mainWindow(mainWindow)
{
    setObjectName(QStringLiteral("NewVer"));
    // The notice must not take the keyboard away from whatever the user is doing.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    setFont(baseFont(this, 11));
    CreateControls();
    FormCreate();
}

TNewVer::~TNewVer()
{
    if (NewVer == this)
        NewVer = nullptr;
}

void TNewVer::CreateControls()
{
    // At 320 x 68 design pixels the row holds 3 + 60 + 3 for the image and 22 for the close
    // column; Panel2 takes whatever width is left inside the bevel.
    setFixedSize(scaled(this, 320), scaled(this, 68));
    auto *fill = new QHBoxLayout(this);
    fill->setContentsMargins(0, 0, 0, 0);
    Panel1 = panel(this, QStringLiteral("Panel1"), true);
    fill->addWidget(Panel1);

    auto *row = new QHBoxLayout(Panel1); // inside the panel's bevel
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    // 60 x 60 with the designer's 3-pixel margins on every side.
    Image1 = new QLabel(Panel1);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setFixedSize(scaled(this, 60), scaled(this, 60));
    Image1->setAlignment(Qt::AlignCenter);
    row->addSpacing(scaled(this, 3));
    row->addWidget(Image1, 0, Qt::AlignVCenter);
    row->addSpacing(scaled(this, 3));

    Panel2 = panel(Panel1, QStringLiteral("Panel2"), false);
    row->addWidget(Panel2, 1);
    auto *column = new QVBoxLayout(Panel2);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    Label1 = new QLabel(Panel2);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setFont(baseFont(this, 13, true));
    Label1->setAlignment(Qt::AlignCenter);
    Label1->setFixedHeight(scaled(this, 16));
    Label1->setContentsMargins(0, 0, 0, 0);
    column->addSpacing(scaled(this, 3));
    column->addWidget(Label1);
    column->addSpacing(scaled(this, 3));

    Label2 = new QLabel(Panel2);
    Label2->setObjectName(QStringLiteral("Label2"));
    QFont link = baseFont(this, 13);
    link.setUnderline(true);
    Label2->setFont(link);
    Label2->setAlignment(Qt::AlignCenter);
    Label2->setWordWrap(true);
    Label2->setTextFormat(Qt::PlainText);
    Label2->setCursor(Qt::PointingHandCursor);
    // On the form's button-face background text would be drawn in ButtonText; the link's colour
    // is the one TimerLinkTimer sets.
    Label2->setForegroundRole(QPalette::WindowText);
    Label2->setAutoFillBackground(false);
    column->addWidget(Label2, 1);

    Panel3 = panel(Panel1, QStringLiteral("Panel3"), false);
    Panel3->setFixedWidth(scaled(this, 22));
    row->addWidget(Panel3);
    auto *buttonColumn = new QVBoxLayout(Panel3);
    buttonColumn->setContentsMargins(0, 0, 0, 0);
    Button1 = new QToolButton(Panel3);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setFixedSize(scaled(this, 22), scaled(this, 22));
    Button1->setIcon(Norvale::Icons::ownIcon(QStringLiteral("close")));
    Button1->setIconSize(QSize(scaled(this, 16), scaled(this, 16)));
    Button1->setCursor(Qt::PointingHandCursor);
    Button1->setAutoRaise(false);
    buttonColumn->addWidget(Button1);
    buttonColumn->addStretch(1);

    // Presses on any of these drag the window, except on Label2 and Panel2, which the filter keeps
    // for the link. Button1 is not filtered, so its clicks reach it.
    for (QWidget *dragHandle :
         {static_cast<QWidget *>(this), static_cast<QWidget *>(Panel1), static_cast<QWidget *>(Image1),
          static_cast<QWidget *>(Label1), static_cast<QWidget *>(Panel3), static_cast<QWidget *>(Panel2),
          static_cast<QWidget *>(Label2)})
        dragHandle->installEventFilter(this);

    // TimerStart stops itself on its first tick. TimerClose ticks once a second, so with
    // CloseCountdown at 11 the notice goes about 11 s after construction, counting time before it
    // is shown.
    TimerStart = new QTimer(this);
    TimerStart->setInterval(1);
    TimerClose = new QTimer(this);
    TimerClose->setInterval(1000);
    TimerLink = new QTimer(this);
    TimerLink->setInterval(100);
    connect(TimerStart, &QTimer::timeout, this, &TNewVer::TimerStartTimer);
    connect(TimerClose, &QTimer::timeout, this, &TNewVer::TimerCloseTimer);
    connect(TimerLink, &QTimer::timeout, this, &TNewVer::TimerLinkTimer);
    connect(Button1, &QToolButton::clicked, this, &TNewVer::Button1Click);
    // Timers fire only from the event loop, so FormCreate has already set geometry and texts
    // before TimerStart runs.
    TimerStart->start();
    TimerClose->start();
    TimerLink->start();
}

void TNewVer::FormCreate()
{
    const QIcon icon = Norvale::Icons::ownIcon(QStringLiteral("norvale"));
    setWindowIcon(icon);
    // A 32 x 32 logical pixmap at the screen's pixel ratio, centred in the 60 x 60 label.
    Image1->setPixmap(icon.pixmap(QSize(32, 32), devicePixelRatioF()));

    // With no screen the fallback area is the notice's width plus 5 at the origin, which puts the
    // notice at (0, 5).
    const QRect area = Norvale::Metrics::PrimaryScreenArea().value_or(QRect(QPoint(0, 0), size() + QSize(5, 0)));
    setGeometry(QRect(NoticePosition(area, size()), size()));

    Label1->setText(Norvale::Translate(QStringLiteral("UPDATE AVAILABLE")));
    Label2->setText(Norvale::Translate(QStringLiteral("Click to download")) + QStringLiteral(" ") + m_productName
                    + QStringLiteral(" ") + m_announcedVersion);
    // The link starts in the application's WindowText, the same colour UpdateLinkColour compares
    // against when the pointer is away.
    QPalette palette = Label2->palette();
    palette.setColor(QPalette::WindowText, QApplication::palette().color(QPalette::WindowText));
    Label2->setPalette(palette);
}

void TNewVer::Animate(bool grow)
{
    // Mid-animation the window's own geometry is not its real size yet.
    const bool running = m_animation && m_animation->state() == QAbstractAnimation::Running;
    // While an animation runs, its end value is taken as the full rectangle instead of the
    // part-way geometry.
    const QRect full = running ? m_animation->endValue().toRect() : geometry();
    if (m_animation)
        m_animation->stop();
    else
        m_animation = new QPropertyAnimation(this, "geometry", this);
    // For a full rectangle at (1595, 5) sized 320 x 68, the point is the 1 x 1 rectangle at (1754,
    // 38).
    const QRect point(full.center(), QSize(1, 1));
    // Fixed sizes would keep the window from growing and shrinking.
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    m_animation->setDuration(100);
    m_animation->setStartValue(grow ? point : full);
    m_animation->setEndValue(grow ? full : point);
    // Dropping the previous finished handler means only the latest animation's handler restores
    // geometry or closes.
    m_animation->disconnect(this);
    connect(m_animation, &QPropertyAnimation::finished, this, [this, grow, full] {
        // After the animation the exact rectangle and fixed size are restored; a shrink ends by
        // closing the window.
        setGeometry(full);
        setFixedSize(full.size());
        if (!grow)
            close();
    });
    m_animation->start();
}

void TNewVer::TimerStartTimer()
{
    // Stopping first makes this a one-time start.
    TimerStart->stop();
    Norvale::Taskbar::skipTaskbar(this, false);
    Animate(true);
    show();
    // Showing does not activate the notice; should the desktop have done so anyway, hand the
    // keyboard back. A main window hidden in the tray cannot take it, which is fine.
    if (QApplication::activeWindow() == this && m_mainWindow && m_mainWindow->isVisible())
        m_mainWindow->activateWindow();
}

void TNewVer::TimerCloseTimer()
{
    // After reaching zero the timer is stopped, so the count never goes below zero.
    --CloseCountdown;
    if (CloseCountdown != 0)
        return;
    TimerClose->stop();
    // A hidden window has nothing to shrink, so it closes at once.
    if (isVisible())
        Animate(false);
    else
        close();
}

void TNewVer::TimerLinkTimer()
{
    UpdateLinkColour(QCursor::pos());
}

void TNewVer::UpdateLinkColour(QPoint globalPosition)
{
    // The pointer is mapped into the label's own coordinates; inside its rectangle the link takes
    // the highlight colour.
    const QPoint local = Label2->mapFromGlobal(globalPosition);
    const QPalette style = QApplication::palette();
    const QColor colour =
        Label2->rect().contains(local) ? style.color(QPalette::Highlight) : style.color(QPalette::WindowText);
    QPalette palette = Label2->palette();
    // Unchanged colours return early, so the 100 ms timer does not reset the palette on every
    // tick.
    if (palette.color(QPalette::WindowText) == colour)
        return;
    palette.setColor(QPalette::WindowText, colour);
    Label2->setPalette(palette);
}

QPoint TNewVer::NoticePosition(const QRect &screenArea, QSize noticeSize)
{
    // In the virtual desktop's coordinates: with several screens the primary one may lie anywhere.
    return {screenArea.x() + screenArea.width() - noticeSize.width() - 5, screenArea.y() + 5};
}

QString TNewVer::LinkTarget(const QString &downloadUrl)
{
    // The scheme is compared case-insensitively, and an empty host rejects addresses such as
    // "http:/path".
    const auto isWebAddress = [](const QUrl &url) {
        const QString scheme = url.scheme().toLower();
        return url.isValid() && (scheme == QStringLiteral("http") || scheme == QStringLiteral("https"))
            && !url.host().isEmpty();
    };
    // A strictly well-formed web address is returned exactly as given.
    if (isWebAddress(QUrl(downloadUrl, QUrl::StrictMode)))
        return downloadUrl;
    // Read as a browser reads a typed address: blanks and control characters around it dropped,
    // tabs and line breaks inside it too, and what may not stand in an address (a blank in the
    // file name, say) percent-encoded. The host itself must still be a valid one.
    QString typed = Norvale::TrimLow(downloadUrl);
    // Tabs, line feeds and carriage returns are removed wherever they stand, not only at the ends.
    typed.removeIf([](QChar c) { return c == u'\t' || c == u'\n' || c == u'\r'; });
    const QUrl tolerant(typed, QUrl::TolerantMode);
    if (isWebAddress(tolerant))
        return tolerant.toString(QUrl::FullyEncoded);
    // Anything that is still not an http or https address with a host gives the maker's site.
    return Norvale::HomeUrl();
}

void TNewVer::Label2Click()
{
    try {
        // LinkTarget returns only fully encoded or strictly valid text, so it can be parsed
        // strictly again here; exceptions from opening are swallowed.
        Norvale::Desktop::openUrl(QUrl(LinkTarget(m_downloadUrl), QUrl::StrictMode));
    } catch (...) {
        // A page that cannot be opened is not worth a message; the notice still goes.
    }
    // The notice closes whether or not the page opened.
    close();
}

void TNewVer::Button1Click()
{
    close();
}

void TNewVer::FormMouseDown(QWidget *control, Qt::MouseButton button, QPoint position)
{
    // The right button never starts a drag.
    if (button == Qt::RightButton)
        return;
    dragging = true;
    const QPoint screen = control->mapToGlobal(position);
    // The press's global position is stored, so each move shifts the window by the change since
    // the last event. A press at (100, 50) followed by a move to (110, 47) moves the window by
    // (10, -3).
    dx = screen.x();
    dy = screen.y();
}

void TNewVer::FormMouseMove(QWidget *control, QPoint position)
{
    if (!dragging)
        return;
    const QPoint screen = control->mapToGlobal(position);
    move(pos() + QPoint(screen.x() - dx, screen.y() - dy));
    dx = screen.x();
    dy = screen.y();
}

void TNewVer::FormMouseUp()
{
    dragging = false;
}

bool TNewVer::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    // Events other than mouse presses, releases, moves and double-clicks pass to the base class
    // untouched.
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseMove
        && type != QEvent::MouseButtonDblClick)
        return QWidget::eventFilter(watched, event);
    auto *control = static_cast<QWidget *>(watched);
    const auto *mouse = static_cast<QMouseEvent *>(event);
    // The position is local to the watched widget; FormMouseDown and FormMouseMove map it to
    // global coordinates through that widget, so every child drags alike.
    const QPoint position = mouse->position().toPoint();

    // The link area only clicks; it never starts a drag, and its presses do not reach the form.
    if (watched == Label2 || watched == Panel2) {
        // A click needs a left press and a left release both on the label, with the release inside
        // it. std::exchange clears the flag on every left release, so pressing on the link,
        // dragging out and releasing outside opens nothing.
        if (watched == Label2 && mouse->button() == Qt::LeftButton) {
            if (type == QEvent::MouseButtonPress)
                m_linkPressed = true;
            else if (type == QEvent::MouseButtonRelease && std::exchange(m_linkPressed, false)
                     && Label2->rect().contains(position))
                Label2Click();
        }
        return true;
    }
    // A double-click counts as a press, so the second click of a pair still starts a drag.
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick)
        FormMouseDown(control, mouse->button(), position);
    else if (type == QEvent::MouseMove)
        FormMouseMove(control, position);
    else
        FormMouseUp();
    // Every mouse event on a drag handle is consumed and never reaches the widget itself.
    return true;
}
