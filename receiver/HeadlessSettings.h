#pragma once

#include "core/Exception.h"

#include <QString>

#include <cstdint>

namespace Norvale {

/// The save folder given on the command line cannot take syslog.txt.
class SaveFolderError : public Exception
{
public:
    using Exception::Exception;
};

/// What the command line puts in place of looking things up; empty: not given.
struct HeadlessChoices
{
    QString SettingsFile; // read this settings file instead of looking for settings.ini
    QString SaveFolder; // save to this folder, whatever the settings say about saving
};

/// The places the receiver's settings depend on, as the running program finds them.
struct HeadlessPlaces
{
    QString ExeFolder; // the folder of the executable
    QString ConfigHome; // the per-user configuration base
    QString DocumentsFolder; // the user's documents folder
    QString Company; // CompanyName of the version resource
    QString Product; // ProductName of the version resource
};

/// What the headless receiver takes from settings.ini.
struct HeadlessSettings
{
    QString SettingsFile; // the settings file that was looked for or given
    bool SettingsFound = false;
    std::uint16_t Port = 514;
    bool Save = false;
    QString SaveFolder; // resolved only when Save is on
    QString StoredSaveFolder; // as stored, for HostFilesFolder
    bool Timestamp = true;
    bool Hostname = true;
    QString AllowedSenders; // as stored; checked where the listeners start
};

/**
 * Reads settings.ini from the window's settings folder (found without creating anything) and never
 * writes it; a missing file means the defaults. The port is brought into 1..65535 as the window's port field would. The
 * save folder follows the window's rule (the stored folder when writable, else Documents/Product, created when missing)
 * and is resolved only when saving is on, so a receiver that does not save creates nothing.
 *
 * Choices.SettingsFile is read instead (made absolute against the working folder) and must exist:
 * a file named on purpose that is missing is a mistake, not a wish for the defaults.
 * Choices.SaveFolder turns saving on with that folder (made absolute), which must already take a
 * new file; it never falls back to another folder, and no other save folder is looked for.
 *
 * @throws FileOpenError when the settings file exists but cannot be read, or was given and is
 *         missing or not a file;
 *         SaveFolderError when the given save folder is missing or cannot take a new file;
 *         FolderCreateError when saving is on and the default save folder cannot be created.
 */
HeadlessSettings ReadHeadlessSettings(const HeadlessPlaces &Places, const HeadlessChoices &Choices = {});

/// The folder for the files per host: the save folder when saving, else found by the same rule
/// (and created when missing), without turning saving on.
/// @throws FolderCreateError when the default save folder cannot be created.
QString HostFilesFolder(const HeadlessPlaces &Places, const HeadlessSettings &Settings);

/// One line for standard error: where the settings came from and where messages are saved.
QString DescribeHeadlessSettings(const HeadlessSettings &Settings);

} // namespace Norvale
