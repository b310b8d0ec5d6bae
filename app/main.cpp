#include "gui/AppForm.h"
#include "gui/ErrorBox.h"
#include "receiver/HeadlessReceiver.h"
#include "gui/UiLatencyProbe.h"
#include "platform/NamedMutex.h"
#include "services/UpdateCheck.h"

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

    // Qt would abort without a display; say what works instead.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fputs("norvale: no display to show the window on (DISPLAY and WAYLAND_DISPLAY are unset); "
                   "use --headless\n",
                   stderr);
        return 2;
    }

    // Held for the life of the process; a second copy starts and runs normally.
    const NamedMutex mutex(QStringLiteral("KELMORA_Norvale"));

    int exitCode = 0;
    {
        Norvale::Application app(argc, argv);
        Norvale::setApplicationTitle(QStringLiteral("Norvale"));
        // The window hides to the tray and other windows come and go: only closing the main window
        // or "Exit" ends the program.
        QApplication::setQuitOnLastWindowClosed(false);

        TAppForm form;
        form.show();
        Norvale::UiLatencyProbe::startFromEnvironment(form.Memo1); // only for load measurements
        exitCode = app.exec();
    }
    // The window has written everything it owns; an update check still waiting on the network is
    // not waited for.
    Norvale::EndProcessIfCheckRunning(exitCode);
    return exitCode;
}
