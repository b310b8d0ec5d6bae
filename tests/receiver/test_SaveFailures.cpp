/*
 * Tests SaveFailures, which MessageSink feeds with each append's outcome: the file, how many
 * messages it held, how many failed and why. SaveFailures keeps a running failure count and a
 * failing flag. It calls its change callback only when saving starts failing, fails with another
 * file or reason, or works again, and Describe turns the state into one sentence. The sink tests
 * remove and recreate a save folder, and swap in an appender that throws, to check what reaches
 * SaveFailures.
 */
#include "receiver/SaveFailures.h"

#include "receiver/LogFileAppender.h"
#include "receiver/MessageSink.h"
#include "syslog/SyslogMessage.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

using Norvale::MessageSink;
using Norvale::SaveFailures;

namespace {

// One append as recorded: the file, how many messages it held, how many of them failed, and the
// reason.
struct Append
{
    const char *path;
    std::size_t texts;
    std::size_t failed;
    const char *error;
};

// What the change callback was told: "fail path error" or "ok path".
std::vector<std::string> Replay(SaveFailures &failures, const std::vector<Append> &appends)
{
    std::vector<std::string> changes;
    // Each callback call becomes one line, so a case can compare the whole sequence.
    failures.setOnChange([&](const SaveFailures::State &state) {
        changes.push_back(state.failing ? "fail " + state.failedPath.toStdString() + " " + state.error.toStdString()
                                        : "ok " + state.path.toStdString());
    });
    for (const Append &a : appends)
        failures.record(QString::fromUtf8(a.path), a.texts, a.failed, QString::fromUtf8(a.error));
    return changes;
}

} // namespace

// Only the turns are told (starts failing, fails elsewhere or otherwise, works again), never
// each failed append, so that a full disk gives two lines and not one per message.
TEST(SaveFailures, TellsOnlyWhenSavingStartsFailingChangesOrWorksAgain)
{
    struct Case
    {
        const char *name;
        std::vector<Append> appends;
        std::vector<std::string> changes;
        std::uint64_t failed;
        const char *described;
    };
    // A failure that goes on (3 + 4 = 7) is told only twice, and 1 failed message of 5 still
    // counts as failing. A new reason or file while failing is told again, and the description
    // uses the latest ones. Working again in /b reports /b while the failed path stays /a, and
    // with no reason the description ends at the path.
    const std::vector<Case> cases = {
        {"all saved", {{"/a", 3, 0, ""}, {"/a", 1, 0, ""}}, {}, 0, ""},
        {"fails, goes on failing, works again",
         {{"/a", 2, 0, ""}, {"/a", 3, 3, "full"}, {"/a", 4, 4, "full"}, {"/a", 1, 0, ""}, {"/a", 1, 0, ""}},
         {"fail /a full", "ok /a"},
         7,
         "7 messages could not be saved to /a: full"},
        {"one message of a batch",
         {{"/a", 5, 1, "too large"}},
         {"fail /a too large"},
         1,
         "1 message could not be saved to /a: too large"},
        {"another reason or another file while failing",
         {{"/a", 1, 1, "full"}, {"/a", 1, 1, "gone"}, {"/b", 2, 2, "gone"}, {"/b", 1, 1, "gone"}},
         {"fail /a full", "fail /a gone", "fail /b gone"},
         5,
         "5 messages could not be saved to /b: gone"},
        {"works again in another folder",
         {{"/a", 1, 1, "gone"}, {"/b", 1, 0, ""}},
         {"fail /a gone", "ok /b"},
         1,
         "1 message could not be saved to /a: gone"},
        {"no reason known", {{"/a", 2, 2, ""}}, {"fail /a "}, 2, "2 messages could not be saved to /a"},
        {"an empty append tells nothing", {{"/a", 0, 0, ""}}, {}, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new SaveFailures, so counts do not carry over.
        SaveFailures failures;
        EXPECT_EQ(Replay(failures, c.appends), c.changes);
        const SaveFailures::State state = failures.state();
        EXPECT_EQ(state.failed, c.failed);
        EXPECT_EQ(SaveFailures::Describe(state), QString::fromUtf8(c.described));
    }
}

TEST(SaveFailures, WithoutACallbackTheStateIsStillKept)
{
    SaveFailures failures;
    // No callback is set, yet record still updates the state.
    failures.record(QStringLiteral("/a"), 2, 2, QStringLiteral("full"));
    const SaveFailures::State state = failures.state();
    EXPECT_TRUE(state.failing);
    EXPECT_EQ(state.failed, 2u);
    EXPECT_EQ(state.failedPath, QStringLiteral("/a"));
    EXPECT_EQ(state.error, QStringLiteral("full"));
}

namespace {

void Handle(MessageSink &sink, const char *raw)
{
    TIdSysLogMessage message;
    // Reads the raw text as a message from the loopback address before the sink handles it.
    message.ReadFromBytes(QByteArray(raw), QStringLiteral("127.0.0.1"));
    sink.handle(message);
}

} // namespace

// The sink's writer feeds every append's outcome, with the file and the appender's reason: a save
// folder that goes away fails the messages sent meanwhile, and the next ones go in again.
TEST(SaveFailures, SinkTellsWhenItsFolderGoesAndComesBack)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("save"));
    const QString file = Norvale::SyslogFilePath(folder);
    ASSERT_TRUE(QDir().mkdir(folder));
    MessageSink sink(nullptr);
    std::mutex mutex;
    std::vector<std::string> changes;
    // The changes list is guarded by a mutex because the callback writes to it and the test reads
    // it at the end.
    sink.saveFailures().setOnChange([&](const SaveFailures::State &state) {
        const std::lock_guard lock(mutex);
        changes.push_back(state.failing ? "fail " + state.error.toStdString() : "ok " + state.path.toStdString());
    });
    sink.setSaveFolder(folder);
    sink.setSave(true);

    Handle(sink, "one|");
    // Each flush makes the append happen before the next step, so "one|" is saved while the folder
    // still exists.
    sink.flush();
    // With the folder gone, "two|" and "three|" both fail, giving a count of 2 but only one "fail"
    // change.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    Handle(sink, "two|");
    sink.flush();
    Handle(sink, "three|");
    sink.flush();
    SaveFailures::State state = sink.saveFailures().state();
    EXPECT_TRUE(state.failing);
    EXPECT_EQ(state.failed, 2u);
    EXPECT_EQ(state.failed, sink.failedSaves());
    EXPECT_EQ(SaveFailures::Describe(state),
              QStringLiteral("2 messages could not be saved to %1: The specified path was not found").arg(file));

    ASSERT_TRUE(QDir().mkdir(folder));
    // With the folder back, "four|" is saved and the state turns to working, while the count of 2
    // stays.
    Handle(sink, "four|");
    sink.flush();
    state = sink.saveFailures().state();
    EXPECT_FALSE(state.failing);
    EXPECT_EQ(state.failed, 2u);
    QFile saved(file);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // The file holds only "four|" because the earlier file went with the folder.
    EXPECT_EQ(saved.readAll(), QByteArray("four|"));
    // finish is called before the changes are compared, under the same mutex the callback takes.
    sink.finish();
    const std::lock_guard lock(mutex);
    EXPECT_EQ(changes, (std::vector<std::string>{"fail The specified path was not found", "ok " + file.toStdString()}));
}

// An appender that throws fails its messages all the same, without a reason to give.
TEST(SaveFailures, SinkCountsAThrowingAppenderWithoutAReason)
{
    // The appender passed here replaces the file appender and throws on every call.
    MessageSink sink(nullptr, MessageSink::Limits{}, [](const QString &, const QList<QString> &) -> std::size_t {
        throw std::runtime_error("broken");
    });
    sink.setSaveFolder(QStringLiteral("/nowhere"));
    sink.setSave(true);
    Handle(sink, "one|");
    sink.flush();
    const SaveFailures::State state = sink.saveFailures().state();
    EXPECT_TRUE(state.failing);
    EXPECT_EQ(state.failed, 1u);
    // A throw counts all of the append's messages as failed with no reason, so the description
    // ends at the file, which is the folder joined with syslog.txt.
    EXPECT_EQ(SaveFailures::Describe(state), QStringLiteral("1 message could not be saved to /nowhere/syslog.txt"));
}
