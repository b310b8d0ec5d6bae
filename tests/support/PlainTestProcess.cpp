#include "tests/support/TestMain.h"

// Tests that need no application object and leave no thread behind.
std::unique_ptr<Norvale::Test::TestProcess> Norvale::Test::MakeTestProcess(int &, char **)
{
    return std::make_unique<TestProcess>();
}
