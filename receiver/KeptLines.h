#pragma once

#include "receiver/KeptMessages.h"
#include "receiver/LineStore.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

namespace Norvale {

/**
 * The kept messages of a large pane: the packed store under the pane's cap rule, the rows a
 * filter shows, and how often a search pattern matches in them.
 *
 * A new filter or pattern has to look at every kept line again, which for a million lines takes
 * longer than the user-interface thread may stop for: the new work is done in slices (scan()),
 * from the newest line back, so that the rows at the end, where the view usually is, come first.
 * Lines that arrive meanwhile are looked at as they come. Until a scan is done, the shown rows
 * are those found so far, and the match counts cover the lines looked at.
 */
class KeptLines
{
public:
    /// What a batch did to the shown rows.
    struct Change
    {
        qsizetype removedShown = 0; // first shown rows that went
        qsizetype addedShown = 0; // rows added at the end
    };

    /// A match of the search pattern: its row and place in the row's text.
    struct Match
    {
        qsizetype row = -1;
        qsizetype start = 0;
        qsizetype length = 0;
    };

    Change apply(const PaneBatch &batch);
    void clear();

    /// Filters with filter from now on (null shows everything); the kept lines are looked at
    /// again by scan().
    void setFilter(const std::optional<PaneFilter> &filter);
    bool filtering() const { return m_filter.has_value(); }
    /// Counts the matches of pattern from now on; an empty pattern counts none.
    void setSearch(const SearchPattern &pattern);
    const SearchPattern &search() const { return m_search; }

    /// Lines still to look at after a new filter or pattern.
    bool scanning() const { return m_scanTo > m_store.firstSerial(); }
    /// Looks at lines for about budget; true when the shown rows changed other than at the end.
    bool scan(std::chrono::nanoseconds budget);

    qsizetype size() const { return m_store.size(); }
    qsizetype shownCount() const;
    /// The store index of a shown row.
    qsizetype indexOfRow(qsizetype row) const;
    const LineStore &store() const { return m_store; }
    /// The text of a shown row.
    QString rowText(qsizetype row) const { return m_store.text(indexOfRow(row)); }
    /// The longest kept text so far, in UTF-16 units; it shrinks only when the pane is cleared.
    qsizetype widest() const { return m_widest; }

    /// Matches of the search in the shown rows looked at so far.
    qsizetype matchCount() const { return m_matchTotal; }
    /// Matches of the search in the shown rows before row; -1 while a scan still runs, since
    /// rows not yet looked at would be missing from it.
    qsizetype matchesBefore(qsizetype row) const;
    /// The next match after (before, backwards) the place from in row, round the end; none
    /// when the rows hold no match.
    std::optional<Match> findNext(qsizetype row, qsizetype from, bool backwards) const;
    /// Every non-empty match of the search in text, in order.
    std::vector<std::pair<qsizetype, qsizetype>> matchesIn(const QString &text) const;

private:
    static constexpr std::uint8_t ShownMark = 0x80;
    static constexpr std::uint8_t CountMask = 0x7f; // matches in the line, CountMask or more in m_manyMatches

    /// Looks at the line at index with what scans need; returns whether it passes the filter.
    bool look(qsizetype index, bool filter, bool count);
    /// Non-empty matches of the search in text; anyMatch tells whether it matches at all.
    int countMatches(const QString &text, bool *anyMatch) const;
    qsizetype matchesAt(qsizetype index) const;
    bool shownAt(qsizetype index) const;
    void restartScan(bool filter, bool count);

    LineStore m_store;
    std::optional<PaneFilter> m_filter;
    SearchPattern m_search;
    /// While filtering: the serials of the shown lines, oldest first.
    std::deque<std::uint64_t> m_shownSerials;
    /// Lines before this serial are still to look at; scanning goes down from it.
    std::uint64_t m_scanTo = 0;
    bool m_scanFilter = false;
    bool m_scanCount = false;
    qsizetype m_matchTotal = 0;
    std::unordered_map<std::uint64_t, qsizetype> m_manyMatches; // serial -> count, for CountMask and more
    qsizetype m_widest = 0;
    mutable QString m_buffer;
};

} // namespace Norvale
