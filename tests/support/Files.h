#pragma once

#include "tests/support/Printers.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <string>

// Whole-file and folder helpers for tests that check what was written where.
namespace Norvale::Test {

/// The whole file; whenMissing when it cannot be opened.
QByteArray ReadAll(const QString &path, const QByteArray &whenMissing = {});

/// The whole file, or "<missing>": tells a file that is not there from an empty one.
QByteArray ReadOrMissing(const QString &path);

/// Replaces the file's content with bytes; a test failure when the file cannot take all of them.
void WriteAll(const QString &path, const QByteArray &bytes);

/// The names in folder, hidden ones and special files included, in order.
QStringList FolderEntries(const QString &folder);

/// FolderEntries() separated by blanks, for comparing with one string.
std::string FolderEntryText(const QString &folder);

} // namespace Norvale::Test
