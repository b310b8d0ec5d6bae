#pragma once

#include <memory>
#include <string>
#include <vector>

// What the shared main of the test executables (TestMain.cpp) asks of each one.
namespace Norvale::Test {

/**
 * The setting one test executable needs around all of its tests: an application object, the
 * environment its tests count on. Each executable links one file that defines MakeTestProcess()
 * (tests/<layer>/TestProcess.cpp, or tests/support/PlainTestProcess.cpp for none of that); it is
 * made before the first test and destroyed after the last one, once threadsLeft() is empty.
 */
class TestProcess
{
public:
    virtual ~TestProcess() = default;

    /// The threads that tests may leave running after they end (an update check unwinding its
    /// connection, a log-file writer its sink stopped waiting for), as far as they still run.
    virtual std::vector<std::string> threadsLeft() const { return {}; }
};

/// Called first thing in main, with main's own arguments (an application object may take some).
std::unique_ptr<TestProcess> MakeTestProcess(int &argc, char **argv);

/// The names of this process's threads, from /proc/self/task, that start with one of prefixes.
std::vector<std::string> ThreadsNamed(const std::vector<std::string> &prefixes);

} // namespace Norvale::Test
