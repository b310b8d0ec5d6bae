/*
 * Moves two indices inward past characters of code 32 or less and returns the span between them;
 * all-blank text gives an empty string.
 */
#include "platform/TrimLow.h"

namespace Norvale {

QString TrimLow(const QString &text)
{
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && text.at(first).unicode() <= 32)
        ++first;
    while (last > first && text.at(last - 1).unicode() <= 32)
        --last;
    return text.mid(first, last - first);
}

} // namespace Norvale
