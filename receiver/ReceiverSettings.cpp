/*
 * Reads the Settings section of settings.ini into a ReceiverSettings, where every key falls back
 * to the value a default-constructed ReceiverSettings holds, and turns a stored port into one a
 * listener can bind to. Switches go through SwitchFromText and SwitchText, so reading and writing
 * share the same "ON"/"OFF" spelling.
 */
#include "receiver/ReceiverSettings.h"

#include "platform/IniFile.h"

#include <algorithm>

namespace Norvale {

bool SwitchFromText(const QString &Stored, bool DefaultOn)
{
    return DefaultOn ? Stored != QLatin1String("OFF") : Stored == QLatin1String("ON");
}

QString SwitchText(bool On)
{
    return On ? QStringLiteral("ON") : QStringLiteral("OFF");
}

ReceiverSettings ReadReceiverSettings(const TMemIniFile &Ini)
{
    // The header's member initialisers supply every fallback here, so a default is changed only
    // there.
    const ReceiverSettings defaults;
    ReceiverSettings s;
    const auto text = [&](const QString &key) { return Ini.ReadString(SettingKey::Section, key, QString()); };
    s.StoredSaveFolder = text(SettingKey::SaveFolder);
    s.Save = SwitchFromText(text(SettingKey::Save), defaults.Save);
    s.Display = SwitchFromText(text(SettingKey::Display), defaults.Display);
    s.DisplayLines = Ini.ReadInteger(SettingKey::Section, SettingKey::DisplayLines, defaults.DisplayLines);
    s.Port = Ini.ReadInteger(SettingKey::Section, SettingKey::Port, defaults.Port);
    s.Timestamp = SwitchFromText(text(SettingKey::Timestamp), defaults.Timestamp);
    s.Hostname = SwitchFromText(text(SettingKey::Hostname), defaults.Hostname);
    s.SeverityColours = SwitchFromText(text(SettingKey::SeverityColours), defaults.SeverityColours);
    s.Tcp = SwitchFromText(text(SettingKey::Tcp), defaults.Tcp);
    s.ModernMessages = SwitchFromText(text(SettingKey::ModernMessages), defaults.ModernMessages);
    s.AllowedSenders = text(SettingKey::AllowedSenders);
    return s;
}

std::uint16_t BoundedPort(int Stored)
{
    // Clamped while still an int, before the narrowing cast: 0 or -5 gives 1 and 70000 gives
    // 65535, where a bare cast of 70000 would wrap to another port.
    return static_cast<std::uint16_t>(std::clamp(Stored, 1, 65535));
}

} // namespace Norvale
