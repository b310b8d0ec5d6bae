/*
 * Checks that TerminationSignals, while alive, takes over SIGTERM, SIGINT and SIGHUP and hands
 * each raised signal to its callback through the Qt event loop in the order raised. A second
 * object made at the same time installs nothing. Destroying the first brings back the handlers
 * found before it. The previous handler records what it sees, so any signal leaking to it while
 * the object is alive shows.
 */
#include "platform/TerminationSignals.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>

#include <vector>

namespace {

std::vector<int> g_previousHandlerSaw;

extern "C" void previousHandler(int number)
{
    g_previousHandlerSaw.push_back(number);
}

TEST(TerminationSignals, EachSignalReachesTheEventLoopAndTheOldHandlersComeBack)
{
    int argc = 1;
    char name[] = "test";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    // Installed first, so that restoring can be told apart from a reset to the default.
    for (const int number : {SIGTERM, SIGINT, SIGHUP})
        ASSERT_NE(::signal(number, previousHandler), SIG_ERR);
    {
        std::vector<int> received;
        Norvale::TerminationSignals signals([&](int number) {
            received.push_back(number);
            if (received.size() == 3)
                QCoreApplication::quit();
        });
        ASSERT_TRUE(signals.isInstalled());
        // A second one at the same time takes nothing over.
        EXPECT_FALSE(Norvale::TerminationSignals([](int) {}).isInstalled());

        // Raised once the loop runs; the callback quits after the third, making exec return 0.
        QTimer::singleShot(0, [] {
            ::raise(SIGTERM);
            ::raise(SIGINT);
            ::raise(SIGHUP);
        });
        // If the signals never arrive, exec returns 1 after five seconds and the check fails
        // rather than hanging.
        QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
        EXPECT_EQ(app.exec(), 0);
        EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
        EXPECT_TRUE(g_previousHandlerSaw.empty());
    }
    ::raise(SIGHUP);
    // After destruction SIGHUP reaches the handler that was there before.
    EXPECT_EQ(g_previousHandlerSaw, std::vector<int>{SIGHUP});
    for (const int number : {SIGTERM, SIGINT, SIGHUP})
        ::signal(number, SIG_DFL);
}

} // namespace
