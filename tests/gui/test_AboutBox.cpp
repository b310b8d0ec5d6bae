/*
 * Tests the About window: its texts, fixed layout scaled from design pixels, the rendered maker
 * logo, the rain animation that timer ticks draw into a canvas, closing by OK or Escape, the Info
 * menu, the maker links, the licence lookup, dragging the window, and opening it from the main
 * window. AboutBoxTest builds a box in SetUp inside a temporary folder with a bin/ subfolder, sets
 * the product and version globals and the maker host, and replaces the URL opener with one that
 * records into m_opened. TearDown deletes whatever box is left and restores every global it
 * changed. The parameterized suites derive from that fixture, and each case's name string becomes
 * the gtest case name. Message boxes are read back through Norvale::MessageBox::shown() rather
 * than answered.
 */
#include "gui/AboutArt.h"
#include "gui/AboutBox.h"
#include "gui/AppForm.h"
#include "gui/DesktopIntegration.h"
#include "gui/Dialogs.h"
#include "gui/PopupMenuBelow.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "tests/support/Environment.h"
#include "tests/support/TestSupport.h"

#include <functional>
#include <ostream>

using Norvale::AppEnvironment;

namespace {

using Norvale::Test::WaitFor;
using Norvale::Test::WriteAll;

// Delivers pending deferred-delete events at once, so a window closed with WA_DeleteOnClose is
// destroyed and its QPointer is null before the next check; the tests run no event loop that would
// do this.
void FlushDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Masking with 0xFFFFFF ignores alpha, so only the colour decides. Pixels inside outside are
// skipped, which leaves just the rain around the panel. Example: in a 10 x 10 all-white image with
// a 4 x 4 rect, the count is 84.
int CountNonBlack(const QImage &image, const QRect &outside)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (!outside.contains(x, y) && (image.pixel(x, y) & 0xFFFFFF) != 0)
                ++count;
    return count;
}

class AboutBoxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The bin/ folder gives ExeFolder a parent the test owns, and DocLicencePath lies under
        // that parent.
        ASSERT_TRUE(m_folder.isValid());
        ASSERT_TRUE(QDir(m_folder.path()).mkdir(QStringLiteral("bin")));
        // Label5 shows this host, and the link tests expect their addresses on it.
        m_environment.set("NORVALE_MAKER_HOST", "maker.test");
        m_savedProduct = AppProduct;
        m_savedVersion = AppVersion;
        AppProduct = QStringLiteral("Norvale");
        AppVersion = QStringLiteral("2.4.0.0");
        Norvale::MessageBox::clearShown();
        // Every URL the box opens is recorded and reported as opened, so no browser starts, and
        // the tests read m_opened.
        Norvale::Desktop::setOpenUrlForTesting([this](const QUrl &url) {
            m_opened.append(url);
            return true;
        });
        // Seed 11 makes the rain repeat from run to run. The box's timer starts here, before each
        // test body runs.
        m_box = new TAboutBox(ExeFolder(), nullptr, Norvale::MatrixRain::SeededRandom(11));
    }

    void TearDown() override
    {
        // If the box already freed itself, the QPointer is null and deleting nullptr does nothing.
        delete m_box.data();
        FlushDeletes();
        // The opener is reset only after the box is gone, so nothing can call into the lambda that
        // captures this fixture.
        Norvale::Desktop::setOpenUrlForTesting({});
        Norvale::MessageBox::clearShown();
        AppProduct = m_savedProduct;
        AppVersion = m_savedVersion;
        m_environment.restore();
    }

    TAboutBox &Box() { return *m_box; }

    /// The program's folder, bin/ as when installed, so that its parent belongs to the test.
    QString ExeFolder() const { return m_folder.filePath(QStringLiteral("bin")); }
    QString LicencePath() const { return ExeFolder() + QStringLiteral("/license.txt"); }
    QString DocLicencePath() const { return m_folder.filePath(QStringLiteral("share/doc/norvale/license.txt")); }

    /// A mouse event sent to widget as the window system would deliver it, at a screen point.
    static void SendMouse(QWidget *widget, QEvent::Type type, Qt::MouseButton button, const QPoint &screen)
    {
        // On release no button is held any more; on press and move the given button is. A move
        // reports NoButton as its cause but still lists the held button.
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
        QMouseEvent event(type, widget->mapFromGlobal(screen), screen,
                          type == QEvent::MouseMove ? Qt::NoButton : button, held, Qt::NoModifier);
        QApplication::sendEvent(widget, &event);
    }

    QTemporaryDir m_folder;
    // A guarded pointer, so tests can see that the window freed itself.
    QPointer<TAboutBox> m_box;
    QList<QUrl> m_opened;
    Norvale::Test::ScopedEnvironment m_environment;
    QString m_savedProduct;
    QString m_savedVersion;
};

// --- Look ---------------------------------------------------------------------------------

TEST_F(AboutBoxTest, ShowsTheProductTheLinkAndTranslatedTexts)
{
    TAboutBox &box = Box();
    EXPECT_EQ(box.windowTitle(), QStringLiteral("About Norvale"));
    EXPECT_EQ(box.Label2->text(), QStringLiteral("Norvale 2.4.0.0"));
    EXPECT_TRUE(box.Label2->wordWrap());
    EXPECT_EQ(box.BitBtn1->text(), QStringLiteral("OK"));
    EXPECT_EQ(box.BitBtn2->text(), QStringLiteral("Info"));
    EXPECT_EQ(box.Credits1->text(), QStringLiteral("Acknowledgements..."));
    EXPECT_EQ(box.Howtouninstall1->text(), QStringLiteral("How to uninstall..."));
    EXPECT_EQ(box.LicensePrivacyPolicy1->text(), QStringLiteral("License..."));
    // The menu holds exactly these three actions, in this order.
    EXPECT_EQ(box.PopupMenu1->actions(),
              QList<QAction *>({box.Credits1, box.Howtouninstall1, box.LicensePrivacyPolicy1}));
    EXPECT_EQ(box.Label5->text(), QStringLiteral("maker.test"));
    EXPECT_EQ(box.Label5->toolTip(), QStringLiteral("http://maker.test/"));
    EXPECT_TRUE(box.Label5->font().underline());
    EXPECT_EQ(box.Label5->palette().color(QPalette::WindowText), QColor(0, 255, 0));
    EXPECT_EQ(box.Label5->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_FALSE(box.Image1->pixmap().isNull());
    EXPECT_FALSE(box.Image2->pixmap().isNull());
    // Rendered for the pixels of the screen it is on, not scaled up from a smaller picture.
    EXPECT_EQ(box.Image2->pixmap().devicePixelRatio(), box.devicePixelRatioF());
    // The logo's size in logical pixels equals the label's, so it is not stretched.
    EXPECT_EQ(box.Image2->pixmap().deviceIndependentSize().toSize(), box.Image2->size());
    EXPECT_FALSE(box.BitBtn2->icon().isNull());
    EXPECT_TRUE(box.testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(box.windowType(), Qt::Tool);
    EXPECT_FALSE(box.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(box.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
}

TEST_F(AboutBoxTest, LayoutFollowsTheDesignScaledToTheScreen)
{
    TAboutBox &box = Box();
    // The factor never drops below 1. On the 96-dpi test screen s(446) stays 446; at 144 dpi the
    // factor is 1.5 and s(446) is 669.
    const double factor = qMax(1.0, box.logicalDpiY() / 96.0);
    const auto s = [factor](int pixels) { return qRound(pixels * factor); };
    EXPECT_EQ(box.size(), QSize(s(446), s(374)));
    // Equal minimum and maximum sizes mean the window cannot be resized.
    EXPECT_EQ(box.minimumSize(), box.maximumSize());
    const struct
    {
        QWidget *widget;
        QRect design;
    } placed[] = {
        {box.Panel1, QRect(48, 42, 350, 291)},   {box.Image2, QRect(3, 1, 344, 105)},
        {box.Bevel1, QRect(9, 122, 34, 34)},     {box.Image1, QRect(10, 123, 32, 32)},
        {box.Label2, QRect(49, 122, 290, 40)},   {box.BitBtn1, QRect(49, 224, 122, 33)},
        {box.BitBtn2, QRect(177, 224, 122, 33)}, {box.Label5, QRect(4, 274, 342, 13)},
    };
    // The object name is streamed so that a failure names the misplaced widget.
    for (const auto &p : placed)
        EXPECT_EQ(p.widget->geometry(),
                  QRect(s(p.design.x()), s(p.design.y()), s(p.design.width()), s(p.design.height())))
            << p.widget->objectName().toStdString();
    EXPECT_EQ(box.Label2->font().pixelSize(), s(16));
    EXPECT_EQ(box.BitBtn1->font().pixelSize(), s(16));
    // The arrow sits at the right of the "Info" button.
    EXPECT_EQ(box.BitBtn2->layoutDirection(), Qt::RightToLeft);
}

TEST(AboutArt, TheLogoIsDrawnAtTheSizeOfTheScreensPixels)
{
    for (const qreal ratio : {1.0, 1.5, 2.0}) {
        const QPixmap logo = Norvale::AboutArt::RenderMakerLogo(QSize(344, 105), ratio);
        // At ratio 1.5 the logo is 516 x 158 device pixels, because 105 * 1.5 = 157.5 rounds up.
        EXPECT_EQ(logo.size(), QSize(qCeil(344 * ratio), qCeil(105 * ratio))) << ratio;
        // Whole device pixels: at most one short of a pixel more than asked for.
        EXPECT_NEAR(logo.deviceIndependentSize().height(), 105, 1.0 / ratio) << ratio;
        const QImage image = logo.toImage();
        // Drawn in the middle of the word mark, clear in the corner.
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << ratio;
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                opaque += qAlpha(image.pixel(x, y)) > 128;
        // More than a tenth of all pixels must be mostly opaque (alpha above 128).
        EXPECT_GT(opaque, image.width() * image.height() / 10) << ratio;
    }
}

// --- Animation ----------------------------------------------------------------------------

TEST_F(AboutBoxTest, TheAnimationStartsWithTheWindowOnAGridOfItsSize)
{
    TAboutBox &box = Box();
    EXPECT_EQ(box.tmTimer->interval(), 50);
    EXPECT_TRUE(box.tmTimer->isActive());
    // The grid has one cell per 8 x 12 bitmap pixels, with two drops per column. For example, a
    // 446-pixel-wide bitmap gives 55 columns and 110 drops.
    EXPECT_EQ(box.Matrix().MatrixChars, QStringLiteral("kel"));
    EXPECT_EQ(box.Matrix().matrixWidth, box.BitmapWidth() / 8);
    EXPECT_EQ(box.Matrix().matrixHeight, box.BitmapHeight() / 12);
    EXPECT_EQ(box.Matrix().DropCount, 2 * box.Matrix().matrixWidth);
    EXPECT_GE(box.BitmapWidth(), box.width());
    // The canvas covers the window in logical pixels even if its bitmap is larger.
    EXPECT_EQ(box.Canvas().deviceIndependentSize(), QSizeF(box.size()));
    // A tick of the timer steps the rain.
    const int before = box.Matrix().MatrixTick;
    // WaitFor keeps processing events until a real timer tick has advanced the rain.
    EXPECT_TRUE(WaitFor([&] { return box.Matrix().MatrixTick > before; }));
}

TEST_F(AboutBoxTest, TicksDrawIntoTheCanvasAndOnlyARepaintFromOutsideClearsIt)
{
    TAboutBox &box = Box();
    // With the timer stopped, only the explicit tmTimerTimer calls draw, so the number of ticks is
    // known.
    box.tmTimer->stop();
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    QCoreApplication::processEvents();
    const QRect panel = box.Panel1->geometry();
    // Right after the first paint the canvas is black everywhere outside the panel.
    ASSERT_EQ(CountNonBlack(box.Canvas(), panel), 0);

    for (int tick = 0; tick < 5; ++tick)
        box.tmTimerTimer();
    const QImage drawn = box.Canvas().copy();
    EXPECT_GT(CountNonBlack(drawn, panel), 0);
    // Showing what the ticks drew leaves it as it was.
    QCoreApplication::processEvents();
    EXPECT_EQ(box.Canvas(), drawn);

    // A repaint requested from outside clears the canvas back to black.
    box.repaint();
    EXPECT_EQ(CountNonBlack(box.Canvas(), panel), 0);
    // The drops go on from where they were.
    const int tick = box.Matrix().MatrixTick;
    // The tick counter continues from where it was instead of starting the rain again.
    box.tmTimerTimer();
    EXPECT_EQ(box.Matrix().MatrixTick, tick + 1);
    EXPECT_GT(CountNonBlack(box.Canvas(), panel), 0);
}

// --- Buttons, keys and links ----------------------------------------------------------------

TEST_F(AboutBoxTest, OkClosesAndTheWindowFreesItself)
{
    Box().show();
    // OK closes the window, WA_DeleteOnClose queues its deletion, and FlushDeletes carries it out.
    QTest::mouseClick(Box().BitBtn1, Qt::LeftButton);
    FlushDeletes();
    EXPECT_TRUE(m_box.isNull());
}

TEST_F(AboutBoxTest, EscapeOnEitherButtonCloses)
{
    // A pointer to member loops over both buttons. After the first pass the window has freed
    // itself, so a new one is built with seed 3.
    for (QPushButton *TAboutBox::*button : {&TAboutBox::BitBtn1, &TAboutBox::BitBtn2}) {
        if (m_box.isNull())
            m_box = new TAboutBox(ExeFolder(), nullptr, Norvale::MatrixRain::SeededRandom(3));
        Box().show();
        QPushButton *target = Box().*button;
        target->setFocus();
        // An ordinary key must not close the window; only Escape may.
        QTest::keyClick(target, Qt::Key_A);
        FlushDeletes();
        ASSERT_FALSE(m_box.isNull()) << "another key closed the window";
        QTest::keyClick(target, Qt::Key_Escape);
        FlushDeletes();
        EXPECT_TRUE(m_box.isNull()) << target->objectName().toStdString();
    }
}

TEST_F(AboutBoxTest, InfoOpensTheMenuBelowItsButton)
{
    // The popup code's tick source is replaced by a lambda that returns the fixed value now.
    std::uint32_t now = 50'000;
    Norvale::SetPopupTickSourceForTesting([&now] { return now; });
    TAboutBox &box = Box();
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    QPoint shownAt;
    // The menu runs its own event loop. A zero timer queued from aboutToShow runs inside that
    // loop, records the menu's position and closes it, so mouseClick can return.
    QObject::connect(box.PopupMenu1, &QMenu::aboutToShow, box.PopupMenu1, [&] {
        QTimer::singleShot(0, box.PopupMenu1, [&] {
            shownAt = box.PopupMenu1->pos();
            box.PopupMenu1->close();
        });
    });
    QTest::mouseClick(box.BitBtn2, Qt::LeftButton);
    // The menu's top left sits at the button's bottom left, in screen coordinates.
    EXPECT_EQ(shownAt, box.BitBtn2->mapToGlobal(QPoint(0, box.BitBtn2->height())));
    // The default tick source is restored so later tests are unaffected.
    Norvale::SetPopupTickSourceForTesting({});
}

struct LinkCase
{
    const char *name;
    std::function<void(TAboutBox &)> use;
    const char *address;
};

// Gives gtest the case's name to print instead of a raw dump of the struct's bytes.
void PrintTo(const LinkCase &c, std::ostream *os)
{
    *os << c.name;
}

class AboutBoxLinks : public AboutBoxTest, public ::testing::WithParamInterface<LinkCase>
{ };

TEST_P(AboutBoxLinks, OpenTheMakersPages)
{
    Box().show();
    GetParam().use(Box());
    // Each way in opens exactly one address and leaves no drag running.
    ASSERT_EQ(m_opened.size(), 1);
    EXPECT_EQ(m_opened[0].toString(), QString::fromLatin1(GetParam().address));
    EXPECT_FALSE(Box().dragging);
}

// Addresses are compared as exact strings, scheme included.
INSTANTIATE_TEST_SUITE_P(
    Items, AboutBoxLinks,
    ::testing::Values(LinkCase{"SiteLink", [](TAboutBox &box) { QTest::mouseClick(box.Label5, Qt::LeftButton); },
                               "http://maker.test/"},
                      LinkCase{"Acknowledgements", [](TAboutBox &box) { box.Credits1->trigger(); },
                               "https://maker.test/blog/credits-and-acknowledgements/"},
                      LinkCase{"Uninstall", [](TAboutBox &box) { box.Howtouninstall1->trigger(); },
                               "http://maker.test/blog/how-to-uninstall-kelmora-software/"}),
    [](const ::testing::TestParamInfo<LinkCase> &info) { return std::string(info.param.name); });

// --- Licence ------------------------------------------------------------------------------

enum class Licence { Missing, File, LinkToFile, BrokenLink, Folder };

// Which licence path, if any, the box is expected to open.
enum class Opens { Nothing, Beside, Doc };

struct LicenceCase
{
    const char *name;
    Licence beside; // license.txt beside the executable
    Licence doc; // license.txt in the installed documentation folder
    Opens opens;
};

void PrintTo(const LicenceCase &c, std::ostream *os)
{
    *os << c.name;
}

class AboutBoxLicence : public AboutBoxTest, public ::testing::WithParamInterface<LicenceCase>
{
protected:
    /// Puts a licence of the kind at path; a link points to a file beside it.
    static void Make(Licence kind, const QString &path)
    {
        const QFileInfo info(path);
        ASSERT_TRUE(QDir().mkpath(info.path()));
        // A link's target sits beside the link, named licence-text.
        const QString target = info.dir().filePath(QStringLiteral("licence-text"));
        switch (kind) {
        case Licence::Missing:
            break;
        case Licence::File:
            WriteAll(path, "free to use");
            break;
        case Licence::LinkToFile:
            WriteAll(target, "free to use");
            // On Unix, QFile::link makes a symbolic link.
            ASSERT_TRUE(QFile::link(target, path));
            break;
        case Licence::BrokenLink:
            // The target is never written, so the link points at nothing.
            ASSERT_TRUE(QFile::link(target, path));
            break;
        case Licence::Folder:
            // A folder takes the licence's name, so the path exists but is not a file.
            ASSERT_TRUE(QDir().mkdir(path));
            break;
        }
    }
};

TEST_P(AboutBoxLicence, OpensTheFileBesideTheProgramThenInTheDocsOrSaysItIsMissing)
{
    const LicenceCase &c = GetParam();
    Make(c.beside, LicencePath());
    Make(c.doc, DocLicencePath());

    Box().LicensePrivacyPolicy1->trigger();

    if (c.opens != Opens::Nothing) {
        ASSERT_EQ(m_opened.size(), 1);
        // A link is opened by its own path, not by the path of its target.
        EXPECT_EQ(m_opened[0], QUrl::fromLocalFile(c.opens == Opens::Beside ? LicencePath() : DocLicencePath()));
        EXPECT_TRUE(Norvale::MessageBox::shown().isEmpty());
    } else {
        EXPECT_TRUE(m_opened.isEmpty());
        // One critical message box, titled License and saying "File not found!", is shown instead
        // of opening anything.
        ASSERT_EQ(Norvale::MessageBox::shown().size(), 1);
        const auto &shown = Norvale::MessageBox::shown().first();
        EXPECT_EQ(shown.icon, QMessageBox::Critical);
        EXPECT_EQ(shown.title, QStringLiteral("License"));
        EXPECT_EQ(shown.text, QStringLiteral("File not found!"));
    }
    // Whatever the licence outcome, the About window stays open.
    EXPECT_FALSE(m_box.isNull());
}

// Broken links and folders count as missing. The file beside the program is tried first, and the
// docs copy is used only when that one is not a readable file.
INSTANTIATE_TEST_SUITE_P(
    Places, AboutBoxLicence,
    ::testing::Values(LicenceCase{"Nowhere", Licence::Missing, Licence::Missing, Opens::Nothing},
                      LicenceCase{"FileBeside", Licence::File, Licence::Missing, Opens::Beside},
                      LicenceCase{"LinkBeside", Licence::LinkToFile, Licence::Missing, Opens::Beside},
                      LicenceCase{"BrokenLinkBeside", Licence::BrokenLink, Licence::Missing, Opens::Nothing},
                      LicenceCase{"FolderBeside", Licence::Folder, Licence::Missing, Opens::Nothing},
                      LicenceCase{"FileInDocs", Licence::Missing, Licence::File, Opens::Doc},
                      LicenceCase{"LinkInDocs", Licence::Missing, Licence::LinkToFile, Opens::Doc},
                      LicenceCase{"BrokenLinkInDocs", Licence::Missing, Licence::BrokenLink, Opens::Nothing},
                      LicenceCase{"FolderInDocs", Licence::Missing, Licence::Folder, Opens::Nothing},
                      LicenceCase{"BesideWinsOverDocs", Licence::File, Licence::File, Opens::Beside},
                      LicenceCase{"FolderBesideFileInDocs", Licence::Folder, Licence::File, Opens::Doc},
                      LicenceCase{"BrokenLinkBesideFileInDocs", Licence::BrokenLink, Licence::File, Opens::Doc}),
    [](const ::testing::TestParamInfo<LicenceCase> &info) { return std::string(info.param.name); });

// --- Dragging -----------------------------------------------------------------------------

struct DragCase
{
    const char *name;
    std::function<QWidget *(TAboutBox &)> source;
    Qt::MouseButton button;
    bool moves;
};

void PrintTo(const DragCase &c, std::ostream *os)
{
    *os << c.name;
}

class AboutBoxDrag : public AboutBoxTest, public ::testing::WithParamInterface<DragCase>
{ };

TEST_P(AboutBoxDrag, MovesTheWindowWithAnyButtonButTheRightOne)
{
    const DragCase &c = GetParam();
    TAboutBox &box = Box();
    // The timer is stopped so that no rain ticks run between the synthetic mouse events.
    box.tmTimer->stop();
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    QWidget *source = c.source(box);
    const QPoint start = box.pos();
    // The grip point lies 3 pixels inside the source widget, in screen coordinates.
    const QPoint grip = source->mapToGlobal(QPoint(3, 3));

    SendMouse(source, QEvent::MouseButtonPress, c.button, grip);
    SendMouse(source, QEvent::MouseMove, c.button, grip + QPoint(30, 20));
    SendMouse(source, QEvent::MouseMove, c.button, grip + QPoint(45, 10));
    // The window follows the total offset from the press point, not the sum of the moves, so it
    // ends at start plus (45, 10).
    EXPECT_EQ(box.pos(), c.moves ? start + QPoint(45, 10) : start);
    SendMouse(source, QEvent::MouseButtonRelease, c.button, grip + QPoint(45, 10));
    // Releasing the button ends the drag.
    EXPECT_FALSE(box.dragging);

    // After the release the mouse moves freely again.
    const QPoint released = box.pos();
    SendMouse(source, QEvent::MouseMove, Qt::NoButton, grip + QPoint(90, 90));
    EXPECT_EQ(box.pos(), released);
}

// Plain functions, so that each case's source can be stored in the std::function.
QWidget *Window(TAboutBox &box)
{
    return &box;
}
QWidget *Panel(TAboutBox &box)
{
    return box.Panel1;
}
QWidget *Icon(TAboutBox &box)
{
    return box.Image1;
}
QWidget *Title(TAboutBox &box)
{
    return box.Label2;
}
QWidget *Logo(TAboutBox &box)
{
    return box.Image2;
}
QWidget *Link(TAboutBox &box)
{
    return box.Label5;
}

// The right button never drags. The Back button drags on the logo like the left one. The link does
// not drag at all: a press there is a click.
INSTANTIATE_TEST_SUITE_P(Sources, AboutBoxDrag,
                         ::testing::Values(DragCase{"WindowLeft", Window, Qt::LeftButton, true},
                                           DragCase{"WindowMiddle", Window, Qt::MiddleButton, true},
                                           DragCase{"WindowRight", Window, Qt::RightButton, false},
                                           DragCase{"PanelLeft", Panel, Qt::LeftButton, true},
                                           DragCase{"IconLeft", Icon, Qt::LeftButton, true},
                                           DragCase{"TitleLeft", Title, Qt::LeftButton, true},
                                           DragCase{"TitleRight", Title, Qt::RightButton, false},
                                           DragCase{"LogoLeft", Logo, Qt::LeftButton, true},
                                           DragCase{"LogoBack", Logo, Qt::BackButton, true},
                                           DragCase{"LinkLeft", Link, Qt::LeftButton, false}),
                         [](const ::testing::TestParamInfo<DragCase> &info) { return std::string(info.param.name); });

// --- From the main window -----------------------------------------------------------------

class AboutFromMainWindow : public ::testing::Test, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        QDir root(m_root.path());
        for (const char *folder : {"bin", "config", "docs"})
            ASSERT_TRUE(root.mkpath(QString::fromLatin1(folder)));
        // The other folders are placed under the temporary root, so the form never touches the
        // user's own folders.
        m_env.ExePath = QCoreApplication::applicationFilePath(); // carries our version resource
        m_env.ExeFolder = root.filePath(QStringLiteral("bin"));
        m_env.ConfigHome = root.filePath(QStringLiteral("config"));
        m_env.DocumentsFolder = root.filePath(QStringLiteral("docs"));
        m_env.AutostartFolder = root.filePath(QStringLiteral("config/autostart"));
        // The tray icon is reported as available while the form is built; TearDown returns it to
        // the default with nullopt.
        Norvale::TrayIcon::setAvailableForTesting(true);
        Norvale::MessageBox::clearShown();
    }
    void TearDown() override
    {
        Norvale::TrayIcon::setAvailableForTesting(std::nullopt);
        Norvale::MessageBox::clearShown();
    }

    QTemporaryDir m_root;
    AppEnvironment m_env;
};

TEST_P(AboutFromMainWindow, EachRequestOpensAFreshModalWindow)
{
    TAppForm form(m_env);
    form.show();
    const bool byMenu = GetParam();
    // Both ways in, the button and the menu item, must be enabled before they are used.
    ASSERT_TRUE(byMenu ? form.MenuItem7->isEnabled() : form.Button2->isEnabled());

    QList<QPointer<TAboutBox>> opened;
    for (int opening = 0; opening < 2; ++opening) {
        QString title;
        bool modal = false;
        // The zero timer fires inside the modal loop that the About window starts. It records the
        // window and its modality, asks for the licence (which shows one message box), and clicks
        // OK to end the loop. An ASSERT inside the lambda returns from the lambda only.
        QTimer::singleShot(0, &form, [&] {
            ASSERT_NE(AboutBox, nullptr);
            opened.append(AboutBox);
            title = AboutBox->windowTitle();
            modal = AboutBox->isModal() && QApplication::activeModalWidget() == AboutBox;
            // The licence is looked for beside the program the window runs as.
            AboutBox->LicensePrivacyPolicy1->trigger();
            AboutBox->BitBtn1->click();
        });
        if (byMenu)
            form.MenuItem7->trigger();
        else
            QTest::mouseClick(form.Button2, Qt::LeftButton);
        // Flushing deletes the closed window, which also resets the global AboutBox to null.
        FlushDeletes();
        ASSERT_EQ(opened.size(), opening + 1);
        EXPECT_EQ(title, QStringLiteral("About ") + AppProduct);
        EXPECT_FALSE(AppProduct.isEmpty());
        EXPECT_TRUE(modal);
        // Each opening creates a new window, and that window is gone once it has been closed.
        EXPECT_TRUE(opened.last().isNull()) << "the window frees itself when closed";
        EXPECT_EQ(AboutBox, nullptr);
    }
    // No license.txt in the test's program folder.
    EXPECT_EQ(Norvale::MessageBox::shown().size(), 2);
}

// The false case is named Button and the true case MenuItem.
INSTANTIATE_TEST_SUITE_P(ButtonAndMenu, AboutFromMainWindow, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "MenuItem" : "Button");
                         });

} // namespace
