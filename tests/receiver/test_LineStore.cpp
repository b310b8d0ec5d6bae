/*
 * Checks LineStore, which keeps each line's text, severity, host, mark byte and received record,
 * and numbers lines by serial. Round trips check that every field comes back exactly, null and
 * empty strings apart and timestamps bit for bit, whichever way text and raw bytes are encoded,
 * both from index 0 and across index 1024. Memory checks through bytesUsed() and textBytes() show
 * that raw bytes equal to the text's tail are not stored twice, that hosts and peers are shared
 * while named, and that removed lines, huge lines among them, give their memory back. A randomized
 * test compares the store against a std::deque under appends, front removals, marks and clears.
 */
#include "receiver/LineStore.h"
#include "receiver/PaneFeed.h"
#include "syslog/SyslogMessage.h"

#include <gtest/gtest.h>

#include "tests/support/Printers.h"

#include <bit>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace Norvale;

namespace {

// Builds a QString from a UTF-16 literal, so the test text can hold any code point.
QString Text(const char16_t *text)
{
    return QStringView(text).toString();
}

// A size of -1 makes QByteArray read up to the first NUL; an explicit size keeps embedded NULs.
QByteArray Bytes(const char *bytes, qsizetype size = -1)
{
    return QByteArray(bytes, size);
}

QByteArray Utf8(const char16_t *text)
{
    return Text(text).toUtf8();
}

// The defaults give every record field a value of its own, so a field that did not come back would
// show.
KeptRecord Record(QByteArray bytes, QString peer = QStringLiteral("192.0.2.7"), std::int64_t receivedMs = 1797174245123,
                  double timeStamp = 46369.79675925926, std::uint16_t port = 51234,
                  Transport transport = Transport::Udp)
{
    KeptRecord record;
    record.bytes = std::move(bytes);
    record.peer = std::move(peer);
    record.receivedMs = receivedMs;
    record.timeStamp = TDateTime{timeStamp};
    record.peerPort = port;
    record.transport = transport;
    return record;
}

void ExpectSameInfo(const PaneLineInfo &got, const PaneLineInfo &want)
{
    EXPECT_EQ(got.severity, want.severity);
    EXPECT_EQ(got.host, want.host);
    // QString equality treats null and empty as equal, so null-ness is compared on its own; the
    // same holds for bytes and peer below.
    EXPECT_EQ(got.host.isNull(), want.host.isNull());
    const KeptRecord &g = got.record;
    const KeptRecord &w = want.record;
    EXPECT_EQ(g.bytes, w.bytes);
    EXPECT_EQ(g.bytes.isNull(), w.bytes.isNull());
    EXPECT_EQ(g.peer, w.peer);
    EXPECT_EQ(g.peer.isNull(), w.peer.isNull());
    EXPECT_EQ(g.receivedMs, w.receivedMs);
    // Bit for bit: the time a record was read with is not to be rounded.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(g.timeStamp.value), std::bit_cast<std::uint64_t>(w.timeStamp.value));
    EXPECT_EQ(g.peerPort, w.peerPort);
    EXPECT_EQ(int(g.transport), int(w.transport));
}

/// Everything the store gives back for index equals what line and info were.
void ExpectLine(const LineStore &store, qsizetype index, const QString &line, const PaneLineInfo &info)
{
    EXPECT_EQ(store.text(index), line);
    EXPECT_EQ(store.textLength(index), line.size());
    // The target starts longer than most lines, so textInto must replace its content fully rather
    // than append to it or leave a tail.
    QString into = QStringLiteral("left over from a line before, longer than some of the lines");
    store.textInto(index, into);
    EXPECT_EQ(into, line);
    EXPECT_EQ(store.severity(index), info.severity);
    EXPECT_EQ(store.host(index), info.host);
    EXPECT_EQ(store.host(index).isNull(), info.host.isNull());
    // Beside the separate accessors, the whole info, record included, must come back.
    ExpectSameInfo(store.info(index), info);
}

struct RoundTrip
{
    const char *name;
    QString line;
    PaneLineInfo info;
    // Set only where toUtf8() would not give the store's count.
    std::size_t utf8Bytes = std::numeric_limits<std::size_t>::max(); // max: the line's toUtf8()
};

std::vector<RoundTrip> RoundTrips()
{
    // The pane's line prefix comes before the raw text in several rows, so their bytes are the
    // line's tail.
    const QString prefix = QStringLiteral("12/14/26 19:07:19 host-0042 ");
    const QByteArray raw = Bytes("<38>Dec 14 19:07:19 host-0042 sshd[1234]: Accepted publickey for admin");
    // The rows cover bytes equal to the line's tail, bytes longer than the text, a header before a
    // shared tail, Latin-1 and UTF-8 bytes, invalid UTF-8, control characters and NUL, null and
    // empty records and hosts, severities beyond a byte, and extreme record fields.
    return {
        {"AsciiWhoseBytesAreItsTail", prefix + QString::fromLatin1(raw),
         PaneLineInfo{6, QStringLiteral("host-0042"), Record(raw)}},
        {"AsciiWhoseBytesEndInALineFeed", prefix + QStringLiteral("<13>hello#012"),
         PaneLineInfo{5, QStringLiteral("host-0042"), Record(Bytes("<13>hello\n"))}},
        {"BytesLongerThanTheText", QStringLiteral("<13>x"),
         PaneLineInfo{5, QStringLiteral("h"), Record(Bytes("<13><13>x"))}},
        // A structured message's header is not in the line; what follows it is the line's tail.
        {"BytesWithAHeaderBeforeTheTextsTail",
         QStringLiteral("12/14/26 19:07:59 host app[42]: the message itself, long enough to share"),
         PaneLineInfo{5, QStringLiteral("host"),
                      Record(Bytes("<165>1 2026-12-14T19:07:59Z host app 42 - [x@1 a=\"b\"] the message itself, "
                                   "long enough to share"))}},
        {"Utf8BytesWithAHeaderBeforeTheTextsTail", Text(u"host app: \u65e5\u672c \u20ac and \U0001F600 shared"),
         PaneLineInfo{5, QStringLiteral("host"),
                      Record(QByteArrayLiteral("<14>1 - host app - - - ")
                             + Utf8(u"\u65e5\u672c \u20ac and \U0001F600 shared"))}},
        {"BytesSharingAShortTail", QStringLiteral("host app: short"),
         PaneLineInfo{5, QStringLiteral("host"), Record(Bytes("<14>1 - host app - - - msg short"))}},
        {"BytesDifferingInTheirLastByte", QStringLiteral("abc <13>hello"),
         PaneLineInfo{5, QStringLiteral("h"), Record(Bytes("<13>hellO"))}},
        {"Latin1TextWithLatin1Bytes", Text(u"host caf\u00e9 cr\u00e8me"),
         PaneLineInfo{6, QStringLiteral("host"), Record(Bytes("caf\xe9 cr\xe8me"))}},
        {"Latin1TextWithUtf8Bytes", Text(u"host caf\u00e9"),
         PaneLineInfo{6, QStringLiteral("host"), Record(Utf8(u"caf\u00e9"))}},
        // Latin-1 bytes that are no UTF-8 at all, and still the text's own tail.
        {"Latin1TailThatIsInvalidUtf8", Text(u"x \u00ff\u00c3"),
         PaneLineInfo{6, Text(u"h\u00f6st"), Record(Bytes("\xff\xc3"))}},
        {"EuroAndJapaneseWithUtf8Bytes", Text(u"host \u20ac 5 \u65e5\u672c"),
         PaneLineInfo{4, QStringLiteral("host"), Record(Utf8(u"\u20ac 5 \u65e5\u672c"))}},
        {"EmojiSurrogatePairs", Text(u"host smile \U0001F600 ok \U0001F44D"),
         PaneLineInfo{6, Text(u"\u65e5\u672c-host"), Record(Utf8(u"\U0001F600 ok \U0001F44D"))}},
        // The parser's U+FFFD for each byte above 127; the bytes themselves are kept beside.
        {"InvalidUtf8Bytes", Text(u"host <13>\ufffd\ufffd\ufffd"),
         PaneLineInfo{5, QStringLiteral("host"), Record(Bytes("<13>\xff\xfe\xc3"))}},
        {"ControlCharactersAsThePaneShowsThem", QStringLiteral("host a\tb#033[1mc#000"),
         PaneLineInfo{6, QStringLiteral("host"), Record(Bytes("a\tb\x1b[1mc\0", 10))}},
        {"RawControlCharactersAndNul", QString::fromLatin1("a\0\x01\r\x7f", 5),
         PaneLineInfo{6, QStringLiteral("host"), Record(Bytes("\0\x01\r\x7f", 4))}},
        {"UnknownOrigin", QStringLiteral("a line of unknown origin"), PaneLineInfo{}},
        {"EmptyTextNullRecord", QString(), PaneLineInfo{}},
        {"EmptyTextEmptyRecord", QString(),
         PaneLineInfo{3, QStringLiteral("h"), Record(Bytes(""), QString::fromLatin1("", 0))}},
        {"EmptyRecordAfterText", QStringLiteral("abc"), PaneLineInfo{3, QStringLiteral("h"), Record(Bytes(""))}},
        {"NullBytesWithTheOtherFieldsSet", QStringLiteral("abc"),
         PaneLineInfo{2, QStringLiteral("h"), Record(QByteArray(), QStringLiteral("::1"), 5, 1.25, 7, Transport::Tcp)}},
        {"EmptyHostIsNotNull", QStringLiteral("abc"), PaneLineInfo{1, QString::fromLatin1("", 0), Record(Bytes("bc"))}},
        // UTF-8 cannot carry it; it still comes back as it went in, and counts as U+FFFD.
        {"UnpairedSurrogate", Text(u"bad ") + QChar(0xd800) + QStringLiteral(" pair"),
         PaneLineInfo{6, QStringLiteral("h"), Record(Bytes(" pair"))}, 12},
        {"SeverityOutsideAByte", QStringLiteral("x"), PaneLineInfo{1000, QStringLiteral("h"), Record(Bytes("x"))}},
        {"NegativeSeverityOutsideAByte", Text(u"\u20ac"), PaneLineInfo{-129, QStringLiteral("h"), Record(Bytes("q"))}},
        {"ExtremeFieldsOverTls", QStringLiteral("x"),
         PaneLineInfo{0, QStringLiteral("h"),
                      Record(Bytes("x"), QStringLiteral("2001:db8::1"), std::numeric_limits<std::int64_t>::min(),
                             -693593.000000001, 65535, Transport::Tls)}},
        {"LargestReceiveTimeWithNoPort", QStringLiteral("x"),
         PaneLineInfo{7, QStringLiteral("h"),
                      Record(Bytes("y"), QStringLiteral("10.0.0.1"), std::numeric_limits<std::int64_t>::max(),
                             0.1 + 0.2, 0, Transport::Tcp)}},
    };
}

// Every field comes back as it went in, whichever way the text and the bytes are stored; the
// rows run once from a block's start and once across the end of one.
TEST(LineStore, EveryFieldRoundTrips)
{
    const std::vector<RoundTrip> rows = RoundTrips();
    // With 1017 fillers, the first seven rows land before index 1024 and the remaining nineteen
    // after it.
    for (const int before : {0, 1024 - 7}) {
        SCOPED_TRACE(before);
        LineStore store;
        std::size_t utf8 = 0;
        for (int i = 0; i < before; ++i) {
            const QString filler = QStringLiteral("filler %1").arg(i);
            store.append(filler, PaneLineInfo{6, QStringLiteral("f")});
            // The fillers are ASCII, so their UTF-8 size is their length.
            utf8 += std::size_t(filler.size());
        }
        for (const RoundTrip &row : rows) {
            store.append(row.line, row.info);
            // UnpairedSurrogate counts 12: "bad " is 4, the lone surrogate counts as U+FFFD at 3,
            // and " pair" is 5.
            utf8 += row.utf8Bytes != std::numeric_limits<std::size_t>::max() ? row.utf8Bytes
                                                                             : std::size_t(row.line.toUtf8().size());
        }
        ASSERT_EQ(store.size(), before + qsizetype(rows.size()));
        EXPECT_EQ(store.textBytes(), utf8);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            SCOPED_TRACE(rows[r].name);
            ExpectLine(store, before + qsizetype(r), rows[r].line, rows[r].info);
            // A new line starts with no marks.
            EXPECT_EQ(store.marks(before + qsizetype(r)), 0);
        }
    }
}

TEST(LineStore, TextIntoReusesTheStringsRoom)
{
    // The lines cover ASCII, Latin-1, beyond Latin-1, a lone low surrogate and empty text.
    const QString lines[] = {QStringLiteral("plain ascii"), Text(u"caf\u00e9"), Text(u"\u65e5\u672c \U0001F600"),
                             Text(u"x") + QChar(0xdc00), QString()};
    LineStore store;
    for (const QString &line : lines)
        store.append(line, PaneLineInfo{});
    QString out;
    out.reserve(256);
    // The buffer's address before any call; reserving 256 leaves room for every line here.
    const QChar *room = out.constData();
    for (qsizetype i = 0; i < store.size(); ++i) {
        store.textInto(i, out);
        EXPECT_EQ(out, lines[i]);
        // The same address after each call shows textInto wrote into the reserved room without
        // reallocating.
        EXPECT_EQ(out.constData(), room) << "line " << i;
    }
}

// Where the record's bytes are the line's own tail, they cost nothing; elsewhere they cost their
// size. Either way a line costs little more than its text.
TEST(LineStore, BytesThatAreTheTextsTailAreNotStoredAgain)
{
    constexpr int Lines = 10000;
    // tail stores bytes that are the line's tail; beside stores bytes differing in their last
    // character; split stores a header before the tail.
    LineStore tail;
    LineStore beside;
    LineStore split;
    qsizetype rawSize = 0;
    const QByteArray header = QByteArrayLiteral("<38>1 2026-12-14T19:07:19.123456+00:00 host-0042 sshd 1234 - - ");
    for (int i = 0; i < Lines; ++i) {
        const QByteArray raw = QByteArrayLiteral("<38>Dec 14 19:07:19 host-0042 sshd[") + QByteArray::number(i)
            + QByteArrayLiteral("]: Accepted publickey for admin from 10.0.0.7 port 51234 ssh2");
        const QString line = QStringLiteral("12/14/26 19:07:19 host-0042 ") + QString::fromLatin1(raw);
        QByteArray other = raw;
        other.back() = '3'; // ends unlike the line
        tail.append(line, PaneLineInfo{6, QStringLiteral("host-0042"), Record(raw)});
        beside.append(line, PaneLineInfo{6, QStringLiteral("host-0042"), Record(other)});
        split.append(line, PaneLineInfo{6, QStringLiteral("host-0042"), Record(header + raw)});
        rawSize += raw.size();
    }
    // All three hold the same lines, so their text sizes agree.
    EXPECT_EQ(tail.textBytes(), beside.textBytes());
    // beside must pay for at least nine tenths of its raw bytes, which tail does not store.
    EXPECT_GE(beside.bytesUsed() - tail.bytesUsed(), std::size_t(rawSize) * 9 / 10);
    // Only the header and the length of what follows it.
    EXPECT_LE(split.bytesUsed() - tail.bytesUsed(), std::size_t(Lines) * std::size_t(header.size() + 4) + 64 * 1024);
    // Beyond its text, a line may cost at most 48 bytes on average here.
    EXPECT_LE(tail.bytesUsed(), tail.textBytes() + std::size_t(Lines) * 48 + 64 * 1024);
}

// Index i is always serial firstSerial() + i, across removals within a block and of whole blocks.
TEST(LineStore, RemovingFromTheFrontKeepsIndexAndSerialTogether)
{
    LineStore store;
    std::uint64_t appended = 0;
    // Each line's text names its serial, so any drift between index and serial shows in the text.
    const auto appendLines = [&](int count) {
        for (int i = 0; i < count; ++i, ++appended)
            store.append(QStringLiteral("serial %1").arg(appended), PaneLineInfo{6, QStringLiteral("h")});
    };
    const auto expectSerials = [&] {
        for (qsizetype i = 0; i < store.size(); ++i)
            ASSERT_EQ(store.text(i), QStringLiteral("serial %1").arg(store.firstSerial() + std::uint64_t(i)));
        ASSERT_EQ(store.firstSerial() + std::uint64_t(store.size()), appended);
    };

    appendLines(3000);
    const std::size_t full = store.bytesUsed();
    for (const qsizetype count :
         {qsizetype(0), qsizetype(-5), qsizetype(1), qsizetype(1022), qsizetype(1), qsizetype(1024), qsizetype(500)}) {
        SCOPED_TRACE(count);
        const qsizetype size = store.size();
        const std::uint64_t first = store.firstSerial();
        store.removeFirst(count);
        EXPECT_EQ(store.size(), size - std::max<qsizetype>(count, 0));
        EXPECT_EQ(store.firstSerial(), first + std::uint64_t(std::max<qsizetype>(count, 0)));
        expectSerials();
        appendLines(100);
        expectSerials();
    }
    // 2,548 lines removed and 700 appended: whole blocks have been given back.
    EXPECT_LT(store.bytesUsed(), full - 1000 * 10);

    // More than there is: all go, and the serials go on from there.
    store.removeFirst(store.size() + 10);
    EXPECT_TRUE(store.isEmpty());
    // The next serial equals the number of lines ever appended.
    EXPECT_EQ(store.firstSerial(), appended);
    EXPECT_EQ(store.textBytes(), 0u);
    appendLines(1);
    expectSerials();
}

TEST(LineStore, ClearForgetsLinesHostsAndSerials)
{
    // An empty store's own overhead is the baseline after clear.
    const std::size_t empty = LineStore().bytesUsed();
    LineStore store;
    for (int i = 0; i < 3000; ++i)
        store.append(Text(u"\u20ac line ") + QString::number(i),
                     PaneLineInfo{i % 8, QStringLiteral("host-%1").arg(i % 300), Record(Bytes("line"))});
    store.removeFirst(100);
    store.setMarks(5, 9);
    store.clear();
    EXPECT_TRUE(store.isEmpty());
    // Unlike removeFirst, clear starts the serials again at 0.
    EXPECT_EQ(store.firstSerial(), 0u);
    EXPECT_EQ(store.textBytes(), 0u);
    // Blocks, hosts and records are all released, back to the empty store's size.
    EXPECT_EQ(store.bytesUsed(), empty);

    const PaneLineInfo info{4, QStringLiteral("host-7"), Record(Bytes("again"))};
    store.append(QStringLiteral("again"), info);
    EXPECT_EQ(store.firstSerial(), 0u);
    ExpectLine(store, 0, QStringLiteral("again"), info);
    EXPECT_EQ(store.marks(0), 0);
}

TEST(LineStore, MarksStayWithTheirLines)
{
    LineStore store;
    for (int i = 0; i < 2100; ++i)
        store.append(QStringLiteral("line %1").arg(i), PaneLineInfo{});
    for (qsizetype i = 0; i < store.size(); i += 7)
        store.setMarks(i, std::uint8_t(1 + i % 251));
    // 1030 removed lines cross index 1024, so the marks must follow their lines across that point.
    store.removeFirst(1030);
    for (qsizetype i = 0; i < store.size(); ++i) {
        const auto serial = qsizetype(store.firstSerial()) + i;
        // The expected mark is worked out from the serial, which is the line's original index.
        ASSERT_EQ(store.marks(i), serial % 7 == 0 ? 1 + serial % 251 : 0) << "serial " << serial;
    }
    store.setMarks(0, 0xff);
    EXPECT_EQ(store.marks(0), 0xff);
    store.append(QStringLiteral("new"), PaneLineInfo{});
    // A line appended after marks were set elsewhere still starts at 0.
    EXPECT_EQ(store.marks(store.size() - 1), 0);
}

// A host is kept once however many lines name it (as host or as peer), and only while one does.
TEST(LineStore, HostIsKeptOnceAndOnlyWhileALineNamesIt)
{
    const QString longHost(2000, u'h');
    // Building from constData and size copies the characters, so any sharing must come from the
    // store, not from Qt's implicit sharing of one buffer.
    const auto ownCopy = [&] { return QString(longHost.constData(), longHost.size()); };
    // 2000 UTF-16 characters take 4000 bytes.
    constexpr std::size_t LongHostBytes = 2 * 2000;

    LineStore store;
    store.append(QStringLiteral("a"), PaneLineInfo{6, ownCopy()});
    const std::size_t once = store.bytesUsed();
    for (int i = 0; i < 100; ++i)
        store.append(QStringLiteral("b"), PaneLineInfo{6, QStringLiteral("short"), Record(Bytes("b"), ownCopy())});
    store.append(QStringLiteral("c"), PaneLineInfo{6, QStringLiteral("last")});
    // The hundred uses must cost less than a tenth of a hundred copies.
    EXPECT_LT(store.bytesUsed() - once, 100 * LongHostBytes / 10);

    // Still named by the hundred peers: nothing to give back.
    const std::size_t named = store.bytesUsed();
    // Line "a" goes, but the hundred peers still name the long host, so memory does not change.
    store.removeFirst(1);
    EXPECT_EQ(store.bytesUsed(), named);
    // Named by none: gone.
    store.removeFirst(100);
    // With all hundred gone, only "last" is left and nothing names the long host, so its bytes are
    // released.
    EXPECT_GE(named - store.bytesUsed(), LongHostBytes);
    EXPECT_EQ(store.host(0), QStringLiteral("last"));
    // "last" had no record, so its peer is empty.
    EXPECT_EQ(store.info(0).record.peer, QString());

    // Named again, it is back, and counted again.
    const std::size_t without = store.bytesUsed();
    store.append(QStringLiteral("d"), PaneLineInfo{6, ownCopy()});
    EXPECT_EQ(store.host(1), longHost);
    EXPECT_GE(store.bytesUsed() - without, LongHostBytes);
}

// Ten thousand hosts, most going while others come: every line keeps its own host throughout, and
// a host still named is found again rather than stored twice.
TEST(LineStore, ManyHostsComeAndGo)
{
    // Long enough that a second copy of one would show in bytesUsed.
    const auto hostOf = [](int n) { return QStringLiteral("host-%1.").arg(n) + QString(300, u'x'); };
    LineStore store;
    std::deque<std::pair<QString, QString>> expected; // host, peer
    int next = 0;
    const auto appendLines = [&](int count) {
        for (int i = 0; i < count; ++i, ++next) {
            // Every third one a host that may have come and gone before.
            const QString host = hostOf(next > 10000 && next % 3 == 0 ? next % 5000 : next);
            // Peers cycle through 97 names, so each is shared by many lines.
            const QString peer = hostOf(next % 97);
            store.append(QStringLiteral("line"), PaneLineInfo{6, host, Record(Bytes("x"), peer)});
            expected.emplace_back(host, peer);
        }
    };
    appendLines(10000);
    for (int round = 0; round < 5; ++round) {
        // 2000, 2500, 3000, 3500 and 4000 lines go over the rounds while 3000 come in each time.
        const qsizetype count = 2000 + round * 500;
        store.removeFirst(count);
        // min keeps the model's erase in range if a count were larger than the model.
        expected.erase(expected.begin(),
                       expected.begin() + std::ptrdiff_t(std::min<qsizetype>(count, qsizetype(expected.size()))));
        appendLines(3000);
        ASSERT_EQ(store.size(), qsizetype(expected.size()));
        for (qsizetype i = 0; i < store.size(); ++i) {
            ASSERT_EQ(store.host(i), expected[std::size_t(i)].first) << "round " << round << " line " << i;
            ASSERT_EQ(store.info(i).record.peer, expected[std::size_t(i)].second);
        }
    }
    const std::size_t before = store.bytesUsed();
    const qsizetype live = store.size();
    // Every live line's host and peer is appended again; each must be found already stored.
    for (qsizetype i = 0; i < live; ++i)
        store.append(
            QStringLiteral("line"),
            PaneLineInfo{6, expected[std::size_t(i)].first, Record(Bytes("x"), expected[std::size_t(i)].second)});
    // A line's fixed part and its few bytes of text; a second copy of a host would be 600 more.
    EXPECT_LT(store.bytesUsed() - before, std::size_t(live) * 80);
}

// Lines too large for a block's offsets round-trip too, and give their memory back.
TEST(LineStore, HugeLinesRoundTripAndGiveTheirMemoryBack)
{
    LineStore store;
    store.append(QStringLiteral("before"), PaneLineInfo{6, QStringLiteral("h")});
    const QString wide = QString(400000, QChar(0x65e5)); // 1.2 MB of UTF-8
    // The record's bytes are the wide line's last 1000 characters in UTF-8, a tail of its text.
    const PaneLineInfo wideInfo{6, QStringLiteral("h"), Record(wide.right(1000).toUtf8())};
    store.append(wide, wideInfo);
    const QString narrow = QString(2000000, u'n');
    // Three million bytes in a repeating pattern, unrelated to the narrow text, so they are stored
    // apart from it.
    QByteArray bytes(3000000, '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7 % 256);
    const PaneLineInfo narrowInfo{6, QStringLiteral("h"), Record(bytes)};
    store.append(narrow, narrowInfo);
    store.append(QStringLiteral("after"), PaneLineInfo{6, QStringLiteral("h")});

    ExpectLine(store, 1, wide, wideInfo);
    ExpectLine(store, 2, narrow, narrowInfo);
    EXPECT_EQ(store.text(3), QStringLiteral("after"));
    EXPECT_EQ(store.textBytes(), 6 + 1200000 + 2000000 + 5u);
    const std::size_t used = store.bytesUsed();
    EXPECT_GE(used, 1200000u + 2000000 + 3000000);
    store.removeFirst(3);
    // Removing the first three lines must free at least the huge text and bytes they held.
    EXPECT_LE(store.bytesUsed(), used - (1200000 + 2000000 + 3000000));
    EXPECT_EQ(store.text(0), QStringLiteral("after"));
}

QString RandomText(std::mt19937 &random)
{
    static const char16_t *const pieces[] = {u"a",
                                             u"Z",
                                             u" ",
                                             u"#012",
                                             u"\t",
                                             u"\u00e9",
                                             u"\u00ff",
                                             u"\u20ac",
                                             u"\u65e5\u672c",
                                             u"\U0001F600",
                                             u"\u00a0",
                                             u"0",
                                             u"sshd[1234]: ",
                                             u"host-0042 ",
                                             u"\ufffd"};
    // Mostly one kind of text to a line, as lines come.
    const std::size_t kinds = random() % 3 == 0 ? std::size(pieces) : random() % 2 == 0 ? 5 : 7;
    QString text;
    // One line in ten is empty.
    const int count = random() % 10 == 0 ? 0 : int(random() % 40);
    for (int i = 0; i < count; ++i)
        text += QStringView(pieces[random() % kinds]);
    return text;
}

KeptRecord RandomRecord(std::mt19937 &random, const QString &line, const QStringList &peers)
{
    QByteArray bytes;
    // Cases: 0 null bytes, 1 empty bytes, 2 the line's tail, 3 a header then the tail, 4 and 5 up
    // to 59 random bytes.
    switch (random() % 6) {
    case 0:
        break; // null
    case 1:
        bytes = Bytes("");
        break;
    case 2: {
        // The line's tail, in the encoding the store would choose or in UTF-8.
        const QString tail = line.right(qsizetype(random() % (line.size() + 1)));
        bytes = random() % 2 == 0 ? tail.toUtf8() : tail.toLatin1();
        break;
    }
    case 3: {
        // A header of its own, then the line's tail.
        const QString tail = line.right(qsizetype(random() % (line.size() + 1)));
        bytes = QByteArrayLiteral("<13>1 header ") + QByteArray::number(int(random() % 1000)) + tail.toUtf8();
        break;
    }
    default: {
        bytes = Bytes("");
        const int size = int(random() % 60);
        for (int i = 0; i < size; ++i)
            bytes.append(char(random() % 256));
        break;
    }
    }
    // Peers are drawn from the same host list as hosts, so null and empty peers occur and names
    // are shared between hosts and peers.
    KeptRecord record = Record(bytes, peers[qsizetype(random() % peers.size())], std::int64_t(random()) * 1000,
                               double(random()) / 7.0, std::uint16_t(random()), Transport(random() % 3));
    return record;
}

// The store against a plain deque of what was appended, under appends, removals of every size,
// marks and clears.
TEST(LineStore, BehavesLikeADequeOfItsLines)
{
    std::mt19937 random(20261214);
    // The list starts with a null and an empty host, which must stay apart.
    QStringList hosts{QString(), QString::fromLatin1("", 0)};
    for (int i = 0; i < 40; ++i)
        hosts.append(i % 5 == 0 ? Text(u"h\u00f6st-") + QString::number(i) : QStringLiteral("host-%1").arg(i));
    struct Kept
    {
        QString line;
        PaneLineInfo info;
        std::uint8_t marks = 0;
    };
    std::deque<Kept> model;
    std::uint64_t firstSerial = 0;
    LineStore store;

    const auto check = [&](qsizetype index) {
        const Kept &kept = model[std::size_t(index)];
        ExpectLine(store, index, kept.line, kept.info);
        EXPECT_EQ(store.marks(index), kept.marks);
    };

    for (int step = 0; step < 200; ++step) {
        SCOPED_TRACE(step);
        const unsigned op = random() % 20;
        // Of 20 draws, 12 append, 7 remove from the front and 1 clears.
        if (op < 12) {
            // A quarter of the appends add up to 2999 lines, enough to run past index 1024.
            const int count = random() % 4 == 0 ? int(random() % 3000) : int(random() % 50);
            for (int i = 0; i < count; ++i) {
                Kept kept;
                kept.line = RandomText(random);
                // One line in fifty gets severity 300, beyond a byte; the rest run from -1 to 7.
                const int severity = random() % 50 == 0 ? 300 : int(random() % 9) - 1;
                kept.info = PaneLineInfo{severity, hosts[qsizetype(random() % hosts.size())],
                                         RandomRecord(random, kept.line, hosts)};
                store.append(kept.line, kept.info);
                model.push_back(std::move(kept));
            }
        } else if (op < 19) {
            // Counts run from -5 to the model's size plus 14, so negative and oversized removals
            // occur.
            const qsizetype count = qsizetype(random() % (model.size() + 20)) - 5;
            store.removeFirst(count);
            // The model removes as the store is expected to: nothing for a negative count,
            // everything for one past the end.
            const auto removed = std::size_t(std::clamp<qsizetype>(count, 0, qsizetype(model.size())));
            model.erase(model.begin(), model.begin() + std::ptrdiff_t(removed));
            firstSerial += removed;
        } else {
            store.clear();
            model.clear();
            firstSerial = 0;
        }
        // Up to 20 random marks a step, on random lines, some set more than once.
        for (int i = 0; !model.empty() && i < 20; ++i) {
            const auto index = std::size_t(random() % model.size());
            const auto marks = std::uint8_t(random());
            store.setMarks(qsizetype(index), marks);
            model[index].marks = marks;
        }

        ASSERT_EQ(store.size(), qsizetype(model.size()));
        ASSERT_EQ(store.firstSerial(), firstSerial);
        std::size_t utf8 = 0;
        for (const Kept &kept : model)
            utf8 += std::size_t(kept.line.toUtf8().size());
        // textBytes must equal the sum of the lines' UTF-8 sizes after every step.
        ASSERT_EQ(store.textBytes(), utf8);
        if (model.empty())
            continue;
        // The first and last lines are always checked, then 40 at random, to keep each step quick.
        check(0);
        check(qsizetype(model.size()) - 1);
        for (int i = 0; i < 40; ++i)
            check(qsizetype(random() % model.size()));
    }
    // At the end every line is checked once.
    for (qsizetype i = 0; i < store.size(); ++i)
        check(i);
}

} // namespace
