/*
 * Checks for a newer version on a background thread. It reads a small ini store for the
 * show-update choice and today's count of checks, posts the program, version, operating system and
 * locale to the site, and parses the reply's tagged lines into a shared UpdateCheckState. Started
 * threads go into a list that is never freed, and ended ones are joined whenever a check starts or
 * someone asks whether one is still running. A notice marked important goes through
 * ImportantMessageChannel, which blocks the check thread until it is closed or detached.
 * FinishGuard sets CheckFinished last.
 */
#include "services/UpdateCheck.h"

#include "services/MakerSite.h"
#include "services/RtlInteger.h"
#include "services/Translate.h"
#include "services/WebHelpers.h"
#include "syslog/DateTime.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

namespace Norvale {

namespace {

const QString StoreSection = QStringLiteral("Settings");
const QString ShowUpdateKey = QStringLiteral("ShowUpdate");
const QString LastCheckKey = QStringLiteral("LastUpdateCheck");
const QString LastCountKey = QStringLiteral("LastUpdateCheckCount");

int readStoredInteger(const TMemIniFile *store, const QString &key, int fallback)
{
    if (!store)
        return fallback;
    // A stored value that is empty or does not read as an integer gives the fallback; hexadecimal
    // forms such as "$1" are accepted.
    return ReadRtlInteger(store->ReadString(StoreSection, key, QString())).value_or(fallback);
}

std::unique_ptr<TMemIniFile> openStore(const QString &path)
{
    try {
        // A missing file is an empty store; its folder is made when there is something to keep.
        return std::make_unique<TMemIniFile>(path);
    } catch (...) {
        // Unreadable: the check goes on with the defaults and keeps nothing.
        return nullptr;
    }
}

void saveStore(const TMemIniFile &store)
{
    // The folder is made first, because the store may have been opened from a path whose folder
    // does not exist yet.
    const QString folder = QFileInfo(store.FileName()).absolutePath();
    if (!QDir().mkpath(folder))
        throw FileCreateError(QStringLiteral("Cannot create file \"%1\". The folder \"%2\" cannot be created")
                                  .arg(store.FileName(), folder));
    store.UpdateFile();
}

bool is64BitMachine(const QString &machine)
{
    // Example: "x86_64" and "aarch64" contain "64", "s390x" is named on its own, and "i686" counts
    // as 32-bit.
    return machine.contains(QStringLiteral("64")) || machine == QStringLiteral("s390x");
}

QString readOsReleasePrettyName()
{
    for (const QString &path : {QStringLiteral("/etc/os-release"), QStringLiteral("/usr/lib/os-release")}) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            return OsReleasePrettyName(file.read(65536));
    }
    return {};
}

// Sets CheckFinished last of all, on every way out of RunCheck.
class FinishGuard
{
public:
    explicit FinishGuard(UpdateCheckState &state)
        : m_state(state)
    { }
    // Release order makes every earlier write of RunCheck visible to a reader that loads true with
    // acquire order.
    ~FinishGuard() { m_state.CheckFinished.store(true, std::memory_order_release); }
    FinishGuard(const FinishGuard &) = delete;
    FinishGuard &operator=(const FinishGuard &) = delete;

private:
    UpdateCheckState &m_state;
};

// The check thread: owns its inputs and its share of the state for as long as it runs.
class TChecker
{
public:
    TChecker(std::shared_ptr<UpdateCheckState> state, UpdateCheckInputs inputs)
        : m_state(std::move(state))
        , m_inputs(std::move(inputs))
    { }

    void Execute()
    {
        m_state->CheckFinished.store(false, std::memory_order_relaxed);
        RunCheck(*m_state, m_inputs);
    }

private:
    std::shared_ptr<UpdateCheckState> m_state;
    UpdateCheckInputs m_inputs;
};

struct CheckThread
{
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
};

struct CheckThreads
{
    std::mutex mutex;
    std::vector<CheckThread> list;

    // Caller holds the mutex.
    void joinEnded()
    {
        for (auto it = list.begin(); it != list.end();) {
            // Acquire order pairs with the thread's release store. That store comes after the
            // checker and its share of the state are destroyed, so join returns promptly.
            if (it->ended->load(std::memory_order_acquire)) {
                it->thread.join();
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    }
};

// Never destroyed: a thread still waiting on the network may outlive main.
CheckThreads &checkThreads()
{
    static auto *threads = new CheckThreads;
    return *threads;
}

std::mutex g_starterMutex;
CheckThreadStarter g_starter;

std::thread startCheckThread(std::function<void()> body)
{
    CheckThreadStarter starter;
    {
        std::lock_guard lock(g_starterMutex);
        starter = g_starter;
    }
    // With no test starter set, a plain std::thread runs the body; a thread that cannot be started
    // throws std::system_error to the caller.
    if (starter)
        return starter(std::move(body));
    return std::thread(std::move(body));
}

} // namespace

QString UpdateStorePath(const QString &configHome)
{
    return configHome + QStringLiteral("/KELMORA/Norvale/update.ini");
}

QString OsReleasePrettyName(const QByteArray &osRelease)
{
    QString found;
    for (const QByteArray &rawLine : osRelease.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (!line.startsWith(QStringLiteral("PRETTY_NAME=")))
            continue;
        const QString value = line.mid(12);
        QString out;
        // Shell-style: one pair of quotes; inside double quotes a backslash escapes $ ` " and \.
        if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front()) {
            const bool doubleQuoted = value.front() == u'"';
            const QStringView inner = QStringView(value).mid(1, value.size() - 2);
            for (qsizetype i = 0; i < inner.size(); ++i) {
                if (doubleQuoted && inner[i] == u'\\' && i + 1 < inner.size()
                    && QStringView(u"$`\"\\").contains(inner[i + 1]))
                    ++i;
                out.append(inner[i]);
            }
        } else {
            out = value;
        }
        found = out; // the last assignment wins, as in the shell
    }
    return found;
}

QString OperatingSystemText(const QString &prettyName, const QString &kernelRelease, const QString &machine)
{
    // Takes up to three leading dotted numbers of the kernel release, and missing parts become 0.
    // For example, "6.1.12-x" gives Version 6.1, Build 12, and "5" gives Version 5.0, Build 0.
    // Leading zeros go, because each part is turned into a number and back.
    static const QRegularExpression numbers(QStringLiteral("^(\\d+)(?:\\.(\\d+))?(?:\\.(\\d+))?"));
    const QRegularExpressionMatch match = numbers.match(kernelRelease);
    auto number = [&match](int group) {
        const QString text = match.captured(group);
        return text.isEmpty() ? QStringLiteral("0") : QString::number(text.toLongLong());
    };
    const QString name = prettyName.isEmpty() ? QStringLiteral("Linux") : prettyName;
    return name + QStringLiteral(" (Version ") + number(1) + QStringLiteral(".") + number(2)
        + QStringLiteral(", Build ") + number(3) + QStringLiteral(", ")
        + (is64BitMachine(machine) ? QStringLiteral("64-bit Edition") : QStringLiteral("32-bit Edition"))
        + QStringLiteral(")");
}

QString OperatingSystemText()
{
    utsname system{};
    QString release;
    QString machine;
    // If uname fails, the release and the machine stay empty, so the text reads Version 0.0, Build
    // 0, 32-bit Edition.
    if (::uname(&system) == 0) {
        release = QString::fromLocal8Bit(system.release);
        machine = QString::fromLocal8Bit(system.machine);
    }
    return OperatingSystemText(readOsReleasePrettyName(), release, machine);
}

QStringList AnswerLines(const QString &answer)
{
    if (answer.isEmpty())
        return {};
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    QStringList lines = answer.split(lineBreak);
    // A trailing break leaves an empty last item. Only that item is dropped, so blank lines inside
    // the answer stay and keep the line numbering.
    if (lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

UpdateAnswer ReadUpdateAnswer(const QString &answer)
{
    const QStringList lines = AnswerLines(answer);
    // Lines are numbered from 1, and a line past the end reads as empty, so a short answer leaves
    // the later fields empty.
    auto line = [&lines](qsizetype number) { return number <= lines.size() ? lines.at(number - 1) : QString(); };
    UpdateAnswer read;
    const QString result = Web::GetTagValue(line(4), QStringLiteral("result"));
    read.Valid =
        !answer.startsWith(QStringLiteral("ERROR")) && (result == QStringLiteral("0") || result == QStringLiteral("1"));
    read.AnnouncedVersion = Web::GetTagValue(line(1), QStringLiteral("version"));
    read.DownloadURL = Web::GetTagValue(line(2), QStringLiteral("url"));
    read.Important = Web::GetTagValue(line(6), QStringLiteral("important"));
    return read;
}

bool AnnouncesOtherVersion(const QString &announcedVersion, const QString &appVersion)
{
    if (announcedVersion == appVersion)
        return false;
    // Example: "2.1.0" becomes "210", reads, and counts; "2.1 beta" does not read and is ignored.
    QString digits = announcedVersion;
    digits.remove(u'.');
    return ReadRtlInteger(digits).has_value();
}

void ImportantMessageChannel::attach(Presenter presenter)
{
    std::lock_guard lock(m_mutex);
    m_presenter = std::move(presenter);
}

void ImportantMessageChannel::detach()
{
    {
        std::lock_guard lock(m_mutex);
        m_presenter = nullptr;
        m_detached = true;
    }
    m_changed.notify_all();
}

void ImportantMessageChannel::showAndWait(const QString &caption, const QString &text)
{
    // The flag is shared rather than kept on the stack, because the presenter may call the close
    // callback after showAndWait has returned on detach.
    auto closed = std::make_shared<bool>(false);
    std::unique_lock lock(m_mutex);
    if (m_detached || !m_presenter)
        return;
    // The weak pointer makes a close that arrives after the channel is gone do nothing. The
    // channel must be owned by a shared_ptr, or the close is never heard.
    std::weak_ptr<ImportantMessageChannel> self = weak_from_this();
    // This is called with the mutex held, and the close callback takes the same mutex, so the
    // presenter must hand the notice off rather than call the callback from within.
    m_presenter(caption, text, [self, closed] {
        if (const auto channel = self.lock()) {
            {
                std::lock_guard closing(channel->m_mutex);
                *closed = true;
            }
            channel->m_changed.notify_all();
        }
    });
    m_changed.wait(lock, [&] { return *closed || m_detached; });
}

void UpdateCheckState::WriteShowUpdate(bool on)
{
    if (!Store)
        return;
    Store->WriteString(StoreSection, ShowUpdateKey, on ? QStringLiteral("1") : QStringLiteral("0"));
    saveStore(*Store);
}

void RunCheck(UpdateCheckState &state, const UpdateCheckInputs &inputs)
{
    // Declared first so that it is destroyed last, after every other write of the check.
    const FinishGuard finish(state);
    try {
        state.CheckFailed = false;
        state.Store = openStore(inputs.StorePath);
        const TMemIniFile *store = state.Store.get();

        const QString previousDate = store ? store->ReadString(StoreSection, LastCheckKey, QString()) : QString();
        int count = readStoredInteger(store, LastCountKey, 0);
        state.ShowUpdateSetting = readStoredInteger(store, ShowUpdateKey, 1);
        // Only 0 turns the check off. Any other value, 2 for example, still checks but never sets
        // NewVersionFound, which needs 1.
        if (state.ShowUpdateSetting == 0) {
            state.UpdateMenuEnabled = true;
            return;
        }

        const QString today = FormatLocalDate(TDateTime::fromQDateTime(Clock::now()));
        // At most five checks a day: a stored count of 5 for today skips the post, and a new day
        // starts over.
        if (previousDate == today && count >= 5) {
            state.UpdateMenuEnabled = true;
            return;
        }

        QStringList fields{QStringLiteral("cmd=check"), QStringLiteral("appname=") + inputs.AppCaption,
                           QStringLiteral("version=") + inputs.AppVersion,
                           QStringLiteral("os=") + OperatingSystemText()};
        // A locale that cannot be read marks the check failed, but the post still goes out without
        // it.
        try {
            fields.append(QStringLiteral("local=") + Web::GetLocaleCode());
        } catch (...) {
            state.CheckFailed = true;
        }

        QString answer;
        try {
            const Web::PostedAnswer posted =
                Web::PostHttpsThenHttp(UpdateCheckUrl(UrlScheme::Https), UpdateCheckUrl(UrlScheme::Http), fields);
            answer = posted.Answer;
            // An answer over plain HTTP clears the failures before it, the locale's included.
            if (posted.OverHttp)
                state.CheckFailed = false;
        } catch (...) {
            state.CheckFailed = true;
        }
        const UpdateAnswer read = ReadUpdateAnswer(answer);
        if (!read.Valid)
            state.CheckFailed = true;
        if (state.CheckFailed)
            return;

        // Example: the third check today stores 3, and the first one on a new day stores 1.
        count = previousDate == today ? count + 1 : 1;
        if (state.Store) {
            try {
                state.Store->WriteString(StoreSection, LastCheckKey, today);
                state.Store->WriteString(StoreSection, LastCountKey, QString::number(count));
                saveStore(*state.Store);
            } catch (...) {
                // Bookkeeping that cannot be kept only lifts the daily limit.
            }
        }

        state.AnnouncedVersion = read.AnnouncedVersion;
        state.DownloadURL = read.DownloadURL;
        state.UpdateMenuEnabled = true;

        // Blocks this thread until the notice is closed or the channel is detached, so
        // NewVersionFound is set only afterwards.
        if (!read.Important.trimmed().isEmpty())
            state.Important->showAndWait(Translate(QStringLiteral("IMPORTANT")), read.Important);

        // count already includes this check, so on a day's fifth check it is 5 and nothing is
        // announced, although the version was stored.
        if (AnnouncesOtherVersion(state.AnnouncedVersion, inputs.AppVersion) && state.ShowUpdateSetting == 1
            && (previousDate != today || count < 5))
            state.NewVersionFound = true;
    } catch (...) {
        // Any other exception ends the check with the menu off and no new version, whatever was
        // set before.
        state.CheckFailed = true;
        state.UpdateMenuEnabled = false;
        state.NewVersionFound = false;
    }
}

std::shared_ptr<UpdateCheckState> StartUpdateCheck(UpdateCheckInputs inputs,
                                                   ImportantMessageChannel::Presenter presenter)
{
    auto state = std::make_shared<UpdateCheckState>();
    // Attached before the thread starts, so the check thread finds the presenter in place.
    state->Important->attach(std::move(presenter));
    auto ended = std::make_shared<std::atomic<bool>>(false);

    CheckThreads &threads = checkThreads();
    std::lock_guard lock(threads.mutex);
    threads.joinEnded();
    // The closure holds the only other share of the state; when no thread can be started it is
    // released here and the failure goes to the caller.
    std::thread thread = startCheckThread([state, inputs = std::move(inputs), ended]() mutable {
        {
            // Moved out of the closure, so everything is released before the thread says it ended.
            TChecker checker(std::move(state), std::move(inputs));
            checker.Execute();
        }
        ended->store(true, std::memory_order_release);
    });
    threads.list.push_back(CheckThread{std::move(thread), std::move(ended)});
    return state;
}

void setCheckThreadStarterForTesting(CheckThreadStarter starter)
{
    std::lock_guard lock(g_starterMutex);
    g_starter = std::move(starter);
}

bool UpdateCheckStillRunning()
{
    CheckThreads &threads = checkThreads();
    std::lock_guard lock(threads.mutex);
    threads.joinEnded();
    return !threads.list.empty();
}

void EndProcessIfCheckRunning(int exitCode)
{
    if (!UpdateCheckStillRunning())
        return;
    // Flushes the C streams first, since _Exit ends the process without flushing, without static
    // destructors and without joining a check thread that may be waiting on the network.
    std::fflush(nullptr);
    std::_Exit(exitCode);
}

} // namespace Norvale
