/*
 * Tests how ReadModernMessage turns a parsed syslog record and the bytes it was received as into a
 * host, a display text, a file text and a timestamp. Each case first parses the bytes with
 * ReadFromBytes, then attaches the same bytes, the receive time and the transport with
 * setReceived, and only then reads the modern message. ModernHost is checked to agree with the
 * host that ReadModernMessage gives. LocalTimeOfRfc5424 is checked on its own, with well-formed
 * and ill-formed RFC 5424 times.
 */
#include "receiver/ModernMessage.h"

#include "receiver/DisplayLine.h"
#include "syslog/SyslogMessage.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <string>

using Norvale::ModernMessage;
using Norvale::ReadModernMessage;

namespace {

// One case: the received bytes, the expected host, display text and file text, and whether the
// timestamp comes from the message rather than the record.
struct ModernRow
{
    const char *what;
    std::string bytes;
    const char16_t *host; // null: the record's own
    const char16_t *text;
    const char16_t *fileText;
    bool ownTime; // the message's own time, not the record's
};

constexpr std::int64_t ReceivedMs = 1797174245123; // 2026-12-13T15:04:05.123Z

} // namespace

// The whole text as UTF-8, and for an RFC 5424 message its own host and "APP-NAME[PROCID]: MSG".
TEST(ModernMessage, ReadsTheWholeTextAndTheStructuredFields)
{
    // The 1500 'x' characters run well past the record's cut, and "END" at the tail would be
    // missing if the text were cut.
    const std::string longText = "<13>Dec 13 15:04:05 gw1 app: " + std::string(1500, 'x') + "END";
    const ModernRow rows[] = {
        {"a classic message in UTF-8",
         "<13>Dec 13 15:04:05 gw1 app: Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x9C\x93",
         nullptr, u"<13>Dec 13 15:04:05 gw1 app: Gr\u00FC\u00DFe \u2713",
         u"<13>Dec 13 15:04:05 gw1 app: Gr\u00FC\u00DFe \u2713\n", false},
        {"ill-formed bytes", "<13>bad \xFF\xC3 end", nullptr, u"<13>bad \uFFFD\uFFFD end",
         u"<13>bad \uFFFD\uFFFD end\n", false},
        {"a line end of its own", "<13>ends\n", nullptr, u"<13>ends", u"<13>ends\n", false},
        {"a CR LF of its own, and one before it", "<13>ends\n\r\n", nullptr, u"<13>ends\n", u"<13>ends\n\r\n", false},
        {"RFC 5424 as rsyslog frames it, with a line end",
         "<134>1 2026-12-14T16:43:31.5+01:00 edgebox myapp - - -  hi\n", u"edgebox", u"myapp:  hi",
         u"<134>1 2026-12-14T16:43:31.5+01:00 edgebox myapp - - -  hi\n", true},
        {"RFC 5424 with everything",
         "<165>1 2003-10-11T22:14:15.003Z host.example.com myapp 8710 ID47 [id@1 a=\"1\"] \xEF\xBB\xBFK\xC3\xB6ln",
         u"host.example.com", u"myapp[8710]: K\u00F6ln",
         u"<165>1 2003-10-11T22:14:15.003Z host.example.com myapp 8710 ID47 [id@1 a=\"1\"] \uFEFFK\u00F6ln\n", true},
        {"RFC 5424 with nil fields", "<34>1 - - - - - - hi", u"192.0.2.7", u"hi", u"<34>1 - - - - - - hi\n", true},
        {"RFC 5424 with an application and no message", "<34>1 - vm app - - -", u"vm", u"app",
         u"<34>1 - vm app - - -\n", true},
    };
    for (const ModernRow &row : rows) {
        SCOPED_TRACE(row.what);
        TIdSysLogMessage message;
        message.ReadFromBytes(row.bytes.data(), row.bytes.size(), QStringLiteral("192.0.2.7"));
        // The received bytes given here are what the full text is read from, so a case's
        // expectations hold only after both calls.
        message.setReceived({row.bytes, ReceivedMs, Norvale::Transport::Tcp});
        const ModernMessage m = ReadModernMessage(message);
        // A null host in the row means the host parsed into the record, as Hostname() returns it.
        EXPECT_EQ(m.host, row.host ? QString::fromUtf16(row.host) : message.Hostname());
        EXPECT_EQ(m.text, QString::fromUtf16(row.text));
        EXPECT_EQ(m.fileText, QString::fromUtf16(row.fileText));
        EXPECT_EQ(Norvale::ModernHost(message), m.host);
        // Classic rows keep the record's timestamp; the RFC 5424 rows take the sender's, which the
        // next test covers.
        if (!row.ownTime) {
            EXPECT_EQ(m.timestamp, message.TimeStamp());
        }
    }

    // Not cut at 1,024 bytes as the record's raw text is.
    TIdSysLogMessage message;
    message.ReadFromBytes(longText.data(), longText.size(), QStringLiteral("192.0.2.7"));
    message.setReceived({longText, ReceivedMs, Norvale::Transport::Udp});
    EXPECT_EQ(ReadModernMessage(message).text, QString::fromStdString(longText));
}

// An RFC 5424 time is the sender's, shown in local time; "-" stands for the time it was received.
TEST(ModernMessage, StructuredTimeIsTheSendersInLocalTime)
{
    const std::string bytes = "<34>1 2026-12-13T17:04:05.250+02:00 h app - - - x";
    TIdSysLogMessage message;
    message.ReadFromBytes(bytes.data(), bytes.size(), QStringLiteral("192.0.2.7"));
    message.setReceived({bytes, ReceivedMs, Norvale::Transport::Udp});
    // 17:04:05.250 at +02:00 is 15:04:05.250 UTC, so both sides stand for the same instant.
    const QDateTime utc(QDate(2026, 12, 13), QTime(15, 4, 5, 250), Qt::UTC);
    EXPECT_EQ(ReadModernMessage(message).timestamp, TDateTime::fromQDateTime(utc));

    const std::string nil = "<34>1 - h app - - - x";
    // The same record object is parsed and given its received bytes again, so nothing from the
    // first message may carry over.
    message.ReadFromBytes(nil.data(), nil.size(), QStringLiteral("192.0.2.7"));
    message.setReceived({nil, ReceivedMs, Norvale::Transport::Udp});
    EXPECT_EQ(ReadModernMessage(message).timestamp,
              TDateTime::fromQDateTime(QDateTime::fromMSecsSinceEpoch(ReceivedMs, Qt::UTC)));

    struct TimeRow
    {
        const char *text;
        bool valid;
    };
    // The rejected forms are, in order: no zone, a blank instead of 'T', month 13, a dot with no
    // fraction digits, a one-digit zone hour, and the empty string.
    const TimeRow times[] = {
        {"2003-10-11T22:14:15Z", true},      {"2003-10-11T22:14:15.000003-07:00", true},
        {"2003-10-11T22:14:15", false},      {"2003-10-11 22:14:15Z", false},
        {"2003-13-11T22:14:15Z", false},     {"2003-10-11T22:14:15.Z", false},
        {"2003-10-11T22:14:15+7:00", false}, {"", false},
    };
    for (const TimeRow &row : times)
        EXPECT_EQ(Norvale::LocalTimeOfRfc5424(row.text).has_value(), row.valid) << row.text;
}
