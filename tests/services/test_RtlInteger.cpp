/*
 * Pins down which texts ReadRtlInteger turns into a 32-bit signed value and which it refuses, then
 * runs it beside ReadIntegerText over one shared table. Each parameterised row pairs a text with
 * the expected optional result, where std::nullopt means the text must be refused. Three suites
 * cover decimal, hexadecimal and non-integer input. The last test reads every text with both
 * readers, so any drift between them shows as a failing row named by its text.
 */
#include "services/RtlInteger.h"

#include "platform/IntegerText.h"

#include <QString>

#include <gtest/gtest.h>

#include <optional>

using namespace Qt::StringLiterals;

namespace {

// One case: the input text and what ReadRtlInteger must return for it, with no value meaning the
// text is refused.
struct IntegerRow
{
    QString text;
    std::optional<qint32> value;
};

// Found by gtest through argument-dependent lookup to name a failing parameter; the quotes make
// leading blanks visible.
void PrintTo(const IntegerRow &row, std::ostream *out)
{
    *out << '"' << row.text.toStdString() << '"';
}

class RtlIntegerTest : public testing::TestWithParam<IntegerRow>
{ };

TEST_P(RtlIntegerTest, ReadsAsTheRunTimeLibraryDoes)
{
    // Comparing optionals makes a value where none is expected fail just as a wrong value does.
    EXPECT_EQ(Norvale::ReadRtlInteger(GetParam().text), GetParam().value);
}

// Leading spaces and one sign are taken and leading zeros are ignored, and the range is exactly
// that of qint32: 2147483647 reads, 2147483648 does not. The minimum is written as -2147483647 - 1
// because the literal 2147483648 does not fit an int before it is negated.
INSTANTIATE_TEST_SUITE_P(Decimal, RtlIntegerTest,
                         testing::Values(IntegerRow{u"25"_s, 25}, IntegerRow{u"0"_s, 0}, IntegerRow{u"007"_s, 7},
                                         IntegerRow{u"   24"_s, 24}, IntegerRow{u"+5"_s, 5}, IntegerRow{u"-5"_s, -5},
                                         IntegerRow{u"  -12"_s, -12}, IntegerRow{u"2147483647"_s, 2147483647},
                                         IntegerRow{u"-2147483648"_s, qint32(-2147483647 - 1)},
                                         IntegerRow{u"2147483648"_s, std::nullopt},
                                         IntegerRow{u"-2147483649"_s, std::nullopt},
                                         IntegerRow{u"99999999999999999999"_s, std::nullopt}));

// Hexadecimal is marked by $, x, X, 0x or 0X, with digits in either case, read as 32 bits and
// taken as qint32: $FFFFFFFF gives -1 and $80000000 the minimum, while $100000000 has a ninth
// significant digit and is refused. Leading zeros do not count, as $000000001 shows. A marker
// without digits, a non-hex digit or a doubled marker is refused.
INSTANTIATE_TEST_SUITE_P(Hexadecimal, RtlIntegerTest,
                         testing::Values(IntegerRow{u"$1F"_s, 31}, IntegerRow{u"x1f"_s, 31}, IntegerRow{u"X10"_s, 16},
                                         IntegerRow{u"0x10"_s, 16}, IntegerRow{u"0XaB"_s, 171},
                                         IntegerRow{u" -$10"_s, -16}, IntegerRow{u"+0x7FFFFFFF"_s, 2147483647},
                                         IntegerRow{u"$FFFFFFFF"_s, -1},
                                         IntegerRow{u"$80000000"_s, qint32(-2147483647 - 1)},
                                         IntegerRow{u"$000000001"_s, 1}, IntegerRow{u"$100000000"_s, std::nullopt},
                                         IntegerRow{u"$"_s, std::nullopt}, IntegerRow{u"0x"_s, std::nullopt},
                                         IntegerRow{u"x"_s, std::nullopt}, IntegerRow{u"$G"_s, std::nullopt},
                                         IntegerRow{u"$$1"_s, std::nullopt}));

// Empty and all-blank texts, a lone or doubled sign, a blank after the sign, any trailing text, a
// decimal point, an exponent and non-ASCII digits are all refused. A leading tab is refused too,
// since only spaces count as leading blanks here.
INSTANTIATE_TEST_SUITE_P(NotIntegers, RtlIntegerTest,
                         testing::Values(IntegerRow{u""_s, std::nullopt}, IntegerRow{u"   "_s, std::nullopt},
                                         IntegerRow{u"-"_s, std::nullopt}, IntegerRow{u"+-1"_s, std::nullopt},
                                         IntegerRow{u"--1"_s, std::nullopt}, IntegerRow{u"25 "_s, std::nullopt},
                                         IntegerRow{u"25 beta"_s, std::nullopt}, IntegerRow{u"2.5"_s, std::nullopt},
                                         IntegerRow{u"\t25"_s, std::nullopt}, IntegerRow{u"- 1"_s, std::nullopt},
                                         IntegerRow{u"1e3"_s, std::nullopt},
                                         IntegerRow{u"\u0662\u0665"_s, std::nullopt}));

// The settings' reader (ReadIntegerText) and this one over the same texts. They agree except
// that the settings take a tab as a leading blank and do not take a bare "x" for hexadecimal.
struct BothReadersRow
{
    QString text;
    // What ReadRtlInteger must give for the text.
    std::optional<qint32> rtl;
    // What ReadIntegerText must give; it reports through a bool and an int, so the loop builds
    // this optional from the two.
    std::optional<int> settings;
};

TEST(IntegerReaders, DifferOnlyInTabsAndABareX)
{
    // A sign must come before the hexadecimal marker in both readers, so $-5 is refused while -x10
    // differs only because the settings refuse the bare x; ff without a marker is refused by both.
    const BothReadersRow rows[] = {
        // Where they differ.
        {u"\t25"_s, std::nullopt, 25},
        {u" \t-5"_s, std::nullopt, -5},
        {u"x1f"_s, 31, std::nullopt},
        {u"X10"_s, 16, std::nullopt},
        {u"-x10"_s, -16, std::nullopt},
        // Where they agree.
        {u"25"_s, 25, 25},
        {u"   24"_s, 24, 24},
        {u"+5"_s, 5, 5},
        {u"-0"_s, 0, 0},
        {u"007"_s, 7, 7},
        {u"2147483647"_s, 2147483647, 2147483647},
        {u"-2147483648"_s, qint32(-2147483647 - 1), -2147483647 - 1},
        {u"2147483648"_s, std::nullopt, std::nullopt},
        {u"-2147483649"_s, std::nullopt, std::nullopt},
        {u"0x10"_s, 16, 16},
        {u"0XaB"_s, 171, 171},
        {u"$202"_s, 514, 514},
        {u" -$10"_s, -16, -16},
        {u"$FFFFFFFF"_s, -1, -1},
        {u"-$80000000"_s, qint32(-2147483647 - 1), -2147483647 - 1},
        {u"$000000001"_s, 1, 1},
        {u"$100000000"_s, std::nullopt, std::nullopt},
        {u"$"_s, std::nullopt, std::nullopt},
        {u"0x"_s, std::nullopt, std::nullopt},
        {u"x"_s, std::nullopt, std::nullopt},
        {u"$-5"_s, std::nullopt, std::nullopt},
        {u""_s, std::nullopt, std::nullopt},
        {u"   "_s, std::nullopt, std::nullopt},
        {u"+-1"_s, std::nullopt, std::nullopt},
        {u"- 1"_s, std::nullopt, std::nullopt},
        {u"25 "_s, std::nullopt, std::nullopt},
        {u"2.5"_s, std::nullopt, std::nullopt},
        {u"1e3"_s, std::nullopt, std::nullopt},
        {u"ff"_s, std::nullopt, std::nullopt},
        {u"\u0662\u0665"_s, std::nullopt, std::nullopt},
    };
    // The rows are not test parameters, so a failure would not say which text caused it without
    // the trace.
    for (const BothReadersRow &row : rows) {
        // SCOPED_TRACE adds the text to every failure reported inside this iteration.
        SCOPED_TRACE(row.text.toStdString());
        EXPECT_EQ(Norvale::ReadRtlInteger(row.text), row.rtl);
        // Starts at 0 so the variable is defined even if the reader fails without writing it; it
        // is discarded when reads is false.
        int value = 0;
        const bool reads = Norvale::ReadIntegerText(row.text, value);
        // Turns the bool-and-out-parameter result into an optional so it compares the same way as
        // the RTL reader's.
        EXPECT_EQ(reads ? std::optional<int>(value) : std::nullopt, row.settings);
    }
}

} // namespace
