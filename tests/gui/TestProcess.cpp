#include "gui/Dialogs.h"
#include "gui/ErrorBox.h"
#include "services/UpdateCheck.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QTemporaryDir>

#include <memory>

namespace {

// Widget tests need an application object; every message box is answered without a person.
class GuiTests : public Norvale::Test::TestProcess
{
public:
    GuiTests(int &argc, char **argv)
    {
        // One 1920 x 1080 screen at 96 dots per inch, so that window positions have known values.
        const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
        if ((platform.isEmpty() || platform == "offscreen") && m_screenConfig.isValid()) {
            const QString path = m_screenConfig.filePath(QStringLiteral("screens.json"));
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
        qputenv("NORVALE_MAKER_HOST", "127.0.0.1:" + QByteArray::number(m_nowhere.port()));

        m_app = std::make_unique<Norvale::Application>(argc, argv);
        Norvale::MessageBox::setTestMode(true);
    }

    // A check started by the last window may still be unwinding its TLS connection, and a window
    // that stopped waiting for a locked file leaves its writer to end on its own.
    std::vector<std::string> threadsLeft() const override
    {
        std::vector<std::string> left = Norvale::Test::ThreadsNamed({"NorvaleWriter"});
        if (Norvale::UpdateCheckStillRunning())
            left.push_back("update check");
        return left;
    }

private:
    QTemporaryDir m_screenConfig;
    const Norvale::Test::RefusingPort m_nowhere;
    std::unique_ptr<Norvale::Application> m_app;
};

} // namespace

std::unique_ptr<Norvale::Test::TestProcess> Norvale::Test::MakeTestProcess(int &argc, char **argv)
{
    return std::make_unique<GuiTests>(argc, argv);
}
