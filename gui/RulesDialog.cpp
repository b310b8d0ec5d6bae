/*
 * Edits one rule in RuleEditDialog and the whole ordered list of rules in RulesDialog.
 * RuleEditDialog turns its fields into a Rule and refuses OK while the rule has a reason not to
 * work. RulesDialog keeps a working copy, m_rules, of the host's rules, together with m_origins,
 * which holds each row's index among the rules in force so that the host's per-rule match counts
 * follow their rules. Every add, edit, remove or move changes both lists together; fill() then
 * rebuilds the tree, and setCurrentRow() restores the selection. A timer re-reads the counts. OK
 * hands the list to the host only if it differs from the list in force.
 */
#include "gui/RulesDialog.h"

#include "gui/Dialogs.h"
#include "gui/ErrorBox.h"
#include "gui/FindBar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace Norvale {

namespace {

// Wraps the text in typographic opening and closing double quotes, as used in the Match column.
QString Quoted(const QString &text)
{
    return QChar(0x201c) + text + QChar(0x201d);
}

// The no-action reason is checked first, so it wins over any reason RuleProblem would give; an
// empty result means the rule may be accepted.
QString EditedRuleProblem(const Rule &rule)
{
    if (!rule.hasAction())
        return QStringLiteral("The rule does nothing. Choose at least one action: save to a file per host, show a "
                              "desktop notification or run a program.");
    return RuleProblem(rule);
}

} // namespace

// Double quotes group words and three quotes stand for one literal quote, so no shell is ever
// involved.
QStringList SplitArguments(const QString &line)
{
    return QProcess::splitCommand(line);
}

// Inverse of SplitArguments: for example ["-v", "two words"] becomes -v "two words".
QString JoinArguments(const QStringList &arguments)
{
    QStringList words;
    for (const QString &argument : arguments) {
        // A quote of its own is three quotes, inside a group or outside one.
        QString word = argument;
        word.replace(QLatin1Char('"'), QStringLiteral("\"\"\""));
        // Any whitespace character, not only a space, makes the argument a quoted group; otherwise
        // the split would cut it apart.
        const bool blank = std::any_of(argument.begin(), argument.end(), [](QChar c) { return c.isSpace(); });
        words.append(blank ? QLatin1Char('"') + word + QLatin1Char('"') : word);
    }
    return words.join(QLatin1Char(' '));
}

// Parts come in a fixed order (text, severity, host) and are joined with a middle dot; a rule with
// none of them reads "Any message".
QString DescribeMatch(const Rule &rule)
{
    QStringList parts;
    if (!rule.text.isEmpty()) {
        QStringList options;
        if (rule.regex)
            options << QStringLiteral("regex");
        if (rule.matchCase)
            options << QStringLiteral("case");
        parts << Quoted(rule.text)
                + (options.isEmpty() ? QString()
                                     : QStringLiteral(" (") + options.join(QStringLiteral(", ")) + QLatin1Char(')'));
    }
    const QStringList severities = SeverityFloorNames();
    // Only floors from 0 to one below the last name are described: floor 0 shows its name alone,
    // higher floors add " or worse", and other values add nothing.
    if (rule.severityFloor >= 0 && rule.severityFloor < severities.size() - 1)
        parts << (rule.severityFloor == 0 ? severities[0]
                                          : severities[rule.severityFloor] + QStringLiteral(" or worse"));
    if (!rule.host.isEmpty())
        parts << QStringLiteral("host ") + Quoted(rule.host);
    return parts.isEmpty() ? QStringLiteral("Any message") : parts.join(QStringLiteral(" \u00b7 "));
}

// An empty result means the rule has no action.
QString DescribeActions(const Rule &rule)
{
    QStringList parts;
    if (rule.hostFile)
        parts << QStringLiteral("host file");
    if (rule.notify)
        parts << QStringLiteral("notify");
    if (!rule.program.isEmpty()) {
        // Only the part after the last '/' is shown, so "/usr/local/bin/backup.sh" gives "run
        // backup.sh"; with no slash, lastIndexOf gives -1 and mid(0) keeps the whole name.
        const qsizetype slash = rule.program.lastIndexOf(QLatin1Char('/'));
        parts << QStringLiteral("run ") + rule.program.mid(slash + 1);
    }
    return parts.join(QStringLiteral(", "));
}

// No field edits enabled, so m_enabled carries it through unchanged for rule() to return.
RuleEditDialog::RuleEditDialog(const Rule &rule, QWidget *parent)
    : QDialog(parent)
    , m_enabled(rule.enabled)
{
    setObjectName(QStringLiteral("RuleEditDialog"));
    setWindowTitle(QStringLiteral("Rule"));
    auto *column = new QVBoxLayout(this);

    auto *nameForm = new QFormLayout;
    name = new QLineEdit(rule.name, this);
    nameForm->addRow(QStringLiteral("&Name:"), name);
    column->addLayout(nameForm);

    auto *matchBox = new QGroupBox(QStringLiteral("Messages"), this);
    auto *matchForm = new QFormLayout(matchBox);
    text = new QLineEdit(rule.text, matchBox);
    text->setPlaceholderText(QStringLiteral("any text"));
    matchForm->addRow(QStringLiteral("&Text:"), text);
    regex = new QCheckBox(QStringLiteral("Regular e&xpression"), matchBox);
    regex->setChecked(rule.regex);
    matchCase = new QCheckBox(QStringLiteral("Match &case"), matchBox);
    matchCase->setChecked(rule.matchCase);
    auto *options = new QHBoxLayout;
    options->addWidget(regex);
    options->addWidget(matchCase);
    options->addStretch(1);
    matchForm->addRow(QString(), options);
    severityFloor = new QComboBox(matchBox);
    severityFloor->addItems(SeverityFloorNames());
    // A floor read from file outside the combo's range is clamped to its first or last entry.
    severityFloor->setCurrentIndex(qBound(0, rule.severityFloor, severityFloor->count() - 1));
    matchForm->addRow(QStringLiteral("&Severity at least:"), severityFloor);
    host = new QLineEdit(rule.host, matchBox);
    host->setPlaceholderText(QStringLiteral("any host; else a part of its name"));
    matchForm->addRow(QStringLiteral("&Host:"), host);
    column->addWidget(matchBox);

    auto *actionBox = new QGroupBox(QStringLiteral("Actions"), this);
    auto *actionForm = new QFormLayout(actionBox);
    hostFile = new QCheckBox(QStringLiteral("Save to a &file per host"), actionBox);
    hostFile->setChecked(rule.hostFile);
    notify = new QCheckBox(QStringLiteral("Show a &desktop notification"), actionBox);
    notify->setChecked(rule.notify);
    runProgram = new QCheckBox(QStringLiteral("&Run a program"), actionBox);
    // The checkbox is derived from the rule: it is ticked exactly when a program is named.
    runProgram->setChecked(!rule.program.isEmpty());
    actionForm->addRow(hostFile);
    actionForm->addRow(notify);
    actionForm->addRow(runProgram);
    program = new QLineEdit(rule.program, actionBox);
    browse = new QPushButton(QStringLiteral("&Browse..."), actionBox);
    auto *programRow = new QHBoxLayout;
    programRow->addWidget(program, 1);
    programRow->addWidget(browse);
    // A row of a layout takes no accelerator from its text: the label needs the field as buddy.
    auto *programLabel = new QLabel(QStringLiteral("&Program:"), actionBox);
    programLabel->setBuddy(program);
    actionForm->addRow(programLabel, programRow);
    // Shown joined here and split again in rule(), so the arguments survive the round trip through
    // one line of text.
    arguments = new QLineEdit(JoinArguments(rule.arguments), actionBox);
    arguments->setPlaceholderText(QStringLiteral("words, \"grouped words\"; no shell"));
    actionForm->addRow(QStringLiteral("&Arguments:"), arguments);
    column->addWidget(actionBox);

    // Run once for the starting state and then on every toggle, so the program fields are editable
    // only while "Run a program" is ticked.
    const auto programFields = [this] {
        const bool on = runProgram->isChecked();
        program->setEnabled(on);
        browse->setEnabled(on);
        arguments->setEnabled(on);
    };
    programFields();
    connect(runProgram, &QCheckBox::toggled, this, programFields);
    connect(browse, &QPushButton::clicked, this, [this] {
        // The file dialog starts from the current program text; a cancelled dialog returns an
        // empty string, which leaves the field as it was.
        const QString chosen = QFileDialog::getOpenFileName(this, QStringLiteral("Program to run"), program->text());
        if (!chosen.isEmpty())
            program->setText(chosen);
    });

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &RuleEditDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &RuleEditDialog::reject);
    column->addWidget(buttons);
    setMinimumWidth(480);
    name->setFocus();
}

// Name, host and program are trimmed, but the match text is taken exactly as typed, since leading
// or trailing spaces may belong to the pattern.
Rule RuleEditDialog::rule() const
{
    Rule rule;
    rule.name = name->text().trimmed();
    rule.enabled = m_enabled;
    rule.text = text->text();
    rule.regex = regex->isChecked();
    rule.matchCase = matchCase->isChecked();
    rule.severityFloor = severityFloor->currentIndex();
    rule.host = host->text().trimmed();
    rule.hostFile = hostFile->isChecked();
    rule.notify = notify->isChecked();
    // With "Run a program" unticked, program and arguments stay as in a default Rule even if the
    // fields still hold text.
    if (runProgram->isChecked()) {
        rule.program = program->text().trimmed();
        rule.arguments = SplitArguments(arguments->text());
    }
    return rule;
}

// A ticked but blank program is caught first and focus is moved to its field; only then is the
// built rule checked as a whole. Returning without QDialog::accept keeps the dialog open.
void RuleEditDialog::accept()
{
    if (runProgram->isChecked() && program->text().trimmed().isEmpty()) {
        MessageBox::show(this, QMessageBox::Warning, windowTitle(), QStringLiteral("Name the program to run."));
        program->setFocus();
        return;
    }
    const QString problem = EditedRuleProblem(rule());
    if (!problem.isEmpty()) {
        MessageBox::show(this, QMessageBox::Warning, windowTitle(), problem);
        return;
    }
    QDialog::accept();
}

// m_rules is copied from m_inForce in the initializer list; this relies on m_inForce being
// declared before m_rules.
RulesDialog::RulesDialog(RulesHost &host, Rule fromFilter, QWidget *parent)
    : QDialog(parent)
    , m_host(host)
    , m_fromFilter(std::move(fromFilter))
    , m_inForce(host.rules())
    , m_rules(m_inForce)
{
    setObjectName(QStringLiteral("RulesDialog"));
    setWindowTitle(QStringLiteral("Rules"));
    // At the start every row is its own rule in force, so the origins are 0, 1, 2, and so on.
    for (qsizetype i = 0; i < m_rules.size(); ++i)
        m_origins.append(i);
    // The default editor runs the modal RuleEditDialog; setEditor can replace it.
    m_editor = [](const Rule &start, QWidget *parent) -> std::optional<Rule> {
        RuleEditDialog dialog(start, parent);
        if (dialog.exec() != QDialog::Accepted)
            return std::nullopt;
        return dialog.rule();
    };

    auto *rows = new QVBoxLayout(this);
    auto *listLabel = new QLabel(QStringLiteral("Rules, applied in this &order to every message:"), this);
    rows->addWidget(listLabel);
    auto *middle = new QHBoxLayout;
    list = new QTreeWidget(this);
    list->setObjectName(QStringLiteral("RulesList"));
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setAllColumnsShowFocus(true);
    list->setHeaderLabels({QStringLiteral("On"), QStringLiteral("Name"), QStringLiteral("Match"),
                           QStringLiteral("Actions"), QStringLiteral("Matches")});
    list->header()->setStretchLastSection(false);
    list->header()->setSectionResizeMode(MatchColumn, QHeaderView::Stretch);
    list->headerItem()->setTextAlignment(CountColumn, Qt::AlignRight | Qt::AlignVCenter);
    listLabel->setBuddy(list);
    middle->addWidget(list, 1);

    auto *side = new QVBoxLayout;
    addButton = new QPushButton(QStringLiteral("&Add..."), this);
    fromFilterButton = new QPushButton(QStringLiteral("From &Filter..."), this);
    fromFilterButton->setToolTip(QStringLiteral("A new rule with the find bar's text, options, severity and host"));
    editButton = new QPushButton(QStringLiteral("&Edit..."), this);
    removeButton = new QPushButton(QStringLiteral("&Remove"), this);
    upButton = new QPushButton(QStringLiteral("Move &Up"), this);
    downButton = new QPushButton(QStringLiteral("Move &Down"), this);
    // Without autoDefault off, a focused side button would become the dialog's default and catch
    // Enter instead of OK.
    for (QPushButton *button : {addButton, fromFilterButton, editButton, removeButton, upButton, downButton}) {
        button->setAutoDefault(false);
        side->addWidget(button);
    }
    side->addStretch(1);
    middle->addLayout(side);
    rows->addLayout(middle, 1);

    problems = new QLabel(this);
    problems->setObjectName(QStringLiteral("RulesProblems"));
    problems->setWordWrap(true);
    problems->hide();
    rows->addWidget(problems);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &RulesDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &RulesDialog::reject);
    rows->addWidget(buttons);

    // Wraps a member handler so that each button runs it through runGuarded, with this dialog as
    // parent.
    const auto guarded = [this](void (RulesDialog::*handler)()) {
        return [this, handler] { runGuarded([this, handler] { (this->*handler)(); }, this); };
    };
    connect(addButton, &QPushButton::clicked, this, guarded(&RulesDialog::addRule));
    connect(fromFilterButton, &QPushButton::clicked, this, guarded(&RulesDialog::addFromFilter));
    connect(editButton, &QPushButton::clicked, this, guarded(&RulesDialog::editRule));
    connect(removeButton, &QPushButton::clicked, this, guarded(&RulesDialog::removeRule));
    connect(upButton, &QPushButton::clicked, this, guarded(&RulesDialog::moveUp));
    connect(downButton, &QPushButton::clicked, this, guarded(&RulesDialog::moveDown));
    // Activating a row, for example by double-clicking it, edits it just as the Edit button does.
    connect(list, &QTreeWidget::itemActivated, this, guarded(&RulesDialog::editRule));
    connect(list, &QTreeWidget::currentItemChanged, this, &RulesDialog::updateButtons);
    // A checkbox click writes straight into m_rules without fill(); fill's own setCheckState calls
    // do not arrive here because fill blocks the list's signals.
    connect(list, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem *item, int column) {
        const int row = list->indexOfTopLevelItem(item);
        if (column == OnColumn && row >= 0 && row < m_rules.size())
            m_rules[row].enabled = item->checkState(OnColumn) == Qt::Checked;
    });

    // Counts are shown at once and then re-read every RefreshInterval while the dialog is open.
    fill();
    setCurrentRow(m_rules.isEmpty() ? -1 : 0);
    m_timer = new QTimer(this);
    m_timer->setInterval(RefreshInterval);
    connect(m_timer, &QTimer::timeout, this, &RulesDialog::refresh);
    m_timer->start();
    resize(720, 360);
}

int RulesDialog::currentRow() const
{
    // Gives -1 when there is no current item.
    return list->indexOfTopLevelItem(list->currentItem());
}

void RulesDialog::setCurrentRow(int row)
{
    // A row out of range clears the current item. updateButtons is called directly because fill()
    // rebuilds under a signal blocker, so currentItemChanged cannot be relied on to fire.
    list->setCurrentItem(row >= 0 && row < list->topLevelItemCount() ? list->topLevelItem(row) : nullptr);
    updateButtons();
}

void RulesDialog::fill()
{
    // Blocks itemChanged and currentItemChanged while the rows are rebuilt from m_rules.
    const QSignalBlocker blocker(list);
    list->clear();
    for (const Rule &rule : std::as_const(m_rules)) {
        auto *item = new QTreeWidgetItem(list);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(OnColumn, rule.enabled ? Qt::Checked : Qt::Unchecked);
        item->setText(NameColumn, rule.name);
        item->setText(MatchColumn, DescribeMatch(rule));
        item->setToolTip(MatchColumn, item->text(MatchColumn));
        // Only a rules.ini edited by hand gets here with an expression that does not compile.
        if (const SearchPattern pattern(rule.text, rule.regex, rule.matchCase); pattern.isInvalid()) {
            item->setText(MatchColumn, item->text(MatchColumn) + QStringLiteral(" (matches nothing)"));
            item->setToolTip(MatchColumn,
                             QStringLiteral("The regular expression does not compile: ") + pattern.error());
        }
        item->setText(ActionsColumn, DescribeActions(rule));
        if (!rule.program.isEmpty())
            item->setToolTip(ActionsColumn, rule.program + QLatin1Char(' ') + JoinArguments(rule.arguments));
        item->setTextAlignment(CountColumn, Qt::AlignRight | Qt::AlignVCenter);
    }
    // The counts are filled in before the columns are sized, so CountColumn is wide enough for
    // them.
    refresh();
    for (int column : {OnColumn, NameColumn, ActionsColumn, CountColumn})
        list->resizeColumnToContents(column);
}

void RulesDialog::refresh()
{
    // matches is indexed by position among the rules in force. After rules A and B are swapped,
    // m_origins is [1, 0] and row 0 shows matches[1].
    const RulesHost::Activity activity = m_host.activity();
    const QLocale locale;
    for (int row = 0; row < list->topLevelItemCount(); ++row) {
        // An origin of -1, or one that is past the host's current counts, shows "new".
        const qsizetype origin = m_origins.value(row, -1);
        // A new rule has matched nothing yet: it is not in force until OK.
        list->topLevelItem(row)->setText(CountColumn,
                                         origin >= 0 && origin < activity.matches.size()
                                             ? locale.toString(activity.matches[origin])
                                             : QStringLiteral("new"));
    }
    QStringList said;
    // A summary appears only when a failure count is non-zero, for example "Programs: 2 failed, 0
    // skipped." The label is hidden when there is nothing to report.
    if (activity.programsFailed != 0 || activity.programsSkipped != 0) {
        QString programs =
            QStringLiteral("Programs: %1 failed, %2 skipped")
                .arg(locale.toString(activity.programsFailed), locale.toString(activity.programsSkipped));
        if (!activity.lastProgramError.isEmpty())
            programs += QStringLiteral(" (last: %1)").arg(activity.lastProgramError);
        said << programs + QLatin1Char('.');
    }
    if (activity.hostFileFailures != 0)
        said << QStringLiteral("Host files: %1 not saved.").arg(locale.toString(activity.hostFileFailures));
    problems->setText(said.join(QLatin1Char(' ')));
    problems->setVisible(!said.isEmpty());
}

// Up is enabled from the second row on, and Down up to the row before the last.
void RulesDialog::updateButtons()
{
    const int row = currentRow();
    editButton->setEnabled(row >= 0);
    removeButton->setEnabled(row >= 0);
    upButton->setEnabled(row > 0);
    downButton->setEnabled(row >= 0 && row + 1 < m_rules.size());
}

// A cancelled editor changes nothing. An accepted rule is appended with origin -1 and selected.
void RulesDialog::add(const Rule &start)
{
    const std::optional<Rule> rule = m_editor(start, this);
    if (!rule)
        return;
    m_rules.append(*rule);
    m_origins.append(-1);
    fill();
    setCurrentRow(static_cast<int>(m_rules.size() - 1));
}

void RulesDialog::addRule()
{
    Rule start;
    // The proposed name counts the existing rules: with 3 rules it is "Rule 4".
    start.name = QStringLiteral("Rule %1").arg(m_rules.size() + 1);
    add(start);
}

void RulesDialog::addFromFilter()
{
    // Starts from the find bar's rule and only supplies a name when that rule has none.
    Rule start = m_fromFilter;
    if (start.name.isEmpty())
        start.name = QStringLiteral("Rule %1").arg(m_rules.size() + 1);
    add(start);
}

// The origin is kept, so an edited rule still shows the count of the rule it replaces until OK.
void RulesDialog::editRule()
{
    const int row = currentRow();
    if (row < 0)
        return;
    const std::optional<Rule> rule = m_editor(m_rules[row], this);
    if (!rule)
        return;
    m_rules[row] = *rule;
    fill();
    setCurrentRow(row);
}

void RulesDialog::removeRule()
{
    const int row = currentRow();
    if (row < 0)
        return;
    // Both lists lose the same row so that later origins stay aligned.
    m_rules.removeAt(row);
    m_origins.removeAt(row);
    fill();
    // Selects the rule that moved into the removed row, or the new last row; when the list becomes
    // empty, qMin gives -1 and the selection is cleared.
    setCurrentRow(qMin(row, static_cast<int>(m_rules.size()) - 1));
}

void RulesDialog::moveUp()
{
    const int row = currentRow();
    if (row <= 0)
        return;
    // Both lists are swapped together so that each count moves with its rule.
    m_rules.swapItemsAt(row, row - 1);
    m_origins.swapItemsAt(row, row - 1);
    fill();
    setCurrentRow(row - 1);
}

void RulesDialog::moveDown()
{
    const int row = currentRow();
    if (row < 0 || row + 1 >= m_rules.size())
        return;
    m_rules.swapItemsAt(row, row + 1);
    m_origins.swapItemsAt(row, row + 1);
    fill();
    setCurrentRow(row + 1);
}

void RulesDialog::accept()
{
    // Unchanged rules stay in force as they are, their counts with them.
    if (m_rules != m_inForce) {
        // A failed apply shows the error and keeps the dialog open with its edits; the host keeps
        // the old rules in force.
        try {
            m_host.apply(m_rules);
        } catch (const std::exception &error) {
            showErrorBox(exceptionMessage(error), this);
            return;
        }
    }
    // The timer is stopped before closing, so refresh no longer queries the host.
    m_timer->stop();
    QDialog::accept();
}

} // namespace Norvale
