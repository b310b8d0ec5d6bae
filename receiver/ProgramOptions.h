#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <span>

namespace Norvale {

/// The headless receiver's own program, installed beside the window's `norvale`, which hands
/// `norvale --headless` over to it.
inline constexpr char HeadlessProgramName[] = "norvale-headless";

enum class OptionId {
    Headless,
    Port,
    Tcp,
    TcpPort,
    TlsPort,
    TlsCert,
    TlsKey,
    TlsCa,
    TlsVerifyPeer,
    Allow,
    Json,
    Stats,
    StatsInterval,
    Settings,
    SaveFolder,
    Rules,
    PerHostFiles,
    Help,
    Auto,
    Version
};

/// One option of the program's command line. The headless parser, the usage text and the window's
/// refusal of headless options all read the one table of these, so an option is declared once.
struct ProgramOption
{
    OptionId id;
    const char *name; // "--port"
    const char *shortName; // another spelling ("-h"), or null
    const char *valueName; // the value's name in the usage ("N"); null: the option takes no value
    const char *valueNeeded; // what a missing value's error asks for ("a number")
    bool headlessOnly; // only the headless receiver takes it; the window refuses it
    bool windowPart; // listed with the window's part of the usage, not the receiver's
    const char *help; // the usage's text for it, one line per '\n'

    bool takesValue() const { return valueName != nullptr; }
    QString nameText() const { return QString::fromLatin1(name); }
};

/// Every option, in the order the usage lists them.
std::span<const ProgramOption> ProgramOptions();

/// The table's entry for id.
const ProgramOption &ProgramOptionOf(OptionId id);

/// Whether args name the option with id anywhere, in either spelling (as the entry looks for
/// --help and --version before anything else).
bool OptionGiven(const QStringList &args, OptionId id);

/// Whether arg names option: its name (or short name) alone, or "name=VALUE" for one that takes a value.
bool NamesOption(QStringView arg, const ProgramOption &option);

/// The option's lines in the usage: two blanks, the name and value name, then the help text from
/// column 15 (on a line of its own below a name that does not fit in front of it).
QString OptionHelp(const ProgramOption &option);

/// The usage's synopsis of the headless receiver, from "Usage:" to "[--help]", wrapped within
/// 79 columns.
QString HeadlessSynopsis();

/// The same for the headless program: "Usage: norvale-headless [--port N] ... [--help] [--version]".
QString HeadlessProgramSynopsis();

/// "<ProductName> <major>.<minor>" from the version resource of ExeFile. False, with Error set,
/// when the file has no readable version resource.
bool VersionLine(const QString &ExeFile, QString &Line, QString &Error);

/// What --version does: prints the version line of the running executable to standard output and
/// returns 0, or prints why there is none to standard error and returns 1.
int PrintVersion();

} // namespace Norvale
