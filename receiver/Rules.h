#pragma once

#include "receiver/SearchPattern.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace Norvale {

/**
 * What the user asks to happen to some messages: a match, as the pane's filter has it, and one or
 * more actions. A rule switched off matches nothing and keeps its place.
 */
struct Rule
{
    QString name;
    bool enabled = true;
    // The match: all three must hold.
    QString text; // empty: any text
    bool regex = false;
    bool matchCase = false;
    int severityFloor = 7; // severity codes up to this one (0 emergency ... 7 debug); unknown passes
    QString host; // empty: any host; else a part of the host name, in any case
    // The actions.
    bool hostFile = false; // append the message to syslog-<host>.txt in the save folder
    bool notify = false; // tell the person at the desk (the window only)
    QString program; // run it with its arguments, no shell; empty: none
    QStringList arguments;

    bool hasAction() const { return hostFile || notify || !program.isEmpty(); }
    friend bool operator==(const Rule &, const Rule &) = default;
};

/// Why rule cannot be kept as it stands: "The rule has no action.", the regular expression's
/// error, a line break in a field (rules.ini holds one line per value); empty when it can.
QString RuleProblem(const Rule &rule);

/// "rules.ini" in the folder of settings.ini (SettingsFolder ends in "/").
QString RulesFilePath(const QString &SettingsFolder);

/**
 * Reads the rules of File in their order: sections "Rule1", "Rule2", ... up to the first missing
 * one. A missing file means no rules. Values that do not read are taken as their defaults and
 * said in Problems (one line each, "Rule2: ...") when it is given.
 * @throws FileOpenError when the file exists but cannot be read.
 */
QList<Rule> ReadRules(const QString &File, QStringList *Problems = nullptr);

/// The bytes WriteRules puts in the file (UTF-8 with a mark, CR LF, as settings.ini).
QByteArray RulesFileBytes(const QList<Rule> &Rules);

/// Replaces File with Rules, through a temporary file renamed over it.
/// @throws FileOpenError when the file there cannot be read, FileCreateError when it cannot be written.
void WriteRules(const QString &File, const QList<Rule> &Rules);

/// What a rule looks at in a message, as the pane's line shows it.
struct RuleInput
{
    QStringView text; // the message's text, without the pane's date and host
    int severity = -1; // -1: unknown
    QStringView host; // the host the line shows
};

/// A match of a rule that notifies: what the person at the desk is told.
struct RuleAlert
{
    qsizetype rule = -1; // the rule's index in its set
    QString ruleName;
    QString host;
    int severity = -1; // -1: unknown
    QString text; // the first line of the message's text: tag and content, without the old form's header
};

/**
 * A set of rules ready to match, with a count of matches per rule. Matching is safe from any
 * number of threads at once; the counts are read from any thread. A new set is made whenever the
 * rules change, so a set never changes.
 */
class RuleSet final
{
public:
    explicit RuleSet(QList<Rule> rules);
    RuleSet(const RuleSet &) = delete;
    RuleSet &operator=(const RuleSet &) = delete;

    const QList<Rule> &rules() const { return m_rules; }
    qsizetype size() const { return m_rules.size(); }
    bool isEmpty() const { return m_rules.isEmpty(); }
    /// Whether some switched-on rule saves to host files (so the save folder is needed).
    bool anyHostFile() const { return m_anyHostFile; }

    /// The switched-on rules that match, in order; counts each. Calls found(index, rule) for each.
    template <typename Found>
    void match(const RuleInput &input, Found found) const
    {
        for (std::size_t i = 0; i < m_matchers.size(); ++i) {
            if (m_matchers[i].matches(input)) {
                m_counts[i].fetch_add(1, std::memory_order_relaxed);
                found(static_cast<qsizetype>(i), m_rules[static_cast<qsizetype>(i)]);
            }
        }
    }

    std::uint64_t count(qsizetype index) const;
    /// Why a rule's text does not compile as a regular expression; empty when it does.
    QString error(qsizetype index) const;

private:
    struct Matcher
    {
        bool enabled = false;
        SearchPattern pattern;
        bool anyText = true;
        int severityFloor = 7;
        QString host;
        bool matches(const RuleInput &input) const;
    };

    QList<Rule> m_rules;
    std::vector<Matcher> m_matchers;
    std::unique_ptr<std::atomic<std::uint64_t>[]> m_counts;
    bool m_anyHostFile = false;
};

} // namespace Norvale
