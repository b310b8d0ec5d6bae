#include "receiver/ListenerCounts.h"

namespace Norvale {

void ListenerCounts::restart(std::int64_t nowMs)
{
    m_received.store(0, std::memory_order_relaxed);
    m_receivedTcp.store(0, std::memory_order_relaxed);
    m_lastMs = nowMs;
    m_lastReceived = 0;
    m_lastRate = 0;
}

ListenerCounts::Sample ListenerCounts::sample(std::int64_t nowMs, std::optional<std::uint64_t> kernelDrops,
                                              std::optional<std::size_t> openTcp)
{
    Sample s;
    // TCP first: a message counted in both between the two reads is then never more over TCP
    // than in all.
    const std::uint64_t tcp = m_receivedTcp.load(std::memory_order_relaxed);
    s.received = m_received.load(std::memory_order_relaxed);
    s.kernelDrops = kernelDrops;
    if (openTcp)
        s.tcp = Sample::Tcp{tcp, *openTcp};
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
    const auto number = [&](std::uint64_t n) { return locale.toString(static_cast<qulonglong>(n)); };
    QString text = number(sample->perSecond) + QStringLiteral(" msg/s \u00B7 ") + number(sample->received)
        + QStringLiteral(" received");
    if (sample->tcp)
        text += QStringLiteral(" (UDP ") + number(sample->received - sample->tcp->received) + QStringLiteral(", TCP ")
            + number(sample->tcp->received) + u')';
    if (sample->kernelDrops)
        text += QStringLiteral(" \u00B7 ") + number(*sample->kernelDrops) + QStringLiteral(" dropped by the kernel");
    if (sample->tcp)
        text += QStringLiteral(" \u00B7 ") + number(sample->tcp->open)
            + (sample->tcp->open == 1 ? QStringLiteral(" TCP connection") : QStringLiteral(" TCP connections"));
    return text;
}

} // namespace Norvale
