/*
 * Stores rules in rules.ini as consecutive sections "Rule1", "Rule2", ..., one key per field and
 * one key per argument, and checks rules for problems. ReadRules is lenient: a bad value is
 * reported through Problems and replaced by its fallback, and the rule is still kept.
 * RulesFileBytes writes every key of every rule, and WriteRules hands those bytes to the target
 * file. RuleSet turns each rule into a Matcher once and keeps an atomic hit counter per rule, both
 * indexed like the rule list.
 */
#include "receiver/Rules.h"

#include "platform/IniFile.h"

namespace Norvale {

namespace {

namespace Key {
const QString Name = QStringLiteral("Name");
const QString Enabled = QStringLiteral("Enabled");
const QString Text = QStringLiteral("Text");
const QString Regex = QStringLiteral("Regular Expression");
const QString MatchCase = QStringLiteral("Match Case");
const QString Severity = QStringLiteral("Severity");
const QString Host = QStringLiteral("Host");
const QString HostFile = QStringLiteral("File Per Host");
const QString Notify = QStringLiteral("Notify");
const QString Program = QStringLiteral("Program");
const QString Argument = QStringLiteral("Argument");
} // namespace Key

// Indexes are zero-based and section names one-based: index 0 is "Rule1".
QString SectionName(qsizetype index)
{
    return QStringLiteral("Rule") + QString::number(index + 1);
}

bool HasLineBreak(const QString &text)
{
    return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
}

// Arguments are kept one to a key, "Argument1", "Argument2", ...: no quoting to get wrong.
QString ArgumentKey(qsizetype index)
{
    // Index 0 gives "Argument1".
    return Key::Argument + QString::number(index + 1);
}

} // namespace

QString RuleProblem(const Rule &rule)
{
    // The checks run in order and the first failure is the only message; an empty string means the
    // rule passes.
    if (!rule.hasAction())
        return QStringLiteral("The rule has no action.");
    if (rule.severityFloor < 0 || rule.severityFloor > 7)
        return QStringLiteral("The severity must be 0 to 7.");
    // Only a regular expression is compiled here, because plain text cannot fail to compile.
    if (rule.regex) {
        const SearchPattern pattern(rule.text, true, rule.matchCase);
        if (pattern.isInvalid())
            return QStringLiteral("The regular expression does not compile: ") + pattern.error();
    }
    bool lineBreak =
        HasLineBreak(rule.name) || HasLineBreak(rule.text) || HasLineBreak(rule.host) || HasLineBreak(rule.program);
    // Every argument is checked as well, since each one is stored as its own value.
    for (const QString &argument : rule.arguments)
        lineBreak = lineBreak || HasLineBreak(argument);
    if (lineBreak)
        return QStringLiteral("A rule's fields cannot hold line breaks.");
    return QString();
}

QString RulesFilePath(const QString &SettingsFolder)
{
    return SettingsFolder + QStringLiteral("rules.ini");
}

QList<Rule> ReadRules(const QString &File, QStringList *Problems)
{
    const TMemIniFile ini(File);
    QList<Rule> rules;
    // Problems may be null, and then nothing is reported; each message is prefixed with its
    // section, as in "Rule3: ...".
    auto problem = [&](qsizetype index, const QString &text) {
        if (Problems)
            Problems->append(SectionName(index) + QStringLiteral(": ") + text);
    };
    // A missing key quietly yields fallback. A present key that is not exactly 0 or 1, such as
    // "yes" or "2", is reported and also yields fallback.
    auto flag = [&](qsizetype index, const QString &section, const QString &key, bool fallback) {
        if (!ini.ValueExists(section, key))
            return fallback;
        int value = 0;
        if (!TMemIniFile::ParseInteger(ini.ReadString(section, key, QString()), value) || (value != 0 && value != 1)) {
            problem(index, QStringLiteral("\"%1\" is not 0 or 1.").arg(key));
            return fallback;
        }
        return value == 1;
    };
    // Reading stops at the first missing section, so with Rule1 and Rule3 present only Rule1 is
    // read.
    for (qsizetype index = 0;; ++index) {
        const QString section = SectionName(index);
        if (!ini.SectionExists(section))
            break;
        Rule rule;
        // A rule without a Name key is called by its section, e.g. "Rule2".
        rule.name = ini.ReadString(section, Key::Name, section);
        rule.enabled = flag(index, section, Key::Enabled, true);
        rule.text = ini.ReadString(section, Key::Text, QString());
        rule.regex = flag(index, section, Key::Regex, false);
        rule.matchCase = flag(index, section, Key::MatchCase, false);
        // When the key is absent, Rule's own default severityFloor stays; when it is present but
        // invalid, it becomes 7.
        if (ini.ValueExists(section, Key::Severity)) {
            int floor = 7;
            if (!TMemIniFile::ParseInteger(ini.ReadString(section, Key::Severity, QString()), floor) || floor < 0
                || floor > 7) {
                problem(index, QStringLiteral("\"Severity\" is not 0 to 7."));
                floor = 7;
            }
            rule.severityFloor = floor;
        }
        rule.host = ini.ReadString(section, Key::Host, QString());
        rule.hostFile = flag(index, section, Key::HostFile, false);
        rule.notify = flag(index, section, Key::Notify, false);
        rule.program = ini.ReadString(section, Key::Program, QString());
        // Arguments are read until the first missing key, so a gap ends the list.
        for (qsizetype a = 0; ini.ValueExists(section, ArgumentKey(a)); ++a)
            rule.arguments.append(ini.ReadString(section, ArgumentKey(a), QString()));
        // The rule is kept even so; RuleSet disables its matcher.
        if (rule.regex) {
            const SearchPattern pattern(rule.text, true, rule.matchCase);
            if (pattern.isInvalid())
                problem(index,
                        QStringLiteral("The regular expression does not compile (%1); the rule matches nothing.")
                            .arg(pattern.error()));
        }
        // It is reported but still kept, so that a later save does not drop it.
        if (!rule.hasAction())
            problem(index, QStringLiteral("The rule has no action."));
        rules.append(std::move(rule));
    }
    return rules;
}

QByteArray RulesFileBytes(const QList<Rule> &Rules)
{
    // The empty path is used only to build bytes in memory.
    TMemIniFile ini(QString{});
    for (qsizetype index = 0; index < Rules.size(); ++index) {
        const Rule &rule = Rules[index];
        const QString section = SectionName(index);
        ini.WriteString(section, Key::Name, rule.name);
        ini.WriteInteger(section, Key::Enabled, rule.enabled ? 1 : 0);
        ini.WriteString(section, Key::Text, rule.text);
        ini.WriteInteger(section, Key::Regex, rule.regex ? 1 : 0);
        ini.WriteInteger(section, Key::MatchCase, rule.matchCase ? 1 : 0);
        // Every field is written, defaults included, so reading the bytes back gives the same
        // rule.
        ini.WriteInteger(section, Key::Severity, rule.severityFloor);
        ini.WriteString(section, Key::Host, rule.host);
        ini.WriteInteger(section, Key::HostFile, rule.hostFile ? 1 : 0);
        ini.WriteInteger(section, Key::Notify, rule.notify ? 1 : 0);
        ini.WriteString(section, Key::Program, rule.program);
        for (qsizetype a = 0; a < rule.arguments.size(); ++a)
            ini.WriteString(section, ArgumentKey(a), rule.arguments[a]);
    }
    return ini.FileBytes();
}

void WriteRules(const QString &File, const QList<Rule> &Rules)
{
    TMemIniFile target(File);
    target.SetBytes(RulesFileBytes(Rules));
    target.UpdateFile();
}

bool RuleSet::Matcher::matches(const RuleInput &input) const
{
    // A smaller severity is more urgent: with floor 4, severities 0 to 4 pass and 5 to 7 are
    // rejected.
    if (!enabled || input.severity > severityFloor)
        return false;
    // Host is a case-insensitive substring: "web" matches "Web01".
    if (!host.isEmpty() && !input.host.contains(host, Qt::CaseInsensitive))
        return false;
    // An empty text matches every message without consulting the pattern.
    return anyText || pattern.matches(input.text);
}

RuleSet::RuleSet(QList<Rule> rules)
    : m_rules(std::move(rules))
    , m_counts(new std::atomic<std::uint64_t>[static_cast<std::size_t>(m_rules.size())]())
{
    m_matchers.reserve(static_cast<std::size_t>(m_rules.size()));
    for (const Rule &rule : m_rules) {
        Matcher matcher;
        matcher.pattern = SearchPattern(rule.text, rule.regex, rule.matchCase);
        // An expression that does not compile matches nothing, as in the pane's filter.
        matcher.enabled = rule.enabled && !matcher.pattern.isInvalid();
        matcher.anyText = rule.text.isEmpty();
        matcher.severityFloor = rule.severityFloor;
        matcher.host = rule.host;
        // Only enabled matchers with a valid pattern count, so a disabled rule never turns on
        // per-host files.
        m_anyHostFile = m_anyHostFile || (matcher.enabled && rule.hostFile);
        m_matchers.push_back(std::move(matcher));
    }
}

std::uint64_t RuleSet::count(qsizetype index) const
{
    // An out-of-range index reads as 0 rather than failing.
    if (index < 0 || index >= m_rules.size())
        return 0;
    // A relaxed load is enough because the counter orders no other data.
    return m_counts[static_cast<std::size_t>(index)].load(std::memory_order_relaxed);
}

QString RuleSet::error(qsizetype index) const
{
    if (index < 0 || index >= m_rules.size())
        return QString();
    // An out-of-range index gives an empty string; otherwise this returns the error of that rule's
    // pattern.
    return m_matchers[static_cast<std::size_t>(index)].pattern.error();
}

} // namespace Norvale
