#include "gui/TrayWait.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

using Norvale::TrayWait;

/// A notification area that comes when the test says, and a clock that moves when it says.
class TrayWaitTest : public ::testing::Test
{
protected:
    TrayWait wait{[this] { return m_available; }, [this] { return m_now; }};
    QSignalSpy appeared{&wait, &TrayWait::appeared};
    bool m_available = false;
    qint64 m_now = 1'000'000;
};

TEST_F(TrayWaitTest, HidesAsSoonAsATrayAppearsWithinThePatience)
{
    struct Row
    {
        qint64 appearsAfterMs;
        bool seen;
    };
    const Row rows[] = {{0, true}, {500, true}, {12'000, true}, {30'000, true}, {30'500, false}, {45'000, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.appearsAfterMs);
        m_available = false;
        appeared.clear();
        wait.start();
        const qint64 start = m_now;
        // One look per interval, as the timer takes them.
        for (qint64 at = 0; at <= 60'000; at += TrayWait::PollIntervalMs) {
            m_now = start + at;
            m_available = at >= row.appearsAfterMs;
            wait.poll();
        }
        EXPECT_EQ(appeared.count(), row.seen ? 1 : 0);
        EXPECT_FALSE(wait.isWaiting());
        m_now += 1;
    }
}

TEST_F(TrayWaitTest, StopsLookingWhenStoppedAndStartsOverWhenStartedAgain)
{
    wait.start();
    wait.stop();
    m_available = true;
    wait.poll();
    EXPECT_EQ(appeared.count(), 0);

    // Given up after the patience; a new start gives a new patience from then on.
    m_available = false;
    wait.start();
    m_now += TrayWait::PatienceMs;
    wait.poll();
    EXPECT_FALSE(wait.isWaiting());
    wait.start();
    m_now += TrayWait::PatienceMs - 1;
    wait.poll();
    EXPECT_TRUE(wait.isWaiting());
    m_available = true;
    wait.poll();
    EXPECT_EQ(appeared.count(), 1);
}

TEST_F(TrayWaitTest, ItsTimerLooksEveryHalfSecond)
{
    wait.start();
    auto *timer = wait.findChild<QTimer *>();
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), TrayWait::PollIntervalMs);
    QSignalSpy looks(timer, &QTimer::timeout);
    // A look that finds nothing goes on looking.
    ASSERT_TRUE(Norvale::Test::WaitFor([&] { return looks.count() >= 1; }));
    EXPECT_EQ(appeared.count(), 0);
    EXPECT_TRUE(wait.isWaiting());
    // The next look finds the notification area, says so once and stops.
    m_available = true;
    const qsizetype before = looks.count();
    ASSERT_TRUE(Norvale::Test::WaitFor([&] { return appeared.count() >= 1; }));
    EXPECT_GT(looks.count(), before);
    EXPECT_EQ(appeared.count(), 1);
    EXPECT_FALSE(wait.isWaiting());
    EXPECT_FALSE(timer->isActive());
}

} // namespace
