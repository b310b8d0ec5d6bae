// The main of every test executable: the executable's own setting around the tests, each test's
// ports released when it ends, and no thread of a test still running when main returns (the leak
// checker at exit would report what such a thread has not yet freed, and static destructors
// would run under it).
#include "tests/support/TestMain.h"

#include "tests/support/Network.h"
#include "tests/support/Waits.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <fstream>

namespace Norvale::Test {

std::vector<std::string> ThreadsNamed(const std::vector<std::string> &prefixes)
{
    std::vector<std::string> found;
    DIR *tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return found;
    while (const dirent *task = ::readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        std::string name;
        std::getline(std::ifstream(std::string("/proc/self/task/") + task->d_name + "/comm"), name);
        for (const std::string &prefix : prefixes) {
            if (name.rfind(prefix, 0) == 0) {
                found.push_back(name);
                break;
            }
        }
    }
    ::closedir(tasks);
    return found;
}

} // namespace Norvale::Test

namespace {

class ReleasePortsAfterEachTest : public ::testing::EmptyTestEventListener
{
    void OnTestEnd(const ::testing::TestInfo &) override { Norvale::Test::ReleaseFreePorts(); }
};

} // namespace

int main(int argc, char **argv)
{
    std::unique_ptr<Norvale::Test::TestProcess> process = Norvale::Test::MakeTestProcess(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new ReleasePortsAfterEachTest);
    int result = RUN_ALL_TESTS();

    std::vector<std::string> left;
    if (!Norvale::Test::WaitUntil([&] { return (left = process->threadsLeft()).empty(); })) {
        std::fprintf(stderr, "threads still running %lld s after the last test:",
                     static_cast<long long>(Norvale::Test::WaitLimit.count()));
        for (const std::string &name : left)
            std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        result = 1;
    }
    process.reset();
    return result;
}
