/*
 * Tests TDateTime, a day count whose whole part counts days from 1899-12-30 and whose fraction is
 * the time of day, in both directions against QDateTime. It also checks that SplitDateTime,
 * SecondKey and FormatLocalDateTime read a value the same way with no time-zone lookup.
 * Norvale::Clock's override is global: setNowForTesting with a function replaces now until an
 * empty function clears it, so the Clock tests clear it before they rely on the real clock.
 */
#include "syslog/DateTime.h"

#include <gtest/gtest.h>

#include "tests/support/Environment.h"

#include <climits>
#include <clocale>
#include <ctime>
#include <limits>
#include <string>
#include <thread>

namespace {

// Builds a local wall-clock QDateTime; the time parts default to zero, so at(y, mo, d) is that
// day's midnight.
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
{ };

} // namespace

// Each row is checked three ways: from a QDateTime, from a date plus separate hour, minute, second
// and millisecond, and back from the serial, which must give the same QDateTime.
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

// Worked values: 1900-01-01 is two days after 1899-12-30, so 2.0; 1970-01-01 06:00 is day 25569
// plus 6/24 = 0.25. For -1.25 the whole part gives day -1, 1899-12-29, and the 0.25 is still 06:00
// rather than being subtracted from midnight.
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
    // Day -1 here carries a fraction 0.2 ms short of a whole day; it rounds up to midnight and so
    // lands on day 0, 1899-12-30, one day towards zero.
    EXPECT_EQ(TDateTime{-1.0 - (86400000 - 0.2) / 86400000.0}.toQDateTime(), at(1899, 12, 30));
}

TEST(DateTime, InvalidValuesGiveZeroOrInvalid)
{
    EXPECT_EQ(TDateTime::fromQDateTime(QDateTime()).value, 0.0);
    EXPECT_FALSE(TDateTime{std::numeric_limits<double>::quiet_NaN()}.toQDateTime().isValid());
}

// 45382 follows from 2024-02-29 being 45351 plus the 31 days to March 31; 02:30 adds 2.5/24 of a
// day whether or not the local zone has that hour.
TEST(DateTime, FromDateAndTimeKeepsTheWallClockAsWritten)
{
    // No time-zone arithmetic: a local time that a daylight-saving change skips keeps its value.
    EXPECT_DOUBLE_EQ(TDateTime::fromDateAndTime(QDate(2024, 3, 31), 2, 30, 0).value, 45382 + 2.5 / 24);
}

TEST(DateTimeFields, AgreeWithTheDateTimeConversion)
{
    // Both take the value apart the same way; SplitDateTime only adds no time-zone lookup.
    const double values[] = {0.0, 0.5, 44890.585498, 44890.99999999, 45351.999999999, -1.25, -700.75, 36526.0,
                             2958465.5, 12345.678901234, 44890.0001,
                             44890.49999, // the last ones sit near a rounding edge
                             // Before 1899-12-30: the whole part counts back, the fraction forward; rounding up to
                             // midnight moves a day forward, towards zero.
                             -0.5, -1.0, -1.99999999999, -2.00000000001, -36522.75, -109571.5, -693593.5, -693593.0,
                             -693593.9999, 2958465.99999999, 59.5, 60.0, 61.25, -146097.0, 146097.0};
    for (double v : values) {
        const TDateTime ts{v};
        const QDateTime q = ts.toQDateTime();
        const Norvale::DateTimeFields f = Norvale::SplitDateTime(ts);
        SCOPED_TRACE(v);
        EXPECT_EQ(f.year, q.date().year());
        EXPECT_EQ(f.month, q.date().month());
        EXPECT_EQ(f.day, q.date().day());
        EXPECT_EQ(f.hour, q.time().hour());
        EXPECT_EQ(f.minute, q.time().minute());
        EXPECT_EQ(f.second, q.time().second());
        EXPECT_EQ(f.millisecond, q.time().msec());
        // QDate::dayOfWeek runs from 1 for Monday to 7 for Sunday, so % 7 expects SplitDateTime to
        // number Sunday 0 and Saturday 6.
        EXPECT_EQ(f.weekday, q.date().dayOfWeek() % 7);
    }
}

TEST(DateTimeFields, OutOfRangeValuesGiveTheEpoch)
{
    const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -693594.0,
                             -693594.5,
                             2958466.0,
                             1e300};
    for (double v : values) {
        SCOPED_TRACE(v);
        const Norvale::DateTimeFields f = Norvale::SplitDateTime(TDateTime{v});
        EXPECT_EQ(QDate(f.year, f.month, f.day), QDate(1899, 12, 30));
        EXPECT_EQ(QTime(f.hour, f.minute, f.second, f.millisecond), QTime(0, 0));
        EXPECT_EQ(Norvale::SecondKey(TDateTime{v}), LLONG_MIN);
    }
}

TEST(DateTimeFields, SecondKeyChangesExactlyAtEachSecond)
{
    struct Row
    {
        double a;
        double b;
        bool sameSecond;
    };
    // One millisecond as a fraction of a day, so 999 * ms stays inside the second that starts at
    // noon and 1000 * ms reaches the next one.
    const double ms = 1.0 / 86400000.0;
    const Row rows[] = {
        {45568.5, 45568.5 + 999 * ms, true},
        {45568.5, 45568.5 + 1000 * ms, false},
        {45568.5 - ms, 45568.5, false},
        {45569 - 0.2 * ms, 45569.0, true}, // rounds up to the next day's midnight
        {-1.25, -1.25 - 500 * ms, true}, // before the epoch the fraction still counts forward
        {-1.25, -0.25, false},
        {0.0, -0.0, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.a);
        EXPECT_EQ(Norvale::SecondKey(TDateTime{row.a}) == Norvale::SecondKey(TDateTime{row.b}), row.sameSecond);
    }
}

TEST(DateTimeFields, KeepTheWallClockThatADaylightSavingChangeSkips)
{
    // The conversion to QDateTime looks the local time up in the time zone; the fields and the
    // text made from them must not, or a skipped hour would come out shifted or empty.
    Norvale::Test::ScopedEnvironment tz;
    // The string setlocale returns can be overwritten by later setlocale calls, so it is copied
    // before the locale is changed.
    const std::string savedLocale = std::setlocale(LC_TIME, nullptr);
    tz.set("TZ", "Europe/Berlin");
    // tzset makes the C library re-read TZ; it is called again after restore so that later tests
    // see the machine's own zone.
    tzset();
    std::setlocale(LC_TIME, "C");
    // In Europe/Berlin, 02:30 on 2024-03-31 falls in the hour that the spring change skips.
    const TDateTime skipped = TDateTime::fromDateAndTime(QDate(2024, 3, 31), 2, 30, 0);
    const Norvale::DateTimeFields f = Norvale::SplitDateTime(skipped);
    const QString text = Norvale::FormatLocalDateTime(skipped);
    // Locale and zone are put back before any check, so a failing expectation cannot leave them
    // changed for the tests that follow.
    std::setlocale(LC_TIME, savedLocale.c_str());
    tz.restore();
    tzset();
    EXPECT_EQ(QDate(f.year, f.month, f.day), QDate(2024, 3, 31));
    EXPECT_EQ(QTime(f.hour, f.minute, f.second, f.millisecond), QTime(2, 30));
    EXPECT_EQ(text, QStringLiteral("03/31/24 02:30:00"));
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
            // The year is read apart from the bracketing readings, so across a new year either the
            // earlier or the later year is accepted.
            EXPECT_TRUE(year == yearBefore || year == yearAfter);
            // Spacing the three rounds 400 ms apart makes them span more than a second, so each
            // thread compares readings taken at different clock values.
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
    };
    std::thread other(check);
    check();
    other.join();
}
