/*
 * Works out the headless receiver's settings. The settings file comes from the command-line
 * choice, which is made absolute and must exist as a file, or else from the settings folder, which
 * is found without creating folders. That file is read into an ini store that is never written,
 * and the stored values are copied into a HeadlessSettings. A command-line save folder turns
 * saving on and must exist, be a folder and be writable, or SaveFolderError is thrown.
 * HostFilesFolder reuses the resolved save folder, and DescribeHeadlessSettings turns the result
 * into one status line.
 */
#include "receiver/HeadlessSettings.h"

#include "platform/Folders.h"
#include "platform/IniFile.h"
#include "receiver/LogFileAppender.h"
#include "receiver/ReceiverSettings.h"

#include <QDir>
#include <QFileInfo>

namespace Norvale {

HeadlessSettings ReadHeadlessSettings(const HeadlessPlaces &Places, const HeadlessChoices &Choices)
{
    HeadlessSettings settings;
    if (!Choices.SettingsFile.isEmpty()) {
        // A relative path resolves against the working folder and cleanPath folds "." and ".."
        // away, so "conf/../s.ini" run from /home/u becomes /home/u/s.ini in every message.
        settings.SettingsFile = QDir::cleanPath(QFileInfo(Choices.SettingsFile).absoluteFilePath());
        const QFileInfo given(settings.SettingsFile);
        // Existence is tested before isFile so that a missing path and a folder get different
        // messages.
        if (!given.exists())
            throw FileOpenError(QStringLiteral("the settings file \"%1\" does not exist").arg(settings.SettingsFile));
        if (!given.isFile())
            throw FileOpenError(QStringLiteral("the settings file \"%1\" is not a file").arg(settings.SettingsFile));
        settings.SettingsFound = true;
    } else {
        // A receiver that only reads has no use for the folders the window would create.
        settings.SettingsFile = Folders::ChooseSettingsFolder(Places.ExeFolder, Places.ConfigHome, Places.Company,
                                                              Places.Product, Folders::FolderCreation::LookOnly)
            + QStringLiteral("settings.ini");
        // A missing file is not an error here; the read below still runs, and only
        // DescribeHeadlessSettings reports it.
        settings.SettingsFound = QFileInfo::exists(settings.SettingsFile);
    }
    // Only read from here on: the store is never flushed.
    const TMemIniFile ini(settings.SettingsFile);
    const ReceiverSettings stored = ReadReceiverSettings(ini);

    settings.Port = BoundedPort(stored.Port);
    settings.Save = stored.Save;
    settings.Timestamp = stored.Timestamp;
    settings.Hostname = stored.Hostname;
    settings.AllowedSenders = stored.AllowedSenders;
    // Kept even when saving is off, so HostFilesFolder can choose by the same rule later.
    settings.StoredSaveFolder = stored.StoredSaveFolder;
    // The command-line folder overrides whatever Save the file stored.
    if (!Choices.SaveFolder.isEmpty()) {
        settings.Save = true;
        settings.SaveFolder = QDir::cleanPath(QFileInfo(Choices.SaveFolder).absoluteFilePath());
        // Saving somewhere else than asked would hide the mistake until someone looks for the file.
        const QFileInfo folder(settings.SaveFolder);
        if (!folder.exists())
            throw SaveFolderError(QStringLiteral("the save folder \"%1\" does not exist").arg(settings.SaveFolder));
        if (!folder.isDir())
            throw SaveFolderError(QStringLiteral("the save folder \"%1\" is not a folder").arg(settings.SaveFolder));
        if (!IsDirectoryWritable(settings.SaveFolder))
            throw SaveFolderError(
                QStringLiteral("no new file can be created in the save folder \"%1\"").arg(settings.SaveFolder));
    } else if (settings.Save) {
        // Chosen only when saving is on, so a receiver that does not save never calls
        // ChooseSaveFolder here.
        settings.SaveFolder =
            Folders::ChooseSaveFolder(stored.StoredSaveFolder, Places.DocumentsFolder, Places.Product);
    }
    return settings;
}

QString HostFilesFolder(const HeadlessPlaces &Places, const HeadlessSettings &Settings)
{
    // Non-empty when ReadHeadlessSettings resolved a save folder; otherwise the folder is chosen
    // by the same rule without turning Save on.
    if (!Settings.SaveFolder.isEmpty())
        return Settings.SaveFolder;
    return Folders::ChooseSaveFolder(Settings.StoredSaveFolder, Places.DocumentsFolder, Places.Product);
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
