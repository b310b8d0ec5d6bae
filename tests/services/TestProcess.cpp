#include "services/UpdateCheck.h"
#include "tests/support/TestMain.h"

namespace {

class ServicesTests : public Norvale::Test::TestProcess
{
public:
    // A check may still be unwinding its connection when its test has seen the result.
    std::vector<std::string> threadsLeft() const override
    {
        return Norvale::UpdateCheckStillRunning() ? std::vector<std::string>{"update check"}
                                                  : std::vector<std::string>{};
    }
};

} // namespace

std::unique_ptr<Norvale::Test::TestProcess> Norvale::Test::MakeTestProcess(int &, char **)
{
    return std::make_unique<ServicesTests>();
}
