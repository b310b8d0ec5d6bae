#include "gui/AppForm.h"

#include "gui/AboutBox.h"
#include "gui/AlertRelay.h"
#include "gui/DesktopIntegration.h"
#include "gui/DesktopNotifier.h"
#include "gui/Dialogs.h"
#include "gui/ErrorBox.h"
#include "gui/FeedbackForm.h"
#include "gui/FindBar.h"
#include "gui/IconButtons.h"
#include "gui/LayoutScale.h"
#include "gui/LivePane.h"
#include "gui/MessagePane.h"
#include "gui/Metrics.h"
#include "gui/NewVer.h"
#include "gui/PaneControls.h"
#include "gui/RulesDialog.h"
#include "gui/SpinField.h"
#include "gui/StatusCounters.h"
#include "gui/TrayWait.h"
#include "platform/Autostart.h"
#include "platform/Folders.h"
#include "platform/IniFile.h"
#include "platform/VersionInfo.h"
#include "receiver/HostFiles.h"
#include "receiver/LogFileAppender.h"
#include "receiver/MessageSink.h"
#include "receiver/ProgramRunner.h"
#include "receiver/ReceiverSettings.h"
#include "services/MakerSite.h"
#include "services/Translate.h"
#include "services/UpdateCheck.h"
#include "syslog/SyslogServer.h"
#include "syslog/SyslogTcpServer.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdio>
#include <functional>
#include <stdexcept>

QString AppCompany;
QString AppProduct;
QString AppCaption;
QString AppVersion;
QString SettingsFolder;
QString SaveFolder;
QString BrowseFolder;
TMemIniFile *SettingsIni = nullptr;
Norvale::AutostartEntry *RunRegistry = nullptr;

namespace {

const QString AutoSwitch = QStringLiteral("/auto");

using Norvale::Metrics::BaseFont;

// The layout's sizes were made for Tahoma; the fallback fonts run wider, and a clipped caption
// ("Auto-star") is worse than a slightly smaller one.
void ShrinkFontToFit(QWidget *widget)
{
    QFont font = widget->font();
    const int smallest = qMax(8, font.pixelSize() * 2 / 3);
    while (widget->sizeHint().width() > widget->width() && font.pixelSize() > smallest) {
        font.setPixelSize(font.pixelSize() - 1);
        widget->setFont(font);
    }
}

// The same for a button's text in the room that its icon leaves.
void ShrinkTextToFit(Norvale::IconToolButton *button)
{
    QFont font = button->font();
    const int smallest = qMax(8, font.pixelSize() * 2 / 3);
    while (QFontMetrics(font).horizontalAdvance(button->text()) > button->textRect().width()
           && font.pixelSize() > smallest) {
        font.setPixelSize(font.pixelSize() - 1);
        button->setFont(font);
    }
}

/// The rules dialog's view of the window: the rules in force, and the sink's counts for them.
class WindowRules final : public Norvale::RulesHost
{
public:
    WindowRules(Norvale::MessageSink &sink, std::function<QList<Norvale::Rule>()> rules,
                std::function<void(const QList<Norvale::Rule> &)> apply)
        : m_sink(sink)
        , m_rules(std::move(rules))
        , m_apply(std::move(apply))
    { }

    QList<Norvale::Rule> rules() const override { return m_rules(); }
    Activity activity() const override
    {
        Activity activity;
        const std::shared_ptr<const Norvale::RuleSet> set = m_sink.rules();
        if (!set)
            return activity;
        bool anyProgram = false;
        for (qsizetype i = 0; i < set->size(); ++i) {
            activity.matches.append(set->count(i));
            anyProgram = anyProgram || !set->rules()[i].program.isEmpty();
        }
        // The runner and the host files are made at their first use: asking them would start
        // their threads for rules that never use them.
        if (anyProgram) {
            const Norvale::ProgramRunner::Counts programs = m_sink.programs().counts();
            activity.programsFailed = programs.failed;
            activity.programsSkipped = programs.skipped;
            activity.lastProgramError = programs.lastError;
        }
        if (set->anyHostFile())
            activity.hostFileFailures = m_sink.hostFiles().failedSaves();
        return activity;
    }
    void apply(const QList<Norvale::Rule> &rules) override { m_apply(rules); }

private:
    Norvale::MessageSink &m_sink;
    std::function<QList<Norvale::Rule>()> m_rules;
    std::function<void(const QList<Norvale::Rule> &)> m_apply;
};

} // namespace

Norvale::AppEnvironment Norvale::AppEnvironment::FromProcess()
{
    AppEnvironment environment;
    environment.ExePath = QCoreApplication::applicationFilePath();
    environment.ExeFolder = Norvale::Folders::ExecutableFolder();
    environment.ConfigHome = Norvale::Folders::ConfigHome();
    environment.DocumentsFolder = Norvale::Folders::DocumentsFolder();
    environment.AutostartFolder = environment.ConfigHome + QStringLiteral("/autostart");
    environment.Arguments = QCoreApplication::arguments().mid(1);
    return environment;
}

TAppForm::TAppForm(const Norvale::AppEnvironment &environment, QWidget *parent)
    : QMainWindow(parent)
    , m_environment(environment)
    , m_server(std::make_unique<TIdSyslogServer>())
{
    SettingsIni = nullptr;
    RunRegistry = nullptr;
    CreateControls();
    m_sink = std::make_unique<Norvale::MessageSink>(&m_livePane->output());
    CreateMenus();
    ConnectHandlers();
    // The design state of the controls, until the settings change them.
    m_sink->setDisplay(CheckBox3->isChecked());
    m_sink->setCap(SpinEdit1->Value());
    m_sink->setSave(CheckBox2->isChecked());
    m_sink->setTimestamp(CheckBox4->isChecked());
    m_sink->setHostname(CheckBox5->isChecked());
    m_saveFailureTimer = new QTimer(this);
    m_saveFailureTimer->setObjectName(QStringLiteral("TimerSaveFailures"));
    m_saveFailureTimer->setInterval(500);
    connect(m_saveFailureTimer, &QTimer::timeout, this, &TAppForm::ShowSaveFailures);
    m_saveFailureTimer->start();
    m_counters = new Norvale::StatusCounters(StatusBar1, *m_server, this);
    m_notifier = new Norvale::DesktopNotifier(
        [this](const QString &summary, const QString &body) { TrayIcon1->showMessage(summary, body); }, this);
    m_alerts = new Norvale::AlertRelay(m_notifier, Norvale::AlertThrottle::DefaultInterval, this);
    // Listener threads only lock the throttle; the notifier runs on this thread.
    m_sink->setAlertHandler([alerts = m_alerts](const Norvale::RuleAlert &alert) { alerts->offer(alert); });
    m_rulesHost = std::make_unique<WindowRules>(
        *m_sink, [this] { return m_rules; },
        [this](const QList<Norvale::Rule> &rules) {
            if (SettingsFolder.isEmpty())
                throw std::runtime_error("There is no settings folder to keep the rules in.");
            const QString file = Norvale::RulesFilePath(SettingsFolder);
            // No rules and no file: there is nothing to keep, and the folder stays as it was.
            if (!rules.isEmpty() || QFileInfo::exists(file))
                Norvale::WriteRules(file, rules);
            SetRules(rules);
        });
    m_server->OnSyslog = [this](TIdSyslogServer &sender, TIdSysLogMessage &message, TIdSocketHandle &binding) {
        IdSyslogServer1Syslog(sender, message, binding);
    };
    Norvale::runGuarded([this] { FormCreate(); });
}

TAppForm::~TAppForm()
{
    // The check thread may be waiting for its message box: it goes on without one.
    if (m_check)
        m_check->Important->detach();
    delete NewVer;
    // The listener's threads call into this window: stop them before anything else goes.
    {
        const Norvale::MessageSink::ListenersStopping stopping(*m_sink);
        m_server.reset();
        m_tcp.reset();
    }
    // What the listener handed over is written, within a bounded time: a log file locked by
    // another program must not keep the program from ending.
    const std::size_t unsaved = m_sink->finish();
    if (unsaved != 0)
        std::fprintf(stderr, "norvale: %s could not be saved before exit\n", Norvale::CountOfMessages(unsaved).c_str());
    if (SettingsIni == m_settings.get())
        SettingsIni = nullptr;
    if (RunRegistry == m_runRegistry.get())
        RunRegistry = nullptr;
}

void TAppForm::CreateControls()
{
    const Norvale::LayoutScale s(this);
    setFont(BaseFont(11, s));
    setWindowIcon(Norvale::Icons::ownIcon(QStringLiteral("norvale")));
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);

    auto *central = new QWidget(this);
    auto *column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    Panel1 = new QWidget(central);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFixedHeight(s(97));
    const QFont boxFont = BaseFont(19, s);
    const QFont buttonFont = BaseFont(16, s);

    BitBtn2 = new QPushButton(QStringLiteral("Activate"), Panel1);
    BitBtn2->setObjectName(QStringLiteral("BitBtn2"));
    BitBtn2->setFont(BaseFont(19, s, true));
    BitBtn2->setGeometry(s(7), s(7), s(127), s(35));
    BitBtn2->setDefault(true);

    Label1 = new QLabel(QStringLiteral("Port (UDP):"), Panel1);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setFont(boxFont);
    Label1->setGeometry(s(150), s(12), s(95), s(23));

    SpinEdit2 = new Norvale::SpinField(Panel1);
    SpinEdit2->setObjectName(QStringLiteral("SpinEdit2"));
    SpinEdit2->setFont(boxFont);
    SpinEdit2->setGeometry(s(289), s(9), s(82), s(33));
    SpinEdit2->setBounds(1, 65535);
    SpinEdit2->setValue(514);
    SpinEdit2->setToolTip(QStringLiteral("Default Port: 514"));
    Label1->setBuddy(SpinEdit2);

    CheckBox2 = new QCheckBox(QStringLiteral("Save"), Panel1);
    CheckBox2->setObjectName(QStringLiteral("CheckBox2"));
    CheckBox2->setFont(boxFont);
    CheckBox2->setGeometry(s(386), s(10), s(73), s(30));

    auto *splitButton = new Norvale::IconToolButton(Panel1);
    splitButton->setIconMargins(s(Norvale::IconLeftMargin), s(Norvale::IconTextGap));
    Button3 = splitButton;
    Button3->setObjectName(QStringLiteral("Button3"));
    Button3->setText(QStringLiteral("Open Save Directory"));
    Button3->setFont(buttonFont);
    Button3->setGeometry(s(465), s(7), s(221), s(35));
    Button3->setIcon(Norvale::Icons::icon(QStringLiteral("folder32")));
    Button3->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    Button3->setPopupMode(QToolButton::MenuButtonPopup);

    CheckBox1 = new QCheckBox(QStringLiteral("Auto-start"), Panel1);
    CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
    CheckBox1->setFont(boxFont);
    CheckBox1->setGeometry(s(10), s(56), s(106), s(30));

    CheckBox3 = new QCheckBox(QStringLiteral("Display lines:"), Panel1);
    CheckBox3->setObjectName(QStringLiteral("CheckBox3"));
    CheckBox3->setFont(boxFont);
    CheckBox3->setGeometry(s(150), s(59), s(137), s(30));

    SpinEdit1 = new Norvale::SpinField(Panel1);
    SpinEdit1->setObjectName(QStringLiteral("SpinEdit1"));
    SpinEdit1->setFont(boxFont);
    SpinEdit1->setGeometry(s(289), s(58), s(82), s(33));
    SpinEdit1->setValue(100);
    // A cap of a million is seven digits, more than the field's width shows at its font.
    SpinEdit1->setShrinkToFit(true);

    CheckBox4 = new QCheckBox(QStringLiteral("Timestamp"), Panel1);
    CheckBox4->setObjectName(QStringLiteral("CheckBox4"));
    CheckBox4->setFont(boxFont);
    CheckBox4->setGeometry(s(386), s(60), s(124), s(30));

    CheckBox5 = new QCheckBox(QStringLiteral("Hostname"), Panel1);
    CheckBox5->setObjectName(QStringLiteral("CheckBox5"));
    CheckBox5->setFont(boxFont);
    CheckBox5->setGeometry(s(516), s(60), s(106), s(30));
    for (QWidget *captioned :
         {static_cast<QWidget *>(Label1), static_cast<QWidget *>(CheckBox1), static_cast<QWidget *>(CheckBox2),
          static_cast<QWidget *>(CheckBox3), static_cast<QWidget *>(CheckBox4), static_cast<QWidget *>(CheckBox5)})
        ShrinkFontToFit(captioned);
    ShrinkTextToFit(splitButton);

    Memo1 = Norvale::MessagePane::Create(central, s);

    Panel2 = new QWidget(central);
    Panel2->setObjectName(QStringLiteral("Panel2"));
    Panel2->setFixedHeight(s(41));
    auto *bottomRow = new QHBoxLayout(Panel2);
    bottomRow->setContentsMargins(s(3), s(3), s(3), s(3));
    bottomRow->setSpacing(s(3));
    auto *feedback =
        new Norvale::IconButton(Norvale::Icons::icon(QStringLiteral("feedback")), QStringLiteral("Feedback"), Panel2);
    auto *about =
        new Norvale::IconButton(Norvale::Icons::icon(QStringLiteral("about")), QStringLiteral("About"), Panel2);
    Button1 = feedback;
    Button1->setObjectName(QStringLiteral("Button1"));
    Button2 = about;
    Button2->setObjectName(QStringLiteral("Button2"));
    for (Norvale::IconButton *button : {feedback, about}) {
        // The bottom panel keeps the window's base font.
        button->setFont(font());
        button->setIconMargins(s(Norvale::IconLeftMargin), s(Norvale::IconTextGap));
        button->setFixedSize(s(130), s(35));
        bottomRow->addWidget(button);
    }
    bottomRow->addStretch(1);

    column->addWidget(Panel1);
    column->addWidget(Memo1, 1);
    column->addWidget(Panel2);
    setCentralWidget(central);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setFixedHeight(s(19));
    setStatusBar(StatusBar1);

    // Its bar sits below the pane; its fields follow "About" in the tab order.
    m_livePane = new Norvale::LivePane(Memo1, column, StatusBar1, this);

    setTabOrder(BitBtn2, SpinEdit2);
    setTabOrder(SpinEdit2, CheckBox2);
    setTabOrder(CheckBox2, Button3);
    setTabOrder(Button3, CheckBox1);
    setTabOrder(CheckBox1, CheckBox3);
    setTabOrder(CheckBox3, SpinEdit1);
    setTabOrder(SpinEdit1, CheckBox4);
    setTabOrder(CheckBox4, CheckBox5);
    setTabOrder(CheckBox5, Memo1);
    setTabOrder(Memo1, Button1);
    setTabOrder(Button1, Button2);

    TrayIcon1 =
        new Norvale::TrayIcon(Norvale::Icons::ownIcon(QStringLiteral("norvale")), Norvale::applicationTitle(), this);
    TrayIcon1->setVisible(true);

    TimerAutoStart = new QTimer(this);
    TimerAutoStart->setObjectName(QStringLiteral("TimerAutoStart"));
    TimerAutoStart->setInterval(1);
    TimerAutoStart->start();

    m_trayWait = new Norvale::TrayWait(this);
    TimerChecker = new QTimer(this);
    TimerChecker->setObjectName(QStringLiteral("TimerChecker"));
    TimerChecker->setInterval(1000);
    TimerChecker->start();
}

void TAppForm::CreateMenus()
{
    File1 = menuBar()->addMenu(QStringLiteral("&File"));
    MenuItem1 = File1->addAction(Norvale::Icons::icon(QStringLiteral("exit")), QStringLiteral("Exit"));

    View1 = menuBar()->addMenu(QStringLiteral("&View"));
    ListenOnTcp1 = View1->addAction(QStringLiteral("Listen on TCP too"));
    ListenOnTcp1->setCheckable(true);
    ModernMessages1 = View1->addAction(QStringLiteral("Modern messages: UTF-8 text and RFC 5424 fields"));
    ModernMessages1->setCheckable(true);
    View1->addSeparator();
    Rules1 = View1->addAction(QStringLiteral("&Rules..."));

    Help1 = menuBar()->addMenu(QStringLiteral("&Help"));
    Help2 = Help1->addAction(Norvale::Icons::icon(QStringLiteral("help")), QStringLiteral("Online Help"));
    Help2->setShortcut(QKeySequence(Qt::Key_F1));
    Help2->setShortcutContext(Qt::WindowShortcut);
    Help1->addSeparator();
    UpdateNotifications1 = Help1->addAction(QStringLiteral("Update Notifications"));
    UpdateNotifications1->setCheckable(true);
    UpdateNotifications1->setChecked(true);
    UpdateNotifications1->setEnabled(false);
    Help1->addSeparator();
    MenuItem6 = Help1->addAction(Norvale::Icons::icon(QStringLiteral("feedback")), QStringLiteral("Send &Feedback..."));
    MenuItem7 = Help1->addAction(Norvale::Icons::icon(QStringLiteral("about")), QStringLiteral("&About..."));

    PopupMenu1 = new QMenu(this);
    ChangeSaveDirectory1 = PopupMenu1->addAction(QStringLiteral("Change Save Directory..."));
    Button3->setMenu(PopupMenu1);

    // The client area is what the layout gives; the menu bar comes on top of it.
    const Norvale::LayoutScale s(this);
    resize(s(695), s(408) + menuBar()->sizeHint().height());
    Norvale::Metrics::CentreOnPrimaryScreen(this);
}

void TAppForm::ConnectHandlers()
{
    const auto guarded = [this](void (TAppForm::*handler)()) {
        return [this, handler] { Norvale::runGuarded([this, handler] { (this->*handler)(); }); };
    };
    connect(BitBtn2, &QPushButton::clicked, this, guarded(&TAppForm::BitBtn2Click));
    connect(SpinEdit2, &Norvale::SpinField::changed, this, guarded(&TAppForm::SpinEdit2Change));
    connect(CheckBox1, &QCheckBox::toggled, this, guarded(&TAppForm::CheckBox1Click));
    connect(CheckBox2, &QCheckBox::toggled, this, guarded(&TAppForm::CheckBox2Click));
    connect(CheckBox3, &QCheckBox::toggled, this, guarded(&TAppForm::CheckBox3Click));
    connect(CheckBox4, &QCheckBox::toggled, this, guarded(&TAppForm::CheckBox4Click));
    connect(CheckBox5, &QCheckBox::toggled, this, guarded(&TAppForm::CheckBox5Click));
    connect(SpinEdit1, &Norvale::SpinField::changed, this, guarded(&TAppForm::SpinEdit1Change));
    connect(TimerAutoStart, &QTimer::timeout, this, guarded(&TAppForm::TimerAutoStartTimer));
    connect(TimerChecker, &QTimer::timeout, this, guarded(&TAppForm::TimerCheckerTimer));
    connect(ListenOnTcp1, &QAction::triggered, this, guarded(&TAppForm::ListenOnTcp1Click));
    connect(ModernMessages1, &QAction::triggered, this, guarded(&TAppForm::ModernMessages1Click));
    connect(Rules1, &QAction::triggered, this, guarded(&TAppForm::Rules1Click));
    connect(UpdateNotifications1, &QAction::triggered, this, [this, guarded] {
        // The handler decides the check mark itself; undo the toggle the action made on its own.
        const QSignalBlocker blocker(UpdateNotifications1);
        UpdateNotifications1->setChecked(!UpdateNotifications1->isChecked());
        guarded (&TAppForm::UpdateNotifications1Click)();
    });
    connect(TrayIcon1, &Norvale::TrayIcon::clicked, this, guarded(&TAppForm::TrayIcon1Click));
    connect(m_trayWait, &Norvale::TrayWait::appeared, this, guarded(&TAppForm::TrayAppeared));
    connect(Help2, &QAction::triggered, this, guarded(&TAppForm::Help2Click));
    connect(Button3, &QToolButton::clicked, this, guarded(&TAppForm::Button3Click));
    connect(ChangeSaveDirectory1, &QAction::triggered, this, guarded(&TAppForm::ChangeSaveDirectory1Click));
    connect(MenuItem1, &QAction::triggered, this, guarded(&TAppForm::MenuItem1Click));
    connect(Button1, &QPushButton::clicked, this, guarded(&TAppForm::Button1Click));
    connect(MenuItem6, &QAction::triggered, this, guarded(&TAppForm::MenuItem6Click));
    connect(&m_livePane->tools(), &Norvale::PaneControls::colourBySeverityChanged, this,
            [this](bool on) { Norvale::runGuarded([this, on] { StoreColourBySeverity(on); }); });
    connect(Button2, &QPushButton::clicked, this, guarded(&TAppForm::Button2Click));
    connect(MenuItem7, &QAction::triggered, this, guarded(&TAppForm::MenuItem7Click));
}

void TAppForm::FormCreate()
{
    AppCompany.clear();
    AppProduct.clear();
    AppCaption.clear();
    AppVersion.clear();
    SettingsFolder.clear();
    SaveFolder.clear();
    BrowseFolder.clear();

    TEXEVersionData versionData;
    ReadEXEVersionData(m_environment.ExePath, versionData);
    AppCompany = versionData.CompanyName;
    AppProduct = versionData.ProductName;

    AppVersion = FileVersionText(m_environment.ExePath);

    AppCaption = AppCompany + QStringLiteral(" - ") + AppProduct;
    setWindowTitle(AppCaption);

    SettingsFolder = Norvale::Folders::ChooseSettingsFolder(m_environment.ExeFolder, m_environment.ConfigHome,
                                                            AppCompany, AppProduct);

    m_settings = std::make_unique<TMemIniFile>(SettingsFolder + QStringLiteral("settings.ini"));
    SettingsIni = m_settings.get();
    LoadRules();

    const Norvale::ReceiverSettings stored = Norvale::ReadReceiverSettings(*SettingsIni);
    SaveFolder = Norvale::Folders::ChooseSaveFolder(stored.StoredSaveFolder, m_environment.DocumentsFolder, AppProduct);
    m_sink->setSaveFolder(SaveFolder);
    BrowseFolder = SaveFolder;

    m_runRegistry = std::make_unique<Norvale::AutostartEntry>(m_environment.AutostartFolder);
    RunRegistry = m_runRegistry.get();
    SetChecked(CheckBox1, !RunRegistry->ReadString(AppCaption).isEmpty(), &TAppForm::CheckBox1Click);

    SetChecked(CheckBox2, stored.Save, &TAppForm::CheckBox2Click);
    SetSaveControlsEnabled(stored.Save);
    // A copy killed while converting syslog.txt left a whole copy of it behind.
    if (stored.Save)
        Norvale::RemoveStaleConversionFiles(Norvale::SyslogFilePath(SaveFolder));

    SetChecked(CheckBox3, stored.Display, &TAppForm::CheckBox3Click);
    SpinEdit1->setEnabled(stored.Display);

    SetSpinValue(SpinEdit1, stored.DisplayLines, &TAppForm::SpinEdit1Change);
    SetSpinValue(SpinEdit2, stored.Port, &TAppForm::SpinEdit2Change);

    SetChecked(CheckBox4, stored.Timestamp, &TAppForm::CheckBox4Click);
    SetChecked(CheckBox5, stored.Hostname, &TAppForm::CheckBox5Click);
    m_livePane->tools().setColourBySeverity(stored.SeverityColours);
    // Read, not stored: the key is written only once the user switches it.
    ListenOnTcp1->setChecked(stored.Tcp);
    ModernMessages1->setChecked(stored.ModernMessages);
    m_sink->setModern(stored.ModernMessages);
    m_allowedSenders = stored.AllowedSenders;
}

void TAppForm::ModernMessages1Click()
{
    const bool on = ModernMessages1->isChecked();
    StoreSetting(Norvale::SettingKey::ModernMessages, Norvale::SwitchText(on));
    m_sink->setModern(on);
}

void TAppForm::LoadRules()
{
    const QString file = Norvale::RulesFilePath(SettingsFolder);
    QStringList problems;
    QList<Norvale::Rule> rules;
    try {
        rules = Norvale::ReadRules(file, &problems);
    } catch (const std::exception &error) {
        // The file stays as it is: writing the dialog's rules over it fails as the read did.
        Norvale::showErrorBox(Norvale::exceptionMessage(error), this);
        return;
    }
    if (!problems.isEmpty())
        Norvale::MessageBox::show(this, QMessageBox::Warning, Norvale::applicationTitle(),
                                  QStringLiteral("Some values in %1 could not be read; they are taken as their "
                                                 "defaults until the rules are saved again:\n%2")
                                      .arg(QDir::toNativeSeparators(file), problems.join(QLatin1Char('\n'))));
    SetRules(rules);
}

void TAppForm::SetRules(const QList<Norvale::Rule> &rules)
{
    m_rules = rules;
    // A new set numbers its rules anew.
    m_alerts->clear();
    m_sink->setRules(rules.isEmpty() ? nullptr : std::make_shared<const Norvale::RuleSet>(rules));
}

void TAppForm::Rules1Click()
{
    const Norvale::FindBar &bar = *m_livePane->tools().bar();
    Norvale::Rule fromFilter;
    fromFilter.text = bar.text->text();
    fromFilter.regex = bar.regex->isChecked();
    fromFilter.matchCase = bar.matchCase->isChecked();
    fromFilter.severityFloor = bar.severityFloor->currentIndex();
    fromFilter.host = bar.host->text().trimmed();
    Norvale::RulesDialog dialog(*m_rulesHost, fromFilter, this);
    dialog.exec();
}

void TAppForm::SetChecked(QCheckBox *box, bool checked, void (TAppForm::*handler)())
{
    if (box->isChecked() == checked)
        return;
    {
        const QSignalBlocker blocker(box);
        box->setChecked(checked);
    }
    (this->*handler)();
}

void TAppForm::SetSpinValue(Norvale::SpinField *spin, int value, void (TAppForm::*handler)())
{
    const QString before = spin->text();
    {
        const QSignalBlocker blocker(spin);
        spin->setValue(value);
    }
    if (spin->text() != before)
        (this->*handler)();
}

void TAppForm::StoreSetting(const QString &key, const QString &value)
{
    if (!m_settings)
        return;
    m_settings->WriteString(Norvale::SettingKey::Section, key, value);
    m_settings->UpdateFile();
}

void TAppForm::StoreSetting(const QString &key, int value)
{
    if (!m_settings)
        return;
    m_settings->WriteInteger(Norvale::SettingKey::Section, key, value);
    m_settings->UpdateFile();
}

QString TAppForm::AutoStartValue() const
{
    return QLatin1Char('"') + m_environment.ExePath + QStringLiteral("\" ") + AutoSwitch;
}

void TAppForm::StartListening()
{
    // A value typed out of range can reach here before the field corrects it on focus loss.
    const int port = SpinEdit2->CheckValue(SpinEdit2->Value());
    m_server->setDefaultPort(static_cast<std::uint16_t>(port));
    m_server->Bindings().Clear();
    // A bad entry fails the start with its name, before anything listens.
    m_server->setAllowedSenders(Norvale::AllowedSenders::parse({m_allowedSenders}));
    m_counters->restart();
    m_server->setActive(true);
    if (ListenOnTcp1->isChecked()) {
        try {
            StartTcp();
        } catch (...) {
            // Either transport failing fails the start, as either family does.
            const Norvale::MessageSink::ListenersStopping stopping(*m_sink);
            m_server->setActive(false);
            m_counters->refresh();
            throw;
        }
    }
    m_counters->refresh();
}

void TAppForm::StartTcp()
{
    auto tcp = std::make_unique<Norvale::SyslogTcpServer>();
    tcp->onMessage = [this](std::string_view bytes, const QString &peer, std::uint16_t peerPort,
                            std::int64_t receivedMs, Norvale::Transport transport) {
        // One record for the thread, read into again for each message, as the UDP listener does.
        thread_local TIdSysLogMessage message;
        message.ReadFromBytes(bytes.data(), bytes.size(), peer);
        message.setReceived({bytes, receivedMs, transport, peerPort});
        m_counters->countTcp();
        m_sink->handle(message);
    };
    // A frame cut short or a connection refused: the listener's own lines, as the headless
    // receiver prints them.
    tcp->onError = [](const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    Norvale::SyslogTcpServer::Settings settings;
    settings.port = static_cast<std::uint16_t>(SpinEdit2->CheckValue(SpinEdit2->Value()));
    settings.allowed = Norvale::AllowedSenders::parse({m_allowedSenders});
    tcp->start(settings);
    m_tcp = std::move(tcp);
    m_counters->setTcp(m_tcp.get());
}

void TAppForm::StopTcp()
{
    m_counters->setTcp(nullptr);
    m_tcp.reset();
}

void TAppForm::ListenOnTcp1Click()
{
    const bool on = ListenOnTcp1->isChecked();
    StoreSetting(Norvale::SettingKey::Tcp, Norvale::SwitchText(on));
    if (!m_server->Active() || on == (m_tcp != nullptr))
        return;
    if (on) {
        StartTcp();
    } else {
        const Norvale::MessageSink::ListenersStopping stopping(*m_sink);
        StopTcp();
    }
    m_counters->refresh();
}

void TAppForm::BitBtn2Click()
{
    if (BitBtn2->text() == QLatin1String("Activate")) {
        m_livePane->clear();
        BitBtn2->setText(QStringLiteral("STOP"));
        SpinEdit2->setEnabled(false);
        StartListening();
    } else {
        BitBtn2->setText(QStringLiteral("Activate"));
        SpinEdit2->setEnabled(true);
        // The writer goes on with what is queued, in the background; a stop waits only for the
        // listener's threads, never for the log file.
        const Norvale::MessageSink::ListenersStopping stopping(*m_sink);
        m_server->setActive(false);
        StopTcp();
        m_counters->refresh();
    }
}

void TAppForm::SpinEdit2Change()
{
    StoreSetting(Norvale::SettingKey::Port, SpinEdit2->Value());
}

void TAppForm::CheckBox1Click()
{
    if (!m_runRegistry)
        return;
    if (CheckBox1->isChecked())
        m_runRegistry->WriteString(AppCaption, AutoStartValue());
    else
        m_runRegistry->DeleteValue(AppCaption);
}

void TAppForm::TimerAutoStartTimer()
{
    TimerAutoStart->stop();
    if (m_environment.Arguments.isEmpty() || m_environment.Arguments.first() != AutoSwitch)
        return;
    BitBtn2->setText(QStringLiteral("STOP"));
    SpinEdit2->setEnabled(false);
    StartListening();
    MinimizeApplication();
}

void TAppForm::ShowSaveFailures()
{
    // The count stays after saving works again: those messages are still missing from the file.
    QString text = Norvale::SaveFailures::Describe(m_sink->saveFailures().state());
    // syslog.txt first: the files per host only repeat some of its messages.
    if (text.isEmpty() && m_sink->hasHostFiles())
        text = Norvale::SaveFailures::Describe(m_sink->hostFiles().saveFailures().state());
    // Shown again when something (a menu's status tip) has put another text there meanwhile.
    if (StatusBar1->currentMessage() != text)
        StatusBar1->showMessage(text);
}

void TAppForm::TimerCheckerTimer()
{
    if (CheckStarted == 0) {
        CheckStarted = 1;
        Norvale::UpdateCheckInputs inputs{AppCaption, AppVersion, Norvale::UpdateStorePath(m_environment.ConfigHome)};
        // Runs on the check thread: the box itself is shown here, on the user-interface thread.
        auto presenter = [this](const QString &caption, const QString &text, std::function<void()> closed) {
            QMetaObject::invokeMethod(
                this,
                [this, caption, text, closed = std::move(closed)] {
                    Norvale::MessageBox::show(this, QMessageBox::Warning, caption, text, QMessageBox::Ok);
                    closed();
                },
                Qt::QueuedConnection);
        };
        // A thread that cannot be started raises here and the error box says so; CheckStarted stays
        // 1, so no second attempt is made.
        m_check = Norvale::StartUpdateCheck(std::move(inputs), std::move(presenter));
        return;
    }
    if (!m_check) {
        // The check never started: there is nothing to wait for, and the menu item stays disabled.
        TimerChecker->stop();
        return;
    }
    if (!m_check->CheckFinished.load(std::memory_order_acquire))
        return;
    TimerChecker->stop();
    if (m_check->UpdateMenuEnabled) {
        UpdateNotifications1->setEnabled(true);
        if (m_check->ShowUpdateSetting == 0)
            UpdateNotifications1->setChecked(false);
    }
    if (m_check->NewVersionFound && !NewVer)
        NewVer = new TNewVer(AppProduct, m_check->AnnouncedVersion, m_check->DownloadURL, this);
}

void TAppForm::UpdateNotifications1Click()
{
    // Enabled only after the check has finished, so the store is the user-interface thread's now.
    const bool on = !UpdateNotifications1->isChecked();
    UpdateNotifications1->setChecked(on);
    if (m_check)
        m_check->WriteShowUpdate(on);
}

void TAppForm::MinimizeApplication()
{
    if (Norvale::TrayIcon::isAvailable()) {
        ApplicationEvents1Minimize();
        return;
    }
    setWindowState(windowState() | Qt::WindowMinimized); // stays reachable from the taskbar
    // At logon the panel often comes up after the autostart entries: go to it once it is there.
    m_trayWait->start();
}

void TAppForm::TrayAppeared()
{
    // A window the user has brought back meanwhile stays where it is.
    if (!isVisible() || !isMinimized())
        return;
    // The icon asked for before there was a notification area is shown in the new one.
    TrayIcon1->setVisible(false);
    TrayIcon1->setVisible(true);
    ApplicationEvents1Minimize();
}

void TAppForm::CheckBox2Click()
{
    const bool on = CheckBox2->isChecked();
    SetSaveControlsEnabled(on);
    m_sink->setSave(on);
    StoreSetting(Norvale::SettingKey::Save, Norvale::SwitchText(on));
}

void TAppForm::CheckBox3Click()
{
    const bool on = CheckBox3->isChecked();
    SpinEdit1->setEnabled(on);
    m_sink->setDisplay(on);
    StoreSetting(Norvale::SettingKey::Display, Norvale::SwitchText(on));
}

void TAppForm::CheckBox4Click()
{
    m_sink->setTimestamp(CheckBox4->isChecked());
    StoreSetting(Norvale::SettingKey::Timestamp, Norvale::SwitchText(CheckBox4->isChecked()));
}

void TAppForm::CheckBox5Click()
{
    m_sink->setHostname(CheckBox5->isChecked());
    StoreSetting(Norvale::SettingKey::Hostname, Norvale::SwitchText(CheckBox5->isChecked()));
}

void TAppForm::SpinEdit1Change()
{
    m_sink->setCap(SpinEdit1->Value());
    StoreSetting(Norvale::SettingKey::DisplayLines, SpinEdit1->Value());
}

void TAppForm::SetSaveControlsEnabled(bool enabled)
{
    Button3->setEnabled(enabled);
    // A disabled button opens no menu, but the item is switched too so nothing else can run it.
    ChangeSaveDirectory1->setEnabled(enabled);
}

void TAppForm::SetSaveFolder(const QString &folder)
{
    SaveFolder = folder;
    m_sink->setSaveFolder(folder);
}

void TAppForm::SaveFolderDegistir(const QString &folder)
{
    if (IsDirectoryWritable(folder)) {
        SetSaveFolder(folder);
        StoreSetting(Norvale::SettingKey::SaveFolder, folder);
        return;
    }
    Norvale::MessageBox::show(this, QMessageBox::Critical, Norvale::Translate(QStringLiteral("ERROR")),
                              Norvale::Translate(QStringLiteral("Directory is not writable!")), QMessageBox::Ok);
}

void TAppForm::ChangeSaveDirectory1Click()
{
    const std::optional<QString> chosen = Norvale::FolderDialog::getExistingDirectory(
        this, QStringLiteral("Select folder:"), BrowseFolder, QStringLiteral("Select"));
    if (!chosen)
        return;
    // The next dialog starts where the user last looked, whether or not the folder is taken.
    BrowseFolder = *chosen;
    SaveFolderDegistir(*chosen);
}

void TAppForm::Button3Click()
{
    // A folder removed meanwhile is the desktop's to report, not ours.
    Norvale::Desktop::openUrl(QUrl::fromLocalFile(SaveFolder));
}

void TAppForm::Button2Click()
{
    // The window frees itself when it closes.
    AboutBox = new TAboutBox(m_environment.ExeFolder, this);
    AboutBox->exec();
}

void TAppForm::MenuItem7Click()
{
    Button2Click();
}

void TAppForm::IdSyslogServer1Syslog(TIdSyslogServer &Sender, TIdSysLogMessage &ASysLogMessage,
                                     TIdSocketHandle &ABinding)
{
    Q_UNUSED(Sender);
    Q_UNUSED(ABinding);
    // The sink copies what it keeps: the record is freed when this returns. The save happens on
    // the sink's writer thread; a failed one is dropped for that message only.
    m_counters->count();
    m_sink->handle(ASysLogMessage);
}

void TAppForm::StoreColourBySeverity(bool on)
{
    StoreSetting(Norvale::SettingKey::SeverityColours, Norvale::SwitchText(on));
}

void TAppForm::FormActivate()
{
    // Without a notification area the taskbar button is the only way back to a minimised window.
    if (Norvale::TrayIcon::isAvailable())
        Norvale::Taskbar::skipTaskbar(this, true);
}

void TAppForm::ApplicationEvents1Minimize()
{
    if (!Norvale::TrayIcon::isAvailable())
        return;
    m_hiddenToTray = true;
    // Hidden first, so that marking it minimised does not bring this here again. Marked on the
    // widget only: a hidden window that the window system is told to iconify is mapped iconified
    // by the next show, and the first click on the tray icon would show nothing.
    hide();
    if (!isMinimized())
        overrideWindowState(windowState() | Qt::WindowMinimized);
}

void TAppForm::TrayIcon1Click()
{
    if (m_hiddenToTray || isMinimized() || isHidden()) {
        m_hiddenToTray = false;
        // Back in its normal state, whatever state it was minimised from.
        setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
        show();
    }
    raise();
    activateWindow();
    FormActivate();
}

void TAppForm::Help2Click()
{
    try {
        Norvale::Desktop::openUrl(QUrl(Norvale::HelpUrl(AppProduct)));
    } catch (...) {
        // Not being able to show the help page is no reason to bother the user.
    }
}

void TAppForm::Button1Click()
{
    // A fresh window each time; it frees itself when it closes.
    FeedbackForm = new TFeedbackForm(this);
    FeedbackForm->exec();
}

void TAppForm::MenuItem6Click()
{
    Button1Click();
}

void TAppForm::MenuItem1Click()
{
    close();
    QCoreApplication::quit();
}

void TAppForm::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized() && isVisible())
        Norvale::runGuarded([this] { ApplicationEvents1Minimize(); });
}

void TAppForm::closeEvent(QCloseEvent *event)
{
    // Closing ends the program; there is no hiding to the tray on close.
    event->accept();
    QCoreApplication::quit();
}

void TAppForm::keyPressEvent(QKeyEvent *event)
{
    // Enter presses the start/stop button wherever it was not taken (the pane keeps it for itself).
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        auto *focused = qobject_cast<QPushButton *>(focusWidget());
        QPushButton *target = focused && focused->isEnabled() ? focused : BitBtn2;
        if (target->isEnabled())
            target->click();
        event->accept();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

bool TAppForm::event(QEvent *event)
{
    const bool result = QMainWindow::event(event);
    if (event->type() == QEvent::WindowActivate)
        Norvale::runGuarded([this] { FormActivate(); });
    else if (event->type() == QEvent::Show && Norvale::TrayIcon::isAvailable())
        Norvale::Taskbar::skipTaskbar(this, false);
    return result;
}
