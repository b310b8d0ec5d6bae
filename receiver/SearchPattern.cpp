#include "receiver/SearchPattern.h"

#include <QTextBoundaryFinder>

namespace Norvale {

namespace {

/**
 * Where in pattern the compiler stopped, as the user counts: its offset is in UTF-16 code units
 * of the pattern, and points at the character where the fault was found, or past the last one
 * when the pattern ended too soon. A character is what the cursor steps over in the text field:
 * a pair of surrogates or a letter with its combining marks counts once.
 */
QString ErrorPlace(const QString &pattern, qsizetype offset)
{
    if (offset < 0)
        return QString();
    if (offset >= pattern.size())
        return QStringLiteral("at the end");
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, pattern);
    qsizetype column = 1;
    while (characters.toNextBoundary() != -1 && characters.position() <= offset)
        ++column;
    return QStringLiteral("at character ") + QString::number(column);
}

} // namespace

SearchPattern::SearchPattern(const QString &text, bool regex, bool matchCase)
{
    if (text.isEmpty())
        return;
    m_expression.setPattern(regex ? text : QRegularExpression::escape(text));
    m_expression.setPatternOptions(matchCase ? QRegularExpression::NoPatternOption
                                             : QRegularExpression::CaseInsensitiveOption);
    if (!m_expression.isValid()) {
        // The place first: where the field is narrow, the end of the text is what gets cut.
        const QString place = ErrorPlace(text, m_expression.patternErrorOffset());
        m_error =
            place.isEmpty() ? m_expression.errorString() : place + QStringLiteral(", ") + m_expression.errorString();
        return;
    }
    // Compiled now, so that the first search of a full pane does not pay for it.
    m_expression.optimize();
    m_valid = true;
}

bool SearchPattern::matches(const QString &text) const
{
    return m_valid && m_expression.match(text).hasMatch();
}

bool SearchPattern::matches(QStringView text) const
{
    return m_valid && m_expression.match(text).hasMatch();
}

} // namespace Norvale
