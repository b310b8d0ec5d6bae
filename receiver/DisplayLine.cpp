/*
 * Builds the text line shown for one syslog message: an optional local date and time, an optional
 * hostname, then the raw text. The date and time text is cached per thread, and control characters
 * are escaped so that a message stays on one line.
 */
#include "receiver/DisplayLine.h"

#include "core/PlainRuns.h"

#include <climits>
#include <clocale>
#include <string>

namespace Norvale {

void AppendShownText(QString &line, const QString &text)
{
    // Codes 0 to 31 other than TAB are escaped; every other unit, DEL included, is copied as it
    // is.
    const auto isShownAsCode = [](QChar c) { return c.unicode() < 32 && c.unicode() != u'\t'; };
    const auto n = static_cast<std::size_t>(text.size());
    const std::size_t plain = PlainRuns::UnitsBeforeControl(reinterpret_cast<const char16_t *>(text.constData()), n);
    if (plain == n) {
        line.append(text);
        return;
    }
    // The run before the first control goes in whole; only the rest is looked at unit by unit.
    const QStringView rest = QStringView(text).sliced(static_cast<qsizetype>(plain));
    // The escapes are counted first so that one reserve covers the whole result: each one-unit
    // code becomes four units, which is three more.
    qsizetype codes = 0;
    for (const QChar c : rest)
        codes += isShownAsCode(c) ? 1 : 0;
    line.reserve(line.size() + text.size() + 3 * codes);
    line.append(QStringView(text).first(static_cast<qsizetype>(plain)));
    for (const QChar c : rest) {
        if (!isShownAsCode(c)) {
            line.append(c);
            continue;
        }
        const char16_t code = c.unicode();
        line.append(QLatin1Char('#'));
        // The code is below 32, so the first octal digit is always 0. For LF (10): 10>>6 gives 0,
        // (10>>3)&7 gives 1 and 10&7 gives 2, which makes "#012".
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
        // SecondKey giving LLONG_MIN means that no key exists for this time, so the text is
        // formatted again on every call.
        const bool cacheable = second != LLONG_MIN;
        const char *locale = std::setlocale(LC_TIME, nullptr);
        if (!cacheable || second != cache.second || locale == nullptr || cache.locale != locale) {
            cache.text = Norvale::FormatLocalDateTime(ts);
            cache.text.append(QLatin1Char(' '));
            cache.second = second;
            cache.locale = locale != nullptr ? locale : "";
        }
        // The +1 is the space after the hostname; escapes can still make the line grow past this.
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
