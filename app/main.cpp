#include "app/HeadlessReceiver.h"

#include <QStringList>

#include <cstdio>

int main(int argc, char **argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));

    if (args.contains(QLatin1String("--help")) || args.contains(QLatin1String("-h"))) {
        std::fputs(Norvale::HeadlessUsage().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (args.contains(QLatin1String("--headless")))
        return Norvale::RunHeadless(args);

    std::fputs("norvale: window not available in this build; use --headless\n", stderr);
    return 2;
}
