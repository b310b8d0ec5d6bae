#include "app/CommandLine.h"
#include "app/HeadlessHandOver.h"
#include "gui/AppForm.h"
#include "gui/ErrorBox.h"
#include "gui/LargePane.h"
#include "gui/PaneControls.h"
#include "gui/UiLatencyProbe.h"
#include "platform/NamedMutex.h"
#include "platform/TerminationSignals.h"
#include "receiver/ProgramOptions.h"
#include "services/UpdateCheck.h"

#include <QStringList>

#include <csignal>
#include <cstdio>

int main(int argc, char **argv)
{
    // A file size limit would otherwise end the program at the first append past it; ignored, the
    // append fails with EFBIG and only the messages that do not fit are lost.
    std::signal(SIGXFSZ, SIG_IGN);

    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));

    namespace CommandLine = Norvale::CommandLine;
    const auto given = [&args](Norvale::OptionId id) { return Norvale::OptionGiven(args, id); };
    if (given(Norvale::OptionId::Help)) {
        std::fputs(CommandLine::Usage().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (given(Norvale::OptionId::Version))
        return Norvale::PrintVersion();
    // The headless receiver is a program of its own that loads no window library; it takes over
    // this process before anything of the window's has happened.
    if (given(Norvale::OptionId::Headless))
        return Norvale::HandOverToHeadlessProgram(argv);
    // Without this the window would open and silently ignore what was surely meant for headless.
    if (const QString option = CommandLine::HeadlessOnlyOption(args); !option.isEmpty()) {
        std::fprintf(stderr, "norvale: %s needs --headless\n%s", option.toLocal8Bit().constData(),
                     CommandLine::Usage().toLocal8Bit().constData());
        return 2;
    }

    const auto unknownOption = [](const QString &option) {
        std::fprintf(stderr, "norvale: unknown option: %s\n%s", option.toLocal8Bit().constData(),
                     CommandLine::Usage().toLocal8Bit().constData());
        return 2;
    };
    // A mistyped option is the first thing to mend, and without a display it would hide behind
    // the display error. Qt's own options are left for Qt.
    if (const QString option = CommandLine::UnknownOptionBeforeQt(args); !option.isEmpty())
        return unknownOption(option);

    // Qt would abort without a display; say what works instead.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fputs("norvale: no display to show the window on (DISPLAY and WAYLAND_DISPLAY are unset); "
                   "use --headless\n",
                   stderr);
        return 2;
    }

    // Held for the life of the process; a second copy starts and runs normally.
    const Norvale::NamedMutex mutex(QStringLiteral("KELMORA_Norvale"));

    int exitCode = 0;
    {
        Norvale::Application app(argc, argv);
        // Qt has taken its own options out by now; a "--" option left over is nobody's.
        if (const QString option = CommandLine::UnknownWindowOption(QCoreApplication::arguments().mid(1));
            !option.isEmpty())
            return unknownOption(option);
        QGuiApplication::setDesktopFileName(QString::fromLatin1(CommandLine::DesktopEntryId));
        Norvale::setApplicationTitle(QStringLiteral("Norvale"));
        // The window hides to the tray and other windows come and go: only closing the main window
        // or "Exit" ends the program.
        QApplication::setQuitOnLastWindowClosed(false);
        // Logout, service managers and kill leave through the same exit path as "Exit", so that
        // what the window still holds is written before the process ends.
        const Norvale::TerminationSignals terminationSignals([](int) { QCoreApplication::quit(); });

        TAppForm form;
        form.show();
        // Only for load measurements.
        if (Norvale::UiLatencyProbe *probe = Norvale::UiLatencyProbe::startFromEnvironment(form.Memo1)) {
            const Norvale::LargePane *large = form.PaneTools().largePane();
            probe->setLines(form.PaneLines(), [large] { return qint64(large->kept().store().textBytes()); });
        }
        form.PaneTools().startFromEnvironment(); // the same, with find and filter on
        exitCode = app.exec();
    }
    // The window has written everything it owns; an update check still waiting on the network is
    // not waited for.
    Norvale::EndProcessIfCheckRunning(exitCode);
    return exitCode;
}
