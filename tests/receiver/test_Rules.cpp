/*
 * Tests the rules kept in rules.ini: writing a list and reading it back unchanged, and reading
 * files that are missing, unreadable or faulty. It also covers the checks RuleProblem makes, and
 * how a RuleSet matches a message's text, severity and host and counts matches per rule. ReadRules
 * puts values it cannot read into a problems list and falls back to defaults. A RuleSet reports
 * each match to a callback by rule index, and its counts are checked for adding up when match is
 * called from several threads at once.
 */
#include "receiver/Rules.h"

#include "platform/IniFile.h"
#include "tests/support/Files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <unistd.h>

using Norvale::Rule;
using Norvale::RuleInput;
using Norvale::RuleSet;

namespace {

// A named rule whose only action is the host file, which is enough for RuleProblem to accept it;
// clearing hostFile leaves it with no action.
Rule Example(const QString &name)
{
    Rule rule;
    rule.name = name;
    rule.hostFile = true;
    return rule;
}

// Gathers the indices of the matching rules, in the order match reports them.
std::vector<qsizetype> Matching(const RuleSet &set, const RuleInput &input)
{
    std::vector<qsizetype> found;
    set.match(input, [&](qsizetype index, const Rule &) { found.push_back(index); });
    return found;
}

} // namespace

TEST(Rules, WhatIsWrittenReadsBackTheSame)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // RulesFilePath takes the folder with its trailing slash and appends rules.ini.
    const QString file = Norvale::RulesFilePath(dir.path() + QLatin1Char('/'));
    EXPECT_EQ(file, dir.path() + QStringLiteral("/rules.ini"));

    Rule everything;
    // The name holds non-ASCII letters, '=', ';' and brackets, and the text holds quotes and '=',
    // so the round trip checks that the file keeps them intact.
    everything.name = QStringLiteral("Fehler überall = schlecht; [x]");
    everything.enabled = false;
    everything.text = QStringLiteral(R"(^\s*(error|fail)\b.*"quoted"=1)");
    everything.regex = true;
    everything.matchCase = true;
    everything.severityFloor = 3;
    everything.host = QStringLiteral("switch-");
    everything.hostFile = true;
    everything.notify = true;
    everything.program = QStringLiteral("/usr/local/bin/page me");
    // An empty argument, spaces, quotes and shell characters must each come back as a separate
    // argument.
    everything.arguments = {QStringLiteral("--to"), QStringLiteral("ops team"), QString(), QStringLiteral("a=b;c"),
                            QStringLiteral("'\"$(x)\"'")};
    Rule plain = Example(QStringLiteral("Switches"));
    Rule noName = Example(QString());
    noName.notify = true;
    const QList<Rule> rules{everything, plain, noName};

    Norvale::WriteRules(file, rules);
    const QByteArray bytes = Norvale::Test::ReadAll(file);
    // The written file starts with the bytes given here, then the first section, numbered from 1,
    // with lines ending in CRLF.
    EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF[Rule1]\r\n")) << bytes.left(40).toStdString();
    // WriteRules writes exactly the bytes that RulesFileBytes builds for the same list.
    EXPECT_EQ(bytes, Norvale::RulesFileBytes(rules));

    QStringList problems;
    QList<Rule> back = Norvale::ReadRules(file, &problems);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(back.size(), 3);
    EXPECT_EQ(back[0], everything);
    EXPECT_EQ(back[1], plain);
    // A rule without a name reads back named after its section rather than with no name at all.
    EXPECT_EQ(back[2].name, QString());

    // Rewriting with fewer rules leaves none of the old ones behind.
    Norvale::WriteRules(file, {plain});
    back = Norvale::ReadRules(file);
    ASSERT_EQ(back.size(), 1);
    EXPECT_EQ(back[0], plain);
}

TEST(Rules, AMissingFileIsNoRulesAndStaysMissing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.path() + QStringLiteral("/rules.ini");
    QStringList problems;
    EXPECT_TRUE(Norvale::ReadRules(file, &problems).isEmpty());
    EXPECT_TRUE(problems.isEmpty());
    // Reading a missing file does not create it, and a missing folder gives no rules rather than
    // an error.
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_TRUE(Norvale::ReadRules(dir.path() + QStringLiteral("/no/such/folder/rules.ini")).isEmpty());
}

TEST(Rules, ValuesThatDoNotReadFallBackAndAreReported)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.path() + QStringLiteral("/rules.ini");
    // Rule1 holds values out of range; rule2 has a lower-case header, an expression that does not
    // compile and no action; Rule3 is absent.
    Norvale::Test::WriteAll(file,
                            "[Rule1]\r\nName=bad values\r\nEnabled=2\r\nSeverity=9\r\nNotify=1\r\n"
                            "[rule2]\r\nText=(unclosed\r\nRegular Expression=1\r\n"
                            // A gap ends the list: a rule numbered past it is not read.
                            "[Rule4]\r\nName=after the gap\r\nNotify=1\r\n");
    QStringList problems;
    const QList<Rule> rules = Norvale::ReadRules(file, &problems);
    // Reading stops at the first missing number, so only Rule1 and rule2 are kept.
    ASSERT_EQ(rules.size(), 2);
    // Enabled=2 and Severity=9 do not read, so they fall back to true and 7, while Notify=1 still
    // reads.
    EXPECT_TRUE(rules[0].enabled);
    EXPECT_EQ(rules[0].severityFloor, 7);
    EXPECT_TRUE(rules[0].notify);
    // With no Name key the rule is named Rule2 from its number, even though its header is written
    // in lower case.
    EXPECT_EQ(rules[1].name, QStringLiteral("Rule2"));
    // Problems come in file order, each starting with the rule's name.
    ASSERT_EQ(problems.size(), 4) << problems.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(problems[0], QStringLiteral("Rule1: \"Enabled\" is not 0 or 1."));
    EXPECT_EQ(problems[1], QStringLiteral("Rule1: \"Severity\" is not 0 to 7."));
    EXPECT_TRUE(problems[2].startsWith(QStringLiteral("Rule2: The regular expression does not compile (")))
        << problems[2].toStdString();
    EXPECT_EQ(problems[3], QStringLiteral("Rule2: The rule has no action."));

    // The rule that does not compile stays in the list (so that nothing the user wrote is lost)
    // but matches nothing.
    const RuleSet set(rules);
    EXPECT_FALSE(set.error(1).isEmpty());
    // For the text "(unclosed" with severity 3, rule 0 matches because it has no text and its
    // floor fell back to 7. Rule 1 matches nothing, not even its own text taken literally.
    EXPECT_EQ(Matching(set, {u"(unclosed", 3, u"h"}), std::vector<qsizetype>{0});
}

TEST(Rules, AnUnreadableFileIsAnError)
{
    // File permissions do not stop the root user, so the read would succeed.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.path() + QStringLiteral("/rules.ini");
    Norvale::Test::WriteAll(file, "[Rule1]\r\nNotify=1\r\n");
    // With only write permission the file exists but cannot be opened, and ReadRules throws
    // FileOpenError instead of returning no rules.
    ASSERT_TRUE(QFile::setPermissions(file, QFileDevice::WriteOwner));
    EXPECT_THROW(Norvale::ReadRules(file), Norvale::FileOpenError);
}

TEST(Rules, ProblemsThatStopARuleFromBeingKept)
{
    Rule rule = Example(QStringLiteral("r"));
    EXPECT_EQ(Norvale::RuleProblem(rule), QString());
    const struct
    {
        const char *what;
        void (*spoil)(Rule &);
        const char *problem; // its start
    } rows[] = {
        {"no action", [](Rule &r) { r.hostFile = false; }, "The rule has no action."},
        {"severity", [](Rule &r) { r.severityFloor = 8; }, "The severity must be 0 to 7."},
        {"regex",
         [](Rule &r) {
             r.regex = true;
             r.text = QStringLiteral("a(");
         },
         "The regular expression does not compile: "},
        {"line break in text", [](Rule &r) { r.text = QStringLiteral("a\nb"); }, "A rule's fields cannot hold"},
        {"line break in an argument", [](Rule &r) { r.arguments = {QStringLiteral("x\r")}; },
         "A rule's fields cannot hold"},
    };
    for (const auto &row : rows) {
        // Each row spoils its own copy, so every problem is checked alone against an otherwise
        // valid rule.
        Rule spoilt = rule;
        row.spoil(spoilt);
        EXPECT_TRUE(Norvale::RuleProblem(spoilt).startsWith(QString::fromUtf8(row.problem)))
            << row.what << ": " << Norvale::RuleProblem(spoilt).toStdString();
    }
    // Plain text is never compiled as an expression, whatever it holds.
    rule.text = QStringLiteral("a(");
    EXPECT_EQ(Norvale::RuleProblem(rule), QString());
}

TEST(Rules, MatchLikeThePaneFilter)
{
    Rule text = Example(QStringLiteral("text"));
    text.text = QStringLiteral("Link Down");
    Rule exact = text;
    exact.matchCase = true;
    Rule regex = Example(QStringLiteral("regex"));
    regex.text = QStringLiteral(R"(port \d+ (up|down))");
    regex.regex = true;
    Rule errors = Example(QStringLiteral("errors"));
    errors.severityFloor = 3;
    Rule switches = Example(QStringLiteral("switches"));
    switches.host = QStringLiteral("SWITCH");
    Rule off = Example(QStringLiteral("off"));
    off.enabled = false;
    // Indices follow this order: 0 text, 1 exact, 2 regex, 3 errors, 4 switches, 5 off; the last
    // one is disabled.
    const RuleSet set({text, exact, regex, errors, switches, off});

    // Text and host compare without case unless matchCase is set, and a severity passes a floor at
    // or below it: 3 passes floor 3, but 4 does not. The regex needs its words in order, so "port
    // 7 link down" misses it.
    const struct
    {
        const char16_t *text;
        int severity;
        const char16_t *host;
        std::vector<qsizetype> rules;
    } rows[] = {
        {u"port 7 link down", 6, u"core-1", {0}},
        {u"port 12 down", 6, u"core-1", {2}},
        {u"port 7 Link Down", 6, u"core-1", {0, 1}},
        {u"Port 7 DOWN", 3, u"lab-switch-4", {2, 3, 4}},
        {u"anything", -1, u"", {3}}, // an unknown severity passes every floor
        {u"anything", 4, u"Switch9", {4}},
        {u"", 7, u"h", {}},
    };
    for (const auto &row : rows)
        EXPECT_EQ(Matching(set, {row.text, row.severity, row.host}), row.rules)
            << QString::fromUtf16(row.text).toStdString();
    // Counts add up each rule's matches over the rows above. Rule 0 matched two rows, rules 3 and
    // 4 two each, the disabled rule 5 none, and an index past the end reads as 0.
    EXPECT_EQ(set.count(0), 2u);
    EXPECT_EQ(set.count(3), 2u);
    EXPECT_EQ(set.count(4), 2u);
    EXPECT_EQ(set.count(5), 0u);
    EXPECT_EQ(set.count(6), 0u); // past the end
    // anyHostFile holds only when an enabled rule has hostFile set, so the disabled rule below
    // does not count.
    EXPECT_TRUE(set.anyHostFile());

    Rule notifyOnly = Example(QStringLiteral("n"));
    notifyOnly.hostFile = false;
    notifyOnly.notify = true;
    Rule offHostFile = Example(QStringLiteral("h"));
    offHostFile.enabled = false;
    EXPECT_FALSE(RuleSet({notifyOnly, offHostFile}).anyHostFile());
}

TEST(Rules, CountsFromManyThreadsAddUp)
{
    Rule any = Example(QStringLiteral("any"));
    Rule some = Example(QStringLiteral("some"));
    some.text = QStringLiteral("7");
    const RuleSet set({any, some});
    constexpr int Threads = 4;
    constexpr int Each = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        // All threads match against the same const set at once, and no count may be lost.
        threads.emplace_back([&] {
            for (int i = 0; i < Each; ++i) {
                const QString text = QString::number(i);
                set.match({text, 6, u"h"}, [](qsizetype, const Rule &) {});
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // Rule 0 has no text, so every call counts: 4 × 20000 = 80000.
    EXPECT_EQ(set.count(0), std::uint64_t(Threads) * Each);
    std::uint64_t sevens = 0;
    // Rule 1 counts only the numbers 0 to 19999 that contain a 7, once per thread.
    for (int i = 0; i < Each; ++i)
        sevens += QString::number(i).contains(QLatin1Char('7')) ? 1 : 0;
    EXPECT_EQ(set.count(1), Threads * sevens);
}
