#pragma once

#include "syslog/DateTime.h"

#include <QString>

#include <optional>
#include <string>

class TIdSysLogMessage;

namespace Norvale {

/**
 * What the window shows and saves of a message when it reads modern senders: the whole text as
 * UTF-8 (not cut, ill-formed bytes as U+FFFD), and for an RFC 5424 message its own time and host
 * and "APP-NAME[PROCID]: MSG" without the header and structured data. A message without received
 * bytes (one not from a listener) stands for its raw text.
 */
struct ModernMessage
{
    TDateTime timestamp; // local time
    QString host;
    QString text; // what the pane shows after the prefixes: without a last line end of the sender's
    QString fileText; // the whole text and a line end (LF, unless it ends in one)
};

ModernMessage ReadModernMessage(const TIdSysLogMessage &message);

/// The host ReadModernMessage gives, alone: what the pane's host filter matches.
QString ModernHost(const TIdSysLogMessage &message);

/// An RFC 5424 TIMESTAMP («2026-12-14T12:07:59.344493+00:00», «...Z») as local time, to the
/// millisecond; none when it is not one.
std::optional<TDateTime> LocalTimeOfRfc5424(const std::string &timestamp);

} // namespace Norvale
