#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/Waits.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace Norvale::Test {

/// A process a test started; it never outlives the test (SIGTERM, then SIGKILL when destroyed).
class ChildProcess
{
public:
    enum class Output {
        Capture, // standard output and error through pipes, for readLines()
        Inherit, // the test's own
    };

    /// argv[0] is looked up in PATH; environment entries "NAME=value" replace or add to ours.
    explicit ChildProcess(const std::vector<std::string> &argv, const std::vector<std::string> &environment = {},
                          Output output = Output::Capture)
    {
        // Everything the child needs is built here: between fork and exec it may not allocate.
        std::vector<std::string> env = environment;
        for (char **e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('=') + 1);
            const bool replaced = std::any_of(environment.begin(), environment.end(),
                                              [&](const std::string &own) { return own.starts_with(name); });
            if (!replaced)
                env.push_back(entry);
        }
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char *> envp;
        for (const auto &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);

        int out[2] = {-1, -1};
        int err[2] = {-1, -1};
        const bool capture = output == Output::Capture;
        if (capture && (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0))
            throw std::runtime_error("pipe");
        m_pid = ::fork();
        if (m_pid < 0)
            throw std::runtime_error("fork");
        if (m_pid == 0) {
            if (capture) {
                ::dup2(out[1], STDOUT_FILENO);
                ::dup2(err[1], STDERR_FILENO);
            }
            ::execvpe(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        if (capture) {
            ::close(out[1]);
            ::close(err[1]);
            m_out = out[0];
            m_err = err[0];
        }
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    ~ChildProcess()
    {
        stop();
        for (const int fd : {m_out, m_err}) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    pid_t pid() const { return m_pid; }

    bool running()
    {
        if (m_pid > 0 && ::waitpid(m_pid, &m_status, WNOHANG) == m_pid)
            m_pid = -1;
        return m_pid > 0;
    }

    void signal(int number)
    {
        if (running())
            ::kill(m_pid, number);
    }

    /// Sends the signal (if any) and waits for the end: the exit status, -1 when the process did
    /// not exit normally (a signal ended it), -2 when it still runs after the time.
    int finish(int signalNumber = 0, std::chrono::milliseconds timeout = WaitLimit)
    {
        if (signalNumber)
            signal(signalNumber);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline)
                return -2;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
    }

    /// SIGTERM, a bounded wait, then SIGKILL. True when SIGTERM alone ended it (or it had ended).
    bool stop()
    {
        if (!running())
            return true;
        if (finish(SIGTERM) != -2)
            return true;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &m_status, 0);
        m_pid = -1;
        return false;
    }

    /// Captured output: reads until the stream holds `lines` line breaks, or it ends, or WaitLimit passes.
    std::string readLines(bool fromStderr, std::size_t lines)
    {
        std::string &buffer = fromStderr ? m_errText : m_outText;
        const int fd = fromStderr ? m_err : m_out;
        if (fd < 0)
            return buffer;
        const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
        while (std::count(buffer.begin(), buffer.end(), '\n') < static_cast<long>(lines)
               && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0)
                break;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        return buffer;
    }

private:
    pid_t m_pid = -1;
    int m_status = 0;
    int m_out = -1;
    int m_err = -1;
    std::string m_outText;
    std::string m_errText;
};

} // namespace Norvale::Test
