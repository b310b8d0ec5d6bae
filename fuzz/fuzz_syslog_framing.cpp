// Feeds one connection's bytes to the frame reader in different pieces: how the stream is cut
// must never change the messages, the error or the end, and nothing held may pass the limit.
#include "syslog/SyslogFraming.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

struct Outcome
{
    std::vector<std::string> messages;
    std::string error;
    bool feedOk = true;
    bool finishOk = true;
    Norvale::SyslogFrameReader::Framing framing{};
};

/// Feeds the stream in pieces of chunk bytes, except that the first piece has first bytes.
Outcome run(const char *data, std::size_t size, std::size_t limit, std::size_t first, std::size_t chunk)
{
    Norvale::SyslogFrameReader reader(limit);
    Outcome o;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t n = std::min(size - at, at == 0 ? std::max<std::size_t>(first, 1) : chunk);
        o.feedOk = reader.feed(data + at, n, o.messages) && o.feedOk;
        check(reader.heldCapacity() <= limit + 1, "held memory stays within the limit");
        at += n;
    }
    o.finishOk = reader.finish(o.messages);
    o.error = reader.error();
    o.framing = reader.framing();
    check(o.finishOk == o.error.empty(), "the end reports the error state");
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    if (size < 2)
        return 0;
    // The first byte picks the limit (small ones reach it often), the second how to cut the stream.
    const std::size_t limit = (bytes[0] & 0x80) ? Norvale::SyslogFrameReader::DefaultMaxMessage : 1 + bytes[0] % 64;
    const std::size_t cut = bytes[1];
    const char *data = reinterpret_cast<const char *>(bytes + 2);
    size -= 2;

    const Outcome whole = run(data, size, limit, size, size);
    const Outcome split = run(data, size, limit, size == 0 ? 0 : cut * 257 % size, size);
    const Outcome pieces = run(data, size, limit, 1 + cut % 5, 1 + cut % 11);
    for (const Outcome *other : {&split, &pieces}) {
        check(other->messages == whole.messages, "the same messages however the stream is cut");
        check(other->error == whole.error, "the same error however the stream is cut");
        check(other->feedOk == whole.feedOk, "the error comes as early however the stream is cut");
        check(other->finishOk == whole.finishOk, "the same end however the stream is cut");
    }

    for (const std::string &m : whole.messages) {
        check(!m.empty() && m.size() <= limit, "a message has 1..limit bytes");
        if (whole.framing == Norvale::SyslogFrameReader::Framing::Lines) {
            check(m.find('\n') == std::string::npos && m.find('\0') == std::string::npos, "a line holds no terminator");
        }
    }
    return 0;
}
