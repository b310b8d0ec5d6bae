#include "gui/PaneView.h"

#include "gui/MessagePane.h"

#include <QEvent>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QSyntaxHighlighter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cmath>

namespace Norvale {

namespace {

// Lines shown as they come are counted again at most this often while a search is open.
constexpr int RecountDelayMs = 200;

// While the view holds, at most this many lines on screen are kept beyond what the cap keeps.
constexpr qsizetype MaxHeldLines = 500;

/// Removes count lines from line from on, of a document of lineCount lines, in one edit.
void RemoveLines(QTextDocument *document, qsizetype from, qsizetype count, qsizetype lineCount)
{
    if (count <= 0)
        return;
    if (from == 0) {
        MessagePane::RemoveFirstLines(document, count, lineCount);
        return;
    }
    QTextCursor cursor(document->findBlockByNumber(static_cast<int>(from)));
    if (from + count >= lineCount) {
        // To the end: with the line break before them, so that no empty line is left.
        cursor.movePosition(QTextCursor::PreviousBlock);
        cursor.movePosition(QTextCursor::EndOfBlock);
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    } else {
        cursor.setPosition(document->findBlockByNumber(static_cast<int>(from + count)).position(),
                           QTextCursor::KeepAnchor);
    }
    cursor.removeSelectedText();
}

// The least contrast between a line's colour and the pane's background (WCAG 2, AA for text).
constexpr double MinimumContrast = 4.5;

double Luminance(const QColor &colour)
{
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

double Contrast(const QColor &a, const QColor &b)
{
    const double la = Luminance(a);
    const double lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

/// colour as drawn over base: its alpha blended in.
QColor Over(const QColor &colour, const QColor &base)
{
    const int alpha = colour.alpha();
    const auto mix = [alpha](int top, int bottom) { return (top * alpha + bottom * (255 - alpha) + 127) / 255; };
    return QColor(mix(colour.red(), base.red()), mix(colour.green(), base.green()), mix(colour.blue(), base.blue()));
}

/// colour as drawn over base, moved towards black or white (whichever the base leaves more room
/// for) by the least step that reaches MinimumContrast; its hue stays.
QColor ReadableOn(const QColor &colour, const QColor &base)
{
    const QColor start = Over(colour, base);
    if (Contrast(start, base) >= MinimumContrast)
        return start;
    const QColor end = Contrast(Qt::white, base) >= Contrast(Qt::black, base) ? QColor(Qt::white) : QColor(Qt::black);
    constexpr int Steps = 64;
    for (int step = 1; step < Steps; ++step) {
        const auto mix = [step](int from, int to) { return from + ((to - from) * step + Steps / 2) / Steps; };
        const QColor moved(mix(start.red(), end.red()), mix(start.green(), end.green()), mix(start.blue(), end.blue()));
        if (Contrast(moved, base) >= MinimumContrast)
            return moved;
    }
    return end;
}

} // namespace

std::optional<QColor> PaneView::severityColour(int severity, const QPalette &palette)
{
    if (severity < 0)
        return std::nullopt;
    const QColor base = palette.color(QPalette::Base);
    // Hues for a light or a dark base, brought to a readable contrast on the base in hand.
    const bool dark = base.lightness() < 128;
    if (severity <= 3) // emergency, alert, critical, error
        return ReadableOn(dark ? QColor(0xff, 0x70, 0x70) : QColor(0xc0, 0x00, 0x00), base);
    if (severity == 4) // warning
        return ReadableOn(dark ? QColor(0xff, 0xc0, 0x40) : QColor(0x9a, 0x58, 0x00), base);
    if (severity >= 7) // debug: dimmed, as far as the contrast allows
        return ReadableOn(palette.color(QPalette::PlaceholderText), base);
    // Notice and informational: the pane's own text colour, unless even that does not read.
    const QColor text = palette.color(QPalette::Text);
    const QColor readable = ReadableOn(text, base);
    if (readable == Over(text, base))
        return std::nullopt;
    return readable;
}

/**
 * Colours and search highlights, as formats of the layout that leave the text as it is. A block
 * carries its line's severity as its user state; lines being appended get theirs from pending,
 * since the highlighter sees them before the view can mark them.
 */
class PaneHighlighter final : public QSyntaxHighlighter
{
public:
    explicit PaneHighlighter(QObject *parent)
        : QSyntaxHighlighter(parent)
    { }

    bool colours = false;
    const QRegularExpression *search = nullptr; // null: nothing highlighted
    int pendingFirst = 0;
    const QList<int> *pending = nullptr;

    /// Works the severities' colours out once per palette: every line laid out asks for one.
    void setPalette(const QPalette &palette)
    {
        for (int severity = 0; severity < SeverityCount; ++severity)
            m_colours[severity] = PaneView::severityColour(severity, palette);
    }

protected:
    void highlightBlock(const QString &text) override
    {
        int severity = currentBlockState();
        if (pending) {
            const int index = currentBlock().blockNumber() - pendingFirst;
            if (index >= 0 && index < pending->size()) {
                severity = pending->at(index);
                setCurrentBlockState(severity);
            }
        }
        QTextCharFormat base;
        if (colours) {
            if (const std::optional<QColor> &colour = colourOf(severity)) {
                base.setForeground(*colour);
                setFormat(0, static_cast<int>(text.size()), base);
            }
        }
        if (!search)
            return;
        QTextCharFormat match = base;
        // Dark text on yellow reads on light and dark palettes alike.
        match.setBackground(QColor(0xff, 0xe0, 0x40));
        match.setForeground(QColor(Qt::black));
        ForEachMatch(*search, text, [&](int start, int length) {
            setFormat(start, length, match);
            return true;
        });
    }

private:
    static constexpr int SeverityCount = 8; // emergency (0) to debug (7)

    /// A severity past debug takes debug's colour, none below emergency: as severityColour says.
    const std::optional<QColor> &colourOf(int severity) const
    {
        static const std::optional<QColor> none;
        return severity < 0 ? none : m_colours[std::min(severity, SeverityCount - 1)];
    }

    std::array<std::optional<QColor>, SeverityCount> m_colours;
};

PaneView::PaneView(QPlainTextEdit *pane)
    : QObject(pane)
    , m_pane(pane)
    , m_highlighter(new PaneHighlighter(this))
    , m_recount(new QTimer(this))
{
    m_highlighter->setPalette(pane->palette());
    m_recount->setSingleShot(true);
    m_recount->setInterval(RecountDelayMs);
    connect(m_recount, &QTimer::timeout, this, &PaneView::countMatches);
    // Scrolling to the end follows again, a selection there or not; a new selection holds still.
    connect(pane->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { updateFollowing(false); });
    // A pane made shorter (the find bar opening, the window resized) still shows the newest lines
    // while it follows them.
    connect(pane->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int maximum) {
        if (m_following && !m_applying)
            m_pane->verticalScrollBar()->setValue(maximum);
    });
    connect(pane, &QPlainTextEdit::selectionChanged, this,
            [this] { updateFollowing(m_pane->textCursor().hasSelection()); });
    connect(pane->document(), &QTextDocument::contentsChanged, this, [this] {
        if (!m_search.isEmpty() && !m_recount->isActive())
            m_recount->start();
    });
    pane->installEventFilter(this);
}

void PaneView::apply(const PaneBatch &batch)
{
    if (batch.isEmpty())
        return;
    catchUpWithScrolling();
    QTextDocument *document = m_pane->document();
    QScrollBar *scroll = m_pane->verticalScrollBar();
    const int scrolledTo = scroll->value();
    const qsizetype lineCount = MessagePane::LineCount(document);
    const KeptMessages::Change change = m_kept.apply(batch);
    const QScopedValueRollback<bool> applying(m_applying, true);
    m_pane->setUpdatesEnabled(false);
    // Unfiltered, every line is shown and the pane is trimmed by its own line count, as it always
    // was; lines held on screen beyond the cap go as well.
    const qsizetype keptLines = lineCount - m_held;
    const qsizetype trim = m_filter ? change.removedShown : std::min(batch.linesToRemove(keptLines), keptLines);
    const qsizetype gone = std::min(m_held + trim, lineCount);
    if (m_following) {
        MessagePane::RemoveFirstLines(document, gone, lineCount);
        m_held = 0;
        appendLines(change.addedLines, change.addedSeverities);
        scroll->setValue(scroll->maximum());
    } else {
        const qsizetype removedAbove = trimAroundScreen(gone, scrolledTo, lineCount);
        appendLines(change.addedLines, change.addedSeverities);
        // The same text stays in view: up by the lines removed above it, never down.
        scroll->setValue(static_cast<int>(std::max<qsizetype>(0, scrolledTo - removedAbove)));
    }
    m_pane->setUpdatesEnabled(true);
    const qsizetype added = change.addedLines.size();
    if (!m_following && added > 0)
        setNewLines(std::min(m_newLines + added, MessagePane::LineCount(document) - m_held));
    else if (m_filter)
        Q_EMIT statusChanged(); // the counts changed
}

const KeptMessages::Message *PaneView::messageAtLine(int lineNumber) const
{
    const QTextBlock block = m_pane->document()->findBlockByNumber(lineNumber);
    if (!block.isValid() || lineNumber < m_held)
        return nullptr;
    return m_kept.shownMessageFor(lineNumber - m_held, block.text());
}

qsizetype PaneView::trimAroundScreen(qsizetype gone, int top, qsizetype lineCount)
{
    QTextDocument *document = m_pane->document();
    if (gone <= top) {
        MessagePane::RemoveFirstLines(document, gone, lineCount);
        m_held = 0;
        return gone;
    }
    // The cap would take lines on screen: the lines above and below them go in their place, and
    // those on screen stay (a bounded number) until the view follows again.
    const int lastOnScreen = m_pane->cursorForPosition(QPoint(0, m_pane->viewport()->height() - 1)).blockNumber();
    const qsizetype screenEnd =
        std::max<qsizetype>(top, std::min<qsizetype>({lastOnScreen + 1, top + MaxHeldLines, lineCount}));
    const qsizetype below = std::max<qsizetype>(0, gone - screenEnd);
    RemoveLines(document, screenEnd, below, lineCount);
    MessagePane::RemoveFirstLines(document, top, lineCount - below);
    m_held = std::min(gone, screenEnd) - top;
    return top;
}

void PaneView::appendLines(const QStringList &lines, const QList<int> &severities)
{
    if (lines.isEmpty())
        return;
    QTextDocument *document = m_pane->document();
    m_highlighter->pendingFirst = document->isEmpty() ? 0 : document->blockCount();
    m_highlighter->pending = &severities;
    m_pane->appendPlainText(lines.join(QLatin1Char('\n')));
    m_highlighter->pending = nullptr;
    QTextBlock block = document->lastBlock();
    for (qsizetype i = severities.size() - 1; i >= 0 && block.isValid(); --i, block = block.previous())
        block.setUserState(severities[i]);
}

void PaneView::rebuild()
{
    {
        const QScopedValueRollback<bool> applying(m_applying, true);
        m_pane->setUpdatesEnabled(false);
        QTextCursor all(m_pane->document());
        all.select(QTextCursor::Document);
        all.removeSelectedText();
        m_held = 0;
        appendLines(m_kept.shownLines(), m_kept.shownSeverities());
        m_pane->moveCursor(QTextCursor::End);
        // At the start of the last line: at its end the view would scroll sideways to the cursor.
        m_pane->moveCursor(QTextCursor::StartOfBlock);
        m_pane->verticalScrollBar()->setValue(m_pane->verticalScrollBar()->maximum());
        m_pane->setUpdatesEnabled(true);
    }
    m_following = true;
    m_newLines = 0;
    Q_EMIT statusChanged();
    countMatches();
}

void PaneView::clear()
{
    m_kept.clear();
    {
        const QScopedValueRollback<bool> applying(m_applying, true);
        m_pane->clear();
    }
    m_held = 0;
    m_following = true;
    m_newLines = 0;
    Q_EMIT statusChanged();
    countMatches();
}

void PaneView::setFilter(const std::optional<PaneFilter> &filter)
{
    if (!filter && !m_filter)
        return;
    m_filter = filter;
    m_kept.setFilter(m_filter ? &*m_filter : nullptr);
    rebuild();
}

void PaneView::setColourBySeverity(bool on)
{
    if (on == m_colours)
        return;
    m_colours = on;
    m_highlighter->colours = on;
    attachHighlighter();
}

void PaneView::setSearch(const SearchPattern &pattern)
{
    const bool onMatch = m_currentMatch > 0;
    m_search = pattern;
    m_highlighter->search = m_search.isEmpty() ? nullptr : &m_search.expression();
    attachHighlighter();
    if (onMatch)
        keepChosenMatch();
    countMatches();
}

void PaneView::keepChosenMatch()
{
    QTextCursor cursor = m_pane->textCursor();
    const int start = cursor.selectionStart();
    const int end = cursor.selectionEnd();
    if (!m_search.isEmpty()) {
        const QTextBlock block = m_pane->document()->findBlock(start);
        bool stillAMatch = false;
        ForEachMatch(m_search.expression(), block.text(), [&](int at, int length) {
            const int position = block.position() + at;
            stillAMatch = position == start && position + length == end;
            return position < start;
        });
        if (stillAMatch)
            return;
    }
    // From where the old match began: the next match of the new pattern, as typing on in a find
    // field goes, or nothing selected when there is none.
    cursor.setPosition(start);
    m_pane->setTextCursor(cursor);
    if (!m_search.isEmpty())
        findNext();
}

void PaneView::attachHighlighter()
{
    const bool needed = m_colours || !m_search.isEmpty();
    if (!needed) {
        // Detached, the pane costs nothing more than it always did.
        if (m_highlighter->document())
            m_highlighter->setDocument(nullptr);
        return;
    }
    if (!m_highlighter->document())
        m_highlighter->setDocument(m_pane->document());
    m_highlighter->rehighlight();
}

void PaneView::countMatches()
{
    m_recount->stop();
    qsizetype total = 0;
    qsizetype current = 0;
    if (!m_search.isEmpty()) {
        const QTextCursor selection = m_pane->textCursor();
        const int selectionStart = selection.hasSelection() ? selection.selectionStart() : -1;
        const int selectionEnd = selection.selectionEnd();
        for (QTextBlock block = m_pane->document()->begin(); block.isValid(); block = block.next()) {
            const int position = block.position();
            ForEachMatch(m_search.expression(), block.text(), [&](int start, int length) {
                ++total;
                if (position + start == selectionStart && position + start + length == selectionEnd)
                    current = total;
                return true;
            });
        }
    }
    if (total == m_matchCount && current == m_currentMatch)
        return;
    m_matchCount = total;
    m_currentMatch = current;
    Q_EMIT matchesChanged();
}

bool PaneView::findNext(bool backwards)
{
    if (m_search.isEmpty())
        return false;
    QTextDocument *document = m_pane->document();
    const QTextCursor cursor = m_pane->textCursor();
    const int from = backwards ? cursor.selectionStart() : cursor.selectionEnd();
    const QTextBlock first = document->findBlock(from);
    int foundAt = -1;
    int foundLength = 0;
    // Round the whole pane once and into the first block again, for the matches on its other side.
    QTextBlock block = first;
    for (int step = 0; step <= document->blockCount() && block.isValid() && foundAt < 0; ++step) {
        const int position = block.position();
        const bool firstStep = step == 0;
        ForEachMatch(m_search.expression(), block.text(), [&](int start, int length) {
            const int at = position + start;
            if (!backwards) {
                if (firstStep && at < from)
                    return true;
                foundAt = at;
                foundLength = length;
                return false;
            }
            if (firstStep && at >= from)
                return false;
            foundAt = at; // the last one before from wins
            foundLength = length;
            return true;
        });
        if (backwards)
            block = block.previous().isValid() ? block.previous() : document->lastBlock();
        else
            block = block.next().isValid() ? block.next() : document->begin();
    }
    if (foundAt < 0)
        return false;
    QTextCursor match(document);
    match.setPosition(foundAt);
    match.setPosition(foundAt + foundLength, QTextCursor::KeepAnchor);
    // The match stays in view, wherever it is.
    {
        const QScopedValueRollback<bool> applying(m_applying, true);
        m_pane->setTextCursor(match);
        m_pane->centerCursor();
    }
    m_following = false;
    Q_EMIT statusChanged();
    countMatches();
    return true;
}

void PaneView::updateFollowing(bool hold)
{
    if (m_applying)
        return;
    const QScrollBar *scroll = m_pane->verticalScrollBar();
    const bool following = !hold && scroll->value() >= scroll->maximum();
    const bool changed = following != m_following;
    m_following = following;
    if (following && m_newLines != 0)
        setNewLines(0);
    else if (changed)
        Q_EMIT statusChanged();
}

void PaneView::catchUpWithScrolling()
{
    // Page Up and Page Down move the pane with the scroll bar's signals blocked: what they did is
    // seen here, before it matters. A selection at the end still holds.
    const QScrollBar *scroll = m_pane->verticalScrollBar();
    const bool atEnd = scroll->value() >= scroll->maximum();
    if (m_following != atEnd && !(atEnd && m_pane->textCursor().hasSelection()))
        updateFollowing(false);
}

void PaneView::follow()
{
    {
        const QScopedValueRollback<bool> applying(m_applying, true);
        // Back to what the cap keeps.
        MessagePane::RemoveFirstLines(m_pane->document(), m_held, MessagePane::LineCount(m_pane->document()));
        m_held = 0;
        QTextCursor cursor = m_pane->textCursor();
        cursor.clearSelection();
        cursor.movePosition(QTextCursor::End);
        m_pane->setTextCursor(cursor);
        m_pane->verticalScrollBar()->setValue(m_pane->verticalScrollBar()->maximum());
    }
    m_following = true;
    setNewLines(0);
    Q_EMIT statusChanged();
    countMatches();
}

void PaneView::setNewLines(qsizetype count)
{
    if (count == m_newLines)
        return;
    m_newLines = count;
    Q_EMIT statusChanged();
}

QString PaneView::statusText() const
{
    return statusText(m_filter.has_value(), m_kept.shownCount(), m_kept.size(), m_following, m_newLines);
}

QString PaneView::statusText(bool filtering, qsizetype shown, qsizetype kept, bool following, qsizetype newLines)
{
    QStringList parts;
    if (filtering)
        parts.append(QStringLiteral("showing %1 of %2").arg(shown).arg(kept));
    if (!following && newLines > 0)
        parts.append(QStringLiteral("%1 new").arg(newLines));
    return parts.join(QStringLiteral(", "));
}

bool PaneView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_pane) {
        if (event->type() == QEvent::KeyPress) {
            catchUpWithScrolling();
            const auto *key = static_cast<QKeyEvent *>(event);
            const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
            if (key->key() == Qt::Key_End && !m_following
                && (modifiers == Qt::NoModifier || modifiers == Qt::ControlModifier)) {
                // Ctrl+End too: with the cursor already at the end it would not scroll at all.
                follow();
                return true;
            }
        } else if (event->type() == QEvent::PaletteChange) {
            m_highlighter->setPalette(m_pane->palette());
            if (m_highlighter->document())
                m_highlighter->rehighlight();
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace Norvale
