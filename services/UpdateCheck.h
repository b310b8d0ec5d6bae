#pragma once

#include "platform/IniFile.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace Norvale {

/// update.ini under the user's configuration folder: <configHome>/KELMORA/Norvale/update.ini.
QString UpdateStorePath(const QString &configHome);

/// The operating system as the check reports it, e.g. "Debian GNU/Linux 12 (bookworm) (Version
/// 6.1, Build 0, 64-bit Edition)": PRETTY_NAME of os-release (else "Linux"), the kernel release's
/// first three numbers (0 where missing) and the word size of the machine's architecture.
QString OperatingSystemText();
QString OperatingSystemText(const QString &prettyName, const QString &kernelRelease, const QString &machine);
/// PRETTY_NAME of an os-release file's content, unquoted; empty when it has none.
QString OsReleasePrettyName(const QByteArray &osRelease);

/// The lines of an answer: split at CR LF, CR or LF; a final line break ends the last line.
QStringList AnswerLines(const QString &answer);

/// What the check takes from the endpoint's answer; the values are empty where a line is missing
/// or not of the form "<tag>value</tag>".
struct UpdateAnswer
{
    /// Not beginning with "ERROR", and line 4 holds the result 0 or 1.
    bool Valid = false;
    QString AnnouncedVersion; // line 1, "version"
    QString DownloadURL; // line 2, "url"
    QString Important; // line 6, "important"
};

UpdateAnswer ReadUpdateAnswer(const QString &answer);

/// Whether the announced version differs from the program's own and, its dots removed, reads as
/// an integer: the condition, apart from the user's setting and the daily limit, for a notice.
bool AnnouncesOtherVersion(const QString &announcedVersion, const QString &appVersion);

/**
 * Hands the answer's important message from the check thread to the user-interface thread and
 * makes the check thread wait until the box has been closed, or until the user-interface side
 * has gone away.
 */
class ImportantMessageChannel final : public std::enable_shared_from_this<ImportantMessageChannel>
{
public:
    /// Runs on the check thread, under the channel's lock: it must only hand the box over (post
    /// it) and return. closed() is to be called, from any thread, once the box has been closed.
    using Presenter = std::function<void(const QString &caption, const QString &text, std::function<void()> closed)>;

    void attach(Presenter presenter);
    /// Afterwards no box is handed over any more and a waiting check thread goes on at once.
    void detach();
    /// Check thread: hands the box over and waits; returns at once when nobody is attached.
    void showAndWait(const QString &caption, const QString &text);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Presenter m_presenter;
    bool m_detached = false;
};

/// What the check thread takes from the program; copied, so the thread owns it.
struct UpdateCheckInputs
{
    QString AppCaption;
    QString AppVersion; // major.minor, e.g. "2.4"
    QString StorePath; // UpdateStore's file
};

/**
 * State of one update check, shared by the check thread and the user-interface thread. The thread
 * writes the results and then, last of all, CheckFinished (release); the user-interface thread
 * reads the results only after it has seen CheckFinished true (acquire), and the store only then.
 */
class UpdateCheckState final
{
public:
    int ShowUpdateSetting = 0;
    QString AnnouncedVersion;
    QString DownloadURL;
    bool UpdateMenuEnabled = false;
    bool NewVersionFound = false;
    bool CheckFailed = false;
    /// UpdateStore; null when an existing update.ini could not be read. Its folder is created
    /// with the first write.
    std::unique_ptr<TMemIniFile> Store;
    std::atomic<bool> CheckFinished{false};
    const std::shared_ptr<ImportantMessageChannel> Important = std::make_shared<ImportantMessageChannel>();

    /// The menu's switch: stores "ShowUpdate" as "1" or "0". Does nothing without a store; raises
    /// FileCreateError when update.ini or its folder cannot be written.
    void WriteShowUpdate(bool on);
};

/// The whole check, run on the calling thread; ends by publishing CheckFinished. Never raises.
void RunCheck(UpdateCheckState &state, const UpdateCheckInputs &inputs);

/// Starts the check thread, which owns its inputs and shares the state; returns at once.
/// @throws std::system_error when no thread can be started (the system is out of threads, say).
std::shared_ptr<UpdateCheckState> StartUpdateCheck(UpdateCheckInputs inputs,
                                                   ImportantMessageChannel::Presenter presenter);

/// Starts a thread that runs body, or raises std::system_error as std::thread does.
using CheckThreadStarter = std::function<std::thread(std::function<void()> body)>;
/// Test-only: replaces how StartUpdateCheck starts its thread, so that a failure to start can be
/// had without using up the system's threads. An empty starter restores std::thread.
void setCheckThreadStarterForTesting(CheckThreadStarter starter);

/// Joins the check threads that have ended; true when one is still running.
bool UpdateCheckStillRunning();

/// For the end of main: while a check thread still runs (waiting on the network, say), ends the
/// process at once with exitCode, standard streams flushed, skipping the exit-time clean-up of
/// the libraries that thread is using. Returns when no check is running.
void EndProcessIfCheckRunning(int exitCode);

} // namespace Norvale
