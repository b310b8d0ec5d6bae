#pragma once

#include "gui/LineView.h"
#include "receiver/KeptLines.h"

#include <QObject>

#include <array>
#include <optional>
#include <vector>

class QTimer;

namespace Norvale {

/**
 * The message pane for caps too large for a text document: the kept lines in a packed store,
 * shown by a LineView that reads only the rows on screen. It does what PaneView does for the text
 * pane, with the same names: filter, search with counts and stepping, colours, following the
 * newest line or holding still with the count of new lines, and the rows on screen kept while
 * the view holds even when the cap lets them go.
 *
 * A new filter or search pattern is worked through in slices between events, so that the window
 * answers while a million lines are looked at again.
 */
class LargePane final : public QObject, private LineViewSource
{
    Q_OBJECT

public:
    /// The pane lives as long as view, which owns it.
    explicit LargePane(LineView *view);

    void apply(const PaneBatch &batch);
    void clear();

    void setSearch(const SearchPattern &pattern);
    /// Selects the next (or previous) match after (before) the selection or cursor, round the end;
    /// false when there is none. While a new pattern is still being looked for, the step is taken
    /// once that is done.
    bool findNext(bool backwards = false);
    qsizetype matchCount() const { return m_kept.matchCount(); }
    qsizetype currentMatch() const { return m_currentMatch; }

    void setFilter(const std::optional<PaneFilter> &filter);
    bool filtering() const { return m_kept.filtering(); }
    void setColourBySeverity(bool on);

    bool following() const { return m_following; }
    qsizetype newLines() const { return m_newLines; }
    void follow();

    const KeptLines &kept() const { return m_kept; }
    /// Everything kept, oldest first, as a batch that fills another pane with it.
    PaneBatch keptAsBatch() const;
    /// What the view's row row stands for; null for a row past the last.
    std::optional<PaneLineInfo> infoAtRow(qsizetype row) const;
    /// Whether a new pattern or filter is still being worked through.
    bool scanning() const { return m_kept.scanning(); }

    QString statusText() const;

Q_SIGNALS:
    void statusChanged();
    void matchesChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // LineViewSource
    qsizetype rowCount() const override;
    QString rowText(qsizetype row) const override;
    std::optional<QColor> rowColour(qsizetype row) const override;
    qsizetype widestRow() const override;

    /// A row kept on screen while the view holds, after the cap let its line go.
    struct HeldRow
    {
        QString text;
        PaneLineInfo info;
    };

    qsizetype heldCount() const { return static_cast<qsizetype>(m_held.size()); }
    void updateFollowing();
    void startScan();
    void scanSlice();
    void recountCurrent();
    void setNewLines(qsizetype count);
    void takePalette();

    LineView *m_view;
    KeptLines m_kept;
    std::vector<HeldRow> m_held;
    bool m_colours = false;
    bool m_following = true;
    bool m_applying = false;
    qsizetype m_newLines = 0;
    qsizetype m_currentMatch = 0;
    /// A step through the matches asked for while a scan ran.
    enum PendingFind { NoFind, FindForwards, FindBackwards } m_pendingFind = NoFind;
    QTimer *m_scanTimer;
    QTimer *m_recount;
    std::array<std::optional<QColor>, 8> m_severityColours;
};

} // namespace Norvale
