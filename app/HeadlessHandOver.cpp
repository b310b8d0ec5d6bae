/*
 * Finds the headless program beside the running executable and replaces this process with it
 * through execv. If that fails, it prints one error line and returns exit status 1.
 */
#include "app/HeadlessHandOver.h"

#include "core/Posix.h"
#include "platform/Folders.h"
#include "receiver/ProgramOptions.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace Norvale {

QString HeadlessProgramPath()
{
    return QDir(Folders::ExecutableFolder()).filePath(QLatin1String(HeadlessProgramName));
}

int HandOverToHeadlessProgram(char **argv)
{
    const QString path = HeadlessProgramPath();
    ::execv(QFile::encodeName(path).constData(), argv);
    // errno is saved at once, since the encoding and printing calls that follow may overwrite it.
    const int error = errno;
    std::fprintf(stderr, "norvale: cannot start the headless receiver %s: %s\n", path.toLocal8Bit().constData(),
                 Posix::ErrorText(error).toLocal8Bit().constData());
    return 1;
}

} // namespace Norvale
