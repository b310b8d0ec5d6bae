#include "tests/support/TestMain.h"

#include <QCoreApplication>

namespace {

// Code that posts events or runs timers needs an application object, but no widgets.
class ReceiverTests : public Norvale::Test::TestProcess
{
public:
    ReceiverTests(int &argc, char **argv)
        : m_app(argc, argv)
    { }

    // A sink that stopped waiting for a locked file leaves its writer to end on its own.
    std::vector<std::string> threadsLeft() const override { return Norvale::Test::ThreadsNamed({"NorvaleWriter"}); }

private:
    QCoreApplication m_app;
};

} // namespace

std::unique_ptr<Norvale::Test::TestProcess> Norvale::Test::MakeTestProcess(int &argc, char **argv)
{
    return std::make_unique<ReceiverTests>(argc, argv);
}
