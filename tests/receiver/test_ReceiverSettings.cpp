/*
 * Tests reading receiver settings from the [Settings] section of an in-memory ini store. It covers
 * how ON/OFF switches keep or leave their defaults, each key's default and read value, and how
 * BoundedPort clamps a port.
 */
#include "receiver/ReceiverSettings.h"

#include "platform/IniFile.h"

#include <gtest/gtest.h>

namespace {

// Builds a store from the given lines alone, with a section header put in front so that each line
// lands under [Settings].
TMemIniFile StoreOf(const QByteArray &settingsLines)
{
    // The path points nowhere, so the store's contents are the bytes set below.
    TMemIniFile ini(QStringLiteral("/nonexistent/settings.ini"));
    ini.SetBytes("[Settings]\r\n" + settingsLines);
    return ini;
}

} // namespace

TEST(ReceiverSettings, SwitchesLeaveTheirDefaultOnlyForTheExactOpposite)
{
    const struct
    {
        const char *stored;
        bool offByDefault; // as "Save"
        bool onByDefault; // as "Display", "Timestamp", "Hostname"
    } rows[] = {
        {"ON", true, true}, {"OFF", false, false}, {"on", false, true}, {"off", false, true},
        {"", false, true},  {" ON", false, true},  {"1", false, true},  {"Off", false, true},
    };
    // Each stored text is read with both defaults. Only the exact "ON" turns a default-off switch
    // on, and only the exact "OFF" turns a default-on switch off, so lower case, a leading space,
    // "1" and "Off" all keep the default.
    for (const auto &row : rows) {
        const QString stored = QString::fromLatin1(row.stored);
        EXPECT_EQ(Norvale::SwitchFromText(stored, false), row.offByDefault) << row.stored;
        EXPECT_EQ(Norvale::SwitchFromText(stored, true), row.onByDefault) << row.stored;
    }
    EXPECT_EQ(Norvale::SwitchText(true), QStringLiteral("ON"));
    EXPECT_EQ(Norvale::SwitchText(false), QStringLiteral("OFF"));
}

TEST(ReceiverSettings, EveryKeyWithItsDefault)
{
    const Norvale::ReceiverSettings none = Norvale::ReadReceiverSettings(StoreOf({}));
    EXPECT_EQ(none.StoredSaveFolder, QString());
    EXPECT_FALSE(none.Save);
    EXPECT_TRUE(none.Display);
    EXPECT_EQ(none.DisplayLines, 100);
    EXPECT_EQ(none.Port, 514);
    EXPECT_TRUE(none.Timestamp);
    EXPECT_TRUE(none.Hostname);
    EXPECT_EQ(none.AllowedSenders, QString());

    // Keys compare without regard to case; integers read as the settings file's rule says.
    const Norvale::ReceiverSettings all = Norvale::ReadReceiverSettings(
        StoreOf("save folder=/var/log/n\r\nSAVE=ON\r\nDisplay=OFF\r\nDisplay Lines=$FFFFFFFF\r\nPort=0x10\r\n"
                "Timestamp=OFF\r\nHostname=OFF\r\nallowed senders=10.0.0.0/8, ::1\r\n"));
    EXPECT_EQ(all.StoredSaveFolder, QStringLiteral("/var/log/n"));
    EXPECT_TRUE(all.Save);
    EXPECT_FALSE(all.Display);
    // "$FFFFFFFF" is read as hexadecimal, and with all 32 bits set it lands as -1 in the int.
    EXPECT_EQ(all.DisplayLines, -1);
    EXPECT_EQ(all.Port, 16);
    EXPECT_FALSE(all.Timestamp);
    EXPECT_FALSE(all.Hostname);
    EXPECT_EQ(all.AllowedSenders, QStringLiteral("10.0.0.0/8, ::1"));

    // An integer that does not read keeps the default; an out-of-range port is kept as stored.
    const Norvale::ReceiverSettings odd =
        Norvale::ReadReceiverSettings(StoreOf("Display Lines=2147483648\r\nPort=70000\r\n"));
    // 2147483648 is one past the largest int, so it does not read and the default 100 stays.
    EXPECT_EQ(odd.DisplayLines, 100);
    EXPECT_EQ(odd.Port, 70000);
}

TEST(ReceiverSettings, PortIsBroughtIntoRange)
{
    const struct
    {
        int stored;
        int used;
    } rows[] = {{514, 514}, {0, 1}, {-3, 1}, {1, 1}, {65535, 65535}, {70000, 65535}, {-2147483647 - 1, 1}};
    // Ports below 1 become 1 and ports above 65535 become 65535, so even the smallest int gives 1.
    for (const auto &row : rows)
        EXPECT_EQ(Norvale::BoundedPort(row.stored), row.used) << row.stored;
}
