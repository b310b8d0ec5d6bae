#pragma once

#include <QString>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class TIdSysLogMessage;

namespace Norvale {

class RuleSet;

/// The options that shape what becomes of each message, taken together as they are when the
/// message is handled.
struct SinkOptions
{
    bool display = false; // show the line in the window's pane
    int cap = 0; // lines the pane keeps before a new one is added
    bool save = false; // append the raw text to syslog.txt
    QString saveFolder;
    bool timestamp = false; // date and time before the line's text
    bool hostname = false; // hostname before the line's text
    bool modern = false; // the window reads modern senders: see ModernMessage
    std::shared_ptr<const RuleSet> rules; // matched against every message; null: none
    bool perHostFiles = false; // every message to its host's file too, rules or not
};

/**
 * Where a front end shows the messages. The sink calls put() for one message at a time, in the
 * order it also queues them for the log file, so every output sees the file's order.
 */
class MessageOutput
{
public:
    virtual ~MessageOutput() = default;

    /// Whether put() needs the display line of a message handled with these options; the line is
    /// built only when some output asks for it.
    virtual bool wantsLine(const SinkOptions &options) const = 0;

    /**
     * Called on a listener thread under the sink's handling lock: keep it short and never wait on
     * the user-interface thread. line is the display line when wantsLine() asked for it, else
     * empty. message is valid only during the call.
     */
    virtual void put(const TIdSysLogMessage &message, const QString &line, const SinkOptions &options) = 0;

    /// put() with the host that the line shows (in modern mode not always the record's), which the
    /// sink has worked out already, for an output that needs it too. By default put().
    virtual void putShown(const TIdSysLogMessage &message, const QString &line, const QString &host,
                          const SinkOptions &options)
    {
        (void)host;
        put(message, line, options);
    }

    /**
     * An output that writes each message as bytes says so here; a listener's batch (see
     * MessageSink::Batch) then calls format() for each message on the listener thread, without
     * the handling lock, and putFormatted() once for the whole batch under it, in place of put().
     */
    virtual bool formatsBytes() const { return false; }
    /// Appends what put() would write for message to into.
    virtual void format(std::string &into, const TIdSysLogMessage &message, const SinkOptions &options)
    {
        (void)into;
        (void)message;
        (void)options;
    }
    /// Under the sink's handling lock: the bytes of count messages that format() wrote, in order.
    /// The output may take the buffer itself; the batch clears it afterwards in any case.
    virtual void putFormatted(std::string &bytes, std::size_t count)
    {
        (void)bytes;
        (void)count;
    }
};

} // namespace Norvale
