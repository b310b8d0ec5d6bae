#include "services/RtlInteger.h"

#include <QString>

#include <gtest/gtest.h>

#include <optional>

using namespace Qt::StringLiterals;

namespace {

struct IntegerRow
{
    QString text;
    std::optional<qint32> value;
};

void PrintTo(const IntegerRow &row, std::ostream *out)
{
    *out << '"' << row.text.toStdString() << '"';
}

class RtlIntegerTest : public testing::TestWithParam<IntegerRow>
{
};

TEST_P(RtlIntegerTest, ReadsAsTheRunTimeLibraryDoes)
{
    EXPECT_EQ(Norvale::ReadRtlInteger(GetParam().text), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Decimal, RtlIntegerTest,
    testing::Values(IntegerRow{u"25"_s, 25}, IntegerRow{u"0"_s, 0}, IntegerRow{u"007"_s, 7},
                    IntegerRow{u"   24"_s, 24}, IntegerRow{u"+5"_s, 5}, IntegerRow{u"-5"_s, -5},
                    IntegerRow{u"  -12"_s, -12}, IntegerRow{u"2147483647"_s, 2147483647},
                    IntegerRow{u"-2147483648"_s, qint32(-2147483647 - 1)}, IntegerRow{u"2147483648"_s, std::nullopt},
                    IntegerRow{u"-2147483649"_s, std::nullopt}, IntegerRow{u"99999999999999999999"_s, std::nullopt}));

INSTANTIATE_TEST_SUITE_P(
    Hexadecimal, RtlIntegerTest,
    testing::Values(IntegerRow{u"$1F"_s, 31}, IntegerRow{u"x1f"_s, 31}, IntegerRow{u"X10"_s, 16},
                    IntegerRow{u"0x10"_s, 16}, IntegerRow{u"0XaB"_s, 171}, IntegerRow{u" -$10"_s, -16},
                    IntegerRow{u"+0x7FFFFFFF"_s, 2147483647}, IntegerRow{u"$FFFFFFFF"_s, -1},
                    IntegerRow{u"$80000000"_s, qint32(-2147483647 - 1)}, IntegerRow{u"$000000001"_s, 1},
                    IntegerRow{u"$100000000"_s, std::nullopt}, IntegerRow{u"$"_s, std::nullopt},
                    IntegerRow{u"0x"_s, std::nullopt}, IntegerRow{u"x"_s, std::nullopt},
                    IntegerRow{u"$G"_s, std::nullopt}, IntegerRow{u"$$1"_s, std::nullopt}));

INSTANTIATE_TEST_SUITE_P(
    NotIntegers, RtlIntegerTest,
    testing::Values(IntegerRow{u""_s, std::nullopt}, IntegerRow{u"   "_s, std::nullopt},
                    IntegerRow{u"-"_s, std::nullopt}, IntegerRow{u"+-1"_s, std::nullopt},
                    IntegerRow{u"--1"_s, std::nullopt}, IntegerRow{u"25 "_s, std::nullopt},
                    IntegerRow{u"25 beta"_s, std::nullopt}, IntegerRow{u"2.5"_s, std::nullopt},
                    IntegerRow{u"\t25"_s, std::nullopt}, IntegerRow{u"- 1"_s, std::nullopt},
                    IntegerRow{u"1e3"_s, std::nullopt}, IntegerRow{u"\u0662\u0665"_s, std::nullopt}));

} // namespace
