/*
 * Turns a HeadlessCounts snapshot into one line for standard error, either as a JSON object or as
 * an English sentence. In JSON every counter key is always written, whatever the tcp, tls and
 * allowList flags say, and only the rules block depends on c.rules. In the sentence, each section
 * appears only when its flag is set or its count is nonzero.
 */
#include "receiver/HeadlessCounts.h"

#include "receiver/HeadlessReceiver.h"

namespace Norvale {

namespace {

// An empty optional becomes the caller's word: a bare null in JSON, "unknown" in the sentence.
std::string number(const std::optional<std::uint64_t> &value, const char *unknown)
{
    return value ? std::to_string(*value) : std::string(unknown);
}

} // namespace

std::string FormatCounts(const HeadlessCounts &c, CountsMoment moment, bool json, std::int64_t nowMs)
{
    using std::to_string;
    std::string out;
    if (json) {
        // The time value's opening quote is written here, and its closing quote starts the next
        // append; AppendUtcTime writes the UTC time with a trailing Z.
        out = moment == CountsMoment::Exit ? R"({"stats":"exit","time":")" : R"({"stats":"interval","time":")";
        AppendUtcTime(out, nowMs);
        out += "\",\"received_udp\":" + to_string(c.receivedUdp) + ",\"received_tcp\":" + to_string(c.receivedTcp)
            + ",\"printed\":" + to_string(c.printed) + ",\"saved\":" + to_string(c.saved)
            + ",\"not_saved\":" + to_string(c.notSaved) + ",\"output_dropped\":" + to_string(c.outputDropped)
            + ",\"kernel_drops\":" + number(c.kernelDrops, "null") + ",\"tcp_open\":" + to_string(c.tcpOpen)
            + ",\"tcp_refused\":" + to_string(c.tcpRefused) + ",\"tcp_bad_frame\":" + to_string(c.tcpBadFrame)
            + ",\"tcp_idle\":" + to_string(c.tcpIdle) + ",\"udp_truncated\":" + to_string(c.udpTruncated)
            + ",\"received_tls\":" + to_string(c.receivedTls) + ",\"tls_open\":" + to_string(c.tlsOpen)
            + ",\"tls_refused\":" + to_string(c.tlsRefused) + ",\"tls_bad_frame\":" + to_string(c.tlsBadFrame)
            + ",\"tls_idle\":" + to_string(c.tlsIdle) + ",\"tls_handshake_failed\":" + to_string(c.tlsHandshakeFailed)
            + ",\"not_allowed\":" + to_string(c.notAllowed);
        // The host-file and program counters are written whenever rules are on, even when they are
        // all zero.
        if (c.rules) {
            out += ",\"host_files_saved\":" + to_string(c.hostFilesSaved) + ",\"host_files_not_saved\":"
                + to_string(c.hostFilesNotSaved) + ",\"programs_run\":" + to_string(c.programsRun)
                + ",\"programs_failed\":" + to_string(c.programsFailed)
                + ",\"programs_skipped\":" + to_string(c.programsSkipped) + ",\"rules\":[";
            for (std::size_t i = 0; i < c.ruleMatches.size(); ++i) {
                // Every entry after the first is preceded by a comma, so an empty ruleMatches
                // gives "rules":[].
                out += i == 0 ? "{\"name\":\"" : ",{\"name\":\"";
                // The name goes through QString so that AppendUtf8 can escape quotes, backslashes
                // and control characters for JSON.
                AppendUtf8(out, QString::fromStdString(c.ruleMatches[i].first), true);
                out += "\",\"matches\":" + to_string(c.ruleMatches[i].second) + '}';
            }
            out += ']';
        }
        out += "}\n";
        return out;
    }
    // The total adds up all three transports. For example, 2 UDP and 1 TCP with c.tcp set gives
    // "received 3 (UDP 2, TCP 1)", and UDP is always listed.
    out = "norvale: received " + to_string(c.receivedUdp + c.receivedTcp + c.receivedTls) + " (UDP "
        + to_string(c.receivedUdp);
    if (c.tcp)
        out += ", TCP " + to_string(c.receivedTcp);
    if (c.tls)
        out += ", TLS " + to_string(c.receivedTls);
    out += "), printed " + to_string(c.printed) + ", saved " + to_string(c.saved) + ", not saved "
        + to_string(c.notSaved) + ", output lines dropped " + to_string(c.outputDropped) + ", dropped by the kernel "
        + number(c.kernelDrops, "unknown");
    // Only a listener given a buffer below the largest datagram can cut one: said only when it did.
    if (c.udpTruncated != 0)
        out += ", datagrams truncated " + to_string(c.udpTruncated);
    // The sentence follows c.tcp and c.tls, while the JSON form writes these counters no matter
    // what.
    if (c.tcp)
        out += "; TCP connections open " + to_string(c.tcpOpen) + ", refused " + to_string(c.tcpRefused)
            + ", closed for a bad frame " + to_string(c.tcpBadFrame) + ", closed for silence " + to_string(c.tcpIdle);
    if (c.tls)
        out += "; TLS connections open " + to_string(c.tlsOpen) + ", refused " + to_string(c.tlsRefused)
            + ", closed for a bad frame " + to_string(c.tlsBadFrame) + ", closed for silence " + to_string(c.tlsIdle)
            + ", handshakes failed " + to_string(c.tlsHandshakeFailed);
    if (c.allowList)
        out += "; senders not allowed " + to_string(c.notAllowed);
    if (c.rules) {
        out += "; host files saved " + to_string(c.hostFilesSaved) + ", not saved " + to_string(c.hostFilesNotSaved);
        // Program counts appear only when at least one of the three is nonzero, which differs from
        // the JSON form.
        if (c.programsRun + c.programsFailed + c.programsSkipped != 0)
            out += "; programs run " + to_string(c.programsRun) + ", failed " + to_string(c.programsFailed)
                + ", skipped " + to_string(c.programsSkipped);
        for (std::size_t i = 0; i < c.ruleMatches.size(); ++i)
            out += (i == 0 ? "; rule \"" : ", rule \"") + c.ruleMatches[i].first + "\" matched "
                + to_string(c.ruleMatches[i].second);
    }
    // Both forms end with a newline so that each call writes exactly one line.
    out += '\n';
    return out;
}

} // namespace Norvale
