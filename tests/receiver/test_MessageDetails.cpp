#include "receiver/MessageDetails.h"

#include "receiver/HeadlessReceiver.h"
#include "syslog/DateTime.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <string>

using Norvale::DetailsRow;
using Norvale::KeptRecord;

namespace {

constexpr std::int64_t ReceivedMs = 1797174245123; // 2026-12-13T15:04:05.123Z

/// The record as a listener hands it to the pane, and the headless JSON record of that moment.
struct Received
{
    KeptRecord record;
    std::string json;
};

Received Receive(const std::string &bytes, Norvale::Transport transport, std::uint16_t port)
{
    TIdSysLogMessage message;
    message.ReadFromBytes(bytes.data(), bytes.size(), QStringLiteral("192.0.2.7"));
    message.setReceived({bytes, ReceivedMs, transport, port});
    Received received{KeptRecord::of(message), {}};
    Norvale::AppendJsonRecord(received.json, message);
    received.json.pop_back(); // the line break
    return received;
}

const DetailsRow *Find(const std::vector<DetailsRow> &rows, const QString &name)
{
    for (const DetailsRow &row : rows) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

/// The value at a path of names, e.g. {"Priority", "Facility"}; "(missing)" where there is none.
QString ValueAt(const std::vector<DetailsRow> &rows, std::initializer_list<const char *> path)
{
    const std::vector<DetailsRow> *level = &rows;
    const DetailsRow *row = nullptr;
    for (const char *name : path) {
        row = Find(*level, QString::fromUtf8(name));
        if (!row)
            return QStringLiteral("(missing)");
        level = &row->children;
    }
    return row->value;
}

} // namespace

// Every field of a structured message, its structured data as a tree, control characters shown.
TEST(MessageDetails, DescribesAStructuredMessageFieldByField)
{
    const Received r = Receive("<165>1 2026-12-13T17:04:05.250+02:00 vm myapp 8710 ID47 "
                               "[exampleSDID@32473 iut=\"3\" eventSource=\"App\\\"lic\"][origin ip=\"192.0.2.1\"] "
                               "\xEF\xBB\xBFGr\xC3\xBC\xC3\x9F"
                               "e\nline two",
                               Norvale::Transport::Tcp, 40123);
    const std::vector<DetailsRow> rows = Norvale::DescribeMessage(r.record);

    EXPECT_EQ(ValueAt(rows, {"Received", "UTC"}), QStringLiteral("2026-12-13T15:04:05.123Z"));
    // The same moment in local time, with its offset.
    const QString local = ValueAt(rows, {"Received", "Local"});
    EXPECT_EQ(QDateTime::fromString(local, Qt::ISODateWithMs).toMSecsSinceEpoch(), ReceivedMs) << local.toStdString();
    EXPECT_TRUE(local.endsWith(u'Z') || local.at(local.size() - 6) == u'+' || local.at(local.size() - 6) == u'-')
        << local.toStdString();
    EXPECT_EQ(ValueAt(rows, {"Sender"}), QStringLiteral("192.0.2.7 port 40123"));
    EXPECT_EQ(ValueAt(rows, {"Sender", "Port"}), QStringLiteral("40123"));
    EXPECT_EQ(ValueAt(rows, {"Transport"}), QStringLiteral("TCP"));
    EXPECT_EQ(ValueAt(rows, {"Priority"}), QStringLiteral("165"));
    EXPECT_EQ(ValueAt(rows, {"Priority", "Facility"}), QStringLiteral("20 (local4)"));
    EXPECT_EQ(ValueAt(rows, {"Priority", "Severity"}), QStringLiteral("5 (Notice)"));
    EXPECT_EQ(ValueAt(rows, {"RFC 5424", "TIMESTAMP"}), QStringLiteral("2026-12-13T17:04:05.250+02:00"));
    EXPECT_EQ(ValueAt(rows, {"RFC 5424", "HOSTNAME"}), QStringLiteral("vm"));
    EXPECT_EQ(ValueAt(rows, {"RFC 5424", "APP-NAME"}), QStringLiteral("myapp"));
    EXPECT_EQ(ValueAt(rows, {"RFC 5424", "PROCID"}), QStringLiteral("8710"));
    EXPECT_EQ(ValueAt(rows, {"RFC 5424", "MSGID"}), QStringLiteral("ID47"));
    EXPECT_EQ(ValueAt(rows, {"RFC 5424", "STRUCTURED-DATA"}), QStringLiteral("2 elements"));
    EXPECT_EQ(ValueAt(rows, {"RFC 5424", "STRUCTURED-DATA", "exampleSDID@32473", "eventSource"}),
              QStringLiteral("App\"lic"));
    EXPECT_EQ(ValueAt(rows, {"RFC 5424", "STRUCTURED-DATA", "origin", "ip"}), QStringLiteral("192.0.2.1"));
    // One line each: the line break as the pane shows it.
    EXPECT_EQ(ValueAt(rows, {"RFC 5424", "MSG"}), QString::fromUtf16(u"Gr\u00FC\u00DFe#012line two"));
    EXPECT_EQ(Norvale::MessageText(r.record).right(15), QStringView(u"\uFEFFGr\u00FC\u00DFe\nline two").toString());
    // The window's own parser reads the version digit as part of a header it does not know.
    EXPECT_EQ(ValueAt(rows, {"Parsed", "Host name"}), QStringLiteral("192.0.2.7"));
    EXPECT_EQ(ValueAt(rows, {"Size"}), QString::number(r.record.bytes.size()) + QStringLiteral(" bytes"));
}

// A classic message: the parser's fields, no structured part, and a priority that was not sent.
TEST(MessageDetails, DescribesClassicMessagesAndSaysWhatWasNotSent)
{
    const Received classic = Receive("<13>Dec 13 15:04:05 gw1 sshd[42]: Accepted key", Norvale::Transport::Udp, 514);
    const std::vector<DetailsRow> rows = Norvale::DescribeMessage(classic.record);
    EXPECT_EQ(ValueAt(rows, {"Transport"}), QStringLiteral("UDP"));
    EXPECT_EQ(ValueAt(rows, {"Parsed", "Host name"}), QStringLiteral("gw1"));
    EXPECT_EQ(ValueAt(rows, {"Parsed", "Tag"}), QStringLiteral("sshd"));
    EXPECT_EQ(ValueAt(rows, {"Parsed", "PID"}), QStringLiteral("42"));
    EXPECT_EQ(ValueAt(rows, {"Parsed", "Content"}), QStringLiteral("Accepted key"));
    EXPECT_EQ(Find(rows, QStringLiteral("RFC 5424")), nullptr);

    const Received bare = Receive("no priority", Norvale::Transport::Tls, 514);
    const std::vector<DetailsRow> bareRows = Norvale::DescribeMessage(bare.record);
    EXPECT_EQ(ValueAt(bareRows, {"Transport"}), QStringLiteral("TLS"));
    EXPECT_NE(Norvale::MessageJson(bare.record).indexOf("\"transport\":\"tls\""), -1);
    EXPECT_EQ(ValueAt(bareRows, {"Priority"}), QStringLiteral("13 (none sent: the default)"));
    EXPECT_EQ(ValueAt(bareRows, {"Parsed", "PID"}), QStringLiteral("-"));
    EXPECT_EQ(ValueAt(bareRows, {"Size"}), QStringLiteral("11 bytes"));

    // The text on its lines, every other control character shown as in the pane.
    const Received controls = Receive(std::string("<13>a\0b\r\nc\x1b[31m\td\n", 18), Norvale::Transport::Udp, 514);
    EXPECT_EQ(Norvale::MessageText(controls.record), QStringLiteral("<13>a#000b#015\nc#033[31m\td\n"));

    EXPECT_TRUE(Norvale::DescribeMessage(KeptRecord()).empty());
    EXPECT_TRUE(Norvale::MessageJson(KeptRecord()).isEmpty());
}

// The JSON is the headless record of the moment the message came, also for the parts that took
// the clock then (a header without a time) and once the clock has moved on.
TEST(MessageDetails, JsonIsTheHeadlessRecordOfTheMomentItCame)
{
    const std::string rows[] = {
        "<13>no header time: the clock gives it",
        "<13>Dec 13 15:04:05 gw1 app: the year is the clock's",
        "<34>1 - - - - - [a b=\"\\]\"] ill-formed \xFF\xC3 and \"quoted\" \\ and a tab\t",
        std::string("<13>a NUL \0 inside", 18),
    };
    Norvale::Clock::setNowForTesting([] { return QDateTime(QDate(2025, 12, 31), QTime(23, 59, 58, 500)); });
    std::vector<Received> received;
    for (const std::string &bytes : rows)
        received.push_back(Receive(bytes, Norvale::Transport::Udp, 6000));
    Norvale::Clock::setNowForTesting([] { return QDateTime(QDate(2026, 1, 1), QTime(0, 0, 7)); });
    for (const Received &r : received) {
        SCOPED_TRACE(r.json);
        EXPECT_EQ(Norvale::MessageJson(r.record).toStdString(), r.json);
    }
    Norvale::Clock::setNowForTesting({});
}

TEST(MessageDetails, HexDumpShowsOffsetsBytesAndCharacters)
{
    EXPECT_EQ(Norvale::HexDump(QByteArrayView()), QString());
    const QByteArray bytes("<13>Gr\xC3\xBC\x00\x7f tab\tend!", 19);
    EXPECT_EQ(Norvale::HexDump(bytes),
              QStringLiteral("00000000  3c 31 33 3e 47 72 c3 bc  00 7f 20 74 61 62 09 65  |<13>Gr.... tab.e|\n"
                             "00000010  6e 64 21                                          |nd!|\n"));
}
