#include "platform/IniFile.h"

#include "core/Posix.h"
#include "core/ReadSmallFile.h"
#include "platform/IntegerText.h"
#include "platform/SiblingTempFile.h"
#include "platform/TrimLow.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace Posix = Norvale::Posix;
using Norvale::TrimLow;

bool sameName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

/**
 * The process's file mode creation mask, read from /proc: umask() can only read it by setting
 * it, for every thread at once, and a file another thread creates in that moment would get the
 * wrong mode. Where /proc does not tell (no /proc, a kernel older than 4.7), the usual 022.
 */
mode_t currentUmask()
{
    constexpr mode_t Usual = 022;
    const QByteArray status = QByteArray::fromStdString(Posix::ReadSmallFile("/proc/self/status"));
    // "Umask:\t0022"
    constexpr char Key[] = "\nUmask:";
    const qsizetype at = status.indexOf(Key);
    if (at < 0)
        return Usual;
    const qsizetype from = at + qsizetype(sizeof Key - 1);
    const qsizetype end = status.indexOf('\n', from);
    bool ok = false;
    const uint mask = status.mid(from, end < 0 ? -1 : end - from).trimmed().toUInt(&ok, 8);
    return ok && mask <= 0777 ? mode_t(mask) : Usual;
}

} // namespace

TMemIniFile::TMemIniFile(const QString &FileName)
    : m_fileName(FileName)
{
    const QByteArray path = QFile::encodeName(FileName);
    Posix::Fd fd(::open(path.constData(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // A path whose folder is missing or is no folder holds no file either.
        if (errno == ENOENT || errno == ENOTDIR)
            return;
        const int code = errno;
        throw Norvale::FileOpenError(
            QStringLiteral("Cannot open file \"%1\". %2").arg(FileName, Posix::ErrorText(code)));
    }
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int code = errno;
            throw Norvale::FileOpenError(
                QStringLiteral("Cannot open file \"%1\". %2").arg(FileName, Posix::ErrorText(code)));
        }
        if (n == 0)
            break;
        bytes.append(buffer, n);
    }
    SetBytes(bytes);
}

void TMemIniFile::SetBytes(const QByteArray &Bytes)
{
    m_sections.clear();
    QByteArrayView view(Bytes);
    if (view.startsWith("\xEF\xBB\xBF"))
        view = view.sliced(3);
    const QString text = QString::fromUtf8(view);

    Section *current = nullptr;
    qsizetype pos = 0;
    const qsizetype size = text.size();
    while (pos <= size) {
        // Lines end at CR, LF or CR LF.
        qsizetype end = pos;
        while (end < size && text.at(end) != u'\r' && text.at(end) != u'\n')
            ++end;
        const QString line = TrimLow(text.mid(pos, end - pos));
        if (end < size && text.at(end) == u'\r' && end + 1 < size && text.at(end + 1) == u'\n')
            ++end;
        pos = end + 1;

        if (line.isEmpty() || line.startsWith(u';'))
            continue;
        if (line.startsWith(u'[') && line.endsWith(u']') && line.size() >= 2) {
            m_sections.append(Section{line.mid(1, line.size() - 2), {}});
            current = &m_sections.last();
            continue;
        }
        if (!current)
            continue; // lines before the first section belong to none and are not kept
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            current->Lines.append(Line{line, QString(), false});
        else
            current->Lines.append(Line{TrimLow(line.left(eq)), TrimLow(line.mid(eq + 1)), true});
    }
}

const TMemIniFile::Section *TMemIniFile::findSection(const QString &Name) const
{
    for (const Section &s : m_sections)
        if (sameName(s.Name, Name))
            return &s;
    return nullptr;
}

TMemIniFile::Section *TMemIniFile::findSection(const QString &Name)
{
    for (Section &s : m_sections)
        if (sameName(s.Name, Name))
            return &s;
    return nullptr;
}

const TMemIniFile::Line *TMemIniFile::findLine(const Section &S, const QString &Ident)
{
    for (const Line &l : S.Lines)
        if (l.HasEquals && sameName(l.Name, Ident))
            return &l;
    return nullptr;
}

QString TMemIniFile::ReadString(const QString &Section, const QString &Ident, const QString &Default) const
{
    const auto *s = findSection(Section);
    if (!s)
        return Default;
    const Line *l = findLine(*s, Ident);
    return l ? l->Value : Default;
}

bool TMemIniFile::ParseInteger(const QString &Text, int &Value)
{
    return Norvale::ReadIntegerText(Text, Value);
}

int TMemIniFile::ReadInteger(const QString &Section, const QString &Ident, int Default) const
{
    int value = 0;
    return ParseInteger(ReadString(Section, Ident, QString()), value) ? value : Default;
}

void TMemIniFile::WriteString(const QString &Section, const QString &Ident, const QString &Value)
{
    auto *s = findSection(Section);
    if (!s) {
        m_sections.append(TMemIniFile::Section{Section, {}});
        s = &m_sections.last();
    }
    for (Line &l : s->Lines) {
        if (l.HasEquals && sameName(l.Name, Ident)) {
            l.Value = Value;
            return;
        }
    }
    s->Lines.append(Line{Ident, Value, true});
}

void TMemIniFile::WriteInteger(const QString &Section, const QString &Ident, int Value)
{
    WriteString(Section, Ident, QString::number(Value));
}

bool TMemIniFile::SectionExists(const QString &Section) const
{
    return findSection(Section) != nullptr;
}

bool TMemIniFile::ValueExists(const QString &Section, const QString &Ident) const
{
    const auto *s = findSection(Section);
    return s && findLine(*s, Ident);
}

QByteArray TMemIniFile::FileBytes() const
{
    QString text;
    for (const Section &s : m_sections) {
        text += u'[' + s.Name + QStringLiteral("]\r\n");
        for (const Line &l : s.Lines)
            text += (l.HasEquals ? l.Name + u'=' + l.Value : l.Name) + QStringLiteral("\r\n");
        text += QStringLiteral("\r\n");
    }
    return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
}

void TMemIniFile::UpdateFile() const
{
    const QByteArray bytes = FileBytes();
    const QByteArray target = QFile::encodeName(m_fileName);
    auto fail = [this](int code) {
        throw Norvale::FileCreateError(
            QStringLiteral("Cannot create file \"%1\". %2").arg(m_fileName, Posix::ErrorText(code)));
    };
    // What earlier rewrites killed before their rename left behind.
    Norvale::SiblingTempFile::RemoveStale(target);
    // A new file beside the old one, renamed over it once complete: a crash mid-write leaves the
    // old settings in place, never a truncated file. It stays open, and so locked, until renamed.
    QByteArray temp;
    Posix::Fd fd(Norvale::SiblingTempFile::Create(target, temp));
    if (fd.get() < 0)
        fail(errno);
    mode_t mode = 0666;
    struct stat old;
    if (::stat(target.constData(), &old) == 0) {
        mode = old.st_mode & 07777;
    } else {
        mode &= ~currentUmask();
    }
    int code = 0;
    if (::fchmod(fd.get(), mode) != 0 || Posix::WriteAll(fd.get(), bytes.constData(), bytes.size()).error != 0
        || ::fsync(fd.get()) != 0)
        code = errno;
    if (code == 0 && ::rename(temp.constData(), target.constData()) != 0)
        code = errno;
    if (code != 0) {
        ::unlink(temp.constData());
        fail(code);
    }
    // Closed only now: the lock keeps a cleaner away until the rename; the data is on disk.
    fd.close();
}
