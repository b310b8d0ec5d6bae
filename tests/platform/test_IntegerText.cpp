#include "platform/IntegerText.h"

#include <QString>

#include <gtest/gtest.h>

#include <climits>
#include <ostream>

namespace {

struct IntegerCase
{
    const char *text;
    bool reads;
    int value; // when it reads
};

void PrintTo(const IntegerCase &row, std::ostream *out)
{
    *out << '"' << row.text << '"';
}

class IntegerText : public ::testing::TestWithParam<IntegerCase>
{ };

TEST_P(IntegerText, ReadsTheNumberOrNothing)
{
    const IntegerCase &row = GetParam();
    int value = 4242;
    EXPECT_EQ(Norvale::ReadIntegerText(QString::fromLatin1(row.text), value), row.reads);
    // A text that does not read leaves the caller's value (its default) alone.
    EXPECT_EQ(value, row.reads ? row.value : 4242);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, IntegerText,
    ::testing::Values(
        // Decimal, with or without a sign.
        IntegerCase{"100", true, 100}, IntegerCase{"0", true, 0}, IntegerCase{"+5", true, 5},
        IntegerCase{"-0", true, 0}, IntegerCase{"-5", true, -5}, IntegerCase{"2147483647", true, INT_MAX},
        IntegerCase{"-2147483648", true, INT_MIN}, IntegerCase{"007", true, 7},
        // Blanks before the number are skipped, anything after it is not.
        IntegerCase{" 12", true, 12}, IntegerCase{"\t12", true, 12}, IntegerCase{"12 ", false, 0},
        IntegerCase{" 7 ", false, 0}, IntegerCase{"5 5", false, 0}, IntegerCase{"- 5", false, 0},
        // Hexadecimal after "0x" or "$": a 32-bit pattern.
        IntegerCase{"0x10", true, 16}, IntegerCase{"0X1f", true, 31}, IntegerCase{"$202", true, 514},
        IntegerCase{"$FFFFFFFF", true, -1}, IntegerCase{"0x80000000", true, INT_MIN},
        IntegerCase{"0x00000202", true, 514}, IntegerCase{"-$10", true, -16}, IntegerCase{"+0x10", true, 16},
        IntegerCase{"-$80000000", true, INT_MIN},
        // Overflow reads as nothing, never as a wrapped number.
        IntegerCase{"2147483648", false, 0}, IntegerCase{"-2147483649", false, 0}, IntegerCase{"99999999999", false, 0},
        IntegerCase{"0x100000000", false, 0}, IntegerCase{"$1FFFFFFFF", false, 0},
        // Not integers at all.
        IntegerCase{"", false, 0}, IntegerCase{"  ", false, 0}, IntegerCase{"-", false, 0}, IntegerCase{"+", false, 0},
        IntegerCase{"0x", false, 0}, IntegerCase{"$", false, 0}, IntegerCase{"abc", false, 0},
        IntegerCase{"12a", false, 0}, IntegerCase{"1.5", false, 0}, IntegerCase{"$-5", false, 0},
        IntegerCase{"0x+5", false, 0}, IntegerCase{"--5", false, 0}, IntegerCase{"ff", false, 0}));

} // namespace
