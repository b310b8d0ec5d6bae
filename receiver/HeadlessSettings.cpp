#include "receiver/HeadlessSettings.h"

#include "platform/Folders.h"
#include "platform/IniFile.h"
#include "receiver/LogFileAppender.h"

#include <QFileInfo>

#include <algorithm>

namespace Norvale {

namespace {

const QString SettingsSection = QStringLiteral("Settings");

} // namespace

QString HeadlessSettingsFolder(const HeadlessPlaces &Places)
{
    if (IsDirectoryWritable(Places.ExeFolder))
        return Folders::WithTrailingSlash(Places.ExeFolder);
    // The window creates these two levels; a receiver that only reads has no use for them.
    return Folders::WithTrailingSlash(Places.ConfigHome) + Places.Company + u'/' + Places.Product + u'/';
}

HeadlessSettings ReadHeadlessSettings(const HeadlessPlaces &Places)
{
    HeadlessSettings settings;
    settings.SettingsFile = HeadlessSettingsFolder(Places) + QStringLiteral("settings.ini");
    settings.SettingsFound = QFileInfo::exists(settings.SettingsFile);
    // Only read from here on: the store is never flushed.
    const TMemIniFile ini(settings.SettingsFile);

    const int port = ini.ReadInteger(SettingsSection, QStringLiteral("Port"), 514);
    settings.Port = static_cast<std::uint16_t>(std::clamp(port, 1, 65535));
    settings.Save = ini.ReadString(SettingsSection, QStringLiteral("Save"), QString()) == QLatin1String("ON");
    settings.Timestamp = ini.ReadString(SettingsSection, QStringLiteral("Timestamp"), QString()) != QLatin1String("OFF");
    settings.Hostname = ini.ReadString(SettingsSection, QStringLiteral("Hostname"), QString()) != QLatin1String("OFF");
    if (settings.Save) {
        settings.SaveFolder = Folders::ChooseSaveFolder(
            ini.ReadString(SettingsSection, QStringLiteral("Save Folder"), QString()), Places.DocumentsFolder,
            Places.Product);
    }
    return settings;
}

QString DescribeHeadlessSettings(const HeadlessSettings &Settings)
{
    QString text = Settings.SettingsFound
                       ? QStringLiteral("norvale: settings from \"%1\"").arg(Settings.SettingsFile)
                       : QStringLiteral("norvale: no settings at \"%1\", defaults apply").arg(Settings.SettingsFile);
    if (Settings.Save)
        text += QStringLiteral("; saving messages to \"%1\"").arg(SyslogFilePath(Settings.SaveFolder));
    else
        text += QStringLiteral("; not saving messages");
    return text;
}

} // namespace Norvale
