#pragma once

#include "core/Exception.h"

#include <QString>

#include <functional>

/// True when a new file can be created in Folder: probes Folder + "/chk.tmp" with an exclusive
/// create and removes it again. An existing "chk.tmp" makes the probe fail. Never raises.
bool IsDirectoryWritable(const QString &Folder);

namespace Norvale {

/// A folder that had to exist could not be created.
class FolderCreateError : public Exception
{
public:
    using Exception::Exception;
};

} // namespace Norvale

namespace Norvale::Folders {

/// Folder with a trailing "/" unless it already ends with one.
QString WithTrailingSlash(const QString &Folder);

/// The full path of the running executable (from /proc/self/exe).
QString ExecutableFile();

/// The folder that holds the running executable (no trailing "/").
QString ExecutableFolder();

/// $XDG_CONFIG_HOME when set to an absolute path, else $HOME/.config.
QString ConfigHome();

/// The user's documents folder as the desktop reports it.
QString DocumentsFolder();

enum class FolderCreation {
    Create, // bring missing folders into being (the window, which writes there)
    LookOnly // create nothing (a reader that never writes)
};

/// True when Folder is /usr, /bin or /sbin or lies below one of them (so /usr/local/bin too), by
/// its text or by what its symbolic links lead to. A program there serves every user of the
/// machine, so its folder is no place for one user's settings, even for root who can write there.
bool IsSystemProgramFolder(const QString &Folder);

/// Answers whether a new file can be created in a folder; IsDirectoryWritable unless a test
/// stands in for it.
using WritableProbe = std::function<bool(const QString &Folder)>;

/// Where settings.ini lives, always ending in "/": ExeFolder when it is no system program folder
/// and IsWritable says so (never asked for a system folder), else ConfigBase/Company/Product/
/// (with Create, created level by level; failures are left to the first write).
QString ChooseSettingsFolder(const QString &ExeFolder, const QString &ConfigBase, const QString &Company,
                             const QString &Product, FolderCreation Creation = FolderCreation::Create,
                             const WritableProbe &IsWritable = IsDirectoryWritable);

/// The folder for syslog.txt: Stored when it is writable, else Documents/Product, created when
/// missing (no "/" is added). Raises FolderCreateError when that folder cannot be created.
QString ChooseSaveFolder(const QString &Stored, const QString &Documents, const QString &Product);

} // namespace Norvale::Folders
