#pragma once

#include "receiver/KeptMessages.h"

#include <QStringList>
#include <QWidget>

#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QToolButton;

namespace Norvale {

/// The severities as the floor's list shows them, most severe first: item i stands for code i.
QStringList SeverityFloorNames();

/**
 * The bar below the message pane: what to find (plain text or a regular expression, with or
 * without case), previous and next, how many matches, and the filter ("Show only matching" with a
 * severity floor and a host). Enter and Shift+Enter step through the matches, Escape closes it.
 */
class FindBar final : public QWidget
{
    Q_OBJECT

public:
    explicit FindBar(QWidget *parent);

    QLineEdit *text = nullptr;
    QCheckBox *regex = nullptr;
    QCheckBox *matchCase = nullptr;
    QToolButton *previous = nullptr;
    QToolButton *next = nullptr;
    QLabel *status = nullptr; // "n of m", or why the pattern is invalid
    QCheckBox *showOnlyMatching = nullptr;
    QComboBox *severityFloor = nullptr; // item i shows severity codes 0..i
    QLineEdit *host = nullptr;
    QToolButton *closeButton = nullptr;

    /// What the text, "Regex" and "Match case" ask for.
    SearchPattern pattern() const;
    /// The filter while "Show only matching" is ticked; none otherwise.
    std::optional<PaneFilter> filter() const;

    /// Shows the bar with its text selected and focused.
    void open();
    /// Hides the bar; closed() tells the pane to drop its highlights and filter.
    void close();
    /// Shows the count of matches, or the reason the pattern is invalid.
    void showMatches(qsizetype current, qsizetype total);

Q_SIGNALS:
    void searchChanged();
    void filterChanged();
    void findNext();
    void findPrevious();
    void closed();

protected:
    void keyPressEvent(QKeyEvent *event) override;
};

} // namespace Norvale
