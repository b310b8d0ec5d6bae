/*
 * Exercises ListenerCounts, which keeps a running total of received messages and turns it into a
 * per-second rate at each sample, and DescribeListenerCounts, which renders a sample as
 * locale-formatted status text. Each test calls restart with a start time in milliseconds, then
 * count or countTcp any number of times, sometimes from several threads, then sample with the
 * current time, the kernel's drop count if known and, optionally, the number of open TCP
 * connections. Expected values sit in tables so that each row can be traced by hand.
 */
#include "receiver/ListenerCounts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

using Norvale::ListenerCounts;

namespace {

// One sampling point of a rate row: messages are counted just before sampling at atMs, and
// received and perSecond are the values sample must return.
struct Step
{
    std::int64_t atMs; // when the sample is taken
    int messages; // counted since the step before
    std::uint64_t received; // expected
    std::uint64_t perSecond; // expected
};

struct RateCase
{
    const char *name;
    std::vector<Step> steps;
};

// The rate is over the time since the previous sample, rounded; a sample in the same millisecond
// (or one whose clock went back) keeps the rate it had.
TEST(ListenerCounts, RateIsOverTheTimeSinceThePreviousSample)
{
    // The rate is messages since the last rate-setting sample over the milliseconds since it: 3000
    // over 1500 ms gives 2000/s, and 5 over 3000 ms is 1.67, rounded to 2. A sample at 1000 again,
    // or at 900, keeps 40 and does not move that baseline, so at 2000 the 7 + 60 (or 5 + 60)
    // messages fall over 1000 ms, giving 67 (or 65).
    const std::vector<RateCase> cases = {
        {"first second", {{1000, 250, 250, 250}}},
        {"steady then quiet", {{1000, 100, 100, 100}, {2000, 100, 200, 100}, {3000, 0, 200, 0}}},
        {"late tick", {{1000, 1000, 1000, 1000}, {2500, 3000, 4000, 2000}}},
        {"short tick", {{1000, 10, 10, 10}, {1250, 50, 60, 200}}},
        {"rounds to nearest", {{3000, 2, 2, 1}, {6000, 4, 6, 1}, {9000, 5, 11, 2}}},
        {"same millisecond", {{1000, 40, 40, 40}, {1000, 7, 47, 40}, {2000, 60, 107, 67}}},
        {"clock went back", {{1000, 40, 40, 40}, {900, 5, 45, 40}, {2000, 60, 105, 65}}},
        {"flood", {{1000, 200000, 200000, 200000}, {2000, 199999, 399999, 199999}}},
    };
    for (const RateCase &c : cases) {
        SCOPED_TRACE(c.name);
        ListenerCounts counts;
        // The restart time is the start of the first interval, so the first sample at 1000
        // measures over one whole second.
        counts.restart(0);
        for (const Step &step : c.steps) {
            for (int i = 0; i < step.messages; ++i)
                counts.count();
            const ListenerCounts::Sample s = counts.sample(step.atMs, std::nullopt);
            EXPECT_EQ(s.received, step.received) << "at " << step.atMs;
            EXPECT_EQ(s.perSecond, step.perSecond) << "at " << step.atMs;
        }
    }
}

TEST(ListenerCounts, RestartCountsFromZeroAndForgetsTheOldRate)
{
    ListenerCounts counts;
    counts.restart(5000);
    for (int i = 0; i < 900; ++i)
        counts.count();
    // 900 messages over the 1000 ms since the restart at 5000.
    EXPECT_EQ(counts.sample(6000, 3).perSecond, 900u);
    counts.restart(60000);
    // A sample taken at the restart time itself reports 0, not the 900 from before the restart.
    EXPECT_EQ(counts.sample(60000, 0).perSecond, 0u);
    for (int i = 0; i < 30; ++i)
        counts.count();
    const ListenerCounts::Sample s = counts.sample(61000, 0);
    EXPECT_EQ(s.received, 30u);
    EXPECT_EQ(s.perSecond, 30u);
    // The kernel drop count handed to sample comes back unchanged in the result.
    EXPECT_EQ(s.kernelDrops, std::optional<std::uint64_t>(0));
}

// Messages over TCP count in all and on their own; the TCP part is there only while TCP is listened
// on, and a restart clears it too.
TEST(ListenerCounts, TcpMessagesCountInAllAndOnTheirOwn)
{
    ListenerCounts counts;
    counts.restart(0);
    for (int i = 0; i < 5; ++i)
        counts.count();
    for (int i = 0; i < 3; ++i)
        counts.countTcp();
    // The third argument is the open TCP connection count; received covers both count and countTcp
    // calls, 5 + 3 = 8.
    const ListenerCounts::Sample s = counts.sample(1000, std::nullopt, 2);
    EXPECT_EQ(s.received, 8u);
    ASSERT_TRUE(s.tcp.has_value());
    EXPECT_EQ(s.tcp->received, 3u);
    EXPECT_EQ(s.tcp->open, 2u);
    // Without that argument the sample carries no TCP part at all.
    EXPECT_FALSE(counts.sample(2000, std::nullopt).tcp.has_value());
    counts.restart(3000);
    counts.count();
    const ListenerCounts::Sample after = counts.sample(4000, std::nullopt, 0);
    EXPECT_EQ(after.received, 1u);
    EXPECT_EQ(after.tcp->received, 0u);
}

// Each binding has its own listener thread: none of their messages may be lost from the count.
TEST(ListenerCounts, CountsEveryMessageOfSeveralThreads)
{
    ListenerCounts counts;
    counts.restart(0);
    constexpr int Threads = 4;
    constexpr int PerThread = 100000;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&counts] {
            for (int i = 0; i < PerThread; ++i)
                counts.count();
        });
    for (std::thread &t : threads)
        t.join();
    // 4 × 100000 = 400000 exactly, so no increment may be lost between concurrent count calls.
    EXPECT_EQ(counts.sample(1000, std::nullopt).received, std::uint64_t(Threads) * PerThread);
}

struct TextCase
{
    const char *name;
    std::optional<ListenerCounts::Sample> sample;
    QLocale locale;
    const char16_t *text;
};

TEST(ListenerCounts, StatusText)
{
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    // Sample fields are received, perSecond, kernelDrops and tcp, in that order. The UDP figure is
    // received minus TCP, 56789 − 6789 = 50000; an unknown kernel count drops its clause, one
    // connection takes the singular, and no sample at all gives empty text.
    const std::vector<TextCase> cases = {
        {"not listening", std::nullopt, english, u""},
        {"just started", ListenerCounts::Sample{0, 0, 0, std::nullopt}, english,
         u"0 msg/s \u00B7 0 received \u00B7 0 dropped by the kernel"},
        {"grouped digits", ListenerCounts::Sample{56789, 1234, 12, std::nullopt}, english,
         u"1,234 msg/s \u00B7 56,789 received \u00B7 12 dropped by the kernel"},
        {"the user's digits", ListenerCounts::Sample{56789, 1234, 1000000, std::nullopt}, german,
         u"1.234 msg/s \u00B7 56.789 received \u00B7 1.000.000 dropped by the kernel"},
        {"kernel does not say", ListenerCounts::Sample{7, 7, std::nullopt, std::nullopt}, english,
         u"7 msg/s \u00B7 7 received"},
        // Listening on TCP too: what came each way, and the connections open.
        {"over TCP too", ListenerCounts::Sample{56789, 1234, 12, ListenerCounts::Sample::Tcp{6789, 3}}, english,
         u"1,234 msg/s \u00B7 56,789 received (UDP 50,000, TCP 6,789) \u00B7 12 dropped by the kernel \u00B7 3 TCP "
         u"connections"},
        {"one connection, the kernel silent",
         ListenerCounts::Sample{5, 5, std::nullopt, ListenerCounts::Sample::Tcp{5, 1}}, german,
         u"5 msg/s \u00B7 5 received (UDP 0, TCP 5) \u00B7 1 TCP connection"},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Norvale::DescribeListenerCounts(c.sample, c.locale), QString::fromUtf16(c.text));
    }
}

} // namespace
