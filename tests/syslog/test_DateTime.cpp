#include "syslog/DateTime.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace {

QDateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms));
}

struct SerialRow
{
    QDateTime local;
    double serial;
};

class DateTimeSerial : public ::testing::TestWithParam<SerialRow>
{
};

} // namespace

TEST_P(DateTimeSerial, ConvertsBothWays)
{
    const SerialRow &row = GetParam();
    EXPECT_DOUBLE_EQ(TDateTime::fromQDateTime(row.local).value, row.serial);
    EXPECT_DOUBLE_EQ(TDateTime::fromDateAndTime(row.local.date(), row.local.time().hour(), row.local.time().minute(),
                                                row.local.time().second(), row.local.time().msec())
                         .value,
                     row.serial);
    EXPECT_EQ(TDateTime{row.serial}.toQDateTime(), row.local);
}

INSTANTIATE_TEST_SUITE_P(
    Dates, DateTimeSerial,
    ::testing::Values(SerialRow{at(1899, 12, 30), 0.0}, SerialRow{at(1900, 1, 1), 2.0},
                      SerialRow{at(1899, 12, 30, 12), 0.5}, SerialRow{at(1970, 1, 1, 6), 25569.25},
                      SerialRow{at(2024, 10, 3, 9, 5, 7), 45568 + (9 * 3600 + 5 * 60 + 7) / 86400.0},
                      SerialRow{at(2024, 2, 29, 23, 59, 59, 999), 45351 + 86399999 / 86400000.0},
                      SerialRow{at(2026, 12, 31, 0, 0, 0, 1), 46387 + 1 / 86400000.0},
                      // Before the epoch the fraction still counts forward from midnight.
                      SerialRow{at(1899, 12, 29, 6), -1.25}, SerialRow{at(1899, 12, 28, 18), -2.75}));

TEST(DateTime, ToQDateTimeRoundsToTheNearestMillisecond)
{
    EXPECT_EQ(TDateTime{45568.5 + 0.4 / 86400000.0}.toQDateTime(), at(2024, 10, 3, 12));
    EXPECT_EQ(TDateTime{45568.5 + 0.6 / 86400000.0}.toQDateTime(), at(2024, 10, 3, 12, 0, 0, 1));
    // Rounding up to midnight moves to the next day.
    EXPECT_EQ(TDateTime{45569 - 0.2 / 86400000.0}.toQDateTime(), at(2024, 10, 4));
    EXPECT_EQ(TDateTime{-1.0 - (86400000 - 0.2) / 86400000.0}.toQDateTime(), at(1899, 12, 30));
}

TEST(DateTime, InvalidValuesGiveZeroOrInvalid)
{
    EXPECT_EQ(TDateTime::fromQDateTime(QDateTime()).value, 0.0);
    EXPECT_FALSE(TDateTime{std::numeric_limits<double>::quiet_NaN()}.toQDateTime().isValid());
}

TEST(DateTime, FromDateAndTimeKeepsTheWallClockAsWritten)
{
    // No time-zone arithmetic: a local time that a daylight-saving change skips keeps its value.
    EXPECT_DOUBLE_EQ(TDateTime::fromDateAndTime(QDate(2024, 3, 31), 2, 30, 0).value, 45382 + 2.5 / 24);
}

TEST(Clock, TestClockReplacesNowUntilReset)
{
    const QDateTime fixed = at(2024, 2, 29, 13, 14, 15, 678);
    Norvale::Clock::setNowForTesting([fixed] { return fixed; });
    EXPECT_EQ(Norvale::Clock::now(), fixed);
    EXPECT_EQ(Norvale::Clock::nowDateTime(), TDateTime::fromQDateTime(fixed));
    EXPECT_EQ(Norvale::Clock::currentYear(), 2024);

    Norvale::Clock::setNowForTesting({});
    const QDateTime before = QDateTime::currentDateTime();
    const QDateTime real = Norvale::Clock::now();
    const QDateTime after = QDateTime::currentDateTime();
    EXPECT_LE(before, real);
    EXPECT_LE(real, after);
}

TEST(Clock, FastNowAgreesWithTheRealClockOnEveryThread)
{
    Norvale::Clock::setNowForTesting({});
    auto check = [] {
        for (int i = 0; i < 3; ++i) {
            const double before = TDateTime::fromQDateTime(QDateTime::currentDateTime()).value;
            const int yearBefore = QDate::currentDate().year();
            const double now = Norvale::Clock::nowDateTime().value;
            const int year = Norvale::Clock::currentYear();
            const double after = TDateTime::fromQDateTime(QDateTime::currentDateTime()).value;
            const int yearAfter = QDate::currentDate().year();
            EXPECT_LE(before, now);
            EXPECT_LE(now, after);
            EXPECT_TRUE(year == yearBefore || year == yearAfter);
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
    };
    std::thread other(check);
    check();
    other.join();
}
