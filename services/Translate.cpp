/*
 * Returns each key unchanged; no lookup takes place.
 */
#include "services/Translate.h"

namespace Norvale {

QString Translate(const QString &Key)
{
    return Key;
}

} // namespace Norvale
