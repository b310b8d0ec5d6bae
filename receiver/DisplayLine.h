#pragma once

#include "syslog/DateTime.h"

#include <QString>

namespace Norvale {

/// Appends text with every control character below 32 other than TAB shown as "#" and three
/// octal digits ("#012" for LF), so that one message never becomes more than one line.
void AppendShownText(QString &line, const QString &text);

} // namespace Norvale

/// The pane's line for one message: [date " " time " "] [hostname " "] raw, with the control
/// characters of hostname and raw shown as AppendShownText does.
/// Cheap to call per message: the date and time text is kept per thread for the current second.
QString BuildDisplayLine(const QString &raw, const QString &hostname, TDateTime ts, bool withTimestamp,
                         bool withHostname);
