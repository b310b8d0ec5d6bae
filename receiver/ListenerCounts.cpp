#include "receiver/ListenerCounts.h"

namespace Norvale {

void ListenerCounts::restart(std::int64_t nowMs)
{
    m_received.store(0, std::memory_order_relaxed);
    m_lastMs = nowMs;
    m_lastReceived = 0;
    m_lastRate = 0;
}

ListenerCounts::Sample ListenerCounts::sample(std::int64_t nowMs, std::optional<std::uint64_t> kernelDrops)
{
    Sample s;
    s.received = m_received.load(std::memory_order_relaxed);
    s.kernelDrops = kernelDrops;
    // Two samples in the same millisecond (or a clock that went back) say nothing new about the rate.
    if (nowMs > m_lastMs) {
        const auto elapsed = static_cast<std::uint64_t>(nowMs - m_lastMs);
        m_lastRate = ((s.received - m_lastReceived) * 1000 + elapsed / 2) / elapsed;
        m_lastMs = nowMs;
        m_lastReceived = s.received;
    }
    s.perSecond = m_lastRate;
    return s;
}

QString DescribeListenerCounts(const std::optional<ListenerCounts::Sample> &sample, const QLocale &locale)
{
    if (!sample)
        return {};
    QString text = locale.toString(static_cast<qulonglong>(sample->perSecond)) + QStringLiteral(" msg/s \u00B7 ")
        + locale.toString(static_cast<qulonglong>(sample->received)) + QStringLiteral(" received");
    if (sample->kernelDrops)
        text += QStringLiteral(" \u00B7 ") + locale.toString(static_cast<qulonglong>(*sample->kernelDrops))
            + QStringLiteral(" dropped by the kernel");
    return text;
}

} // namespace Norvale
