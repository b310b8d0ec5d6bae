#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
    bool tls = false; // receiving over TLS at all
    std::uint64_t receivedTls = 0;
    std::uint64_t tlsOpen = 0; // those shaking hands included
    std::uint64_t tlsRefused = 0;
    std::uint64_t tlsBadFrame = 0;
    std::uint64_t tlsIdle = 0;
    std::uint64_t tlsHandshakeFailed = 0; // refused, broken off or not finished in time
    bool allowList = false; // only some senders are allowed
    std::uint64_t notAllowed = 0; // datagrams dropped and connections closed for their sender
    bool rules = false; // rules are read, or every message goes to its host's file
    std::vector<std::pair<std::string, std::uint64_t>> ruleMatches; // each rule's name and matches, in order
    std::uint64_t hostFilesSaved = 0;
    std::uint64_t hostFilesNotSaved = 0;
    std::uint64_t programsRun = 0;
    std::uint64_t programsFailed = 0;
    std::uint64_t programsSkipped = 0; // too many were running
};

/// When a counts line is written.
enum class CountsMoment { Interval, Exit };

/**
 * One line (with its line break) for standard error: with json an object
 * {"stats":"interval"|"exit","time":...,"received_udp":...}, every key always there (kernel_drops
 * null when unknown, then "not_allowed"), and with rules after them "host_files_saved",
 * "host_files_not_saved", "programs_run", "programs_failed", "programs_skipped" and "rules", an
 * array of {"name":...,"matches":...}; else "norvale: received 3 (UDP 2, TCP 1), printed 3, ..." with
 * the truncated datagrams only when there were any, the TCP and TLS connections only when receiving
 * over them, the senders not allowed only with a list of allowed senders and the rules' counts
 * only with rules.
 * nowMs: the time of the counts, ms since 1970 (UTC).
 */
std::string FormatCounts(const HeadlessCounts &counts, CountsMoment moment, bool json, std::int64_t nowMs);

} // namespace Norvale
