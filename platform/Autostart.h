#pragma once

#include "core/Exception.h"

#include <QString>
#include <QStringList>

namespace Norvale::Platform {

/// Failure of a platform stand-in; what() is the UTF-8 form of message().
class PlatformError : public Exception
{
public:
    explicit PlatformError(const QString &Message)
        : Exception(Message)
    { }
};

} // namespace Norvale::Platform

namespace Norvale {

/// The per-user "run at logon" values, kept as XDG autostart entries: the value Name lives in
/// <folder>/<Name>.desktop and its data is that entry's Exec line, e.g. "\"/opt/norvale\" /auto".
class AutostartEntry
{
public:
    /// Entries under $XDG_CONFIG_HOME/autostart (else ~/.config/autostart).
    AutostartEntry();
    /// Entries under AutostartFolder (tests).
    explicit AutostartEntry(const QString &AutostartFolder);

    const QString &Folder() const noexcept { return m_folder; }

    /// The path of the entry file for Name.
    QString EntryPath(const QString &Name) const;

    /// The value's data rebuilt from the Exec line: the quoted program and its arguments.
    /// Empty when there is no entry.
    QString ReadString(const QString &Name) const;

    /// Writes the entry whose Exec line runs Value (a quoted program path followed by arguments).
    /// Raises Norvale::Platform::PlatformError "Failed to set data for 'Name'" when it cannot.
    void WriteString(const QString &Name, const QString &Value);

    /// Removes the entry; true when one was removed. A missing entry is no error.
    bool DeleteValue(const QString &Name);

    /// The data of a value split into program and arguments, and back.
    static QStringList SplitValue(const QString &Value);
    static QString JoinValue(const QStringList &Arguments);

    /// The Exec line for a program and its arguments, quoted and escaped for a desktop entry.
    static QString ExecLine(const QStringList &Arguments);
    /// The program and arguments of an Exec line as written in the file; false when malformed.
    static bool ParseExecLine(const QString &Line, QStringList &Arguments);

private:
    QString m_folder;
};

} // namespace Norvale
