#pragma once

#include "core/Exception.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

/// The string table of an executable's version resource. A field whose string the resource
/// lacks keeps the value the caller gave it.
struct TEXEVersionData
{
    QString CompanyName;
    QString FileDescription;
    QString FileVersion;
    QString InternalName;
    QString LegalCopyright;
    QString LegalTrademarks;
    QString OriginalFileName;
    QString ProductName;
    QString ProductVersion;
    QString Comments;
    QString PrivateBuild;
    QString SpecialBuild;
};

namespace Norvale {

/// The operating-system error: "System Error.  Code: N." and a line break and the system's text
/// for N, or "A call to an OS function failed" when N is 0.
class OsError : public Exception
{
public:
    explicit OsError(int Code);

    int Code() const noexcept { return m_code; }
    static QString MessageFor(int Code);

private:
    int m_code;
};

} // namespace Norvale

/// Fills Data from the version resource of FileName (a PE file's RT_VERSION resource, or the
/// ".norvale_ver" section of an ELF file). Raises OsError, leaving Data untouched, when the file
/// cannot be read or has no version resource or no translation table.
void ReadEXEVersionData(const QString &FileName, TEXEVersionData &Data);

/// The most significant half of the fixed file version: Major is its high 16 bits, Minor its low
/// 16 bits. False, with both set to 65535, when the file has no readable version.
bool ReadFileVersion(const QString &FileName, quint16 &Major, quint16 &Minor);

/// Major and minor file version as "%d.%d"; "65535.65535" when unreadable.
QString FileVersionText(const QString &FileName);

namespace Norvale::VersionInfo {

/// The ELF section in which our build places the VS_VERSIONINFO block.
inline constexpr char ElfSectionName[] = ".norvale_ver";

/// The names of the twelve strings, in the order of the fields of TEXEVersionData.
extern const char *const StringNames[12];
QString *FieldByIndex(TEXEVersionData &Data, int Index);

/// Locates the VS_VERSIONINFO block inside the bytes of a whole PE or ELF file. Returns 0 and sets
/// Block (a view into File) on success, else an errno value: ENOEXEC when the bytes are neither PE
/// nor ELF (or are damaged), ENODATA when there is no version resource.
int FindVersionBlock(QByteArrayView File, QByteArrayView &Block);

/// Reads the file and copies its VS_VERSIONINFO block into Block. Returns 0 or an errno value.
int LoadVersionBlock(const QString &FileName, QByteArray &Block);

/// The table key ("%.4x%.4x", upper-case hex, language first) from the first entry of
/// "\VarFileInfo\Translation". False when there is none or it is shorter than one entry.
bool ReadTranslationKey(QByteArrayView Block, QString &Key);

/// Looks up Path ("\StringFileInfo\040904E4\CompanyName"; names compared without regard to case)
/// and returns its text up to the first NUL.
bool QueryString(QByteArrayView Block, const QString &Path, QString &Value);

/// The file version halves of the block's VS_FIXEDFILEINFO.
bool ReadFixedFileVersion(QByteArrayView Block, quint32 &VersionMS, quint32 &VersionLS);

/// The whole of ReadEXEVersionData on a block already in memory. Returns 0 or an errno value.
int FillVersionData(QByteArrayView Block, TEXEVersionData &Data, QString *Key = nullptr);

} // namespace Norvale::VersionInfo
