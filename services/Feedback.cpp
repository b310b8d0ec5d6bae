/*
 * Checks e-mail addresses against one PCRE2 pattern that is compiled once, builds the text and the
 * fields of a feedback post, sends them, and judges the endpoint's reply. FeedbackText and
 * FeedbackFields build what PostFeedback sends through Web::PostHttpsThenHttp, and IsAccepted
 * reads what comes back.
 */
#include "services/Feedback.h"

#include "services/MakerSite.h"
#include "services/WebHelpers.h"

#include <QRegularExpression>

// PCRE2 then works on 16-bit code units, the same units as QString, so Address.utf16() is passed
// without conversion.
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <memory>

namespace Norvale {

namespace {

struct CodeDeleter
{
    void operator()(pcre2_code *code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter
{
    void operator()(pcre2_match_data *data) const { pcre2_match_data_free(data); }
};

const pcre2_code *EmailPattern()
{
    // "$" alone would also match before a final line feed, letting "a@b.c\n" through; the address
    // must end where the pattern ends.
    static const std::unique_ptr<pcre2_code, CodeDeleter> compiled = [] {
        static const char16_t pattern[] = u"^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\\.[a-zA-Z0-9-.]*[a-zA-Z0-9]+$";
        int error = 0;
        PCRE2_SIZE offset = 0;
        // This runs once, under the initialization of a function-local static; if compiling fails
        // the pointer stays null and every address is refused.
        pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                         PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
        return std::unique_ptr<pcre2_code, CodeDeleter>(code);
    }();
    return compiled.get();
}

} // namespace

bool IsValidEmail(const QString &Address)
{
    const pcre2_code *pattern = EmailPattern();
    if (!pattern)
        return false;
    // Each call gets its own match data, so calls from several threads share nothing but the
    // compiled pattern.
    const std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(
        pcre2_match_data_create_from_pattern(pattern, nullptr));
    if (!match)
        return false;
    // The length is passed explicitly, so an embedded NUL is matched like any other character and
    // fails the pattern; PCRE2_NOTEMPTY refuses an empty match.
    const int result = pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(Address.utf16()),
                                   static_cast<PCRE2_SIZE>(Address.size()), 0, PCRE2_NOTEMPTY, match.get(), nullptr);
    // pcre2_match returns a positive count on a match, and zero or a negative code otherwise.
    return result > 0;
}

namespace Feedback {

QString FeedbackText(Choice choice, const QString &memoText)
{
    QString text;
    if (choice == Choice::Like)
        text = QStringLiteral("I like it!\r");
    else if (choice == Choice::Dislike)
        text = QStringLiteral("I dislike it!\r");
    // Line feeds become CR LF before trimming, so trailing line breaks of the memo are removed
    // entirely.
    QString memo = memoText;
    memo.replace(u'\n', QStringLiteral("\r\n"));
    return text + TrimLow(memo);
}

QStringList FeedbackFields(const QString &appCaption, const QString &appVersion, const QString &feedbackText,
                           const QString &address)
{
    QStringList fields{QStringLiteral("cmd=feedback"), QStringLiteral("appname=") + appCaption,
                       QStringLiteral("version=") + appVersion, QStringLiteral("feedback=") + feedbackText};
    if (!address.isEmpty())
        fields << QStringLiteral("email=") + address;
    return fields;
}

bool IsAccepted(const QString &answer)
{
    // A text cut into lines and joined again: CR, LF and CRLF all end a line, and the last line
    // gets no empty successor.
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    QStringList lines = answer.split(lineBreak);
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    QString joined;
    for (const QString &line : std::as_const(lines))
        joined += line + QStringLiteral("\r\n");
    // Example: "OK\n" splits into "OK" and "", the empty last item is dropped, the rest joins to
    // "OK\r\n", and trimming leaves "OK".
    return TrimLow(joined) == QStringLiteral("OK");
}

bool PostFeedback(const QStringList &fields, const QString &httpsUrl, const QString &httpUrl)
{
    try {
        return IsAccepted(Web::PostHttpsThenHttp(httpsUrl, httpUrl, fields, Timeout, Timeout).Answer);
    } catch (...) {
        return false;
    }
}

bool PostFeedback(const QStringList &fields)
{
    try {
        // An exception raised while building the URLs also becomes false.
        return PostFeedback(fields, FeedbackUrl(UrlScheme::Https), FeedbackUrl(UrlScheme::Http));
    } catch (...) {
        return false;
    }
}

} // namespace Feedback

} // namespace Norvale
