#pragma once

#include <QByteArray>

namespace Norvale {

/**
 * Temporary files that are renamed over a file once complete. Each is named
 * "." + the file's name + ".tmp-" + six random characters, in the file's folder, and its
 * creator holds an exclusive flock() on it until the rename is done, so that a copy killed
 * mid-write leaves a file that no live process holds, and only such a file is ever removed.
 */
namespace SiblingTempFile {

/**
 * Creates the temporary file for Target (a path with a folder part) with O_CLOEXEC and
 * ExtraFlags, locked; Name gets its path. Returns the descriptor, or -1 with errno set.
 * Keep the descriptor open until after the rename: closing it drops the lock.
 */
int Create(const QByteArray &Target, QByteArray &Name, int ExtraFlags = 0);

/// As Create, with Target and Name taken relative to the open folder Folder (AT_FDCWD for the
/// current one), so that the file lands in that very folder whatever its path has become.
int CreateAt(int Folder, const QByteArray &Target, QByteArray &Name, int ExtraFlags = 0);

/// Removes the temporary files of Target left by copies that ended before their rename: only
/// regular files of this user with such a name that no process holds locked. Never throws.
void RemoveStale(const QByteArray &Target);

/// As RemoveStale, with Target relative to the open folder Folder.
void RemoveStaleAt(int Folder, const QByteArray &Target);

} // namespace SiblingTempFile

} // namespace Norvale
