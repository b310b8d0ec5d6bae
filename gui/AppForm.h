#pragma once

#include "gui/LivePane.h"

#include "receiver/Rules.h"

#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <memory>

class QAction;
class QCheckBox;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;
class QTimer;
class QToolButton;
class QWidget;
class TIdSocketHandle;
class TIdSysLogMessage;
class TIdSyslogServer;
class TMemIniFile;

namespace Norvale {
class AlertRelay;
class AutostartEntry;
class DesktopNotifier;
class MessageSink;
class LineView;
class PaneControls;
class RulesHost;
class SpinField;
class StatusCounters;
class SyslogTcpServer;
class TrayIcon;
class TrayWait;
class UpdateCheckState;
} // namespace Norvale

/// Globals of the main window, set by FormCreate and read by the other parts of the program.
extern QString AppCompany;
extern QString AppProduct;
extern QString AppCaption;
extern QString AppVersion;
extern QString SettingsFolder;
extern QString SaveFolder;
extern QString BrowseFolder;
/// The settings store and the auto-start store; owned by the main window, null until FormCreate
/// has created them (and for good when it ended before).
extern TMemIniFile *SettingsIni;
extern Norvale::AutostartEntry *RunRegistry;

namespace Norvale {

/// Where the main window finds the world outside: the running executable, the base folders and
/// the command line. Tests point these at temporary folders.
struct AppEnvironment
{
    QString ExePath; // the executable whose version resource is read and that auto-start runs
    QString ExeFolder; // first choice for settings.ini
    QString ConfigHome; // stands for the roaming application-data folder
    QString DocumentsFolder; // parent of the default save folder
    QString AutostartFolder; // where the auto-start entry lives
    QStringList Arguments; // command-line arguments, without the program name

    /// The running process: its executable, $XDG_CONFIG_HOME, the documents folder, its arguments.
    static AppEnvironment FromProcess();
};

} // namespace Norvale

/// The main window: listener control, settings, the message pane, menus and the tray icon.
class TAppForm final : public QMainWindow
{
    Q_OBJECT

public:
    explicit TAppForm(const Norvale::AppEnvironment &environment = Norvale::AppEnvironment::FromProcess(),
                      QWidget *parent = nullptr);
    ~TAppForm() override;

    // Controls, under their design names.
    QWidget *Panel1 = nullptr;
    QWidget *Panel2 = nullptr;
    QPushButton *BitBtn2 = nullptr;
    QLabel *Label1 = nullptr;
    Norvale::SpinField *SpinEdit2 = nullptr;
    QCheckBox *CheckBox2 = nullptr;
    QToolButton *Button3 = nullptr;
    QCheckBox *CheckBox1 = nullptr;
    QCheckBox *CheckBox3 = nullptr;
    Norvale::SpinField *SpinEdit1 = nullptr;
    QCheckBox *CheckBox4 = nullptr;
    QCheckBox *CheckBox5 = nullptr;
    QPlainTextEdit *Memo1 = nullptr;
    QPushButton *Button1 = nullptr;
    QPushButton *Button2 = nullptr;
    QStatusBar *StatusBar1 = nullptr;
    QMenu *File1 = nullptr;
    QMenu *View1 = nullptr;
    QAction *ListenOnTcp1 = nullptr; // "Listen on TCP too"
    QAction *ModernMessages1 = nullptr; // "Modern messages: UTF-8 text and RFC 5424 fields"
    QAction *Rules1 = nullptr; // "&Rules..."
    QMenu *Help1 = nullptr;
    QAction *MenuItem1 = nullptr; // "Exit"
    QAction *Help2 = nullptr; // "Online Help"
    QAction *UpdateNotifications1 = nullptr; // "Update Notifications"
    QAction *MenuItem6 = nullptr; // "Send &Feedback..."
    QAction *MenuItem7 = nullptr; // "&About..."
    QMenu *PopupMenu1 = nullptr;
    QAction *ChangeSaveDirectory1 = nullptr; // "Change Save Directory..."
    Norvale::TrayIcon *TrayIcon1 = nullptr;
    QTimer *TimerAutoStart = nullptr;
    QTimer *TimerChecker = nullptr;
    /// 1 once the first tick of TimerChecker has started the update check.
    int CheckStarted = 0;

    TIdSyslogServer &IdSyslogServer1() { return *m_server; }
    /// The TCP listener beside the UDP one while both listen, else null.
    const Norvale::SyslogTcpServer *TcpServer() const { return m_tcp.get(); }
    /// The road of every message: pane feed and log file.
    Norvale::MessageSink &Sink() { return *m_sink; }
    const Norvale::AppEnvironment &Environment() const { return m_environment; }
    /// The live counters in the status bar.
    Norvale::StatusCounters &Counters() { return *m_counters; }
    /// Find bar, filter, colours and the view that holds still, around Memo1.
    Norvale::PaneControls &PaneTools() { return m_livePane->tools(); }
    /// The line view that stands in for Memo1 when the cap is too large for a text pane.
    Norvale::LineView *PaneLines() const { return m_livePane->lines(); }
    /// The road from the rules' matches that notify to the notifier (the desktop's unless a test
    /// sets another).
    Norvale::AlertRelay &Alerts() { return *m_alerts; }
    /// The rules in force, as read from rules.ini or last confirmed in the Rules dialog.
    const QList<Norvale::Rule> &RulesInForce() const { return m_rules; }
    /// What the Rules dialog works on: these rules, their counts from the sink, storing new ones.
    /// Lives as long as the window.
    Norvale::RulesHost &RulesSource() { return *m_rulesHost; }

    // Handlers. Each may raise; when run by an event, the error goes to the standard error box.
    void FormCreate();
    void FormActivate();
    void ApplicationEvents1Minimize();
    void TrayIcon1Click();
    void Help2Click();
    /// Opens a fresh modal feedback window.
    void Button1Click();
    void MenuItem6Click();
    void MenuItem1Click();
    void BitBtn2Click();
    void SpinEdit2Change();
    void CheckBox1Click();
    void TimerAutoStartTimer();
    void TimerCheckerTimer();
    void UpdateNotifications1Click();
    /// Stores the switch, and starts or stops the TCP listener at once while listening.
    void ListenOnTcp1Click();
    /// Stores the switch; the messages handled from now on are read the modern way or the old one.
    void ModernMessages1Click();
    /// The Rules dialog, modal, starting "From Filter" at the find bar's fields.
    void Rules1Click();
    /// The update check of this window; null until TimerChecker's first tick.
    const Norvale::UpdateCheckState *UpdateCheck() const { return m_check.get(); }
    void CheckBox2Click();
    void CheckBox3Click();
    void CheckBox4Click();
    void CheckBox5Click();
    void SpinEdit1Change();
    /// Accepts folder as the save folder when a new file can be created in it, else tells the user.
    void SaveFolderDegistir(const QString &folder);
    void ChangeSaveDirectory1Click();
    void Button3Click();
    /// "About" and "&About...": a fresh About window, shown modally.
    void Button2Click();
    void MenuItem7Click();
    /// Runs on a listener thread for every message; never waits on the user-interface thread.
    void IdSyslogServer1Syslog(TIdSyslogServer &Sender, TIdSysLogMessage &ASysLogMessage, TIdSocketHandle &ABinding);

    /// Makes folder the one that receives syslog.txt from the next message on.
    void SetSaveFolder(const QString &folder);

    /// The value CheckBox1Click writes: the quoted executable path, a blank and "/auto".
    QString AutoStartValue() const;

protected:
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool event(QEvent *event) override;

private:
    void CreateControls();
    void CreateMenus();
    void ConnectHandlers();
    void StartListening();
    /// Starts the TCP listener on the port field's port; throws what its start throws.
    void StartTcp();
    /// Call while the sink's listeners are stopping.
    void StopTcp();
    /// Hides to the notification area, or minimises normally where the desktop has none.
    void MinimizeApplication();
    /// A notification area came up while the auto-started window sat minimised in the taskbar.
    void TrayAppeared();
    /// Stores one setting and rewrites settings.ini; does nothing while there is no store.
    void StoreSetting(const QString &key, const QString &value);
    void StoreSetting(const QString &key, int value);
    /// Sets a control from code as a user's change would, running its handler when its state
    /// changes; a handler's error propagates to the caller.
    void SetChecked(QCheckBox *box, bool checked, void (TAppForm::*handler)());
    void SetSpinValue(Norvale::SpinField *spin, int value, void (TAppForm::*handler)());
    /// "Open Save Directory" with its arrow and "Change Save Directory..." follow "Save".
    void SetSaveControlsEnabled(bool enabled);
    /// Stores "Colour by severity" when the user switches it.
    void StoreColourBySeverity(bool on);
    /// Puts what could not be saved into the status bar; polled, so a failing disk never waits on the window.
    void ShowSaveFailures();
    /// Reads rules.ini from the settings folder and puts its rules in force; says what it could
    /// not read. Never writes the file.
    void LoadRules();
    /// Puts rules in force in the sink (none: no rule set at all) and starts the alerts over.
    void SetRules(const QList<Norvale::Rule> &rules);

    Norvale::AppEnvironment m_environment;
    Norvale::LivePane *m_livePane = nullptr; // the pane's feed, view and tools
    std::unique_ptr<Norvale::MessageSink> m_sink;
    std::unique_ptr<TIdSyslogServer> m_server;
    std::unique_ptr<Norvale::SyslogTcpServer> m_tcp; // while listening on TCP too
    QString m_allowedSenders; // the stored key, read only: checked where the listeners start
    std::unique_ptr<TMemIniFile> m_settings;
    std::unique_ptr<Norvale::AutostartEntry> m_runRegistry;
    bool m_hiddenToTray = false;
    Norvale::TrayWait *m_trayWait = nullptr; // after an auto-start that found no notification area
    QTimer *m_saveFailureTimer = nullptr;
    Norvale::StatusCounters *m_counters = nullptr;
    std::shared_ptr<Norvale::UpdateCheckState> m_check;
    QList<Norvale::Rule> m_rules;
    Norvale::DesktopNotifier *m_notifier = nullptr;
    Norvale::AlertRelay *m_alerts = nullptr;
    std::unique_ptr<Norvale::RulesHost> m_rulesHost;
};
