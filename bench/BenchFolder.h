#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <map>
#include <string>

#include <sys/statfs.h>

namespace Norvale::Bench {

/// A folder of the benchmark's own, removed at exit: under NORVALE_BENCH_DIR, else the working
/// folder (a disk, where users keep their files, unlike /tmp on many systems). name: "bench_x".
inline QString BenchFolder(const char *name)
{
    static QTemporaryDir dir([name] {
        const QByteArray chosen = qgetenv("NORVALE_BENCH_DIR");
        return (chosen.isEmpty() ? QDir::currentPath() : QString::fromLocal8Bit(chosen)) + QLatin1Char('/')
            + QLatin1String(name) + QStringLiteral("-XXXXXX");
    }());
    return dir.path();
}

/// The file system folder lies on, to print beside the figures.
inline std::string FileSystemType(const QString &folder)
{
    struct statfs st = {};
    if (::statfs(QFile::encodeName(folder).constData(), &st) != 0)
        return "unknown";
    static const std::map<unsigned long, const char *> names = {
        {0xEF53, "ext2/ext3/ext4"}, {0x01021994, "tmpfs"}, {0x58465342, "xfs"},   {0x9123683E, "btrfs"},
        {0x794C7630, "overlayfs"},  {0x6969, "nfs"},       {0x858458F6, "ramfs"}, {0x2FC12FC1, "zfs"},
    };
    const auto found = names.find(static_cast<unsigned long>(st.f_type));
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lX", static_cast<unsigned long>(st.f_type));
    return found != names.end() ? std::string(found->second) + " (" + hex + ")" : std::string(hex);
}

} // namespace Norvale::Bench
