#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Norvale {

/// What the headless receiver has done so far, for --stats and --stats-interval.
struct HeadlessCounts
{
    std::uint64_t receivedUdp = 0;
    std::uint64_t receivedTcp = 0;
    std::uint64_t printed = 0; // lines written whole to standard output
    std::uint64_t saved = 0;
    std::uint64_t notSaved = 0;
    std::uint64_t outputDropped = 0; // lines dropped because standard output was not read
    std::optional<std::uint64_t> kernelDrops; // on the UDP sockets; empty when the system does not say
    bool tcp = false; // receiving over TCP at all
    std::uint64_t tcpOpen = 0;
    std::uint64_t tcpRefused = 0; // over the connection limit
    std::uint64_t tcpBadFrame = 0; // closed for a broken frame or a message too long
    std::uint64_t tcpIdle = 0; // closed for silence
    std::uint64_t udpTruncated = 0; // datagrams longer than the listener's buffer, handled cut
};

/// When a counts line is written.
enum class CountsMoment { Interval, Exit };

/**
 * One line (with its line break) for standard error: with json an object
 * {"stats":"interval"|"exit","time":...,"received_udp":...}, every key always there (kernel_drops
 * null when unknown); else "norvale: received 3 (UDP 2, TCP 1), printed 3, ..." with the truncated
 * datagrams only when there were any and the TCP connections only when receiving over TCP.
 * nowMs: the time of the counts, ms since 1970 (UTC).
 */
std::string FormatCounts(const HeadlessCounts &counts, CountsMoment moment, bool json, std::int64_t nowMs);

} // namespace Norvale
