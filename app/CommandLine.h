#pragma once

#include <QString>
#include <QStringList>

namespace Norvale::CommandLine {

/// The id of the desktop entry, which is also the name of the program's icon in the icon theme.
inline constexpr char DesktopEntryId[] = "example.kelmora.Norvale";

/// The whole usage: the headless options, then what only the window takes.
QString Usage();

/// The first option among Args that only the headless receiver takes, or an empty string.
QString HeadlessOnlyOption(const QStringList &Args);

/// The first argument among all of Args, before Qt has seen them, that starts with "--" and that
/// neither the program nor Qt takes (in either spelling); the values of Qt's options are passed
/// over. Empty when there is none. It may let through what Qt then leaves, for
/// UnknownWindowOption to find, but never refuses what Qt would take.
QString UnknownOptionBeforeQt(const QStringList &Args);

/// The first argument left after Qt took its own options that starts with "--": neither Qt nor
/// the window knows it. Empty when there is none.
QString UnknownWindowOption(const QStringList &Remaining);

} // namespace Norvale::CommandLine
