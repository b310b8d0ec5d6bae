// Feeds arbitrary bytes, read as the two ways an answer body is decoded (UTF-8 and one byte per
// character), to the handling of the update-check and feedback answers, and to the tag and
// integer readers they use, with the line of the answer and the answer itself as inputs.
#include "fuzz/FuzzCheck.h"
#include "services/Feedback.h"
#include "services/RtlInteger.h"
#include "services/UpdateCheck.h"
#include "services/WebHelpers.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

using namespace Qt::StringLiterals;

namespace {

using Norvale::Fuzz::check;

bool isLineBreak(QChar c)
{
    return c == u'\r' || c == u'\n';
}

// An independent reading of the integer text, by the standard library's digit reader.
std::optional<qint32> referenceInteger(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && text[i] == u' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    int base = 10;
    const QStringView rest = text.mid(i);
    QStringView digits = rest;
    if (rest.startsWith(u'$') || rest.startsWith(u'x') || rest.startsWith(u'X')) {
        base = 16;
        digits = rest.mid(1);
    } else if (rest.startsWith(u"0x") || rest.startsWith(u"0X")) {
        base = 16;
        digits = rest.mid(2);
    }
    if (digits.isEmpty())
        return std::nullopt;
    std::string ascii;
    for (QChar c : digits) {
        if (c.unicode() > 127)
            return std::nullopt;
        ascii.push_back(char(c.unicode()));
    }
    // from_chars takes no sign and no prefix; a sign or prefix left in the digits is refused by it.
    if (ascii.front() == '+' || ascii.front() == '-')
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value, base);
    if (error != std::errc() || end != ascii.data() + ascii.size())
        return std::nullopt;
    if (base == 16) {
        if (value > 0xFFFFFFFFull)
            return std::nullopt;
        const std::uint32_t bits = negative ? 0u - std::uint32_t(value) : std::uint32_t(value);
        return qint32(bits);
    }
    if (value > (negative ? 2147483648ull : 2147483647ull))
        return std::nullopt;
    return qint32(negative ? -std::int64_t(value) : std::int64_t(value));
}

void exerciseInteger(QStringView text)
{
    const std::optional<qint32> value = Norvale::ReadRtlInteger(text);
    check(value == referenceInteger(text), "ReadRtlInteger agrees with the reference reader");
    if (value) {
        const QString canonical = QString::number(*value);
        check(Norvale::ReadRtlInteger(canonical) == value, "a value read round-trips through its decimal text");
    }
}

void exerciseTag(const QString &line, const QString &tag)
{
    const QString value = Norvale::Web::GetTagValue(line, tag);
    check(line.contains(value), "the tag value is part of its line");
    const QString lower = tag.toLower();
    const QString open = u"<"_s + lower + u">"_s;
    const QString close = u"</"_s + lower + u">"_s;
    if (!value.isEmpty())
        check(open + value + close == line, "a value that is found is all of the line between the tags");
    if (!tag.isEmpty())
        check(Norvale::Web::GetTagValue(open + line + close, tag) == line, "any text between the tags is read back");
}

void exerciseAnswer(const QString &answer)
{
    const QStringList lines = Norvale::AnswerLines(answer);
    QString normalised = answer;
    normalised.replace(u"\r\n"_s, u"\n"_s).replace(u'\r', u'\n');
    const bool endsInBreak = !answer.isEmpty() && isLineBreak(answer.back());
    check(lines.join(u'\n') + (endsInBreak ? u"\n"_s : QString()) == normalised,
          "the lines are the answer cut at its line breaks, the final break dropped");
    for (const QString &line : lines) {
        check(!line.contains(u'\r') && !line.contains(u'\n'), "no line holds a line break");
        exerciseInteger(line);
    }

    const Norvale::UpdateAnswer read = Norvale::ReadUpdateAnswer(answer);
    auto line = [&lines](qsizetype number) { return number <= lines.size() ? lines.at(number - 1) : QString(); };
    const bool validResult = line(4) == u"<result>0</result>"_s || line(4) == u"<result>1</result>"_s;
    check(read.Valid == (!answer.startsWith(u"ERROR"_s) && validResult),
          "an answer is valid exactly when it is no ERROR and line 4 holds the result 0 or 1");
    exerciseTag(line(1), u"version"_s);
    exerciseTag(line(2), u"url"_s);
    exerciseTag(line(6), u"important"_s);
    check(read.AnnouncedVersion == Norvale::Web::GetTagValue(line(1), u"version"_s), "the version is line 1's");
    check(read.DownloadURL == Norvale::Web::GetTagValue(line(2), u"url"_s), "the address is line 2's");
    check(read.Important == Norvale::Web::GetTagValue(line(6), u"important"_s), "the message is line 6's");

    QString digits = read.AnnouncedVersion;
    digits.remove(u'.');
    exerciseInteger(digits);
    const bool other = Norvale::AnnouncesOtherVersion(read.AnnouncedVersion, u"2.4"_s);
    check(other == (read.AnnouncedVersion != u"2.4"_s && Norvale::ReadRtlInteger(digits).has_value()),
          "another version is announced when it differs and reads as an integer");
    check(!Norvale::AnnouncesOtherVersion(read.AnnouncedVersion, read.AnnouncedVersion),
          "the program's own version is never another one");

    // Trimming characters of code 32 or less from the raw answer must give what cutting it into
    // lines, joining them and trimming gives, since line breaks are such characters themselves.
    qsizetype first = 0;
    qsizetype last = answer.size();
    while (first < last && answer.at(first).unicode() <= 32)
        ++first;
    while (last > first && answer.at(last - 1).unicode() <= 32)
        --last;
    check(Norvale::Feedback::IsAccepted(answer) == (QStringView(answer).mid(first, last - first) == u"OK"),
          "feedback is accepted exactly when the answer is OK between characters of code 32 or less");
    check(Norvale::Feedback::TrimLow(answer) == answer.mid(first, last - first), "TrimLow trims both ends");

    // The answer's first line as a tag, so odd tags (empty, upper case, with brackets) are tried.
    if (!lines.isEmpty() && lines.first().size() <= 64)
        exerciseTag(lines.value(1), lines.first());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        exerciseAnswer(QString::fromUtf8(bytes));
        exerciseAnswer(QString::fromLatin1(bytes));
    } catch (...) {
        check(false, "nothing escapes the answer handling");
    }
    return 0;
}
