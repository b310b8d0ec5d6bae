/*
 * Converts facility and severity values to numeric codes and back, folding out-of-range codes into
 * the last enumerator.
 */
#include "syslog/SyslogCodes.h"

std::uint16_t FacilityCode(TIdSyslogFacility facility)
{
    return static_cast<std::uint16_t>(facility);
}

TIdSyslogFacility FacilityFromCode(std::uint16_t code)
{
    // Any code above 22 becomes sfLocalUseSeven (23); for example, 30 gives 23.
    return code <= sfLocalUseSix ? static_cast<TIdSyslogFacility>(code) : sfLocalUseSeven;
}

std::uint16_t SeverityCode(TIdSyslogSeverity severity)
{
    return static_cast<std::uint16_t>(severity);
}

TIdSyslogSeverity SeverityFromCode(std::uint16_t code)
{
    return code <= slInformational ? static_cast<TIdSyslogSeverity>(code) : slDebug;
}
