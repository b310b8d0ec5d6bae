/*
 * Splits one syslog byte stream into messages, deciding from its first byte between octet-counted
 * frames and lines. feed hands each chunk to readCounted or readLine in a loop; each returns how
 * many bytes it used, and all of them share the state machine in m_state, the pending length in
 * m_length and the partial message in m_buffer. Any fault goes through fail, which sets Done,
 * records the text and frees the buffer, so later feeds read nothing. finish ends the stream: it
 * hands over a last unterminated line, or fails if a frame was cut short.
 */
#include "syslog/SyslogFraming.h"

#include <algorithm>
#include <limits>

namespace Norvale {

namespace {

inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A limit this large would let a length overflow while its digits are read.
constexpr std::size_t kLargestLimit = std::numeric_limits<std::size_t>::max() / 16;

} // namespace

SyslogFrameReader::SyslogFrameReader(std::size_t maxMessage)
    : m_maxMessage(std::clamp<std::size_t>(maxMessage, 1, kLargestLimit))
{ }

bool SyslogFrameReader::feed(const char *data, std::size_t n, const MessageHandler &onMessage)
{
    if (m_state == State::Done) {
        // Keeps the first error when one is already recorded; only a clean finish followed by more
        // data gets this message.
        if (!failed())
            fail("data after the end of the stream");
        return false;
    }
    // data[0] is read below, so an empty chunk must not decide the framing.
    if (n == 0)
        return true;
    // The first byte is only looked at here; the loop then reads it again as the first length
    // digit or as part of the first line.
    if (m_state == State::Start) {
        if (isDigit(data[0])) {
            m_framing = Framing::OctetCounting;
            m_state = State::FrameStart;
        } else if (data[0] == '<') {
            m_framing = Framing::Lines;
            m_state = State::Line;
        } else {
            fail("stream starts with neither a length nor \"<\"");
            return false;
        }
    }
    std::size_t used = 0;
    // Each reader uses at least one byte per call (a body's length is never zero), so this loop
    // always ends.
    while (used < n && m_state != State::Done) {
        used += m_framing == Framing::Lines ? readLine(data + used, n - used, onMessage)
                                            : readCounted(data + used, n - used, onMessage);
    }
    return !failed();
}

bool SyslogFrameReader::feed(const char *data, std::size_t n, std::vector<std::string> &out)
{
    return feed(data, n, [&out](std::string_view message) { out.emplace_back(message); });
}

std::size_t SyslogFrameReader::readCounted(const char *data, std::size_t n, const MessageHandler &onMessage)
{
    switch (m_state) {
    case State::FrameStart:
        // A length starting with "0" never succeeds: LengthZero fails on whatever byte comes next.
        if (data[0] == '0') {
            m_state = State::LengthZero;
        } else if (isDigit(data[0])) {
            m_length = std::size_t(data[0] - '0');
            m_state = State::Length;
            if (m_length > m_maxMessage)
                fail("frame longer than the limit of", m_maxMessage);
        } else {
            fail("frame length is not a number");
        }
        return 1;
    case State::LengthZero:
        if (isDigit(data[0]))
            fail("frame length has a leading zero");
        else if (data[0] == ' ')
            fail("frame length is zero");
        else
            fail("frame length is not a number");
        return 1;
    case State::Length: {
        std::size_t i = 0;
        for (; i < n && isDigit(data[i]); ++i) {
            m_length = m_length * 10 + std::size_t(data[i] - '0');
            // Refused as soon as the digits say too much, before any of the message comes.
            if (m_length > m_maxMessage) {
                fail("frame longer than the limit of", m_maxMessage);
                return i + 1;
            }
        }
        // The digits reached the chunk's end; m_length carries them into the next feed.
        if (i == n)
            return i;
        if (data[i] != ' ') {
            fail("no space after the frame length");
            return i + 1;
        }
        m_state = State::Body;
        return i + 1;
    }
    case State::Body: {
        const std::size_t take = std::min(n, m_length);
        // Zero-copy path, taken only when the whole body is in this chunk and nothing is held yet.
        if (m_buffer.empty() && take == m_length) {
            onMessage(std::string_view(data, take)); // whole in this chunk: no copy
        } else {
            // The buffer size plus the bytes still due is the whole message, e.g. 30 of 100 bytes
            // held: cap 30, then the remaining 70 reserve exactly 100.
            hold(data, take, m_buffer.size() + m_length);
            m_length -= take;
            if (m_length != 0)
                return take;
            onMessage(std::string_view(m_buffer.data(), m_buffer.size()));
            m_buffer.clear();
        }
        m_length = 0;
        m_state = State::FrameStart;
        return take;
    }
    default:
        return n;
    }
}

std::size_t SyslogFrameReader::readLine(const char *data, std::size_t n, const MessageHandler &onMessage)
{
    const char *const end = std::find_if(data, data + n, [](char c) { return c == '\n' || c == '\0'; });
    const std::size_t part = static_cast<std::size_t>(end - data);
    const std::size_t lineLength = m_buffer.size() + part;
    if (end == data + n) {
        // No terminator yet. A line one byte over the limit may still end in CR LF.
        const char last = part > 0 ? data[part - 1] : (m_buffer.empty() ? '\0' : m_buffer.back());
        // With a limit of 10, an 11-byte tail is kept only if it ends in CR, because that CR is
        // dropped when the line ends.
        if (lineLength > m_maxMessage + 1 || (lineLength == m_maxMessage + 1 && last != '\r')) {
            fail("line longer than the limit of", m_maxMessage);
            return n;
        }
        hold(data, part, m_maxMessage + 1);
        return n;
    }

    if (lineLength > m_maxMessage + 1) {
        fail("line longer than the limit of", m_maxMessage);
        return part + 1;
    }
    std::string_view line(data, part); // whole in this chunk: no copy
    if (!m_buffer.empty()) {
        hold(data, part, m_maxMessage + 1);
        line = std::string_view(m_buffer.data(), m_buffer.size());
    }
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.size() > m_maxMessage) {
        fail("line longer than the limit of", m_maxMessage);
        return part + 1;
    }
    // Empty lines, including a bare CR, produce no message.
    if (!line.empty())
        onMessage(line);
    m_buffer.clear();
    // The extra byte is the LF or NUL that ended the line.
    return part + 1;
}

void SyslogFrameReader::hold(const char *data, std::size_t n, std::size_t mostNeeded)
{
    const std::size_t needed = m_buffer.size() + n;
    if (needed > m_buffer.capacity()) {
        // Grow by doubling, but never past what this message can need, so the limit bounds memory.
        m_buffer.reserve(std::min(mostNeeded, std::max(needed, m_buffer.capacity() * 2)));
    }
    m_buffer.insert(m_buffer.end(), data, data + n);
}

bool SyslogFrameReader::finish(const MessageHandler &onMessage)
{
    if (m_state == State::Done)
        return !failed();
    if (m_state == State::Line && !m_buffer.empty()) {
        std::string_view line(m_buffer.data(), m_buffer.size());
        if (line.back() == '\r')
            line.remove_suffix(1);
        if (!line.empty())
            onMessage(line);
    } else if (m_state == State::LengthZero || m_state == State::Length || m_state == State::Body) {
        fail("stream ended inside a frame");
        return false;
    }
    m_state = State::Done;
    // Swapping with an empty vector releases the capacity, which clear would keep.
    std::vector<char>().swap(m_buffer);
    return true;
}

bool SyslogFrameReader::finish(std::vector<std::string> &out)
{
    return finish([&out](std::string_view message) { out.emplace_back(message); });
}

void SyslogFrameReader::fail(std::string_view what)
{
    // failed() tests m_error for emptiness, so each caller passes a non-empty text.
    m_error.assign(what);
    m_state = State::Done;
    std::vector<char>().swap(m_buffer);
}

void SyslogFrameReader::fail(std::string_view what, std::size_t number)
{
    fail(what);
    // With a limit of 65536 this gives "frame longer than the limit of 65536 bytes".
    m_error.append(" ").append(std::to_string(number)).append(" bytes");
}

} // namespace Norvale
