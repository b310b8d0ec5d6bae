#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <functional>

class QPlainTextEdit;
class QTimer;

namespace Norvale {

class LineView;

/**
 * Measures how long the user-interface thread keeps its event loop waiting: a timer on that thread
 * fires every interval and records by how much each tick came later than due. Once per report
 * period it appends one line to the report file, so a reader can follow a run without waiting for
 * the program to end:
 *
 *   time_ms=<epoch ms> ticks=<n> late_ms=<worst this period> late_max_ms=<worst so far>
 *   pane_lines=<n> pane_text_bytes=<n> pane_last=<the pane's last line, cut at 200 characters>
 *
 * The pane is the text pane, or the line view while that one stands in for it.
 */
class UiLatencyProbe final : public QObject
{
    Q_OBJECT

public:
    /// Starts a probe on pane (which owns it) when NORVALE_UI_PROBE names a report file.
    static UiLatencyProbe *startFromEnvironment(QPlainTextEdit *pane);

    UiLatencyProbe(const QString &reportPath, QPlainTextEdit *pane, int intervalMs = 10, int reportEveryMs = 1000);

    /// The line view to report on while it is shown; textBytes tells the UTF-8 bytes of the
    /// text it keeps.
    void setLines(const LineView *lines, std::function<qint64()> textBytes = {})
    {
        m_lines = lines;
        m_linesTextBytes = std::move(textBytes);
    }

    /// Worst lateness of a tick since the start, in milliseconds.
    double maxLatenessMs() const { return m_maxTotalNs / 1e6; }
    qint64 ticks() const { return m_ticks; }

private:
    void tick();
    void report();

    QString m_reportPath;
    QPlainTextEdit *m_pane;
    const LineView *m_lines = nullptr;
    std::function<qint64()> m_linesTextBytes;
    QTimer *m_timer;
    qint64 m_intervalNs;
    qint64 m_reportEveryNs;
    QElapsedTimer m_clock;
    qint64 m_lastTickNs = 0;
    qint64 m_lastReportNs = 0;
    qint64 m_maxPeriodNs = 0;
    qint64 m_maxTotalNs = 0;
    qint64 m_ticks = 0;
};

} // namespace Norvale
