// Feeds arbitrary bytes to the structured-message reader and its JSON writer, and to the lossless
// UTF-8 decoder beneath them. The checks here are written apart from the code under test.
#include "syslog/Rfc5424.h"
#include "syslog/Utf8Text.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Aborting instead of returning makes the fuzzer keep the input that broke the named invariant.
void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

/// Well-formed UTF-8, decoded code point by code point.
bool wellFormed(std::string_view s)
{
    // Walks s one code point at a time: the lead byte sets the sequence length n and the top bits
    // of cp, and each continuation byte adds six more bits.
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            n = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            n = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            n = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of s is not well-formed.
        if (s.size() - i < n)
            return false;
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // least[n] is the smallest code point that needs n bytes, so an overlong encoding fails;
        // for example C0 80 decodes to 0 with n = 2, below 0x80. Surrogates and anything past
        // U+10FFFF fail too.
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

/// An object whose strings all close, whose brackets pair up outside them, with nothing after it
/// and no raw control character inside a string.
bool balancedJsonObject(std::string_view s)
{
    if (s.empty() || s.front() != '{')
        return false;
    // A stack of the brackets still open; each closer must match its top.
    std::string open;
    bool inString = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (inString) {
            // JSON allows no raw control character below 0x20 inside a string.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            // A backslash skips the character it escapes, so \" does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            open.push_back(c);
        } else if (c == '}' || c == ']') {
            if (open.empty() || open.back() != (c == '}' ? '{' : '['))
                return false;
            open.pop_back();
            // Once the outer object closes, any further byte, such as a second object, fails the
            // check.
            if (open.empty() && i + 1 != s.size())
                return false;
        }
    }
    return !inString && open.empty();
}

// An absent field passes; a present one needs 1..most characters, all printable ASCII 33..126, and
// must not be a lone "-", the format's nil value.
bool printable(const std::optional<std::string> &field, std::size_t most)
{
    if (!field)
        return true;
    if (field->empty() || field->size() > most || *field == "-")
        return false;
    for (char c : *field) {
        // Where char is signed, bytes above 127 are negative and fail the c < 33 test as well.
        if (c < 33 || c > 126)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);

    // The decoder runs on every input before any parsing, so it meets malformed bytes directly.
    const std::string decoded = Norvale::DecodeUtf8Lossless(bytes);
    check(wellFormed(decoded), "the decoded text is well-formed UTF-8");
    check(Norvale::IsValidUtf8(bytes) == wellFormed(bytes), "the validity test agrees");
    // Only malformed input may be altered by decoding.
    check(!wellFormed(bytes) || decoded == bytes, "well-formed text passes unchanged");
    check(Norvale::DecodeUtf8Lossless(decoded) == decoded, "decoding twice changes nothing more");
    std::string viaDecoded;
    // Escaping the decoded text and escaping the raw bytes losslessly must give the same JSON
    // string.
    Norvale::AppendJsonString(viaDecoded, decoded);
    std::string direct;
    Norvale::AppendJsonStringLossless(direct, bytes);
    check(direct == viaDecoded, "the lossless JSON string is the escaped decoded text");

    // Input that does not parse ends the run here, after the decoder checks above have already run
    // on it.
    const auto message = Norvale::ParseRfc5424(bytes);
    if (!message)
        return 0;
    // PRI is facility times 8 plus severity, so facility 23 and severity 7 give the largest, 191.
    check(message->pri >= 0 && message->pri <= 191, "PRI is 0..191");
    check(printable(message->timestamp, 32), "the timestamp is printable");
    check(printable(message->hostname, 255), "the hostname has 1..255 printable characters");
    check(printable(message->appName, 48), "the app name has 1..48 printable characters");
    check(printable(message->procId, 128), "the process id has 1..128 printable characters");
    check(printable(message->msgId, 32), "the message id has 1..32 printable characters");
    // Compares each SD element with every one before it, quadratic in their count.
    for (std::size_t i = 0; i < message->structuredData.size(); ++i) {
        for (std::size_t k = 0; k < i; ++k)
            check(message->structuredData[k].id != message->structuredData[i].id, "no SD-ID twice");
    }
    if (message->msg)
        check(message->msg->size() < size, "the message is part of the input");

    std::string json;
    // Whatever bytes the fields held, the JSON must be valid UTF-8 and exactly one balanced
    // object.
    Norvale::AppendRfc5424Json(json, *message);
    check(wellFormed(json), "the JSON is well-formed UTF-8");
    check(balancedJsonObject(json), "the JSON is one balanced object");
    return 0;
}
