// The main window's update check, run for real against a local HTTPS server.
#include "gui/AppForm.h"
#include "gui/DesktopIntegration.h"
#include "gui/Dialogs.h"
#include "gui/ErrorBox.h"
#include "gui/NewVer.h"
#include "services/UpdateCheck.h"
#include "services/WebHelpers.h"
#include "syslog/DateTime.h"
#include "tests/support/Environment.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TrustedTls.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

#include <clocale>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

using Norvale::AppEnvironment;

using namespace Qt::StringLiterals;
using Norvale::Test::LoopbackServer;
using Norvale::Test::ReadAll;
using Norvale::Test::WaitFor;

namespace {

const QByteArray kToday = "03/07/26"; // the fixed clock's date in the C locale

// Builds a server reply: version, download URL, filler lines between the fields, a result code
// ("0" by default) and important text (empty by default). In these tests, result "2" disables the
// menu item, and result "1" with text brings up the IMPORTANT box.
QByteArray Answer(const QByteArray &version, const QByteArray &result = "0", const QByteArray &important = {})
{
    return "<version>" + version + "</version>\r\n<url>https://downloads.example/norvale.tar.gz</url>\r\nx\r\n<result>"
        + result + "</result>\r\ny\r\n<important>" + important + "</important>\r\n";
}

// Builds the exact bytes expected in the update store: three leading bytes, the [Settings] header,
// then the given CRLF-ended lines and one more CRLF. The store is compared byte for byte, so every
// line ending counts.
QByteArray Store(const QByteArray &lines)
{
    return "\xEF\xBB\xBF[Settings]\r\n" + lines + "\r\n";
}

class UpdateCheckWindowTest : public Norvale::Test::TrustedTlsTest
{
protected:
    // Builds a throwaway application tree and pins the clock to 10:00 on a fixed day. It sets
    // LC_TIME to the C locale so the stored date equals kToday, forces a tray to be available, and
    // forgets earlier recorded boxes.
    void SetUp() override
    {
        TrustedTlsTest::SetUp();
        ASSERT_TRUE(m_root.isValid());
        QDir root(m_root.path());
        for (const char *folder : {"bin", "config", "docs"})
            ASSERT_TRUE(root.mkpath(QString::fromLatin1(folder)));
        m_env.ExePath = QCoreApplication::applicationFilePath(); // carries our version resource
        m_env.ExeFolder = root.filePath(u"bin"_s);
        m_env.ConfigHome = root.filePath(u"config"_s);
        m_env.DocumentsFolder = root.filePath(u"docs"_s);
        m_env.AutostartFolder = root.filePath(u"config/autostart"_s);
        // Serve overwrites this variable with qputenv, so it is saved here and restored in
        // TearDown.
        m_environment.save("NORVALE_MAKER_HOST");
        // Copied into a std::string because a later setlocale call may overwrite the text the
        // returned pointer points to.
        m_savedTime = std::setlocale(LC_TIME, nullptr);
        std::setlocale(LC_TIME, "C");
        Norvale::Clock::setNowForTesting([] { return QDateTime(QDate(2026, 3, 7), QTime(10, 0)); });
        Norvale::TrayIcon::setAvailableForTesting(true);
        Norvale::MessageBox::clearShown();
    }

    // The form goes first, while the test clock, locale and hooks are still in place, so its
    // destruction runs under the same conditions as the test.
    void TearDown() override
    {
        m_form.reset();
        Norvale::setCheckThreadStarterForTesting({});
        // One test switches the test mode off to meet a real box; turning it back on keeps later
        // tests from opening modal boxes.
        Norvale::MessageBox::setTestMode(true);
        Norvale::MessageBox::clearShown();
        Norvale::TrayIcon::setAvailableForTesting(std::nullopt);
        TrustedTlsTest::TearDown();
        Norvale::Clock::setNowForTesting({});
        std::setlocale(LC_TIME, m_savedTime.c_str());
        m_environment.restore();
    }

    QString StorePath() const { return Norvale::UpdateStorePath(m_env.ConfigHome); }

    void WriteStore(const QByteArray &bytes) const
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(StorePath()).absolutePath()));
        Norvale::Test::WriteAll(StorePath(), bytes);
    }

    // Starts a loopback HTTPS server with the test identity that answers each request with 200 and
    // the given body, and points the check at it. The caller must keep the returned server alive
    // for as long as the window may call it.
    std::unique_ptr<LoopbackServer> Serve(const QByteArray &answer)
    {
        auto server =
            std::make_unique<LoopbackServer>(LoopbackServer::response("200 OK", "text/plain", answer), s_identity);
        qputenv("NORVALE_MAKER_HOST", "127.0.0.1:" + QByteArray::number(server->port()));
        return server;
    }

    /// Opens the main window and waits until its timer has handled the finished check.
    TAppForm &StartAndFinish()
    {
        // On show the check timer must be running at 1000 ms. The wait ends once a check object
        // exists and the timer has stopped itself after handling the finished check.
        m_form = std::make_unique<TAppForm>(m_env);
        m_form->show();
        EXPECT_TRUE(m_form->TimerChecker->isActive());
        EXPECT_EQ(m_form->TimerChecker->interval(), 1000);
        EXPECT_TRUE(WaitFor([this] { return m_form->UpdateCheck() && !m_form->TimerChecker->isActive(); }));
        return *m_form;
    }

    QTemporaryDir m_root;
    AppEnvironment m_env;
    Norvale::Test::ScopedEnvironment m_environment;
    std::string m_savedTime;
    std::unique_ptr<TAppForm> m_form;
};

TEST_F(UpdateCheckWindowTest, FirstStartAnnouncesTheNewVersion)
{
    const auto server = Serve(Answer("2.5"));
    TAppForm &form = StartAndFinish();
    EXPECT_EQ(form.CheckStarted, 1);
    ASSERT_NE(NewVer, nullptr);
    EXPECT_EQ(NewVer->Label2->text(), u"Click to download Norvale 2.5"_s);
    EXPECT_TRUE(form.UpdateNotifications1->isEnabled());
    EXPECT_TRUE(form.UpdateNotifications1->isChecked());
    // One finished check on the fixed day writes that date and a count of 1.
    EXPECT_EQ(ReadAll(StorePath()), Store("LastUpdateCheck=" + kToday + "\r\nLastUpdateCheckCount=1\r\n"));

    ASSERT_EQ(server->requests().size(), 1);
    // The body is form-encoded, with the operating system text and locale code encoded by the same
    // helpers the window uses.
    EXPECT_EQ(Norvale::Test::requestBody(server->requests()[0]),
              "cmd=check&appname=KELMORA+-+Norvale&version=2.4&os="
                  + Norvale::Web::FormEncode(Norvale::OperatingSystemText())
                  + "&local=" + Norvale::Web::FormEncode(Norvale::Web::GetLocaleCode()));
    EXPECT_TRUE(Norvale::MessageBox::shown().isEmpty());
    // The notice object exists at once but becomes visible only later, hence the wait.
    EXPECT_TRUE(WaitFor([] { return NewVer->isVisible(); }));
}

// One scenario: the store before start, the server's answer, the number of requests expected, the
// menu item's enabled and checked state, and whether the new-version notice exists.
struct MenuRow
{
    std::string name;
    QByteArray storedBefore; // empty: no update.ini
    QByteArray answer;
    int requests;
    bool enabled;
    bool checked;
    bool notice;
};

// GoogleTest prints a failing parameter with this, showing only the row's name rather than its raw
// bytes.
void PrintTo(const MenuRow &row, std::ostream *out)
{
    *out << row.name;
}

class UpdateMenuTest : public UpdateCheckWindowTest, public testing::WithParamInterface<MenuRow>
{ };

TEST_P(UpdateMenuTest, TheMenuItemAndTheNoticeFollowTheCheck)
{
    const MenuRow &row = GetParam();
    if (!row.storedBefore.isEmpty())
        WriteStore(row.storedBefore);
    const auto server = Serve(row.answer);
    TAppForm &form = StartAndFinish();
    EXPECT_EQ(server->requests().size(), row.requests);
    EXPECT_EQ(form.UpdateNotifications1->isEnabled(), row.enabled);
    EXPECT_EQ(form.UpdateNotifications1->isChecked(), row.checked);
    EXPECT_EQ(NewVer != nullptr, row.notice);
    // When the item ends disabled or no request went out, the store must stay byte for byte as
    // written. For example, BadResult keeps 03/01/26 and count 2 although one request was sent.
    if (!row.storedBefore.isEmpty() && (!row.enabled || row.requests == 0)) {
        EXPECT_EQ(ReadAll(StorePath()), row.storedBefore);
    }
}

// With a count of 5 for today nothing is sent, yet the item stays enabled and checked. With 4, one
// request goes out but no notice follows. With ShowUpdate=0 nothing is sent and the item is
// unchecked. A bad result code, an error line or a short answer each disable the item. The last
// lambda gives each instance its row's name.
INSTANTIATE_TEST_SUITE_P(
    Rows, UpdateMenuTest,
    testing::Values(MenuRow{"NewVersion", {}, Answer("2.5"), 1, true, true, true},
                    MenuRow{"SameVersion", {}, Answer("2.4"), 1, true, true, false},
                    MenuRow{"NoticesOff", Store("ShowUpdate=0\r\n"), Answer("2.5"), 0, true, false, false},
                    MenuRow{"LimitReached", Store("LastUpdateCheck=" + kToday + "\r\nLastUpdateCheckCount=5\r\n"),
                            Answer("2.5"), 0, true, true, false},
                    MenuRow{"FifthAnswerToday", Store("LastUpdateCheck=" + kToday + "\r\nLastUpdateCheckCount=4\r\n"),
                            Answer("2.5"), 1, true, true, false},
                    MenuRow{"BadResult", Store("LastUpdateCheck=03/01/26\r\nLastUpdateCheckCount=2\r\n"),
                            Answer("2.5", "2"), 1, false, true, false},
                    MenuRow{"ErrorAnswer", {}, "ERROR: busy\r\n", 1, false, true, false},
                    MenuRow{"ShortAnswer", {}, "<version>2.5</version>\r\n<url></url>\r\n", 1, false, true, false}),
    [](const testing::TestParamInfo<MenuRow> &info) { return info.param.name; });

TEST_F(UpdateCheckWindowTest, TheImportantBoxComesFirstAsPlainText)
{
    const auto server = Serve(Answer("2.5", "1", "<b>Please</b> update now."));
    // The real box this time, answered by a person stand-in once it is up.
    Norvale::MessageBox::setTestMode(false);
    // noticeBefore and finishedBefore start true, so if the box never runs the handler, the
    // EXPECT_FALSE checks fail.
    struct Seen
    {
        bool box = false;
        QString title;
        QString text;
        Qt::TextFormat format = Qt::AutoText;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        bool noticeBefore = true;
        bool finishedBefore = true;
    } seen;
    // The box runs in a nested event loop, so a 20 ms poll for the active modal QMessageBox is how
    // the test reaches it and clicks OK.
    QTimer person;
    person.setInterval(20);
    QObject::connect(&person, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // Once one box has been handled, later ticks do nothing.
        if (!box || seen.box)
            return;
        seen = {true,        box->windowTitle(),     box->text(),       box->textFormat(),
                box->icon(), box->standardButtons(), NewVer != nullptr, m_form->UpdateCheck()->CheckFinished.load()};
        // A tick of TimerChecker passes while the box is open.
        QSignalSpy tick(m_form->TimerChecker, &QTimer::timeout);
        EXPECT_TRUE(WaitFor([&] { return tick.count() >= 1; }));
        seen.finishedBefore = seen.finishedBefore || m_form->UpdateCheck()->CheckFinished.load();
        seen.noticeBefore = seen.noticeBefore || NewVer != nullptr;
        box->button(QMessageBox::Ok)->click();
    });
    person.start();
    StartAndFinish();
    person.stop();

    ASSERT_TRUE(seen.box);
    EXPECT_EQ(seen.title, u"IMPORTANT"_s);
    EXPECT_EQ(seen.text, u"<b>Please</b> update now."_s);
    // Plain text means the markup in the server's text is shown as written, which is why the text
    // keeps its tags.
    EXPECT_EQ(seen.format, Qt::PlainText);
    EXPECT_EQ(seen.icon, QMessageBox::Warning);
    EXPECT_EQ(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_FALSE(seen.noticeBefore);
    EXPECT_FALSE(seen.finishedBefore);
    EXPECT_NE(NewVer, nullptr);
}

TEST_F(UpdateCheckWindowTest, TheMenuItemSwitchesNoticesForTheNextStart)
{
    const auto server = Serve(Answer("2.4"));
    TAppForm &form = StartAndFinish();
    ASSERT_TRUE(form.UpdateNotifications1->isEnabled());
    const QByteArray afterCheck = Store("LastUpdateCheck=" + kToday + "\r\nLastUpdateCheckCount=1\r\n");
    ASSERT_EQ(ReadAll(StorePath()), afterCheck);

    // Each trigger rewrites ShowUpdate after the existing keys: first 0, then 1 in place rather
    // than a removed line. The third trigger leaves it at 0.
    form.UpdateNotifications1->trigger();
    EXPECT_FALSE(form.UpdateNotifications1->isChecked());
    EXPECT_EQ(ReadAll(StorePath()),
              Store("LastUpdateCheck=" + kToday + "\r\nLastUpdateCheckCount=1\r\nShowUpdate=0\r\n"));
    form.UpdateNotifications1->trigger();
    EXPECT_TRUE(form.UpdateNotifications1->isChecked());
    EXPECT_EQ(ReadAll(StorePath()),
              Store("LastUpdateCheck=" + kToday + "\r\nLastUpdateCheckCount=1\r\nShowUpdate=1\r\n"));
    form.UpdateNotifications1->trigger();
    EXPECT_FALSE(form.UpdateNotifications1->isChecked());

    // The next start sends nothing.
    m_form.reset();
    TAppForm &next = StartAndFinish();
    // Still the single request from the first start.
    EXPECT_EQ(server->requests().size(), 1);
    EXPECT_TRUE(next.UpdateNotifications1->isEnabled());
    EXPECT_FALSE(next.UpdateNotifications1->isChecked());
    EXPECT_EQ(NewVer, nullptr);
}

TEST_F(UpdateCheckWindowTest, ACheckThreadThatCannotStartShowsTheErrorAndLaterTicksDoNoHarm)
{
    const auto server = Serve(Answer("2.5"));
    // This is the error std::thread raises when no thread can be created; the starter throws it on
    // every call.
    const std::system_error noThread(std::make_error_code(std::errc::resource_unavailable_try_again));
    int starts = 0;
    Norvale::setCheckThreadStarterForTesting([&](std::function<void()>) -> std::thread {
        ++starts;
        throw noThread;
    });
    m_form = std::make_unique<TAppForm>(m_env);
    m_form->show();
    // The first tick fails to start the check; the next ones must live with there being none.
    EXPECT_TRUE(WaitFor([this] { return !m_form->TimerChecker->isActive(); }));
    // The wait covers more than one timer interval, so a further start or error box from a later
    // tick would be counted below.
    QTest::qWait(1200);

    EXPECT_EQ(starts, 1);
    EXPECT_EQ(m_form->CheckStarted, 1);
    EXPECT_EQ(m_form->UpdateCheck(), nullptr);
    EXPECT_FALSE(m_form->UpdateNotifications1->isEnabled());
    EXPECT_TRUE(m_form->UpdateNotifications1->isChecked());
    EXPECT_EQ(NewVer, nullptr);
    EXPECT_TRUE(server->requests().isEmpty());
    const auto &shown = Norvale::MessageBox::shown();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].icon, QMessageBox::Critical);
    EXPECT_EQ(shown[0].title, Norvale::applicationTitle());
    // The box text is errorBoxText applied to the exception's what() text.
    EXPECT_EQ(shown[0].text, Norvale::errorBoxText(QString::fromLocal8Bit(noThread.what())));
    EXPECT_TRUE(shown[0].text.startsWith(u"Resource temporarily unavailable"_s)) << shown[0].text.toStdString();
}

TEST_F(UpdateCheckWindowTest, ClosingWhileTheCheckWaitsEndsTheProcessAtOnce)
{
    // A server that takes the request and never answers: the check would wait 10 s, then retry.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The test expects exit code 0, which comes only from EndProcessIfCheckRunning's argument when
    // closing took less than half the response timeout. Code 3 means the request never arrived, 4
    // means closing was too slow, and 5 means the call returned.
    EXPECT_EXIT(
        {
            LoopbackServer silent(QByteArray(), s_identity, LoopbackServer::Mode::Silent);
            qputenv("NORVALE_MAKER_HOST", "127.0.0.1:" + QByteArray::number(silent.port()));
            auto form = std::make_unique<TAppForm>(m_env);
            form->show();
            if (!WaitFor([&] { return silent.requests().size() == 1; }))
                std::_Exit(3);
            QElapsedTimer clock;
            clock.start();
            form->close();
            form.reset();
            // Well before the check's own 10 s wait for the answer would have ended.
            Norvale::EndProcessIfCheckRunning(clock.elapsed() < Norvale::Web::DefaultResponseTimeout.count() / 2 ? 0
                                                                                                                 : 4);
            std::_Exit(5); // the check had ended, which it cannot have
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
