#pragma once

#include <QStringView>

namespace Norvale {

/**
 * Reads a stored or typed integer: blanks before it are skipped; then an optional "+" or "-",
 * then decimal digits, or hexadecimal digits after "0x" (any case) or "$". A decimal number must
 * fit an int. A hexadecimal one is a 32-bit pattern, so "$FFFFFFFF" reads as -1; it may not have
 * more than 32 significant bits. Anything after the digits, blanks included, makes the text no
 * integer.
 *
 * @return false, leaving Value alone, when Text does not read as an integer.
 */
bool ReadIntegerText(QStringView Text, int &Value);

} // namespace Norvale
