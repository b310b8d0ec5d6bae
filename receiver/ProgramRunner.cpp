#include "receiver/ProgramRunner.h"

#include "core/Exception.h"
#include "core/Posix.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

extern char **environ;

namespace Norvale {

namespace {

using Clock = std::chrono::steady_clock;

/// How long a run that was sent SIGTERM has before SIGKILL.
constexpr auto KillGrace = std::chrono::seconds(1);
/// How often runs are looked at where the kernel has no pidfd_open (before Linux 5.3).
constexpr auto FallbackTick = std::chrono::milliseconds(20);

/// "10 s" for whole seconds, else "200 ms".
QString DurationText(std::chrono::milliseconds duration)
{
    const auto ms = duration.count();
    return ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
}

/// A descriptor that becomes readable when the child ends; none (-1) where the kernel has no
/// pidfd_open, and the runner then looks on a tick.
Posix::Fd OpenPidFd(pid_t pid)
{
    // pidfd_open's descriptors are close-on-exec by definition.
    return Posix::Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

/// Whether the child has ended, without reaping it: its zombie keeps its process id, and so its
/// group's, from being reused meanwhile. One that is gone already (SIGCHLD ignored) has ended too.
bool HasEnded(pid_t pid)
{
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD;
    return info.si_pid == pid;
}

/// The spawn's arguments, built before posix_spawn so that nothing between it and exec allocates.
struct SpawnText
{
    std::vector<std::string> strings;
    std::vector<char *> argv;
    std::vector<char *> envp;
    QString problem; // why it cannot be passed at all
};

bool HoldsNul(const QByteArray &bytes)
{
    return bytes.contains('\0');
}

SpawnText BuildSpawnText(const ProgramRunner::Run &run)
{
    SpawnText text;
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(run.arguments.size()) + 1);
    // argv[0] is the program as given; a NUL would end an argument early, so it ends the run.
    for (const QString &a : QStringList(run.program) + run.arguments) {
        const QByteArray bytes = QFile::encodeName(a);
        if (HoldsNul(bytes))
            text.problem = QStringLiteral("an argument holds a NUL");
        args.emplace_back(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }

    std::vector<std::string> own;
    for (const auto &[name, value] : run.environment) {
        const QByteArray n = name.toUtf8();
        const QByteArray v = value.toUtf8();
        if (n.isEmpty() || n.contains('=') || HoldsNul(n) || HoldsNul(v))
            text.problem = QStringLiteral("the variable \"%1\" cannot be passed").arg(name);
        own.push_back(n.toStdString() + '=' + v.toStdString());
    }
    const auto ownName = [&](std::string_view entry) {
        const std::string_view name = entry.substr(0, entry.find('=') + 1);
        return std::any_of(own.begin(), own.end(), [&](const std::string &o) { return o.starts_with(name); });
    };
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e) {
        if (!ownName(*e))
            env.emplace_back(*e);
    }
    env.insert(env.end(), own.begin(), own.end());

    text.strings = std::move(args);
    const std::size_t argc = text.strings.size();
    text.strings.insert(text.strings.end(), std::make_move_iterator(env.begin()), std::make_move_iterator(env.end()));
    for (std::size_t i = 0; i < text.strings.size(); ++i)
        (i < argc ? text.argv : text.envp).push_back(text.strings[i].data());
    text.argv.push_back(nullptr);
    text.envp.push_back(nullptr);
    return text;
}

/// posix_spawn(p)'s attributes and file actions, freed with it.
class SpawnSetup
{
public:
    SpawnSetup()
    {
        ::posix_spawnattr_init(&m_attr);
        ::posix_spawn_file_actions_init(&m_actions);
    }
    ~SpawnSetup()
    {
        ::posix_spawn_file_actions_destroy(&m_actions);
        ::posix_spawnattr_destroy(&m_attr);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;

    /// 0, or the error that keeps it from being set up.
    int prepare()
    {
        // A group of its own, so that a time-out ends what the program started too; the mask and
        // dispositions of the receiver's threads (SIGTERM and SIGINT blocked for its own
        // handling, SIGPIPE ignored) are not the program's business.
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        int error =
            ::posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        if (!error)
            error = ::posix_spawnattr_setpgroup(&m_attr, 0);
        if (!error)
            error = ::posix_spawnattr_setsigmask(&m_attr, &none);
        if (!error)
            error = ::posix_spawnattr_setsigdefault(&m_attr, &all);
        if (!error)
            error = ::posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (!error)
            error = ::posix_spawn_file_actions_adddup2(&m_actions, STDERR_FILENO, STDOUT_FILENO);
        // Every descriptor of ours is close-on-exec; this also holds for any a library left open.
        if (!error)
            error = ::posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1);
        return error;
    }

    const posix_spawnattr_t *attr() const { return &m_attr; }
    const posix_spawn_file_actions_t *actions() const { return &m_actions; }

private:
    posix_spawnattr_t m_attr;
    posix_spawn_file_actions_t m_actions;
};

} // namespace

struct ProgramRunner::State
{
    /// A run started and not yet reaped; only the runner's thread sees it.
    struct Child
    {
        pid_t pid = -1;
        Posix::Fd pidFd;
        QString name;
        Clock::time_point termAt;
        std::optional<Clock::time_point> killAt;
        bool timedOut = false;
        bool cutShort = false; // by finish()
    };

    explicit State(Limits limitsGiven)
        : limits(limitsGiven)
        , wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        if (wake.get() < 0)
            throw Exception(QStringLiteral("The program runner cannot start: %1").arg(Posix::ErrorText(errno)));
    }

    void loop();
    void startQueued();
    void start(Run run);
    void watch(Clock::time_point now, std::optional<Clock::time_point> finishAt);
    int pollTimeout(Clock::time_point now, std::optional<Clock::time_point> finishAt) const;
    void reap(Child &child);
    void countFailure(const QString &error, bool timedOut);
    void notify() const;

    const Limits limits;
    Posix::Fd wake;

    // A flood of matches finds the limit full: run() then only reads going and counts, and never
    // waits for a lock that a preempted thread may hold.
    std::atomic<std::size_t> going = 0; // queued and started, not yet reaped
    std::atomic<bool> finishing = false;
    std::atomic<std::uint64_t> skipped = 0;

    mutable std::mutex mutex;
    std::deque<Run> queue;
    Counts counts; // all but skipped
    std::optional<Clock::time_point> finishAt;

    std::mutex finishMutex; // one finish() joins the thread
    std::thread thread;

    std::vector<Child> children; // the runner's thread's own
};

void ProgramRunner::State::notify() const
{
    const std::uint64_t one = 1;
    // A full counter already wakes the thread: a failed write loses nothing.
    [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
}

void ProgramRunner::State::countFailure(const QString &error, bool timedOutToo)
{
    std::lock_guard lock(mutex);
    ++counts.failed;
    if (timedOutToo)
        ++counts.timedOut;
    counts.lastError = error;
}

void ProgramRunner::State::start(Run run)
{
    const QString name = QFileInfo(run.program).fileName();
    SpawnText text = BuildSpawnText(run);
    SpawnSetup setup;
    int error = setup.prepare();
    pid_t pid = -1;
    if (!error && text.problem.isEmpty()) {
        // A name without a slash is looked up in PATH, a path is taken as it is.
        error = run.program.contains(QLatin1Char('/'))
            ? ::posix_spawn(&pid, text.argv[0], setup.actions(), setup.attr(), text.argv.data(), text.envp.data())
            : ::posix_spawnp(&pid, text.argv[0], setup.actions(), setup.attr(), text.argv.data(), text.envp.data());
    }
    if (error || !text.problem.isEmpty()) {
        countFailure(name + QStringLiteral(": ") + (error ? Posix::ErrorText(error) : text.problem), false);
        --going;
        return;
    }
    {
        std::lock_guard lock(mutex);
        ++counts.started;
    }
    Child child;
    child.pid = pid;
    child.pidFd = OpenPidFd(pid);
    child.name = name;
    child.termAt = Clock::now() + limits.timeLimit;
    children.push_back(std::move(child));
}

void ProgramRunner::State::startQueued()
{
    std::deque<Run> runs;
    {
        std::lock_guard lock(mutex);
        runs.swap(queue);
    }
    for (Run &run : runs)
        start(std::move(run));
}

void ProgramRunner::State::watch(Clock::time_point now, std::optional<Clock::time_point> finishAt)
{
    for (Child &child : children) {
        const bool cut = finishAt && now >= *finishAt;
        if (!child.timedOut && (now >= child.termAt || cut)) {
            child.timedOut = true;
            child.cutShort = now < child.termAt;
            child.killAt = now + KillGrace;
            ::kill(-child.pid, SIGTERM);
        }
        if (child.killAt && now >= *child.killAt) {
            child.killAt.reset();
            ::kill(-child.pid, SIGKILL);
        }
    }
}

int ProgramRunner::State::pollTimeout(Clock::time_point now, std::optional<Clock::time_point> finishAt) const
{
    std::optional<Clock::time_point> next;
    if (finishAt && *finishAt > now)
        next = finishAt;
    const auto earlier = [&](Clock::time_point t) {
        if (!next || t < *next)
            next = t;
    };
    for (const Child &child : children) {
        if (!child.timedOut)
            earlier(child.termAt);
        if (child.killAt)
            earlier(*child.killAt);
        if (child.pidFd.get() < 0)
            earlier(now + FallbackTick);
    }
    if (!next)
        return -1;
    if (*next <= now)
        return 0;
    // Rounded up: a wake-up a little early would only go round again.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count());
}

void ProgramRunner::State::reap(Child &child)
{
    // What a timed-out program started goes with it, while its zombie still holds the group's id.
    if (child.timedOut)
        ::kill(-child.pid, SIGKILL);
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(child.pid, &status, 0);
    } while (got < 0 && errno == EINTR);

    QString error;
    if (child.timedOut) {
        error = child.cutShort ? child.name + QStringLiteral(": still running when the runner finished")
                               : child.name + QStringLiteral(": timed out after ") + DurationText(limits.timeLimit);
    } else if (got < 0) {
        // Someone else reaped it (SIGCHLD ignored): its status is lost.
        error = child.name + QStringLiteral(": exit status unknown (") + Posix::ErrorText(errno) + QLatin1Char(')');
    } else if (WIFSIGNALED(status)) {
        error = child.name + QStringLiteral(": killed by signal %1").arg(WTERMSIG(status));
    } else if (WEXITSTATUS(status) != 0) {
        error = child.name + QStringLiteral(": exit status %1").arg(WEXITSTATUS(status));
    }
    if (!error.isEmpty()) {
        countFailure(error, child.timedOut);
    } else {
        std::lock_guard lock(mutex);
        ++counts.succeeded;
    }
    --going;
}

void ProgramRunner::State::loop()
{
    ::pthread_setname_np(::pthread_self(), "NorvaleRunner");
    std::vector<pollfd> fds;
    for (;;) {
        startQueued();
        std::optional<Clock::time_point> finishAt;
        bool done;
        {
            std::lock_guard lock(mutex);
            finishAt = this->finishAt;
            done = finishing && queue.empty() && children.empty();
        }
        if (done)
            return;
        Clock::time_point now = Clock::now();
        watch(now, finishAt);

        fds.assign(1, pollfd{wake.get(), POLLIN, 0});
        for (const Child &child : children)
            fds.push_back(pollfd{child.pidFd.get(), POLLIN, 0});
        const int ready = ::poll(fds.data(), fds.size(), pollTimeout(now, finishAt));
        if (ready < 0 && errno != EINTR) {
            // Nothing poll could fail on here but memory: look on a tick rather than give up.
            std::this_thread::sleep_for(FallbackTick);
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t n = ::read(wake.get(), &count, sizeof count);
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < children.size(); ++i) {
            Child &child = children[i];
            const bool look = child.pidFd.get() < 0 || (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR));
            if (look && HasEnded(child.pid)) {
                reap(child);
                continue;
            }
            if (kept != i)
                children[kept] = std::move(child);
            ++kept;
        }
        children.resize(kept);
    }
}

ProgramRunner::ProgramRunner()
    : ProgramRunner(Limits{})
{ }

ProgramRunner::ProgramRunner(Limits limits)
    : m_state(std::make_shared<State>(limits))
{
    m_state->thread = std::thread([state = m_state.get()] { state->loop(); });
}

ProgramRunner::~ProgramRunner()
{
    finish();
}

bool ProgramRunner::run(Run run)
{
    State &s = *m_state;
    std::size_t going = s.going.load();
    do {
        if (going >= s.limits.running || s.finishing) {
            ++s.skipped;
            return false;
        }
    } while (!s.going.compare_exchange_weak(going, going + 1));
    {
        std::lock_guard lock(s.mutex);
        // finish() may have come in between: the thread may be gone, the run must not wait.
        if (s.finishing) {
            --s.going;
            ++s.skipped;
            return false;
        }
        s.queue.push_back(std::move(run));
    }
    s.notify();
    return true;
}

ProgramRunner::Counts ProgramRunner::counts() const
{
    Counts counts;
    {
        std::lock_guard lock(m_state->mutex);
        counts = m_state->counts;
    }
    counts.skipped = m_state->skipped;
    return counts;
}

std::size_t ProgramRunner::running() const
{
    return m_state->going;
}

void ProgramRunner::finish(std::chrono::milliseconds within)
{
    State &s = *m_state;
    std::lock_guard oneAtATime(s.finishMutex);
    {
        std::lock_guard lock(s.mutex);
        if (!s.finishing) {
            s.finishing = true;
            s.finishAt = Clock::now() + within;
        }
    }
    s.notify();
    if (s.thread.joinable())
        s.thread.join();
}

std::vector<std::pair<QString, QString>> RuleRunEnvironment(const RuleRunFields &fields)
{
    static const char *const severityNames[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    const bool knownSeverity = fields.severity >= 0 && fields.severity < 8;
    const bool knownFacility = fields.facility >= 0 && fields.facility < 24;
    // The environment ends a value at a NUL; the pane's notation keeps the rest of it.
    const auto value = [](QString text) { return text.replace(QChar(0), QStringLiteral("#000")); };
    return {
        {QStringLiteral("NORVALE_RULE"), value(fields.rule)},
        {QStringLiteral("NORVALE_HOST"), value(fields.host)},
        {QStringLiteral("NORVALE_PEER"), value(fields.peer)},
        {QStringLiteral("NORVALE_SEVERITY"), knownSeverity ? QString::number(fields.severity) : QString()},
        {QStringLiteral("NORVALE_SEVERITY_NAME"),
         knownSeverity ? QString::fromLatin1(severityNames[fields.severity]) : QString()},
        {QStringLiteral("NORVALE_FACILITY"), knownFacility ? QString::number(fields.facility) : QString()},
        {QStringLiteral("NORVALE_TIME"), value(fields.time)},
        {QStringLiteral("NORVALE_TEXT"), value(fields.text)},
    };
}

} // namespace Norvale
