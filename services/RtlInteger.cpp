/*
 * Parses an integer by hand, one UTF-16 unit at a time with no locale, and returns nullopt for any
 * text that is not wholly a number.
 */
#include "services/RtlInteger.h"

#include <cstdint>

namespace Norvale {

namespace {

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

bool isX(QChar c)
{
    return c == u'x' || c == u'X';
}

} // namespace

std::optional<qint32> ReadRtlInteger(QStringView text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == u' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }

    // "0x" needs the zero and the x together, so a lone "0" stays decimal. The test runs after the
    // sign, so "-$10" is hexadecimal.
    const bool hex = i < n && (text[i] == u'$' || isX(text[i]) || (text[i] == u'0' && i + 1 < n && isX(text[i + 1])));
    if (hex) {
        i += text[i] == u'0' ? 2 : 1;
        if (i == n)
            return std::nullopt;
        std::uint64_t value = 0;
        for (; i < n; ++i) {
            const int digit = hexDigit(text[i]);
            if (digit < 0)
                return std::nullopt;
            value = (value << 4) | static_cast<std::uint64_t>(digit);
            // This is checked after every digit, so the value never grows past 36 bits:
            // "$100000000" is refused at its ninth digit.
            if (value > 0xFFFFFFFFull)
                return std::nullopt;
        }
        // All 32 bits are the value's own; the sign then negates it with wrap-around.
        std::uint32_t bits = static_cast<std::uint32_t>(value);
        if (negative)
            bits = 0u - bits;
        return static_cast<qint32>(bits);
    }

    if (i == n)
        return std::nullopt;
    std::int64_t value = 0;
    // The negative limit is one larger, so "-2147483648" reads while "2147483648" does not.
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    for (; i < n; ++i) {
        const char16_t u = text[i].unicode();
        if (u < u'0' || u > u'9')
            return std::nullopt;
        value = value * 10 + (u - u'0');
        if (value > limit)
            return std::nullopt;
    }
    return static_cast<qint32>(negative ? -value : value);
}

} // namespace Norvale
