#include "receiver/ModernMessage.h"

#include "syslog/Rfc5424.h"
#include "syslog/SyslogMessage.h"
#include "syslog/Utf8Text.h"

#include <QDateTime>

#include <cctype>
#include <optional>
#include <string_view>

namespace Norvale {

namespace {

QString utf8(std::string_view bytes)
{
    // Nearly every text is well-formed: then it needs no copy with its faults replaced first.
    if (IsValidUtf8(bytes))
        return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    const std::string valid = DecodeUtf8Lossless(bytes);
    return QString::fromUtf8(valid.data(), static_cast<qsizetype>(valid.size()));
}

std::string_view wholeBytes(const TIdSysLogMessage &message, std::string &storage)
{
    if (const auto &received = message.Received())
        return received->bytes;
    storage = message.RawMessage().toStdString();
    return storage;
}

/// Digits at text[at, at + count) as a number, or -1.
int digits(std::string_view text, std::size_t at, std::size_t count)
{
    if (at + count > text.size())
        return -1;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

/// Senders that frame by length or send datagrams often end the text in a line break of their own
/// (rsyslog's RFC 5424 template does): that is framing, which the pane would show as "#012".
void dropLineEnd(QString &text)
{
    if (text.endsWith(u'\n'))
        text.chop(text.endsWith(QStringLiteral("\r\n")) ? 2 : 1);
}

} // namespace

std::optional<TDateTime> LocalTimeOfRfc5424(const std::string &timestamp)
{
    // FULL-DATE "T" HH:MM:SS [.FRAC] ("Z" / ("+" / "-") HH:MM)
    const std::string_view t = timestamp;
    const int year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
    const int hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || t.size() < 20 || t[4] != '-'
        || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
        return std::nullopt;
    std::size_t at = 19;
    int ms = 0;
    if (t[at] == '.') {
        std::size_t end = at + 1;
        while (end < t.size() && std::isdigit(static_cast<unsigned char>(t[end])))
            ++end;
        if (end == at + 1)
            return std::nullopt;
        // Milliseconds, rounded down as the pane shows whole seconds anyway.
        for (std::size_t i = at + 1; i < at + 4; ++i)
            ms = ms * 10 + (i < end ? t[i] - '0' : 0);
        at = end;
    }
    int offsetSeconds = 0;
    if (at < t.size() && t[at] == 'Z' && at + 1 == t.size()) {
        offsetSeconds = 0;
    } else if (at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && t[at + 3] == ':') {
        const int oh = digits(t, at + 1, 2), om = digits(t, at + 4, 2);
        if (oh < 0 || om < 0)
            return std::nullopt;
        offsetSeconds = (oh * 60 + om) * 60 * (t[at] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const QDate date(year, month, day);
    const QTime time(hour, minute, second, ms);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    const QDateTime sent(date, time, Qt::OffsetFromUTC, offsetSeconds);
    if (!sent.isValid())
        return std::nullopt;
    return TDateTime::fromQDateTime(sent);
}

ModernMessage ReadModernMessage(const TIdSysLogMessage &message)
{
    std::string storage;
    const std::string_view bytes = wholeBytes(message, storage);
    ModernMessage m;
    const QString whole = utf8(bytes);
    // A line end of its own is kept: a second one would leave an empty line in the file.
    m.fileText = whole.endsWith(u'\n') ? whole : whole + u'\n';

    const std::optional<Rfc5424Message> structured = ParseRfc5424(bytes);
    if (!structured) {
        m.timestamp = message.TimeStamp();
        m.host = message.Hostname();
        m.text = whole;
        dropLineEnd(m.text);
        return m;
    }
    std::optional<TDateTime> sent;
    if (structured->timestamp)
        sent = LocalTimeOfRfc5424(*structured->timestamp);
    if (sent) {
        m.timestamp = *sent;
    } else if (const auto &received = message.Received()) {
        m.timestamp = TDateTime::fromQDateTime(QDateTime::fromMSecsSinceEpoch(received->receivedMs, Qt::UTC));
    } else {
        m.timestamp = message.TimeStamp();
    }
    m.host = structured->hostname ? utf8(*structured->hostname) : message.Peer();
    QString head;
    if (structured->appName)
        head = utf8(*structured->appName);
    if (structured->procId)
        head += u'[' + utf8(*structured->procId) + u']';
    const QString msg = structured->msg ? utf8(*structured->msg) : QString();
    m.text = head.isEmpty() ? msg : (structured->msg ? head + QStringLiteral(": ") + msg : head);
    dropLineEnd(m.text);
    return m;
}

QString ModernHost(const TIdSysLogMessage &message)
{
    std::string storage;
    const std::optional<Rfc5424Message> structured = ParseRfc5424(wholeBytes(message, storage));
    if (!structured)
        return message.Hostname();
    return structured->hostname ? utf8(*structured->hostname) : message.Peer();
}

} // namespace Norvale
