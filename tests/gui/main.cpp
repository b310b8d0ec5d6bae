#include "gui/Dialogs.h"
#include "gui/ErrorBox.h"
#include "services/UpdateCheck.h"
#include "tests/support/LoopbackServer.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

// Widget tests need an application object; every message box is answered without a person.
int main(int argc, char **argv)
{
    // One 1920 x 1080 screen at 96 dots per inch, so that window positions have known values.
    QTemporaryDir screenConfig;
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if ((platform.isEmpty() || platform == "offscreen") && screenConfig.isValid()) {
        const QString path = screenConfig.filePath(QStringLiteral("screens.json"));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(R"({"screens": [{"name": "Screen1", "x": 0, "y": 0, "width": 1920, "height": 1080,
                           "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
            file.close();
            qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(path));
        }
    }
    // Every window runs the update check a second after it opens: it must never leave this
    // machine. A test that wants an answer points it at a server of its own.
    const NorvaleTest::RefusingPort nowhere;
    qputenv("NORVALE_MAKER_HOST", "127.0.0.1:" + QByteArray::number(nowhere.port()));

    Norvale::Application app(argc, argv);
    Norvale::MessageBox::setTestMode(true);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // A check started by the last window may still be unwinding its TLS connection; the leak
    // checker at exit would report what that thread has not yet freed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Norvale::UpdateCheckStillRunning() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return result;
}
