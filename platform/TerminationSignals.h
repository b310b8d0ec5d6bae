#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace Norvale {

/**
 * Turns SIGTERM, SIGINT and SIGHUP (logout, service managers, kill) into a call on the thread
 * that created this object, through a self-pipe read by the event loop, so that the program can
 * leave its event loop and take its normal exit path instead of dying with work still queued.
 *
 * One at a time per process; the previous dispositions come back when it is destroyed.
 */
class TerminationSignals final
{
public:
    /// onSignal runs in the event loop with the number of each signal received.
    explicit TerminationSignals(std::function<void(int)> onSignal);
    ~TerminationSignals();
    Q_DISABLE_COPY_MOVE(TerminationSignals)

    /// Whether the handlers are in place (false when the pipe could not be made).
    bool isInstalled() const { return m_notifier != nullptr; }

private:
    std::function<void(int)> m_onSignal;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace Norvale
