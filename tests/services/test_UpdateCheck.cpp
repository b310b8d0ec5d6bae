/*
 * Tests the update check, first its pure pieces (the operating-system text sent with the request,
 * the PRETTY_NAME read from os-release text, the split of the answer into lines, the reading of
 * the answer and the version comparison), then the whole check on its own thread against a
 * loopback server. UpdateCheckFixture fixes the clock, the time locale and the locale variables
 * and points the check at the server through NORVALE_MAKER_HOST. Its Run plays the user-interface
 * thread, showing and closing each important message while polling CheckFinished. Each CheckRow
 * gives the stored lines before, the server kind and its answer, and expects the requests, the
 * resulting state, the stored lines after and any message shown.
 */
#include "services/UpdateCheck.h"

#include "services/WebHelpers.h"
#include "syslog/DateTime.h"
#include "tests/support/Environment.h"
#include "tests/support/Files.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TrustedTls.h"
#include "tests/support/Waits.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Norvale::Test::LoopbackServer;
using Norvale::Test::RefusingPort;

namespace {

// ---------------------------------------------------------------------------------------------
// Pieces of the request and the answer

struct OsRow
{
    QString prettyName;
    // The kernel release, of which only the first three numbers are used.
    QString release;
    // The kernel's machine name, which decides the word size.
    QString machine;
    QString text;
};

// Names a failing row by release and machine, since the pretty name may be empty.
void PrintTo(const OsRow &row, std::ostream *out)
{
    *out << row.release.toStdString() << ' ' << row.machine.toStdString();
}

class OperatingSystemTextTest : public testing::TestWithParam<OsRow>
{ };

TEST_P(OperatingSystemTextTest, DescribesNameKernelAndWordSize)
{
    // The explicit-argument form; ExpectedBody uses the form with no arguments, which describes
    // the running machine.
    EXPECT_EQ(Norvale::OperatingSystemText(GetParam().prettyName, GetParam().release, GetParam().machine),
              GetParam().text);
}

// The text is the pretty name, or Linux when it is empty, then the release split into a
// major.minor version and a build from the third number, any missing part read as 0:
// 6.5.12-300.fc39.aarch64 gives Version 6.5, Build 12, and 4 gives Version 4.0, Build 0. x86_64,
// aarch64 and s390x count as 64-bit; i686, armv7l and an empty machine count as 32-bit.
INSTANTIATE_TEST_SUITE_P(
    Rows, OperatingSystemTextTest,
    testing::Values(OsRow{u"Debian GNU/Linux 12 (bookworm)"_s, u"6.1.0-13-amd64"_s, u"x86_64"_s,
                          u"Debian GNU/Linux 12 (bookworm) (Version 6.1, Build 0, 64-bit Edition)"_s},
                    OsRow{u"Fedora Linux 39"_s, u"6.5.12-300.fc39.aarch64"_s, u"aarch64"_s,
                          u"Fedora Linux 39 (Version 6.5, Build 12, 64-bit Edition)"_s},
                    OsRow{u""_s, u"5.10"_s, u"i686"_s, u"Linux (Version 5.10, Build 0, 32-bit Edition)"_s},
                    OsRow{u"Alpine"_s, u"4"_s, u"armv7l"_s, u"Alpine (Version 4.0, Build 0, 32-bit Edition)"_s},
                    OsRow{u"Z"_s, u"6.8.0"_s, u"s390x"_s, u"Z (Version 6.8, Build 0, 64-bit Edition)"_s},
                    OsRow{u""_s, u""_s, u""_s, u"Linux (Version 0.0, Build 0, 32-bit Edition)"_s}));

TEST(OsReleasePrettyName, TakesTheLastPrettyNameAndUnquotesIt)
{
    EXPECT_EQ(
        Norvale::OsReleasePrettyName("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
        u"Debian GNU/Linux 12 (bookworm)"_s);
    // Single quotes and a bare value are unquoted as well.
    EXPECT_EQ(Norvale::OsReleasePrettyName("PRETTY_NAME='Single quoted'\n"), u"Single quoted"_s);
    EXPECT_EQ(Norvale::OsReleasePrettyName("PRETTY_NAME=Bare\n"), u"Bare"_s);
    // Inside double quotes a backslash escapes a quote or a dollar sign.
    EXPECT_EQ(Norvale::OsReleasePrettyName("PRETTY_NAME=\"A \\\"quoted\\\" \\$name\"\n"), u"A \"quoted\" $name"_s);
    // A later PRETTY_NAME line replaces an earlier one.
    EXPECT_EQ(Norvale::OsReleasePrettyName("PRETTY_NAME=first\nPRETTY_NAME=second\n"), u"second"_s);
    // The key must start the line, so XPRETTY_NAME is not read; without a match the result is
    // empty.
    EXPECT_EQ(Norvale::OsReleasePrettyName("NAME=Other\nXPRETTY_NAME=no\n"), QString());
    EXPECT_EQ(Norvale::OsReleasePrettyName(""), QString());
}

TEST(AnswerLines, SplitsAtEveryKindOfLineBreak)
{
    // Empty text gives no lines at all, not one empty line.
    EXPECT_EQ(Norvale::AnswerLines(QString()), QStringList());
    EXPECT_EQ(Norvale::AnswerLines(u"a"_s), QStringList({u"a"_s}));
    EXPECT_EQ(Norvale::AnswerLines(u"a\r\nb\rc\nd"_s), QStringList({u"a"_s, u"b"_s, u"c"_s, u"d"_s}));
    // A final line break adds no empty line, but inner empty lines are kept, so a\n\nb\n\n gives
    // four lines and \n alone gives one empty line.
    EXPECT_EQ(Norvale::AnswerLines(u"a\r\n"_s), QStringList({u"a"_s}));
    EXPECT_EQ(Norvale::AnswerLines(u"a\n\nb\n\n"_s), QStringList({u"a"_s, u""_s, u"b"_s, u""_s}));
    EXPECT_EQ(Norvale::AnswerLines(u"\n"_s), QStringList({u""_s}));
}

TEST(ReadUpdateAnswer, TakesValuesByLinePositionAndNeedsResultZeroOrOne)
{
    struct Row
    {
        QString answer;
        // Expected Valid; the other three fields are expected to be filled in even when it is
        // false.
        bool valid;
        QString version;
        QString url;
        QString important;
    };
    // Line one holds the version, two the url, four the result and six the important text; lines
    // three and five are not read. Valid needs result 0 or 1 on line four, and a first line of
    // ERROR makes it invalid even with result 1. Values on lines that are wrapped exactly are
    // returned even when the answer is invalid. With version and url swapped both come back empty,
    // since each tag is looked for only on its own line, and the blank after the result tag makes
    // that result unreadable.
    const Row rows[] = {
        {u"<version>2.5</version>\r\n<url>u</url>\r\nx\r\n<result>1</result>\r\ny\r\n<important>Hi</important>"_s, true,
         u"2.5"_s, u"u"_s, u"Hi"_s},
        {u"<version>2.5</version>\n<url></url>\n\n<result>0</result>\n"_s, true, u"2.5"_s, u""_s, u""_s},
        {u"<version>2.5</version>\r<url>u</url>\r\r<result>2</result>"_s, false, u"2.5"_s, u"u"_s, u""_s},
        {u"<version>2.5</version>\r\n<url>u</url>\r\nx\r\n"_s, false, u"2.5"_s, u"u"_s, u""_s},
        {u"ERROR\r\n<url>u</url>\r\nx\r\n<result>1</result>"_s, false, u""_s, u"u"_s, u""_s},
        {u"<url>u</url>\r\n<version>2.5</version>\r\nx\r\n<result>1</result> "_s, false, u""_s, u""_s, u""_s},
        {QString(), false, u""_s, u""_s, u""_s},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.answer.toStdString());
        const Norvale::UpdateAnswer read = Norvale::ReadUpdateAnswer(row.answer);
        EXPECT_EQ(read.Valid, row.valid);
        EXPECT_EQ(read.AnnouncedVersion, row.version);
        EXPECT_EQ(read.DownloadURL, row.url);
        EXPECT_EQ(read.Important, row.important);
    }
}

TEST(AnnouncesOtherVersion, NeedsADifferentTextThatReadsAsAnIntegerWithoutItsDots)
{
    // The texts must differ and the announced one, with its dots removed, must read as an RTL
    // integer. Newer is not required, so 2.3 counts too; $A.B becomes the hexadecimal $AB. 2.5
    // beta is not an integer, 21474.83648 becomes 2147483648, one past the qint32 maximum, and
    // empty text does not read.
    EXPECT_TRUE(Norvale::AnnouncesOtherVersion(u"2.5"_s, u"2.4"_s));
    EXPECT_TRUE(Norvale::AnnouncesOtherVersion(u"2.3"_s, u"2.4"_s));
    EXPECT_TRUE(Norvale::AnnouncesOtherVersion(u"$A.B"_s, u"2.4"_s));
    EXPECT_FALSE(Norvale::AnnouncesOtherVersion(u"2.4"_s, u"2.4"_s));
    EXPECT_FALSE(Norvale::AnnouncesOtherVersion(u"2.5 beta"_s, u"2.4"_s));
    EXPECT_FALSE(Norvale::AnnouncesOtherVersion(u"21474.83648"_s, u"2.4"_s));
    EXPECT_FALSE(Norvale::AnnouncesOtherVersion(QString(), u"2.4"_s));
}

// ---------------------------------------------------------------------------------------------
// The real check against a local server

const QString kToday = u"03/07/26"_s; // the fixed clock's date as %x writes it in the C locale
// The day before kToday in the same format, so a count stored with it no longer limits today's
// checks.
const QString kYesterday = u"03/06/26"_s;
// The url every test answer carries; a found new version must hand it on as DownloadURL.
const QString kDownload = u"https://127.0.0.1/files/norvale-2.5.tar.gz"_s;

// Builds a six-line answer in the order ReadUpdateAnswer expects, with filler on lines three and
// five; result defaults to 0 and important to empty, which shows no message.
QByteArray Answer(const QString &version, const QString &result = u"0"_s, const QString &important = QString())
{
    return (u"<version>"_s + version + u"</version>\r\n<url>"_s + kDownload + u"</url>\r\nsomething\r\n<result>"_s
            + result + u"</result>\r\nmore\r\n<important>"_s + important + u"</important>\r\n"_s)
        .toUtf8();
}

// Builds update.ini as the check writes it: three leading bytes, a Settings section, the lines
// joined by CRLF and a final empty line.
QByteArray StoreBytes(const QStringList &lines)
{
    // No lines give empty bytes: nothing is written before the check, and empty content is
    // expected after it.
    if (lines.isEmpty())
        return {};
    return "\xEF\xBB\xBF[Settings]\r\n" + lines.join(u"\r\n"_s).toUtf8() + "\r\n\r\n";
}

// What listens on the port the check is pointed at.
enum class Server {
    Tls, // answers over HTTPS
    PlainOnly, // no TLS on the port: the HTTPS attempt fails and the HTTP retry is answered
    Tls500, // answers over HTTPS with status 500
    None // nothing listens
};

struct CheckRow
{
    // Becomes the test's name through the last argument of INSTANTIATE_TEST_SUITE_P, so it must be
    // a valid, unique gtest name.
    std::string name;
    QStringList storedBefore; // "key=value" lines of update.ini; empty: no file
    Server server;
    // The response body; unused when nothing listens.
    QByteArray answer;
    // Requests the server must receive: 0 where the stored state stops the check before it sends.
    int requests;
    // Expected UpdateMenuEnabled; CheckFailed is expected to be its opposite.
    bool menuEnabled;
    // Expected ShowUpdateSetting: 0 only where the store holds ShowUpdate=0.
    int showUpdateSetting;
    // Expected NewVersionFound; when true, DownloadURL must also equal kDownload.
    bool notice;
    // Lines expected in update.ini afterwards; empty expects empty content.
    QStringList storedAfter;
    QString box; // the important message shown, empty for none
};

void PrintTo(const CheckRow &row, std::ostream *out)
{
    *out << row.name;
}

// What Run saw of one important message, with the check's state sampled while it was still open.
struct BoxShown
{
    QString caption;
    QString text;
    // Whether CheckFinished was already set while the message was open; the check must wait for it
    // to be closed.
    bool finishedWhileOpen = false;
    // Whether NewVersionFound was already true while the message was open; the notice must not be
    // due before it is closed.
    bool noticeDueWhileOpen = false;
};

class UpdateCheckFixture : public Norvale::Test::TrustedTlsTest
{
protected:
    void SetUp() override
    {
        TrustedTlsTest::SetUp();
        // The temporary folder stands for the configuration folder below which the store lives.
        ASSERT_TRUE(m_config.isValid());
        // setlocale with nullptr returns the current name, copied into a std::string because a
        // later call may overwrite what it points to.
        m_savedTime = std::setlocale(LC_TIME, nullptr);
        // In the C locale %x writes the date as kToday, so stored lines can be compared exactly.
        std::setlocale(LC_TIME, "C");
        // A fixed clock makes kToday and kYesterday hold on whatever day the suite runs.
        Norvale::Clock::setNowForTesting([] { return QDateTime(QDate(2026, 3, 7), QTime(10, 0)); });
        // Saved so the host that PointAt sets with qputenv is put back after the test.
        m_environment.save("NORVALE_MAKER_HOST");
        m_environment.unset("LC_ALL");
        m_environment.unset("LC_MESSAGES");
        // With LC_ALL and LC_MESSAGES unset, LANG decides the locale code that ExpectedBody
        // expects as de-DE.
        m_environment.set("LANG", "de_DE.UTF-8");
    }

    void TearDown() override
    {
        // The check thread may still be unwinding after its result was seen: it must not outlive
        // its test, nor see the clock and the trusted certificates of the next one.
        EXPECT_TRUE(Norvale::Test::WaitUntil([] { return !Norvale::UpdateCheckStillRunning(); }))
            << "the check thread did not end";
        // Only after the wait, so the still-running check never sees the environment, clock or
        // locale change under it.
        m_environment.restore();
        TrustedTlsTest::TearDown();
        // Resetting the clock after the thread has ended keeps the fixed clock for the whole
        // check.
        Norvale::Clock::setNowForTesting({});
        // Puts back the time locale saved in SetUp, including a change made by the test itself.
        std::setlocale(LC_TIME, m_savedTime.c_str());
    }

    // Uses the same path rule as the check, so the tests read and write the file the check uses.
    QString StorePath() const { return Norvale::UpdateStorePath(m_config.path()); }

    void WriteStore(const QByteArray &bytes)
    {
        // The store's folder does not exist in a fresh temporary folder, so it is created first.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(StorePath()).absolutePath()));
        Norvale::Test::WriteAll(StorePath(), bytes);
    }

    QByteArray StoreContent() const { return Norvale::Test::ReadAll(StorePath()); }

    // The check takes its server address from NORVALE_MAKER_HOST: the loopback address and the
    // test server's port.
    static void PointAt(quint16 port) { qputenv("NORVALE_MAKER_HOST", "127.0.0.1:" + QByteArray::number(port)); }

    /// Starts the real check thread and plays the user-interface thread for it: every important
    /// message is noted, held open for holdMs and closed.
    std::shared_ptr<Norvale::UpdateCheckState> Run(QList<BoxShown> &boxes, int holdMs = 0)
    {
        // A message handed over by the check thread and waiting for this thread to show it;
        // calling closed tells the check it was closed.
        struct Pending
        {
            QString caption;
            QString text;
            std::function<void()> closed;
        };
        // The callback runs on the check thread and the loop below on this one, so the slot is
        // shared under a lock; the shared pointers keep both alive for the callback whatever this
        // call's scope.
        auto mutex = std::make_shared<std::mutex>();
        auto pending = std::make_shared<std::optional<Pending>>();
        // The running version is 2.4, so an answer of 2.4 is the same version; name and version
        // reappear, form-encoded, in ExpectedBody.
        auto state = Norvale::StartUpdateCheck(
            {u"KELMORA - Norvale"_s, u"2.4"_s, StorePath()},
            [mutex, pending](const QString &caption, const QString &text, std::function<void()> closed) {
                std::lock_guard lock(*mutex);
                *pending = Pending{caption, text, std::move(closed)};
            });
        // The loop ends when the check finishes or WaitLimit passes, so a hanging check fails the
        // test instead of blocking it.
        const auto deadline = std::chrono::steady_clock::now() + Norvale::Test::WaitLimit;
        while (!state->CheckFinished.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
            std::optional<Pending> box;
            {
                std::lock_guard lock(*mutex);
                // Swapping takes the message out and empties the slot, so each message is shown
                // once and the lock is not held while it is open.
                box.swap(*pending);
            }
            if (box) {
                // holdMs keeps the message open long enough for a check that did not wait to
                // finish or announce its notice meanwhile.
                std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
                // Sampled before closing: both flags must still be false, since the check waits
                // for the message.
                boxes.append({box->caption, box->text, state->CheckFinished.load(std::memory_order_acquire),
                              state->NewVersionFound});
                // Closing lets the check go on to finish.
                box->closed();
            }
            std::this_thread::sleep_for(5ms);
        }
        state->Important->detach();
        EXPECT_TRUE(state->CheckFinished.load(std::memory_order_acquire)) << "the check did not end";
        return state;
    }

    // The form body the check must post: fields in this order, spaces as +, the running machine's
    // operating-system text and the locale code from LANG as set in SetUp.
    static QByteArray ExpectedBody()
    {
        return "cmd=check&appname=KELMORA+-+Norvale&version=2.4&os="
            + Norvale::Web::FormEncode(Norvale::OperatingSystemText()) + "&local=de-DE";
    }

    // Removed with the fixture, taking the store with it.
    QTemporaryDir m_config;
    // The LC_TIME name in force before SetUp, put back by TearDown.
    std::string m_savedTime;
    Norvale::Test::ScopedEnvironment m_environment;
};

class UpdateCheckTest : public UpdateCheckFixture, public testing::WithParamInterface<CheckRow>
{ };

TEST_P(UpdateCheckTest, AnswersAndStoredStates)
{
    const CheckRow &row = GetParam();
    // Empty storedBefore writes no file, so the check starts without a store.
    const QByteArray before = StoreBytes(row.storedBefore);
    if (!before.isEmpty())
        WriteStore(before);

    // Only Tls500 answers with an error status; the body is sent either way.
    const QByteArray status = row.server == Server::Tls500 ? "500 Internal Server Error" : "200 OK";
    std::unique_ptr<LoopbackServer> server;
    std::unique_ptr<RefusingPort> refusing;
    if (row.server == Server::None) {
        refusing = std::make_unique<RefusingPort>();
        PointAt(refusing->port());
    } else {
        // PlainOnly gets no identity and serves plain HTTP, so the check's HTTPS attempt fails
        // there and its HTTP retry is answered.
        server = std::make_unique<LoopbackServer>(
            LoopbackServer::response(status, "text/plain; charset=utf-8", row.answer),
            row.server == Server::PlainOnly ? nullptr : s_identity,
            row.server == Server::PlainOnly ? LoopbackServer::Mode::PlainOnly : LoopbackServer::Mode::Answer);
        PointAt(server->port());
    }

    QList<BoxShown> boxes;
    const auto state = Run(boxes);

    if (server) {
        const QList<QByteArray> requests = server->requests();
        // ASSERT, so the checks below never run over an unexpected set of requests.
        ASSERT_EQ(requests.size(), row.requests);
        for (const QByteArray &request : requests) {
            // Every request, first attempt or retry, must be the same POST with the same body.
            EXPECT_TRUE(Norvale::Test::requestHead(request).startsWith("POST /php/check2.php HTTP/1.1\r\n"));
            EXPECT_EQ(Norvale::Test::requestBody(request), ExpectedBody());
        }
        // A TLS server counts a plain retry as a failed handshake: the 500 must not be retried.
        EXPECT_EQ(server->failedHandshakes(), row.server == Server::PlainOnly && row.requests > 0 ? 1 : 0);
    }
    EXPECT_EQ(state->UpdateMenuEnabled, row.menuEnabled);
    EXPECT_EQ(state->ShowUpdateSetting, row.showUpdateSetting);
    EXPECT_EQ(state->NewVersionFound, row.notice);
    // A failed check and an enabled menu are exact opposites in every row.
    EXPECT_EQ(state->CheckFailed, !row.menuEnabled);
    // The store is compared byte for byte, so order, line breaks and the final empty line all
    // matter.
    EXPECT_EQ(StoreContent(), StoreBytes(row.storedAfter));
    // The message is shown when line six holds more than blanks, whatever the version and result,
    // and its text is passed on untrimmed and with its markup.
    if (row.box.isEmpty()) {
        EXPECT_TRUE(boxes.isEmpty());
    } else {
        // At most one message per check.
        ASSERT_EQ(boxes.size(), 1);
        // The caption is fixed, whatever the answer holds.
        EXPECT_EQ(boxes[0].caption, u"IMPORTANT"_s);
        EXPECT_EQ(boxes[0].text, row.box);
        // The check must neither finish nor announce a new version while the message is open.
        EXPECT_FALSE(boxes[0].finishedWhileOpen);
        EXPECT_FALSE(boxes[0].noticeDueWhileOpen);
    }
    if (row.notice) {
        EXPECT_EQ(state->DownloadURL, kDownload);
    }
}

// What the first counted check of a day leaves: today's date and a count of 1, with no ShowUpdate
// line unless one was stored.
const QStringList kFirstAnswerStored{u"LastUpdateCheck="_s + kToday, u"LastUpdateCheckCount=1"_s};

// A day allows five sends: counts 3 and 4 still send, but only a new count up to 4 gives a notice,
// and at 5 nothing is sent while the menu stays enabled; another day's count starts again at 1.
// ShowUpdate=0 sends nothing and stores nothing new. Unreadable values fall back, ShowUpdate to 1
// and the count to 0, and are rewritten only where the check stores a new value. Invalid answers,
// a 500 and a refused connection leave the store untouched and the menu disabled.
INSTANTIATE_TEST_SUITE_P(
    Rows, UpdateCheckTest,
    testing::Values(
        CheckRow{"FirstStartNewVersion", {}, Server::Tls, Answer(u"2.5"_s), 1, true, 1, true, kFirstAnswerStored, {}},
        CheckRow{"SameVersion", {}, Server::Tls, Answer(u"2.4"_s), 1, true, 1, false, kFirstAnswerStored, {}},
        CheckRow{"OlderVersion", {}, Server::Tls, Answer(u"2.3"_s), 1, true, 1, true, kFirstAnswerStored, {}},
        CheckRow{"NotAnInteger", {}, Server::Tls, Answer(u"2.5 beta"_s), 1, true, 1, false, kFirstAnswerStored, {}},
        CheckRow{"ResultOne", {}, Server::Tls, Answer(u"2.5"_s, u"1"_s), 1, true, 1, true, kFirstAnswerStored, {}},
        CheckRow{"NoticesOff",
                 {u"ShowUpdate=0"_s, u"LastUpdateCheck="_s + kYesterday, u"LastUpdateCheckCount=2"_s},
                 Server::Tls,
                 Answer(u"2.5"_s),
                 0,
                 true,
                 0,
                 false,
                 {u"ShowUpdate=0"_s, u"LastUpdateCheck="_s + kYesterday, u"LastUpdateCheckCount=2"_s},
                 {}},
        CheckRow{"NoticesOnStored",
                 {u"ShowUpdate=1"_s},
                 Server::Tls,
                 Answer(u"2.5"_s),
                 1,
                 true,
                 1,
                 true,
                 {u"ShowUpdate=1"_s, u"LastUpdateCheck="_s + kToday, u"LastUpdateCheckCount=1"_s},
                 {}},
        CheckRow{"UnreadableValuesFallBack",
                 {u"ShowUpdate=yes"_s, u"LastUpdateCheck="_s + kToday, u"LastUpdateCheckCount=many"_s},
                 Server::Tls,
                 Answer(u"2.5"_s),
                 1,
                 true,
                 1,
                 true,
                 {u"ShowUpdate=yes"_s, u"LastUpdateCheck="_s + kToday, u"LastUpdateCheckCount=1"_s},
                 {}},
        CheckRow{"FourthToday",
                 {u"LastUpdateCheck="_s + kToday, u"LastUpdateCheckCount=3"_s},
                 Server::Tls,
                 Answer(u"2.5"_s),
                 1,
                 true,
                 1,
                 true,
                 {u"LastUpdateCheck="_s + kToday, u"LastUpdateCheckCount=4"_s},
                 {}},
        CheckRow{"FifthToday",
                 {u"LastUpdateCheck="_s + kToday, u"LastUpdateCheckCount=4"_s},
                 Server::Tls,
                 Answer(u"2.5"_s),
                 1,
                 true,
                 1,
                 false,
                 {u"LastUpdateCheck="_s + kToday, u"LastUpdateCheckCount=5"_s},
                 {}},
        CheckRow{"SixthTodayIsNotSent",
                 {u"LastUpdateCheck="_s + kToday, u"LastUpdateCheckCount=5"_s},
                 Server::Tls,
                 Answer(u"2.5"_s),
                 0,
                 true,
                 1,
                 false,
                 {u"LastUpdateCheck="_s + kToday, u"LastUpdateCheckCount=5"_s},
                 {}},
        CheckRow{"FiveYesterdayStartsAgain",
                 {u"LastUpdateCheck="_s + kYesterday, u"LastUpdateCheckCount=5"_s},
                 Server::Tls,
                 Answer(u"2.5"_s),
                 1,
                 true,
                 1,
                 true,
                 kFirstAnswerStored,
                 {}},
        CheckRow{"ThreeLines",
                 {},
                 Server::Tls,
                 "<version>2.5</version>\r\n<url></url>\r\nx\r\n",
                 1,
                 false,
                 1,
                 false,
                 {},
                 {}},
        CheckRow{"ResultTwo",
                 {u"LastUpdateCheck="_s + kYesterday, u"LastUpdateCheckCount=2"_s},
                 Server::Tls,
                 Answer(u"2.5"_s, u"2"_s),
                 1,
                 false,
                 1,
                 false,
                 {u"LastUpdateCheck="_s + kYesterday, u"LastUpdateCheckCount=2"_s},
                 {}},
        CheckRow{"ErrorPrefixOnLineOne",
                 {},
                 Server::Tls,
                 "ERROR<version>2.5</version>\r\n<url></url>\r\nx\r\n<result>0</result>\r\n",
                 1,
                 false,
                 1,
                 false,
                 {},
                 {}},
        CheckRow{"ImportantWithNewVersion",
                 {},
                 Server::Tls,
                 Answer(u"2.5"_s, u"0"_s, u" Please update now. "_s),
                 1,
                 true,
                 1,
                 true,
                 kFirstAnswerStored,
                 u" Please update now. "_s},
        CheckRow{"ImportantWithSameVersion",
                 {},
                 Server::Tls,
                 Answer(u"2.4"_s, u"1"_s, u"<b>Please</b> update now."_s),
                 1,
                 true,
                 1,
                 false,
                 kFirstAnswerStored,
                 u"<b>Please</b> update now."_s},
        CheckRow{"BlankImportant",
                 {},
                 Server::Tls,
                 Answer(u"2.5"_s, u"0"_s, u"   "_s),
                 1,
                 true,
                 1,
                 true,
                 kFirstAnswerStored,
                 {}},
        CheckRow{
            "HttpsFailsHttpAnswers", {}, Server::PlainOnly, Answer(u"2.5"_s), 1, true, 1, true, kFirstAnswerStored, {}},
        CheckRow{
            "Https500IsNotRetried", {}, Server::Tls500, "<h1>Internal Server Error</h1>", 1, false, 1, false, {}, {}},
        CheckRow{"NothingListens", {}, Server::None, {}, 0, false, 1, false, {}, {}}),
    [](const testing::TestParamInfo<CheckRow> &info) { return info.param.name; });

TEST_F(UpdateCheckFixture, TheCheckWaitsForTheImportantBoxBeforeFinishing)
{
    // A new version with a message, so both the message and the notice are due.
    LoopbackServer server(LoopbackServer::response("200 OK", "text/plain", Answer(u"2.5"_s, u"0"_s, u"Read me."_s)),
                          s_identity);
    PointAt(server.port());
    QList<BoxShown> boxes;
    // Holding the message 300 ms gives a check that did not wait time to finish or set its notice
    // early.
    const auto state = Run(boxes, 300);
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_FALSE(boxes[0].finishedWhileOpen);
    EXPECT_FALSE(boxes[0].noticeDueWhileOpen);
    EXPECT_TRUE(state->NewVersionFound);
}

TEST_F(UpdateCheckFixture, StoresTheDateInTheUsersShortFormat)
{
    // Needs the German locale installed; the ASSERT stops the test where it is not.
    ASSERT_NE(std::setlocale(LC_TIME, "de_DE.UTF-8"), nullptr);
    LoopbackServer server(LoopbackServer::response("200 OK", "text/plain", Answer(u"2.5"_s)), s_identity);
    PointAt(server.port());
    QList<BoxShown> boxes;
    Run(boxes);
    // The date is written with %x of the current LC_TIME, here as day.month.four-digit year rather
    // than the C locale's form.
    EXPECT_EQ(StoreContent(), "\xEF\xBB\xBF[Settings]\r\nLastUpdateCheck=07.03.2026\r\nLastUpdateCheckCount=1\r\n\r\n");
}

TEST_F(UpdateCheckFixture, AnUnreadableStoreLeavesTheDefaultsAndKeepsNothing)
{
    // A folder where update.ini belongs: it opens but cannot be read.
    ASSERT_TRUE(QDir().mkpath(StorePath()));
    LoopbackServer server(LoopbackServer::response("200 OK", "text/plain", Answer(u"2.5"_s)), s_identity);
    PointAt(server.port());
    QList<BoxShown> boxes;
    const auto state = Run(boxes);
    // The check still sends without a readable store.
    EXPECT_EQ(server.requests().size(), 1);
    // Store stays null and the defaults apply: menu enabled, ShowUpdate 1 and a notice, since no
    // count limits it.
    EXPECT_EQ(state->Store, nullptr);
    EXPECT_TRUE(state->UpdateMenuEnabled);
    EXPECT_EQ(state->ShowUpdateSetting, 1);
    EXPECT_TRUE(state->NewVersionFound);
    state->WriteShowUpdate(false); // nothing to write to, and no error either
    EXPECT_TRUE(QFileInfo(StorePath()).isDir());
    // Nothing was written inside the folder.
    EXPECT_TRUE(QDir(StorePath()).isEmpty());
}

TEST_F(UpdateCheckFixture, AStoreThatCannotBeCreatedOnlyLosesTheBookkeeping)
{
    // A file where the store's folder belongs.
    QFile blocker(m_config.filePath(u"KELMORA"_s));
    // The blocker makes the store's folder impossible to create.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    LoopbackServer server(LoopbackServer::response("200 OK", "text/plain", Answer(u"2.5"_s)), s_identity);
    PointAt(server.port());
    QList<BoxShown> boxes;
    const auto state = Run(boxes);
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(state->UpdateMenuEnabled);
    // The check itself did not fail: only the date and count are lost.
    EXPECT_FALSE(state->CheckFailed);
    EXPECT_TRUE(state->NewVersionFound);
    // The store was not created.
    EXPECT_FALSE(QFileInfo::exists(StorePath()));
    // The menu's write is the user's own action: its failure is reported.
    EXPECT_THROW(state->WriteShowUpdate(false), Norvale::FileCreateError);
}

TEST_F(UpdateCheckFixture, AFailedCheckCreatesNothing)
{
    // Nothing listens on this port, so the check fails before any answer.
    const RefusingPort nowhere;
    PointAt(nowhere.port());
    QList<BoxShown> boxes;
    const auto state = Run(boxes);
    EXPECT_TRUE(state->CheckFailed);
    // Not even the store's folder is created when the check fails.
    EXPECT_FALSE(QFileInfo::exists(m_config.filePath(u"KELMORA"_s)));
}

TEST_F(UpdateCheckFixture, AnAnswerLongerThanTheBoundFailsTheCheck)
{
    // A valid answer in its first lines, followed by more than a post takes in.
    const QByteArray answer =
        Answer(u"2.5"_s, u"0"_s, u"Read me."_s) + QByteArray(Norvale::Web::MaxAnswerBytes, 'x') + "\r\n";
    // Both transports must keep the bound: the HTTPS read and the plain-HTTP retry.
    for (const Server kind : {Server::Tls, Server::PlainOnly}) {
        const bool tls = kind == Server::Tls;
        LoopbackServer server(LoopbackServer::response("200 OK", "text/plain", answer), tls ? s_identity : nullptr,
                              tls ? LoopbackServer::Mode::Answer : LoopbackServer::Mode::PlainOnly);
        PointAt(server.port());
        QList<BoxShown> boxes;
        const auto state = Run(boxes);
        // One request each: no second attempt after an over-long HTTPS answer, and in PlainOnly
        // only the retry is counted.
        EXPECT_EQ(server.requests().size(), 1) << tls;
        // The check fails as a whole: no menu, no notice, no message and no store, although the
        // lines read hold a valid answer.
        EXPECT_TRUE(state->CheckFailed) << tls;
        EXPECT_FALSE(state->UpdateMenuEnabled) << tls;
        EXPECT_FALSE(state->NewVersionFound) << tls;
        EXPECT_TRUE(boxes.isEmpty()) << tls;
        EXPECT_FALSE(QFileInfo::exists(StorePath())) << tls;
    }
}

TEST_F(UpdateCheckFixture, TheMenuSwitchRewritesTheStore)
{
    // A count of 5 today means the check sends nothing, so no server is started.
    WriteStore(StoreBytes({u"LastUpdateCheck="_s + kToday, u"LastUpdateCheckCount=5"_s}));
    QList<BoxShown> boxes;
    const auto state = Run(boxes);
    // Writing ShowUpdate appends it after the existing lines and keeps them.
    state->WriteShowUpdate(false);
    EXPECT_EQ(StoreContent(),
              StoreBytes({u"LastUpdateCheck="_s + kToday, u"LastUpdateCheckCount=5"_s, u"ShowUpdate=0"_s}));
    // A second write changes the value in place instead of adding a line.
    state->WriteShowUpdate(true);
    EXPECT_EQ(StoreContent(),
              StoreBytes({u"LastUpdateCheck="_s + kToday, u"LastUpdateCheckCount=5"_s, u"ShowUpdate=1"_s}));
}

} // namespace
