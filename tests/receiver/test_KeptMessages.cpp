/*
 * Checks KeptMessages, the kept lines with a filter over them, together with SearchPattern,
 * PaneFeed and PaneOutput. A fixture of seven messages is run through a table of filter rows; each
 * row is checked both when the filter is set on lines already kept and when lines arrive under it.
 * A randomized run checks that the cap counts hidden lines too, and that a copy updated only from
 * each Change's removedShown and addedLines stays equal to shownLines(). The last tests follow a
 * line's severity and host through PaneFeed's trim, and from a parsed syslog datagram through
 * MessageSink and PaneOutput into a drained batch.
 */
#include "receiver/KeptMessages.h"
#include "receiver/MessageSink.h"
#include "receiver/PaneFeed.h"
#include "syslog/SyslogMessage.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

#include <optional>
#include <random>
#include <vector>

using namespace Norvale;

namespace {

// One fixture message: its text, its severity, -1 for unknown, and its host.
struct Kept
{
    const char *line;
    int severity;
    const char *host;
};

// One message of each kind the filter tells apart.
const Kept Fixture[] = {
    {"disk failure on sda", 2, "db1"}, {"Login failed for root", 4, "web1"},  {"cron: a backup started", 6, "web2"},
    {"link up eth0", 5, "DB2"},        {"debug: cache miss a.b", 7, "web10"}, {"panic: out of memory", 0, "db1"},
    {"unknown origin", -1, ""},
};

// The default keep is the largest qsizetype, so no kept line is trimmed; infos line up with lines
// index for index.
PaneBatch BatchOf(const QList<Kept> &messages, qsizetype keep = std::numeric_limits<qsizetype>::max())
{
    PaneBatch batch;
    batch.keep = keep;
    for (const Kept &message : messages) {
        batch.lines.append(QString::fromUtf8(message.line));
        batch.infos.append(PaneLineInfo{message.severity, QString::fromUtf8(message.host)});
    }
    return batch;
}

// One table row: the search text, whether it is a regex and matches case, the severity floor, the
// host part, and the lines expected to show in fixture order.
struct FilterCase
{
    const char *name;
    const char *text;
    bool regex;
    bool matchCase;
    // A floor of 7 lets every severity from 0 to 7 through, so rows with 7 and no text or host
    // show every line.
    int floor;
    const char *host;
    std::vector<const char *> shownLines;

    QStringList shown() const
    {
        QStringList lines;
        for (const char *line : shownLines)
            lines.append(QString::fromUtf8(line));
        return lines;
    }
};

// Parameterized fixture, so each FilterCase runs as its own named test.
class KeptMessagesFilter : public ::testing::TestWithParam<FilterCase>
{ };

// The filter applies to what is kept already and to what comes, with the same result.
TEST_P(KeptMessagesFilter, ShowsOnlyWhatPassesAllConditions)
{
    const FilterCase &row = GetParam();
    const QStringList shown = row.shown();
    PaneFilter filter;
    filter.pattern = SearchPattern(QString::fromUtf8(row.text), row.regex, row.matchCase);
    filter.severityFloor = row.floor;
    filter.host = QString::fromUtf8(row.host);

    // The filter is set after the lines are kept, so it is applied to what is stored.
    KeptMessages before;
    before.apply(BatchOf(QList<Kept>(std::begin(Fixture), std::end(Fixture))));
    before.setFilter(&filter);
    EXPECT_EQ(before.shownLines(), shown);
    EXPECT_EQ(before.shownCount(), shown.size());
    // The size still counts the hidden lines.
    EXPECT_EQ(before.size(), std::size(Fixture));

    // Here the filter is set first, so it is applied as lines arrive.
    KeptMessages after;
    after.setFilter(&filter);
    const KeptMessages::Change change = after.apply(BatchOf(QList<Kept>(std::begin(Fixture), std::end(Fixture))));
    // Under the filter, apply reports as added only the lines that pass.
    EXPECT_EQ(change.addedLines, shown);
    EXPECT_EQ(after.shownLines(), shown);

    // Off again: every kept line is back.
    before.setFilter(nullptr);
    EXPECT_EQ(before.shownCount(), std::size(Fixture));
}

// The lambda names each test after its row. As a worked row, floor 4 with host "web" keeps only
// web1's line: web2 (6) and web10 (7) are above the floor, and the unknown-origin line has an
// empty host that cannot contain "web". Host "db" matches both db1 and DB2, since case is ignored.
INSTANTIATE_TEST_SUITE_P(
    Rows, KeptMessagesFilter,
    ::testing::Values(
        FilterCase{"NothingSetShowsAll",
                   "",
                   false,
                   false,
                   7,
                   "",
                   {"disk failure on sda", "Login failed for root", "cron: a backup started", "link up eth0",
                    "debug: cache miss a.b", "panic: out of memory", "unknown origin"}},
        // Unknown severities pass any floor: they are no less important than the floor.
        FilterCase{"FloorWarningKeepsWarningAndWorse",
                   "",
                   false,
                   false,
                   4,
                   "",
                   {"disk failure on sda", "Login failed for root", "panic: out of memory", "unknown origin"}},
        FilterCase{"FloorEmergencyOnly", "", false, false, 0, "", {"panic: out of memory", "unknown origin"}},
        FilterCase{"HostIsAPartInAnyCase",
                   "",
                   false,
                   false,
                   7,
                   "db",
                   {"disk failure on sda", "link up eth0", "panic: out of memory"}},
        FilterCase{"HostWithTheFloor", "", false, false, 4, "web", {"Login failed for root"}},
        FilterCase{
            "PlainTextIgnoresCase", "FAIL", false, false, 7, "", {"disk failure on sda", "Login failed for root"}},
        FilterCase{"MatchCase", "Login", false, true, 7, "", {"Login failed for root"}},
        FilterCase{"MatchCaseMissesOtherCase", "login", false, true, 7, "", {}},
        // Plain text is taken literally: the dot is no wildcard.
        FilterCase{"PlainTextDotIsLiteral", "a.b", false, false, 7, "", {"debug: cache miss a.b"}},
        FilterCase{"PlainTextParenthesisIsLiteral", "(", false, false, 7, "", {}},
        FilterCase{"Regex", "^(disk|link) ", true, false, 7, "", {"disk failure on sda", "link up eth0"}},
        FilterCase{"RegexWithTheFloor", "^(disk|link) ", true, false, 4, "", {"disk failure on sda"}},
        // An invalid pattern matches nothing, rather than everything.
        FilterCase{"InvalidRegexShowsNothing", "(disk", true, false, 7, "", {}}),
    [](const ::testing::TestParamInfo<FilterCase> &info) { return std::string(info.param.name); });

TEST(SearchPattern, InvalidRegexSaysWhyAndMatchesNothing)
{
    const SearchPattern broken(QStringLiteral("a(b"), true, false);
    EXPECT_TRUE(broken.isInvalid());
    // An invalid pattern reports itself empty as well as invalid, and says why in error().
    EXPECT_TRUE(broken.isEmpty());
    EXPECT_FALSE(broken.error().isEmpty());
    EXPECT_FALSE(broken.matches(QStringLiteral("a(b")));
    // The same text as plain text is fine.
    const SearchPattern plain(QStringLiteral("a(b"), false, false);
    EXPECT_FALSE(plain.isInvalid());
    EXPECT_TRUE(plain.matches(QStringLiteral("xa(bx")));
    // No text: nothing to look for, and nothing wrong.
    const SearchPattern none(QString(), true, false);
    EXPECT_TRUE(none.isEmpty());
    EXPECT_FALSE(none.isInvalid());
}

// The cap counts every kept message, shown or hidden; a view holding only the shown lines, changed
// as each batch says, always equals the shown lines.
TEST(KeptMessages, CapCountsHiddenMessagesAndTheViewFollowsTheChanges)
{
    // Fixed seed, so a failing run and step can be replayed.
    std::mt19937 random(20261213);
    PaneFilter filter;
    // Severity 3 or lower passes this filter; the random severities run from 0 to 7, so roughly
    // half are hidden.
    filter.severityFloor = 3;
    for (int run = 0; run < 300; ++run) {
        KeptMessages kept;
        QStringList reference;
        QStringList view;
        bool filtering = false;
        const int steps = int(random() % 60);
        for (int step = 0; step < steps; ++step) {
            if (random() % 9 == 0) {
                filtering = !filtering;
                kept.setFilter(filtering ? &filter : nullptr);
                // After a toggle the view is taken afresh from shownLines(); after that only
                // apply's changes are replayed onto it.
                view = kept.shownLines();
            }
            PaneFeed feed;
            // Caps run from -1 to 10, so zero and negative caps occur, and the same cap goes to
            // the reference list and to the feed.
            const int cap = int(random() % 12) - 1;
            const int pushes = 1 + int(random() % 6);
            for (int i = 0; i < pushes; ++i) {
                const int severity = int(random() % 8);
                const QString line = QStringLiteral("%1/%2 s%3").arg(step).arg(i).arg(severity);
                // AddPaneLine on a plain list gives what every kept line should be, shown or
                // hidden.
                AddPaneLine(reference, cap, line);
                feed.push(line, cap, PaneLineInfo{severity, QString()});
            }
            const KeptMessages::Change change = kept.apply(feed.drain());
            // The change is replayed as a pane would: removedShown rows off the front, then the
            // added lines at the end.
            view.remove(0, change.removedShown);
            view.append(change.addedLines);

            QStringList all;
            QStringList shown;
            for (qsizetype i = 0; i < kept.size(); ++i) {
                all.append(kept.at(i).line);
                // The expected shown list is rebuilt here from each kept line's severity against
                // the floor.
                if (!filtering || kept.at(i).info.severity <= filter.severityFloor)
                    shown.append(kept.at(i).line);
            }
            ASSERT_EQ(all, reference) << "run " << run << " step " << step;
            ASSERT_EQ(kept.shownLines(), shown) << "run " << run << " step " << step;
            ASSERT_EQ(kept.shownCount(), shown.size());
            // The replayed view matching the shown lines proves the change counts are complete on
            // their own.
            ASSERT_EQ(view, shown) << "run " << run << " step " << step;
        }
    }
}

// After clear nothing is kept or shown.
TEST(KeptMessages, ClearForgetsEverything)
{
    KeptMessages kept;
    kept.apply(BatchOf({Fixture[0], Fixture[1]}));
    kept.clear();
    EXPECT_EQ(kept.size(), 0);
    EXPECT_EQ(kept.shownCount(), 0);
    EXPECT_TRUE(kept.shownLines().isEmpty());
}

// The feed drops lines the cap would trim before they are drained: what it knows of each line must
// go with that line.
TEST(PaneFeed, EachLineKeepsItsSeverityAndHostThroughTheTrim)
{
    PaneFeed feed;
    for (int i = 0; i < 20; ++i)
        feed.push(QString::number(i), 4, PaneLineInfo{i % 8, QStringLiteral("h%1").arg(i)});
    const PaneBatch batch = feed.drain();
    ASSERT_EQ(batch.lines,
              (QStringList{QStringLiteral("15"), QStringLiteral("16"), QStringLiteral("17"), QStringLiteral("18"),
                           QStringLiteral("19")}));
    ASSERT_EQ(batch.infos.size(), batch.lines.size());
    for (qsizetype i = 0; i < batch.lines.size(); ++i) {
        const int n = batch.lines[i].toInt();
        // Each survivor's info is looked up by index; n % 8 and "h" followed by n confirm the
        // infos were trimmed together with their lines.
        EXPECT_EQ(batch.infoAt(i).severity, n % 8) << n;
        EXPECT_EQ(batch.infoAt(i).host, QStringLiteral("h%1").arg(n));
    }
    // A line pushed without them counts as of unknown origin.
    feed.push(QStringLiteral("bare"), 4);
    // The bare push's severity is -1, the value used for unknown.
    EXPECT_EQ(feed.drain().infoAt(0).severity, -1);
}

TEST(PaneOutput, HandsTheMessagesSeverityAndHostToThePane)
{
    PaneFeed feed;
    PaneOutput output(feed);
    MessageSink sink(&output);
    sink.setDisplay(true);
    // A cap of 100 keeps all three messages, so the batch holds one line per datagram.
    sink.setCap(100);
    struct Row
    {
        QByteArray datagram;
        int severity;
        QString host;
    };
    // By the syslog PRI rule the severity is the value mod 8: 11 gives 3, 36 gives 4, 191 gives 7.
    // The host is the hostname in the header, not the sending address.
    const Row rows[] = {
        {"<11>Dec 13 10:00:00 alpha su: denied", 3, QStringLiteral("alpha")},
        {"<36>Dec 13 10:00:01 beta cron: fine", 4, QStringLiteral("beta")},
        {"<191>Dec 13 10:00:02 gamma app: noise", 7, QStringLiteral("gamma")},
    };
    for (const Row &row : rows) {
        TIdSysLogMessage message;
        // The second argument is the address the datagram came from, the same loopback address for
        // all three.
        message.ReadFromBytes(row.datagram, QStringLiteral("127.0.0.1"));
        sink.handle(message);
    }
    // Drained in push order, so row i of the batch is datagram i.
    const PaneBatch batch = feed.drain();
    ASSERT_EQ(batch.lines.size(), std::size(rows));
    for (qsizetype i = 0; i < batch.lines.size(); ++i) {
        EXPECT_EQ(batch.infoAt(i).severity, rows[i].severity) << i;
        EXPECT_EQ(batch.infoAt(i).host, rows[i].host) << i;
    }
}

} // namespace
