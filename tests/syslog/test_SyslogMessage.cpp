/*
 * Exercises TIdSysLogMessage, which turns one received datagram into a syslog record of PRI,
 * timestamp, hostname and MSG part, and the MSG part type TIdSysLogMsgPart, which splits its text
 * into tag, PID and content. ReadFromBytes decodes at most 1024 bytes, keeping ASCII and turning
 * every higher byte into U+FFFD, then scans the PRI, a BSD-style timestamp and a hostname. A part
 * that does not parse leaves its default (PRI 13, the clock's current time, the peer as hostname),
 * and the text from there on becomes the MSG part. Timestamps carry no year, so it comes from
 * Norvale::Clock, which FixedClock pins. Further tests cover the scanning helpers, setters that
 * derive PRI and throw EInvalidSyslogMessage, and reading again into one record.
 */
#include "syslog/SyslogMessage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>

namespace {

// Peer used by most tests; a record whose header gives no usable hostname reports this one
// instead.
const QString Peer = QStringLiteral("192.0.2.7");

/// Pins Norvale::Clock to a given local time for the life of the object.
class FixedClock
{
public:
    explicit FixedClock(QDateTime now) { set(std::move(now)); }
    // Clears the override with an empty function when the object goes away, so a pinned time does
    // not outlive its test.
    ~FixedClock() { Norvale::Clock::setNowForTesting({}); }
    // Not copyable, so two objects can never both clear the one shared override.
    FixedClock(const FixedClock &) = delete;
    FixedClock &operator=(const FixedClock &) = delete;

    // Re-pins the time in the middle of a test; the lambda holds its own copy of now.
    void set(QDateTime now)
    {
        Norvale::Clock::setNowForTesting([now] { return now; });
    }
};

// The arguments go straight to QDate and QTime, so months and days count from 1.
QDateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms));
}

// Each call builds a new record, so nothing carries over from an earlier datagram.
std::unique_ptr<TIdSysLogMessage> parse(const QByteArray &datagram, const QString &peer = Peer)
{
    auto m = std::make_unique<TIdSysLogMessage>();
    m->ReadFromBytes(datagram, peer);
    return m;
}

// Latin-1 turns each char into one code unit, matching how the expected ASCII texts are written.
QString qs(const char *s)
{
    return QString::fromLatin1(s);
}

// The receiving computer's clock in these tests: a common year, with milliseconds.
const QDateTime Now = at(2026, 5, 17, 14, 3, 7, 250);

// Every test in the fixture sees the clock pinned to Now, so a missing or failed timestamp reads
// as Now to the millisecond.
class SyslogMessageTest : public ::testing::Test
{
protected:
    FixedClock m_clock{Now};
};

} // namespace

// ---------------------------------------------------------------------------------------------
// A whole datagram through ReadFromBytes, field by field.

namespace {

// Expected header time; it has no year field because the year always comes from the pinned clock.
struct Stamp
{
    int month = 0; // 0: the time of parsing
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Expected fields after ReadFromBytes; a pid of -1 also means PIDAvailable must be false.
struct ParseRow
{
    const char *name;
    const char *datagram;
    int pri;
    Stamp stamp;
    const char *hostname; // nullptr: the peer
    const char *process;
    int pid;
    const char *content;
};

// Prints the datagram in quotes so a failing row shows its input.
void PrintTo(const ParseRow &row, std::ostream *os)
{
    *os << '"' << row.datagram << '"';
}

// PRI must be 1 to 4 digits in angle brackets with a value of at most 191; otherwise PRI stays 13
// and the whole text goes to the MSG part, while a missing "<" only skips the PRI. The timestamp
// is fixed-width "Mmm dd hh:mm:ss " with its trailing space; when it fails, its text starts the
// MSG part. After a valid timestamp, the next space-ended word is the hostname unless it holds a
// ":", in which case it starts the MSG part and the peer becomes the hostname.
const ParseRow ParseRows[] = {
    // Typical datagrams.
    {"FullHeader",
     "<34>Oct  3 09:05:07 gw1 sshd[812]: Accepted password",
     34,
     {10, 3, 9, 5, 7},
     "gw1",
     "sshd",
     812,
     "Accepted password"},
    {"NoHostname",
     "<13>Oct  3 09:05:07 sshd[812]: Accepted password",
     13,
     {10, 3, 9, 5, 7},
     nullptr,
     "sshd",
     812,
     "Accepted password"},
    {"NoTimestamp", "<165>link down", 165, {}, nullptr, "link", -1, "down"},
    {"NoPri", "Oct  3 09:05:07 gw1 cron: done", 13, {10, 3, 9, 5, 7}, "gw1", "cron", -1, "done"},
    {"PriTooLarge", "<999>Oct  3 09:05:07 gw1 x", 13, {}, nullptr, "", -1, "<999>Oct  3 09:05:07 gw1 x"},
    {"Empty", "", 13, {}, nullptr, "", -1, ""},

    // PRI part.
    {"PriZero", "<0>Oct  3 09:05:07 h x", 0, {10, 3, 9, 5, 7}, "h", "x", -1, ""},
    {"PriMax", "<191>Oct  3 09:05:07 h x", 191, {10, 3, 9, 5, 7}, "h", "x", -1, ""},
    {"PriLeadingZeros", "<0013>Oct  3 09:05:07 h x", 13, {10, 3, 9, 5, 7}, "h", "x", -1, ""},
    {"PriFourDigitsSmall", "<0191>Oct  3 09:05:07 h x", 191, {10, 3, 9, 5, 7}, "h", "x", -1, ""},
    {"PriEmpty", "<>Oct  3 09:05:07 gw1 x", 13, {}, nullptr, "", -1, "<>Oct  3 09:05:07 gw1 x"},
    {"Pri192", "<192>Oct  3 09:05:07 gw1 x", 13, {}, nullptr, "", -1, "<192>Oct  3 09:05:07 gw1 x"},
    {"Pri300", "<300>Oct  3 09:05:07 gw1 x", 13, {}, nullptr, "", -1, "<300>Oct  3 09:05:07 gw1 x"},
    {"PriFiveDigits", "<12345>Oct  3 09:05:07 gw1 x", 13, {}, nullptr, "", -1, "<12345>Oct  3 09:05:07 gw1 x"},
    {"PriNotDigit", "<1a>Oct  3 09:05:07 gw1 x", 13, {}, nullptr, "", -1, "<1a>Oct  3 09:05:07 gw1 x"},
    {"PriNoOpen", "13>Oct  3 09:05:07 gw1 x", 13, {}, nullptr, "13", -1, ">Oct  3 09:05:07 gw1 x"},
    {"PriUnclosedAtEnd", "<12", 13, {}, nullptr, "", -1, "<12"},
    {"PriOnly", "<7>", 7, {}, nullptr, "", -1, ""},
    {"PriNegative", "<-1>x", 13, {}, nullptr, "", -1, "<-1>x"},

    // Timestamp.
    {"OneDigitDayWithoutSpace", "<13>Oct 3 09:05:07 gw1 x", 13, {}, nullptr, "Oct", -1, "3 09:05:07 gw1 x"},
    {"HourTooLarge", "<13>Oct  3 25:05:07 gw1 x", 13, {}, nullptr, "Oct", -1, " 3 25:05:07 gw1 x"},
    {"DayTooLarge", "<13>Oct 32 09:05:07 gw1 x", 13, {}, nullptr, "Oct", -1, "32 09:05:07 gw1 x"},
    {"DayZero", "<13>Oct 00 09:05:07 gw1 x", 13, {}, nullptr, "Oct", -1, "00 09:05:07 gw1 x"},
    {"UnknownMonth", "<13>Xyz  3 09:05:07 gw1 x", 13, {}, nullptr, "Xyz", -1, " 3 09:05:07 gw1 x"},
    {"NoSuchDate", "<13>Feb 30 09:05:07 gw1 x", 13, {}, nullptr, "Feb", -1, "30 09:05:07 gw1 x"},
    {"MinuteTooLarge", "<13>Oct  3 09:60:07 gw1 x", 13, {}, nullptr, "Oct", -1, " 3 09:60:07 gw1 x"},
    {"SecondTooLarge", "<13>Oct  3 09:05:60 gw1 x", 13, {}, nullptr, "Oct", -1, " 3 09:05:60 gw1 x"},
    {"NegativeMinute", "<13>Oct  3 09:-1:07 gw1 x", 13, {}, nullptr, "Oct", -1, " 3 09:-1:07 gw1 x"},
    {"NoSpaceAfterTime", "<13>Oct  3 09:05:07gw1 x", 13, {}, nullptr, "Oct", -1, " 3 09:05:07gw1 x"},
    {"TimestampTooShort", "<13>Oct  3 09:05:07", 13, {}, nullptr, "Oct", -1, " 3 09:05:07"},
    {"LowerCaseMonth", "<13>oct  3 09:05:07 gw1 x", 13, {10, 3, 9, 5, 7}, "gw1", "x", -1, ""},
    {"GermanMonth", "<13>OKT  3 09:05:07 gw1 x", 13, {10, 3, 9, 5, 7}, "gw1", "x", -1, ""},
    {"AvgIsSeptember", "<13>Avg  3 09:05:07 gw1 x", 13, {9, 3, 9, 5, 7}, "gw1", "x", -1, ""},
    {"SeparatorsUnchecked", "<13>Oct  3 09-05-07 gw1 x", 13, {10, 3, 9, 5, 7}, "gw1", "x", -1, ""},
    {"TwoDigitDay", "<13>Dec 31 23:59:59 gw1 x", 13, {12, 31, 23, 59, 59}, "gw1", "x", -1, ""},
    {"NonNumericTimeReadsZero", "<13>Oct  3 ab:cd:ef gw1 x", 13, {10, 3, 0, 0, 0}, "gw1", "x", -1, ""},
    {"BlankTimeFieldsReadZero", "<13>Oct  3   :  :   gw1 x", 13, {10, 3, 0, 0, 0}, "gw1", "x", -1, ""},
    {"TabAroundDayIsStripped", "<13>Oct \t3 09:05:07 gw1 x", 13, {10, 3, 9, 5, 7}, "gw1", "x", -1, ""},
    {"SignedDay", "<13>Oct +3 09:05:07 gw1 x", 13, {10, 3, 9, 5, 7}, "gw1", "x", -1, ""},
    {"BlankDayFails", "<13>Oct    09:05:07 gw1 x", 13, {}, nullptr, "Oct", -1, "   09:05:07 gw1 x"},

    // Hostname candidate.
    {"NothingAfterHostname", "<13>Oct  3 09:05:07 gw1", 13, {10, 3, 9, 5, 7}, "gw1", "", -1, ""},
    {"TwoSpacesEmptyHostname", "<13>Oct  3 09:05:07  x", 13, {10, 3, 9, 5, 7}, "", "x", -1, ""},
    {"NothingAfterTimestamp", "<13>Oct  3 09:05:07 ", 13, {10, 3, 9, 5, 7}, "", "", -1, ""},
    {"AddressWithPort", "<13>Oct  3 09:05:07 10.0.0.1:514 x", 13, {10, 3, 9, 5, 7}, nullptr, "10", -1, ".0.0.1:514 x"},
    {"Ipv6Hostname", "<13>Oct  3 09:05:07 fe80::1 x", 13, {10, 3, 9, 5, 7}, nullptr, "fe80", -1, ":1 x"},
    {"TagWithoutColonIsHostname", "<13>Oct  3 09:05:07 sshd[1] x", 13, {10, 3, 9, 5, 7}, "sshd[1]", "x", -1, ""},
    {"HostnameKeepsOtherCharacters",
     "<13>Oct  3 09:05:07 gw-1.example.org y",
     13,
     {10, 3, 9, 5, 7},
     "gw-1.example.org",
     "y",
     -1,
     ""},

    // Real-world lines.
    {"Mark", "<46>Oct  3 09:05:07 gw1 -- MARK --", 46, {10, 3, 9, 5, 7}, "gw1", "", -1, "-- MARK --"},
    {"NoTagContent", "<30>Oct  3 09:05:07 gw1 [kernel] up", 30, {10, 3, 9, 5, 7}, "gw1", "", -1, "up"},
};

// Inherits the pinned clock from SyslogMessageTest and takes its rows from ParseRows.
class ParseTable : public SyslogMessageTest, public ::testing::WithParamInterface<ParseRow>
{ };

} // namespace

TEST_P(ParseTable, GivesEveryField)
{
    const ParseRow &row = GetParam();
    const auto m = parse(QByteArray(row.datagram));

    // RawMessage keeps the whole decoded datagram, header included.
    EXPECT_EQ(m->RawMessage(), qs(row.datagram));
    EXPECT_EQ(m->Peer(), Peer);
    EXPECT_EQ(m->Pri(), row.pri);
    // Facility is PRI / 8 and severity PRI % 8, so 34 gives facility 4 and severity 2.
    EXPECT_EQ(m->Facility(), FacilityFromCode(std::uint16_t(row.pri / 8)));
    EXPECT_EQ(m->Severity(), SeverityFromCode(std::uint16_t(row.pri % 8)));
    // Month 0 marks a row whose timestamp did not parse, so the record holds the clock's time with
    // its milliseconds.
    if (row.stamp.month == 0) {
        EXPECT_EQ(m->TimeStamp().toQDateTime(), Now);
    } else {
        // Parsed stamps have no milliseconds and take the pinned clock's year.
        EXPECT_EQ(m->TimeStamp().toQDateTime(),
                  at(2026, row.stamp.month, row.stamp.day, row.stamp.hour, row.stamp.minute, row.stamp.second));
    }
    // A null hostname in the row means it falls back to the peer.
    EXPECT_EQ(m->Hostname(), row.hostname ? qs(row.hostname) : Peer);
    EXPECT_EQ(m->Msg().Process(), qs(row.process));
    EXPECT_EQ(m->Msg().PID(), row.pid);
    EXPECT_EQ(m->Msg().PIDAvailable(), row.pid != -1);
    EXPECT_EQ(m->Msg().Content(), qs(row.content));
}

INSTANTIATE_TEST_SUITE_P(Datagrams, ParseTable, ::testing::ValuesIn(ParseRows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Decoding the bytes of a datagram.

TEST_F(SyslogMessageTest, OnlyTheFirst1024BytesAreParsed)
{
    // The header "<34>Oct  3 09:05:07 gw1 app: " is 29 bytes, so cutting at 1024 leaves 995 bytes
    // of content.
    QByteArray datagram("<34>Oct  3 09:05:07 gw1 app: ");
    datagram.append(QByteArray(2000 - datagram.size(), 'a'));
    // A high byte past the cut must not show up anywhere, because decoding stops at byte 1024.
    datagram[1500] = char(0xFF);
    const auto m = parse(datagram);

    ASSERT_EQ(m->RawMessage().size(), 1024);
    EXPECT_EQ(m->RawMessage(), QString::fromLatin1(datagram.left(1024)));
    EXPECT_EQ(m->Msg().Content().size(), 1024 - 29);
    EXPECT_EQ(m->Msg().Content().back(), QChar(u'a'));
}

TEST_F(SyslogMessageTest, DatagramOfExactly1024BytesIsKeptWhole)
{
    // With no space or colon, the tag takes its 32-character maximum and the rest becomes content
    // with nothing skipped.
    const QByteArray datagram(1024, 'z');
    const auto m = parse(datagram);
    EXPECT_EQ(m->RawMessage().size(), 1024);
    // Thirty-two letters make the tag; the 33rd begins the content.
    EXPECT_EQ(m->Msg().Process(), QString(32, u'z'));
    EXPECT_EQ(m->Msg().Content(), QString(1024 - 32, u'z'));
}

TEST_F(SyslogMessageTest, EveryByteValueDecodesToOneCodeUnit)
{
    QByteArray datagram;
    // All 256 byte values, NUL included, in one datagram.
    for (int b = 0; b < 256; ++b)
        datagram.append(char(b));
    const auto m = parse(datagram);

    ASSERT_EQ(m->RawMessage().size(), 256);
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(m->RawMessage()[b].unicode(), b < 128 ? char16_t(b) : char16_t(0xFFFD)) << "byte " << b;
}

TEST_F(SyslogMessageTest, HighBytesBecomeReplacementCharactersInContentAndQuestionMarksInHostname)
{
    // The two UTF-8 bytes of é are not decoded as UTF-8; each one becomes its own U+FFFD.
    const QByteArray datagram("<13>Oct  3 09:05:07 caf\xC3\xA9 app: caf\xC3\xA9!");
    const auto m = parse(datagram);

    const QString twoReplacements = QString(2, QChar(0xFFFD));
    EXPECT_EQ(m->RawMessage(),
              qs("<13>Oct  3 09:05:07 caf") + twoReplacements + qs(" app: caf") + twoReplacements + qs("!"));
    // The hostname passes through ReplaceNonAscii, so each U+FFFD becomes "?", while the content
    // keeps U+FFFD.
    EXPECT_EQ(m->Hostname(), qs("caf??"));
    EXPECT_EQ(m->Msg().Process(), qs("app"));
    EXPECT_EQ(m->Msg().Content(), qs("caf") + twoReplacements + qs("!"));
}

TEST_F(SyslogMessageTest, ControlBytesAndNulStayInTheText)
{
    // The length argument is needed because the literal holds a NUL: "<13>app: " is 9 bytes and
    // the rest is 7, giving 16.
    const QByteArray datagram("<13>app: a\0b\r\nc\x7F", 16);
    const auto m = parse(datagram);

    ASSERT_EQ(m->RawMessage().size(), 16);
    EXPECT_EQ(m->RawMessage()[10], QChar(0));
    // Content is everything from byte 9 on, with NUL, CR, LF and DEL kept.
    EXPECT_EQ(m->Msg().Content(), QString::fromLatin1(datagram.mid(9)));
}

TEST_F(SyslogMessageTest, HighByteInMonthIsNoTimestamp)
{
    // A U+FFFD in the month name makes the timestamp fail, and the tag then stops at that
    // non-ASCII character, leaving "O".
    const auto m = parse(QByteArray("<13>O\xC3t  3 09:05:07 gw1 x"));
    EXPECT_EQ(m->TimeStamp().toQDateTime(), Now);
    EXPECT_EQ(m->Hostname(), Peer);
    EXPECT_EQ(m->Msg().Process(), qs("O"));
}

TEST_F(SyslogMessageTest, PointerAndLengthOverloadMatchesByteArray)
{
    // Only the first 52 bytes form the datagram, so the pointer overload must not read on into
    // "TRAILING".
    const char buffer[] = "<34>Oct  3 09:05:07 gw1 sshd[812]: Accepted passwordTRAILING";
    TIdSysLogMessage m;
    m.ReadFromBytes(buffer, 52, Peer);
    const auto fromArray = parse(QByteArray(buffer, 52));

    EXPECT_EQ(m.RawMessage(), fromArray->RawMessage());
    EXPECT_EQ(m.Msg().Content(), qs("Accepted password"));
    EXPECT_EQ(m.Hostname(), qs("gw1"));
    EXPECT_EQ(m.Msg().PID(), 812);
}

TEST_F(SyslogMessageTest, HostnameFallbackIsThePeerUnfiltered)
{
    // A peer with a non-ASCII letter shows which path filters: with no timestamp, the peer is
    // copied as it is.
    const QString oddPeer = QStringLiteral("fe80::1%eth\u00E9");
    const auto noStamp = parse(QByteArray("<13>x"), oddPeer);
    EXPECT_EQ(noStamp->Hostname(), oddPeer);

    // Behind a valid timestamp the hostname, even when it is the peer, passes the ASCII filter.
    const auto colon = parse(QByteArray("<13>Oct  3 09:05:07 app: x"), oddPeer);
    EXPECT_EQ(colon->Hostname(), QStringLiteral("fe80::1%eth?"));
}

// ---------------------------------------------------------------------------------------------
// The year comes from the receiving computer's clock.

TEST(SyslogMessageYear, TwentyNinthOfFebruaryDependsOnTheCurrentYear)
{
    // The pinned year has a February 29th, so the stamp parses.
    FixedClock clock(at(2024, 6, 1, 12, 0, 0));
    const QByteArray datagram("<13>Feb 29 12:00:00 gw1 x");

    const auto leap = parse(datagram);
    EXPECT_EQ(leap->TimeStamp().toQDateTime(), at(2024, 2, 29, 12, 0, 0));
    EXPECT_EQ(leap->Hostname(), qs("gw1"));

    // In a common year February 29th is not a date, so the timestamp fails, the record takes the
    // clock's time with its 125 ms, and "Feb" becomes the tag.
    clock.set(at(2025, 6, 1, 12, 0, 0, 125));
    const auto common = parse(datagram);
    EXPECT_EQ(common->TimeStamp().toQDateTime(), at(2025, 6, 1, 12, 0, 0, 125));
    EXPECT_EQ(common->Hostname(), Peer);
    EXPECT_EQ(common->Msg().Process(), qs("Feb"));
}

TEST(SyslogMessageYear, LastDayOfTheYearParsedOnNewYearGetsTheNewYear)
{
    // The clock's year is used as it is, with no shift of a late-December stamp into the year
    // before.
    FixedClock clock(at(2027, 1, 1, 0, 0, 1));
    const auto m = parse(QByteArray("<13>Dec 31 23:59:59 gw1 x"));
    EXPECT_EQ(m->TimeStamp().toQDateTime(), at(2027, 12, 31, 23, 59, 59));
}

TEST(SyslogMessageYear, TimestampIsTheSerialDateOfTheCurrentYear)
{
    FixedClock clock(at(2024, 11, 5));
    const auto m = parse(QByteArray("<13>Oct  3 09:05:07 gw1 x"));
    // The whole part counts days from the date, and 9:05:07 is 32,707 seconds, so the fraction is
    // 32707/86400.
    EXPECT_DOUBLE_EQ(m->TimeStamp().value, 45568 + (9 * 3600 + 5 * 60 + 7) / 86400.0);
}

// ---------------------------------------------------------------------------------------------
// The MSG split.

namespace {

// setText input and the tag, PID and content it must give; a pid of -1 means no PID.
struct SplitRow
{
    const char *text;
    const char *process;
    int pid;
    const char *content;
};

void PrintTo(const SplitRow &row, std::ostream *os)
{
    *os << '"' << row.text << '"';
}

class MsgSplit : public ::testing::TestWithParam<SplitRow>
{ };

} // namespace

TEST_P(MsgSplit, GivesTagPidAndContent)
{
    const SplitRow &row = GetParam();
    TIdSysLogMsgPart part;
    part.setPID(77); // the split must reset what was there
    part.setContent(qs("stale"));
    // setText alone performs the split, overwriting the PID and content set just before.
    part.setText(qs(row.text));

    EXPECT_EQ(part.Process(), qs(row.process));
    EXPECT_EQ(part.PID(), row.pid);
    EXPECT_EQ(part.PIDAvailable(), row.pid != -1);
    EXPECT_EQ(part.Content(), qs(row.content));
}

// The tag is up to 32 ASCII letters or digits. A "[" right after it opens a PID that must close
// with "]" and fit an int, with blanks around it allowed; otherwise the PID is -1. Then one ":"
// and one space are dropped. An unclosed "[" takes the rest of the text as PID text and leaves the
// content empty. Text after a full 32-character tag goes to the content unskipped.
INSTANTIATE_TEST_SUITE_P(
    Texts, MsgSplit,
    ::testing::Values(
        SplitRow{"su: x", "su", -1, "x"}, SplitRow{"su:x", "su", -1, "x"}, SplitRow{"su  x", "su", -1, " x"},
        SplitRow{"su::x", "su", -1, ":x"}, SplitRow{"su: : x", "su", -1, ": x"},
        SplitRow{"my-app[7]: x", "my", -1, "-app[7]: x"}, SplitRow{"app[abc]: x", "app", -1, "x"},
        SplitRow{"app[-1]: x", "app", -1, "x"}, SplitRow{"app[-5]: x", "app", -5, "x"},
        SplitRow{"app[ 42 ]: x", "app", 42, "x"}, SplitRow{"app[\t42\n]: x", "app", 42, "x"},
        SplitRow{"app[42 x", "app", -1, ""}, SplitRow{"app[42", "app", 42, ""}, SplitRow{"app[]: x", "app", -1, "x"},
        SplitRow{"app[0]x", "app", 0, "x"}, SplitRow{"app[7][8]: x", "app", 7, "[8]: x"},
        SplitRow{"app[2147483647]: x", "app", 2147483647, "x"}, SplitRow{"app[2147483648]: x", "app", -1, "x"},
        SplitRow{"app[99999999999999999999]: x", "app", -1, "x"}, SplitRow{"app[4 2]: x", "app", -1, "x"},
        SplitRow{"[42]: x", "", 42, "x"}, SplitRow{": x", "", -1, "x"}, SplitRow{"", "", -1, ""},
        SplitRow{"app", "app", -1, ""}, SplitRow{"app:", "app", -1, ""}, SplitRow{"app []: x", "app", -1, "[]: x"},
        SplitRow{"ABCdef0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ: x", "ABCdef0123456789ABCDEFGHIJKLMNOP", -1,
                 "QRSTUVWXYZ: x"},
        SplitRow{"abcdefghijklmnopqrstuvwxyzabcdef: x", "abcdefghijklmnopqrstuvwxyzabcdef", -1, "x"}));

TEST(MsgPart, TagStopsAtNonAsciiLetters)
{
    TIdSysLogMsgPart part;
    // é is not an ASCII letter, so the tag ends before it and the "[1]" after it is not read as a
    // PID.
    part.setText(QStringLiteral("caf\u00E9[1]: x"));
    EXPECT_EQ(part.Process(), qs("caf"));
    EXPECT_EQ(part.PID(), -1);
    EXPECT_EQ(part.Content(), QStringLiteral("\u00E9[1]: x"));

    // The content keeps replacement and control characters as they came.
    part.setText(QStringLiteral("app: \uFFFD\u0001"));
    EXPECT_EQ(part.Content(), QStringLiteral("\uFFFD\u0001"));
}

TEST(MsgPart, ProcessSetterKeepsOnlyTheTagPrefix)
{
    TIdSysLogMsgPart part;
    // setProcess applies the same rule as the split: the longest prefix of up to 32 ASCII letters
    // and digits.
    part.setProcess(qs("sshd[22]: x"));
    EXPECT_EQ(part.Process(), qs("sshd"));
    part.setProcess(QString(40, u'q'));
    EXPECT_EQ(part.Process(), QString(32, u'q'));
    // "-" cannot start a tag, so the result is empty.
    part.setProcess(qs("-x"));
    EXPECT_TRUE(part.Process().isEmpty());
}

TEST(MsgPart, PidSetterDerivesAvailability)
{
    TIdSysLogMsgPart part;
    // A fresh part holds 0 yet reports no PID, while setPID reports none only for -1, even for 0
    // and -2.
    EXPECT_EQ(part.PID(), 0);
    EXPECT_FALSE(part.PIDAvailable());
    part.setPID(0);
    EXPECT_TRUE(part.PIDAvailable());
    part.setPID(-1);
    EXPECT_FALSE(part.PIDAvailable());
    part.setPID(-2);
    EXPECT_TRUE(part.PIDAvailable());
}

// ---------------------------------------------------------------------------------------------
// PRI scanning and its internal error texts.

namespace {

// ScanPriPart input, a 1-based start position (as "xx<5>y" at 3 shows), and the expected result,
// value, next position and error text.
struct PriRow
{
    const char *text;
    int start;
    bool ok;
    int value;
    int next;
    const char *error;
};

void PrintTo(const PriRow &row, std::ostream *os)
{
    *os << '"' << row.text << "\" at " << row.start;
}

class PriScan : public ::testing::TestWithParam<PriRow>
{ };

} // namespace

TEST_P(PriScan, ReadsOrExplains)
{
    const PriRow &row = GetParam();
    // p is both input and output: on success it moves just past ">", and on failure it stays at
    // start.
    int p = row.start;
    // 200 lies outside 0 to 191, so finding it unchanged shows that a failed scan did not write
    // the value.
    TIdSyslogPRI value = 200;
    QString error;
    EXPECT_EQ(TIdSysLogMessage::ScanPriPart(qs(row.text), p, value, &error), row.ok);
    if (row.ok) {
        EXPECT_EQ(value, row.value);
        EXPECT_TRUE(error.isEmpty());
    } else {
        EXPECT_EQ(value, 200);
        EXPECT_EQ(error, qs(row.error));
    }
    EXPECT_EQ(p, row.next);
}

// A missing "<" or ">", or more than four characters between them, is a section error. Otherwise
// the leading digits are quoted in a number error when they stop short of ">", are absent, or
// exceed 191.
INSTANTIATE_TEST_SUITE_P(
    Texts, PriScan,
    ::testing::Values(PriRow{"<34>x", 1, true, 34, 5, ""}, PriRow{"<0013>x", 1, true, 13, 7, ""},
                      PriRow{"<191>", 1, true, 191, 6, ""}, PriRow{"xx<5>y", 3, true, 5, 6, ""},
                      PriRow{"34>x", 1, false, 0, 1, "Invalid syslog message: incorrect PRI section"},
                      PriRow{"", 1, false, 0, 1, "Invalid syslog message: incorrect PRI section"},
                      PriRow{"<12345>", 1, false, 0, 1, "Invalid syslog message: incorrect PRI section"},
                      PriRow{"<12", 1, false, 0, 1, "Invalid syslog message: incorrect PRI section"},
                      PriRow{"<1a>", 1, false, 0, 1, "Invalid syslog message: incorrect PRI number \"1\""},
                      PriRow{"< 1>", 1, false, 0, 1, "Invalid syslog message: incorrect PRI number \"\""},
                      PriRow{"<>", 1, false, 0, 1, "Invalid syslog message: incorrect PRI number \"\""},
                      PriRow{"<192>", 1, false, 0, 1, "Invalid syslog message: incorrect PRI number \"192\""},
                      PriRow{"<0999>", 1, false, 0, 1, "Invalid syslog message: incorrect PRI number \"0999\""}));

// ---------------------------------------------------------------------------------------------
// Timestamp text.

TEST_F(SyslogMessageTest, TimestampFromTextExplainsFailureWithTheFilteredText)
{
    TIdSysLogMessage m;
    TDateTime t{1.5};
    QString error;
    // The failing text is quoted after ReplaceNonAscii, so é shows as "?".
    EXPECT_FALSE(m.TimestampFromText(QStringLiteral("Ok\u00E9  3 09:05:07 "), t, &error));
    EXPECT_EQ(error, QStringLiteral("Invalid syslog message: incorrect timestamp \"Ok?  3 09:05:07 \""));
    // On failure t keeps its old value.
    EXPECT_EQ(t.value, 1.5);

    // Without the trailing space after the seconds, the text is refused.
    EXPECT_FALSE(m.TimestampFromText(qs("Oct  3 09:05:07"), t, &error));
    EXPECT_EQ(error, qs("Invalid syslog message: incorrect timestamp \"Oct  3 09:05:07\""));

    error.clear();
    EXPECT_FALSE(m.TimestampFromText(qs("Feb 29 09:05:07 "), t, &error)); // 2026 is a common year
    EXPECT_FALSE(error.isEmpty());

    // The error pointer may be left out.
    EXPECT_TRUE(m.TimestampFromText(qs("Jan  1 00:00:00 "), t));
    EXPECT_EQ(t.toQDateTime(), at(2026, 1, 1));
}

namespace {

class MonthNames : public ::testing::TestWithParam<std::pair<const char *, int>>
{ };

} // namespace

TEST_P(MonthNames, MapToTheirMonth)
{
    EXPECT_EQ(TIdSysLogMessage::MonthFromName(qs(GetParam().first)), GetParam().second);
}

// Three-letter names in several languages, in any case; any other length or any unknown name gives
// 0.
INSTANTIATE_TEST_SUITE_P(Names, MonthNames,
                         ::testing::Values(std::pair{"JAN", 1}, std::pair{"ENO", 1}, std::pair{"FEB", 2},
                                           std::pair{"MAR", 3}, std::pair{"MRZ", 3}, std::pair{"MZO", 3},
                                           std::pair{"MRT", 3}, std::pair{"APR", 4}, std::pair{"AVR", 4},
                                           std::pair{"MAY", 5}, std::pair{"MAI", 5}, std::pair{"MEI", 5},
                                           std::pair{"MAJ", 5}, std::pair{"JUN", 6}, std::pair{"JUL", 7},
                                           std::pair{"JUI", 7}, std::pair{"AUG", 8}, std::pair{"SEP", 9},
                                           std::pair{"AVG", 9}, std::pair{"OCT", 10}, std::pair{"OKT", 10},
                                           std::pair{"NOV", 11}, std::pair{"DEC", 12}, std::pair{"DEZ", 12},
                                           std::pair{"jan", 1}, std::pair{"dEz", 12}, std::pair{"mAj", 5},
                                           std::pair{"Sept", 0}, std::pair{"Se", 0}, std::pair{"", 0},
                                           std::pair{"XYZ", 0}, std::pair{"J@N", 0}, std::pair{"OC ", 0}),
                         [](const auto &info) {
                             // Some params hold characters gtest cannot use in a test name, so
                             // these become "_", and the index prefix keeps names unique and
                             // non-empty, even for the empty param.
                             std::string name = info.param.first;
                             for (char &c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             }
                             return "n" + std::to_string(info.index) + "_" + name;
                         });

// ---------------------------------------------------------------------------------------------
// Record state, setters and re-parsing.

TEST_F(SyslogMessageTest, NewRecordStartsWithDefaultsAndTheLocalHostName)
{
    char name[256] = {};
    // gethostname gets one byte less than the buffer, so the zero-filled last byte always ends the
    // string.
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);

    TIdSysLogMessage m;
    // A new record starts at PRI 13 (facility 1, severity 5), with the local host name, an empty
    // peer and a zero timestamp.
    EXPECT_EQ(m.Pri(), 13);
    EXPECT_EQ(m.Facility(), sfUserLevel);
    EXPECT_EQ(m.Severity(), slNotice);
    EXPECT_EQ(m.Hostname(), QString::fromLocal8Bit(name));
    EXPECT_TRUE(m.RawMessage().isEmpty());
    EXPECT_TRUE(m.Peer().isEmpty());
    EXPECT_EQ(m.TimeStamp().value, 0.0);
    EXPECT_TRUE(m.Msg().Process().isEmpty());
    EXPECT_EQ(m.Msg().PID(), 0);
    EXPECT_FALSE(m.Msg().PIDAvailable());
    EXPECT_TRUE(m.Msg().Content().isEmpty());
}

TEST_F(SyslogMessageTest, WritingRawMessageReparsesEverythingButThePeer)
{
    auto m = parse(QByteArray("<34>Oct  3 09:05:07 gw1 sshd[812]: Accepted password"));
    // setRawMessage runs the whole parse again on the new text while the peer stays; "<165>link
    // down" has no timestamp, so the clock's time is used.
    m->setRawMessage(qs("<165>link down"));

    EXPECT_EQ(m->RawMessage(), qs("<165>link down"));
    EXPECT_EQ(m->Peer(), Peer);
    EXPECT_EQ(m->Pri(), 165);
    EXPECT_EQ(m->Facility(), sfLocalUseFour);
    EXPECT_EQ(m->Severity(), slNotice);
    EXPECT_EQ(m->TimeStamp().toQDateTime(), Now);
    EXPECT_EQ(m->Hostname(), Peer);
    EXPECT_EQ(m->Msg().Process(), qs("link"));
    EXPECT_EQ(m->Msg().PID(), -1);
    EXPECT_FALSE(m->Msg().PIDAvailable());
    EXPECT_EQ(m->Msg().Content(), qs("down"));

    // An empty text resets PRI to 13 and empties the MSG part.
    m->setRawMessage(QString());
    EXPECT_EQ(m->Pri(), 13);
    EXPECT_TRUE(m->Msg().Process().isEmpty());
    EXPECT_TRUE(m->Msg().Content().isEmpty());
}

TEST_F(SyslogMessageTest, ReusedRecordReadsTheNextDatagramCleanly)
{
    TIdSysLogMessage m;
    m.ReadFromBytes(QByteArray("<0>Oct  3 09:05:07 gw1 a[1]: b"), qs("10.0.0.1"));
    // The second read must drop PRI 0, the header hostname and PID 1 from the first; with no
    // header, PRI is 13 and the new peer becomes the hostname.
    m.ReadFromBytes(QByteArray("plain"), qs("10.0.0.2"));
    EXPECT_EQ(m.Pri(), 13);
    EXPECT_EQ(m.Facility(), sfUserLevel);
    EXPECT_EQ(m.Peer(), qs("10.0.0.2"));
    EXPECT_EQ(m.Hostname(), qs("10.0.0.2"));
    EXPECT_EQ(m.Msg().Process(), qs("plain"));
    EXPECT_EQ(m.Msg().PID(), -1);
}

namespace {

struct PriSetterRow
{
    int pri;
    TIdSyslogFacility facility;
    TIdSyslogSeverity severity;
};

void PrintTo(const PriSetterRow &row, std::ostream *os)
{
    *os << "Pri " << row.pri;
}

class PriSetter : public ::testing::TestWithParam<PriSetterRow>
{ };

} // namespace

TEST_P(PriSetter, DerivesFacilityAndSeverity)
{
    TIdSysLogMessage m;
    m.setPri(TIdSyslogPRI(GetParam().pri));
    EXPECT_EQ(m.Pri(), GetParam().pri);
    EXPECT_EQ(m.Facility(), GetParam().facility);
    EXPECT_EQ(m.Severity(), GetParam().severity);
}

// 86 is 10 * 8 + 6 and 184 is 23 * 8 + 0, so they give facilities 10 and 23 with severities 6 and
// 0.
INSTANTIATE_TEST_SUITE_P(Values, PriSetter,
                         ::testing::Values(PriSetterRow{0, sfKernel, slEmergency},
                                           PriSetterRow{191, sfLocalUseSeven, slDebug},
                                           PriSetterRow{165, sfLocalUseFour, slNotice},
                                           PriSetterRow{13, sfUserLevel, slNotice},
                                           PriSetterRow{86, sfSecurityTwo, slInformational},
                                           PriSetterRow{184, sfLocalUseSeven, slEmergency}),
                         [](const auto &info) { return "Pri" + std::to_string(info.param.pri); });

TEST(SyslogMessageSetters, PriOutOfRangeThrowsAndKeepsTheOldValues)
{
    TIdSysLogMessage m;
    m.setPri(34);
    for (int bad : {192, 200, 255}) {
        try {
            // 192, 200 and 255 are all above 191, and the setter throws before it changes
            // anything.
            m.setPri(TIdSyslogPRI(bad));
            ADD_FAILURE() << "no error for " << bad;
        } catch (const EInvalidSyslogMessage &e) {
            EXPECT_EQ(e.message(), QStringLiteral("Invalid syslog message: incorrect PRI number \"%1\"").arg(bad));
        }
        // PRI 34 still holds, and so do the facility and severity derived from it.
        EXPECT_EQ(m.Pri(), 34);
        EXPECT_EQ(m.Facility(), sfSecurityOne);
        EXPECT_EQ(m.Severity(), slCritical);
    }
}

TEST(SyslogMessageSetters, ErrorsDeriveFromTheBaseAndCarryUtf8)
{
    TIdSysLogMessage m;
    try {
        m.setPri(255);
        FAIL() << "no error";
    } catch (const Norvale::Exception &e) {
        // Caught through the Norvale::Exception base, what() returns the same message as bytes.
        EXPECT_STREQ(e.what(), "Invalid syslog message: incorrect PRI number \"255\"");
    }
}

TEST(SyslogMessageSetters, FacilityAndSeverityRecomputePri)
{
    TIdSysLogMessage m;
    m.setSeverity(slDebug);
    // Default PRI 13 is facility 1 with severity 5, so severity 7 gives 1 * 8 + 7 = 15, and then
    // facility 23 gives 23 * 8 + 7 = 191.
    EXPECT_EQ(m.Pri(), 15);
    m.setFacility(sfLocalUseSeven);
    EXPECT_EQ(m.Pri(), 191);
    EXPECT_EQ(m.Facility(), sfLocalUseSeven);
    EXPECT_EQ(m.Severity(), slDebug);

    m.setFacility(sfKernel);
    m.setSeverity(slEmergency);
    EXPECT_EQ(m.Pri(), 0);

    m.setPri(165);
    m.setFacility(sfLocalUseFour); // unchanged: nothing happens
    EXPECT_EQ(m.Pri(), 165);
    m.setSeverity(slAlert);
    // Severity 1 with facility 20 gives 20 * 8 + 1 = 161.
    EXPECT_EQ(m.Pri(), 161);
    EXPECT_EQ(m.Facility(), sfLocalUseFour);
}

TEST(SyslogMessageSetters, FacilityOutsideTheEnumerationIsRefusedWithoutChange)
{
    TIdSysLogMessage m;
    m.setPri(34);
    // Values one past each enumeration throw and leave PRI at 34.
    EXPECT_THROW(m.setFacility(static_cast<TIdSyslogFacility>(24)), EInvalidSyslogMessage);
    EXPECT_THROW(m.setSeverity(static_cast<TIdSyslogSeverity>(8)), EInvalidSyslogMessage);
    EXPECT_EQ(m.Pri(), 34);
    EXPECT_EQ(m.Facility(), sfSecurityOne);
    EXPECT_EQ(m.Severity(), slCritical);
}

TEST(SyslogMessageSetters, HostnameWithSpaceIsRefused)
{
    TIdSysLogMessage m;
    m.setHostname(qs("gw1"));
    EXPECT_EQ(m.Hostname(), qs("gw1"));
    m.setHostname(qs("gw1")); // equal: nothing happens
    m.setHostname(QString());
    EXPECT_TRUE(m.Hostname().isEmpty());
    m.setHostname(qs("gw\t2")); // only the space is refused
    EXPECT_EQ(m.Hostname(), qs("gw\t2"));

    try {
        m.setHostname(qs("my host"));
        FAIL() << "no error";
    } catch (const EInvalidSyslogMessage &e) {
        EXPECT_EQ(e.message(), qs("Invalid host name. A SYSLOG host name cannot contain any space (\"my host\")+"));
    }
    // The refused call leaves the previous hostname in place.
    EXPECT_EQ(m.Hostname(), qs("gw\t2"));
}

TEST(SyslogMessageStatic, ReplaceNonAsciiReplacesOnlyAbove127)
{
    // Each UTF-16 code unit of 0x80 or above becomes "?", while 0x7F and control characters stay.
    QString text = QStringLiteral("a\u007F\u0080\u00E9\uFFFD\U0001F600\u0001z");
    TIdSysLogMessage::ReplaceNonAscii(text);
    EXPECT_EQ(text, QStringLiteral("a\u007F?????\u0001z")); // a surrogate pair is two code units

    QString ascii = qs("plain");
    const QString shared = ascii;
    TIdSysLogMessage::ReplaceNonAscii(ascii);
    EXPECT_EQ(ascii, shared);
    // An all-ASCII string is not written to, so it still shares its data with the copy taken
    // before.
    EXPECT_TRUE(ascii.isSharedWith(shared));
}

// A listener reads every datagram into the same record: whatever came before, each read leaves
// exactly the fields a fresh record gets, and a part copied out keeps its text after the next read.
TEST_F(SyslogMessageTest, RecordReadIntoAgainMatchesAFreshOne)
{
    // Datagrams of very different shapes and lengths, including an empty one and high bytes, so
    // each read follows a record left in a different state.
    const QByteArray datagrams[] = {
        "<34>Oct 11 22:14:15 mymachine su[42]: 'su root' failed",
        "no header at all, much longer than the ones around it so that the buffer grows",
        "<13>May 17 14:03:07 app: no host name",
        "<165>Oct 11 22:14:15 h\xC3\xA9st tag: caf\xC3\xA9",
        "",
        "<7>May 17 14:03:07 gw1 sshd[7]:",
        "<191>x",
    };
    const QString peers[] = {Peer, QStringLiteral("198.51.100.1")};
    TIdSysLogMessage reused;
    std::optional<TIdSysLogMsgPart> kept;
    QString keptContent;
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < std::size(datagrams); ++i) {
            // The second round reads them backwards, so each datagram follows a different
            // predecessor, and peers alternate between the two.
            const QByteArray &datagram = datagrams[round == 0 ? i : std::size(datagrams) - 1 - i];
            const QString &peer = peers[i % 2];
            SCOPED_TRACE(datagram.toStdString());
            reused.ReadFromBytes(datagram, peer);
            const auto fresh = parse(datagram, peer);
            EXPECT_EQ(reused.RawMessage(), fresh->RawMessage());
            EXPECT_EQ(reused.Pri(), fresh->Pri());
            EXPECT_EQ(reused.TimeStamp().value, fresh->TimeStamp().value);
            EXPECT_EQ(reused.Hostname(), fresh->Hostname());
            EXPECT_EQ(reused.Peer(), fresh->Peer());
            EXPECT_EQ(reused.Msg().Process(), fresh->Msg().Process());
            EXPECT_EQ(reused.Msg().PID(), fresh->Msg().PID());
            EXPECT_EQ(reused.Msg().Content(), fresh->Msg().Content());
            // ContentView must agree with the copied Content after the record is reused.
            EXPECT_EQ(reused.Msg().ContentView(), fresh->Msg().Content());
            if (kept) {
                EXPECT_EQ(kept->Content(), keptContent) << "a copied part lost its text to the next read";
            }
            // A copy of the part taken now must keep its text through the next ReadFromBytes into
            // the same record.
            kept = reused.Msg();
            keptContent = reused.Msg().Content();
        }
    }
}

// The host name taken from the sender stays the one the message came from, whatever the peer is
// set to afterwards; one from the header is independent of it.
TEST_F(SyslogMessageTest, HostNameFromTheSenderIsFixedAtTheRead)
{
    TIdSysLogMessage message;
    message.ReadFromBytes(QByteArray("no header"), Peer);
    // setPeer changes only the peer, and the hostname copied from the peer at the read stays.
    message.setPeer(QStringLiteral("203.0.113.9"));
    EXPECT_EQ(message.Hostname(), Peer);
    EXPECT_EQ(message.Peer(), QStringLiteral("203.0.113.9"));
    // A hostname from the header does not depend on the peer, so a later peer change leaves it
    // alone.
    message.ReadFromBytes(QByteArray("<13>May 17 14:03:07 gw1 app: x"), Peer);
    message.setPeer(QStringLiteral("203.0.113.10"));
    EXPECT_EQ(message.Hostname(), QStringLiteral("gw1"));
}
