#include "syslog/Utf8Text.h"

#include "core/PlainRuns.h"

#include <cstdint>
#include <cstring>

namespace Norvale {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

/// The length of the well-formed sequence that starts at p (2..4), or 0 when it is ill-formed, and
/// then bad is the length of its maximal subpart (1..3). *p is at least 0x80.
inline std::size_t multiByteSequence(const unsigned char *p, const unsigned char *end, std::size_t &bad)
{
    const unsigned char lead = *p;
    // The second byte's range depends on the lead byte; that is where overlongs, surrogates and
    // code points above U+10FFFF are cut off. The later bytes are plain continuation bytes.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    std::size_t length;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        bad = 1; // a continuation byte, C0, C1 or F5..FF: never part of a well-formed sequence
        return 0;
    }
    const std::size_t available = static_cast<std::size_t>(end - p);
    if (available < 2 || p[1] < low || p[1] > high) {
        bad = 1;
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (i >= available || (p[i] & 0xC0) != 0x80) {
            bad = i;
            return 0;
        }
    }
    return length;
}

/// Calls run(first, last) for each stretch of well-formed bytes and bad() for each maximal subpart
/// in between, in order. Stretches may be empty.
template <class Run, class Bad>
inline void walkUtf8(std::string_view bytes, Run &&run, Bad &&bad)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *const end = p + bytes.size();
    const auto *runStart = p;
    while (p < end) {
        // ASCII eight bytes at a time: log text is mostly ASCII.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if (word & 0x8080808080808080ULL)
                break;
            p += 8;
        }
        while (p < end && *p < 0x80)
            ++p;
        if (p == end)
            break;
        std::size_t badLength = 0;
        const std::size_t length = multiByteSequence(p, end, badLength);
        if (length != 0) {
            p += length;
            continue;
        }
        run(runStart, p);
        bad();
        p += badLength;
        runStart = p;
    }
    run(runStart, end);
}

void appendEscaped(std::string &out, const unsigned char *p, const unsigned char *end)
{
    for (;;) {
        const unsigned char *plain = p;
        p += PlainRuns::JsonPlainBytes(p, static_cast<std::size_t>(end - p));
        out.append(reinterpret_cast<const char *>(plain), static_cast<std::size_t>(p - plain));
        if (p == end)
            return;
        const unsigned char c = *p++;
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(escape, sizeof escape);
        }
        }
    }
}

} // namespace

void AppendUtf8Lossless(std::string &out, std::string_view bytes)
{
    walkUtf8(
        bytes,
        [&out](const unsigned char *first, const unsigned char *last) {
            out.append(reinterpret_cast<const char *>(first), static_cast<std::size_t>(last - first));
        },
        [&out] { out.append(kReplacement); });
}

std::string DecodeUtf8Lossless(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    AppendUtf8Lossless(out, bytes);
    return out;
}

bool IsValidUtf8(std::string_view bytes)
{
    bool valid = true;
    walkUtf8(
        bytes, [](const unsigned char *, const unsigned char *) {}, [&valid] { valid = false; });
    return valid;
}

void AppendJsonString(std::string &out, std::string_view utf8)
{
    const auto *p = reinterpret_cast<const unsigned char *>(utf8.data());
    out.push_back('"');
    appendEscaped(out, p, p + utf8.size());
    out.push_back('"');
}

void AppendJsonStringLossless(std::string &out, std::string_view bytes)
{
    out.push_back('"');
    walkUtf8(
        bytes, [&out](const unsigned char *first, const unsigned char *last) { appendEscaped(out, first, last); },
        [&out] { out.append(kReplacement); });
    out.push_back('"');
}

} // namespace Norvale
