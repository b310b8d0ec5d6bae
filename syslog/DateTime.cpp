/*
 * Converts between the day-count date value, Qt date-times and calendar fields, and supplies a
 * clock that tests can replace. encode and splitDaysAndMsec are the two directions of the
 * day-count form, and every converter goes through them. SplitDateTime keeps a per-thread cache of
 * the last calendar day, and the clock keeps one of the last wall-clock second. Repeated calls
 * within a day or a second therefore skip the calendar and time-zone work. Each clock reader
 * checks an atomic flag before calling the shared test function.
 */
#include "syslog/DateTime.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <ctime>
#include <limits>

namespace {

constexpr qint64 MSecsPerDay = 86400000;

qint64 epochJulianDay()
{
    // Computed once on first use; day 0 of the value is this Julian day.
    static const qint64 day = QDate(1899, 12, 30).toJulianDay();
    return day;
}

double encode(qint64 days, qint64 msecOfDay)
{
    const double fraction = double(msecOfDay) / double(MSecsPerDay);
    // The fraction counts forward from midnight on either side of day 0: day -1 at 06:00 encodes
    // as -1 - 0.25 = -1.25.
    return days >= 0 ? double(days) + fraction : double(days) - fraction;
}

// Whole days since 1899-12-30 and milliseconds of the day, rounded to the nearest millisecond.
// Before that day the whole part counts back while the fraction still counts forward.
void splitDaysAndMsec(double value, qint64 &days, qint64 &msecOfDay)
{
    double whole = std::trunc(value);
    // For -1.25, trunc gives -1 and the fraction 0.25 gives 21600000 ms, undoing encode.
    msecOfDay = std::llround(std::fabs(value - whole) * double(MSecsPerDay));
    // Rounding up to midnight belongs to the next calendar day, whichever the sign.
    if (msecOfDay >= MSecsPerDay) {
        msecOfDay -= MSecsPerDay;
        // Example: day 5 at 23:59:59.9996 rounds to 86400000 ms and becomes day 6 at 00:00.
        whole += 1;
    }
    days = qint64(whole);
}

bool inCalendarRange(TDateTime value)
{
    // Years 1 to 9999, as the platform's date-time value allows.
    return std::isfinite(value.value) && value.value > -693594.0 && value.value < 2958466.0;
}

} // namespace

TDateTime TDateTime::fromQDateTime(const QDateTime &dt)
{
    if (!dt.isValid())
        return {};
    // The value holds local wall time, so dt is shifted to local time before it is taken apart.
    const QDateTime local = dt.toLocalTime();
    return {encode(local.date().toJulianDay() - epochJulianDay(), local.time().msecsSinceStartOfDay())};
}

TDateTime TDateTime::fromDateAndTime(QDate date, int hour, int minute, int second, int msec)
{
    // Example: hour 1, minute 30 gives 5400000 ms.
    const qint64 msecOfDay = ((qint64(hour) * 60 + minute) * 60 + second) * 1000 + msec;
    return {encode(date.toJulianDay() - epochJulianDay(), msecOfDay)};
}

QDateTime TDateTime::toQDateTime() const
{
    if (!std::isfinite(value))
        return {};
    qint64 days = 0;
    qint64 msecOfDay = 0;
    splitDaysAndMsec(value, days, msecOfDay);
    const QDate date = QDate::fromJulianDay(epochJulianDay() + days);
    return QDateTime(date, QTime::fromMSecsSinceStartOfDay(int(msecOfDay)), Qt::LocalTime);
}

namespace Norvale {

DateTimeFields SplitDateTime(TDateTime value)
{
    DateTimeFields f;
    if (!inCalendarRange(value))
        return f;
    qint64 days = 0;
    qint64 ms = 0;
    splitDaysAndMsec(value.value, days, ms);
    // Messages come many to a day: the calendar is worked out once per day and thread.
    thread_local struct
    {
        qint64 days = std::numeric_limits<qint64>::min();
        int year = 0, month = 0, day = 0, weekday = 0;
    } last;
    if (days != last.days) {
        const QDate date = QDate::fromJulianDay(epochJulianDay() + days);
        // QDate counts Monday as 1 through Sunday as 7; % 7 turns Sunday into 0.
        last = {days, date.year(), date.month(), date.day(), date.dayOfWeek() % 7};
    }
    f.year = last.year;
    f.month = last.month;
    f.day = last.day;
    f.hour = int(ms / 3600000);
    ms %= 3600000;
    f.minute = int(ms / 60000);
    ms %= 60000;
    f.second = int(ms / 1000);
    f.millisecond = int(ms % 1000);
    f.weekday = last.weekday;
    return f;
}

long long SecondKey(TDateTime value)
{
    if (!inCalendarRange(value))
        return LLONG_MIN;
    qint64 days = 0;
    qint64 ms = 0;
    splitDaysAndMsec(value.value, days, ms);
    // Two values in the same second share days and ms / 1000; for example, day 1 at 00:00:01.500
    // gives 86401. All out-of-range values share LLONG_MIN.
    return days * 86400 + ms / 1000;
}

namespace {

QString formatLocal(TDateTime value, const char *format)
{
    const DateTimeFields f = SplitDateTime(value);
    std::tm tm{};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    tm.tm_wday = f.weekday;
    // -1 tells strftime daylight saving is unknown; tm_yday is 0 for 1 January.
    tm.tm_isdst = -1;
    tm.tm_yday = QDate(f.year, 1, 1).daysTo(QDate(f.year, f.month, f.day));
    char text[256];
    const std::size_t n = std::strftime(text, sizeof text, format, &tm);
    // strftime returns 0 when the text does not fit in 256 bytes, which gives an empty string.
    return QString::fromLocal8Bit(text, static_cast<qsizetype>(n));
}

} // namespace

QString FormatLocalDateTime(TDateTime value)
{
    return formatLocal(value, "%x %X");
}

QString FormatLocalDate(TDateTime value)
{
    return formatLocal(value, "%x");
}

} // namespace Norvale

namespace Norvale::Clock {

namespace {

std::function<QDateTime()> &testClock()
{
    static std::function<QDateTime()> fn;
    return fn;
}

// Set only while a non-empty test function is installed, so readers never call an empty one.
std::atomic<bool> g_testClockSet{false};

/// The local calendar facts of one wall-clock second, so that the parser can ask for "now"
/// and the year per message without a local-time conversion each time.
struct SecondCache
{
    qint64 second = LLONG_MIN;
    qint64 days = 0;
    qint64 msecOfDay = 0;
    int year = 0;
};

thread_local SecondCache t_cache;

const SecondCache &cacheFor(const timespec &ts)
{
    SecondCache &c = t_cache;
    // Redone only when the whole second changes; within a second the stored local day and time
    // stay valid.
    if (c.second != qint64(ts.tv_sec)) {
        const QDateTime local = QDateTime::fromSecsSinceEpoch(qint64(ts.tv_sec), Qt::LocalTime);
        c.second = qint64(ts.tv_sec);
        c.days = local.date().toJulianDay() - epochJulianDay();
        c.msecOfDay = local.time().msecsSinceStartOfDay();
        c.year = local.date().year();
    }
    return c;
}

timespec realNow()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

} // namespace

std::int64_t nowUtcMs()
{
    const timespec ts = realNow();
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

QDateTime now()
{
    if (g_testClockSet.load(std::memory_order_acquire))
        return testClock()();
    return QDateTime::currentDateTime();
}

TDateTime nowDateTime()
{
    if (g_testClockSet.load(std::memory_order_acquire))
        return TDateTime::fromQDateTime(testClock()());
    const timespec ts = realNow();
    const SecondCache &c = cacheFor(ts);
    // msecOfDay marks the start of a whole second, at most 86399000, so adding at most 999 ms
    // never reaches the next day.
    return {encode(c.days, c.msecOfDay + ts.tv_nsec / 1000000)};
}

int currentYear()
{
    if (g_testClockSet.load(std::memory_order_acquire))
        return testClock()().date().year();
    return cacheFor(realNow()).year;
}

void setNowForTesting(std::function<QDateTime()> fn)
{
    // Cleared before the function is replaced, and set again only for a non-empty one.
    g_testClockSet.store(false, std::memory_order_release);
    testClock() = std::move(fn);
    if (testClock())
        g_testClockSet.store(true, std::memory_order_release);
}

} // namespace Norvale::Clock
