#pragma once

#include "receiver/Rules.h"

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QTreeWidget;

namespace Norvale {

/// What the rules dialog needs from the window: the rules in force, what they have done, and a
/// way to put others in force.
class RulesHost
{
public:
    struct Activity
    {
        QList<std::uint64_t> matches; // per rule in force, in their order
        std::uint64_t programsFailed = 0;
        std::uint64_t programsSkipped = 0;
        QString lastProgramError;
        std::uint64_t hostFileFailures = 0;
    };

    virtual ~RulesHost() = default;
    virtual QList<Rule> rules() const = 0;
    virtual Activity activity() const = 0;
    /// Stores rules and puts them in force. Throws, with a readable message, when they cannot be
    /// stored; the rules in force stay then.
    virtual void apply(const QList<Rule> &rules) = 0;
};

/// The arguments of a program as one line: split as a shell splits words ("..." groups, """ is
/// a quote), without a shell ever reading it.
QStringList SplitArguments(const QString &line);
/// The arguments as a line that SplitArguments reads back to them.
QString JoinArguments(const QStringList &arguments);
/// "“text” (regex, case) · Error or worse · host “sw”", or "Any message".
QString DescribeMatch(const Rule &rule);
/// "host file, notify, run backup.sh".
QString DescribeActions(const Rule &rule);

/// One rule's fields. OK is refused, with the reason, for a rule that cannot work: a regular
/// expression that does not compile, no action, a program ticked but not named.
class RuleEditDialog final : public QDialog
{
    Q_OBJECT

public:
    explicit RuleEditDialog(const Rule &rule, QWidget *parent = nullptr);

    /// The rule as the fields say (enabled as it came in).
    Rule rule() const;
    void accept() override;

    QLineEdit *name = nullptr;
    QLineEdit *text = nullptr;
    QCheckBox *regex = nullptr;
    QCheckBox *matchCase = nullptr;
    QComboBox *severityFloor = nullptr;
    QLineEdit *host = nullptr;
    QCheckBox *hostFile = nullptr;
    QCheckBox *notify = nullptr;
    QCheckBox *runProgram = nullptr;
    QLineEdit *program = nullptr;
    QPushButton *browse = nullptr;
    QLineEdit *arguments = nullptr;

private:
    bool m_enabled;
};

/**
 * The rules in their order, each with its switch, what it matches, what it does and how often it
 * has matched; adding (empty, or from the find bar's fields), editing, removing and moving them.
 * OK puts the list in force through the host; Cancel leaves everything as it was.
 */
class RulesDialog final : public QDialog
{
    Q_OBJECT

public:
    /// Asks for a rule's fields, starting from a rule; std::nullopt when the user cancels.
    using Editor = std::function<std::optional<Rule>(const Rule &start, QWidget *parent)>;

    static constexpr int RefreshInterval = 500; // ms

    /// fromFilter: the rule that "From Filter" starts from.
    RulesDialog(RulesHost &host, Rule fromFilter, QWidget *parent = nullptr);

    /// Replaces the modal edit dialog (for tests).
    void setEditor(Editor editor) { m_editor = std::move(editor); }

    const QList<Rule> &rules() const { return m_rules; }
    int currentRow() const;
    void setCurrentRow(int row);

    void addRule();
    void addFromFilter();
    void editRule();
    void removeRule();
    void moveUp();
    void moveDown();
    /// Reads the counts again.
    void refresh();
    void accept() override;

    QTreeWidget *list = nullptr;
    QLabel *problems = nullptr; // programs and host files that failed
    QPushButton *addButton = nullptr;
    QPushButton *fromFilterButton = nullptr;
    QPushButton *editButton = nullptr;
    QPushButton *removeButton = nullptr;
    QPushButton *upButton = nullptr;
    QPushButton *downButton = nullptr;

    enum Column {
        OnColumn,
        NameColumn,
        MatchColumn,
        ActionsColumn,
        CountColumn,
    };

private:
    void add(const Rule &start);
    void fill();
    void updateButtons();

    RulesHost &m_host;
    const Rule m_fromFilter;
    const QList<Rule> m_inForce;
    QList<Rule> m_rules;
    // Where each row's rule stands among the rules in force (its count), -1 for a new one.
    QList<qsizetype> m_origins;
    Editor m_editor;
    QTimer *m_timer = nullptr;
};

} // namespace Norvale
