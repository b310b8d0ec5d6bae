/*
 * Parses the optional blanks, sign, base prefix and digits by hand, building the value in a 64-bit
 * accumulator so that a value too large is caught before it is cut to 32 bits.
 */
#include "platform/IntegerText.h"

#include <cstdint>

namespace Norvale {

bool ReadIntegerText(QStringView Text, int &Value)
{
    QStringView t = Text;
    while (!t.isEmpty() && (t.front() == u' ' || t.front() == u'\t'))
        t = t.sliced(1);
    bool negative = false;
    if (!t.isEmpty() && (t.front() == u'-' || t.front() == u'+')) {
        negative = t.front() == u'-';
        t = t.sliced(1);
    }
    const bool hex = t.startsWith(u"0x", Qt::CaseInsensitive) || t.startsWith(u'$');
    if (hex)
        t = t.sliced(t.startsWith(u'$') ? 1 : 2);
    if (t.isEmpty())
        return false;

    // Negative decimal may reach 2147483648 because negating it gives the smallest int;
    // hexadecimal allows any 32-bit pattern, so "-$1" gives bits 0xFFFFFFFF, which is -1.
    const std::uint64_t limit = hex ? 0xFFFFFFFFULL : (negative ? 2147483648ULL : 2147483647ULL);
    std::uint64_t v = 0;
    for (const QChar c : t) {
        unsigned digit = 0;
        if (c >= u'0' && c <= u'9')
            digit = c.unicode() - u'0';
        else if (hex && c >= u'a' && c <= u'f')
            digit = c.unicode() - u'a' + 10;
        else if (hex && c >= u'A' && c <= u'F')
            digit = c.unicode() - u'A' + 10;
        else
            return false;
        v = v * (hex ? 16 : 10) + digit;
        // Checked after every digit, so v stays below limit * 16 + 16 and cannot overflow 64 bits;
        // "2147483648" fails at its last digit.
        if (v > limit)
            return false;
    }
    // Unsigned arithmetic wraps the way a 32-bit register does: "-$80000000" and "-2147483648"
    // both give the smallest int without overflow.
    auto bits = static_cast<std::uint32_t>(v);
    if (negative)
        bits = 0U - bits;
    Value = static_cast<int>(bits);
    return true;
}

} // namespace Norvale
