#pragma once

#include "core/Exception.h"

#include <QList>
#include <QString>

namespace Norvale {

/// The settings file cannot be written: "Cannot create file "<name>". <system text>".
class FileCreateError : public Exception
{
public:
    using Exception::Exception;
};

} // namespace Norvale

namespace Norvale {

/// The settings file exists but cannot be read: "Cannot open file "<name>". <system text>".
class FileOpenError : public Exception
{
public:
    using Exception::Exception;
};

} // namespace Norvale

/// In-memory INI store over one UTF-8 file. Section and key names compare without regard to case;
/// sections and keys keep the order in which they first entered the store. UpdateFile rewrites the
/// whole file (UTF-8 with BOM, CR LF) through a temporary file renamed over the old one.
class TMemIniFile
{
public:
    /// Loads FileName; a missing file gives an empty store and writes nothing.
    explicit TMemIniFile(const QString &FileName);

    const QString &FileName() const noexcept { return m_fileName; }

    QString ReadString(const QString &Section, const QString &Ident, const QString &Default) const;
    /// The value read by Norvale::ReadIntegerText; a value that does not read gives Default.
    int ReadInteger(const QString &Section, const QString &Ident, int Default) const;
    void WriteString(const QString &Section, const QString &Ident, const QString &Value);
    void WriteInteger(const QString &Section, const QString &Ident, int Value);

    bool SectionExists(const QString &Section) const;
    bool ValueExists(const QString &Section, const QString &Ident) const;

    /// Rewrites the file from the store; raises FileCreateError when it cannot.
    void UpdateFile() const;

    /// The bytes UpdateFile writes.
    QByteArray FileBytes() const;
    /// Replaces the store with the content of Bytes, as the constructor reads a file.
    void SetBytes(const QByteArray &Bytes);

    /// Parses a stored integer as ReadInteger does (Norvale::ReadIntegerText).
    static bool ParseInteger(const QString &Text, int &Value);

private:
    struct Line
    {
        QString Name;
        QString Value;
        bool HasEquals = true; // a line without "=" survives as written and is never looked up
    };
    struct Section
    {
        QString Name;
        QList<Line> Lines;
    };

    const Section *findSection(const QString &Name) const;
    Section *findSection(const QString &Name);
    static const Line *findLine(const Section &S, const QString &Ident);

    QString m_fileName;
    QList<Section> m_sections;
};
