#pragma once

#include "syslog/DateTime.h"
#include "syslog/SyslogMessage.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <vector>

namespace Norvale {

/**
 * A received message as the pane keeps it beside its line: what reading it again needs to give
 * every field it had. The bytes are whole; the listeners never take more than 64 KiB in one
 * message, which bounds what a kept line costs.
 */
struct KeptRecord
{
    QByteArray bytes; // as received; null for a message that no listener received
    QString peer;
    std::int64_t receivedMs = 0; // ms since 1970, UTC
    /// The time the record was read with: a header without one, or without a year, takes it from
    /// the clock of that moment, which reading again later would not.
    TDateTime timeStamp;
    std::uint16_t peerPort = 0;
    Transport transport = Transport::Udp;

    bool isNull() const { return bytes.isNull(); }
    /// What the listener's record holds of message, or a null record for one without received bytes.
    static KeptRecord of(const TIdSysLogMessage &message);
};

/// One row of the details: a name, its value, and the rows it holds.
struct DetailsRow
{
    QString name;
    QString value;
    std::vector<DetailsRow> children;

    friend bool operator==(const DetailsRow &, const DetailsRow &) = default;
};

/// The message's fields for a reader, in sections: "Received", "Sender", "Transport", "Priority",
/// the window's parser's fields, the RFC 5424 header and structured data when it parses as
/// such, and "Size". Values are one line each: control characters are shown as the pane shows them.
std::vector<DetailsRow> DescribeMessage(const KeptRecord &record);

/// The whole text as UTF-8, ill-formed bytes as U+FFFD, on its own lines (LF); other control
/// characters, CR among them, are shown as the pane shows them.
QString MessageText(const KeptRecord &record);

/// The message as the headless receiver's JSON record, one line without its line break.
QByteArray MessageJson(const KeptRecord &record);

/// 16 bytes a line: the offset in hex, the bytes in hex, and the bytes as characters (printable
/// ASCII, else "."). Lines end in LF; no bytes give no lines.
QString HexDump(QByteArrayView bytes);

/// A syslog facility code's keyword ("kern", "local0"); empty outside 0..23.
QString FacilityName(int code);
/// A severity code's name ("Emergency" ... "Debug"); empty outside 0..7.
QString SeverityName(int code);

} // namespace Norvale
