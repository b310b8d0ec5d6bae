// Parses arbitrary bytes as settings.ini, writes the store out and parses that again: the written
// form is canonical (reading and writing it gives the same bytes) and reads back as the same store.
#include "fuzz/FuzzCheck.h"
#include "platform/IniFile.h"

#include <QList>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using Norvale::Fuzz::check;

const QByteArray Bom("\xEF\xBB\xBF");
const QString Missing = QStringLiteral("\u0000missing"); // no stored value holds a NUL at its start

// Blanks, as the reader trims them: every character up to and including the space.
bool isBlank(QChar c)
{
    return c.unicode() <= 0x20;
}

// The written form, taken apart by the rules it is written by: after the mark, per section a
// "[name]" line, its lines, and an empty line, every line ending in CR LF.
struct Written
{
    QStringList sections;
    struct Entry
    {
        qsizetype section;
        QString line;
    };
    QList<Entry> entries;
};

bool splitCanonical(const QByteArray &bytes, Written &out)
{
    if (!bytes.startsWith(Bom))
        return false;
    const QByteArrayView body = QByteArrayView(bytes).sliced(3);
    const QString text = QString::fromUtf8(body);
    if (text.toUtf8() != body)
        return false; // not valid UTF-8
    bool inSection = false;
    qsizetype pos = 0;
    while (pos < text.size()) {
        const qsizetype end = text.indexOf(QStringLiteral("\r\n"), pos);
        if (end < 0)
            return false;
        const QString line = text.mid(pos, end - pos);
        pos = end + 2;
        if (line.contains(u'\r') || line.contains(u'\n'))
            return false;
        if (!inSection) {
            if (!line.startsWith(u'[') || !line.endsWith(u']') || line.size() < 2)
                return false;
            out.sections.append(line.mid(1, line.size() - 2));
            inSection = true;
        } else if (line.isEmpty()) {
            inSection = false;
        } else {
            out.entries.append(Written::Entry{out.sections.size() - 1, line});
        }
    }
    return !inSection;
}

qsizetype firstSectionNamed(const QStringList &sections, const QString &name)
{
    for (qsizetype i = 0; i < sections.size(); ++i)
        if (sections[i].compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

void checkStore(const QByteArray &input)
{
    TMemIniFile first(QStringLiteral("/nonexistent-norvale-fuzz/settings.ini"));
    first.SetBytes(input);
    const QByteArray written = first.FileBytes();

    Written w;
    check(splitCanonical(written, w), "the written form is BOM, UTF-8, sections and CR LF lines");

    TMemIniFile second(first.FileName());
    second.SetBytes(written);
    check(second.FileBytes() == written, "rewriting the written form changes no byte");

    // Lookups are linear in the store; a bound keeps long inputs fast.
    const qsizetype bound = 200;
    for (qsizetype i = 0; i < std::min(bound, w.sections.size()); ++i)
        check(first.SectionExists(w.sections[i]) && second.SectionExists(w.sections[i]),
              "every written section exists");

    for (qsizetype i = 0; i < std::min(bound, w.entries.size()); ++i) {
        const auto &e = w.entries[i];
        check(!isBlank(e.line.front()) && !isBlank(e.line.back()), "a written line has no surrounding blanks");
        check(!e.line.startsWith(u';') && !(e.line.startsWith(u'[') && e.line.endsWith(u']')),
              "a written line reads back as neither comment nor section");
        const qsizetype eq = e.line.indexOf(u'=');
        if (eq < 0)
            continue;
        const QString name = e.line.left(eq);
        const QString stored = e.line.mid(eq + 1);
        check((name.isEmpty() || !isBlank(name.back())) && (stored.isEmpty() || !isBlank(stored.front())),
              "no blanks around the first \"=\"");

        // Only the first section of a name, and in it the first key of a name, is ever looked up.
        const QString &section = w.sections[e.section];
        if (firstSectionNamed(w.sections, section) != e.section)
            continue;
        QString expected = stored;
        for (qsizetype j = 0; j < i; ++j) {
            const auto &o = w.entries[j];
            const qsizetype oeq = o.line.indexOf(u'=');
            if (o.section == e.section && oeq >= 0 && o.line.left(oeq).compare(name, Qt::CaseInsensitive) == 0) {
                expected = o.line.mid(oeq + 1);
                break;
            }
        }
        const QString value = first.ReadString(section, name, Missing);
        check(value == expected && second.ReadString(section, name, Missing) == expected,
              "both stores hold the written value of each name");
        int n = 0;
        if (TMemIniFile::ParseInteger(value, n)) {
            check(first.ReadInteger(section, name, n ^ 1) == n, "ReadInteger reads what ParseInteger does");
            int back = 0;
            check(TMemIniFile::ParseInteger(QString::number(n), back) && back == n, "a written integer reads back");
        }
        // Storing the value already held changes nothing in the file.
        first.WriteString(section, name, value);
        check(first.FileBytes() == written, "rewriting an unchanged value changes no byte");
    }
}

// The constructor reads a file; an in-memory file gives it one cheaply.
void checkFileRead(const QByteArray &input)
{
    static const int fd = ::memfd_create("norvale-fuzz-ini", MFD_CLOEXEC);
    static const QString path = QStringLiteral("/proc/self/fd/%1").arg(fd);
    check(fd >= 0, "memfd_create works");
    check(::ftruncate(fd, 0) == 0, "the scratch file can be emptied");
    check(::pwrite(fd, input.constData(), size_t(input.size()), 0) == input.size(), "the scratch file can be written");
    TMemIniFile fromFile(path);
    TMemIniFile fromBytes(path);
    fromBytes.SetBytes(input);
    check(fromFile.FileBytes() == fromBytes.FileBytes(), "a file reads as its bytes do");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        checkStore(input);
        checkFileRead(input);
    } catch (...) {
        check(false, "no error escapes reading bytes");
    }
    return 0;
}
