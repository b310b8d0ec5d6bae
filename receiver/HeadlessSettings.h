#pragma once

#include <QString>

#include <cstdint>

namespace Norvale {

/// The places the receiver's settings depend on, as the running program finds them.
struct HeadlessPlaces
{
    QString ExeFolder;       // the folder of the executable
    QString ConfigHome;      // the per-user configuration base
    QString DocumentsFolder; // the user's documents folder
    QString Company;         // CompanyName of the version resource
    QString Product;         // ProductName of the version resource
};

/// What the headless receiver takes from settings.ini.
struct HeadlessSettings
{
    QString SettingsFile;    // the settings.ini that was looked for
    bool SettingsFound = false;
    std::uint16_t Port = 514;
    bool Save = false;
    QString SaveFolder;      // resolved only when Save is on
    bool Timestamp = true;
    bool Hostname = true;
};

/**
 * Reads settings.ini from the window's settings folder (found without creating anything) and never
 * writes it; a missing file means the defaults. The port is brought into 1..65535 as the window's port field would. The save folder
 * follows the window's rule (the stored folder when writable, else Documents/Product, created
 * when missing) and is resolved only when saving is on, so a receiver that does not save creates
 * nothing.
 *
 * @throws FileOpenError when settings.ini exists but cannot be read;
 *         FolderCreateError when saving is on and the default save folder cannot be created.
 */
HeadlessSettings ReadHeadlessSettings(const HeadlessPlaces &Places);

/// One line for standard error: where the settings came from and where messages are saved.
QString DescribeHeadlessSettings(const HeadlessSettings &Settings);

} // namespace Norvale
