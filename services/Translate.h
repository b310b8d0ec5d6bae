#pragma once

#include <QString>

namespace Norvale {

/// The single pass-through for texts that the program sets in code. No translation table
/// exists, so every key comes back unchanged. Stateless; callable from any thread.
QString Translate(const QString &Key);

} // namespace Norvale
