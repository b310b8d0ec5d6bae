/*
 * Keeps the table of command-line options, with their names, value placeholders and help text, and
 * builds everything said about them from it. ProgramOptionOf finds an entry by id; NamesOption
 * decides whether one argument names an entry; OptionHelp and the two synopsis builders format the
 * entries for the help text. The order of the table is the order in which the synopses list the
 * options. VersionLine and PrintVersion form the output of --version from the executable's version
 * resource.
 */
#include "receiver/ProgramOptions.h"

#include "core/Exception.h"
#include "platform/Folders.h"
#include "platform/VersionInfo.h"

#include <algorithm>
#include <cstdio>

namespace Norvale {

namespace {

// A line break in a help text starts a continuation line, which OptionHelp indents to HelpColumn;
// the text itself holds no indent.
constexpr ProgramOption Options[] = {
    {OptionId::Headless, "--headless", nullptr, nullptr, nullptr, false, false,
     "run without a window: print each message to standard output\n"
     "as its display line (date, time, hostname and raw text)"},
    {OptionId::Port, "--port", nullptr, "N", "a number", true, false,
     "the UDP port to listen on (default: the stored port, else 514;\n"
     "ports below 1024 need the right to bind them)"},
    {OptionId::Tcp, "--tcp", nullptr, nullptr, nullptr, true, false, "also receive over TCP, on the UDP port"},
    {OptionId::TcpPort, "--tcp-port", nullptr, "N", "a number", true, false, "also receive over TCP, on port N"},
    {OptionId::TlsPort, "--tls-port", nullptr, "N", "a number", true, false,
     "also receive syslog over TLS (RFC 5425; 6514 is its usual port)\n"
     "on port N; needs --tls-cert and --tls-key"},
    {OptionId::TlsCert, "--tls-cert", nullptr, "FILE", "a file", true, false,
     "the receiver's certificate for TLS (PEM, any intermediate\n"
     "certificates after it)"},
    {OptionId::TlsKey, "--tls-key", nullptr, "FILE", "a file", true, false,
     "the private key of that certificate (PEM); read at start"},
    {OptionId::TlsCa, "--tls-ca", nullptr, "FILE", "a file", true, false,
     "the CA certificates (PEM) that sign the clients' certificates"},
    {OptionId::TlsVerifyPeer, "--tls-verify-peer", nullptr, nullptr, nullptr, true, false,
     "accept only TLS clients whose certificate chains to --tls-ca"},
    {OptionId::Allow, "--allow", nullptr, "ADDR[/PREFIX][,...]", "an address", true, false,
     "take messages only from these IPv4 and IPv6 senders or networks\n"
     "(UDP, TCP and TLS; given again, adds; instead of the settings'\n"
     "Allowed Senders); others are dropped or closed and counted"},
    {OptionId::Json, "--json", nullptr, nullptr, nullptr, true, false,
     "print one JSON object per message instead, with the keys\n"
     "peer, raw, pri, facility, severity, timestamp, hostname,\n"
     "process, pid, pid_available, content, text, received,\n"
     "transport and, for a structured message, rfc5424"},
    {OptionId::Stats, "--stats", nullptr, nullptr, nullptr, true, false,
     "on exit, print the number of messages handled and the counts\n"
     "that --stats-interval prints to standard error"},
    {OptionId::StatsInterval, "--stats-interval", nullptr, "SECONDS", "a number", true, false,
     "print to standard error every SECONDS seconds (1..86400) the\n"
     "messages received by transport, printed, saved and not saved,\n"
     "output lines dropped, datagrams dropped by the kernel and\n"
     "truncated, the TCP and TLS connections open, refused and closed\n"
     "for a bad frame, failed TLS handshakes and senders not allowed;\n"
     "with --json as JSON objects; implies --stats"},
    {OptionId::Settings, "--settings", nullptr, "FILE", "a file", true, false,
     "read the settings from FILE instead of the window's settings.ini;\n"
     "a FILE that does not exist is an error"},
    {OptionId::SaveFolder, "--save-folder", nullptr, "DIR", "a folder", true, false,
     "append each raw message to DIR/syslog.txt, as if Save were on\n"
     "with that folder; DIR must exist and take a new file"},
    {OptionId::Rules, "--rules", nullptr, "FILE", "a file", true, false,
     "read the rules from FILE instead of the rules.ini beside the\n"
     "settings file; a FILE that does not exist is an error"},
    {OptionId::PerHostFiles, "--per-host-files", nullptr, nullptr, nullptr, true, false,
     "also append each raw message to syslog-HOST.txt in the save\n"
     "folder, one file per host, rules or not"},
    {OptionId::Help, "--help", "-h", nullptr, nullptr, false, false, "show this text"},
    {OptionId::Auto, "/auto", nullptr, nullptr, nullptr, false, true,
     "start listening on the stored port at once and go\n"
     "straight to the notification area"},
    {OptionId::Version, "--version", nullptr, nullptr, nullptr, false, true,
     "print the program's name and version and exit"},
};

// The help text starts in this column (counted from 0); a longer name gets a line of its own.
constexpr qsizetype HelpColumn = 14;
// A synopsis line grows to at most this many characters, except where one word alone is longer.
constexpr qsizetype UsageWidth = 79;

// The option's name text, then a blank and its value name when it takes a value, as the help and
// the synopses show it.
QString usageName(const ProgramOption &option)
{
    QString text = option.nameText();
    if (option.takesValue())
        text += u' ' + QString::fromLatin1(option.valueName);
    return text;
}

/// head, then the words separated by blanks; a word that would pass the width starts a new line,
/// indented to the end of head.
QString wrappedSynopsis(const QString &head, const QStringList &words)
{
    QString text = head;
    qsizetype lineLength = head.size();
    bool lineStart = true;
    for (const QString &word : words) {
        // Only a word that is not the first on its line moves to a new line, so an overlong word
        // still gets a line of its own. For example, at length 75 a word of 4 gives 75 + 1 + 4 =
        // 80 > 79, so it wraps.
        if (!lineStart && lineLength + 1 + word.size() > UsageWidth) {
            // Continuation lines are indented by as many blanks as head has, so the words line up
            // under the first one.
            text += u'\n' + QString(head.size(), u' ');
            lineLength = head.size();
            lineStart = true;
        }
        if (!lineStart) {
            text += u' ';
            ++lineLength;
        }
        text += word;
        lineLength += word.size();
        lineStart = false;
    }
    return text + u'\n';
}

} // namespace

std::span<const ProgramOption> ProgramOptions()
{
    return Options;
}

const ProgramOption &ProgramOptionOf(OptionId id)
{
    // Relies on every id asked for having an entry in Options: the search has no not-found result.
    return *std::find_if(std::begin(Options), std::end(Options),
                         [id](const ProgramOption &option) { return option.id == id; });
}

bool NamesOption(QStringView arg, const ProgramOption &option)
{
    const QLatin1String name(option.name);
    if (arg == name || (option.shortName && arg == QLatin1String(option.shortName)))
        return true;
    // The "name=value" form is only for options that take a value, and never for the short name.
    // The size test keeps arg[name.size()] in range. For example, "--port=514" and "--port=" match
    // --port, but "--portx" does not.
    return option.takesValue() && arg.size() > name.size() && arg.startsWith(name) && arg[name.size()] == u'=';
}

QString OptionHelp(const ProgramOption &option)
{
    const QString indent(HelpColumn, u' ');
    QString text = QStringLiteral("  ") + usageName(option);
    // The + 2 keeps at least two blanks before the help text. "  --tls-port N" (14 + 2 > 14) moves
    // its help to the next line, while "  --port N" (10 + 2 ≤ 14) is padded out to column 14.
    if (text.size() + 2 > HelpColumn)
        text += u'\n' + indent;
    else
        text = text.leftJustified(HelpColumn);
    // Each line break in the help text gets the column's indent after it, so continuation lines
    // start in HelpColumn too.
    text += QString::fromLatin1(option.help).replace(u'\n', u'\n' + indent);
    return text + u'\n';
}

QString HeadlessSynopsis()
{
    // The head opens a bracket before the headless switch that encloses all headless-only options.
    // The last option's word closes it, so at least one option must be headless-only.
    const QString head = QStringLiteral("Usage: norvale [") + ProgramOptionOf(OptionId::Headless).nameText() + u' ';
    QStringList words;
    for (const ProgramOption &option : Options) {
        if (option.headlessOnly)
            words.append(u'[' + usageName(option) + u']');
    }
    words.last() += u']'; // closes the bracket of the headless switch
    words.append(u'[' + ProgramOptionOf(OptionId::Help).nameText() + u']');
    return wrappedSynopsis(head, words);
}

QString HeadlessProgramSynopsis()
{
    // Unlike HeadlessSynopsis, there is no headless switch and no outer bracket; --help and
    // --version follow the headless-only options.
    const QString head = QStringLiteral("Usage: %1 ").arg(QLatin1String(HeadlessProgramName));
    QStringList words;
    for (const ProgramOption &option : Options) {
        if (option.headlessOnly)
            words.append(u'[' + usageName(option) + u']');
    }
    words.append(u'[' + ProgramOptionOf(OptionId::Help).nameText() + u']');
    words.append(u'[' + ProgramOptionOf(OptionId::Version).nameText() + u']');
    return wrappedSynopsis(head, words);
}

bool OptionGiven(const QStringList &args, OptionId id)
{
    // Only the bare name or short name counts, so "--port=514" in args does not make --port given.
    const ProgramOption &option = ProgramOptionOf(id);
    return args.contains(QLatin1String(option.name))
        || (option.shortName && args.contains(QLatin1String(option.shortName)));
}

bool VersionLine(const QString &ExeFile, QString &Line, QString &Error)
{
    TEXEVersionData data;
    quint16 major = 0;
    quint16 minor = 0;
    try {
        // Only a Norvale::Exception is turned into Error and false here; any other exception
        // leaves the function.
        ReadEXEVersionData(ExeFile, data);
    } catch (const Norvale::Exception &e) {
        Error = QString::fromUtf8(e.what());
        return false;
    }
    // On every false return Line is left as it was and Error says why.
    if (data.ProductName.isEmpty() || !ReadFileVersion(ExeFile, major, minor)) {
        Error = QStringLiteral("the version resource of %1 has no product name or version").arg(ExeFile);
        return false;
    }
    // For example, product name P with major 2 and minor 3 gives "P 2.3".
    Line = QStringLiteral("%1 %2.%3").arg(data.ProductName).arg(major).arg(minor);
    return true;
}

int PrintVersion()
{
    QString line;
    QString error;
    // The exit code is 1 with the reason on standard error, or 0 after the version line on
    // standard output, both in the local 8-bit encoding.
    if (!VersionLine(Folders::ExecutableFile(), line, error)) {
        std::fprintf(stderr, "norvale: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    std::fprintf(stdout, "%s\n", line.toLocal8Bit().constData());
    return 0;
}

} // namespace Norvale
