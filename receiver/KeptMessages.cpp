#include "receiver/KeptMessages.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <vector>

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

bool PaneFilter::passes(const QString &line, const PaneLineInfo &info) const
{
    if (info.severity > severityFloor)
        return false;
    if (!host.isEmpty() && !info.host.contains(host, Qt::CaseInsensitive))
        return false;
    if (pattern.isInvalid())
        return false;
    return pattern.isEmpty() || pattern.matches(line);
}

KeptMessages::Change KeptMessages::apply(const PaneBatch &batch)
{
    Change change;
    if (batch.isEmpty())
        return change;
    const qsizetype remove = batch.linesToRemove(size());
    for (qsizetype i = 0; i < remove; ++i) {
        if (m_messages.front().shown) {
            ++change.removedShown;
            --m_shown;
        }
        m_messages.pop_front();
    }
    for (qsizetype i = 0; i < batch.lines.size(); ++i) {
        Message message{batch.lines[i], batch.infoAt(i), true};
        if (m_filter)
            message.shown = m_filter->passes(message.line, message.info);
        if (message.shown) {
            ++m_shown;
            change.addedLines.append(message.line);
            change.addedSeverities.append(message.info.severity);
        }
        m_messages.push_back(std::move(message));
    }
    return change;
}

void KeptMessages::clear()
{
    m_messages.clear();
    m_shown = 0;
}

void KeptMessages::setFilter(const PaneFilter *filter)
{
    m_filter = filter;
    m_shown = 0;
    for (Message &message : m_messages) {
        message.shown = !filter || filter->passes(message.line, message.info);
        m_shown += message.shown ? 1 : 0;
    }
}

QStringList KeptMessages::shownLines() const
{
    QStringList lines;
    lines.reserve(m_shown);
    for (const Message &message : m_messages) {
        if (message.shown)
            lines.append(message.line);
    }
    return lines;
}

const KeptMessages::Message *KeptMessages::shownMessageFor(qsizetype shownIndex, const QString &line) const
{
    std::vector<const Message *> shown;
    shown.reserve(static_cast<std::size_t>(m_shown));
    for (const Message &message : m_messages) {
        if (message.shown)
            shown.push_back(&message);
    }
    const auto count = static_cast<qsizetype>(shown.size());
    // Outwards from where the line should be, the earlier one first at the same distance: a line
    // typed into the pane pushes the lines below it down, past their messages' places.
    for (qsizetype distance = 0; distance <= count; ++distance) {
        for (const qsizetype at : {shownIndex - distance, shownIndex + distance}) {
            if (at >= 0 && at < count && shown[static_cast<std::size_t>(at)]->line == line)
                return shown[static_cast<std::size_t>(at)];
            if (distance == 0)
                break;
        }
    }
    return nullptr;
}

QList<int> KeptMessages::shownSeverities() const
{
    QList<int> severities;
    severities.reserve(m_shown);
    for (const Message &message : m_messages) {
        if (message.shown)
            severities.append(message.info.severity);
    }
    return severities;
}

} // namespace Norvale
