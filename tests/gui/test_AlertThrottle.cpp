// At most one notification per rule per interval, and every match accounted for.
#include "gui/AlertThrottle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using Norvale::AlertThrottle;
using Norvale::RuleAlert;
using namespace std::chrono_literals;

class FakeClock
{
public:
    AlertThrottle::Now now()
    {
        return [this] { return m_now; };
    }
    void advance(std::chrono::nanoseconds by) { m_now += by; }
    AlertThrottle::Clock::time_point at() const { return m_now; }

private:
    AlertThrottle::Clock::time_point m_now{1h};
};

RuleAlert Alert(qsizetype rule, int serial)
{
    RuleAlert alert;
    alert.rule = rule;
    alert.ruleName = QStringLiteral("rule %1").arg(rule);
    alert.host = QStringLiteral("host");
    alert.severity = 3;
    alert.text = QStringLiteral("message %1").arg(serial);
    return alert;
}

/// What a user-interface timer would see: offers at the fake clock's times, due() whenever an
/// interval ends. Counts every match the notices stand for.
struct Tally
{
    std::vector<AlertThrottle::Notice> shown;
    std::uint64_t accounted = 0;

    void take(const AlertThrottle::Notice &notice)
    {
        shown.push_back(notice);
        accounted += 1 + notice.more;
    }
};

TEST(AlertThrottle, FirstMatchShowsAtOnceLaterOnesWaitForTheIntervalsEnd)
{
    FakeClock clock;
    AlertThrottle throttle(5s, clock.now());
    const AlertThrottle::Offer first = throttle.offer(Alert(0, 1));
    ASSERT_TRUE(first.show);
    EXPECT_EQ(first.show->alert.text, QStringLiteral("message 1"));
    EXPECT_EQ(first.show->more, 0u);
    EXPECT_FALSE(first.holding);
    EXPECT_FALSE(throttle.nextDue());

    clock.advance(1s);
    const AlertThrottle::Offer second = throttle.offer(Alert(0, 2));
    EXPECT_FALSE(second.show);
    EXPECT_TRUE(second.holding); // the first held: the timer must be set
    clock.advance(1s);
    const AlertThrottle::Offer third = throttle.offer(Alert(0, 3));
    EXPECT_FALSE(third.show);
    EXPECT_FALSE(third.holding);
    ASSERT_TRUE(throttle.nextDue());
    EXPECT_EQ(*throttle.nextDue(), clock.at() + 3s);

    EXPECT_TRUE(throttle.due(clock.at() + 3s - 1ns).isEmpty());
    clock.advance(3s);
    const QList<AlertThrottle::Notice> due = throttle.due(clock.at());
    ASSERT_EQ(due.size(), 1);
    EXPECT_EQ(due[0].alert.text, QStringLiteral("message 3")); // the latest held
    EXPECT_EQ(due[0].more, 1u); // message 2
    EXPECT_FALSE(throttle.nextDue());
    EXPECT_TRUE(throttle.due(clock.at() + 1h).isEmpty());

    // The notice opened a new interval: a match within it waits again.
    clock.advance(4s);
    EXPECT_FALSE(throttle.offer(Alert(0, 4)).show);
    clock.advance(1s);
    EXPECT_EQ(throttle.due(clock.at()).size(), 1);
    // A quiet interval ends with nothing to show, and the next match shows at once.
    clock.advance(5s);
    EXPECT_TRUE(throttle.due(clock.at()).isEmpty());
    EXPECT_TRUE(throttle.offer(Alert(0, 5)).show);
}

TEST(AlertThrottle, AMatchAfterAnUncollectedIntervalCarriesWhatItHeld)
{
    FakeClock clock;
    AlertThrottle throttle(5s, clock.now());
    ASSERT_TRUE(throttle.offer(Alert(0, 1)).show);
    EXPECT_FALSE(throttle.offer(Alert(0, 2)).show);
    EXPECT_FALSE(throttle.offer(Alert(0, 3)).show);
    clock.advance(6s); // the timer was late
    const AlertThrottle::Offer late = throttle.offer(Alert(0, 4));
    ASSERT_TRUE(late.show);
    EXPECT_EQ(late.show->alert.text, QStringLiteral("message 4"));
    EXPECT_EQ(late.show->more, 2u);
    EXPECT_TRUE(throttle.due(clock.at() + 1h).isEmpty());
}

// A flood at 10,000 matches a second, spread over two rules; the timer runs at each interval's
// end. Every match is shown or counted once, and a rule never shows twice within an interval.
TEST(AlertThrottle, FloodShowsAtMostOnePerIntervalPerRuleAndAccountsForEveryMatch)
{
    struct Case
    {
        std::chrono::milliseconds interval;
        int matches;
        std::chrono::microseconds spacing;
    };
    for (const Case &c : {Case{5s, 10000, 100us}, Case{100ms, 10000, 100us}, Case{250ms, 9999, 101us}}) {
        SCOPED_TRACE(c.interval.count());
        FakeClock clock;
        AlertThrottle throttle(c.interval, clock.now());
        Tally tally[2];
        std::vector<AlertThrottle::Clock::time_point> shownAt[2];
        const auto collect = [&](AlertThrottle::Clock::time_point now) {
            for (const AlertThrottle::Notice &notice : throttle.due(now)) {
                tally[notice.alert.rule].take(notice);
                shownAt[notice.alert.rule].push_back(now);
            }
        };
        for (int i = 0; i < c.matches; ++i) {
            if (const auto due = throttle.nextDue(); due && *due <= clock.at())
                collect(clock.at());
            const qsizetype rule = i % 3 == 0 ? 1 : 0;
            if (const AlertThrottle::Offer offer = throttle.offer(Alert(rule, i)); offer.show) {
                tally[rule].take(*offer.show);
                shownAt[rule].push_back(clock.at());
            }
            clock.advance(c.spacing);
        }
        // The flood is over: whatever is held shows when its interval ends.
        while (const auto due = throttle.nextDue())
            collect(*due);

        const std::uint64_t ofRule1 = static_cast<std::uint64_t>((c.matches + 2) / 3);
        EXPECT_EQ(tally[1].accounted, ofRule1);
        EXPECT_EQ(tally[0].accounted, static_cast<std::uint64_t>(c.matches) - ofRule1);
        const auto span = c.spacing * c.matches;
        for (int rule : {0, 1}) {
            SCOPED_TRACE(rule);
            const std::size_t intervals = static_cast<std::size_t>(span / c.interval) + 1;
            EXPECT_LE(shownAt[rule].size(), intervals + 1); // the last interval's held ones come after
            EXPECT_GE(shownAt[rule].size(), 2u);
            for (std::size_t k = 1; k < shownAt[rule].size(); ++k)
                EXPECT_GE(shownAt[rule][k] - shownAt[rule][k - 1], c.interval);
            for (const AlertThrottle::Notice &notice : tally[rule].shown)
                EXPECT_EQ(notice.alert.rule, rule);
        }
        // The last notice shows the last match of its rule.
        int lastOfRule0 = c.matches - 1;
        while (lastOfRule0 % 3 == 0)
            --lastOfRule0;
        EXPECT_EQ(tally[0].shown.back().alert.text, QStringLiteral("message %1").arg(lastOfRule0));
    }
}

TEST(AlertThrottle, RulesAreThrottledApart)
{
    FakeClock clock;
    AlertThrottle throttle(5s, clock.now());
    EXPECT_TRUE(throttle.offer(Alert(0, 1)).show);
    EXPECT_FALSE(throttle.offer(Alert(0, 2)).show);
    clock.advance(2s);
    EXPECT_TRUE(throttle.offer(Alert(7, 3)).show); // rule 0 holding does not hold rule 7 back
    EXPECT_FALSE(throttle.offer(Alert(7, 4)).show);
    EXPECT_FALSE(throttle.offer(Alert(7, 5)).show);
    EXPECT_EQ(*throttle.nextDue(), clock.at() + 3s);
    clock.advance(3s);
    QList<AlertThrottle::Notice> due = throttle.due(clock.at());
    ASSERT_EQ(due.size(), 1);
    EXPECT_EQ(due[0].alert.rule, 0);
    EXPECT_EQ(due[0].more, 0u);
    EXPECT_EQ(*throttle.nextDue(), clock.at() + 2s);
    clock.advance(2s);
    due = throttle.due(clock.at());
    ASSERT_EQ(due.size(), 1);
    EXPECT_EQ(due[0].alert.rule, 7);
    EXPECT_EQ(due[0].alert.text, QStringLiteral("message 5"));
    EXPECT_EQ(due[0].more, 1u);

    // Both due at once come in the order of the rules.
    EXPECT_FALSE(throttle.offer(Alert(7, 6)).show);
    EXPECT_FALSE(throttle.offer(Alert(0, 7)).show);
    due = throttle.due(clock.at() + 1h);
    ASSERT_EQ(due.size(), 2);
    EXPECT_EQ(due[0].alert.rule, 0);
    EXPECT_EQ(due[1].alert.rule, 7);

    throttle.offer(Alert(0, 8));
    throttle.clear();
    EXPECT_FALSE(throttle.nextDue());
    EXPECT_TRUE(throttle.offer(Alert(0, 9)).show);
}

// Listener threads offering at once, the real clock: nothing lost, nothing counted twice.
TEST(AlertThrottle, ConcurrentOffersAreEachAccountedForOnce)
{
    AlertThrottle throttle(1h);
    constexpr int Threads = 4;
    constexpr int Each = 5000;
    std::atomic<std::uint64_t> shown{0};
    std::atomic<int> holding{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < Each; ++i) {
                const AlertThrottle::Offer offer = throttle.offer(Alert(t % 2, i));
                if (offer.show)
                    shown += 1 + offer.show->more;
                if (offer.holding)
                    ++holding;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(shown.load(), 2u); // one at once per rule
    EXPECT_EQ(holding.load(), 2);
    std::uint64_t accounted = shown.load();
    for (const AlertThrottle::Notice &notice : throttle.due(AlertThrottle::Clock::now() + 2h))
        accounted += 1 + notice.more;
    EXPECT_EQ(accounted, static_cast<std::uint64_t>(Threads * Each));
}

} // namespace
