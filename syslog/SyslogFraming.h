#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Norvale {

/**
 * Splits the byte stream of one syslog connection into messages. The first byte chooses the
 * framing for the whole connection: a digit means octet counting («MSG-LEN SP MSG», the length a
 * decimal without a leading zero), "<" means one message per line (ended by LF or NUL, one CR at
 * its end dropped, empty messages skipped); any other first byte is an error.
 *
 * A message longer than the limit, a malformed length or a missing space puts the reader in an
 * error state that stays; error() then says what was wrong. The reader holds at most one
 * incomplete message, so its memory stays within the limit (plus a byte for a line's CR) however
 * many messages pass through it.
 */
class SyslogFrameReader
{
public:
    static constexpr std::size_t DefaultMaxMessage = 65536;

    enum class Framing { Undecided, OctetCounting, Lines };

    /// Called with each complete message; the view is valid only during the call, which must not
    /// feed this reader.
    using MessageHandler = std::function<void(std::string_view)>;

    explicit SyslogFrameReader(std::size_t maxMessage = DefaultMaxMessage);

    /// Reads the next n bytes of the stream, handing over each message they complete. Returns
    /// false when the stream is in error (messages completed before the fault are still handed
    /// over); once in error, later calls read nothing.
    bool feed(const char *data, std::size_t n, const MessageHandler &onMessage);
    /// The same, appending the messages to out.
    bool feed(const char *data, std::size_t n, std::vector<std::string> &out);

    /// The end of the stream: a last line without its LF is handed over; a frame cut short is an
    /// error. Returns false when the stream ended in error. Feeding after this is an error; a second
    /// finish changes nothing.
    bool finish(const MessageHandler &onMessage);
    bool finish(std::vector<std::string> &out);

    bool failed() const { return !m_error.empty(); }
    /// What was wrong, in a few words; empty while all is well.
    const std::string &error() const { return m_error; }
    Framing framing() const { return m_framing; }
    std::size_t maxMessage() const { return m_maxMessage; }
    /// The bytes held for an incomplete message, allocated or not.
    std::size_t heldCapacity() const { return m_buffer.capacity(); }

private:
    enum class State {
        Start, // before the first byte
        FrameStart, // octet counting: before a length
        LengthZero, // octet counting: after a length's first digit, a "0"
        Length, // octet counting: inside a length
        Body, // octet counting: inside a message
        Line, // lines: inside a message
        Done, // after the end of the stream, or in error
    };

    std::size_t readCounted(const char *data, std::size_t n, const MessageHandler &onMessage);
    std::size_t readLine(const char *data, std::size_t n, const MessageHandler &onMessage);
    void hold(const char *data, std::size_t n, std::size_t mostNeeded);
    void fail(std::string_view what);
    void fail(std::string_view what, std::size_t number);

    const std::size_t m_maxMessage;
    Framing m_framing = Framing::Undecided;
    State m_state = State::Start;
    std::size_t m_length = 0; // the length read so far, then the bytes of the body still to come
    std::vector<char> m_buffer;
    std::string m_error;
};

} // namespace Norvale
