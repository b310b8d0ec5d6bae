/*
 * Builds the two-row bar: a find row (pattern text, Regex, Match case, previous and next, status,
 * close) and a filter row (Show only matching, severity floor, host). Widget edits become signals:
 * a pattern change emits searchChanged and, while the filter is on, filterChanged too, and
 * filter-row edits emit filterChanged only while the filter is on. After each signal the pane
 * reads the state back through pattern() and filter(). open() re-announces both when the bar was
 * hidden, close() hides it and emits closed, and showMatches writes the pane's counts into the
 * status label.
 */
#include "gui/FindBar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QToolButton>

namespace Norvale {

namespace {

// Index i is severity code i, most severe first; the floor is read back as the combo's index, so
// this order must stay in step with the codes.
const char *const SeverityNames[] = {"Emergency", "Alert", "Critical", "Error", "Warning", "Notice", "Info", "Debug"};

/// A label that takes the room the row gives it, whatever it says: a long text is cut short with
/// "..." and shown whole in its tooltip, rather than pushing the bar's fields aside.
class StatusLabel final : public QLabel
{
public:
    explicit StatusLabel(QWidget *parent)
        : QLabel(parent)
    {
        // With an ignored horizontal policy the label's size hint does not count: the row gives it
        // only what its stretch leaves, so a long message cannot widen the bar.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }

protected:
    // QLabel's own painting is replaced, so only text() is drawn, cut to the room it has; the full
    // text of an invalid pattern is in the tooltip that showMatches sets.
    void paintEvent(QPaintEvent *event) override
    {
        Q_UNUSED(event);
        QPainter painter(this);
        const QRect room = contentsRect();
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, room.width());
        // The label's alignment, enabled state and foreground role are kept, so the text looks as
        // QLabel would draw it.
        style()->drawItemText(&painter, room, static_cast<int>(alignment()), palette(), isEnabled(), shown,
                              foregroundRole());
    }
};

} // namespace

// A new list on each call, in SeverityNames order, so list index and severity code agree.
QStringList SeverityFloorNames()
{
    QStringList names;
    for (const char *name : SeverityNames)
        names.append(QString::fromLatin1(name));
    return names;
}

FindBar::FindBar(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("FindBar"));
    auto *rows = new QVBoxLayout(this);
    rows->setContentsMargins(3, 2, 3, 2);
    rows->setSpacing(2);
    auto *findRow = new QHBoxLayout;
    auto *filterRow = new QHBoxLayout;
    rows->addLayout(findRow);
    rows->addLayout(filterRow);

    auto *findLabel = new QLabel(QStringLiteral("Find:"), this);
    text = new QLineEdit(this);
    text->setObjectName(QStringLiteral("FindText"));
    text->setClearButtonEnabled(true);
    findLabel->setBuddy(text);
    regex = new QCheckBox(QStringLiteral("Regex"), this);
    matchCase = new QCheckBox(QStringLiteral("Match case"), this);
    previous = new QToolButton(this);
    previous->setArrowType(Qt::UpArrow);
    previous->setToolTip(QStringLiteral("Previous match (Shift+Enter, Shift+F3)"));
    next = new QToolButton(this);
    next->setArrowType(Qt::DownArrow);
    next->setToolTip(QStringLiteral("Next match (Enter, F3)"));
    status = new StatusLabel(this);
    status->setObjectName(QStringLiteral("FindStatus"));
    closeButton = new QToolButton(this);
    closeButton->setText(QStringLiteral("\u00d7"));
    closeButton->setAutoRaise(true);
    closeButton->setToolTip(QStringLiteral("Close (Escape)"));
    findRow->addWidget(findLabel);
    findRow->addWidget(text, 1);
    findRow->addWidget(regex);
    findRow->addWidget(matchCase);
    findRow->addWidget(previous);
    findRow->addWidget(next);
    // Status and text both have stretch 1, so they split the row's spare width evenly.
    findRow->addWidget(status, 1);
    findRow->addWidget(closeButton);

    showOnlyMatching = new QCheckBox(QStringLiteral("Show only matching"), this);
    auto *severityLabel = new QLabel(QStringLiteral("Severity at least:"), this);
    severityFloor = new QComboBox(this);
    severityFloor->addItems(SeverityFloorNames());
    // The last item (Debug, index 7) is a floor that lets every code 0..7 through. This runs
    // before the connect below, so construction emits nothing.
    severityFloor->setCurrentIndex(severityFloor->count() - 1);
    severityLabel->setBuddy(severityFloor);
    auto *hostLabel = new QLabel(QStringLiteral("Host:"), this);
    host = new QLineEdit(this);
    host->setClearButtonEnabled(true);
    hostLabel->setBuddy(host);
    filterRow->addWidget(showOnlyMatching);
    filterRow->addWidget(severityLabel);
    filterRow->addWidget(severityFloor);
    filterRow->addWidget(hostLabel);
    filterRow->addWidget(host, 1);
    filterRow->addStretch(1);
    // The floor and the host apply only with the filter on; so they look.
    severityFloor->setEnabled(false);
    host->setEnabled(false);

    // A filter field counts only while the filter is on; the pattern is also the search.
    const auto filterFieldChanged = [this] {
        // Host and severity edits stay silent while the filter is off; turning the filter on emits
        // filterChanged by itself.
        if (showOnlyMatching->isChecked())
            Q_EMIT filterChanged();
    };
    // The filter holds the pattern too (filter() copies pattern()), so a pattern change also
    // refilters when filtering.
    const auto patternChanged = [this, filterFieldChanged] {
        Q_EMIT searchChanged();
        filterFieldChanged();
    };
    connect(text, &QLineEdit::textChanged, this, patternChanged);
    for (QCheckBox *box : {regex, matchCase})
        connect(box, &QCheckBox::toggled, this, patternChanged);
    // Both ways emit: on, the pane gets a filter; off, filter() returns nullopt and the pane drops
    // it.
    connect(showOnlyMatching, &QCheckBox::toggled, this, [this](bool on) {
        severityFloor->setEnabled(on);
        host->setEnabled(on);
        Q_EMIT filterChanged();
    });
    connect(severityFloor, &QComboBox::currentIndexChanged, this, filterFieldChanged);
    connect(host, &QLineEdit::textChanged, this, filterFieldChanged);
    // Signal-to-signal connections: the arrows emit the same signals as Enter and Shift+Enter.
    connect(previous, &QToolButton::clicked, this, &FindBar::findPrevious);
    connect(next, &QToolButton::clicked, this, &FindBar::findNext);
    connect(closeButton, &QToolButton::clicked, this, &FindBar::close);
    // The bar starts hidden; open() relies on isHidden() to know when to re-announce its state.
    hide();
}

SearchPattern FindBar::pattern() const
{
    return SearchPattern(text->text(), regex->isChecked(), matchCase->isChecked());
}

// Unchecked means no filter, whatever the floor and host fields hold.
std::optional<PaneFilter> FindBar::filter() const
{
    if (!showOnlyMatching->isChecked())
        return std::nullopt;
    PaneFilter filter;
    filter.pattern = pattern();
    filter.severityFloor = severityFloor->currentIndex();
    // Trimmed, so spaces typed around the host name are not part of it.
    filter.host = host->text().trimmed();
    return filter;
}

void FindBar::open()
{
    // Read before show(), which would make it false.
    const bool wasHidden = isHidden();
    show();
    text->setFocus(Qt::ShortcutFocusReason);
    // Each open focuses the field and selects its text, so typing replaces the old pattern; when
    // already visible, only this happens and no signal is sent.
    text->selectAll();
    if (wasHidden) {
        // The pane picks up again what the bar holds from last time.
        Q_EMIT searchChanged();
        Q_EMIT filterChanged();
    }
}

void FindBar::close()
{
    // Closing a hidden bar does nothing, so closed is sent once per hide.
    if (isHidden())
        return;
    hide();
    Q_EMIT closed();
}

// The state is read from the widgets, not passed in. Examples: total 0 gives "No matches"; current
// 3, total 12 gives "3 of 12"; current 0 (no match chosen), total 1 gives "1 match", total 5 gives
// "5 matches".
void FindBar::showMatches(qsizetype current, qsizetype total)
{
    const SearchPattern searched = pattern();
    // An invalid pattern is reported before any count; its full text also goes to the tooltip
    // because the label cuts long text short.
    if (searched.isInvalid()) {
        status->setText(QStringLiteral("Invalid pattern: ") + searched.error());
        status->setToolTip(status->text());
        return;
    }
    // Cleared for every other outcome, so an old error does not stay in the tooltip.
    status->setToolTip(QString());
    if (searched.isEmpty())
        status->clear();
    else if (total == 0)
        status->setText(QStringLiteral("No matches"));
    else if (current > 0)
        status->setText(QStringLiteral("%1 of %2").arg(current).arg(total));
    else
        status->setText(total == 1 ? QStringLiteral("1 match") : QStringLiteral("%1 matches").arg(total));
}

void FindBar::keyPressEvent(QKeyEvent *event)
{
    // Keys the bar's fields leave unused stay in the bar: Enter must not reach the window's
    // start button from here.
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Only Shift is tested: Ctrl+Enter, for instance, steps forward.
        if (event->modifiers() & Qt::ShiftModifier)
            Q_EMIT findPrevious();
        else
            Q_EMIT findNext();
        event->accept();
        return;
    case Qt::Key_Escape:
        close();
        event->accept();
        return;
    default:
        // QWidget's handler ignores the key, so it goes on to the parent.
        QWidget::keyPressEvent(event);
    }
}

} // namespace Norvale
