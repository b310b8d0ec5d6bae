/*
 * Builds the usage text and checks the command line in three stages for main. The first stage
 * finds options that only the headless receiver takes. The second stage finds unknown "--" options
 * before Qt sees the arguments. The third finds "--" options still left after Qt has removed its
 * own. The stage before Qt skips Qt's options, and their values, by fixed lists of names, so it
 * never refuses what Qt would take. The stage after Qt catches what those lists let through. Which
 * options are headless-only, and their help texts, come from the program-option table.
 */
#include "app/CommandLine.h"

#include "receiver/HeadlessReceiver.h"
#include "receiver/ProgramOptions.h"

#include <algorithm>
#include <iterator>

namespace Norvale::CommandLine {

// The headless part comes first, then the window's own invocation, with help for Auto and Version
// taken from the option table, so the text follows that table.
QString Usage()
{
    return HeadlessUsage()
        + QStringLiteral("\n"
                         "Without --headless the main window opens:\n"
                         "  norvale [/auto]\n")
        + OptionHelp(ProgramOptionOf(OptionId::Auto))
        + QStringLiteral("Qt's own options (such as -platform NAME) pass to Qt.\n"
                         "\n")
        + OptionHelp(ProgramOptionOf(OptionId::Version));
}

QString HeadlessOnlyOption(const QStringList &Args)
{
    // The outer loop runs over the arguments, so the result is the first offending argument in
    // command-line order, returned as typed, not the first in table order.
    for (const QString &arg : Args) {
        for (const ProgramOption &option : ProgramOptions()) {
            if (option.headlessOnly && NamesOption(arg, option))
                return arg;
        }
    }
    return {};
}

namespace {

// Qt's own options, named without their dash: what the core, QGuiApplication, QApplication and the
// X11 platform take out of the arguments, with one dash or two. The X11 ones are taken only on
// X11; elsewhere they are left over and found after Qt.
const char *const QtOptionsWithValue[] = {"platform",
                                          "platformpluginpath",
                                          "platformtheme",
                                          "plugin",
                                          "qwindowgeometry",
                                          "qwindowicon",
                                          "qwindowtitle",
                                          "session",
                                          "style",
                                          "stylesheet",
                                          "qmljsdebugger",
                                          "display",
                                          "name",
                                          "visual",
                                          "geometry",
                                          "title",
                                          "icon"};
// Flags take no value, so nothing after them is skipped.
const char *const QtFlagOptions[] = {"reverse", "testability", "widgetcount", "qdebug", "qdevel", "dograb", "nograb"};
// These carry their value in the same argument after '=', so they are matched as prefixes of the
// dashless name.
const char *const QtJoinedOptions[] = {"style=", "stylesheet=", "qmljsdebugger="};

// Taking the array by reference lets the element count come from each list's own length. The
// comparison is exact and case-sensitive.
template <std::size_t N>
bool isAnyOf(const QString &name, const char *const (&names)[N])
{
    return std::any_of(std::begin(names), std::end(names), [&](const char *n) { return name == QLatin1String(n); });
}

} // namespace

QString UnknownOptionBeforeQt(const QStringList &Args)
{
    for (qsizetype i = 0; i < Args.size(); ++i) {
        const QString &arg = Args.at(i);
        // Arguments without a leading dash are positional words or values, and are not checked
        // here.
        if (!arg.startsWith(u'-'))
            continue;
        // Stripping one or two dashes lets "-platform" and "--platform" match the same entry;
        // "--style=fusion" becomes "style=fusion", which the "style=" prefix accepts.
        const QString name = arg.mid(arg.startsWith(QLatin1String("--")) ? 2 : 1);
        // For "--platform offscreen" the loop steps over "offscreen". When such an option is the
        // last argument, i passes the end and the loop stops.
        if (isAnyOf(name, QtOptionsWithValue)) {
            ++i; // its value, whatever it looks like, is Qt's
            continue;
        }
        if (isAnyOf(name, QtFlagOptions)
            || std::any_of(std::begin(QtJoinedOptions), std::end(QtJoinedOptions),
                           [&](const char *prefix) { return name.startsWith(QLatin1String(prefix)); }))
            continue;
        // Only double-dash arguments are refused; an unknown single-dash one passes here and is
        // left for Qt.
        if (arg.startsWith(QLatin1String("--")))
            return arg;
    }
    return {};
}

QString UnknownWindowOption(const QStringList &Remaining)
{
    // Single-dash leftovers are not reported; only "--" arguments count as unknown.
    for (const QString &arg : Remaining) {
        if (arg.startsWith(QLatin1String("--")))
            return arg;
    }
    return {};
}

} // namespace Norvale::CommandLine
