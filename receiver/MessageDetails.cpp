/*
 * Builds what a details view shows of one received message. A KeptRecord copies the raw bytes and
 * receive facts out of a TIdSysLogMessage. DescribeMessage, MessageText, MessageJson and HexDump
 * turn that record back into rows, display text, JSON and a hex dump. DescribeMessage and
 * MessageJson parse the kept bytes again through Reread instead of keeping a parsed message, and
 * they return an empty result for a null record. Text meant for display is first decoded
 * losslessly from UTF-8 and then passed through AppendShownText.
 */
#include "receiver/MessageDetails.h"

#include "receiver/DisplayLine.h"
#include "receiver/HeadlessReceiver.h"
#include "syslog/Rfc5424.h"
#include "syslog/SyslogCodes.h"
#include "syslog/Utf8Text.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <string>
#include <string_view>

namespace Norvale {

namespace {

std::string_view view(const QByteArray &bytes)
{
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

/// The record as the listener had it when it handed the message on.
void Reread(const KeptRecord &record, TIdSysLogMessage &message)
{
    // The kept time stamp and received facts are set after parsing, so they take the place of
    // anything ReadFromBytes derived from the bytes.
    message.ReadFromBytes(record.bytes, record.peer);
    message.setTimeStamp(record.timeStamp);
    // The received view points into record.bytes, so the message must not outlive the record; both
    // callers keep the message local.
    message.setReceived({view(record.bytes), record.receivedMs, record.transport, record.peerPort});
}

QString shown(const QString &text)
{
    QString line;
    AppendShownText(line, text);
    return line;
}

QString shown(std::string_view utf8)
{
    // DecodeUtf8Lossless first turns invalid UTF-8 into valid text, so fromUtf8 gets well-formed
    // input.
    const std::string valid = DecodeUtf8Lossless(utf8);
    return shown(QString::fromUtf8(valid.data(), static_cast<qsizetype>(valid.size())));
}

/// A header field of a structured message: its text, or "-" for the nil value.
QString field(const std::optional<std::string> &value)
{
    // An absent optional is the RFC 5424 nil value.
    return value ? shown(std::string_view(*value)) : QStringLiteral("-");
}

QString TransportName(Transport transport)
{
    switch (transport) {
    case Transport::Udp:
        return QStringLiteral("UDP");
    case Transport::Tcp:
        return QStringLiteral("TCP");
    case Transport::Tls:
        return QStringLiteral("TLS");
    }
    // This is reached only for a value outside the three enumerators, and the row then shows
    // empty.
    return QString();
}

QString codeAndName(int code, const QString &name)
{
    // For example, code 4 with the name "auth" gives "4 (auth)", while an unknown code such as 30
    // gives "30" alone.
    return name.isEmpty() ? QString::number(code) : QStringLiteral("%1 (%2)").arg(code).arg(name);
}

DetailsRow structuredRows(const Rfc5424Message &message)
{
    // The count is formatted with the C locale, so it looks the same on every system. A single
    // element reads "1 element", and no elements reads "-".
    const QString count = message.structuredData.empty()
        ? QStringLiteral("-")
        : QLocale::c().toString(static_cast<qlonglong>(message.structuredData.size()))
            + (message.structuredData.size() == 1 ? QStringLiteral(" element") : QStringLiteral(" elements"));
    DetailsRow data{QStringLiteral("STRUCTURED-DATA"), count, {}};
    // Each element becomes a child row named by its id, with one grandchild row per parameter
    // mapping its name to its value.
    for (const Rfc5424Element &element : message.structuredData) {
        DetailsRow id{shown(std::string_view(element.id)), QString(), {}};
        for (const Rfc5424Param &param : element.params)
            id.children.push_back({shown(std::string_view(param.name)), shown(std::string_view(param.value)), {}});
        data.children.push_back(std::move(id));
    }
    return data;
}

} // namespace

KeptRecord KeptRecord::of(const TIdSysLogMessage &message)
{
    const auto &received = message.Received();
    // A message without received facts yields a default-constructed record.
    if (!received)
        return {};
    KeptRecord record;
    record.bytes = QByteArray(received->bytes.data(), static_cast<qsizetype>(received->bytes.size()));
    record.peer = message.Peer();
    record.receivedMs = received->receivedMs;
    record.timeStamp = message.TimeStamp();
    record.peerPort = received->peerPort;
    record.transport = received->transport;
    return record;
}

QString FacilityName(int code)
{
    static const char *const names[] = {"kern",   "user",   "mail",   "daemon", "auth",     "syslog",
                                        "lpr",    "news",   "uucp",   "cron",   "authpriv", "ftp",
                                        "ntp",    "audit",  "alert",  "clock",  "local0",   "local1",
                                        "local2", "local3", "local4", "local5", "local6",   "local7"};
    // Only codes 0..23 have names; any other code gives an empty string, which codeAndName then
    // leaves out.
    return code >= 0 && code < 24 ? QString::fromLatin1(names[code]) : QString();
}

QString SeverityName(int code)
{
    static const char *const names[] = {"Emergency", "Alert",  "Critical",      "Error",
                                        "Warning",   "Notice", "Informational", "Debug"};
    return code >= 0 && code < 8 ? QString::fromLatin1(names[code]) : QString();
}

std::vector<DetailsRow> DescribeMessage(const KeptRecord &record)
{
    std::vector<DetailsRow> rows;
    if (record.isNull())
        return rows;
    TIdSysLogMessage message;
    Reread(record, message);

    // receivedMs counts milliseconds since the epoch; it is read as UTC and then shown both in UTC
    // and in local time.
    const QDateTime received = QDateTime::fromMSecsSinceEpoch(record.receivedMs, Qt::UTC);
    // With its offset, which an ISO text of a local time leaves out.
    const QString local = received.toOffsetFromUtc(received.toLocalTime().offsetFromUtc()).toString(Qt::ISODateWithMs);
    rows.push_back(
        {QStringLiteral("Received"),
         local,
         {{QStringLiteral("UTC"), received.toString(Qt::ISODateWithMs), {}}, {QStringLiteral("Local"), local, {}}}});
    rows.push_back({QStringLiteral("Sender"),
                    QStringLiteral("%1 port %2").arg(record.peer).arg(record.peerPort),
                    {{QStringLiteral("Address"), record.peer, {}},
                     {QStringLiteral("Port"), QString::number(record.peerPort), {}}}});
    rows.push_back({QStringLiteral("Transport"), TransportName(record.transport), {}});

    // p starts at 1, past the first character, and ScanPriPart reports whether the raw message
    // carried a PRI. Without one, message.Pri() is a default value, and the row says so.
    int p = 1;
    TIdSyslogPRI sent = 0;
    const bool priSent = TIdSysLogMessage::ScanPriPart(message.RawMessage(), p, sent);
    const int facility = FacilityCode(message.Facility());
    const int severity = SeverityCode(message.Severity());
    rows.push_back(
        {QStringLiteral("Priority"),
         priSent ? QString::number(message.Pri()) : QStringLiteral("%1 (none sent: the default)").arg(message.Pri()),
         {{QStringLiteral("Facility"), codeAndName(facility, FacilityName(facility)), {}},
          {QStringLiteral("Severity"), codeAndName(severity, SeverityName(severity)), {}}}});

    const TIdSysLogMsgPart &msg = message.Msg();
    rows.push_back({QStringLiteral("Parsed"),
                    QString(),
                    {{QStringLiteral("Timestamp"), FormatLocalDateTime(message.TimeStamp()), {}},
                     {QStringLiteral("Host name"), shown(message.Hostname()), {}},
                     {QStringLiteral("Tag"), shown(msg.Process()), {}},
                     {QStringLiteral("PID"), msg.PIDAvailable() ? QString::number(msg.PID()) : QStringLiteral("-"), {}},
                     {QStringLiteral("Content"), shown(msg.Content()), {}}}});

    // The RFC 5424 rows appear only when the raw bytes parse as such a message. VERSION is written
    // as 1 rather than read from the parse.
    if (const std::optional<Rfc5424Message> structured = ParseRfc5424(view(record.bytes))) {
        DetailsRow header{QStringLiteral("RFC 5424"), QString(), {}};
        header.children = {
            {QStringLiteral("VERSION"), QStringLiteral("1"), {}},
            {QStringLiteral("TIMESTAMP"), field(structured->timestamp), {}},
            {QStringLiteral("HOSTNAME"), field(structured->hostname), {}},
            {QStringLiteral("APP-NAME"), field(structured->appName), {}},
            {QStringLiteral("PROCID"), field(structured->procId), {}},
            {QStringLiteral("MSGID"), field(structured->msgId), {}},
        };
        header.children.push_back(structuredRows(*structured));
        header.children.push_back({QStringLiteral("MSG"), field(structured->msg), {}});
        rows.push_back(std::move(header));
    }

    // A one-byte message reads "1 byte"; any other size, zero included, reads "N bytes".
    const QString size = QLocale::c().toString(static_cast<qlonglong>(record.bytes.size()));
    rows.push_back({QStringLiteral("Size"),
                    size + (record.bytes.size() == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes")),
                    {}});
    return rows;
}

QString MessageText(const KeptRecord &record)
{
    const std::string valid = DecodeUtf8Lossless(view(record.bytes));
    const QString text = QString::fromUtf8(valid.data(), static_cast<qsizetype>(valid.size()));
    // A control character would be a box or nothing at all on screen; the bytes tab has them as sent.
    QString shown;
    shown.reserve(text.size());
    bool first = true;
    // Each line goes through AppendShownText on its own and the '\n' is put back between lines, so
    // line breaks survive while other controls are made visible. For example, "a\nb" splits into
    // two lines.
    for (const QStringView line : QStringView(text).split(u'\n')) {
        if (!first)
            shown += u'\n';
        first = false;
        AppendShownText(shown, line.toString());
    }
    return shown;
}

QByteArray MessageJson(const KeptRecord &record)
{
    if (record.isNull())
        return {};
    TIdSysLogMessage message;
    Reread(record, message);
    std::string json;
    AppendJsonRecord(json, message);
    // AppendJsonRecord's trailing newline, when present, is dropped, so the result is one JSON
    // value without a line end.
    if (!json.empty() && json.back() == '\n')
        json.pop_back();
    return QByteArray(json.data(), static_cast<qsizetype>(json.size()));
}

QString HexDump(QByteArrayView bytes)
{
    static const char digits[] = "0123456789abcdef";
    constexpr qsizetype PerLine = 16;
    QString out;
    // The buffer reserves 80 characters per 16-byte line: about 9 for the offset, 49 for the hex
    // pairs and their gaps, and 21 for the ASCII column and its bars.
    out.reserve((bytes.size() + PerLine - 1) / PerLine * 80);
    for (qsizetype at = 0; at < bytes.size(); at += PerLine) {
        const qsizetype n = std::min(PerLine, bytes.size() - at);
        // The offset is written as 8 zero-padded hex digits followed by a space; for example, byte
        // 16 starts "00000010 ".
        out += QStringLiteral("%1 ").arg(at, 8, 16, QLatin1Char('0'));
        for (qsizetype i = 0; i < PerLine; ++i) {
            // The halves apart, as hex dumps usually set them.
            out += i == PerLine / 2 ? QLatin1String("  ") : QLatin1String(" ");
            if (i < n) {
                const auto byte = static_cast<unsigned char>(bytes[at + i]);
                out += QLatin1Char(digits[byte >> 4]);
                out += QLatin1Char(digits[byte & 15]);
            } else {
                // A short last line is padded with blanks, so its ASCII column lines up with the
                // full lines above it.
                out += QLatin1String("  ");
            }
        }
        out += QLatin1String("  |");
        for (qsizetype i = 0; i < n; ++i) {
            const auto byte = static_cast<unsigned char>(bytes[at + i]);
            // Only printable ASCII from 0x20 to 0x7E is shown as itself; every other byte is shown
            // as a dot.
            out += QLatin1Char(byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '.');
        }
        out += QLatin1String("|\n");
    }
    return out;
}

} // namespace Norvale
