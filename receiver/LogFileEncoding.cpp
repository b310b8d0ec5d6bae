/*
 * Converts between text and the log file's four encodings. Sniff reads the byte-order mark.
 * FromAnsi and AnsiToUtf8 map Windows-1252 bytes through a 32-entry table for 0x80..0x9F and
 * unchanged everywhere else. Encode and AppendEncoded produce a text's bytes in a given kind.
 * Their Ansi branches narrow each UTF-16 unit to one byte, so they depend on the caller having
 * checked SameInAnsiAndUtf8 first.
 */
#include "receiver/LogFileEncoding.h"

#include "core/PlainRuns.h"

#include <array>

namespace Norvale::LogFileEncoding {

namespace {

// Code points of Windows-1252 bytes 0x80..0x9F; the undefined ones keep their C1 control.
constexpr std::array<char16_t, 32> Cp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char16_t AnsiToUnicode(unsigned char byte)
{
    // Bytes 0x00..0x7F and 0xA0..0xFF are the same code point in Windows-1252 and Latin-1. For
    // example, 0x80 maps to Cp1252High[0], which is U+20AC, while 0xE9 stays U+00E9.
    return byte >= 0x80 && byte <= 0x9F ? Cp1252High[byte - 0x80] : char16_t(byte);
}

/// Writes c (never a surrogate: Windows-1252 has none) as UTF-8; returns the end of what it wrote.
char *PutUtf8(char *out, char16_t c)
{
    // A code point takes one byte below U+0080, two below U+0800 and three otherwise. For example,
    // U+20AC gives E2 82 AC, which is why AnsiToUtf8's output needs room for three bytes per input
    // byte.
    if (c < 0x80) {
        *out++ = char(c);
    } else if (c < 0x800) {
        *out++ = char(0xC0 | (c >> 6));
        *out++ = char(0x80 | (c & 0x3F));
    } else {
        *out++ = char(0xE0 | (c >> 12));
        *out++ = char(0x80 | ((c >> 6) & 0x3F));
        *out++ = char(0x80 | (c & 0x3F));
    }
    return out;
}

} // namespace

Kind Sniff(const QByteArray &firstBytes)
{
    // Any first bytes without one of the three marks count as Ansi, an empty array included.
    if (firstBytes.startsWith(Utf8Bom))
        return Kind::Utf8;
    if (firstBytes.startsWith("\xFF\xFE"))
        return Kind::Utf16LE;
    if (firstBytes.startsWith("\xFE\xFF"))
        return Kind::Utf16BE;
    return Kind::Ansi;
}

QString FromAnsi(const QByteArray &bytes)
{
    QString text(bytes.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        text[i] = QChar(AnsiToUnicode(static_cast<unsigned char>(bytes[i])));
    return text;
}

bool SameInAnsiAndUtf8(QStringView text)
{
    const auto n = static_cast<std::size_t>(text.size());
    // The text qualifies only when AsciiUnits reports all n units; an empty text gives 0 == 0 and
    // so qualifies.
    return PlainRuns::AsciiUnits(reinterpret_cast<const char16_t *>(text.data()), n) == n;
}

QByteArray Encode(QStringView Text, Kind kind)
{
    switch (kind) {
    case Kind::Ansi:
        return Text.toLatin1(); // only ever called with ASCII text
    case Kind::Utf8:
        return Text.toUtf8();
    case Kind::Utf16LE:
    case Kind::Utf16BE: {
        const bool little = kind == Kind::Utf16LE;
        QByteArray bytes;
        bytes.reserve(Text.size() * 2);
        for (QChar c : Text) {
            // Each UTF-16 unit, surrogates included, is split into its two bytes, and no mark is
            // written. For example, U+20AC gives AC 20 for Utf16LE and 20 AC for Utf16BE.
            const char low = char(c.unicode() & 0xFF);
            const char high = char(c.unicode() >> 8);
            bytes.append(little ? low : high);
            bytes.append(little ? high : low);
        }
        return bytes;
    }
    }
    // This is reached only for a kind value outside the four enumerators.
    return {};
}

void AppendEncoded(QByteArray &out, QStringView text, Kind kind)
{
    if (kind == Kind::Ansi) {
        // Only ever called with ASCII text; the narrowing loop saves a temporary per message.
        const qsizetype start = out.size();
        // The output grows by one byte per UTF-16 unit, which is correct only because the text is
        // ASCII.
        out.resize(start + text.size());
        PlainRuns::CopyAsciiUnits(reinterpret_cast<const char16_t *>(text.data()),
                                  static_cast<std::size_t>(text.size()), out.data() + start, false);
        return;
    }
    out += Encode(text, kind);
}

qsizetype AnsiToUtf8(const char *in, qsizetype size, char *out)
{
    char *const begin = out;
    for (qsizetype i = 0; i < size; ++i)
        out = PutUtf8(out, AnsiToUnicode(static_cast<unsigned char>(in[i])));
    return out - begin;
}

} // namespace Norvale::LogFileEncoding
