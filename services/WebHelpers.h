#pragma once

#include "core/Exception.h"

#include <QString>
#include <QStringList>

#include <chrono>

namespace Norvale::Web {

/// A form post that could not be completed: name resolution, connection, TLS, time-out, or
/// (plain-HTTP path only) an HTTP error status. The message is readable as it stands.
class PostFormError : public Exception
{
public:
    using Exception::Exception;
};

inline constexpr std::chrono::milliseconds DefaultConnectTimeout{10000};
inline constexpr std::chrono::milliseconds DefaultResponseTimeout{10000};
/// The largest answer body PostForm takes; a longer one fails the request.
inline constexpr qsizetype MaxAnswerBytes = 64 * 1024;

/**
 * Posts Fields (lines "name=value") as an HTML form to URL and returns the answer's body as text.
 *
 * A URL that begins with "https://" (case-sensitive) takes the HTTPS path: a "Connection: close"
 * header, content type with "; charset=utf-8", lines without "=" or starting with "=" dropped,
 * any HTTP status returns its body, and an answer without a character set is read as UTF-8.
 * Every other URL takes the plain path: no extra header, no character set in the content type,
 * a line without "=" encoded whole, a status outside 2xx raises, and an answer without a usable
 * character set is read one byte per character.
 *
 * The connect time-out bounds the connection (TLS handshake included); the response time-out
 * bounds every wait for the answer once the request can be sent. Certificates are always
 * verified. Blocks the calling thread; safe to call from several threads at once.
 *
 * An answer body of more than MaxAnswerBytes is not read on: the transfer is abandoned and the
 * request fails, so a server that never stops sending costs a bounded amount of memory.
 *
 * @throws PostFormError when the request cannot be completed.
 */
QString PostForm(const QString &URL, const QStringList &Fields,
                 std::chrono::milliseconds connectTimeout = DefaultConnectTimeout,
                 std::chrono::milliseconds responseTimeout = DefaultResponseTimeout);

/// What PostHttpsThenHttp got: the answer, and whether it came over plain HTTP.
struct PostedAnswer
{
    QString Answer;
    bool OverHttp = false; ///< the HTTPS attempt raised
};

/**
 * The maker's rule for its addresses: PostForm to HttpsURL and, only when that attempt raises
 * (anything at all), once more to HttpURL, each attempt with the given time-outs. An HTTPS answer,
 * whatever its status, is never repeated.
 *
 * @throws what the plain attempt raises (PostFormError when it cannot be completed).
 */
PostedAnswer PostHttpsThenHttp(const QString &HttpsURL, const QString &HttpURL, const QStringList &Fields,
                               std::chrono::milliseconds connectTimeout = DefaultConnectTimeout,
                               std::chrono::milliseconds responseTimeout = DefaultResponseTimeout);

/// The form encoding shared by both paths of PostForm: UTF-8 bytes; letters, digits and
/// "*-._" kept; space as "+"; everything else as "%XX" in upper case.
QByteArray FormEncode(const QString &text);

/// The request body that PostForm sends for Fields on the HTTPS path (https true) or the plain path.
QByteArray FormBody(const QStringList &Fields, bool https);

/// The value between "<tag>" and "</tag>" (tag lower-cased) when Line is exactly that, else "".
QString GetTagValue(const QString &Line, const QString &Tag);

/// The user's locale as language-country (for example "de-DE"), "en-US" when none is set, or
/// "xx" when it cannot tell.
QString GetLocaleCode();

/// The language-country code of a POSIX locale name such as "de_DE.UTF-8"; "en-US" for no name,
/// "C" and "POSIX"; "xx" for a name it cannot read.
QString LocaleCodeFromName(const QString &localeName);

/// Test-only: names a PEM file of certificates that HTTPS posts trust instead of the system's.
/// Verification itself stays on. An empty path restores the system's trust store.
void setTrustedCaFileForTesting(const QString &path);

} // namespace Norvale::Web
