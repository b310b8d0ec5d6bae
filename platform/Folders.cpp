#include "platform/Folders.h"

#include "core/Posix.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool IsDirectoryWritable(const QString &Folder)
{
    const QString probe = Norvale::Folders::WithTrailingSlash(Folder) + QStringLiteral("chk.tmp");
    const QByteArray path = QFile::encodeName(probe);
    const Norvale::Posix::Fd fd(::open(path.constData(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return false;
    ::unlink(path.constData());
    return true;
}

namespace Norvale::Folders {

QString WithTrailingSlash(const QString &Folder)
{
    return Folder.endsWith(u'/') ? Folder : Folder + u'/';
}

QString ExecutableFile()
{
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || n >= ssize_t(sizeof buffer))
        return QString();
    return QFile::decodeName(QByteArray(buffer, n));
}

QString ExecutableFolder()
{
    const QString file = ExecutableFile();
    const qsizetype slash = file.lastIndexOf(u'/');
    return slash <= 0 ? QStringLiteral("/") : file.left(slash);
}

QString ConfigHome()
{
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    // cleanPath: a service's home may be "/" itself.
    return QDir::cleanPath(QDir::homePath() + QStringLiteral("/.config"));
}

QString DocumentsFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

bool IsSystemProgramFolder(const QString &Folder)
{
    const auto below = [](const QString &path) {
        for (const QLatin1String root : {QLatin1String("/usr"), QLatin1String("/bin"), QLatin1String("/sbin")}) {
            if (path == root || path.startsWith(root + u'/'))
                return true;
        }
        return false;
    };
    if (Folder.isEmpty())
        return false;
    // By the text as well as the target: /bin may be a link into /usr, or a real folder.
    const QString resolved = QFileInfo(Folder).canonicalFilePath();
    return below(QDir::cleanPath(Folder)) || (!resolved.isEmpty() && below(resolved));
}

QString ChooseSettingsFolder(const QString &ExeFolder, const QString &ConfigBase, const QString &Company,
                             const QString &Product, FolderCreation Creation, const WritableProbe &IsWritable)
{
    // Not even probed there: the probe itself would leave a trace in a system folder.
    if (!IsSystemProgramFolder(ExeFolder) && IsWritable(ExeFolder))
        return WithTrailingSlash(ExeFolder);
    const QString companyFolder = WithTrailingSlash(ConfigBase) + Company;
    const QString productFolder = companyFolder + u'/' + Product;
    if (Creation == FolderCreation::Create) {
        // A fresh account may have no configuration folder yet; unlike the per-user data folder
        // of other systems it is not guaranteed to exist.
        QDir().mkpath(ConfigBase);
        QDir().mkdir(companyFolder);
        QDir().mkdir(productFolder);
    }
    return productFolder + u'/';
}

QString ChooseSaveFolder(const QString &Stored, const QString &Documents, const QString &Product)
{
    if (IsDirectoryWritable(Stored))
        return Stored;
    const QString folder = WithTrailingSlash(Documents) + Product;
    if (QFileInfo(folder).isDir())
        return folder;
    // The documents folder itself may be missing on a fresh account; the product folder below it
    // is the one level that must come into being here.
    QDir().mkpath(Documents);
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0777) != 0) {
        const int code = errno;
        if (code == EEXIST && QFileInfo(folder).isDir())
            return folder;
        throw FolderCreateError(QStringLiteral("Cannot create folder \"%1\". %2").arg(folder, Posix::ErrorText(code)));
    }
    return folder;
}

} // namespace Norvale::Folders
