/*
 * Shows listener counters as a permanent status bar label. refresh() samples ListenerCounts with
 * the clock's time, the UDP drops of the server's bound sockets and any open TCP connections. It
 * keeps a timer running while the server is active, and stops it and hides the label when the
 * server is not.
 */
#include "gui/StatusCounters.h"

#include "syslog/SyslogServer.h"
#include "syslog/SyslogTcpServer.h"
#include "syslog/UdpDrops.h"

#include <QLabel>
#include <QStatusBar>
#include <QTimer>

#include <chrono>
#include <vector>

namespace Norvale {

namespace {

std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

StatusCounters::StatusCounters(QStatusBar *bar, const TIdSyslogServer &server, QObject *parent)
    : QObject(parent)
    , m_server(server)
    , m_clock(steadyMs)
    , m_label(new QLabel(bar))
    , m_timer(new QTimer(this))
{
    m_label->setObjectName(QStringLiteral("LabelCounters"));
    // A permanent widget: showMessage() texts on the left do not cover it.
    bar->addPermanentWidget(m_label);
    m_label->hide();
    m_timer->setObjectName(QStringLiteral("TimerCounters"));
    m_timer->setInterval(RefreshInterval);
    connect(m_timer, &QTimer::timeout, this, &StatusCounters::refresh);
}

void StatusCounters::restart()
{
    m_counts.restart(m_clock());
}

void StatusCounters::refresh()
{
    // The timer stops itself here, so refresh() must be called again after the listener is
    // activated.
    if (!m_server.Active()) {
        m_timer->stop();
        m_shown.reset();
        m_label->clear();
        m_label->hide();
        return;
    }
    // The sockets change only when the listener is activated or stopped, on this thread.
    std::vector<int> sockets;
    for (int i = 0; i < m_server.Bindings().Count(); ++i)
        sockets.push_back(m_server.Bindings()[i].Handle());
    const std::optional<std::size_t> openTcp =
        m_tcp ? std::optional<std::size_t>(m_tcp->openConnections()) : std::nullopt;
    m_shown = m_counts.sample(m_clock(), UdpSocketDrops(sockets), openTcp);
    m_label->setText(DescribeListenerCounts(m_shown, QLocale()));
    m_label->show();
    if (!m_timer->isActive())
        m_timer->start();
}

void StatusCounters::setClockForTesting(Clock clock)
{
    // An empty clock puts the steady clock back.
    m_clock = clock ? std::move(clock) : Clock(steadyMs);
}

} // namespace Norvale
