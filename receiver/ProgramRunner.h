#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace Norvale {

/**
 * Runs the programs of rules: each without a shell, with its arguments as given, the message's
 * fields in its environment (NORVALE_*) beside the receiver's own, standard input from /dev/null
 * and its output to the receiver's standard error. Never more than Limits::running at once: a run
 * asked for while that many run is skipped and counted, so that a flood of matches costs nothing
 * but the count. A run still going after Limits::timeLimit is ended (SIGTERM, then SIGKILL a
 * second later) and counted as failed, as is one that cannot start or ends with another status
 * than 0. Starting and waiting happen on a thread of the runner's own: run() never waits.
 */
class ProgramRunner final
{
public:
    struct Limits
    {
        std::size_t running = 4;
        std::chrono::milliseconds timeLimit{10000};
    };

    /// One run: the program (a path, or a name looked up in PATH), its arguments, and the
    /// variables ("NORVALE_HOST", value) added to the environment.
    struct Run
    {
        QString program;
        QStringList arguments;
        std::vector<std::pair<QString, QString>> environment;
    };

    struct Counts
    {
        std::uint64_t started = 0;
        std::uint64_t succeeded = 0; // ended with status 0
        std::uint64_t failed = 0; // could not start, ended otherwise, or timed out
        std::uint64_t timedOut = 0; // of failed
        std::uint64_t skipped = 0; // the limit was reached
        QString lastError; // why the latest failure failed, e.g. "backup.sh: exit status 3"
    };

    ProgramRunner();
    explicit ProgramRunner(Limits limits);
    ProgramRunner(const ProgramRunner &) = delete;
    ProgramRunner &operator=(const ProgramRunner &) = delete;
    /** finish() unless it ran already. */
    ~ProgramRunner();

    /// From any thread; false when it was skipped.
    bool run(Run run);
    /// The same, making the run only when it is taken, so that a skipped one costs no more.
    bool run(const std::function<Run()> &make);

    Counts counts() const;
    /// Runs going now.
    std::size_t running() const;

    /**
     * Waits at most within for the runs going to end, ends the rest as a time-out would, and
     * ends the thread. Later runs are skipped.
     */
    void finish(std::chrono::milliseconds within = std::chrono::milliseconds(2000));

private:
    struct State;
    std::shared_ptr<State> m_state;
};

/// The environment of a rule's run for a message: NORVALE_RULE, NORVALE_HOST, NORVALE_PEER,
/// NORVALE_SEVERITY (the code), NORVALE_SEVERITY_NAME, NORVALE_FACILITY, NORVALE_TIME (ISO 8601,
/// when known), NORVALE_TEXT. A NUL in a value, which the environment cannot hold, is given as
/// "#000", as the pane shows it.
struct RuleRunFields
{
    QString rule;
    QString host;
    QString peer;
    int severity = -1; // -1: unknown, the variables are then empty
    int facility = -1;
    QString time;
    QString text;
};
std::vector<std::pair<QString, QString>> RuleRunEnvironment(const RuleRunFields &fields);

} // namespace Norvale
