#pragma once

#include <QDateTime>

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

} // namespace Norvale::Clock
