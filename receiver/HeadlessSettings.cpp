#include "receiver/HeadlessSettings.h"

#include "platform/Folders.h"
#include "platform/IniFile.h"
#include "receiver/LogFileAppender.h"
#include "receiver/ReceiverSettings.h"

#include <QFileInfo>

namespace Norvale {

HeadlessSettings ReadHeadlessSettings(const HeadlessPlaces &Places)
{
    HeadlessSettings settings;
    // A receiver that only reads has no use for the folders the window would create.
    settings.SettingsFile = Folders::ChooseSettingsFolder(Places.ExeFolder, Places.ConfigHome, Places.Company,
                                                          Places.Product, Folders::FolderCreation::LookOnly)
                            + QStringLiteral("settings.ini");
    settings.SettingsFound = QFileInfo::exists(settings.SettingsFile);
    // Only read from here on: the store is never flushed.
    const TMemIniFile ini(settings.SettingsFile);
    const ReceiverSettings stored = ReadReceiverSettings(ini);

    settings.Port = BoundedPort(stored.Port);
    settings.Save = stored.Save;
    settings.Timestamp = stored.Timestamp;
    settings.Hostname = stored.Hostname;
    if (settings.Save)
        settings.SaveFolder = Folders::ChooseSaveFolder(stored.StoredSaveFolder, Places.DocumentsFolder, Places.Product);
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
