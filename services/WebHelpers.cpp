/*
 * Posts HTML forms with libcurl and supplies the small text helpers that go with the answers.
 * PostForm builds the body with FormBody and FormEncode and the headers with headerList, then runs
 * one easy handle inside a multi handle and drives it in its own loop. That loop lets the response
 * time-out start when the request is ready and restart with each callback. The callbacks fill a
 * Transfer that belongs to the call; afterwards PostForm reads libcurl's result, checks the status
 * on the plain path only, and decodes the body by its declared character set. The trusted CA file
 * is the only shared mutable state, guarded by a mutex and copied once per post.
 */
#include "services/WebHelpers.h"

#include <QLocale>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QtGlobal>

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

namespace Norvale::Web {

namespace {

using Clock = std::chrono::steady_clock;

// Guards g_trustedCaFile, which a test may set on one thread while posts read it on others.
std::mutex g_trustMutex;
std::string g_trustedCaFile;

// Returns a copy taken under the lock, so a later change cannot alter the path a running transfer
// was given.
std::string trustedCaFile()
{
    std::lock_guard lock(g_trustMutex);
    return g_trustedCaFile;
}

// curl_global_init is not thread-safe, so the first caller from any thread does it, once.
void ensureCurlInitialised()
{
    // The result is kept in a static so that every later caller, not only the first, sees a failed
    // initialisation and raises.
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK)
        throw PostFormError(QString::fromUtf8(curl_easy_strerror(result)));
}

struct EasyDeleter
{
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter
{
    void operator()(CURLM *handle) const { curl_multi_cleanup(handle); }
};
struct SlistDeleter
{
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The easy handle must leave the multi handle before either is cleaned up.
class Attachment
{
public:
    // Raising here means the destructor never runs, so curl_multi_remove_handle is only called for
    // a handle that was really added.
    Attachment(CURLM *multi, CURL *easy)
        : m_multi(multi)
        , m_easy(easy)
    {
        const CURLMcode code = curl_multi_add_handle(m_multi, m_easy);
        if (code != CURLM_OK)
            throw PostFormError(QString::fromUtf8(curl_multi_strerror(code)));
    }
    // In PostForm this object is declared after both handle owners, so it is destroyed first and
    // the removal comes before either cleanup.
    ~Attachment() { curl_multi_remove_handle(m_multi, m_easy); }
    Attachment(const Attachment &) = delete;
    Attachment &operator=(const Attachment &) = delete;

private:
    CURLM *m_multi;
    CURL *m_easy;
};

// Per-call state written by the three callbacks and read by PostForm's loop; lastActivity only
// counts for the time-out once requestReady is set.
struct Transfer
{
    QByteArray body;
    QByteArray statusLine;
    bool requestReady = false;
    bool tooLarge = false;
    Clock::time_point lastActivity = Clock::now();
};

size_t onBody(char *data, size_t size, size_t count, void *user)
{
    auto *transfer = static_cast<Transfer *>(user);
    const size_t bytes = size * count;
    // With the 65536-byte limit and 65000 bytes already held, a 600-byte piece exceeds the 536
    // left and fails; the body can reach exactly the limit but never pass it, so the subtraction
    // never goes negative.
    if (bytes > static_cast<size_t>(MaxAnswerBytes - transfer->body.size())) {
        // Anything but the full count makes libcurl abandon the transfer.
        transfer->tooLarge = true;
        return 0;
    }
    // Each accepted piece also restarts the response time-out.
    transfer->body.append(data, static_cast<qsizetype>(bytes));
    transfer->lastActivity = Clock::now();
    return bytes;
}

size_t onHeader(char *data, size_t size, size_t count, void *user)
{
    auto *transfer = static_cast<Transfer *>(user);
    const size_t bytes = size * count;
    // libcurl hands over one header line at a time, line break included, which trimmed() removes
    // from the kept status line.
    const QByteArray line(data, static_cast<qsizetype>(bytes));
    // An interim answer (100 Continue) comes first; the last status line is the one that counts.
    if (line.startsWith("HTTP/"))
        transfer->statusLine = line.trimmed();
    // Every header line counts as activity, so a slow stream of headers keeps the time-out from
    // firing.
    transfer->lastActivity = Clock::now();
    return bytes;
}

// libcurl calls this once the connection is set up and before the request goes out; from here on
// PostForm measures the wait for the answer.
int onRequestReady(void *user, char *, char *, int, int)
{
    auto *transfer = static_cast<Transfer *>(user);
    transfer->requestReady = true;
    transfer->lastActivity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// Turns any rejected option into a PostFormError, so PostForm never goes on with a handle that is
// only partly set up.
template <typename T>
void setOption(CURL *easy, CURLoption option, T value)
{
    const CURLcode code = curl_easy_setopt(easy, option, value);
    if (code != CURLE_OK)
        throw PostFormError(QString::fromUtf8(curl_easy_strerror(code)));
}

SlistPtr headerList(bool https)
{
    SlistPtr list;
    auto add = [&list](const char *header) {
        // curl_slist_append returns the list's head, which after the first header is the same
        // pointer as before.
        curl_slist *grown = curl_slist_append(list.get(), header);
        if (!grown)
            throw PostFormError(QStringLiteral("Out of memory while building the request headers"));
        (void)list.release();
        list.reset(grown);
    };
    if (https) {
        add("Content-Type: application/x-www-form-urlencoded; charset=utf-8");
        add("Connection: close");
    } else {
        add("Content-Type: application/x-www-form-urlencoded");
    }
    // Without this libcurl would announce larger bodies with "Expect: 100-continue" and wait.
    add("Expect:");
    return list;
}

// For "text/html; Charset=\"ISO-8859-1\"" the parameter name is matched without regard to case and
// the quotes are removed, giving "ISO-8859-1"; parts[0], the media type, is skipped and the first
// charset parameter wins.
QByteArray declaredCharset(const char *contentType)
{
    if (!contentType)
        return {};
    const QList<QByteArray> parts = QByteArray(contentType).split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts.at(i).trimmed();
        const qsizetype equals = parameter.indexOf('=');
        if (equals < 0 || parameter.left(equals).trimmed().toLower() != "charset")
            continue;
        QByteArray value = parameter.mid(equals + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return {};
}

QString decodeAnswer(const QByteArray &body, const QByteArray &charset, bool https)
{
    // A charset name QStringDecoder does not know falls through to the path's default, just as a
    // missing one does.
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid())
            return decoder.decode(body);
    }
    return https ? QString::fromUtf8(body) : QString::fromLatin1(body);
}

} // namespace

// "ä b" becomes UTF-8 C3 A4 20 and is encoded as "%C3%A4+b"; three output bytes per input byte is
// the most any byte needs, hence the reserve.
QByteArray FormEncode(const QString &text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() * 3);
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '*'
            || byte == '-' || byte == '.' || byte == '_') {
            out.append(c);
        } else if (byte == ' ') {
            out.append('+');
        } else {
            out.append('%');
            out.append(hex[byte >> 4]);
            out.append(hex[byte & 0x0F]);
        }
    }
    return out;
}

// Only the first "=" splits a line, so later ones are encoded as "%3D". For {"a=1", "x", "=y"} the
// HTTPS body is "a=1" and the plain body "a=1&x&=y".
QByteArray FormBody(const QStringList &Fields, bool https)
{
    QList<QByteArray> parts;
    for (const QString &line : Fields) {
        const qsizetype equals = line.indexOf(u'=');
        if (https) {
            if (equals <= 0)
                continue;
        } else if (equals < 0) {
            parts.append(FormEncode(line));
            continue;
        }
        parts.append(FormEncode(line.left(equals)) + '=' + FormEncode(line.mid(equals + 1)));
    }
    return parts.join('&');
}

QString PostForm(const QString &URL, const QStringList &Fields, std::chrono::milliseconds connectTimeout,
                 std::chrono::milliseconds responseTimeout)
{
    ensureCurlInitialised();
    const bool https = URL.startsWith(QStringLiteral("https://"));

    // Everything libcurl points into is declared before the handles, so it outlives them.
    const QByteArray url = URL.toUtf8();
    const QByteArray body = FormBody(Fields, https);
    const SlistPtr headers = headerList(https);
    const std::string caFile = trustedCaFile();
    Transfer transfer;
    // libcurl writes a detailed message here on failure; zero-filled so that an untouched buffer
    // reads as empty.
    char errorText[CURL_ERROR_SIZE] = {};

    const EasyPtr easy(curl_easy_init());
    if (!easy)
        throw PostFormError(QStringLiteral("Could not create an HTTP client"));
    CURL *h = easy.get();
    setOption(h, CURLOPT_ERRORBUFFER, errorText);
    setOption(h, CURLOPT_URL, url.constData());
    setOption(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Without this libcurl may use signals for its time-outs, which does not sit well with a
    // program that posts from several threads.
    setOption(h, CURLOPT_NOSIGNAL, 1L);
    setOption(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // A redirect is not followed: the HTTPS path returns the 3xx body, the plain path raises on
    // its status.
    setOption(h, CURLOPT_FOLLOWLOCATION, 0L);
    setOption(h, CURLOPT_POST, 1L);
    setOption(h, CURLOPT_POSTFIELDS, body.constData());
    setOption(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    setOption(h, CURLOPT_HTTPHEADER, headers.get());
    setOption(h, CURLOPT_CONNECTTIMEOUT_MS, long(connectTimeout.count()));
    setOption(h, CURLOPT_SSL_VERIFYPEER, 1L);
    setOption(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // With no test file set, libcurl uses its built-in trust store.
    if (!caFile.empty())
        setOption(h, CURLOPT_CAINFO, caFile.c_str());
    setOption(h, CURLOPT_WRITEFUNCTION, onBody);
    setOption(h, CURLOPT_WRITEDATA, &transfer);
    setOption(h, CURLOPT_HEADERFUNCTION, onHeader);
    setOption(h, CURLOPT_HEADERDATA, &transfer);
    setOption(h, CURLOPT_PREREQFUNCTION, onRequestReady);
    setOption(h, CURLOPT_PREREQDATA, &transfer);

    const MultiPtr multi(curl_multi_init());
    if (!multi)
        throw PostFormError(QStringLiteral("Could not create an HTTP client"));
    const Attachment attachment(multi.get(), h);

    // libcurl bounds the connection itself; the wait for the answer is measured here, from the
    // moment the request can be sent and again after every piece of the answer.
    for (;;) {
        int running = 0;
        CURLMcode code = curl_multi_perform(multi.get(), &running);
        if (code != CURLM_OK)
            throw PostFormError(QString::fromUtf8(curl_multi_strerror(code)));
        // No running transfer means this one has ended, with success or failure; its result is
        // read below.
        if (running == 0)
            break;
        // Polling at most a second at a time makes the loop look at the clock again even when
        // nothing arrives.
        auto wait = std::chrono::milliseconds(1000);
        if (transfer.requestReady) {
            const auto idle =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - transfer.lastActivity);
            if (idle >= responseTimeout)
                throw PostFormError(
                    QStringLiteral("Read timed out: no answer within %1 ms").arg(responseTimeout.count()));
            // With a 10000 ms time-out and 9400 ms idle, the wait shrinks to 600 ms; the +1 below
            // keeps a wait under one millisecond from becoming a zero-length poll that spins.
            wait = std::min(wait, responseTimeout - idle);
        }
        code = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()) + 1, nullptr);
        if (code != CURLM_OK)
            throw PostFormError(QString::fromUtf8(curl_multi_strerror(code)));
    }

    CURLcode result = CURLE_OK;
    int pending = 0;
    bool seen = false;
    // Every queued message is drained; only the DONE message for this handle supplies the result.
    while (CURLMsg *message = curl_multi_info_read(multi.get(), &pending)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == h) {
            result = message->data.result;
            seen = true;
        }
    }
    if (!seen)
        throw PostFormError(QStringLiteral("The HTTP transfer ended without a result"));
    // Checked before the result, because an abandoned write leaves a less telling libcurl error.
    if (transfer.tooLarge)
        throw PostFormError(QStringLiteral("The answer is longer than %1 bytes").arg(MaxAnswerBytes));
    if (result != CURLE_OK) {
        const QString detail =
            errorText[0] ? QString::fromUtf8(errorText).trimmed() : QString::fromUtf8(curl_easy_strerror(result));
        throw PostFormError(detail);
    }

    if (!https) {
        long status = 0;
        // A plain answer with status "HTTP/1.1 404 Not Found" raises with that line as its
        // message; the number alone is used when no status line was seen.
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            if (!transfer.statusLine.isEmpty())
                throw PostFormError(QString::fromLatin1(transfer.statusLine));
            throw PostFormError(QStringLiteral("HTTP status %1").arg(status));
        }
    }

    const char *contentType = nullptr;
    // contentType stays null when the answer has no Content-Type header, and declaredCharset then
    // returns empty.
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &contentType);
    return decodeAnswer(transfer.body, declaredCharset(contentType), https);
}

PostedAnswer PostHttpsThenHttp(const QString &HttpsURL, const QString &HttpURL, const QStringList &Fields,
                               std::chrono::milliseconds connectTimeout, std::chrono::milliseconds responseTimeout)
{
    try {
        return {PostForm(HttpsURL, Fields, connectTimeout, responseTimeout), false};
    } catch (...) {
        // Whatever the secure attempt raised; an answer it got, of any status, is never repeated.
    }
    // Only the plain attempt's exception reaches the caller; the secure attempt's error is lost.
    return {PostForm(HttpURL, Fields, connectTimeout, responseTimeout), true};
}

QString GetTagValue(const QString &Line, const QString &Tag)
{
    if (Line.isEmpty() || Tag.isEmpty())
        return {};
    const QString lowerTag = Tag.toLower();
    const QString open = QStringLiteral("<") + lowerTag + QStringLiteral(">");
    const QString close = QStringLiteral("</") + lowerTag + QStringLiteral(">");
    // The length check keeps the size passed to mid() from going negative. Only the tag is
    // lower-cased: for Tag "URL", "<url>x</url>" gives "x" but "<URL>x</URL>" gives "".
    if (Line.size() < open.size() + close.size() || !Line.startsWith(open) || !Line.endsWith(close))
        return {};
    return Line.mid(open.size(), Line.size() - open.size() - close.size());
}

QString LocaleCodeFromName(const QString &localeName)
{
    const QString unknown = QStringLiteral("xx");
    QString name = localeName;
    // "de_DE.UTF-8@euro": the codeset and the modifier say nothing about language or country.
    const qsizetype cut = name.indexOf(QRegularExpression(QStringLiteral("[.@]")));
    if (cut >= 0)
        name.truncate(cut);
    // No locale, or the library's own default, which names no language: the system's default,
    // US English.
    if (name.isEmpty() || name == QStringLiteral("C") || name == QStringLiteral("POSIX"))
        return QStringLiteral("en-US");
    const QStringList parts = name.split(u'_');
    // A name without a country, such as "en", or with more than one underscore cannot be read.
    if (parts.size() != 2)
        return unknown;
    const QString &language = parts.at(0);
    const QString &country = parts.at(1);
    static const QRegularExpression languagePattern(QStringLiteral("^[a-z]{2,3}$"));
    static const QRegularExpression countryPattern(QStringLiteral("^[A-Z]{2}$"));
    if (!languagePattern.match(language).hasMatch() || !countryPattern.match(country).hasMatch())
        return unknown;
    // A code of the right shape that QLocale does not know is still treated as unreadable.
    if (QLocale::codeToLanguage(language) == QLocale::AnyLanguage
        || QLocale::codeToTerritory(country) == QLocale::AnyTerritory)
        return unknown;
    return language + u'-' + country;
}

QString GetLocaleCode()
{
    try {
        // The same precedence the C library applies to the language of messages.
        for (const char *variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const QString value = qEnvironmentVariable(variable);
            if (!value.isEmpty())
                return LocaleCodeFromName(value);
        }
        return LocaleCodeFromName(QString());
    } catch (...) { }
    return QStringLiteral("xx");
}

// Takes effect from the next PostForm call, since each call copies the path when it starts.
void setTrustedCaFileForTesting(const QString &path)
{
    std::lock_guard lock(g_trustMutex);
    g_trustedCaFile = path.toStdString();
}

} // namespace Norvale::Web
