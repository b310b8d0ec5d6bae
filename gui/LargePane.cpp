#include "gui/LargePane.h"

#include "gui/PaneView.h"

#include <QEvent>
#include <QKeyEvent>
#include <QScopedValueRollback>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace Norvale {

namespace {

using namespace std::chrono_literals;

// While the view holds, at most this many rows on screen are kept beyond what the cap keeps.
constexpr qsizetype MaxHeldRows = 500;

// A slice of looking at lines again: short enough for the window to answer between two.
constexpr auto ScanSlice = 15ms;

// The number of the chosen match is worked out again at most this often while lines come.
constexpr int RecountDelayMs = 200;

} // namespace

LargePane::LargePane(LineView *view)
    : QObject(view)
    , m_view(view)
    , m_scanTimer(new QTimer(this))
    , m_recount(new QTimer(this))
{
    m_scanTimer->setInterval(0);
    connect(m_scanTimer, &QTimer::timeout, this, &LargePane::scanSlice);
    m_recount->setSingleShot(true);
    m_recount->setInterval(RecountDelayMs);
    connect(m_recount, &QTimer::timeout, this, &LargePane::recountCurrent);
    takePalette();
    view->setSource(this);
    view->setFollowing(true);
    // Scrolling to the end follows again, a selection there or not; a new selection holds still.
    connect(view, &LineView::userScrolled, this, [this] {
        if (!m_applying)
            updateFollowing();
    });
    connect(view, &LineView::selectionChanged, this, [this] {
        if (m_applying)
            return;
        if (m_view->hasSelection()) {
            if (m_following) {
                m_following = false;
                m_view->setFollowing(false);
                Q_EMIT statusChanged();
            }
            return;
        }
        updateFollowing();
    });
    view->installEventFilter(this);
}

void LargePane::apply(const PaneBatch &batch)
{
    if (batch.isEmpty())
        return;
    const qsizetype top = m_view->topRow();
    // While holding, the rows on screen as they are now: the cap may let their lines go.
    std::vector<HeldRow> screen;
    qsizetype screenEnd = top;
    if (!m_following && (heldCount() > 0 || batch.linesToRemove(m_kept.size()) > 0)) {
        screenEnd = std::min({top + m_view->rowsOnScreen() + 1, top + MaxHeldRows, rowCount()});
        for (qsizetype row = top; row < screenEnd; ++row)
            screen.push_back(HeldRow{rowText(row), infoAtRow(row).value_or(PaneLineInfo())});
    }
    const KeptLines::Change change = m_kept.apply(batch);
    // Rows that went from the front, as the rows were before: the held ones always go.
    const qsizetype gone = heldCount() + change.removedShown;
    qsizetype removedAbove = gone;
    if (m_following || gone <= top) {
        m_held.clear();
    } else {
        // The rows on screen stay in place of lines above and below them.
        const qsizetype keep = std::min(gone, screenEnd) - top;
        m_held.assign(screen.begin(), screen.begin() + keep);
        removedAbove = top;
    }
    {
        const QScopedValueRollback<bool> applying(m_applying, true);
        m_view->rowsChanged(removedAbove, change.addedShown);
    }
    if (!m_following && change.addedShown > 0)
        setNewLines(std::min(m_newLines + change.addedShown, m_kept.shownCount()));
    else if (m_kept.filtering())
        Q_EMIT statusChanged(); // the counts changed
    if (!m_kept.search().isEmpty()) {
        Q_EMIT matchesChanged();
        if (m_currentMatch > 0 && !m_recount->isActive())
            m_recount->start();
    }
}

void LargePane::clear()
{
    m_scanTimer->stop();
    m_pendingFind = NoFind;
    m_kept.clear();
    m_held.clear();
    m_following = true;
    m_newLines = 0;
    m_currentMatch = 0;
    {
        const QScopedValueRollback<bool> applying(m_applying, true);
        m_view->setFollowing(true);
        m_view->reset();
    }
    Q_EMIT statusChanged();
    Q_EMIT matchesChanged();
}

void LargePane::setFilter(const std::optional<PaneFilter> &filter)
{
    if (!filter && !m_kept.filtering())
        return;
    m_kept.setFilter(filter);
    m_held.clear();
    m_following = true;
    m_newLines = 0;
    {
        const QScopedValueRollback<bool> applying(m_applying, true);
        m_view->setFollowing(true);
        m_view->reset();
    }
    startScan();
    Q_EMIT statusChanged();
}

void LargePane::setSearch(const SearchPattern &pattern)
{
    const bool onMatch = m_currentMatch > 0;
    const std::pair<LinePosition, LinePosition> chosen = m_view->selection();
    m_kept.setSearch(pattern);
    m_view->setHighlight(pattern);
    startScan();
    if (onMatch) {
        // The chosen match stays while it is one of the new pattern; else the next one from
        // where it began, as typing on in a find field goes, or nothing.
        const qsizetype row = chosen.first.row - heldCount();
        bool stillAMatch = false;
        if (row >= 0 && chosen.first.row == chosen.second.row) {
            for (const auto &[start, length] : m_kept.matchesIn(m_kept.rowText(row)))
                stillAMatch = stillAMatch || (start == chosen.first.column && start + length == chosen.second.column);
        }
        if (!stillAMatch) {
            {
                const QScopedValueRollback<bool> applying(m_applying, true);
                m_view->setCursorPosition(chosen.first);
            }
            findNext();
        }
    }
    recountCurrent();
    Q_EMIT matchesChanged();
}

void LargePane::setColourBySeverity(bool on)
{
    m_colours = on;
    m_view->setColoursOn(on);
}

void LargePane::startScan()
{
    if (!m_kept.scanning()) {
        m_scanTimer->stop();
        return;
    }
    // The first slice at once, for the rows at the end, where the view is.
    scanSlice();
    if (m_kept.scanning())
        m_scanTimer->start();
}

void LargePane::scanSlice()
{
    const qsizetype before = rowCount();
    const bool rowsInFront = m_kept.scan(ScanSlice);
    if (rowsInFront) {
        const qsizetype top = m_view->topRow();
        const QScopedValueRollback<bool> applying(m_applying, true);
        m_view->reset();
        // Rows found above the view push it down: the same rows stay on screen.
        if (!m_following)
            m_view->scrollToRow(top + rowCount() - before);
    }
    if (!m_kept.scanning()) {
        m_scanTimer->stop();
        if (m_pendingFind != NoFind)
            findNext(std::exchange(m_pendingFind, NoFind) == FindBackwards);
        recountCurrent();
    }
    if (rowsInFront)
        Q_EMIT statusChanged();
    Q_EMIT matchesChanged();
}

bool LargePane::findNext(bool backwards)
{
    if (m_kept.search().isEmpty() || m_kept.shownCount() == 0)
        return false;
    if (m_kept.scanning()) {
        // Rows not yet looked at would each need the pattern run on them now, which for a full
        // pane takes longer than the window may stop for: the step is taken once the scan is done.
        m_pendingFind = backwards ? FindBackwards : FindForwards;
        return true;
    }
    m_pendingFind = NoFind;
    LinePosition from = m_view->cursorPosition();
    if (m_view->hasSelection()) {
        const auto [start, end] = m_view->selection();
        from = backwards ? start : end;
    }
    qsizetype row = from.row - heldCount();
    qsizetype column = from.column;
    if (row < 0) {
        row = 0;
        column = 0;
    }
    const std::optional<KeptLines::Match> match = m_kept.findNext(row, column, backwards);
    if (!match)
        return false;
    const qsizetype viewRow = match->row + heldCount();
    {
        const QScopedValueRollback<bool> applying(m_applying, true);
        m_following = false;
        m_view->setFollowing(false);
        m_view->select(viewRow, match->start, match->length);
        // The match stays in view, wherever it is.
        m_view->scrollToRow(std::max<qsizetype>(0, viewRow - m_view->rowsOnScreen() / 2));
        m_view->ensureVisible(LinePosition{viewRow, match->start + match->length});
        m_view->ensureVisible(LinePosition{viewRow, match->start});
    }
    Q_EMIT statusChanged();
    recountCurrent();
    return true;
}

void LargePane::recountCurrent()
{
    m_recount->stop();
    qsizetype current = 0;
    if (!m_kept.search().isEmpty() && m_view->hasSelection()) {
        const auto [start, end] = m_view->selection();
        const qsizetype row = start.row - heldCount();
        if (row >= 0 && start.row == end.row && row < m_kept.shownCount()) {
            const qsizetype before = m_kept.matchesBefore(row);
            const auto matches = m_kept.matchesIn(m_kept.rowText(row));
            for (std::size_t i = 0; before >= 0 && i < matches.size(); ++i) {
                if (matches[i].first == start.column && matches[i].first + matches[i].second == end.column)
                    current = before + static_cast<qsizetype>(i) + 1;
            }
        }
    }
    if (current == m_currentMatch)
        return;
    m_currentMatch = current;
    Q_EMIT matchesChanged();
}

void LargePane::updateFollowing()
{
    const bool following = m_view->atEnd();
    const bool changed = following != m_following;
    m_following = following;
    m_view->setFollowing(following);
    if (following && m_newLines != 0)
        setNewLines(0);
    else if (changed)
        Q_EMIT statusChanged();
}

void LargePane::follow()
{
    m_held.clear();
    {
        const QScopedValueRollback<bool> applying(m_applying, true);
        m_following = true;
        m_view->setFollowing(true);
        m_view->reset();
        m_view->setCursorPosition(LinePosition{std::max<qsizetype>(0, rowCount() - 1), 0});
        m_view->scrollToEnd();
    }
    setNewLines(0);
    Q_EMIT statusChanged();
    recountCurrent();
}

void LargePane::setNewLines(qsizetype count)
{
    if (count == m_newLines)
        return;
    m_newLines = count;
    Q_EMIT statusChanged();
}

PaneBatch LargePane::keptAsBatch() const
{
    PaneBatch batch;
    batch.keep = 0;
    const LineStore &store = m_kept.store();
    batch.lines.reserve(store.size());
    batch.infos.reserve(store.size());
    for (qsizetype i = 0; i < store.size(); ++i) {
        batch.lines.append(store.text(i));
        batch.infos.append(store.info(i));
    }
    return batch;
}

std::optional<PaneLineInfo> LargePane::infoAtRow(qsizetype row) const
{
    if (row < 0 || row >= rowCount())
        return std::nullopt;
    if (row < heldCount())
        return m_held[static_cast<std::size_t>(row)].info;
    return m_kept.store().info(m_kept.indexOfRow(row - heldCount()));
}

QString LargePane::statusText() const
{
    return PaneView::statusText(m_kept.filtering(), m_kept.shownCount(), m_kept.size(), m_following, m_newLines);
}

bool LargePane::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_view) {
        if (event->type() == QEvent::KeyPress) {
            const auto *key = static_cast<QKeyEvent *>(event);
            const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
            if (key->key() == Qt::Key_End && !m_following
                && (modifiers == Qt::NoModifier || modifiers == Qt::ControlModifier)) {
                follow();
                return true;
            }
        } else if (event->type() == QEvent::PaletteChange) {
            takePalette();
            m_view->viewport()->update();
        }
    }
    return QObject::eventFilter(watched, event);
}

void LargePane::takePalette()
{
    for (int severity = 0; severity < static_cast<int>(m_severityColours.size()); ++severity)
        m_severityColours[static_cast<std::size_t>(severity)] = PaneView::severityColour(severity, m_view->palette());
}

qsizetype LargePane::rowCount() const
{
    return heldCount() + m_kept.shownCount();
}

QString LargePane::rowText(qsizetype row) const
{
    if (row < heldCount())
        return m_held[static_cast<std::size_t>(row)].text;
    return m_kept.rowText(row - heldCount());
}

std::optional<QColor> LargePane::rowColour(qsizetype row) const
{
    if (!m_colours)
        return std::nullopt;
    const int severity = row < heldCount() ? m_held[static_cast<std::size_t>(row)].info.severity
                                           : m_kept.store().severity(m_kept.indexOfRow(row - heldCount()));
    if (severity < 0)
        return std::nullopt;
    return m_severityColours[static_cast<std::size_t>(std::min<int>(severity, 7))];
}

qsizetype LargePane::widestRow() const
{
    qsizetype widest = m_kept.widest();
    for (const HeldRow &row : m_held)
        widest = std::max(widest, row.text.size());
    return widest;
}

} // namespace Norvale
