/*
 * Tests the helpers that read and write syslog.txt in its encoding. Sniff picks a kind from a
 * leading byte-order mark, FromAnsi maps Windows-1252 bytes to text, and SameInAnsiAndUtf8 decides
 * whether text has the same bytes in both encodings. Encode and AppendEncoded give the bytes of
 * text without a mark, and AnsiToUtf8 converts raw bytes into a buffer the caller provides. Each
 * test calls these directly on small inputs and compares the exact results.
 */
#include "receiver/LogFileEncoding.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

using namespace Norvale;

TEST(LogFileEncoding, SniffsTheMarksAndTreatsEverythingElseAsAnsi)
{
    using Kind = LogFileEncoding::Kind;
    EXPECT_EQ(LogFileEncoding::Sniff(QByteArray("\xEF\xBB\xBF"
                                                "abc")),
              Kind::Utf8);
    EXPECT_EQ(LogFileEncoding::Sniff(QByteArray("\xFF\xFE"
                                                "a\0",
                                                4)),
              Kind::Utf16LE);
    EXPECT_EQ(LogFileEncoding::Sniff(QByteArray("\xFE\xFF"
                                                "\0a",
                                                4)),
              Kind::Utf16BE);
    EXPECT_EQ(LogFileEncoding::Sniff(QByteArray()), Kind::Ansi);
    // A mark cut short, such as the first two of the three UTF-8 bytes or a lone 0xFF, counts as
    // ANSI, just as empty input does. Only a whole mark changes the kind.
    EXPECT_EQ(LogFileEncoding::Sniff(QByteArray("\xEF\xBB")), Kind::Ansi);
    EXPECT_EQ(LogFileEncoding::Sniff(QByteArray("\xFF")), Kind::Ansi);
    EXPECT_EQ(LogFileEncoding::Sniff(QByteArray("abcd")), Kind::Ansi);
}

TEST(LogFileEncoding, ConvertsEveryWindows1252Byte)
{
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(char(b));
    const QString text = LogFileEncoding::FromAnsi(all);
    ASSERT_EQ(text.size(), 256);
    for (int b = 0; b < 0x80; ++b)
        EXPECT_EQ(text[b].unicode(), b);
    // Bytes below 0x80 and from 0xA0 up keep their own value as the code point. Only 0x80 to 0x9F
    // differ from Latin-1.
    for (int b = 0xA0; b < 0x100; ++b)
        EXPECT_EQ(text[b].unicode(), b);
    EXPECT_EQ(text[0x80].unicode(), 0x20AC); // euro sign
    EXPECT_EQ(text[0x85].unicode(), 0x2026); // ellipsis
    EXPECT_EQ(text[0x8A].unicode(), 0x0160);
    EXPECT_EQ(text[0x92].unicode(), 0x2019);
    EXPECT_EQ(text[0x99].unicode(), 0x2122); // trade mark
    EXPECT_EQ(text[0x9F].unicode(), 0x0178);
    // The five bytes Windows-1252 leaves undefined still give one character each, equal to the
    // byte, so the text keeps 256 characters.
    for (int b : {0x81, 0x8D, 0x8F, 0x90, 0x9D})
        EXPECT_EQ(text[b].unicode(), b) << "undefined byte " << b;
}

TEST(LogFileEncoding, OnlyAsciiTextIsTheSameInAnsiAndUtf8)
{
    EXPECT_TRUE(LogFileEncoding::SameInAnsiAndUtf8(QString()));
    // DEL (0x7F) and control characters such as CR and LF are still ASCII, so they keep the text
    // the same in both encodings.
    EXPECT_TRUE(LogFileEncoding::SameInAnsiAndUtf8(QStringLiteral("<13>Nov 25 host tag: plain\r\n\x7F")));
    EXPECT_FALSE(LogFileEncoding::SameInAnsiAndUtf8(QStringLiteral(u"caf\u00E9")));
    EXPECT_FALSE(LogFileEncoding::SameInAnsiAndUtf8(QStringLiteral(u"\u0080")));
    // U+FFFD is above ASCII, so text holding a replacement character does not count as the same.
    EXPECT_FALSE(LogFileEncoding::SameInAnsiAndUtf8(QStringLiteral(u"bad \uFFFD byte")));
}

TEST(LogFileEncoding, EncodeGivesTheTextsBytesWithoutAMark)
{
    using Kind = LogFileEncoding::Kind;
    const struct
    {
        const char *name;
        QString text;
        Kind kind;
        QByteArray bytes;
    } rows[] = {
        {"ANSI, ASCII text", QStringLiteral("<13>a b\r\n"), Kind::Ansi, QByteArray("<13>a b\r\n")},
        {"ANSI, empty", QString(), Kind::Ansi, QByteArray()},
        {"UTF-8", QStringLiteral(u"a\u00E9\u20AC"), Kind::Utf8, QByteArray("a\xC3\xA9\xE2\x82\xAC")},
        // A character beyond the first plane as its surrogate pair, each half in the byte order.
        {"UTF-16 LE", QStringLiteral(u"A\u20AC\U0001F600"), Kind::Utf16LE,
         QByteArray("A\0\xAC\x20\x3D\xD8\x00\xDE", 8)},
        {"UTF-16 BE", QStringLiteral(u"A\u20AC\U0001F600"), Kind::Utf16BE,
         QByteArray("\0A\x20\xAC\xD8\x3D\xDE\x00", 8)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Comparing hex with spaces makes a failure print the bytes one by one.
        EXPECT_EQ(LogFileEncoding::Encode(row.text, row.kind).toHex(' '), row.bytes.toHex(' '));
        // Appended after what a batch already holds, byte for byte the same.
        QByteArray batch("before|");
        LogFileEncoding::AppendEncoded(batch, row.text, row.kind);
        EXPECT_EQ(batch.toHex(' '), (QByteArray("before|") + row.bytes).toHex(' '));
    }
}

TEST(LogFileEncoding, AnsiToUtf8IsTheUtf8OfTheAnsiText)
{
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(char(b));
    // Sized for three output bytes per input byte, the most one byte grows to.
    QByteArray out(all.size() * 3, '\0');
    const qsizetype size = LogFileEncoding::AnsiToUtf8(all.constData(), all.size(), out.data());
    // Only the first size bytes are written. The zeros after them are ignored.
    EXPECT_EQ(out.left(size).toHex(' '), LogFileEncoding::FromAnsi(all).toUtf8().toHex(' '));
    // The euro sign takes all three bytes a byte may grow to.
    EXPECT_EQ(LogFileEncoding::AnsiToUtf8("\x80", 1, out.data()), 3);
    EXPECT_EQ(LogFileEncoding::AnsiToUtf8("", 0, out.data()), 0);
}
