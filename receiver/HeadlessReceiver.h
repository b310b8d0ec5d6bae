#pragma once

#include "receiver/MessageOutput.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class TIdSysLogMessage;
class SocketHandleList;

namespace Norvale {

struct HeadlessOptions
{
    bool json = false;
    bool stats = false;
    std::uint16_t port = 514;
    bool portGiven = false; // --port was given, so it wins over the stored port
    QString saveFolder;     // --save-folder: save there whatever the settings say; empty: not given
    QString settingsFile;   // --settings: read this file instead of looking for one; empty: not given
};

/// Reads the options after the program name ("--headless" among them). Returns false and sets
/// error for an option it does not know, a bad port or an option without its value.
bool ParseHeadlessOptions(const QStringList &args, HeadlessOptions &options, QString &error);

/// The text that --help prints.
QString HeadlessUsage();

/// Appends text as UTF-8; with jsonEscape, quotes, backslashes and control characters are escaped
/// for a JSON string. Unpaired surrogates become U+FFFD.
void AppendUtf8(std::string &out, const QString &text, bool jsonEscape);

/// One message as a JSON object on one line, with the line break.
void AppendJsonRecord(std::string &out, const TIdSysLogMessage &message);

/// One message's display line, with the prefixes asked for, and the line break.
void AppendDisplayRecord(std::string &out, const TIdSysLogMessage &message, bool withTimestamp = true,
                         bool withHostname = true);

/**
 * The headless receiver's output: each message as its display line or, with json, as its JSON
 * record, written whole to a file descriptor (standard output). Records are collected in the order
 * put() sees them and written together by flush(), which the listener calls once per receive call,
 * so a batch costs one write and nothing waits for a later datagram.
 */
class HeadlessOutput final : public MessageOutput
{
public:
    /// Collected records are written at once beyond this size, flush() or not.
    static constexpr std::size_t PendingLimit = 64 * 1024;

    HeadlessOutput(int fd, bool json)
        : m_fd(fd)
        , m_json(json)
    {
    }
    /// Writes what is still collected.
    ~HeadlessOutput() override;
    HeadlessOutput(const HeadlessOutput &) = delete;
    HeadlessOutput &operator=(const HeadlessOutput &) = delete;

    bool wantsLine(const SinkOptions &options) const override;
    void put(const TIdSysLogMessage &message, const QString &line, const SinkOptions &options) override;
    /// Any thread: writes every record put so far, in the order put, in one write when it can.
    void flush();
    /// Messages put so far.
    std::uint64_t handled() const { return m_handled.load(std::memory_order_relaxed); }

private:
    const int m_fd;
    const bool m_json;
    // Held while writing, and while taking what to write, so that writes keep the order of put().
    std::mutex m_writeMutex;
    std::string m_writing; // under m_writeMutex
    // Held briefly by put(), so that a thread blocked in write() never holds up the other listener.
    std::mutex m_pendingMutex;
    std::string m_pending; // under m_pendingMutex
    std::atomic<std::uint64_t> m_handled = 0;
};

/// The families and the receive buffer granted, for the start line: e.g.
/// "IPv4 and IPv6; receive buffer 425984 bytes" (as the kernel reports it, bookkeeping included).
QString DescribeBindings(const SocketHandleList &bindings);

/// Reads the settings the window keeps (never writing them), then listens until SIGINT or
/// SIGTERM, prints every message to standard output and saves it when the settings say so.
/// Returns the process exit code.
int RunHeadless(const QStringList &args);

} // namespace Norvale
