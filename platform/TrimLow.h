#pragma once

#include <QString>

namespace Norvale {

/// Text with every character of code 32 or less removed from both ends: the space and every
/// control character below it, line breaks and NUL included; nothing inside the text.
QString TrimLow(const QString &text);

} // namespace Norvale
