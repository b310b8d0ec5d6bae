/*
 * Builds the About dialog by hand at scaled fixed positions, paints a falling-character animation
 * behind it, lets it be dragged by any plain area, and opens the maker's pages and the license
 * text. Construction runs CreateControls, then FormCreate, which sets the texts, starts the
 * animation and renders the art. A 50 ms timer calls StepMatrix, which lets m_matrix draw into the
 * m_canvas image through ImageCanvas, records the touched cells in m_requested and asks only those
 * to be repainted; paintEvent blanks whatever was not requested and copies the image to the
 * window. A resize rebuilds the canvas, and a screen change re-renders the logo and arrow for the
 * new pixel ratio.
 */
#include "gui/AboutBox.h"

#include "gui/AboutArt.h"
#include "gui/AppForm.h"
#include "gui/DesktopIntegration.h"
#include "gui/Dialogs.h"
#include "gui/LayoutScale.h"
#include "gui/Metrics.h"
#include "gui/PopupMenuBelow.h"
#include "services/MakerSite.h"
#include "services/Translate.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>
#include <QWindow>

// The destructor resets this only while it still names that dialog, so a pointer to a newer dialog
// is left alone.
TAboutBox *AboutBox = nullptr;

namespace Norvale {

void LinkLabel::mousePressEvent(QMouseEvent *event)
{
    // Accepting the press keeps it from reaching the dialog's mousePressEvent, where it would
    // start a window drag.
    event->accept();
}

void LinkLabel::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
    // Only a left-button release inside the label counts, so pressing and then leaving before
    // release cancels the click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT clicked();
}

} // namespace Norvale

namespace {

using Scale = Norvale::LayoutScale;

using Norvale::Metrics::BaseFont;
using Norvale::Metrics::FontOf;

// A fixed-pitch font gives every character the same cell width; the pixel size is the cell height.
QFont CellFont(int pixelSize)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(pixelSize);
    return font;
}

/// The animation's canvas over the window's picture; collects what it touched for the repaint.
class ImageCanvas final : public Norvale::MatrixCanvas
{
public:
    ImageCanvas(QPainter &painter, QSize cell)
        : m_painter(painter)
        , m_cell(cell)
    { }

    void FillBlack(const QRect &cell) override
    {
        // The canvas keeps earlier frames, so the cell is blacked out before anything new is drawn
        // in it.
        m_painter.fillRect(cell, Qt::black);
        // Every cell drawn is added, so StepMatrix can repaint just these.
        m_touched += cell;
    }

    void DrawChar(QChar c, const QPoint &topLeft, const QColor &colour) override
    {
        const QRect cell(topLeft, m_cell);
        m_painter.fillRect(cell, Qt::black);
        m_painter.setPen(colour);
        m_painter.drawText(cell, Qt::AlignHCenter | Qt::AlignTop, QString(c));
        m_touched += cell;
    }

    const QRegion &Touched() const { return m_touched; }

private:
    QPainter &m_painter;
    QSize m_cell;
    QRegion m_touched;
};

// Lets the animation advance when there is no image to draw into.
class NoCanvas final : public Norvale::MatrixCanvas
{
public:
    void FillBlack(const QRect &) override { }
    void DrawChar(QChar, const QPoint &, const QColor &) override { }
};

} // namespace

TAboutBox::TAboutBox(const QString &exeFolder, QWidget *parent, Norvale::MatrixRain::Random random)
    : QDialog(parent)
    , m_exeFolder(exeFolder)
    , m_matrix(random ? std::move(random) : Norvale::MatrixRain::SeededRandom(QRandomGenerator::global()->generate()))
{
    // close() (OK or Escape) then destroys the dialog, which in turn resets AboutBox.
    setAttribute(Qt::WA_DeleteOnClose);
    // CreateControls must come first: FormCreate sets texts and pixmaps on the controls and starts
    // the timer made there.
    CreateControls();
    FormCreate();
}

TAboutBox::~TAboutBox()
{
    if (AboutBox == this)
        AboutBox = nullptr;
}

void TAboutBox::CreateControls()
{
    // A narrow title bar with only the close button; the size is fixed.
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint);
    const Scale s(this);
    // The design size of 446x374 is converted for the screen by the LayoutScale and cannot be
    // changed by the user.
    setFixedSize(s(446), s(374));
    setFont(BaseFont(11, s));
    // Every pixel of the window is the animation's picture.
    setAttribute(Qt::WA_OpaquePaintEvent);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    black.setColor(QPalette::WindowText, Qt::white);
    black.setColor(QPalette::Button, QColor(0x20, 0x20, 0x20));
    black.setColor(QPalette::ButtonText, Qt::white);
    setPalette(black);

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setGeometry(s(48), s(42), s(350), s(291));
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    // The panel fills itself with the black palette, so the falling characters show only around
    // it; its children are placed relative to it.
    Panel1->setAutoFillBackground(true);

    Image2 = new QLabel(Panel1);
    Image2->setObjectName(QStringLiteral("Image2"));
    Image2->setGeometry(s(3), s(1), s(344), s(105));
    Image2->setAlignment(Qt::AlignCenter);

    Bevel1 = new QFrame(Panel1);
    Bevel1->setObjectName(QStringLiteral("Bevel1"));
    Bevel1->setGeometry(s(9), s(122), s(34), s(34));
    Bevel1->setFrameStyle(QFrame::Box | QFrame::Sunken);

    Image1 = new QLabel(Panel1);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(s(10), s(123), s(32), s(32));
    Image1->setAlignment(Qt::AlignCenter);

    Label2 = new QLabel(Panel1);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(s(49), s(122), s(290), s(40));
    Label2->setWordWrap(true);
    Label2->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label2->setFont(BaseFont(16, s));

    BitBtn1 = new QPushButton(Panel1);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    BitBtn1->setGeometry(s(49), s(224), s(122), s(33));
    BitBtn2 = new QPushButton(Panel1);
    BitBtn2->setObjectName(QStringLiteral("BitBtn2"));
    BitBtn2->setGeometry(s(177), s(224), s(122), s(33));
    // Right to left puts the arrow at the button's right.
    BitBtn2->setLayoutDirection(Qt::RightToLeft);
    for (QPushButton *button : {BitBtn1, BitBtn2}) {
        button->setFont(BaseFont(16, s));
        // The filter routes the buttons' key presses to eventFilter, and from there to
        // BitBtn1KeyDown and BitBtn2KeyDown.
        button->installEventFilter(this);
    }

    Label5 = new Norvale::LinkLabel(Panel1);
    Label5->setObjectName(QStringLiteral("Label5"));
    Label5->setGeometry(s(4), s(274), s(342), s(13));
    Label5->setAlignment(Qt::AlignCenter);
    QFont linkFont = FontOf(QStringLiteral("MS Sans Serif"), s(11));
    linkFont.setUnderline(true);
    Label5->setFont(linkFont);
    QPalette lime = Label5->palette();
    lime.setColor(QPalette::WindowText, QColor(0x00, 0xff, 0x00));
    Label5->setPalette(lime);
    Label5->setCursor(Qt::PointingHandCursor);
    // The label shows just the host; the tooltip and the click use the full home address.
    Label5->setText(Norvale::MakerHost());
    Label5->setToolTip(Norvale::AboutHomeUrl());

    tmTimer = new QTimer(this);
    tmTimer->setObjectName(QStringLiteral("tmTimer"));

    PopupMenu1 = new QMenu(this);
    // These texts are set again, translated, in FormCreate.
    Credits1 = PopupMenu1->addAction(QStringLiteral("Acknowledgements..."));
    Howtouninstall1 = PopupMenu1->addAction(QStringLiteral("How to uninstall..."));
    LicensePrivacyPolicy1 = PopupMenu1->addAction(QStringLiteral("License..."));

    connect(tmTimer, &QTimer::timeout, this, &TAboutBox::tmTimerTimer);
    connect(BitBtn1, &QPushButton::clicked, this, &TAboutBox::BitBtn1Click);
    connect(BitBtn2, &QPushButton::clicked, this, &TAboutBox::BitBtn2Click);
    connect(Label5, &Norvale::LinkLabel::clicked, this, &TAboutBox::Label5Click);
    connect(Credits1, &QAction::triggered, this, &TAboutBox::Credits1Click);
    connect(Howtouninstall1, &QAction::triggered, this, &TAboutBox::Howtouninstall1Click);
    connect(LicensePrivacyPolicy1, &QAction::triggered, this, &TAboutBox::LicensePrivacyPolicy1Click);

    Norvale::Metrics::CentreOnPrimaryScreen(this);
}

void TAboutBox::FormCreate()
{
    // Set before the animation starts.
    m_matrix.MatrixChars = QStringLiteral("kel");
    StartMatrix();
    // The translated text carries %s where the product name goes, as in "About %s".
    setWindowTitle(Norvale::Translate(QStringLiteral("About %s")).replace(QStringLiteral("%s"), AppProduct));
    const Scale s(this);
    Image1->setPixmap(
        Norvale::Icons::ownIcon(QStringLiteral("norvale")).pixmap(QSize(s(32), s(32)), devicePixelRatioF()));
    Label2->setText(AppProduct + QLatin1Char(' ') + AppVersion);
    BitBtn1->setText(Norvale::Translate(QStringLiteral("OK")));
    BitBtn2->setText(Norvale::Translate(QStringLiteral("Info")));
    Credits1->setText(Norvale::Translate(QStringLiteral("Acknowledgements...")));
    Howtouninstall1->setText(Norvale::Translate(QStringLiteral("How to uninstall...")));
    LicensePrivacyPolicy1->setText(Norvale::Translate(QStringLiteral("License...")));
    // Comes last, once Image2 and BitBtn2 have their final sizes from CreateControls.
    HighDPIImageYukle();
}

void TAboutBox::HighDPIImageYukle()
{
    const qreal ratio = devicePixelRatioF();
    Image2->clear();
    Image2->setPixmap(Norvale::AboutArt::RenderMakerLogo(Image2->size(), ratio));
    const Scale s(this);
    const QSize arrowSize(s(16), s(16));
    BitBtn2->setIcon(QIcon(Norvale::AboutArt::RenderArrow(arrowSize, ratio)));
    BitBtn2->setIconSize(arrowSize);
    // Remembered so showEvent can tell whether the screen's ratio differs from the one the art was
    // made for.
    m_logoRatio = ratio;
}

void TAboutBox::FormAfterMonitorDpiChanged()
{
    HighDPIImageYukle();
}

void TAboutBox::StartMatrix()
{
    m_matrix.MatrixTick = 0;
    // The grid is fixed by the size at the start, border and title bar included.
    bitmapWidth = frameGeometry().width();
    bitmapHeight = frameGeometry().height();
    SetupMatrix();
    // 50 ms gives 20 steps a second.
    tmTimer->setInterval(50);
    tmTimer->start();
}

void TAboutBox::SetupMatrix()
{
    const qreal ratio = devicePixelRatioF();
    // The image is in device pixels: 446x374 at 1.5 becomes 669x561, with the ratio set so
    // painting stays in window units.
    m_canvas = QImage(size() * ratio, QImage::Format_RGB32);
    m_canvas.setDevicePixelRatio(ratio);
    m_canvas.fill(Qt::black);
    // Old requests refer to the discarded image; the black image is then shown whole by update().
    m_requested = QRegion();
    // The grid keeps the frame size taken in StartMatrix, not the size after a resize.
    m_matrix.SetupGrid(bitmapWidth, bitmapHeight);
    update();
}

void TAboutBox::StepMatrix()
{
    // A null image (such as one of zero size) still lets the animation advance, through NoCanvas.
    if (m_canvas.isNull()) {
        NoCanvas nowhere;
        m_matrix.StepMatrix(nowhere);
        return;
    }
    QPainter painter(&m_canvas);
    painter.setFont(CellFont(m_matrix.charHeight));
    ImageCanvas canvas(painter, QSize(m_matrix.charWidth, m_matrix.charHeight));
    m_matrix.StepMatrix(canvas);
    painter.end();
    // The grid is frame-sized, larger than the client area, so cells past the window's edge are
    // clipped off before they are recorded.
    const QRegion touched = canvas.Touched() & rect();
    // Recorded so paintEvent treats the coming repaint as asked for and keeps what was drawn
    // there.
    m_requested += touched;
    update(touched);
}

void TAboutBox::tmTimerTimer()
{
    StepMatrix();
}

void TAboutBox::FormResize()
{
    SetupMatrix();
}

void TAboutBox::paintEvent(QPaintEvent *event)
{
    // A repaint the ticks did not ask for (the window was covered, say) starts from black: what
    // was drawn there is gone, and the drops go on from where they are.
    const QRegion fromOutside = event->region() - m_requested;
    // Each request is honoured once; a later paint of the same area without a new tick counts as
    // from outside.
    m_requested -= event->region();
    if (!fromOutside.isEmpty() && !m_canvas.isNull()) {
        QPainter canvasPainter(&m_canvas);
        for (const QRect &area : fromOutside)
            canvasPainter.fillRect(area, Qt::black);
    }
    QPainter painter(this);
    // The painter is clipped to the paint event's region, so only that part of the image reaches
    // the screen.
    painter.drawImage(QPoint(0, 0), m_canvas);
}

void TAboutBox::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    // Each resize rebuilds a black canvas, so whatever was drawn before is lost.
    FormResize();
}

void TAboutBox::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // The window handle exists only once the window is created, so the screen signal is connected
    // here, once, on the first show.
    if (!m_screenWatched && windowHandle()) {
        m_screenWatched = true;
        connect(windowHandle(), &QWindow::screenChanged, this, &TAboutBox::FormAfterMonitorDpiChanged);
    }
    // The screen it opens on may not be the one it was made for.
    if (!qFuzzyCompare(m_logoRatio, devicePixelRatioF()))
        FormAfterMonitorDpiChanged();
}

void TAboutBox::FormMouseDown(Qt::MouseButton button, const QPoint &screenPoint)
{
    // The right button starts no drag.
    if (button == Qt::RightButton)
        return;
    dragging = true;
    // The last screen point is kept; each move shifts the window by the change since it, so a
    // press at (500, 300) and a move to (510, 295) move the window by (10, -5).
    dx = screenPoint.x();
    dy = screenPoint.y();
}

void TAboutBox::FormMouseMove(const QPoint &screenPoint)
{
    if (!dragging)
        return;
    move(pos() + screenPoint - QPoint(dx, dy));
    dx = screenPoint.x();
    dy = screenPoint.y();
}

void TAboutBox::FormMouseUp()
{
    dragging = false;
}

// Presses on the panel, the icon, the title and the logo arrive here too: those widgets leave
// their mouse events to their parent.
void TAboutBox::mousePressEvent(QMouseEvent *event)
{
    FormMouseDown(event->button(), event->globalPosition().toPoint());
    event->accept();
}

void TAboutBox::mouseMoveEvent(QMouseEvent *event)
{
    FormMouseMove(event->globalPosition().toPoint());
    event->accept();
}

void TAboutBox::mouseReleaseEvent(QMouseEvent *event)
{
    FormMouseUp();
    event->accept();
}

bool TAboutBox::eventFilter(QObject *watched, QEvent *event)
{
    // Only key presses on the two buttons are handled here; everything else goes to QDialog.
    if (event->type() == QEvent::KeyPress && (watched == BitBtn1 || watched == BitBtn2)) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (watched == BitBtn1)
            BitBtn1KeyDown(key);
        else
            BitBtn2KeyDown(key);
        // Escape is consumed once the dialog is closing; other keys go on to the button, so Space
        // and Enter still click it.
        return key == Qt::Key_Escape;
    }
    return QDialog::eventFilter(watched, event);
}

void TAboutBox::BitBtn1Click()
{
    close();
}

void TAboutBox::BitBtn2Click()
{
    // The Info button's menu opens under the button.
    Norvale::PopupMenuBelow(BitBtn2, PopupMenu1);
}

void TAboutBox::BitBtn1KeyDown(int key)
{
    if (key == Qt::Key_Escape)
        close();
}

void TAboutBox::BitBtn2KeyDown(int key)
{
    if (key == Qt::Key_Escape)
        close();
}

void TAboutBox::Label5Click()
{
    Norvale::Desktop::openUrl(QUrl(Norvale::AboutHomeUrl()));
}

void TAboutBox::Credits1Click()
{
    Norvale::Desktop::openUrl(QUrl(Norvale::CreditsUrl()));
}

void TAboutBox::Howtouninstall1Click()
{
    Norvale::Desktop::openUrl(QUrl(Norvale::UninstallUrl()));
}

void TAboutBox::LicensePrivacyPolicy1Click()
{
    // Beside the executable first (a build or an unpacked copy); an installed program keeps its
    // executable in bin/ and the text with the rest of its documentation.
    const QDir exeFolder(m_exeFolder);
    const QString places[] = {exeFolder.filePath(QStringLiteral("license.txt")),
                              QDir::cleanPath(exeFolder.filePath(QStringLiteral("../share/doc/norvale/license.txt")))};
    for (const QString &path : places) {
        // isFile follows a symbolic link and, like the file test it stands for, refuses a folder.
        if (QFileInfo(path).isFile()) {
            // The first existing place wins; the file is opened by the desktop's handler for it.
            Norvale::Desktop::openUrl(QUrl::fromLocalFile(path));
            return;
        }
    }
    // Reached only when neither place holds the file.
    Norvale::MessageBox::show(this, QMessageBox::Critical, Norvale::Translate(QStringLiteral("License")),
                              Norvale::Translate(QStringLiteral("File not found!")), QMessageBox::Ok);
}
