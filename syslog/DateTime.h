#pragma once

#include <QDateTime>
#include <QString>

#include <functional>

/// The platform's date-time value: days since 30 December 1899 as a double, the fraction being
/// the time of day, in local time with no time zone. Before that day the whole part counts back
/// and the fraction still counts forward (-1.25 is 29 December 1899, 06:00).
struct TDateTime
{
    double value = 0.0;

    /// The local date and time of dt; an invalid dt gives 0.
    static TDateTime fromQDateTime(const QDateTime &dt);
    /// The calendar date at the given time of day, taken as written (no time-zone shift, so a
    /// local time that a daylight-saving change skips is still representable). The date must be valid.
    static TDateTime fromDateAndTime(QDate date, int hour, int minute, int second, int msec = 0);
    /// Local time; milliseconds are rounded to the nearest.
    QDateTime toQDateTime() const;

    friend bool operator==(TDateTime a, TDateTime b) { return a.value == b.value; }
};

namespace Norvale {

/// A date-time value taken apart, in the same local time it holds.
struct DateTimeFields
{
    int year = 1899;
    int month = 12; // 1..12
    int day = 30; // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0; // rounded to the nearest, like TDateTime::toQDateTime
    int weekday = 6; // 0 = Sunday
};

/// The fields as written, with no time-zone shift (a local time that a daylight-saving change
/// skips keeps its hour). Out-of-range values (not finite, outside the years 1..9999) give
/// 1899-12-30 00:00.
DateTimeFields SplitDateTime(TDateTime value);

/// A number that is the same for two values exactly when they fall in the same second.
long long SecondKey(TDateTime value);

/// The user's short date and long time (the C library's %x and %X under LC_TIME), joined by a
/// blank, for the second that value falls in.
QString FormatLocalDateTime(TDateTime value);

/// The user's short date alone (%x under LC_TIME), as FormatLocalDateTime writes it.
QString FormatLocalDate(TDateTime value);

} // namespace Norvale

namespace Norvale::Clock {

/// The current local date and time, with milliseconds.
QDateTime now();

/// now() as a TDateTime. Cheap: the local-time conversion is redone once per second per thread.
TDateTime nowDateTime();

/// The year of now(). Cheap in the same way.
int currentYear();

/// Replaces the clock for tests; an empty function restores the real one. Not thread-safe:
/// set it before the code under test runs.
void setNowForTesting(std::function<QDateTime()> fn);

/// The system's real time as ms since 1970 (UTC), never the testing clock: the receive time of
/// a message.
std::int64_t nowUtcMs();

} // namespace Norvale::Clock
