/*
 * Tests the frameless, always-on-top TNewVer notice that offers a newer version: its place at the
 * primary screen's top right, its opening, its eleven-tick countdown to hiding, the link's colour
 * under the pointer, which address a click opens, and dragging. The fixture swaps the desktop URL
 * opener for a lambda that records each URL in m_opened, so no browser starts and a test can check
 * what a click opened, or that nothing was. Open builds a window and waits until its opening has
 * finished at 320x68. The parameterised suites call the static LinkTarget and NoticePosition
 * directly, without a window.
 */
#include "gui/NewVer.h"

#include "gui/Dialogs.h"
#include "services/MakerSite.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

#include <memory>

using namespace Qt::StringLiterals;
using Norvale::Test::WaitFor;

namespace {

class NewVerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Each URL is recorded instead of opened; the lambda captures this fixture, so it must be
        // cleared before the fixture goes.
        Norvale::Desktop::setOpenUrlForTesting([this](const QUrl &url) {
            m_opened.append(url);
            return true;
        });
    }
    void TearDown() override
    {
        // The window goes first, so nothing it does on destruction can reach the hook after the
        // hook is cleared.
        m_window.reset();
        Norvale::Desktop::setOpenUrlForTesting({});
    }

    // A second call replaces and destroys the earlier window, which the loop over two download
    // addresses relies on. EXPECT rather than ASSERT, so a slow opening is reported and the test
    // goes on with the returned window.
    TNewVer &Open(const QString &downloadUrl = QString())
    {
        m_window = std::make_unique<TNewVer>(u"Norvale"_s, u"2.5"_s, downloadUrl);
        EXPECT_TRUE(WaitFor([this] { return m_window->isVisible(); }));
        // The opening animation ends with the window at its full size.
        EXPECT_TRUE(WaitFor([this] { return m_window->size() == QSize(320, 68); }));
        return *m_window;
    }

    // Sends the event straight to the control, so right and middle buttons can be pressed and
    // moved with. On release no button is held; otherwise the event's own button is held. The
    // global position is mapped from the control's coordinates, as a drag needs.
    static void Send(QWidget *control, QEvent::Type type, Qt::MouseButton button, QPoint position)
    {
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
        QMouseEvent event(type, QPointF(position), QPointF(control->mapToGlobal(position)), button, held,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(control, &event);
    }

    std::unique_ptr<TNewVer> m_window;
    QList<QUrl> m_opened;
};

TEST_F(NewVerTest, SitsInTheTopRightCornerWithTheLinkText)
{
    // The expected geometry assumes a 1920-wide primary screen at 96 dpi; on any other screen the
    // test stops here instead of failing on the numbers.
    ASSERT_EQ(QGuiApplication::primaryScreen()->geometry().width(), 1920);
    ASSERT_EQ(QGuiApplication::primaryScreen()->logicalDotsPerInchY(), 96);
    TNewVer window(u"Norvale"_s, u"2.5"_s, QString());
    // x = 1920 - 5 - 320 = 1595 and y = 5, five pixels in from the top-right corner.
    EXPECT_EQ(window.geometry(), QRect(1595, 5, 320, 68));
    EXPECT_FALSE(window.isVisible()); // created hidden; TimerStart opens it
    EXPECT_EQ(window.Label1->text(), u"UPDATE AVAILABLE"_s);
    EXPECT_EQ(window.Label2->text(), u"Click to download Norvale 2.5"_s);
    EXPECT_TRUE(window.Label2->font().underline());
    EXPECT_TRUE(window.Label1->font().bold());
    EXPECT_EQ(window.Label2->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_FALSE(window.Image1->pixmap().isNull());
    EXPECT_FALSE(window.Button1->icon().isNull());
    EXPECT_TRUE(window.Button1->text().isEmpty());
    const Qt::WindowFlags flags = window.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(window.windowType(), Qt::Tool); // no taskbar button
    EXPECT_EQ(window.TimerStart->interval(), 1);
    EXPECT_EQ(window.TimerClose->interval(), 1000);
    EXPECT_EQ(window.TimerLink->interval(), 100);
    // All three timers run from construction; only the opening timer stops once the window is
    // shown.
    EXPECT_TRUE(window.TimerStart->isActive() && window.TimerClose->isActive() && window.TimerLink->isActive());
}

TEST_F(NewVerTest, OpensItselfAndKeepsItsPlace)
{
    TNewVer &window = Open();
    EXPECT_FALSE(window.TimerStart->isActive());
    EXPECT_EQ(window.geometry(), QRect(1595, 5, 320, 68));
    EXPECT_EQ(window.Panel2->size(), QSize(230, 66));
    EXPECT_EQ(window.Panel3->width(), 22);
    EXPECT_EQ(window.Button1->size(), QSize(22, 22));
    EXPECT_EQ(window.Image1->size(), QSize(60, 60));
}

TEST_F(NewVerTest, CountsDownElevenTicksThenHides)
{
    TNewVer &window = Open();
    // With the timer stopped, only the hand-made ticks below count: ten leave the countdown at 1,
    // and the 150 ms wait shows nothing else hides the window meanwhile.
    window.TimerClose->stop(); // ticked by hand below
    for (int tick = 1; tick <= 10; ++tick)
        window.TimerCloseTimer();
    EXPECT_EQ(window.CloseCountdown, 1);
    QTest::qWait(150);
    EXPECT_TRUE(window.isVisible());
    // Restarted so that the last tick can be seen to stop the timer as it hides the window.
    window.TimerClose->start();
    window.TimerCloseTimer();
    EXPECT_EQ(window.CloseCountdown, 0);
    EXPECT_FALSE(window.TimerClose->isActive());
    EXPECT_TRUE(WaitFor([&] { return !window.isVisible(); }));
    EXPECT_TRUE(m_opened.isEmpty());
}

// Eleven ticks of its one-second timer: told by the ticks, not by the clock, which a loaded
// machine stretches. (The clock can only show that it was not sooner.)
TEST_F(NewVerTest, ClosesByItselfAboutElevenSecondsAfterCreation)
{
    QElapsedTimer clock;
    clock.start();
    m_window = std::make_unique<TNewVer>(u"Norvale"_s, u"2.5"_s, QString());
    TNewVer &window = *m_window;
    // The spy is attached right after construction, before any one-second tick can fire, so the
    // count covers every tick.
    QSignalSpy ticks(window.TimerClose, &QTimer::timeout);
    ASSERT_TRUE(WaitFor([&] { return window.isVisible(); }));
    // After the tenth tick the window is still up; it hides only on the eleventh.
    ASSERT_TRUE(WaitFor([&] { return ticks.count() == 10; }));
    EXPECT_TRUE(window.isVisible());
    ASSERT_TRUE(WaitFor([&] { return !window.isVisible(); }));
    EXPECT_EQ(ticks.count(), 11);
    EXPECT_EQ(window.TimerClose->interval(), 1000);
    // A coarse timer may tick up to 5 % early.
    EXPECT_GE(clock.elapsed(), 11 * 950);
}

TEST_F(NewVerTest, TheLinkTakesTheHighlightColourUnderThePointer)
{
    TNewVer &window = Open();
    const QPalette style = QApplication::palette();
    // What is drawn counts, not only the palette: some text must come out in the colour.
    const auto drawnIn = [&window](const QColor &colour) {
        // grab renders the label's current look, so the check depends on pixels actually drawn,
        // not only on the palette.
        const QImage image = window.Label2->grab().toImage();
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y) == colour)
                    return true;
        return false;
    };
    // UpdateLinkColour takes a global pointer position: Label2's centre is over the link, Label1's
    // centre is not.
    window.UpdateLinkColour(window.Label2->mapToGlobal(window.Label2->rect().center()));
    EXPECT_EQ(window.Label2->palette().color(QPalette::WindowText), style.color(QPalette::Highlight));
    EXPECT_TRUE(drawnIn(style.color(QPalette::Highlight)));
    window.UpdateLinkColour(window.Label1->mapToGlobal(window.Label1->rect().center()));
    EXPECT_EQ(window.Label2->palette().color(QPalette::WindowText), style.color(QPalette::WindowText));
    EXPECT_FALSE(drawnIn(style.color(QPalette::Highlight)));
    EXPECT_TRUE(drawnIn(style.color(QPalette::WindowText)));
}

struct TargetRow
{
    QString downloadUrl;
    bool kept; // opened as given, else the maker's site
};

// Lets gtest name a failing row by its download address.
void PrintTo(const TargetRow &row, std::ostream *out)
{
    *out << '"' << row.downloadUrl.toStdString() << '"';
}

class LinkTargetTest : public testing::TestWithParam<TargetRow>
{ };

TEST_P(LinkTargetTest, OpensOnlyWebAddressesFromTheAnswer)
{
    // Only http or https addresses with a valid host are kept, whatever their letter case; empty
    // text, paths, other schemes, a missing host or a blank in the host fall back to
    // Norvale::HomeUrl().
    EXPECT_EQ(TNewVer::LinkTarget(GetParam().downloadUrl),
              GetParam().kept ? GetParam().downloadUrl : Norvale::HomeUrl());
}

INSTANTIATE_TEST_SUITE_P(Rows, LinkTargetTest,
                         testing::Values(TargetRow{u"https://downloads.example/norvale-2.5.exe"_s, true},
                                         TargetRow{u"http://downloads.example/get?v=2.5"_s, true},
                                         TargetRow{u"HTTPS://Example.ORG/x"_s, true}, TargetRow{u""_s, false},
                                         TargetRow{u"file:///etc/passwd"_s, false},
                                         TargetRow{u"/usr/bin/xterm"_s, false}, TargetRow{u"~/.bashrc"_s, false},
                                         TargetRow{u"javascript:alert(1)"_s, false},
                                         TargetRow{u"ftp://example.org/x"_s, false},
                                         TargetRow{u"smb://host/share"_s, false}, TargetRow{u"https://"_s, false},
                                         TargetRow{u"http:relative"_s, false},
                                         TargetRow{u"https://exa mple.org/"_s, false}));

struct EncodedRow
{
    QString downloadUrl;
    QString opened; // empty: the maker's site
};

void PrintTo(const EncodedRow &row, std::ostream *out)
{
    *out << '"' << row.downloadUrl.toStdString() << '"';
}

class EncodedLinkTargetTest : public testing::TestWithParam<EncodedRow>
{ };

TEST_P(EncodedLinkTargetTest, OpensAnAddressWithBlanksEncodedAsABrowserWould)
{
    // An empty expected address stands for Norvale::HomeUrl(); both sides are compared as
    // std::string so a failure prints them readably.
    const QString opened = GetParam().opened.isEmpty() ? Norvale::HomeUrl() : GetParam().opened;
    EXPECT_EQ(TNewVer::LinkTarget(GetParam().downloadUrl).toStdString(), opened.toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EncodedLinkTargetTest,
    testing::Values(EncodedRow{u"https://host/dl/Norvale 2.5.exe"_s, u"https://host/dl/Norvale%202.5.exe"_s},
                    EncodedRow{u"http://host/get?name=Norvale 2.5#part two"_s,
                               u"http://host/get?name=Norvale%202.5#part%20two"_s},
                    EncodedRow{u" https://host/dl/Norvale 2.5.exe\t"_s, u"https://host/dl/Norvale%202.5.exe"_s},
                    EncodedRow{u"https://host/dl/Nor\nvale.exe"_s, u"https://host/dl/Norvale.exe"_s},
                    EncodedRow{u"https://host/dl/\u00e4 \"x\".exe"_s, u"https://host/dl/%C3%A4%20%22x%22.exe"_s},
                    // Still only web addresses with a valid host.
                    EncodedRow{u"file:///tmp/Norvale 2.5.exe"_s, {}}, EncodedRow{u"https:///dl/Norvale 2.5.exe"_s, {}},
                    EncodedRow{u"https://ho st/dl/x.exe"_s, {}}, EncodedRow{u"javascript:alert('a b')"_s, {}}));

TEST_F(NewVerTest, ClickingTheLinkOpensADownloadAddressWithABlankEncoded)
{
    TNewVer &window = Open(u"https://downloads.example/dl/Norvale 2.5.exe"_s);
    QTest::mouseClick(window.Label2, Qt::LeftButton, {}, window.Label2->rect().center());
    ASSERT_EQ(m_opened.size(), 1);
    // toEncoded shows the bytes handed to the opener, so this proves the blank arrived as %20.
    EXPECT_EQ(m_opened[0].toEncoded(), "https://downloads.example/dl/Norvale%202.5.exe");
    EXPECT_FALSE(window.isVisible());
}

struct PlaceRow
{
    QRect screenArea;
    QPoint topLeft;
};

void PrintTo(const PlaceRow &row, std::ostream *out)
{
    *out << row.screenArea.x() << ',' << row.screenArea.y() << ' ' << row.screenArea.width() << 'x'
         << row.screenArea.height();
}

class NoticePositionTest : public testing::TestWithParam<PlaceRow>
{ };

TEST_P(NoticePositionTest, FiveInFromTheTopRightCornerOfThePrimaryScreensOwnArea)
{
    // Each result is the area's right edge minus 5 minus the width, and its top plus 5.
    const QPoint topLeft = TNewVer::NoticePosition(GetParam().screenArea, QSize(320, 68));
    EXPECT_EQ(topLeft.x(), GetParam().topLeft.x());
    EXPECT_EQ(topLeft.y(), GetParam().topLeft.y());
}

// For example, area (-1280, 200, 1280x1024): x = -1280 + 1280 - 320 - 5 = -325 and y = 200 + 5 =
// 205; area (1920, 0, 2560 wide): x = 4480 - 325 = 4155.
INSTANTIATE_TEST_SUITE_P(Rows, NoticePositionTest,
                         testing::Values(PlaceRow{QRect(0, 0, 1920, 1080), QPoint(1595, 5)},
                                         // The primary screen to the right of another, or to its left and lower.
                                         PlaceRow{QRect(1920, 0, 2560, 1440), QPoint(4155, 5)},
                                         PlaceRow{QRect(-1280, 200, 1280, 1024), QPoint(-325, 205)},
                                         // A panel along the top edge: the notice goes below it.
                                         PlaceRow{QRect(0, 32, 1920, 1048), QPoint(1595, 37)}));

TEST_F(NewVerTest, ClickingTheLinkOpensTheMakersSiteForAnEmptyOrLocalAddress)
{
    // Each pass opens a fresh window, and m_opened is cleared first so each pass counts only its
    // own click.
    for (const QString &download : {QString(), u"file:///etc/passwd"_s}) {
        m_opened.clear();
        TNewVer &window = Open(download);
        QTest::mouseClick(window.Label2, Qt::LeftButton, {}, window.Label2->rect().center());
        ASSERT_EQ(m_opened.size(), 1) << download.toStdString();
        EXPECT_EQ(m_opened[0], QUrl(u"http://"_s + Norvale::MakerHost()));
        EXPECT_FALSE(window.isVisible());
    }
}

TEST_F(NewVerTest, ClickingTheLinkOpensTheDownloadAddress)
{
    TNewVer &window = Open(u"https://downloads.example/norvale-2.5.tar.gz"_s);
    QTest::mouseClick(window.Label2, Qt::LeftButton, {}, window.Label2->rect().center());
    ASSERT_EQ(m_opened.size(), 1);
    EXPECT_EQ(m_opened[0], QUrl(u"https://downloads.example/norvale-2.5.tar.gz"_s));
    EXPECT_FALSE(window.isVisible());
}

TEST_F(NewVerTest, TheCloseButtonHidesWithoutOpeningAnything)
{
    TNewVer &window = Open(u"https://downloads.example/x"_s);
    // The close button hides the window without going through the link.
    QTest::mouseClick(window.Button1, Qt::LeftButton);
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(m_opened.isEmpty());
}

TEST_F(NewVerTest, DragsWithAnyButtonButTheRightOne)
{
    TNewVer &window = Open();
    const QPoint start = window.pos();
    const QPoint at(10, 10);

    // A right-button press never starts a drag, and moves with it leave the window where it was.
    Send(window.Panel1, QEvent::MouseButtonPress, Qt::RightButton, at);
    EXPECT_FALSE(window.dragging);
    Send(window.Panel1, QEvent::MouseMove, Qt::RightButton, at + QPoint(30, 20));
    Send(window.Panel1, QEvent::MouseButtonRelease, Qt::RightButton, at + QPoint(30, 20));
    EXPECT_EQ(window.pos(), start);

    // A middle-button press on any of these four controls starts a drag, and the window moves by
    // the pointer's offset, here (-30, 20).
    for (QWidget *control : {static_cast<QWidget *>(window.Panel1), static_cast<QWidget *>(window.Image1),
                             static_cast<QWidget *>(window.Label1), static_cast<QWidget *>(window.Panel3)}) {
        const QPoint before = window.pos();
        Send(control, QEvent::MouseButtonPress, Qt::MiddleButton, at);
        EXPECT_TRUE(window.dragging) << control->objectName().toStdString();
        // Positions are the control's own: the window moves away under the pointer as it follows.
        Send(control, QEvent::MouseMove, Qt::MiddleButton, at + QPoint(-30, 20));
        EXPECT_EQ(window.pos(), before + QPoint(-30, 20)) << control->objectName().toStdString();
        Send(control, QEvent::MouseButtonRelease, Qt::MiddleButton, at + QPoint(-30, 20));
        // Release ends the drag, so the next control starts from a clean state.
        EXPECT_FALSE(window.dragging);
    }

    // Presses on Panel2 and Label2 do not drag; Label2 is the link, and a middle-button click on
    // it opens nothing either, as the check after the loop shows.
    for (QWidget *control : {static_cast<QWidget *>(window.Panel2), static_cast<QWidget *>(window.Label2)}) {
        const QPoint before = window.pos();
        Send(control, QEvent::MouseButtonPress, Qt::MiddleButton, at);
        Send(control, QEvent::MouseMove, Qt::MiddleButton, at + QPoint(-30, 20));
        Send(control, QEvent::MouseButtonRelease, Qt::MiddleButton, at + QPoint(-30, 20));
        EXPECT_EQ(window.pos(), before) << control->objectName().toStdString();
    }
    EXPECT_TRUE(m_opened.isEmpty());
    // Dragging moves the window but never resizes it.
    EXPECT_EQ(window.size(), QSize(320, 68));
}

} // namespace
