#include "services/Feedback.h"

#include "services/MakerSite.h"
#include "services/WebHelpers.h"

#include <QRegularExpression>

#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <memory>

using namespace Qt::StringLiterals;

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
    const std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(
        pcre2_match_data_create_from_pattern(pattern, nullptr));
    if (!match)
        return false;
    const int result = pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(Address.utf16()),
                                   static_cast<PCRE2_SIZE>(Address.size()), 0, PCRE2_NOTEMPTY, match.get(),
                                   nullptr);
    return result > 0;
}

namespace Feedback {

QString FeedbackText(Choice choice, const QString &memoText)
{
    QString text;
    if (choice == Choice::Like)
        text = u"I like it!\r"_s;
    else if (choice == Choice::Dislike)
        text = u"I dislike it!\r"_s;
    QString memo = memoText;
    memo.replace(u'\n', u"\r\n"_s);
    return text + TrimLow(memo);
}

QStringList FeedbackFields(const QString &appCaption, const QString &appVersion, const QString &feedbackText,
                           const QString &address)
{
    QStringList fields{u"cmd=feedback"_s, u"appname="_s + appCaption, u"version="_s + appVersion,
                       u"feedback="_s + feedbackText};
    if (!address.isEmpty())
        fields << u"email="_s + address;
    return fields;
}

bool IsAccepted(const QString &answer)
{
    // A text cut into lines and joined again: CR, LF and CRLF all end a line, and the last line
    // gets no empty successor.
    static const QRegularExpression lineBreak(u"\r\n|\r|\n"_s);
    QStringList lines = answer.split(lineBreak);
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    QString joined;
    for (const QString &line : std::as_const(lines))
        joined += line + u"\r\n"_s;
    return TrimLow(joined) == u"OK"_s;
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
        return PostFeedback(fields, FeedbackUrl(UrlScheme::Https), FeedbackUrl(UrlScheme::Http));
    } catch (...) {
        return false;
    }
}

} // namespace Feedback

} // namespace Norvale
