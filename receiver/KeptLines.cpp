/*
 * Keeps the pane's lines in a store addressed by serial number (first serial plus index), and
 * tracks which lines pass the filter and how many search matches each holds. apply adds a batch,
 * drops the oldest lines and keeps m_shownSerials and m_matchTotal in step. setFilter and
 * setSearch restart a scan that scan() runs downward from m_scanTo within a time budget. Each
 * line's marks byte holds a shown bit and a capped match count; counts reaching CountMask are kept
 * exactly in m_manyMatches by serial. Lines at or above m_scanTo are current and lines below wait
 * for the scan. The find-bar queries read these marks.
 */
#include "receiver/KeptLines.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <algorithm>

namespace Norvale {

KeptLines::Change KeptLines::apply(const PaneBatch &batch)
{
    Change change;
    if (batch.isEmpty())
        return change;
    // How many of the oldest lines the batch drops, given the current size.
    const qsizetype remove = batch.linesToRemove(size());
    const std::uint64_t first = m_store.firstSerial();
    for (qsizetype i = 0; i < remove; ++i) {
        const std::uint64_t serial = first + static_cast<std::uint64_t>(i);
        // Only lines at or above m_scanTo have been added to m_matchTotal; subtracting an
        // unscanned line's stale count would skew the total.
        if (serial >= m_scanTo && shownAt(i))
            m_matchTotal -= matchesAt(i);
        // The emptiness test skips a hash lookup in the usual case of no line with many matches.
        if (!m_manyMatches.empty())
            m_manyMatches.erase(serial);
    }
    const std::uint64_t keptFrom = first + static_cast<std::uint64_t>(remove);
    if (m_filter) {
        // m_shownSerials stays ascending because apply appends at the back and scan pushes smaller
        // serials at the front, so popping from the front removes exactly the dropped shown lines.
        while (!m_shownSerials.empty() && m_shownSerials.front() < keptFrom) {
            m_shownSerials.pop_front();
            ++change.removedShown;
        }
    } else {
        // Without a filter every dropped line was a row.
        change.removedShown = remove;
    }
    m_store.removeFirst(remove);
    // Raising m_scanTo to the new first serial ends any scan below it, so serial - first in scan
    // never wraps. For example, first 100, remove 10 and m_scanTo 105 gives 110, and scan stops at
    // once.
    m_scanTo = std::max(m_scanTo, keptFrom);

    const bool count = !m_search.isEmpty();
    for (qsizetype i = 0; i < batch.lines.size(); ++i) {
        const QString &line = batch.lines[i];
        m_store.append(line, batch.infoAt(i));
        m_widest = std::max(m_widest, line.size());
        const qsizetype index = m_store.size() - 1;
        // New lines sit above m_scanTo, which the scan never reaches, so they are looked at here
        // directly.
        if (!look(index, m_filter.has_value(), count))
            continue;
        if (m_filter)
            m_shownSerials.push_back(m_store.firstSerial() + static_cast<std::uint64_t>(index));
        m_matchTotal += matchesAt(index);
        ++change.addedShown;
    }
    return change;
}

void KeptLines::clear()
{
    m_store.clear();
    m_shownSerials.clear();
    m_manyMatches.clear();
    m_scanTo = 0;
    m_scanFilter = false;
    m_scanCount = false;
    m_matchTotal = 0;
    m_widest = 0;
}

void KeptLines::setFilter(const std::optional<PaneFilter> &filter)
{
    m_filter = filter;
    restartScan(m_filter.has_value(), false);
}

void KeptLines::setSearch(const SearchPattern &pattern)
{
    m_search = pattern;
    restartScan(false, !m_search.isEmpty());
}

void KeptLines::restartScan(bool filter, bool count)
{
    const bool running = scanning();
    // A filter scan already running goes on when only the search changes, provided a filter is
    // still set; otherwise lines below the old m_scanTo would keep unrefreshed shown marks.
    m_scanFilter = filter || (running && m_scanFilter && m_filter);
    m_scanCount = (count || (running && m_scanCount)) && !m_search.isEmpty();
    // Every kept line is below the new m_scanTo, so all of them are looked at again from the
    // newest down.
    m_scanTo = m_store.firstSerial() + static_cast<std::uint64_t>(m_store.size());
    m_matchTotal = 0;
    // Rows are rebuilt by the scan when it filters, and map straight to lines when there is no
    // filter. A search-only restart keeps the filtered rows.
    if (m_scanFilter || !m_filter)
        m_shownSerials.clear();
    if (m_scanCount || m_search.isEmpty())
        m_manyMatches.clear();
}

bool KeptLines::scan(std::chrono::nanoseconds budget)
{
    if (!scanning())
        return false;
    QElapsedTimer clock;
    clock.start();
    const std::uint64_t first = m_store.firstSerial();
    bool rowsChanged = false;
    // A few hundred lines between looks at the clock: reading it costs more than a line does.
    constexpr int Stride = 256;
    // Going downward lets each found row be pushed at the front while m_shownSerials stays
    // ascending.
    while (m_scanTo > first) {
        for (int i = 0; i < Stride && m_scanTo > first; ++i) {
            const std::uint64_t serial = --m_scanTo;
            const auto index = static_cast<qsizetype>(serial - first);
            if (!look(index, m_scanFilter, m_scanCount))
                continue;
            if (m_scanFilter) {
                m_shownSerials.push_front(serial);
                rowsChanged = true;
            }
            m_matchTotal += matchesAt(index);
        }
        // The clock is read once per stride, so one call always looks at a stride and may pass the
        // budget by up to 256 lines.
        if (std::chrono::nanoseconds(clock.nsecsElapsed()) >= budget)
            break;
    }
    // Only filtered rows found count as a change; updated match counts alone return false.
    return rowsChanged;
}

bool KeptLines::look(qsizetype index, bool filter, bool count)
{
    const std::uint8_t old = m_store.marks(index);
    // Without refiltering, the line keeps its earlier shown mark.
    bool shown = !m_filter || (old & ShownMark) != 0;
    count = count && !m_search.isEmpty();
    filter = filter && m_filter;
    // An empty or invalid pattern needs no text; an invalid one hides every line below.
    const bool filterText = filter && !m_filter->pattern.isEmpty() && !m_filter->pattern.isInvalid();
    if (filterText || count)
        m_store.textInto(index, m_buffer);
    // The find bar filters with the text it searches for: one pass over the text tells both.
    int matches = -1;
    bool anyMatch = false;
    if (count)
        matches = countMatches(m_buffer, &anyMatch);
    if (filter) {
        const PaneFilter &f = *m_filter;
        shown = m_store.severity(index) <= f.severityFloor
            && (f.host.isEmpty() || m_store.host(index).contains(f.host, Qt::CaseInsensitive))
            && !f.pattern.isInvalid();
        if (shown && filterText) {
            // When the filter's expression is the search's, the count's first match already
            // answers the filter.
            shown = count && f.pattern.expression() == m_search.expression() ? anyMatch : f.pattern.matches(m_buffer);
        }
    }
    // Without counting, the old count bits stay.
    std::uint8_t marks = (shown ? ShownMark : 0) | (old & CountMask);
    if (count) {
        const std::uint64_t serial = m_store.firstSerial() + static_cast<std::uint64_t>(index);
        // The byte holds counts up to CountMask; a larger count is kept exactly by serial, and a
        // smaller one removes any older entry.
        if (matches >= CountMask)
            m_manyMatches[serial] = matches;
        else if (!m_manyMatches.empty())
            m_manyMatches.erase(serial);
        marks = static_cast<std::uint8_t>((marks & ShownMark) | std::min<int>(matches, CountMask));
    }
    m_store.setMarks(index, marks);
    return shown;
}

int KeptLines::countMatches(const QString &text, bool *anyMatch) const
{
    const QRegularExpression &expression = m_search.expression();
    // Most lines hold no match: one plain match says so without setting up an iteration.
    QRegularExpressionMatch match = expression.match(text);
    *anyMatch = match.hasMatch();
    int matches = 0;
    // Each match goes on from the end of the one before, as a global match does while none is
    // empty; an empty one needs the global match's rules for stepping over it.
    while (match.hasMatch() && match.capturedLength() > 0) {
        ++matches;
        // A match ending at the text's end stops the count without another try.
        if (match.capturedEnd() >= text.size())
            return matches;
        match = expression.match(text, match.capturedEnd());
    }
    if (!match.hasMatch())
        return matches;
    // An empty match was found: the count restarts from zero with ForEachMatch over the whole
    // text.
    matches = 0;
    ForEachMatch(expression, text, [&](qsizetype, qsizetype) {
        ++matches;
        return true;
    });
    return matches;
}

qsizetype KeptLines::matchesAt(qsizetype index) const
{
    if (m_search.isEmpty())
        return 0;
    const std::uint8_t count = m_store.marks(index) & CountMask;
    // A count below CountMask is exact; at CountMask the map holds the real one, falling back to
    // CountMask if absent.
    if (count < CountMask)
        return count;
    const auto it = m_manyMatches.find(m_store.firstSerial() + static_cast<std::uint64_t>(index));
    return it == m_manyMatches.end() ? count : it->second;
}

bool KeptLines::shownAt(qsizetype index) const
{
    return !m_filter || (m_store.marks(index) & ShownMark) != 0;
}

qsizetype KeptLines::shownCount() const
{
    return m_filter ? static_cast<qsizetype>(m_shownSerials.size()) : m_store.size();
}

qsizetype KeptLines::indexOfRow(qsizetype row) const
{
    if (!m_filter)
        return row;
    // A row's serial minus the first serial gives its index in the store.
    return static_cast<qsizetype>(m_shownSerials[static_cast<std::size_t>(row)] - m_store.firstSerial());
}

qsizetype KeptLines::matchesBefore(qsizetype row) const
{
    // -1 while the scan still rebuilds counts or rows, since the totals before a row are not yet
    // known.
    if (scanning() && (m_scanCount || m_scanFilter))
        return -1;
    qsizetype total = 0;
    for (qsizetype r = 0; r < row; ++r)
        total += matchesAt(indexOfRow(r));
    return total;
}

std::vector<std::pair<qsizetype, qsizetype>> KeptLines::matchesIn(const QString &text) const
{
    std::vector<std::pair<qsizetype, qsizetype>> matches;
    if (m_search.isEmpty())
        return matches;
    ForEachMatch(m_search.expression(), text, [&](qsizetype start, qsizetype length) {
        matches.emplace_back(start, length);
        return true;
    });
    return matches;
}

std::optional<KeptLines::Match> KeptLines::findNext(qsizetype row, qsizetype from, bool backwards) const
{
    const qsizetype rows = shownCount();
    if (m_search.isEmpty() || rows == 0)
        return std::nullopt;
    row = std::clamp<qsizetype>(row, 0, rows - 1);
    const std::uint64_t first = m_store.firstSerial();
    // Round every row once and into the first one again, for the matches on its other side.
    for (qsizetype step = 0; step <= rows; ++step) {
        // The double modulo keeps backward rows in range. For example, rows 5, row 1 and step 3
        // give ((1-3)%5+5)%5 = 3.
        const qsizetype r = backwards ? ((row - step) % rows + rows) % rows : (row + step) % rows;
        const qsizetype index = indexOfRow(r);
        // While counting, lines below m_scanTo have stale counts, so their text is searched
        // whatever the marks say.
        const bool counted = !m_scanCount || first + static_cast<std::uint64_t>(index) >= m_scanTo;
        // Step 0 and step rows are both the starting row; each covers only one side of from, so
        // they are always searched.
        if (step > 0 && step < rows && counted && matchesAt(index) == 0)
            continue;
        const auto matches = matchesIn(m_store.text(index));
        if (matches.empty())
            continue;
        if (!backwards) {
            for (const auto &[start, length] : matches) {
                // The first visit takes matches at or after from; the return visit takes only
                // those before it.
                if (step == 0 && start < from)
                    continue;
                if (step == rows && start >= from)
                    break;
                return Match{r, start, length};
            }
        } else {
            for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
                // Backwards, the first visit takes matches strictly before from, and the return
                // visit takes those at or after it.
                if (step == 0 && it->first >= from)
                    continue;
                if (step == rows && it->first < from)
                    break;
                return Match{r, it->first, it->second};
            }
        }
    }
    return std::nullopt;
}

} // namespace Norvale
