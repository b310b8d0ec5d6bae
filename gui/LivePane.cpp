#include "gui/LivePane.h"

#include "gui/FindBar.h"
#include "gui/LineView.h"
#include "gui/PaneControls.h"
#include "receiver/MessageOutput.h"
#include "receiver/PaneFeed.h"

#include <QPlainTextEdit>
#include <QRunnable>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <limits>
#include <utility>

namespace Norvale {

namespace {

/// Frees a batch on the thread that runs it; the pool deletes it there.
class Disposal final : public QRunnable
{
public:
    explicit Disposal(PaneBatch batch)
        : m_batch(std::move(batch))
    { }

    void run() override { m_batch = PaneBatch(); }

private:
    PaneBatch m_batch;
};

} // namespace

LivePane::LivePane(QPlainTextEdit *pane, QVBoxLayout *column, QStatusBar *statusBar, QObject *parent)
    : QObject(parent)
    , m_feed(new PaneFeed(this))
    , m_output(std::make_unique<PaneOutput>(*m_feed))
    , m_disposer(new QThreadPool(this))
    , m_lines(new LineView(column->parentWidget()))
    , m_tools(new PaneControls(pane, m_lines, column->parentWidget(), statusBar))
{
    // In the text pane's place, looking the same, for the caps it is too slow for.
    m_lines->setObjectName(QStringLiteral("PaneLines"));
    m_lines->setFont(pane->font());
    m_lines->setHorizontalScrollBarPolicy(pane->horizontalScrollBarPolicy());
    m_lines->setVerticalScrollBarPolicy(pane->verticalScrollBarPolicy());
    m_lines->hide();
    const int at = column->indexOf(pane) + 1;
    column->insertWidget(at, m_lines, column->stretch(at - 1));
    column->insertWidget(at + 1, m_tools->bar());
    connect(m_feed, &PaneFeed::linesPending, this, &LivePane::drain, Qt::QueuedConnection);
    // A flood then costs the user-interface thread a bounded number of pane updates per second.
    m_feed->setMinimumDrainInterval(TextPaneDrainInterval);
    m_disposer->setMaxThreadCount(1);
    m_disposer->setObjectName(QStringLiteral("PaneDisposer"));
}

LivePane::~LivePane() = default;

MessageOutput &LivePane::output()
{
    return *m_output;
}

void LivePane::clear()
{
    m_feed->clear();
    m_rest = PaneBatch();
    m_restFrom = 0;
    m_tools->clear();
}

void LivePane::drain()
{
    if (m_restFrom >= m_rest.lines.size()) {
        m_rest = m_feed->drain();
        m_restFrom = 0;
    }
    const qsizetype count = std::min(m_rest.lines.size() - m_restFrom, MostLinesAtOnce);
    if (count <= 0)
        return;
    // A batch larger than the line view takes at once goes in slices, with events between them.
    // Only the first slice trims: the batch's trim already left room for all its lines.
    if (m_restFrom == 0 && count == m_rest.lines.size()) {
        m_tools->apply(m_rest);
    } else {
        PaneBatch slice;
        slice.keep = m_restFrom == 0 ? m_rest.keep : std::numeric_limits<qsizetype>::max();
        slice.cap = m_rest.cap;
        slice.lines = m_rest.lines.mid(m_restFrom, count);
        slice.infos = m_rest.infos.mid(m_restFrom, count);
        m_tools->apply(slice);
    }
    m_restFrom += count;
    // The line view applies a batch at a cost per line and nothing per repaint, so it takes
    // smaller ones more often: each keeps the user-interface thread for less.
    m_feed->setMinimumDrainInterval(m_tools->large() ? LineViewDrainInterval : TextPaneDrainInterval);
    if (m_restFrom < m_rest.lines.size()) {
        QTimer::singleShot(0, this, &LivePane::drain);
        return;
    }
    // The batch's strings were made on the listener threads; freeing them here would wait on
    // those threads' allocator while they receive. Another thread takes that wait.
    if (m_rest.lines.size() >= DisposeAwayFrom)
        m_disposer->start(new Disposal(std::exchange(m_rest, PaneBatch())));
    else
        m_rest = PaneBatch();
    m_restFrom = 0;
    // Lines announced while the slices went in were not taken then: the feed waits for a drain.
    if (m_feed->pendingCount() > 0)
        QTimer::singleShot(0, this, &LivePane::drain);
}

} // namespace Norvale
