#pragma once

#include "receiver/KeptMessages.h"

#include <QColor>
#include <QObject>
#include <QPalette>
#include <QString>

#include <optional>

class QPlainTextEdit;
class QTimer;

namespace Norvale {

class PaneHighlighter;

/**
 * The message pane as a view of the kept messages: applies drained batches, shows only the
 * messages that pass a filter while one is set, colours lines by severity, highlights what is
 * searched for and steps through it, and holds the view still while the user reads.
 *
 * Without a filter the pane is trimmed and appended to exactly as MessagePane::Apply does it, so
 * it holds the same lines. The view follows new lines while it is scrolled to the end; scrolling
 * up, selecting text or stepping to a match holds it on the same text and counts the lines that
 * came meanwhile (no more than the pane keeps), until End or scrolling to the end follows again.
 * While it holds, the lines on screen stay even when the cap lets them go: the lines above and
 * below them are trimmed in their place, so the newest lines are still there underneath.
 */
class PaneView final : public QObject
{
    Q_OBJECT

public:
    /// The view lives as long as pane, which owns it.
    explicit PaneView(QPlainTextEdit *pane);

    void apply(const PaneBatch &batch);
    /// Empties the pane and forgets every kept message, for a new start of the listener.
    void clear();

    /// Highlights every match of pattern; an empty pattern highlights nothing.
    void setSearch(const SearchPattern &pattern);
    /// Selects the next (or previous) match after (before) the selection or cursor, round the end;
    /// false when there is none.
    bool findNext(bool backwards = false);
    qsizetype matchCount() const { return m_matchCount; }
    /// 1-based number of the selected match; 0 when the selection is no match.
    qsizetype currentMatch() const { return m_currentMatch; }

    /// Shows only the kept messages that pass filter, those kept already included; none shows all.
    void setFilter(const std::optional<PaneFilter> &filter);
    bool filtering() const { return m_filter.has_value(); }

    void setColourBySeverity(bool on);
    bool colourBySeverity() const { return m_colours; }

    bool following() const { return m_following; }
    /// Lines added while the view held still.
    qsizetype newLines() const { return m_newLines; }
    /// Follows the newest line again: no selection, view at the end.
    void follow();
    /// Takes in scrolling that the scroll bar did not announce (Page Up, Page Down), so that
    /// following() is up to date.
    void catchUpWithScrolling();

    const KeptMessages &kept() const { return m_kept; }
    /// The kept message that the pane's line lineNumber (0 for the first) shows; null for a line
    /// the cap let go while it was held on screen, or one that no kept message has (typed in).
    const KeptMessages::Message *messageAtLine(int lineNumber) const;
    /// The colour of a line of severity under colour by severity; none for the pane's text colour.
    static std::optional<QColor> severityColour(int severity, const QPalette &palette);

    /// "showing N of M" while filtering and "N new" while holding still, or nothing.
    QString statusText() const;
    /// The same for any pane: shown of kept while filtering, newLines while not following.
    static QString statusText(bool filtering, qsizetype shown, qsizetype kept, bool following, qsizetype newLines);

Q_SIGNALS:
    void statusChanged();
    void matchesChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void appendLines(const QStringList &lines, const QList<int> &severities);
    /// While the view holds: removes the first gone lines, except those on screen from line top
    /// on, which stay in place of lines below them; returns how many went above top.
    qsizetype trimAroundScreen(qsizetype gone, int top, qsizetype lineCount);
    void rebuild();
    /// After the user scrolled or selected: follows at the end unless hold.
    void updateFollowing(bool hold);
    void attachHighlighter();
    /// After the pattern changed: the selected match stays while it is one of the new pattern,
    /// else the next match of the new pattern is selected, or nothing.
    void keepChosenMatch();
    void countMatches();
    void setNewLines(qsizetype count);

    QPlainTextEdit *m_pane;
    KeptMessages m_kept;
    std::optional<PaneFilter> m_filter;
    SearchPattern m_search;
    bool m_colours = false;
    PaneHighlighter *m_highlighter;
    QTimer *m_recount;
    bool m_applying = false;
    /// First lines of the pane that the cap has let go, kept because they were on screen.
    qsizetype m_held = 0;
    bool m_following = true;
    qsizetype m_newLines = 0;
    qsizetype m_matchCount = 0;
    qsizetype m_currentMatch = 0;
};

} // namespace Norvale
