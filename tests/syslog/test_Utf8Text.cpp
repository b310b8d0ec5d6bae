/*
 * Tests the UTF-8 helpers: lossless decoding, which puts U+FFFD in place of each maximal
 * ill-formed subpart, the validity check, appending, and JSON string quoting with and without
 * lossless decoding. A table of named byte rows feeds parameterized tests. A separate reference
 * decoder, worked out from code-point ranges, is compared with DecodeUtf8Lossless on every string
 * of one to four bytes drawn from boundary bytes. The JSON rows check that only quote, backslash
 * and control bytes below 0x20 are escaped.
 */
#include "syslog/Utf8Text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace std::string_view_literals;
using Norvale::AppendJsonString;
using Norvale::AppendJsonStringLossless;
using Norvale::DecodeUtf8Lossless;
using Norvale::IsValidUtf8;

namespace {

#define RC "\xEF\xBF\xBD" // U+FFFD in UTF-8

struct DecodeRow
{
    const char *name;
    std::string_view bytes;
    std::string_view decoded;
};

// Lets gtest print a row by its name instead of its raw bytes.
void PrintTo(const DecodeRow &row, std::ostream *os)
{
    *os << row.name;
}

const DecodeRow DecodeRows[] = {
    // The worked example of the standard's substitution of maximal subparts.
    {"StandardExample", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"sv, "a" RC RC RC "b" RC "c" RC RC "d"sv},

    {"Empty", ""sv, ""sv},
    {"Nul", "a\0b\0"sv, "a\0b\0"sv},
    {"AllControlBytes", "\x01\x09\x0A\x0D\x1B\x7F"sv, "\x01\x09\x0A\x0D\x1B\x7F"sv},

    // Each boundary of the well-formed ranges passes unchanged.
    {"Last1Byte", "\x7F"sv, "\x7F"sv},
    {"First2Byte", "\xC2\x80"sv, "\xC2\x80"sv},
    {"Last2Byte", "\xDF\xBF"sv, "\xDF\xBF"sv},
    {"First3Byte", "\xE0\xA0\x80"sv, "\xE0\xA0\x80"sv},
    {"LastBeforeSurrogates", "\xED\x9F\xBF"sv, "\xED\x9F\xBF"sv},
    {"FirstAfterSurrogates", "\xEE\x80\x80"sv, "\xEE\x80\x80"sv},
    {"ReplacementCharacter", RC ""sv, RC ""sv},
    {"Last3Byte", "\xEF\xBF\xBF"sv, "\xEF\xBF\xBF"sv},
    {"First4Byte", "\xF0\x90\x80\x80"sv, "\xF0\x90\x80\x80"sv},
    {"FirstOfPlane4", "\xF1\x80\x80\x80"sv, "\xF1\x80\x80\x80"sv},
    {"LargestCodePoint", "\xF4\x8F\xBF\xBF"sv, "\xF4\x8F\xBF\xBF"sv},
    {"MixedText", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80!"sv, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80!"sv},

    // Bytes that never start a sequence: one replacement each.
    {"LoneContinuation", "\x80"sv, RC ""sv},
    {"LastContinuation", "\xBF"sv, RC ""sv},
    {"ContinuationRun", "\x80\x81\xBF"sv, RC RC RC ""sv},
    {"OverlongLeadC0", "\xC0\x80"sv, RC RC ""sv},
    {"OverlongLeadC1", "\xC1\xBF"sv, RC RC ""sv},
    {"LeadF5", "\xF5\x80\x80\x80"sv, RC RC RC RC ""sv},
    {"LeadFE", "\xFE"sv, RC ""sv},
    {"LeadFF", "\xFF"sv, RC ""sv},
    {"FiveByteForm", "\xF8\x88\x80\x80\x80"sv, RC RC RC RC RC ""sv},

    // A lead byte whose second byte is out of its range: the lead alone is the subpart.
    {"Overlong3Byte", "\xE0\x80\x80"sv, RC RC RC ""sv},
    {"Overlong3ByteLast", "\xE0\x9F\xBF"sv, RC RC RC ""sv},
    {"FirstSurrogate", "\xED\xA0\x80"sv, RC RC RC ""sv},
    {"LastSurrogate", "\xED\xBF\xBF"sv, RC RC RC ""sv},
    {"SurrogatePair", "\xED\xA0\xBD\xED\xB8\x80"sv, RC RC RC RC RC RC ""sv},
    {"Overlong4Byte", "\xF0\x80\x80\x80"sv, RC RC RC RC ""sv},
    {"Overlong4ByteLast", "\xF0\x8F\xBF\xBF"sv, RC RC RC RC ""sv},
    {"AboveLargestCodePoint", "\xF4\x90\x80\x80"sv, RC RC RC RC ""sv},
    {"LeadBeforeAscii",
     "\xC2"
     "a"sv,
     RC "a"sv},

    // Sequences cut short: one replacement for what was there.
    {"Truncated2AtEnd", "a\xC2"sv, "a" RC ""sv},
    {"Truncated3AtEnd", "a\xE1\x80"sv, "a" RC ""sv},
    {"Truncated3AfterSpecialSecond", "\xE0\xA0"sv, RC ""sv},
    {"Truncated4AtEnd", "\xF1\x80\x80"sv, RC ""sv},
    {"Truncated4OfLargest", "\xF4\x8F\xBF"sv, RC ""sv},
    {"TruncatedBeforeAscii",
     "\xF4\x8F\xBF"
     "x"sv,
     RC "x"sv},
    {"TruncatedBeforeNul", "\xE2\x82\0"sv, RC "\0"sv},
    {"TruncatedBeforeLead", "\xE1\x80\xE1\x80\x80"sv, RC "\xE1\x80\x80"sv},
    {"TruncatedBeforeBadLead", "\xF0\x90\xFF"sv, RC RC ""sv},
    {"LongAsciiThenBad", "0123456789abcdefghij\xFFz"sv, "0123456789abcdefghij" RC "z"sv},
};

class Utf8Decode : public ::testing::TestWithParam<DecodeRow>
{ };

TEST_P(Utf8Decode, ReplacesEachMaximalSubpart)
{
    const DecodeRow &row = GetParam();
    EXPECT_EQ(DecodeUtf8Lossless(row.bytes), row.decoded);
    // Input is valid exactly when decoding changed nothing.
    EXPECT_EQ(IsValidUtf8(row.bytes), row.bytes == row.decoded);
    // Whatever comes in, the decoded text must be valid.
    EXPECT_TRUE(IsValidUtf8(row.decoded));
}

TEST_P(Utf8Decode, AppendsAfterWhatIsThere)
{
    const DecodeRow &row = GetParam();
    // The invalid byte already in out must stay as it is: appending decodes only the new bytes.
    std::string out = "kept\xFF";
    Norvale::AppendUtf8Lossless(out, row.bytes);
    EXPECT_EQ(out, "kept\xFF" + std::string(row.decoded));
}

// Test names come from the row names, so those must be unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(Bytes, Utf8Decode, ::testing::ValuesIn(DecodeRows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Against a reference written another way: the maximal subpart at a position is the longest
// prefix there of some well-formed sequence, found by the range of code points its completions
// could reach.

namespace {

/// Whether some well-formed sequence starts with prefix (1..4 bytes).
bool isPrefixOfWellFormed(std::string_view prefix)
{
    // Works out which code points the prefix could still reach and asks whether any is a scalar
    // value. For example, the prefix ED A0 gives 0xD800 to 0xD83F, all surrogates, so it is
    // refused.
    const auto lead = static_cast<unsigned char>(prefix[0]);
    std::size_t length;
    std::uint32_t lowBits;
    if (lead < 0x80)
        return prefix.size() == 1;
    // The lead byte fixes the sequence length and the payload bits it carries; leads from 0xF8 up
    // start nothing.
    if (lead >= 0xC0 && lead < 0xE0) {
        length = 2;
        lowBits = lead & 0x1F;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        length = 3;
        lowBits = lead & 0x0F;
    } else if (lead >= 0xF0 && lead < 0xF8) {
        length = 4;
        lowBits = lead & 0x07;
    } else {
        return false;
    }
    if (prefix.size() > length)
        return false;
    std::uint32_t low = lowBits;
    // Every byte after the lead must be a continuation byte; its six low bits are added onto the
    // value.
    for (std::size_t i = 1; i < prefix.size(); ++i) {
        const auto c = static_cast<unsigned char>(prefix[i]);
        if ((c & 0xC0) != 0x80)
            return false;
        low = (low << 6) | (c & 0x3F);
    }
    // Missing bytes count as all zeros for the lowest reachable value and all ones for the
    // highest. For example, E0 80 reaches 0 to 0x3F, which is below 0x800, so it is an overlong
    // form.
    std::uint32_t high = low;
    for (std::size_t i = prefix.size(); i < length; ++i) {
        low = low << 6;
        high = (high << 6) | 0x3F;
    }
    // Smallest code point each length may encode; entries 0 and 1 are not used.
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    low = std::max(low, smallest[length]);
    high = std::min<std::uint32_t>(high, 0x10FFFF);
    if (low > high)
        return false;
    return !(low >= 0xD800 && high <= 0xDFFF); // nothing but surrogates
}

std::string referenceDecode(std::string_view bytes)
{
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        // The longest run of one to four bytes here that some well-formed sequence starts with.
        std::size_t longest = 0;
        for (std::size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n) {
            if (isPrefixOfWellFormed(bytes.substr(i, n)))
                longest = n;
        }
        const auto lead = static_cast<unsigned char>(bytes[i]);
        // Sequence length implied by the lead; every lead from 0xF0 up counts as 4, though leads
        // that start nothing never match.
        const std::size_t full = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // A complete well-formed sequence is copied; anything else becomes one replacement that
        // covers the subpart. For example, E1 80 C2 has a longest prefix of 2 against a full
        // length of 3, so one replacement is written and two bytes are skipped.
        if (longest == full) {
            out.append(bytes.substr(i, longest));
            i += longest;
        } else {
            out.append(RC);
            i += std::max<std::size_t>(longest, 1);
        }
    }
    return out;
}

} // namespace

// 23 bytes at lengths 1 to 4 give 23 + 529 + 12167 + 279841 = 292560 strings, all checked.
TEST(Utf8Reference, AgreesOnEveryShortStringOfBoundaryBytes)
{
    // Each byte at or next to a boundary of the well-formed ranges.
    const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                         0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
    const std::size_t n = sizeof interesting;
    std::string bytes;
    std::size_t mismatches = 0;
    for (std::size_t length = 1; length <= 4; ++length) {
        std::vector<std::size_t> digit(length, 0);
        for (;;) {
            bytes.clear();
            for (std::size_t d : digit)
                bytes.push_back(static_cast<char>(interesting[d]));
            // Only the first five differences are reported, to keep the output readable.
            if (DecodeUtf8Lossless(bytes) != referenceDecode(bytes) && ++mismatches <= 5)
                ADD_FAILURE() << "decoding differs for " << ::testing::PrintToString(bytes);
            // Odometer step: digit[0] turns fastest, and a digit that wraps to zero carries into
            // the next; when the carry runs off the end, every combination has been tried.
            std::size_t k = 0;
            while (k < length && ++digit[k] == n)
                digit[k++] = 0;
            if (k == length)
                break;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(Utf8Reference, ReferenceGivesTheStandardExample)
{
    // The reference must itself reproduce the worked example, or agreeing with it proves nothing.
    EXPECT_EQ(referenceDecode("\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"sv),
              "a" RC RC RC "b" RC "c" RC RC "d"sv);
}

TEST(Utf8Decode, FindsABadByteAtEveryPlaceInALongAsciiRun)
{
    // The ASCII fast path reads eight bytes at a time; a bad byte or a good sequence may sit at
    // any offset within or across those words.
    const std::string ascii = "The quick brown fox jumps over the lazy dog";
    // at runs up to the length itself, so the insertion is also tested at the very end.
    for (std::size_t at = 0; at <= ascii.size(); ++at) {
        SCOPED_TRACE(at);
        std::string bad = ascii;
        bad.insert(at, "\xFF");
        EXPECT_EQ(DecodeUtf8Lossless(bad), ascii.substr(0, at) + RC + ascii.substr(at));
        EXPECT_FALSE(IsValidUtf8(bad));

        std::string good = ascii;
        good.insert(at, "\xF0\x9F\x98\x80");
        EXPECT_EQ(DecodeUtf8Lossless(good), good);
        EXPECT_TRUE(IsValidUtf8(good));
    }
}

// ---------------------------------------------------------------------------------------------
// JSON strings.

struct JsonRow
{
    const char *name;
    std::string_view text;
    std::string_view json;
};

void PrintTo(const JsonRow &row, std::ostream *os)
{
    *os << row.name;
}

const JsonRow JsonRows[] = {
    {"Empty", ""sv, R"("")"sv},
    {"Plain", "host-1.example"sv, R"("host-1.example")"sv},
    {"Quote", "say \"hi\""sv, R"("say \"hi\"")"sv},
    {"Backslash", "C:\\dir\\"sv, R"("C:\\dir\\")"sv},
    {"ShortEscapes", "\n\r\t\b\f"sv, R"("\n\r\t\b\f")"sv},
    {"Nul", "a\0b"sv, R"("a\u0000b")"sv},
    {"OtherControls", "\x01\x0B\x1B\x1F"sv, R"("\u0001\u000b\u001b\u001f")"sv},
    {"NotEscaped", "/ ' < > & \x7F ]"sv, "\"/ ' < > & \x7F ]\""sv},
    {"MultiByteKept", "caf\xC3\xA9 \xE2\x80\xA8 \xF4\x8F\xBF\xBF"sv, "\"caf\xC3\xA9 \xE2\x80\xA8 \xF4\x8F\xBF\xBF\""sv},
    {"EscapesAroundMultiByte", "\"\xC3\xA9\n"sv, "\"\\\"\xC3\xA9\\n\""sv},
};

class JsonString : public ::testing::TestWithParam<JsonRow>
{ };

TEST_P(JsonString, EscapesOnlyWhatJsonNeeds)
{
    const JsonRow &row = GetParam();
    // The "[" prefix shows the quoted string is appended, not written over out.
    std::string out = "[";
    AppendJsonString(out, row.text);
    EXPECT_EQ(out, "[" + std::string(row.json));
}

INSTANTIATE_TEST_SUITE_P(Texts, JsonString, ::testing::ValuesIn(JsonRows),
                         [](const auto &info) { return std::string(info.param.name); });

// The lossless form must equal decoding first and then quoting, for every decode row, every JSON
// row and two mixed inputs.
TEST(JsonString, LosslessFormIsTheEscapedDecodedText)
{
    std::vector<std::string_view> inputs;
    for (const DecodeRow &row : DecodeRows)
        inputs.push_back(row.bytes);
    for (const JsonRow &row : JsonRows)
        inputs.push_back(row.text);
    // Mixes escapes, stray continuation bytes and a cut-short sequence in one input.
    inputs.push_back("\"\xFF\\\x80\n\xE2\x82"sv);
    inputs.push_back("\xC3\"\xC3\xA9\x01"sv);
    for (std::string_view bytes : inputs) {
        SCOPED_TRACE(::testing::PrintToString(std::string(bytes)));
        std::string expected = "x";
        AppendJsonString(expected, DecodeUtf8Lossless(bytes));
        std::string out = "x";
        AppendJsonStringLossless(out, bytes);
        EXPECT_EQ(out, expected);
    }
}

} // namespace
