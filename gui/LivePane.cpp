#include "gui/LivePane.h"

#include "gui/FindBar.h"
#include "gui/LineView.h"
#include "gui/PaneControls.h"
#include "receiver/MessageOutput.h"
#include "receiver/PaneFeed.h"

#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <chrono>

namespace Norvale {

LivePane::LivePane(QPlainTextEdit *pane, QVBoxLayout *column, QStatusBar *statusBar, QObject *parent)
    : QObject(parent)
    , m_feed(new PaneFeed(this))
    , m_output(std::make_unique<PaneOutput>(*m_feed))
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
    m_feed->setMinimumDrainInterval(std::chrono::milliseconds(100));
}

LivePane::~LivePane() = default;

MessageOutput &LivePane::output()
{
    return *m_output;
}

void LivePane::clear()
{
    m_feed->clear();
    m_tools->clear();
}

void LivePane::drain()
{
    m_tools->apply(m_feed->drain());
}

} // namespace Norvale
