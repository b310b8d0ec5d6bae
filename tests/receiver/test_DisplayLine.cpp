/*
 * Checks BuildDisplayLine, which turns a raw message, a hostname and a TDateTime into the one line
 * shown for that message. The tests cover which prefixes each option adds, how control characters
 * are written out, how the date follows LC_TIME, and that the date text matches each message's own
 * second. The fixture saves LC_TIME in SetUp and restores it in TearDown, so useLocale can switch
 * locales freely inside a test. The German and US English tests need those locales installed on
 * the machine.
 */
#include "receiver/DisplayLine.h"

#include <gtest/gtest.h>

#include <QDate>

#include <clocale>
#include <string>

namespace {

// Builds a TDateTime as the number of days since 30 Dec 1899 plus the fraction of the day. For
// 14:03:07 the fraction is (14·3600 + 3·60 + 7)·1000 / 86400000 = 50587000 / 86400000 ≈ 0.5855.
TDateTime at(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    const double days = double(QDate(1899, 12, 30).daysTo(QDate(y, mo, d)));
    return {days + (((h * 60.0 + mi) * 60.0 + s) * 1000.0 + ms) / 86400000.0};
}

/// Runs each test under a chosen LC_TIME and puts the previous one back.
class DisplayLineTest : public ::testing::Test
{
protected:
    // std::setlocale with a null name only reports the current setting. The text is copied because
    // a later setlocale call may overwrite the buffer the returned pointer refers to.
    void SetUp() override { m_saved = std::setlocale(LC_TIME, nullptr); }
    // Restores the saved LC_TIME, so a locale chosen by one test cannot leak into the next.
    void TearDown() override { std::setlocale(LC_TIME, m_saved.c_str()); }

    static void useLocale(const char *name)
    {
        // A null result means the system has no such locale; the message names the script that
        // generates it.
        ASSERT_NE(std::setlocale(LC_TIME, name), nullptr)
            << "locale " << name << " is missing; scripts/deps.sh generates it";
    }

private:
    std::string m_saved;
};

} // namespace

TEST_F(DisplayLineTest, PrefixesFollowTheOptions)
{
    // The C locale gives the short month/day/year form seen in the expected rows.
    useLocale("C");
    const TDateTime ts = at(2022, 11, 25, 14, 3, 7);
    struct Row
    {
        bool withTimestamp;
        bool withHostname;
        QString hostname;
        QString expected;
    };
    // The rows cover every combination of the two switches, plus an empty hostname. The hostname's
    // separating blank is still added for an empty hostname, so the line starts with a blank, or
    // has two blanks between the time and the text.
    const Row rows[] = {
        {false, false, QStringLiteral("gw1"), QStringLiteral("<34>raw text")},
        {false, true, QStringLiteral("gw1"), QStringLiteral("gw1 <34>raw text")},
        {true, false, QStringLiteral("gw1"), QStringLiteral("11/25/22 14:03:07 <34>raw text")},
        {true, true, QStringLiteral("gw1"), QStringLiteral("11/25/22 14:03:07 gw1 <34>raw text")},
        {false, true, QString(), QStringLiteral(" <34>raw text")},
        {true, true, QString(), QStringLiteral("11/25/22 14:03:07  <34>raw text")},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(
            BuildDisplayLine(QStringLiteral("<34>raw text"), row.hostname, ts, row.withTimestamp, row.withHostname),
            row.expected);
    }
    // An empty raw text still keeps the blank after the hostname.
    EXPECT_EQ(BuildDisplayLine(QString(), QStringLiteral("h"), ts, false, true), QStringLiteral("h "));
}

// Each control character below 32 other than TAB is written as '#' and three octal digits: LF 10 →
// #012, CR 13 → #015, ESC 27 → #033. The hostname is written out the same way.
TEST_F(DisplayLineTest, ControlCharactersShowAsOctalCodesSoEachMessageIsOneLine)
{
    useLocale("C");
    const TDateTime ts = at(2022, 11, 25, 14, 3, 7);
    struct Row
    {
        QString raw;
        QString hostname;
        QString expected; // hostname prefix on, timestamp off
    };
    // The NUL row uses fromUtf16 with an explicit length of 8, so the embedded NUL stays in the
    // string instead of ending it.
    const Row rows[] = {
        {QStringLiteral("<13>ends in LF\n"), QStringLiteral("gw1"), QStringLiteral("gw1 <13>ends in LF#012")},
        {QStringLiteral("a\r\nb"), QStringLiteral("gw1"), QStringLiteral("gw1 a#015#012b")},
        {QString::fromUtf16(u"nul\0here", 8), QStringLiteral("gw1"), QStringLiteral("gw1 nul#000here")},
        {QStringLiteral("\x01\x07\x08\x0b\x0c\x1b\x1f"), QStringLiteral("h"),
         QStringLiteral("h #001#007#010#013#014#033#037")},
        // TAB, blanks, DEL and characters above ASCII stay as they are.
        {QStringLiteral("tab\there \x7f"), QStringLiteral("h"), QStringLiteral("h tab\there \x7f")},
        {QString::fromUtf16(u"caf\u00e9 \ufffd"), QStringLiteral("h"), QString::fromUtf16(u"h caf\u00e9 \ufffd")},
        // A text that already looks like a code is left alone.
        {QStringLiteral("#012"), QStringLiteral("h"), QStringLiteral("h #012")},
        {QStringLiteral("x"), QStringLiteral("bad\nhost"), QStringLiteral("bad#012host x")},
        {QString(), QStringLiteral("h"), QStringLiteral("h ")},
    };
    for (const Row &row : rows) {
        const QString line = BuildDisplayLine(row.raw, row.hostname, ts, false, true);
        EXPECT_EQ(line, row.expected) << row.expected.toStdString();
        // Besides the exact text, no line may keep a CR or LF, whatever the row.
        EXPECT_FALSE(line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\r')));
    }
    // The same with the date and time in front, and without the hostname.
    EXPECT_EQ(BuildDisplayLine(QStringLiteral("a\nb"), QStringLiteral("h\r"), ts, true, true),
              QStringLiteral("11/25/22 14:03:07 h#015 a#012b"));
    // With both prefixes off, the result is the written-out raw text alone, and the hostname's CR
    // never shows.
    EXPECT_EQ(BuildDisplayLine(QStringLiteral("a\nb"), QStringLiteral("h\r"), ts, false, false),
              QStringLiteral("a#012b"));
}

TEST_F(DisplayLineTest, RegionalFormatsOfGermanAndUsEnglish)
{
    const TDateTime ts = at(2022, 11, 25, 14, 3, 7);
    const QString raw = QStringLiteral("<13>x");
    const QString host = QStringLiteral("gw1");
    useLocale("de_DE.UTF-8");
    EXPECT_EQ(BuildDisplayLine(raw, host, ts, true, true), QStringLiteral("25.11.2022 14:03:07 gw1 <13>x"));
    useLocale("en_US.UTF-8");
    // US English uses a four-digit year and a 12-hour clock, so 14:03:07 becomes 02:03:07 PM.
    EXPECT_EQ(BuildDisplayLine(raw, host, ts, true, true), QStringLiteral("11/25/2022 02:03:07 PM gw1 <13>x"));
    // Back again within the same second: the kept text must not outlive the locale.
    useLocale("de_DE.UTF-8");
    EXPECT_EQ(BuildDisplayLine(raw, host, ts, true, true), QStringLiteral("25.11.2022 14:03:07 gw1 <13>x"));
}

// Milliseconds are dropped, not rounded: 14:03:07.998 shows 07, and 23:59:59.999 stays on 29 Feb
// 2024.
TEST_F(DisplayLineTest, EachSecondGetsItsOwnText)
{
    useLocale("de_DE.UTF-8");
    const QString raw = QStringLiteral("r");
    struct Row
    {
        TDateTime ts;
        const char *expected;
    };
    // In an order that moves back and forth, so a stale kept text would show.
    const Row rows[] = {
        {at(2022, 11, 25, 14, 3, 7, 0), "25.11.2022 14:03:07 r"},
        {at(2022, 11, 25, 14, 3, 7, 998), "25.11.2022 14:03:07 r"},
        {at(2022, 11, 25, 14, 3, 8, 0), "25.11.2022 14:03:08 r"},
        {at(2022, 11, 25, 14, 3, 7, 500), "25.11.2022 14:03:07 r"},
        {at(2022, 11, 26, 14, 3, 7, 500), "26.11.2022 14:03:07 r"},
        {at(2024, 2, 29, 23, 59, 59, 999), "29.02.2024 23:59:59 r"},
        {at(2024, 3, 1, 0, 0, 0), "01.03.2024 00:00:00 r"},
        {TDateTime{0.0}, "30.12.1899 00:00:00 r"},
        {TDateTime{-1.25}, "29.12.1899 06:00:00 r"},
    };
    // Hostname is off and empty, so each line is the date, the time and the raw text. Day 0 is 30
    // Dec 1899. For -1.25, the whole part moves the date back one day to 29 Dec, and the .25 is
    // still counted forward as six hours.
    for (const Row &row : rows)
        EXPECT_EQ(BuildDisplayLine(raw, QString(), row.ts, true, false), QString::fromUtf8(row.expected));
}
