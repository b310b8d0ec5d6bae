#pragma once

#include <QRegularExpression>
#include <QString>

namespace Norvale {

/// Calls found(start, length) for every non-empty match of expression in text, in order; stops
/// when it returns false.
template <typename Found>
void ForEachMatch(const QRegularExpression &expression, const QString &text, Found found)
{
    QRegularExpressionMatchIterator it = expression.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        if (match.capturedLength() > 0 && !found(match.capturedStart(), match.capturedLength()))
            return;
    }
}

/// What the user looks for in the pane: plain text or a regular expression, with or without case.
class SearchPattern
{
public:
    SearchPattern() = default;
    SearchPattern(const QString &text, bool regex, bool matchCase);

    /// Nothing to look for: the text is empty, or it does not compile.
    bool isEmpty() const { return !m_valid; }
    /// The text does not compile: it matches nothing.
    bool isInvalid() const { return !m_error.isEmpty(); }
    /// Why the text does not compile as a regular expression; empty when it does.
    const QString &error() const { return m_error; }
    bool matches(const QString &text) const;
    bool matches(QStringView text) const;
    /// The compiled form, for the caller's own matching; valid only when !isEmpty().
    const QRegularExpression &expression() const { return m_expression; }

private:
    QRegularExpression m_expression;
    QString m_error;
    bool m_valid = false;
};

} // namespace Norvale
