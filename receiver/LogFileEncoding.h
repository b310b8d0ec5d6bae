#pragma once

// The encodings of the log file: what its first bytes announce, the Windows-1252 ("ANSI") code
// page it has without a mark, and the texts in each of them.

#include <QByteArray>
#include <QString>
#include <QStringView>

namespace Norvale::LogFileEncoding {

enum class Kind {
    Ansi,
    Utf8,
    Utf16LE,
    Utf16BE,
};

/// The UTF-8 byte-order mark that a converted file starts with.
inline constexpr char Utf8Bom[] = "\xEF\xBB\xBF";

/// The encoding that a file's first bytes (at most four are looked at) announce.
Kind Sniff(const QByteArray &firstBytes);

/// Windows-1252 bytes as text; the five bytes it leaves undefined become the C1 controls of the same value.
QString FromAnsi(const QByteArray &bytes);

/// Whether the text's Windows-1252 bytes are its UTF-8 bytes as well.
bool SameInAnsiAndUtf8(QStringView text);

/// Text's bytes in kind (UTF-16 without a mark). Ansi only for text that SameInAnsiAndUtf8.
QByteArray Encode(QStringView Text, Kind kind);

/// Appends text's bytes in kind to out, as Encode gives them.
void AppendEncoded(QByteArray &out, QStringView text, Kind kind);

/// Writes the Windows-1252 bytes in[0, size) as UTF-8 to out, which has room for 3 * size bytes;
/// returns how many bytes it wrote.
qsizetype AnsiToUtf8(const char *in, qsizetype size, char *out);

} // namespace Norvale::LogFileEncoding
