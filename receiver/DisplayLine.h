#pragma once

#include "syslog/DateTime.h"

#include <QString>

namespace Norvale {

/// A date-time value taken apart, in the same local time it holds.
struct DateTimeFields
{
    int year = 1899;
    int month = 12; // 1..12
    int day = 30;   // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0; // rounded to the nearest, like TDateTime::toQDateTime
    int weekday = 6;     // 0 = Sunday
};

/// Out-of-range values (not finite, outside the years 1..9999) give 1899-12-30 00:00.
DateTimeFields SplitDateTime(TDateTime value);

/// A number that is the same for two values exactly when they fall in the same second.
long long SecondKey(TDateTime value);

/// The user's short date and long time (the C library's %x and %X under LC_TIME), joined by a
/// blank, for the second that value falls in.
QString FormatLocalDateTime(TDateTime value);

/// Appends text with every control character below 32 other than TAB shown as "#" and three
/// octal digits ("#012" for LF), so that one message never becomes more than one line.
void AppendShownText(QString &line, const QString &text);
/// The user's short date alone (%x under LC_TIME), as FormatLocalDateTime writes it.
QString FormatLocalDate(TDateTime value);

} // namespace Norvale

/// The pane's line for one message: [date " " time " "] [hostname " "] raw, with the control
/// characters of hostname and raw shown as AppendShownText does.
/// Cheap to call per message: the date and time text is kept per thread for the current second.
QString BuildDisplayLine(const QString &raw, const QString &hostname, TDateTime ts, bool withTimestamp,
                         bool withHostname);
