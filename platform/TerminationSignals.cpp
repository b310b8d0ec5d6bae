/*
 * Turns SIGTERM, SIGINT and SIGHUP into event-loop calls through a self-pipe. The handler writes
 * each signal number as one byte into a non-blocking pipe, and a QSocketNotifier on the read end
 * drains it and calls the stored callback once per byte. The pipe is process-wide, so only the
 * instance that finds it unset installs anything. The destructor restores the saved dispositions
 * before it closes the pipe.
 */
#include "platform/TerminationSignals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace Norvale {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// -1 in the read end means no instance holds the signals; the constructor tests it and the
// destructor puts it back.
int g_pipe[2] = {-1, -1};
struct sigaction g_previous[std::size(kSignals)];

extern "C" void onTerminationSignal(int number)
{
    // Only async-signal-safe calls here; a full pipe loses nothing that matters, one byte suffices.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const auto written = ::write(g_pipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> onSignal)
    : m_onSignal(std::move(onSignal))
{
    int fds[2];
    if (g_pipe[0] >= 0 || ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return; // another instance holds the signals, or no pipe: the default actions stay
    g_pipe[0] = fds[0];
    g_pipe[1] = fds[1];
    m_notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
        unsigned char bytes[16];
        ssize_t n = 0;
        // The read end is non-blocking, so once the pipe is empty the read fails and the loop ends
        // instead of stalling the event loop.
        while ((n = ::read(g_pipe[0], bytes, sizeof bytes)) > 0) {
            for (ssize_t i = 0; i < n; ++i)
                m_onSignal(bytes[i]);
        }
    });
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        struct sigaction action
        { };
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(kSignals[i], &action, &g_previous[i]);
    }
}

TerminationSignals::~TerminationSignals()
{
    if (!m_notifier)
        return;
    // The handlers come off first, so that a signal arriving later never writes to a closed
    // descriptor.
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
    m_notifier.reset();
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

} // namespace Norvale
