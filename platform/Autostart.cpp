/*
 * Keeps per-user logon values as XDG autostart desktop entries, one file per value name in a
 * folder fixed at construction. WriteString splits the value with SplitValue, quotes it with
 * ExecLine and saves the whole entry. ReadString finds the Exec key under [Desktop Entry], undoes
 * the escapes with ParseExecLine and rejoins the result with JoinValue.
 */
#include "platform/Autostart.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace Norvale {

namespace {

QString defaultFolder()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is treated like an unset one and falls back to ~/.config.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/autostart");
}

// Characters that make an argument need quoting in an Exec line.
bool needsQuotes(const QString &arg)
{
    // An empty argument needs quotes, or it would vanish between the separating spaces.
    if (arg.isEmpty())
        return true;
    for (QChar c : arg)
        if (c.unicode() <= 0x20 || QStringView(u"\"'\\><~|&;$*?#()`").contains(c))
            return true;
    return false;
}

// The string-value escapes of a desktop entry, applied on top of the Exec quoting.
QString escapeString(const QString &s)
{
    QString out;
    for (QChar c : s) {
        switch (c.unicode()) {
        case u'\\':
            out += QStringLiteral("\\\\");
            break;
        case u'\n':
            out += QStringLiteral("\\n");
            break;
        case u'\t':
            out += QStringLiteral("\\t");
            break;
        case u'\r':
            out += QStringLiteral("\\r");
            break;
        default:
            out += c;
        }
    }
    // A leading blank would be lost to the reader's trimming.
    if (out.startsWith(u' '))
        out.replace(0, 1, QStringLiteral("\\s"));
    return out;
}

QString unescapeString(const QString &s)
{
    QString out;
    for (qsizetype i = 0; i < s.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept as it is.
        if (s.at(i) != u'\\' || i + 1 == s.size()) {
            out += s.at(i);
            continue;
        }
        const QChar n = s.at(++i);
        switch (n.unicode()) {
        case u's':
            out += u' ';
            break;
        case u'n':
            out += u'\n';
            break;
        case u't':
            out += u'\t';
            break;
        case u'r':
            out += u'\r';
            break;
        case u'\\':
            out += u'\\';
            break;
        default:
            out += u'\\';
            out += n;
        }
    }
    return out;
}

QString safeFileName(const QString &name)
{
    QString out;
    for (QChar c : name)
        out += (c == u'/' || c.unicode() < 0x20 || c.unicode() == 0x7F) ? QChar(u'_') : c;
    // A name that comes out empty or starts with a dot gets a leading underscore, so the entry is
    // never a hidden file; for example, ../x becomes _.._x.
    if (out.isEmpty() || out.startsWith(u'.'))
        out.prepend(u'_');
    return out;
}

} // namespace

AutostartEntry::AutostartEntry()
    : m_folder(defaultFolder())
{ }

AutostartEntry::AutostartEntry(const QString &AutostartFolder)
    : m_folder(AutostartFolder)
{ }

QString AutostartEntry::EntryPath(const QString &Name) const
{
    return m_folder + u'/' + safeFileName(Name) + QStringLiteral(".desktop");
}

QStringList AutostartEntry::SplitValue(const QString &Value)
{
    QStringList args;
    QString rest = Value;
    if (rest.startsWith(u'"')) {
        // The program runs to the last quote: the arguments after it hold none, the path may.
        const qsizetype close = rest.lastIndexOf(u'"');
        // With only an opening quote, close is 0 and the whole value, quote included, is split on
        // spaces.
        if (close > 0) {
            args << rest.mid(1, close - 1);
            rest = rest.mid(close + 1);
        }
    }
    args += rest.split(u' ', Qt::SkipEmptyParts);
    return args;
}

QString AutostartEntry::JoinValue(const QStringList &Arguments)
{
    if (Arguments.isEmpty())
        return QString();
    // Only the program is wrapped in quotes, and the rest is joined by single spaces as it is; for
    // example, /opt/norvale and /auto give "/opt/norvale" /auto.
    QString value = u'"' + Arguments.first() + u'"';
    for (qsizetype i = 1; i < Arguments.size(); ++i)
        value += u' ' + Arguments.at(i);
    return value;
}

QString AutostartEntry::ExecLine(const QStringList &Arguments)
{
    QStringList parts;
    for (qsizetype i = 0; i < Arguments.size(); ++i) {
        QString arg = Arguments.at(i);
        // Percent signs start field codes in an Exec line, so each one is doubled; ParseExecLine
        // halves them again.
        arg.replace(u'%', QStringLiteral("%%"));
        if (i == 0 || needsQuotes(arg)) {
            QString quoted;
            for (QChar c : arg) {
                if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
                    quoted += u'\\';
                quoted += c;
            }
            arg = u'"' + quoted + u'"';
        }
        parts << arg;
    }
    // The string escapes go over the quoting, so backslashes double again: the argument a"b
    // becomes "a\"b" after quoting and "a\\"b" in the file.
    return escapeString(parts.join(u' '));
}

bool AutostartEntry::ParseExecLine(const QString &Line, QStringList &Arguments)
{
    // The layers come off in the reverse order of ExecLine: string escapes first, then quotes.
    const QString text = unescapeString(Line);
    Arguments.clear();
    QString current;
    bool inArg = false, quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            if (c == u'\\' && i + 1 < text.size()) {
                current += text.at(++i);
            } else if (c == u'"') {
                quoted = false;
            } else {
                current += c;
            }
        } else if (c == u'"') {
            quoted = inArg = true;
        } else if (c == u' ' || c == u'\t') {
            if (inArg)
                Arguments << current;
            current.clear();
            inArg = false;
        } else {
            current += c;
            inArg = true;
        }
    }
    // An unclosed quote makes the line malformed and may leave Arguments partly filled.
    if (quoted)
        return false;
    if (inArg)
        Arguments << current;
    for (QString &arg : Arguments)
        arg.replace(QStringLiteral("%%"), QStringLiteral("%"));
    return true;
}

QString AutostartEntry::ReadString(const QString &Name) const
{
    QFile file(EntryPath(Name));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    bool inEntry = false;
    for (QString line : lines) {
        line = line.trimmed();
        // Each section header turns matching on or off, so only Exec keys under [Desktop Entry]
        // count.
        if (line.startsWith(u'[')) {
            inEntry = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        if (!inEntry || !line.startsWith(QStringLiteral("Exec")))
            continue;
        const qsizetype eq = line.indexOf(u'=');
        // The key before the equals sign must be exactly Exec after trimming, which skips keys
        // such as Exec[de].
        if (eq < 0 || QStringView(line).first(eq).trimmed() != u"Exec")
            continue;
        QStringList args;
        // The first Exec key decides, and a malformed one gives an empty result rather than
        // falling through to a later key.
        if (!ParseExecLine(line.mid(eq + 1).trimmed(), args))
            return QString();
        return JoinValue(args);
    }
    return QString();
}

void AutostartEntry::WriteString(const QString &Name, const QString &Value)
{
    const QString content = QStringLiteral("[Desktop Entry]\n"
                                           "Type=Application\n"
                                           "Name=%1\n"
                                           "Exec=%2\n"
                                           "X-GNOME-Autostart-enabled=true\n")
                                .arg(escapeString(Name), ExecLine(SplitValue(Value)));
    QDir().mkpath(m_folder);
    // QSaveFile writes to a temporary file and renames it on commit, so a failure leaves any
    // earlier entry in place.
    QSaveFile file(EntryPath(Name));
    if (!file.open(QIODevice::WriteOnly) || file.write(content.toUtf8()) < 0 || !file.commit())
        throw Norvale::Platform::PlatformError(QStringLiteral("Failed to set data for '%1'").arg(Name));
}

bool AutostartEntry::DeleteValue(const QString &Name)
{
    return QFile::remove(EntryPath(Name));
}

} // namespace Norvale
