/*
 * Checks KeptLines, which keeps pane lines and filters and searches them in time-sliced scans,
 * against KeptMessages as the reference, and on its own for scan order, trimming during a scan,
 * find-next round the end and lines with many matches. The helpers read every shown row back,
 * count search matches on their own with the pattern's expression, and drive a scan to its end in
 * 1 ms slices. Shown rows and match counts are compared only once scanning() is false, since while
 * a scan runs the shown rows grow as lines are looked at.
 */
#include "receiver/KeptLines.h"

#include "receiver/KeptMessages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

using Norvale::KeptLines;
using Norvale::KeptMessages;
using Norvale::PaneBatch;
using Norvale::PaneFilter;
using Norvale::PaneLineInfo;
using Norvale::SearchPattern;

namespace {

using namespace std::chrono_literals;

// Reads back every shown row in order, so the whole list can be compared with
// KeptMessages::shownLines().
QStringList ShownRows(const KeptLines &lines)
{
    QStringList rows;
    for (qsizetype row = 0; row < lines.shownCount(); ++row)
        rows.append(lines.rowText(row));
    return rows;
}

// Counts matches without KeptLines, by walking the pattern's own expression over each row with
// globalMatch.
qsizetype CountIn(const QStringList &rows, const SearchPattern &pattern)
{
    qsizetype total = 0;
    for (const QString &row : rows) {
        auto it = pattern.expression().globalMatch(row);
        while (it.hasNext())
            total += it.next().capturedLength() > 0 ? 1 : 0;
    }
    return total;
}

void ScanToTheEnd(KeptLines &lines)
{
    // Each call is one slice of about 1 ms; the loop ends only when scanning() turns false.
    while (lines.scanning())
        lines.scan(1ms);
}

// Builds a batch of 0 to 24 lines, each starting with a unique step.index prefix and followed by
// one to four words that mix case, non-ASCII text and the test's patterns.
PaneBatch RandomBatch(std::mt19937 &random, int step)
{
    static const char *const words[] = {"error", "Error", "warn", "ok", "aaaa", "disk", "été", "日本"};
    PaneBatch batch;
    // keep runs from 0 to 59, so earlier lines are often trimmed by a batch.
    batch.keep = qsizetype(random() % 60);
    const int count = int(random() % 25);
    for (int i = 0; i < count; ++i) {
        QString line = QStringLiteral("%1.%2").arg(step).arg(i);
        for (int w = int(random() % 4); w >= 0; --w)
            line += QLatin1Char(' ') + QString::fromUtf8(words[random() % std::size(words)]);
        batch.lines.append(line);
        // Severities run from -1 to 7, so unknown ones occur; hosts are host0 to host2, which the
        // filter's HOST1 names in another case.
        batch.infos.append(PaneLineInfo{int(random() % 9) - 1, QStringLiteral("host%1").arg(random() % 3)});
    }
    return batch;
}

} // namespace

// The large pane's rows must be the small pane's: the same kept lines, the same ones shown under a
// filter, however the filter, the search and the batches interleave with unfinished scans; the
// match count is every match in the shown rows once a scan is done.
TEST(KeptLines, ShowsWhatTheSmallPaneShowsAndCountsEveryMatch)
{
    // A fixed seed makes every run the same, so a failing step number can be replayed.
    std::mt19937 random(3607);
    KeptLines lines;
    KeptMessages reference;
    std::optional<PaneFilter> filter;
    SearchPattern search;
    // "(" is a literal character as plain text and an invalid expression as a regex; "a" matches
    // many times in one line.
    const auto patterns = {QStringLiteral("error"), QStringLiteral("a"), QStringLiteral("日"), QStringLiteral("(")};
    for (int step = 0; step < 600; ++step) {
        const unsigned action = random() % 10;
        if (action == 0) {
            if (random() % 3 == 0) {
                filter.reset();
            } else {
                PaneFilter next;
                next.pattern = SearchPattern(*(patterns.begin() + random() % patterns.size()), random() % 2 == 0,
                                             random() % 2 == 0);
                next.severityFloor = int(random() % 8);
                next.host = random() % 2 ? QStringLiteral("HOST1") : QString();
                filter = next;
            }
            lines.setFilter(filter);
            // KeptMessages takes the filter by pointer, null for none, while KeptLines takes the
            // optional itself.
            reference.setFilter(filter ? &*filter : nullptr);
        } else if (action == 1) {
            search = SearchPattern(*(patterns.begin() + random() % patterns.size()), false, random() % 2 == 0);
            lines.setSearch(search);
        } else if (action == 2) {
            // A slice of up to 20 µs leaves most scans unfinished, so batches and filter changes
            // arrive mid-scan.
            lines.scan(std::chrono::nanoseconds(random() % 20000));
        } else {
            const PaneBatch batch = RandomBatch(random, step);
            // The change counts are checked only when no scan ran before the batch; -1 marks a
            // step where they are skipped.
            const qsizetype shownBefore = lines.scanning() ? -1 : lines.shownCount();
            const KeptLines::Change change = lines.apply(batch);
            const KeptMessages::Change expected = reference.apply(batch);
            ASSERT_EQ(lines.size(), reference.size()) << "step " << step;
            if (shownBefore >= 0) {
                ASSERT_EQ(change.removedShown, expected.removedShown) << "step " << step;
                ASSERT_EQ(change.addedShown, expected.addedLines.size()) << "step " << step;
                // The shown count moves by exactly what the change reports.
                ASSERT_EQ(lines.shownCount(), shownBefore - change.removedShown + change.addedShown);
            }
        }
        if (step % 7 == 0) {
            ScanToTheEnd(lines);
            ASSERT_EQ(ShownRows(lines), reference.shownLines()) << "step " << step;
            // An empty search counts nothing; otherwise the count is recomputed from the
            // reference's shown rows.
            ASSERT_EQ(lines.matchCount(), search.isEmpty() ? 0 : CountIn(reference.shownLines(), search))
                << "step " << step;
        }
    }
}

// A scan goes from the newest line back, so the rows at the end come first, and a slice stops in
// about its time.
TEST(KeptLines, AScanFindsTheNewestRowsFirstAndStopsInItsSlice)
{
    KeptLines lines;
    PaneBatch batch;
    // Every tenth line holds "match", so a finished scan shows 20,000 rows.
    for (int i = 0; i < 200000; ++i) {
        batch.lines.append(
            QStringLiteral("line %1 %2").arg(i).arg(i % 10 == 0 ? QStringLiteral("match") : QStringLiteral("other")));
        batch.infos.append(PaneLineInfo{6, QString()});
    }
    lines.apply(batch);
    PaneFilter filter;
    filter.pattern = SearchPattern(QStringLiteral("match"), false, false);
    lines.setFilter(filter);
    EXPECT_TRUE(lines.scanning());
    EXPECT_EQ(lines.shownCount(), 0);
    EXPECT_TRUE(lines.scan(1ms));
    ASSERT_GT(lines.shownCount(), 0);
    EXPECT_LT(lines.shownCount(), 20000) << "a 1 ms slice looked at every line";
    EXPECT_EQ(lines.rowText(lines.shownCount() - 1), QStringLiteral("line 199990 match"));
    ScanToTheEnd(lines);
    EXPECT_EQ(lines.shownCount(), 20000);
    EXPECT_EQ(lines.rowText(0), QStringLiteral("line 0 match"));
}

// Lines that the cap lets go while a scan runs are neither shown nor counted.
TEST(KeptLines, TrimmingDuringAScanDropsTheLinesNotYetLookedAt)
{
    KeptLines lines;
    PaneBatch first;
    for (int i = 0; i < 1000; ++i) {
        first.lines.append(QStringLiteral("x %1").arg(i));
        first.infos.append(PaneLineInfo{6, QString()});
    }
    lines.apply(first);
    lines.setSearch(SearchPattern(QStringLiteral("x"), false, true));
    // Even a zero slice looks at some lines, so the scan is under way when the batch trims.
    lines.scan(0ns); // one stride at least
    PaneBatch second;
    // keep counts the old lines that stay: the newest 10 of the 1000, plus the one new line, gives
    // 11.
    second.keep = 10;
    second.lines = {QStringLiteral("x new")};
    second.infos = {PaneLineInfo{6, QString()}};
    lines.apply(second);
    ScanToTheEnd(lines);
    EXPECT_EQ(lines.size(), 11);
    EXPECT_EQ(lines.matchCount(), 11);
    EXPECT_EQ(lines.matchesBefore(11), 11);
    // matchesBefore counts the matches in the rows before the given one: with one match per row, 1
    // before row 1 and 11 before row 11.
    EXPECT_EQ(lines.matchesBefore(1), 1);
}

// Find next and previous, from a place in a row, round the end, as the small pane steps.
TEST(KeptLines, FindNextStepsThroughTheMatchesRoundTheEnd)
{
    KeptLines lines;
    PaneBatch batch;
    batch.lines = {QStringLiteral("ab ab"), QStringLiteral("none"), QStringLiteral("xab")};
    batch.infos = {PaneLineInfo{6, QString()}, PaneLineInfo{6, QString()}, PaneLineInfo{6, QString()}};
    lines.apply(batch);
    lines.setSearch(SearchPattern(QStringLiteral("ab"), false, true));
    struct Case
    {
        qsizetype row, from;
        bool backwards;
        qsizetype foundRow, foundStart;
    };
    // Rows are "ab ab" (matches at 0 and 3), "none" and "xab" (at 1). Forward takes a match
    // starting at or after from: row 0 from 1 finds 3, and from 4 goes on to row 2 at 1. Backward
    // takes one starting before from: row 0 from 0 wraps to row 2 at 1.
    const Case cases[] = {
        {0, 0, false, 0, 0}, {0, 1, false, 0, 3}, {0, 4, false, 2, 1}, {2, 2, false, 0, 0},
        {1, 0, false, 2, 1}, {0, 3, true, 0, 0},  {0, 0, true, 2, 1},  {2, 1, true, 0, 3},
    };
    // The same cases run before and after a full scan, so findNext must not depend on the scan
    // being done.
    for (bool scanned : {false, true}) {
        if (scanned)
            ScanToTheEnd(lines);
        for (const Case &c : cases) {
            const auto match = lines.findNext(c.row, c.from, c.backwards);
            ASSERT_TRUE(match.has_value()) << c.row << "," << c.from;
            EXPECT_EQ(match->row, c.foundRow) << c.row << "," << c.from << (c.backwards ? " back" : "");
            EXPECT_EQ(match->start, c.foundStart) << c.row << "," << c.from << (c.backwards ? " back" : "");
            EXPECT_EQ(match->length, 2);
        }
    }
    lines.setSearch(SearchPattern(QStringLiteral("zz"), false, true));
    EXPECT_FALSE(lines.findNext(0, 0, false).has_value());
}

// A line with more matches than its mark holds still counts them all, and gives them back when it goes.
TEST(KeptLines, ALineOfManyMatchesCountsThemAll)
{
    KeptLines lines;
    PaneBatch batch;
    // 300 matches in one line plus 1 in the next gives 301.
    batch.lines = {QString(300, QLatin1Char('a')), QStringLiteral("a")};
    batch.infos = {PaneLineInfo{6, QString()}, PaneLineInfo{6, QString()}};
    lines.apply(batch);
    lines.setSearch(SearchPattern(QStringLiteral("a"), false, true));
    ScanToTheEnd(lines);
    EXPECT_EQ(lines.matchCount(), 301);
    PaneBatch next;
    // keep 1 keeps only the single "a", so the 300-match line goes and the count drops to 1.
    next.keep = 1;
    next.lines = {QStringLiteral("b")};
    next.infos = {PaneLineInfo{6, QString()}};
    lines.apply(next);
    EXPECT_EQ(lines.matchCount(), 1);
}
