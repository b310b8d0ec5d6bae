#include "gui/UiLatencyProbe.h"

#include "gui/LineView.h"

#include <QDateTime>
#include <QFile>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>

namespace Norvale {

UiLatencyProbe *UiLatencyProbe::startFromEnvironment(QPlainTextEdit *pane)
{
    const QString path = qEnvironmentVariable("NORVALE_UI_PROBE");
    if (path.isEmpty())
        return nullptr;
    return new UiLatencyProbe(path, pane);
}

UiLatencyProbe::UiLatencyProbe(const QString &reportPath, QPlainTextEdit *pane, int intervalMs, int reportEveryMs)
    : QObject(pane)
    , m_reportPath(reportPath)
    , m_pane(pane)
    , m_timer(new QTimer(this))
    , m_intervalNs(qint64(intervalMs) * 1000000)
    , m_reportEveryNs(qint64(reportEveryMs) * 1000000)
{
    // A coarse timer may fire up to 5 % early or late by design; that would pass for lateness.
    m_timer->setTimerType(Qt::PreciseTimer);
    m_timer->setInterval(intervalMs);
    connect(m_timer, &QTimer::timeout, this, &UiLatencyProbe::tick);
    m_clock.start();
    m_timer->start();
}

void UiLatencyProbe::tick()
{
    const qint64 now = m_clock.nsecsElapsed();
    const qint64 late = std::max<qint64>(0, now - m_lastTickNs - m_intervalNs);
    m_lastTickNs = now;
    ++m_ticks;
    m_maxPeriodNs = std::max(m_maxPeriodNs, late);
    m_maxTotalNs = std::max(m_maxTotalNs, late);
    if (now - m_lastReportNs >= m_reportEveryNs) {
        report();
        m_lastReportNs = now;
        m_maxPeriodNs = 0;
    }
}

void UiLatencyProbe::report()
{
    const QTextDocument *document = m_pane->document();
    qsizetype lines = document->isEmpty() ? 0 : document->blockCount();
    QString last = document->isEmpty() ? QString() : document->lastBlock().text().left(200);
    // Characters for the text pane: it holds a few hundred short lines at most.
    qint64 textBytes = document->characterCount();
    if (m_lines && !m_lines->isHidden() && m_lines->source()) {
        lines = m_lines->source()->rowCount();
        last = lines > 0 ? m_lines->source()->rowText(lines - 1).left(200) : QString();
        textBytes = m_linesTextBytes ? m_linesTextBytes() : 0;
    }
    const QString line =
        QStringLiteral("time_ms=%1 ticks=%2 late_ms=%3 late_max_ms=%4 pane_lines=%5 pane_text_bytes=%6 pane_last=%7\n")
            .arg(QDateTime::currentMSecsSinceEpoch())
            .arg(m_ticks)
            .arg(m_maxPeriodNs / 1e6, 0, 'f', 1)
            .arg(m_maxTotalNs / 1e6, 0, 'f', 1)
            .arg(lines)
            .arg(textBytes)
            .arg(last);
    // Opened for each line, so a reader sees it at once and a killed program leaves whole lines.
    QFile file(m_reportPath);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(line.toUtf8());
}

} // namespace Norvale
