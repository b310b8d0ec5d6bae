#include "receiver/DisplayLine.h"

#include <climits>
#include <clocale>
#include <cmath>
#include <ctime>
#include <string>

namespace Norvale {

namespace {

constexpr long long kMsPerDay = 86400000;

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civilFromDays(long long z, int &year, int &month, int &day)
{
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// Whole days and milliseconds of the day, rounded like TDateTime::toQDateTime: before 1899-12-30
// the whole part counts back while the fraction still counts forward.
void splitDaysAndMs(TDateTime value, long long &days, long long &ms)
{
    double whole = std::trunc(value.value);
    ms = std::llround(std::fabs(value.value - whole) * double(kMsPerDay));
    if (ms >= kMsPerDay) {
        ms -= kMsPerDay;
        whole += 1;
    }
    days = static_cast<long long>(whole);
}

bool inRange(TDateTime value)
{
    // Years 1 to 9999, as the platform's date-time value allows.
    return std::isfinite(value.value) && value.value > -693594.0 && value.value < 2958466.0;
}

} // namespace

DateTimeFields SplitDateTime(TDateTime value)
{
    DateTimeFields f;
    if (!inRange(value))
        return f;
    long long days = 0;
    long long ms = 0;
    splitDaysAndMs(value, days, ms);
    civilFromDays(days - 25569, f.year, f.month, f.day);
    f.hour = static_cast<int>(ms / 3600000);
    ms %= 3600000;
    f.minute = static_cast<int>(ms / 60000);
    ms %= 60000;
    f.second = static_cast<int>(ms / 1000);
    f.millisecond = static_cast<int>(ms % 1000);
    f.weekday = static_cast<int>(((days + 6) % 7 + 7) % 7); // 1899-12-30 was a Saturday
    return f;
}

long long SecondKey(TDateTime value)
{
    if (!inRange(value))
        return LLONG_MIN;
    long long days = 0;
    long long ms = 0;
    splitDaysAndMs(value, days, ms);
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
    tm.tm_isdst = -1;
    static const int cumulative[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
    tm.tm_yday = cumulative[f.month - 1] + f.day - 1 + (leap && f.month > 2 ? 1 : 0);
    char text[256];
    const std::size_t n = std::strftime(text, sizeof text, format, &tm);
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

void AppendShownText(QString &line, const QString &text)
{
    const auto isShownAsCode = [](QChar c) { return c.unicode() < 32 && c.unicode() != u'\t'; };
    qsizetype codes = 0;
    for (const QChar c : text)
        codes += isShownAsCode(c) ? 1 : 0;
    if (codes == 0) {
        line.append(text);
        return;
    }
    line.reserve(line.size() + text.size() + 3 * codes);
    for (const QChar c : text) {
        if (!isShownAsCode(c)) {
            line.append(c);
            continue;
        }
        const char16_t code = c.unicode();
        line.append(QLatin1Char('#'));
        line.append(QLatin1Char(char('0' + (code >> 6))));
        line.append(QLatin1Char(char('0' + ((code >> 3) & 7))));
        line.append(QLatin1Char(char('0' + (code & 7))));
    }
}

} // namespace Norvale

QString BuildDisplayLine(const QString &raw, const QString &hostname, TDateTime ts, bool withTimestamp,
                         bool withHostname)
{
    QString line;
    if (withTimestamp) {
        // Messages arrive many per second, mostly stamped with the same second.
        struct Cache
        {
            long long second = LLONG_MIN;
            std::string locale; // the text depends on LC_TIME, which may change while we run
            QString text;
        };
        thread_local Cache cache;
        const long long second = Norvale::SecondKey(ts);
        const bool cacheable = second != LLONG_MIN;
        const char *locale = std::setlocale(LC_TIME, nullptr);
        if (!cacheable || second != cache.second || locale == nullptr || cache.locale != locale) {
            cache.text = Norvale::FormatLocalDateTime(ts);
            cache.text.append(QLatin1Char(' '));
            cache.second = second;
            cache.locale = locale != nullptr ? locale : "";
        }
        line.reserve(cache.text.size() + hostname.size() + 1 + raw.size());
        line.append(cache.text);
    } else {
        line.reserve(hostname.size() + 1 + raw.size());
    }
    if (withHostname) {
        Norvale::AppendShownText(line, hostname);
        line.append(QLatin1Char(' '));
    }
    Norvale::AppendShownText(line, raw);
    return line;
}
