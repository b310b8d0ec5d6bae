#pragma once

#include <QDateTime>

#include <functional>

/// The platform's date-time value: days since 30 December 1899 as a double, the fraction being
/// the time of day, in local time with no time zone.
struct TDateTime
{
    double value = 0.0;

    static TDateTime fromQDateTime(const QDateTime &dt);
    /// Local time; milliseconds are rounded to the nearest.
    QDateTime toQDateTime() const;

    friend bool operator==(TDateTime a, TDateTime b) { return a.value == b.value; }
};

namespace Norvale::Clock {

/// The current local date and time, with milliseconds.
QDateTime now();

/// Replaces the clock for tests; an empty function restores the real one. Not thread-safe:
/// set it before the code under test runs.
void setNowForTesting(std::function<QDateTime()> fn);

} // namespace Norvale::Clock
