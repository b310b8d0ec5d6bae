// The headless receiver as a program of its own: the receiver layer and below on Qt Core, and no
// window, network-client or TLS library, so that a server loads only what receiving, parsing,
// printing and saving need. `norvale --headless` hands over to it with the same arguments, so
// "--headless" is taken here too and changes nothing.
#include "receiver/HeadlessReceiver.h"
#include "receiver/ProgramOptions.h"

#include <QStringList>

#include <malloc.h>

#include <csignal>
#include <cstdio>

int main(int argc, char **argv)
{
    // A server's resident memory should stay flat: large buffers come from and go back to the
    // system at once (glibc would otherwise raise this bound after each large free and keep such
    // buffers in its heap), free memory at the heap's top is returned soon, and the few threads
    // share two arenas instead of one each.
    ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    ::mallopt(M_ARENA_MAX, 2);

    // A file size limit would otherwise end the program at the first append past it; ignored, the
    // append fails with EFBIG and only the messages that do not fit are lost.
    std::signal(SIGXFSZ, SIG_IGN);

    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));

    if (Norvale::OptionGiven(args, Norvale::OptionId::Help)) {
        std::fputs(Norvale::HeadlessProgramUsage().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (Norvale::OptionGiven(args, Norvale::OptionId::Version))
        return Norvale::PrintVersion();
    return Norvale::RunHeadless(args);
}
