#pragma once

#include <QStringView>

#include <optional>

namespace Norvale {

/**
 * Reads text the way the run-time library's integer reader does: leading spaces, then at most one
 * sign, then decimal digits, or hexadecimal digits after "$", "x" or "0x" (either case of "x").
 * Nothing may follow the digits. Decimal values must fit a 32-bit signed integer; hexadecimal
 * ones may use all 32 bits ("$FFFFFFFF" is -1), and a "-" negates them.
 *
 * @return the value, or std::nullopt when the text does not read as an integer.
 */
std::optional<qint32> ReadRtlInteger(QStringView text);

} // namespace Norvale
