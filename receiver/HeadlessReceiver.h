#pragma once

#include "receiver/LineWriter.h"
#include "receiver/MessageOutput.h"
#include "receiver/MessageSink.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class TIdSysLogMessage;

namespace Norvale {

class SocketHandleList;

struct HeadlessOptions
{
    static constexpr unsigned MaxStatsInterval = 86400;

    bool json = false;
    bool stats = false;
    int statsInterval = 0; // --stats-interval, in seconds; 0: no counts while running
    std::uint16_t port = 514;
    bool portGiven = false; // --port was given, so it wins over the stored port
    bool tcp = false; // --tcp or --tcp-port: receive over TCP as well
    std::uint16_t tcpPort = 0; // --tcp-port; 0: the UDP port
    QString saveFolder; // --save-folder: save there whatever the settings say; empty: not given
    QString settingsFile; // --settings: read this file instead of looking for one; empty: not given
    QStringList allow; // --allow, each as given; empty: not given, the settings' list applies
    std::uint16_t tlsPort = 0; // --tls-port; 0: no TLS
    QString tlsCert; // --tls-cert
    QString tlsKey; // --tls-key
    QString tlsCa; // --tls-ca; empty: none
    bool tlsVerifyPeer = false; // --tls-verify-peer
    QString rulesFile; // --rules: read this file instead of the one beside the settings; empty: not given
    bool perHostFiles = false; // --per-host-files
};

/// Reads the options after the program name ("--headless" among them). Returns false and sets
/// error for an option it does not know, a bad port or allowed sender, an option without its
/// value, or TLS options that do not go together.
bool ParseHeadlessOptions(const QStringList &args, HeadlessOptions &options, QString &error);

/// The headless part of `norvale --help`, and what follows an error in the options.
QString HeadlessUsage();

/// What `norvale-headless --help` prints, and what follows an error in its options.
QString HeadlessProgramUsage();

/// Appends text as UTF-8; with jsonEscape, quotes, backslashes and control characters are escaped
/// for a JSON string. Unpaired surrogates become U+FFFD.
void AppendUtf8(std::string &out, const QString &text, bool jsonEscape);

/// ms since 1970 as UTC with milliseconds, e.g. 2026-12-13T15:04:05.123Z.
void AppendUtcTime(std::string &out, std::int64_t ms);

/// One message as a JSON object on one line, with the line break. A message that a listener
/// received (Received() set) has "text" (its whole bytes, ill-formed UTF-8 replaced), "received"
/// (UTC), "transport" and, when it parses as a structured message, "rfc5424" after the other keys.
void AppendJsonRecord(std::string &out, const TIdSysLogMessage &message);

/// One message's display line, with the prefixes asked for, and the line break.
void AppendDisplayRecord(std::string &out, const TIdSysLogMessage &message, bool withTimestamp = true,
                         bool withHostname = true);

/**
 * The headless receiver's output: each message as its display line or, with json, as its JSON
 * record, written whole to a file descriptor (standard output) by a thread of its own from a
 * bounded buffer (see LineWriter), so that a reader that stalls never holds up receiving or
 * saving: once the buffer is full, records are dropped and counted instead. Records are collected
 * in the order put() sees them and handed to the thread by flush(), which the listener calls once
 * per receive call, so a batch goes out together and nothing waits for a later datagram.
 */
class HeadlessOutput final : public MessageOutput
{
public:
    /// Collected records go to the output thread at once beyond this size, flush() or not.
    static constexpr std::size_t PendingLimit = 64 * 1024;
    /// The output thread's buffer for JSON records, which carry the message three times: about as
    /// many records of an ordinary message as LineWriter::DefaultCapacity holds display lines.
    static constexpr std::size_t JsonCapacity = 16 * 1024 * 1024;

    /// onReaderGone: see LineWriter.
    HeadlessOutput(int fd, bool json, std::size_t capacity = LineWriter::DefaultCapacity,
                   std::function<void()> onReaderGone = {})
        : m_json(json)
        , m_writer(fd, capacity, std::move(onReaderGone))
    { }
    /// Hands over what is still collected; the writer then gets its usual time at the end.
    ~HeadlessOutput() override { flush(); }
    HeadlessOutput(const HeadlessOutput &) = delete;
    HeadlessOutput &operator=(const HeadlessOutput &) = delete;

    bool wantsLine(const SinkOptions &options) const override;
    /// Never waits for the reader.
    void put(const TIdSysLogMessage &message, const QString &line, const SinkOptions &options) override;
    bool formatsBytes() const override { return true; }
    void format(std::string &into, const TIdSysLogMessage &message, const SinkOptions &options) override;
    /// Never waits for the reader.
    void putFormatted(std::string &bytes, std::size_t count) override;
    /// Any thread: has the output thread write every record put so far, without waiting for it.
    void flush();
    /// Messages put so far, those dropped included.
    std::uint64_t handled() const { return m_handled.load(std::memory_order_relaxed); }
    /// The output thread: its counts, and finish() for the end of the program.
    LineWriter &writer() { return m_writer; }
    const LineWriter &writer() const { return m_writer; }

private:
    void handOver(); // under m_pendingMutex

    const bool m_json;
    // Held while collecting and while handing over, so that batches reach the thread in the order
    // of put(); the output thread never takes it.
    std::mutex m_pendingMutex;
    std::string m_pending; // under m_pendingMutex
    std::size_t m_pendingLines = 0;
    std::atomic<std::uint64_t> m_handled = 0;
    LineWriter m_writer; // last: its thread ends before the rest goes
};

/// The families and the receive buffer granted, for the start line: e.g.
/// "IPv4 and IPv6; receive buffer 425984 bytes" (as the kernel reports it, bookkeeping included).
QString DescribeBindings(const SocketHandleList &bindings);

/// The calling listener thread's batch for sink.
MessageSink::Batch &ThreadBatch(MessageSink &sink);

/// Reads the settings the window keeps (never writing them), then listens until SIGINT, SIGTERM
/// or SIGHUP, or until the reader of standard output goes away; prints every message to standard
/// output and saves it when the settings say so. Returns the process exit code.
int RunHeadless(const QStringList &args);

} // namespace Norvale
