/*
 * Declares the syslog facility and severity enumerations, numbered from 0 in declaration order,
 * and the conversions between them and plain codes.
 */
#pragma once

#include "core/Exception.h"

#include <cstdint>

/// Priority value; only 0..191 are valid.
using TIdSyslogPRI = std::uint8_t;

// Facility codes 0..23. A priority is facility * 8 + severity, so the largest is 23 * 8 + 7 = 191,
// the top of the priority range.
enum TIdSyslogFacility : std::uint8_t {
    sfKernel,
    sfUserLevel,
    sfMailSystem,
    sfSystemDaemon,
    sfSecurityOne,
    sfSysLogInternal,
    sfLPR,
    sfNNTP,
    sfUUCP,
    sfClockDaemonOne,
    sfSecurityTwo,
    sfFTPDaemon,
    sfNTP,
    sfLogAudit,
    sfLogAlert,
    sfClockDaemonTwo,
    sfLocalUseZero,
    sfLocalUseOne,
    sfLocalUseTwo,
    sfLocalUseThree,
    sfLocalUseFour,
    sfLocalUseFive,
    sfLocalUseSix,
    sfLocalUseSeven,
};

enum TIdSyslogSeverity : std::uint8_t {
    slEmergency,
    slAlert,
    slCritical,
    slError,
    slWarning,
    slNotice,
    slInformational,
    slDebug,
};

class EInvalidSyslogMessage : public Norvale::Exception
{
public:
    using Norvale::Exception::Exception;
};

std::uint16_t FacilityCode(TIdSyslogFacility facility);
TIdSyslogFacility FacilityFromCode(std::uint16_t code);
std::uint16_t SeverityCode(TIdSyslogSeverity severity);
TIdSyslogSeverity SeverityFromCode(std::uint16_t code);
