/*
 * Tests the rule that keeps a pop-up menu from reopening at once: PopupMemory notes which button
 * and menu last closed and when, by an injected millisecond clock, and ShouldShow refuses that
 * same pair for under 100 ms. PopupMenuBelow is driven through a fake tick source and must place
 * the menu at the button's bottom-left corner and apply the same rule. MonotonicTickCount is
 * checked against a real timer.
 */
#include "gui/PopupMenuBelow.h"

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

namespace {

using Norvale::PopupMemory;

struct ReopenCase
{
    // Used both as the gtest case name and, through PrintTo, in failure output.
    const char *name;
    std::uint32_t closedAt;
    std::uint32_t clickedAt;
    bool sameButton;
    bool sameMenu;
    bool shown;
};

void PrintTo(const ReopenCase &c, std::ostream *os)
{
    *os << c.name;
}

class ReopenRule : public ::testing::TestWithParam<ReopenCase>
{ };

TEST_P(ReopenRule, TheSameMenuOnTheSameButtonWaits100Ms)
{
    const ReopenCase &c = GetParam();
    std::uint32_t now = c.closedAt;
    PopupMemory memory([&now] { return now; });
    // Only the addresses identify a button or menu, so these four equal ints still count as
    // different objects.
    const int button = 0;
    const int otherButton = 0;
    const int menu = 0;
    const int otherMenu = 0;
    memory.Closed(&button, &menu);
    now = c.clickedAt;
    EXPECT_EQ(memory.ShouldShow(c.sameButton ? &button : &otherButton, c.sameMenu ? &menu : &otherMenu), c.shown);
}

// The tick difference is taken unsigned, so 0x10 - 0xFFFFFFF0 wraps to 32 ms (suppressed) and 0xB8
// - 0xFFFFFFF0 wraps to 200 ms (shown).
INSTANTIATE_TEST_SUITE_P(Cases, ReopenRule,
                         ::testing::Values(ReopenCase{"AtOnce", 1000, 1000, true, true, false},
                                           ReopenCase{"After50", 1000, 1050, true, true, false},
                                           ReopenCase{"After99", 1000, 1099, true, true, false},
                                           ReopenCase{"After100", 1000, 1100, true, true, true},
                                           ReopenCase{"After5000", 1000, 6000, true, true, true},
                                           ReopenCase{"OtherButton", 1000, 1050, false, true, true},
                                           ReopenCase{"OtherMenu", 1000, 1050, true, false, true},
                                           // The tick count wraps after about 49.7 days.
                                           ReopenCase{"AcrossTheWrap32Ms", 0xFFFFFFF0u, 0x10u, true, true, false},
                                           ReopenCase{"AcrossTheWrap200Ms", 0xFFFFFFF0u, 0xB8u, true, true, true}),
                         [](const ::testing::TestParamInfo<ReopenCase> &info) { return std::string(info.param.name); });

TEST(ReopenRule, NothingShownYetShows)
{
    PopupMemory memory([] { return std::uint32_t(0); });
    const int button = 0;
    const int menu = 0;
    EXPECT_TRUE(memory.ShouldShow(&button, &menu));
}

// Only 60 ms pass between closing and the second click, yet it shows: a refused click clears the
// memory rather than holding it for the full 100 ms.
TEST(ReopenRule, ASuppressedClickIsForgottenSoTheNextOneShows)
{
    std::uint32_t now = 500;
    PopupMemory memory([&now] { return now; });
    const int button = 0;
    const int menu = 0;
    memory.Closed(&button, &menu);
    now = 530;
    EXPECT_FALSE(memory.ShouldShow(&button, &menu));
    now = 560;
    EXPECT_TRUE(memory.ShouldShow(&button, &menu));
}

/// Closes each pop-up as soon as it shows, noting where it opened.
class PopupCloser
{
public:
    explicit PopupCloser(QMenu &menu)
    {
        // Closing from a zero-delay timer lets the menu finish showing and take its position
        // before that position is noted.
        QObject::connect(&menu, &QMenu::aboutToShow, &menu, [this, &menu] {
            QTimer::singleShot(0, &menu, [this, &menu] {
                positions.append(menu.pos());
                menu.close();
            });
        });
    }
    QList<QPoint> positions;
};

TEST(PopupMenuBelow, OpensAtTheButtonsBottomLeftAndNotAgainWithin100Ms)
{
    std::uint32_t now = 10'000;
    // The clock stays still while the menu opens and closes, so each close is noted at the current
    // value of now.
    Norvale::SetPopupTickSourceForTesting([&now] { return now; });
    QWidget window;
    window.setGeometry(200, 200, 300, 200);
    auto *button = new QPushButton(QStringLiteral("Info"), &window);
    button->setGeometry(40, 60, 120, 30);
    QMenu menu(&window);
    menu.addAction(QStringLiteral("One"));
    window.show();
    PopupCloser closer(menu);

    Norvale::PopupMenuBelow(button, &menu);
    ASSERT_EQ(closer.positions.size(), 1);
    EXPECT_EQ(closer.positions[0], button->mapToGlobal(QPoint(0, button->height())));

    // At 10,060 the menu closed 60 ms ago, so this click is refused; at 10,070 it shows because
    // the refusal cleared the memory.
    now += 60; // the click that closed the menu arrives on the button
    Norvale::PopupMenuBelow(button, &menu);
    EXPECT_EQ(closer.positions.size(), 1);

    now += 10;
    Norvale::PopupMenuBelow(button, &menu);
    EXPECT_EQ(closer.positions.size(), 2);

    now += 150;
    Norvale::PopupMenuBelow(button, &menu);
    EXPECT_EQ(closer.positions.size(), 3);
    // Restores the default tick source so later tests use the real clock.
    Norvale::SetPopupTickSourceForTesting({});
}

TEST(MonotonicTickCount, CountsMilliseconds)
{
    const std::uint32_t before = Norvale::MonotonicTickCount();
    QObject context;
    bool fired = false;
    QTimer::singleShot(30, &context, [&fired] { fired = true; });
    while (!fired)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const std::uint32_t elapsed = Norvale::MonotonicTickCount() - before;
    // The 30 ms timer may fire slightly early or late, hence the 5 ms margin below and the wide
    // bound above.
    EXPECT_GE(elapsed, 25u);
    EXPECT_LT(elapsed, 5000u);
}

} // namespace
