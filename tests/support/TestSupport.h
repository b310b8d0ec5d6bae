#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>

#include <gtest/gtest.h>

#include "tests/support/Files.h"
#include "tests/support/Network.h"
#include "tests/support/Waits.h"

#include <functional>

// Helpers shared by the window and end-to-end tests.
namespace Norvale::Test {

/// Serves events until the condition holds; false when it did not within the time.
inline bool WaitFor(const std::function<bool()> &condition,
                    int timeoutMs = int(std::chrono::milliseconds(WaitLimit).count()))
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace Norvale::Test
