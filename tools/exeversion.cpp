// exeversion FILE: prints the version resource of FILE as one JSON object: the table key, the
// file version "major.minor", then the twelve strings (empty when the resource lacks one).
// On failure prints the error to standard error and exits with 1.

#include "platform/VersionInfo.h"

#include <QString>

#include <cstdio>

namespace {

QByteArray jsonString(const QString &s)
{
    QByteArray out = "\"";
    for (QChar c : s) {
        const char16_t u = c.unicode();
        if (u == u'"' || u == u'\\') {
            out += '\\';
            out += char(u);
        } else if (u < 0x20) {
            out += QString::asprintf("\\u%04x", unsigned(u)).toLatin1();
        } else {
            out += QString(c).toUtf8();
        }
    }
    return out + '"';
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: exeversion FILE\n");
        return 2;
    }
    const QString fileName = QString::fromLocal8Bit(argv[1]);
    QByteArray block;
    int code = Norvale::VersionInfo::LoadVersionBlock(fileName, block);
    TEXEVersionData data;
    QString key;
    if (code == 0)
        code = Norvale::VersionInfo::FillVersionData(block, data, &key);
    if (code != 0) {
        std::fprintf(stderr, "%s\n", Norvale::OsError(code).what());
        return 1;
    }
    QByteArray out = "{\"key\": " + jsonString(key) + ", \"file_version\": " + jsonString(FileVersionText(fileName));
    for (int i = 0; i < 12; ++i)
        out += ", \"" + QByteArray(Norvale::VersionInfo::StringNames[i])
            + "\": " + jsonString(*Norvale::VersionInfo::FieldByIndex(data, i));
    out += "}\n";
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    return 0;
}
