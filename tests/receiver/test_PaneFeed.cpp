#include "receiver/PaneFeed.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

using namespace Norvale;

namespace {

QStringList Numbered(int from, int count)
{
    QStringList lines;
    for (int i = from; i < from + count; ++i)
        lines << QString::number(i);
    return lines;
}

} // namespace

TEST(AddPaneLine, SteadyStreamSettlesAtCapPlusOneWithOldestFirst)
{
    QStringList pane;
    for (const QString &line : Numbered(0, 250))
        AddPaneLine(pane, 100, line);
    EXPECT_EQ(pane, Numbered(149, 101));
}

TEST(AddPaneLine, CapZeroOrNegativeKeepsOnlyTheNewestLine)
{
    for (int cap : {0, -1, -1000, std::numeric_limits<int>::min()}) {
        QStringList pane = Numbered(0, 5);
        AddPaneLine(pane, cap, QStringLiteral("new"));
        EXPECT_EQ(pane, QStringList{QStringLiteral("new")}) << cap;
        AddPaneLine(pane, cap, QStringLiteral("newer"));
        EXPECT_EQ(pane, QStringList{QStringLiteral("newer")}) << cap;
    }
}

TEST(AddPaneLine, LoweredCapTakesEffectAtTheNextLine)
{
    QStringList pane;
    for (const QString &line : Numbered(0, 101))
        AddPaneLine(pane, 100, line);
    ASSERT_EQ(pane.size(), 101);
    PaneFeed feed;
    EXPECT_TRUE(feed.drain().isEmpty());
    feed.drain().applyTo(pane); // lowering the cap alone pushes nothing
    EXPECT_EQ(pane.size(), 101);
    feed.push(QStringLiteral("next"), 10);
    feed.drain().applyTo(pane);
    EXPECT_EQ(pane, Numbered(91, 10) << QStringLiteral("next"));
}

// The feed folds pushes together and drops lines early; the pane must end up exactly as if
// every line had been added on its own with the cap in force when it was pushed.
TEST(PaneFeed, BatchesMatchAddingLineByLine)
{
    std::mt19937 random(20261212);
    for (int run = 0; run < 2000; ++run) {
        QStringList reference = Numbered(-1000, int(random() % 25));
        QStringList pane = reference;
        PaneFeed feed;
        std::uniform_int_distribution<int> capOf(-3, 12 + run % 30);
        const int steps = int(random() % 120);
        for (int step = 0; step < steps; ++step) {
            if (random() % 5 == 0) {
                feed.drain().applyTo(pane);
                ASSERT_EQ(pane, reference) << "run " << run << " step " << step;
                continue;
            }
            const int cap = capOf(random);
            const QString line = QString::number(step);
            AddPaneLine(reference, cap, line);
            feed.push(line, cap);
            ASSERT_LE(feed.pendingCount(), std::max(cap, 0) + 1);
        }
        feed.drain().applyTo(pane);
        ASSERT_EQ(pane, reference) << "run " << run;
    }
}

TEST(PaneFeed, BatchTellsHowManyFirstLinesGo)
{
    PaneFeed feed;
    feed.push(QStringLiteral("a"), 5);
    feed.push(QStringLiteral("b"), 5);
    const PaneBatch batch = feed.drain();
    EXPECT_EQ(batch.lines, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(batch.linesToRemove(0), 0);
    EXPECT_EQ(batch.linesToRemove(4), 0);
    EXPECT_EQ(batch.linesToRemove(10), 6);
    EXPECT_TRUE(feed.drain().isEmpty());
    EXPECT_EQ(feed.drain().linesToRemove(1000), 0);
}

TEST(PaneFeed, ClearForgetsPendingLines)
{
    PaneFeed feed;
    feed.push(QStringLiteral("old"), 0);
    feed.clear();
    EXPECT_EQ(feed.pendingCount(), 0);
    QStringList pane{QStringLiteral("kept")};
    feed.drain().applyTo(pane);
    EXPECT_EQ(pane, QStringList{QStringLiteral("kept")});
}

TEST(PaneFeed, NotifiesOnceBetweenDrains)
{
    PaneFeed feed;
    int notifications = 0;
    QObject::connect(
        &feed, &PaneFeed::linesPending, &feed, [&] { ++notifications; }, Qt::DirectConnection);
    for (int i = 0; i < 10; ++i)
        feed.push(QStringLiteral("x"), 100);
    EXPECT_EQ(notifications, 1);
    feed.drain();
    EXPECT_EQ(notifications, 1);
    feed.push(QStringLiteral("y"), 100);
    feed.push(QStringLiteral("z"), 100);
    EXPECT_EQ(notifications, 2);
}

// Two listener threads flood the feed while the user-interface side drains now and then: the
// pending list stays within the cap, no line arrives out of its thread's order, and the pane
// settles at cap + 1 lines.
TEST(PaneFeed, FloodFromTwoThreadsStaysBounded)
{
    constexpr int Cap = 50;
    constexpr int PerThread = 100000;
    PaneFeed feed;
    std::atomic<qsizetype> mostPending = 0;
    std::atomic<int> running = 2;
    auto listener = [&](QChar id) {
        for (int i = 0; i < PerThread; ++i) {
            feed.push(id + QString::number(i), Cap);
            const qsizetype pending = feed.pendingCount();
            qsizetype seen = mostPending.load();
            while (pending > seen && !mostPending.compare_exchange_weak(seen, pending)) { }
        }
        --running;
    };
    std::thread a(listener, QChar(u'a'));
    std::thread b(listener, QChar(u'b'));

    QStringList pane;
    int last[2] = {-1, -1};
    auto drainAndCheck = [&] {
        const PaneBatch batch = feed.drain();
        for (const QString &line : batch.lines) {
            int &previous = last[line[0] == u'a' ? 0 : 1];
            const int i = line.mid(1).toInt();
            EXPECT_GT(i, previous) << line.toStdString();
            previous = i;
        }
        batch.applyTo(pane);
        EXPECT_LE(pane.size(), Cap + 1);
    };
    while (running > 0) {
        drainAndCheck();
        std::this_thread::yield();
    }
    a.join();
    b.join();
    drainAndCheck();

    EXPECT_LE(mostPending.load(), Cap + 1);
    EXPECT_EQ(pane.size(), Cap + 1);
    // Whichever thread pushed last, its final line is the pane's last.
    const QString lastIndex = QString::number(PerThread - 1);
    EXPECT_TRUE(pane.last() == u'a' + lastIndex || pane.last() == u'b' + lastIndex) << pane.last().toStdString();
}

// Under a flood every drain is followed at once by the next line; pacing spaces the drains out.
TEST(PaneFeed, PacedAnnouncementsWaitForTheIntervalAfterADrain)
{
    using Norvale::Test::WaitFor;
    constexpr qint64 IntervalMs = 80;
    PaneFeed feed;
    feed.setMinimumDrainInterval(std::chrono::milliseconds(IntervalMs));
    QSignalSpy spy(&feed, &PaneFeed::linesPending);
    feed.push(QStringLiteral("a"), 10); // nothing drained yet: announced at once
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(feed.drain().lines, QStringList{QStringLiteral("a")});

    // Drains, then pushes lines from a listener thread and runs then(): the pacing shows only when
    // all that happens within the interval after the drain. A loaded machine may let the interval
    // pass first, and the announcement then rightly comes at once: such a round is done again, so
    // that what is checked never depends on the machine's speed.
    QElapsedTimer sinceDrain;
    qsizetype roundStart = 0; // the announcements before the round that counted
    const auto soonAfterADrain = [&](const QStringList &lines, const std::function<void()> &then) {
        for (int round = 0; round < 50; ++round) {
            const qsizetype before = spy.count();
            sinceDrain.start(); // before the drain, so it never shows less than the feed's own clock
            feed.drain();
            std::thread listener([&] {
                for (const QString &line : lines)
                    feed.push(line, 10);
            });
            listener.join();
            if (then)
                then();
            if (sinceDrain.elapsed() < IntervalMs) {
                EXPECT_EQ(spy.count(), before) << "announced before the interval had passed";
                roundStart = before;
                return true;
            }
            EXPECT_TRUE(WaitFor([&] { return spy.count() == before + 1; }));
        }
        return false;
    };

    ASSERT_TRUE(soonAfterADrain({QStringLiteral("b"), QStringLiteral("c")}, {})) << "never within the interval";
    ASSERT_TRUE(WaitFor([&] { return spy.count() == roundStart + 1; }));
    EXPECT_GE(sinceDrain.elapsed(), IntervalMs - 5); // the timer's own rounding
    EXPECT_EQ(feed.drain().lines, QStringList({QStringLiteral("b"), QStringLiteral("c")}));

    // A clear while the announcement waits must not silence the feed for good.
    // A round the machine made too slow announces at once and is done again, so count from the
    // round that counted.
    ASSERT_TRUE(soonAfterADrain({QStringLiteral("d")}, [&] { feed.clear(); })) << "never within the interval";
    const qsizetype beforeClear = roundStart;
    ASSERT_TRUE(WaitFor([&] { return spy.count() > beforeClear; }));
    EXPECT_EQ(spy.count(), beforeClear + 1);
    EXPECT_TRUE(feed.drain().isEmpty());

    // After a quiet spell longer than the interval the next line is announced at once.
    QTest::qWait(IntervalMs + 20);
    feed.push(QStringLiteral("e"), 10);
    EXPECT_EQ(spy.count(), beforeClear + 2);
    EXPECT_EQ(feed.drain().lines, QStringList{QStringLiteral("e")});
}

// A cap beyond what a pane may keep keeps a million lines, and the batch tells the cap it came with.
TEST(PaneFeed, ACapBeyondAMillionKeepsAMillion)
{
    PaneFeed feed;
    feed.push(QStringLiteral("a"), 5);
    EXPECT_EQ(feed.drain().cap, 5);
    feed.push(QStringLiteral("b"), 5'000'000);
    const PaneBatch batch = feed.drain();
    EXPECT_EQ(batch.cap, Norvale::MaxPaneCap);
    EXPECT_EQ(batch.linesToRemove(3'000'000), 2'000'000);
    QStringList pane(1'000'005, QStringLiteral("x"));
    Norvale::AddPaneLine(pane, 2'000'000'000, QStringLiteral("y"));
    EXPECT_EQ(pane.size(), Norvale::MaxPaneCap + 1);
    EXPECT_EQ(feed.drain().cap, -1);
}
