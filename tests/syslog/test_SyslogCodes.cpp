/*
 * Checks that facility codes 0 to 23 and severity codes 0 to 7 survive a round trip through their
 * enum conversions, and that any code above the range falls back to the last value.
 */
#include "syslog/SyslogCodes.h"

#include <gtest/gtest.h>

TEST(SyslogCodes, FacilityConversionsRoundTripAndFallBack)
{
    for (std::uint16_t code = 0; code <= 23; ++code)
        EXPECT_EQ(FacilityCode(FacilityFromCode(code)), code);
    EXPECT_EQ(FacilityFromCode(23), sfLocalUseSeven);
    // One past the last facility code already falls back.
    EXPECT_EQ(FacilityFromCode(24), sfLocalUseSeven);
    EXPECT_EQ(FacilityFromCode(1000), sfLocalUseSeven);
    EXPECT_EQ(FacilityFromCode(65535), sfLocalUseSeven);
    EXPECT_EQ(FacilityFromCode(20), sfLocalUseFour);
}

TEST(SyslogCodes, SeverityConversionsRoundTripAndFallBack)
{
    for (std::uint16_t code = 0; code <= 7; ++code)
        EXPECT_EQ(SeverityCode(SeverityFromCode(code)), code);
    EXPECT_EQ(SeverityFromCode(7), slDebug);
    EXPECT_EQ(SeverityFromCode(9), slDebug);
    EXPECT_EQ(SeverityFromCode(5), slNotice);
}
