#pragma once

#include <QString>

#include <cstdint>

class TMemIniFile;

namespace Norvale {

/// The keys of section "Settings" in settings.ini, shared by the window and the headless receiver.
namespace SettingKey {
inline const QString Section = QStringLiteral("Settings");
inline const QString SaveFolder = QStringLiteral("Save Folder");
inline const QString Save = QStringLiteral("Save");
inline const QString Display = QStringLiteral("Display");
inline const QString DisplayLines = QStringLiteral("Display Lines");
inline const QString Port = QStringLiteral("Port");
inline const QString Timestamp = QStringLiteral("Timestamp");
inline const QString Hostname = QStringLiteral("Hostname");
inline const QString SeverityColours = QStringLiteral("Severity Colours"); // the window's pane only
inline const QString Tcp = QStringLiteral("TCP"); // the window's listener only
inline const QString ModernMessages = QStringLiteral("Modern Messages"); // the window only
inline const QString AllowedSenders = QStringLiteral("Allowed Senders"); // read, never written
} // namespace SettingKey

/// The values settings.ini holds, with the defaults that stand for missing or unreadable ones.
struct ReceiverSettings
{
    QString StoredSaveFolder; // as stored; the save folder rule turns it into the folder used
    bool Save = false;
    bool Display = true;
    int DisplayLines = 100;
    int Port = 514; // as stored, not yet brought into 1..65535
    bool Timestamp = true;
    bool Hostname = true;
    bool SeverityColours = false;
    bool Tcp = false; // the window also listens on TCP
    bool ModernMessages = false; // the window reads UTF-8 text and RFC 5424 fields
    QString AllowedSenders; // as stored: comma-separated networks; empty allows everyone
};

/**
 * A stored switch: it leaves its default only for the exact, case-sensitive opposite text. So
 * "Save" (off by default) is on only for "ON", and "Display", "Timestamp" and "Hostname" (on by
 * default) are off only for "OFF"; anything else, a missing key included, is the default.
 */
bool SwitchFromText(const QString &Stored, bool DefaultOn);

/// How a switch is stored: "ON" or "OFF".
QString SwitchText(bool On);

/// Reads every setting with its default; integers by Norvale::ReadIntegerText. Never writes.
ReceiverSettings ReadReceiverSettings(const TMemIniFile &Ini);

/// The port a listener uses for a stored one: brought into 1..65535, as the port field does.
std::uint16_t BoundedPort(int Stored);

} // namespace Norvale
