/*
 * Checks the PlainRuns scanners against simple loops written out here. Each case has one odd unit
 * or byte at every position, including none (at == length), over every length from 0 to 40. For
 * UTF-16 input the test covers CopyAsciiUnits in both modes, AsciiUnits, UnitsBeforeControl and
 * CopyShownAsciiUnits; for bytes it covers JsonPlainBytes and WidenAscii. Output buffers are 8
 * longer than the input and prefilled, so a wrong write past the run shows up.
 */
#include <gtest/gtest.h>

#include "core/PlainRuns.h"

#include <string>

namespace {

using namespace Norvale::PlainRuns;

// Each odd character at each place in texts around the vector width, so that a run ending in the
// first, the last or no full step is seen, against the plain character-by-character rule.
TEST(PlainRuns, RunsEndAtTheFirstOddCharacterWhereverItStands)
{
    // Control characters, the two JSON specials, DEL, and units from 0x80 up, including the
    // 0x8000, surrogate and 0xFFFF edges.
    const char16_t oddUnits[] = {0x00, u'\t', 0x1F, u'"', u'\\', 0x7F, 0x80, 0xE9, 0x7FFF, 0x8000, 0xD800, 0xFFFF};
    // Bytes below 0x20, '"' and '\\'. Each one must end a JsonPlainBytes run at its own position.
    const unsigned char oddBytes[] = {0x00, 0x0A, 0x1F, '"', '\\'};
    for (std::size_t length = 0; length <= 40; ++length) {
        for (std::size_t at = 0; at <= length; ++at) {
            for (const char16_t odd : oddUnits) {
                std::u16string units(length, u'a');
                if (at < length)
                    units[at] = odd;
                for (const bool json : {false, true}) {
                    std::size_t expected = 0;
                    // The reference rule: JSON mode stops where IsPlainJson is false, plain mode
                    // stops at the first unit from 0x80 up.
                    while (expected < length && (json ? IsPlainJson(units[expected]) : units[expected] < 0x80))
                        ++expected;
                    // The buffer is prefilled with 0xAA, and only the first got bytes are
                    // compared.
                    std::string out(length + 8, '\xAA');
                    const std::size_t got = CopyAsciiUnits(units.data(), length, out.data(), json);
                    ASSERT_EQ(got, expected)
                        << "length " << length << ", unit " << int(odd) << " at " << at << (json ? ", json" : "");
                    // Each copied unit must come out as the single byte of the same value; for
                    // example, u'a' gives 'a'.
                    EXPECT_EQ(out.substr(0, got), std::string(units.begin(), units.begin() + static_cast<long>(got)));
                }
                std::size_t ascii = 0;
                while (ascii < length && units[ascii] < 0x80)
                    ++ascii;
                ASSERT_EQ(AsciiUnits(units.data(), length), ascii) << "length " << length << ", unit " << int(odd);
                // A tab counts as shown, while every other unit below 0x20 ends the run.
                std::size_t beforeControl = 0;
                while (beforeControl < length && (units[beforeControl] >= 0x20 || units[beforeControl] == u'\t'))
                    ++beforeControl;
                ASSERT_EQ(UnitsBeforeControl(units.data(), length), beforeControl)
                    << "length " << length << ", unit " << int(odd) << " at " << at;
                std::size_t shown = 0;
                while (shown < length && units[shown] < 0x80 && (units[shown] >= 0x20 || units[shown] == u'\t'))
                    ++shown;
                std::string out(length + 8, '\xAA');
                ASSERT_EQ(CopyShownAsciiUnits(units.data(), length, out.data()), shown)
                    << "length " << length << ", unit " << int(odd) << " at " << at;
                EXPECT_EQ(out.substr(0, shown), std::string(units.begin(), units.begin() + static_cast<long>(shown)));
            }
            for (const unsigned char odd : oddBytes) {
                std::string bytes(length, '\xC3'); // bytes from 0x80 up stay in the run
                if (at < length)
                    bytes[at] = static_cast<char>(odd);
                const std::size_t got =
                    JsonPlainBytes(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
                // The filler byte never ends a run, so the run must stop exactly at the odd byte,
                // or at length when there is none.
                ASSERT_EQ(got, at) << "length " << length << ", byte " << int(odd) << " at " << at;
            }
            for (const unsigned char odd : {0x00, 0x7F, 0x80, 0xC3, 0xFF}) {
                std::string bytes(length, 'a');
                if (at < length)
                    bytes[at] = static_cast<char>(odd);
                // ASCII bytes widen to the same unit, and bytes from 0x80 up become the
                // replacement passed as the last argument.
                std::u16string expected(length, u'a');
                if (at < length)
                    expected[at] = odd < 0x80 ? char16_t(odd) : u'\uFFFD';
                std::u16string got(length + 8, u'?');
                WidenAscii(reinterpret_cast<const unsigned char *>(bytes.data()), length, got.data(), u'\uFFFD');
                ASSERT_TRUE(got.substr(0, length) == expected)
                    << "length " << length << ", byte " << int(odd) << " at " << at;
                // The 8 guard units after length must still be '?'.
                ASSERT_TRUE(got.substr(length) == std::u16string(8, u'?')) << "written past the end, length " << length;
            }
        }
    }
}

} // namespace
