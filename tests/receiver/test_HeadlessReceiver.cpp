/*
 * Exercises the headless receiver from option parsing to output. ParseHeadlessOptions gets
 * argument lists and is checked for the fields it fills or the error it names, and the usage and
 * synopsis texts are checked for columns and width. The JSON, display-line and counts formatters
 * are compared byte for byte with expected strings. The output tests put a HeadlessOutput writing
 * to a file descriptor behind a MessageSink that also saves syslog.txt, and feed it from threads
 * or from a real TIdSyslogServer whose batch-end callback flushes the output. Tests that pin
 * Norvale::Clock or LC_TIME set them back before they end, so later tests see the real clock and
 * locale.
 */
#include "receiver/DisplayLine.h"
#include "receiver/HeadlessCounts.h"
#include "receiver/HeadlessReceiver.h"

#include "receiver/LogFileAppender.h"
#include "receiver/MessageSink.h"
#include "receiver/ProgramOptions.h"
#include "syslog/SyslogMessage.h"
#include "syslog/SyslogServer.h"
#include "tests/support/Files.h"
#include "tests/support/Network.h"
#include "tests/support/Waits.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <functional>
#include <string>
#include <thread>
#include <vector>

TEST(HeadlessOptions, ReadsPortJsonStatsSettingsAndSaveFolder)
{
    // Each row pairs an argument list with what ParseHeadlessOptions should yield; the option
    // fields are compared only for rows with ok set, and for the others only the error is checked.
    struct Row
    {
        QStringList args;
        bool ok;
        bool json;
        bool stats;
        int port;
        QString settingsFile;
        QString saveFolder;
        QString error; // a part of the error, when not ok
    };
    // Every list carries --headless, one of them after --port=65535, so its position among the
    // arguments does not matter.
    const QString h = QStringLiteral("--headless");
    // The failing rows cover a missing value (end of list, empty after '=', or an empty next
    // argument), ports 0 and 65536 outside 1..65535, a non-numeric port, and names that only
    // resemble known options, such as --jason or --save-folders=x, which are reported whole as
    // unknown.
    const Row rows[] = {
        {{h}, true, false, false, 514, {}, {}, {}},
        {{h, QStringLiteral("--port"), QStringLiteral("5514"), QStringLiteral("--json")},
         true,
         true,
         false,
         5514,
         {},
         {},
         {}},
        {{QStringLiteral("--port=65535"), h, QStringLiteral("--stats")}, true, false, true, 65535, {}, {}, {}},
        {{h, QStringLiteral("--settings"), QStringLiteral("my.ini"), QStringLiteral("--save-folder"),
          QStringLiteral("/var/x")},
         true,
         false,
         false,
         514,
         QStringLiteral("my.ini"),
         QStringLiteral("/var/x"),
         {}},
        {{h, QStringLiteral("--settings=/etc/n.ini"), QStringLiteral("--save-folder=logs dir")},
         true,
         false,
         false,
         514,
         QStringLiteral("/etc/n.ini"),
         QStringLiteral("logs dir"),
         {}},
        // The last one given counts, as for --port.
        {{h, QStringLiteral("--save-folder=a"), QStringLiteral("--save-folder=b")},
         true,
         false,
         false,
         514,
         {},
         QStringLiteral("b"),
         {}},
        {{h, QStringLiteral("--port")}, false, false, false, 514, {}, {}, QStringLiteral("--port needs a number")},
        {{h, QStringLiteral("--port=")}, false, false, false, 514, {}, {}, QStringLiteral("--port needs a number")},
        {{h, QStringLiteral("--port"), QStringLiteral("0")},
         false,
         false,
         false,
         514,
         {},
         {},
         QStringLiteral("invalid port: 0")},
        {{h, QStringLiteral("--port=65536")}, false, false, false, 514, {}, {}, QStringLiteral("invalid port: 65536")},
        {{h, QStringLiteral("--port=x1")}, false, false, false, 514, {}, {}, QStringLiteral("invalid port: x1")},
        {{h, QStringLiteral("--jason")}, false, false, false, 514, {}, {}, QStringLiteral("unknown option: --jason")},
        {{h, QStringLiteral("--settings")},
         false,
         false,
         false,
         514,
         {},
         {},
         QStringLiteral("--settings needs a file")},
        {{h, QStringLiteral("--settings=")},
         false,
         false,
         false,
         514,
         {},
         {},
         QStringLiteral("--settings needs a file")},
        {{h, QStringLiteral("--save-folder")},
         false,
         false,
         false,
         514,
         {},
         {},
         QStringLiteral("--save-folder needs a folder")},
        {{h, QStringLiteral("--save-folder"), QString()},
         false,
         false,
         false,
         514,
         {},
         {},
         QStringLiteral("--save-folder needs a folder")},
        {{h, QStringLiteral("--save-folders=x")},
         false,
         false,
         false,
         514,
         {},
         {},
         QStringLiteral("unknown option: --save-folders=x")},
    };
    for (const Row &row : rows) {
        // SCOPED_TRACE labels any failure with the joined argument list, since all rows share one
        // loop.
        SCOPED_TRACE(row.args.join(QLatin1Char(' ')).toStdString());
        Norvale::HeadlessOptions options;
        QString error;
        // Each row starts from a freshly constructed HeadlessOptions, so a field no argument
        // touches must read as its default, such as port 514.
        EXPECT_EQ(Norvale::ParseHeadlessOptions(row.args, options, error), row.ok);
        // Success and an empty error go together: the parser leaves error empty when it returns
        // true and fills it when it returns false.
        EXPECT_EQ(error.isEmpty(), row.ok);
        if (row.ok) {
            EXPECT_EQ(options.json, row.json);
            EXPECT_EQ(options.stats, row.stats);
            EXPECT_EQ(options.port, row.port);
            // portGiven is expected exactly when some argument contains --port, so the first row
            // has it false although port reads 514, and --port=65535 sets it just as the two-word
            // form does.
            EXPECT_EQ(options.portGiven, row.args.join(QLatin1Char(' ')).contains(QLatin1String("--port")));
            EXPECT_EQ(options.settingsFile, row.settingsFile);
            EXPECT_EQ(options.saveFolder, row.saveFolder);
        } else {
            // Only a part of the message is required, so the parser may add detail after it, such
            // as the allowed range.
            EXPECT_TRUE(error.contains(row.error)) << error.toStdString();
        }
    }
}

TEST(HeadlessOptions, UsageEntriesKeepTheirColumnsWhateverTheNameLength)
{
    using Norvale::OptionId;
    // Each row is a hand-built ProgramOption and the exact text OptionHelp must give for it.
    struct Row
    {
        Norvale::ProgramOption option;
        QString expected;
    };
    // Text starts at column 15, fourteen characters in. '  --abcdefgh' is 12 characters, so two
    // blanks reach column 15 and the text shares the line; '  --abcdefghi' is 13, leaving room for
    // one blank only, so the text starts on the next line. A value name counts toward the width: '
    // --p N' is 7 and is padded to 14, while '  --settings FILE' is 17 and goes above its text.
    // Every further line is indented by the same fourteen blanks.
    const Row rows[] = {
        // A name that leaves two blanks before column 15 shares the first line with the text.
        {{OptionId::Json, "--abcdefgh", nullptr, nullptr, nullptr, true, false, "one\ntwo"},
         QStringLiteral("  --abcdefgh  one\n              two\n")},
        {{OptionId::Port, "--p", nullptr, "N", "a number", true, false, "text"},
         QStringLiteral("  --p N       text\n")},
        // One character longer, and the text goes below it.
        {{OptionId::Json, "--abcdefghi", nullptr, nullptr, nullptr, true, false, "one\ntwo"},
         QStringLiteral("  --abcdefghi\n              one\n              two\n")},
        {{OptionId::Settings, "--settings", nullptr, "FILE", "a file", true, false, "read"},
         QStringLiteral("  --settings FILE\n              read\n")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.option.name);
        // OptionHelp ends every entry with a newline, the single-line ones included.
        EXPECT_EQ(Norvale::OptionHelp(row.option), row.expected);
    }
}

TEST(HeadlessOptions, SynopsisNamesEveryHeadlessOptionWithinTheWidth)
{
    // The synopsis must start with the program name and --headless and end with two closing
    // brackets before [--help].
    const QString synopsis = Norvale::HeadlessSynopsis();
    ASSERT_TRUE(synopsis.startsWith(QLatin1String("Usage: norvale [--headless ")));
    ASSERT_TRUE(synopsis.endsWith(QLatin1String("]] [--help]\n")));
    // Every line of the wrapped synopsis, the empty piece after its final newline included, must
    // fit in 79 characters.
    for (const QString &line : synopsis.split(u'\n'))
        EXPECT_LE(line.size(), 79) << line.toStdString();
    // Only options marked headlessOnly are required here; the others are not checked either way.
    for (const Norvale::ProgramOption &option : Norvale::ProgramOptions()) {
        if (!option.headlessOnly)
            continue;
        // The expected word is the option in brackets, with its value name after a blank when it
        // takes one, for example [--port N].
        const QString word = u'[' + option.nameText()
            + (option.takesValue() ? u' ' + QString::fromLatin1(option.valueName) : QString()) + u']';
        // Exactly one occurrence: zero would mean the option is missing, two that it is repeated.
        EXPECT_EQ(synopsis.count(word), 1) << word.toStdString();
        // ... and has its entry in the list below the synopsis.
        EXPECT_TRUE(Norvale::HeadlessUsage().contains(QStringLiteral("\n  ") + option.nameText()));
    }
}

// The headless program's own usage: its name, every headless option once and within the width,
// --help and --version, and nothing of the window's.
TEST(HeadlessOptions, TheHeadlessProgramsUsageNamesItselfAndItsOptions)
{
    // The standalone program's synopsis starts with its own name and --port, needs no --headless,
    // and ends with --help and --version.
    const QString synopsis = Norvale::HeadlessProgramSynopsis();
    ASSERT_TRUE(synopsis.startsWith(QLatin1String("Usage: norvale-headless [--port N] "))) << synopsis.toStdString();
    // Wherever the width breaks the line between them.
    ASSERT_TRUE(synopsis.endsWith(u'\n') && synopsis.simplified().endsWith(QLatin1String(" [--help] [--version]")))
        << synopsis.toStdString();
    // The same width rule as for the window program's synopsis: no line over 79 characters.
    for (const QString &line : synopsis.split(u'\n'))
        EXPECT_LE(line.size(), 79) << line.toStdString();
    const QString usage = Norvale::HeadlessProgramUsage();
    // The full usage is the synopsis followed by the option list, so it must begin with it
    // unchanged.
    EXPECT_TRUE(usage.startsWith(synopsis));
    for (const Norvale::ProgramOption &option : Norvale::ProgramOptions()) {
        // An option belongs to this program when it is headless-only or is Help or Version; every
        // other option must be absent from both the synopsis (count 0) and the option list.
        const bool its =
            option.headlessOnly || option.id == Norvale::OptionId::Help || option.id == Norvale::OptionId::Version;
        const QString word = u'[' + option.nameText()
            + (option.takesValue() ? u' ' + QString::fromLatin1(option.valueName) : QString()) + u']';
        EXPECT_EQ(synopsis.count(word), its ? 1 : 0) << word.toStdString();
        // The option list marks each entry by a newline and two blanks before the name, the
        // indentation OptionHelp gives.
        EXPECT_EQ(usage.contains(QStringLiteral("\n  ") + option.nameText()), its) << option.name;
    }
}

TEST(HeadlessJson, StringsSurviveAJsonParser)
{
    // The samples cover the characters JSON must escape (quote, backslash, controls below 0x20),
    // DEL, U+FFFD, letters outside ASCII and a surrogate pair, each of which must survive a round
    // trip through a JSON parser.
    const QString samples[] = {
        QStringLiteral("plain"),
        QStringLiteral("quote \" backslash \\ slash /"),
        QStringLiteral("line\nfeed\rtab\tbell\abackspace\bform\f"),
        QString(QChar(0)) + QStringLiteral("nul and ") + QChar(0x1F) + QChar(0x7F),
        QStringLiteral("replacement \uFFFD\uFFFD, umlaut \u00E4, euro \u20AC"),
        QString::fromUtf8("emoji \xF0\x9F\x98\x80 end"),
    };
    for (const QString &s : samples) {
        // Each sample is wrapped as the value of key v, so the output must be a complete JSON
        // object for QJsonDocument to parse.
        std::string out = "{\"v\":\"";
        // The third argument true asks AppendUtf8 for JSON escaping; the display tests pass false.
        Norvale::AppendUtf8(out, s, true);
        out += "\"}";
        // No byte below 0x20 may stay raw; the cast to unsigned char keeps UTF-8 bytes above 127,
        // which are negative as plain char, from counting as controls.
        for (char c : out)
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << "raw control character in " << out;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(out), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << out;
        // The parsed string must equal the sample exactly, so the escaping loses nothing, NUL and
        // the surrogate pair included.
        EXPECT_EQ(doc.object().value(QLatin1String("v")).toString(), s);
    }
    // A lone high surrogate has no code point; it becomes the three-byte UTF-8 form of U+FFFD, and
    // the 'x' after it is kept.
    std::string lone;
    Norvale::AppendUtf8(lone, QString(QChar(0xD800)) + QLatin1Char('x'), true);
    EXPECT_EQ(lone, "\xEF\xBF\xBDx");
    std::string control;
    Norvale::AppendUtf8(control, QString(QChar(1)) + QLatin1String("\"\n"), true);
    EXPECT_EQ(control, "\\u0001\\\"\\n");
}

TEST(HeadlessJson, RecordHasTheKeysInOrder)
{
    // The clock is fixed so that both the missing year of the first message and the whole time of
    // the second come from it.
    Norvale::Clock::setNowForTesting([] { return QDateTime(QDate(2022, 11, 25), QTime(14, 3, 7, 123)); });
    TIdSysLogMessage message;
    // A message with a timestamp but no year, and priority 34, which splits into facility 4 and
    // severity 2 since 34 = 4 × 8 + 2.
    message.ReadFromBytes(QByteArray("<34>Oct  3 09:05:07 gw1 sshd[812]: Accepted \"password\""),
                          QStringLiteral("192.0.2.7"));
    std::string out;
    // AppendJsonRecord appends rather than replaces, so both records end up in one string, each
    // closed by a newline.
    Norvale::AppendJsonRecord(out, message);

    // The second message has no timestamp, host or tag: its timestamp is the clock's time with
    // milliseconds, its hostname falls back to the peer, the first word becomes the process, and
    // pid is -1 with pid_available false. Priority 165 gives facility 20 and severity 5, as 20 × 8
    // + 5 = 165.
    TIdSysLogMessage fallback;
    fallback.ReadFromBytes(QByteArray("<165>link down\n"), QStringLiteral("0:0:0:0:0:0:0:1"));
    Norvale::AppendJsonRecord(out, fallback);
    // Resetting the clock with an empty function keeps later tests on the real time.
    Norvale::Clock::setNowForTesting({});

    // Keys come in a fixed order from peer to content; raw keeps the datagram's trailing newline
    // as an escaped \n, and content is the part after the process word.
    EXPECT_EQ(out,
              "{\"peer\":\"192.0.2.7\",\"raw\":\"<34>Oct  3 09:05:07 gw1 sshd[812]: Accepted \\\"password\\\"\","
              "\"pri\":34,\"facility\":4,\"severity\":2,\"timestamp\":\"2022-10-03T09:05:07.000\","
              "\"hostname\":\"gw1\",\"process\":\"sshd\",\"pid\":812,\"pid_available\":true,"
              "\"content\":\"Accepted \\\"password\\\"\"}\n"
              "{\"peer\":\"0:0:0:0:0:0:0:1\",\"raw\":\"<165>link down\\n\","
              "\"pri\":165,\"facility\":20,\"severity\":5,\"timestamp\":\"2022-11-25T14:03:07.123\","
              "\"hostname\":\"0:0:0:0:0:0:0:1\",\"process\":\"link\",\"pid\":-1,\"pid_available\":false,"
              "\"content\":\"down\\n\"}\n");
}

TEST(HeadlessDisplay, LineCarriesDateHostnameAndRawText)
{
    // The current LC_TIME is copied into a string, since the buffer setlocale returns may change
    // with the next call.
    const std::string saved = std::setlocale(LC_TIME, nullptr);
    // The date in the line follows LC_TIME, so a German locale gives day.month.year order; the
    // test needs that locale installed.
    ASSERT_NE(std::setlocale(LC_TIME, "de_DE.UTF-8"), nullptr)
        << "locale de_DE.UTF-8 is missing; scripts/deps.sh generates it";
    // The clock only has to cover ReadFromBytes, which takes the missing year from it; it is reset
    // before anything is printed.
    Norvale::Clock::setNowForTesting([] { return QDateTime(QDate(2022, 11, 25), QTime(14, 3, 7)); });
    TIdSysLogMessage message;
    message.ReadFromBytes(QByteArray("<13>Nov 25 14:03:07 gw1 app: caf\xC3\xA9"), QStringLiteral("192.0.2.7"));
    Norvale::Clock::setNowForTesting({});
    // The two bytes of é each become U+FFFD, three UTF-8 bytes apiece, so the line shows two
    // replacement characters, and every line ends with a newline.
    const std::string raw = "<13>Nov 25 14:03:07 gw1 app: caf\xEF\xBF\xBD\xEF\xBF\xBD\n";
    struct Row
    {
        bool timestamp;
        bool hostname;
        std::string expected;
    };
    // The four combinations of the two prefixes: timestamp first, then hostname, each followed by
    // one blank before the raw text.
    const Row rows[] = {
        {true, true, "25.11.2022 14:03:07 gw1 " + raw},
        {true, false, "25.11.2022 14:03:07 " + raw},
        {false, true, "gw1 " + raw},
        {false, false, raw},
    };
    for (const Row &row : rows) {
        std::string out;
        Norvale::AppendDisplayRecord(out, message, row.timestamp, row.hostname);
        EXPECT_EQ(out, row.expected);
    }
    // Called without flags, AppendDisplayRecord must give the same line as with both prefixes on.
    std::string out;
    Norvale::AppendDisplayRecord(out, message);
    // The locale is set back before the last check, and the checks in the loop are EXPECTs that do
    // not leave early, so the original LC_TIME is always restored once it was changed.
    std::setlocale(LC_TIME, saved.c_str());
    EXPECT_EQ(out, rows[0].expected);
}

// Written as UTF-8 straight from the message, the line is byte for byte the pane's line: controls
// as the pane shows them (a tab as it is), surrogates paired or replaced, across the prefixes.
TEST(HeadlessDisplay, LineIsThePanesLineInUtf8)
{
    // The raws cover controls the pane shows in its own way, a tab, masked bytes and DEL, a
    // surrogate pair beside lone surrogates, a long line with a newline that ends in a lone high
    // surrogate, and the empty string.
    const QString raws[] = {
        QStringLiteral("plain"),
        QStringLiteral("tab\there, bell\a, nul ") + QChar(0) + QStringLiteral(" and unit 0x1F ") + QChar(0x1F),
        QStringLiteral("\uFFFD\uFFFD masked bytes, \u00E4 and \u20AC, DEL \u007F"),
        QString::fromUtf8("pair \xF0\x9F\x98\x80 then lone ") + QChar(0xD800) + QStringLiteral("x") + QChar(0xDC00),
        QString(40, u'a') + QChar(0x0A) + QString(9, u'b') + QChar(0xD83D),
        QString(),
    };
    // The hosts include a control character and a lone surrogate, so the hostname prefix goes
    // through the same conversion as the raw text.
    const QString hosts[] = {QStringLiteral("gw1"), QStringLiteral("h\u00E9st\u0001"), QString(QChar(0xD800))};
    // One message is reused and overwritten for each pair; its timestamp is never set, and both
    // sides read the same TimeStamp().
    TIdSysLogMessage message;
    for (const QString &raw : raws) {
        for (const QString &host : hosts) {
            message.setRawMessage(raw);
            message.setHostname(host);
            for (const bool withTimestamp : {false, true}) {
                for (const bool withHostname : {false, true}) {
                    // The expected bytes are the pane's own line from BuildDisplayLine, converted
                    // by AppendUtf8 without JSON escaping and closed by a newline;
                    // AppendDisplayRecord must match them byte for byte in all 72 cases (6 raws, 3
                    // hosts, 4 flag pairs).
                    std::string expected;
                    Norvale::AppendUtf8(expected,
                                        BuildDisplayLine(message.RawMessage(), message.Hostname(), message.TimeStamp(),
                                                         withTimestamp, withHostname),
                                        false);
                    expected.push_back('\n');
                    std::string out;
                    Norvale::AppendDisplayRecord(out, message, withTimestamp, withHostname);
                    EXPECT_EQ(out, expected) << raw.toStdString() << " / " << host.toStdString();
                }
            }
        }
    }
}

namespace {

// The message tags ("a17;") of a text, in the order they stand in it.
QStringList TagsIn(const QByteArray &text)
{
    // The pattern is compiled once; a tag is one of the letters a, b or c, then digits and a
    // semicolon, as the senders below write them.
    static const QRegularExpression tag(QStringLiteral("[abc][0-9]+;"));
    QStringList tags;
    // globalMatch walks the text from the start, so the list keeps the order in which the tags
    // stand.
    for (auto it = tag.globalMatch(QString::fromUtf8(text)); it.hasNext();)
        tags.append(it.next().captured());
    return tags;
}

} // namespace

// The headless output is one more consumer on the sink's road: with two listener threads at once,
// standard output and syslog.txt list the messages in the same order, in either output format.
TEST(HeadlessOutput, OutputAndFileSeeTheSameOrder)
{
    // The whole check runs once per output format, each time with a fresh folder and output file.
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "display line");
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString outPath = dir.filePath(QStringLiteral("stdout"));
        // HeadlessOutput writes to this descriptor, and the test reads the file back only after
        // output has been destroyed and the descriptor closed.
        const int fd = ::open(QFile::encodeName(outPath).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        constexpr int PerThread = 500;
        {
            Norvale::HeadlessOutput output(fd, json);
            Norvale::MessageSink sink(&output);
            // With save on, MessageSink writes syslog.txt in the folder as well as passing each
            // message to output; hostname is switched on for the display lines.
            Norvale::SinkOptions options;
            options.save = true;
            options.saveFolder = dir.path();
            options.hostname = true;
            sink.setOptions(options);
            // Each thread passes PerThread messages tagged with its letter and a running number,
            // a0; to a499; or b0; to b499;, through sink.handle while the other thread does the
            // same, so the two sequences interleave in an order the test cannot predict.
            auto listener = [&](char id) {
                for (int i = 0; i < PerThread; ++i) {
                    TIdSysLogMessage message;
                    message.ReadFromBytes(QByteArray("<13>") + id + QByteArray::number(i) + ';',
                                          QStringLiteral("127.0.0.1"));
                    sink.handle(message);
                }
            };
            std::thread a(listener, 'a');
            std::thread b(listener, 'b');
            a.join();
            b.join();
            // finish is expected to return 0 once both threads have joined, and output must have
            // handled all 1000 messages.
            EXPECT_EQ(sink.finish(), 0u);
            EXPECT_EQ(output.handled(), 2u * PerThread);
        }
        ::close(fd);
        QFile out(outPath);
        ASSERT_TRUE(out.open(QIODevice::ReadOnly));
        const QByteArray printed = out.readAll();
        QFile log(Norvale::SyslogFilePath(dir.path()));
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        // The tags of syslog.txt give the order the sink settled on; the printed output must show
        // that very sequence, not just the same set.
        const QStringList saved = TagsIn(log.readAll());
        EXPECT_EQ(saved.size(), 2 * PerThread);
        EXPECT_TRUE(TagsIn(printed) == saved);
        // One whole record per line, in the format asked for.
        const QList<QByteArray> lines = printed.split('\n');
        // Splitting on '\n' yields one piece more than there are lines, the empty tail after the
        // last newline: 1000 records give 1001 pieces.
        ASSERT_EQ(lines.size(), 2 * PerThread + 1);
        // Only a JSON record begins with the peer key; a display line begins with its prefixes, so
        // the check must be false there.
        EXPECT_EQ(lines[0].startsWith("{\"peer\":\"127.0.0.1\""), json) << lines[0].toStdString();
    }
}

namespace {

/**
 * Sends count datagrams "<13>" id i ";" to the family's loopback address in windows that any
 * receive buffer holds, each window at once and once the receiver has printed every earlier one
 * (printed(id) says how many it has), so that none is lost to a full buffer however slowly the
 * receiver runs, and the listener still takes several in one receive call.
 */
void SendInWindows(int family, std::uint16_t port, char id, int count, const std::function<qsizetype(char)> &printed)
{
    // With a window of 50, datagram 50 waits until 50 earlier ones with this id are printed,
    // datagram 100 until 100, and so on; the first window goes out without waiting.
    constexpr int Window = 50;
    const Norvale::Test::UdpSocket sender(family);
    for (int i = 0; i < count; ++i) {
        // The wait falls before each window's first datagram, never after the last, so a call with
        // count 1 sends at once.
        if (i % Window == 0 && i > 0) {
            // An ASSERT here returns from this function only; the failure is recorded for the test
            // and the sending ends.
            ASSERT_TRUE(Norvale::Test::WaitUntil([&] { return printed(id) >= i; }))
                << id << ": " << printed(id) << " of the first " << i << " printed";
        }
        // Each text is '<13>', the id letter, the index and ';', which TagsIn's pattern matches.
        const std::string text = "<13>" + std::string(1, id) + std::to_string(i) + ';';
        ASSERT_TRUE(sender.sendTo(port, text));
    }
}

} // namespace

// Over the real listener, with both families at once: one record per line, in the order of
// syslog.txt, written at each batch's end, so a lone datagram shows without waiting for another.
TEST(HeadlessOutput, ListenerBatchesKeepTheFileOrderAndFlushAtOnce)
{
    // Both families must bind, so the test stops at once where loopback has no IPv6.
    ASSERT_TRUE(TIdSyslogServer::IPv6Supported()) << "this test needs IPv6 on loopback";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString outPath = dir.filePath(QStringLiteral("stdout"));
    const int fd = ::open(QFile::encodeName(outPath).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Each family sends 400 datagrams from its own thread to the same port.
    constexpr int PerFamily = 400;
    {
        Norvale::HeadlessOutput output(fd, false);
        Norvale::MessageSink sink(&output);
        Norvale::SinkOptions options;
        options.save = true;
        options.saveFolder = dir.path();
        // Timestamp and hostname are off, so each printed line is the raw datagram text alone,
        // which the line pattern at the end relies on.
        options.timestamp = false;
        options.hostname = false;
        sink.setOptions(options);
        TIdSyslogServer server;
        const std::uint16_t port = Norvale::Test::FreePort();
        server.setDefaultPort(port);
        // OnSyslog hands each message to the sink, and OnBatchEnd flushes output when a batch of
        // receives is done, so lines are written without waiting for the next datagram.
        server.OnSyslog = [&sink](TIdSyslogServer &, TIdSysLogMessage &message, TIdSocketHandle &) {
            sink.handle(message);
        };
        server.OnBatchEnd = [&output](TIdSyslogServer &, TIdSocketHandle &) { output.flush(); };
        server.setActive(true);
        // Two bindings, one per family; DescribeBindings must name both families and the first
        // binding's receive buffer size.
        ASSERT_EQ(server.Bindings().Count(), 2);
        EXPECT_EQ(
            Norvale::DescribeBindings(server.Bindings()),
            QStringLiteral("IPv4 and IPv6; receive buffer %1 bytes").arg(server.Bindings()[0].ReceiveBufferSize()));

        // printed reads the whole output file afresh and counts '<13>' followed by the id, which
        // SendInWindows uses to pace its windows.
        const auto printed = [&](char id) { return Norvale::Test::ReadAll(outPath).count(QByteArray("<13>") + id); };
        std::thread v4(SendInWindows, AF_INET, port, 'a', PerFamily, printed);
        std::thread v6(SendInWindows, AF_INET6, port, 'b', PerFamily, printed);
        v4.join();
        v6.join();
        // Lines are counted by newlines; the wait ends once all 800 are there, and the equality
        // after it rules out extra lines.
        const auto printedCount = [&] { return Norvale::Test::ReadAll(outPath).count('\n'); };
        EXPECT_TRUE(Norvale::Test::WaitUntil([&] { return printedCount() >= 2 * PerFamily; }));
        EXPECT_EQ(printedCount(), 2 * PerFamily);

        // A lone datagram is written while the listener waits for the next one.
        SendInWindows(AF_INET6, port, 'c', 1, printed);
        // The lone datagram with id c shows only through the flush at its batch's end, since no
        // further datagram follows it.
        EXPECT_TRUE(Norvale::Test::WaitUntil([&] { return printedCount() >= 2 * PerFamily + 1; }));
        EXPECT_TRUE(Norvale::Test::ReadAll(outPath).endsWith("<13>c0;\n"))
            << "the last datagram was not written at once";

        server.setActive(false);
        EXPECT_EQ(sink.finish(), 0u);
    }
    ::close(fd);
    const QByteArray printed = Norvale::Test::ReadAll(outPath);
    const QStringList saved = TagsIn(Norvale::Test::ReadAll(Norvale::SyslogFilePath(dir.path())));
    // 801 tags: 400 per family and the lone c0.
    EXPECT_EQ(saved.size(), 2 * PerFamily + 1);
    EXPECT_TRUE(TagsIn(printed) == saved);
    const QList<QByteArray> lines = printed.split('\n');
    // 801 lines plus the empty piece after the last newline give 802.
    ASSERT_EQ(lines.size(), 2 * PerFamily + 2);
    // Each line must be exactly '<13>' and a tag with nothing around it, the datagram as sent.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i)
        ASSERT_TRUE(
            QRegularExpression(QStringLiteral("^<13>[abc][0-9]+;$")).match(QString::fromLatin1(lines[i])).hasMatch())
            << lines[i].toStdString();
}

namespace {

// A message as a listener hands it over, and the keys its JSON record gains after "content";
// "@R" in keys stands for the "received" text.
struct ReceivedRow
{
    // Label SCOPED_TRACE shows for the row.
    const char *what;
    // The message bytes as sent, which need not be valid UTF-8.
    std::string bytes;
    // How the message is said to have arrived; only the UDP rows are also sent over the real
    // listener.
    Norvale::Transport transport;
    std::string text; // what "text" holds, decoded
    // The exact text expected after content, with '@R' where the received time goes; every row
    // holds it once.
    std::string keys;
};

std::vector<ReceivedRow> ReceivedRows()
{
    // 1500 characters plus a quote, a tab and END, past the 1024 at which raw is cut, while text
    // keeps them all with the quote and tab escaped.
    const std::string longBody = std::string(1500, 'x') + "\"\tEND";
    // \xFF and the \xC3 before a blank each become one U+FFFD, while the cut-off sequence \xE2\x82
    // becomes a single one. rfc5424 appears only for version-1 messages whose structured part
    // closes: the row with an open element and the version-2 row lack it, and the TCP row shows
    // its '-' fields as null with an empty structured_data.
    return {
        {"valid UTF-8 beyond ASCII", "<13>Dec 13 15:04:05 gw1 app: caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         Norvale::Transport::Udp, "<13>Dec 13 15:04:05 gw1 app: caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         ",\"text\":\"<13>Dec 13 15:04:05 gw1 app: caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\","
         "\"received\":\"@R\",\"transport\":\"udp\""},
        {"ill-formed bytes", "<13>bad \xFF\xC3 end\xE2\x82\n", Norvale::Transport::Udp,
         "<13>bad \xEF\xBF\xBD\xEF\xBF\xBD end\xEF\xBF\xBD\n",
         ",\"text\":\"<13>bad \xEF\xBF\xBD\xEF\xBF\xBD end\xEF\xBF\xBD\\n\",\"received\":\"@R\",\"transport\":\"udp\""},
        {"longer than the cut", "<14>" + longBody, Norvale::Transport::Udp, "<14>" + longBody,
         ",\"text\":\"<14>" + std::string(1500, 'x') + "\\\"\\tEND\",\"received\":\"@R\",\"transport\":\"udp\""},
        {"structured with data",
         "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 "
         "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\"] caf\xC3\xA9",
         Norvale::Transport::Udp,
         "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 "
         "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\"] caf\xC3\xA9",
         ",\"text\":\"<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 "
         "[exampleSDID@32473 iut=\\\"3\\\" eventSource=\\\"Application\\\"] caf\xC3\xA9\","
         "\"received\":\"@R\",\"transport\":\"udp\",\"rfc5424\":{\"timestamp\":\"2003-10-11T22:14:15.003Z\","
         "\"hostname\":\"mymachine.example.com\",\"app_name\":\"evntslog\",\"procid\":null,\"msgid\":\"ID47\","
         "\"structured_data\":{\"exampleSDID@32473\":{\"iut\":\"3\",\"eventSource\":\"Application\"}},"
         "\"msg\":\"caf\xC3\xA9\"}"},
        {"structured but an element left open", "<165>1 2003-10-11T22:14:15.003Z host app - - [id@1 a=\"1\"",
         Norvale::Transport::Udp, "<165>1 2003-10-11T22:14:15.003Z host app - - [id@1 a=\"1\"",
         ",\"text\":\"<165>1 2003-10-11T22:14:15.003Z host app - - [id@1 a=\\\"1\\\"\",\"received\":\"@R\","
         "\"transport\":\"udp\""},
        {"structured with a version other than 1", "<34>2 - - - - - -", Norvale::Transport::Udp, "<34>2 - - - - - -",
         ",\"text\":\"<34>2 - - - - - -\",\"received\":\"@R\",\"transport\":\"udp\""},
        {"over a stream", "<34>1 - - - - - - hi", Norvale::Transport::Tcp, "<34>1 - - - - - - hi",
         ",\"text\":\"<34>1 - - - - - - hi\",\"received\":\"@R\",\"transport\":\"tcp\",\"rfc5424\":{\"timestamp\":null,"
         "\"hostname\":null,\"app_name\":null,\"procid\":null,\"msgid\":null,\"structured_data\":{},\"msg\":\"hi\"}"},
        {"over TLS", "<13>sealed", Norvale::Transport::Tls, "<13>sealed",
         ",\"text\":\"<13>sealed\",\"received\":\"@R\",\"transport\":\"tls\""},
    };
}

// Replaces the first '@R' with the received time text; the keys of every row hold exactly one.
std::string WithReceived(std::string keys, const std::string &received)
{
    keys.replace(keys.find("@R"), 2, received);
    return keys;
}

/// The JSON object of one record; fails the test when it does not parse.
QJsonObject ParsedRecord(const std::string &line)
{
    // With EXPECT a parse failure is recorded but the test goes on with the empty object of the
    // null document.
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    return doc.object();
}

} // namespace

// A message from a listener keeps every key of a record, unchanged, and adds the whole message
// decoded without loss, when and how it came, and its structured form when it has one.
TEST(HeadlessJson, ReceivedMessageAddsTextTimeTransportAndStructuredForm)
{
    struct Time
    {
        std::int64_t ms;
        const char *text;
    };
    // Three times cycled over the rows with t modulo 3, among them a leap day and seven
    // milliseconds after the epoch, so the UTC text is checked for more than one kind of date.
    const Time times[] = {{1797174245123, "2026-12-13T15:04:05.123Z"},
                          {951868799999, "2000-02-29T23:59:59.999Z"},
                          {7, "1970-01-01T00:00:00.007Z"}};
    std::size_t t = 0;
    for (const ReceivedRow &row : ReceivedRows()) {
        SCOPED_TRACE(row.what);
        const Time &time = times[t++ % std::size(times)];
        TIdSysLogMessage message;
        // This overload takes a pointer and a length, so bytes such as \xFF reach the message
        // unchanged.
        message.ReadFromBytes(row.bytes.data(), row.bytes.size(), QStringLiteral("192.0.2.7"));
        std::string before;
        // The record before setReceived is the baseline: adding the received data must leave all
        // of it as it was and only insert keys before the closing brace.
        Norvale::AppendJsonRecord(before, message);
        // The baseline must end with a string value closed by '"}', so that cutting its last two
        // characters, '}' and the newline, leaves a record the new keys can follow.
        ASSERT_TRUE(before.ends_with("\"}\n"));

        // The received data carries the exact bytes, the arrival time in milliseconds since the
        // epoch, and the transport.
        message.setReceived({row.bytes, time.ms, row.transport});
        std::string out;
        Norvale::AppendJsonRecord(out, message);
        EXPECT_EQ(out, before.substr(0, before.size() - 2) + WithReceived(row.keys, time.text) + "}\n");

        ASSERT_TRUE(out.ends_with("}\n"));
        // The trailing newline is dropped before parsing.
        const QJsonObject o = ParsedRecord(out.substr(0, out.size() - 1));
        EXPECT_EQ(o.value(QLatin1String("text")).toString(), QString::fromStdString(row.text));
        EXPECT_EQ(o.value(QLatin1String("received")).toString(), QLatin1String(time.text));
        // The older keys keep their rule: the text cut and every byte above 127 masked.
        const QString raw = o.value(QLatin1String("raw")).toString();
        EXPECT_EQ(raw.size(), std::min<qsizetype>(qsizetype(row.bytes.size()), 1024));
        for (std::size_t i = 0; i < std::min<std::size_t>(row.bytes.size(), 1024); ++i)
            ASSERT_EQ(raw[qsizetype(i)] == QChar(0xFFFD), static_cast<unsigned char>(row.bytes[i]) > 127) << i;
    }
}

// "text" is always the received bytes, also where they are plain ASCII of the raw text's length
// but not the bytes the raw text was read from.
TEST(HeadlessJson, TextIsTheReceivedBytesEvenWhereTheyDifferFromTheRawText)
{
    // raw is read once from '<13>same length' and never changes; only the received bytes vary.
    TIdSysLogMessage message;
    message.ReadFromBytes(QByteArray("<13>same length"), QStringLiteral("192.0.2.7"));
    // Upper case of the same length, the identical bytes, a quote in place of the last letter, and
    // a shorter text: in every case text must follow the received bytes and raw must not.
    const std::string others[] = {"<13>SAME LENGTH", "<13>same length", "<13>same lengt\"", "<13>same"};
    for (const std::string &bytes : others) {
        message.setReceived({bytes, 0, Norvale::Transport::Udp});
        std::string out;
        Norvale::AppendJsonRecord(out, message);
        const QJsonObject o = ParsedRecord(out.substr(0, out.size() - 1));
        EXPECT_EQ(o.value(QLatin1String("text")).toString(), QString::fromStdString(bytes));
        EXPECT_EQ(o.value(QLatin1String("raw")).toString(), QStringLiteral("<13>same length"));
    }
}

// In this order, so that a time within the second before it, the next second and a time before
// 1970 each follow another: the calendar is kept from one call to the next.
TEST(HeadlessJson, UtcTimesInARow)
{
    const std::pair<std::int64_t, const char *> times[] = {{1797174245123, "2026-12-13T15:04:05.123Z"},
                                                           {1797174245999, "2026-12-13T15:04:05.999Z"},
                                                           {1797174246000, "2026-12-13T15:04:06.000Z"},
                                                           {1797174245000, "2026-12-13T15:04:05.000Z"},
                                                           {-1, "1969-12-31T23:59:59.999Z"},
                                                           {0, "1970-01-01T00:00:00.000Z"},
                                                           {253402300799999, "9999-12-31T23:59:59.999Z"}};
    // -1 must land in the last millisecond before the epoch rather than round toward zero, and the
    // last entry is the largest value in the table, the final millisecond of a four-digit year.
    for (const auto &[ms, text] : times) {
        // Starting from 'x' shows that AppendUtcTime appends to what is already there.
        std::string out = "x";
        Norvale::AppendUtcTime(out, ms);
        EXPECT_EQ(out, std::string("x") + text) << ms;
    }
}

// Over the real listener the record carries the datagram whole, with the time it arrived.
TEST(HeadlessOutput, ListenerHandsTheRecordTheWholeDatagramAndItsTime)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString outPath = dir.filePath(QStringLiteral("stdout"));
    const int fd = ::open(QFile::encodeName(outPath).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Only UDP rows are used, since the listener receives datagrams and these rows expect the
    // transport key udp.
    std::vector<ReceivedRow> rows;
    for (const ReceivedRow &row : ReceivedRows()) {
        if (row.transport == Norvale::Transport::Udp)
            rows.push_back(row);
    }
    // lines reads the file anew on each call; after n lines it yields n + 1 pieces.
    const auto lines = [&] { return Norvale::Test::ReadAll(outPath).split('\n'); };
    // start and end bracket the whole exchange, and every received time must fall between them.
    const QDateTime start = QDateTime::currentDateTimeUtc();
    {
        // JSON output with default sink options; the batch-end flush lets each record be read back
        // as soon as its batch ends.
        Norvale::HeadlessOutput output(fd, true);
        Norvale::MessageSink sink(&output);
        TIdSyslogServer server;
        const std::uint16_t port = Norvale::Test::FreePort();
        server.setDefaultPort(port);
        server.OnSyslog = [&sink](TIdSyslogServer &, TIdSysLogMessage &message, TIdSocketHandle &) {
            sink.handle(message);
        };
        server.OnBatchEnd = [&output](TIdSyslogServer &, TIdSocketHandle &) { output.flush(); };
        server.setActive(true);
        // One at a time, so that the order of the lines is the order of the rows.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            Norvale::Test::SendDatagram(port, QByteArray::fromStdString(rows[i].bytes));
            // More than i + 1 pieces means the record for row i has been written, so the next
            // datagram goes out only after it.
            ASSERT_TRUE(Norvale::Test::WaitUntil([&] { return std::size_t(lines().size()) > i + 1; }))
                << rows[i].what << " did not arrive";
        }
        server.setActive(false);
        sink.finish();
    }
    ::close(fd);
    const QDateTime end = QDateTime::currentDateTimeUtc();
    const QList<QByteArray> printed = lines();
    // One line per row plus the empty tail.
    ASSERT_EQ(std::size_t(printed.size()), rows.size() + 1);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        const std::string line = printed[qsizetype(i)].toStdString();
        const QJsonObject o = ParsedRecord(line);
        const QString received = o.value(QLatin1String("received")).toString();
        // The received time must parse as ISO 8601 with milliseconds and carry the UTC marker.
        const QDateTime when = QDateTime::fromString(received, Qt::ISODateWithMs);
        ASSERT_TRUE(when.isValid()) << received.toStdString();
        EXPECT_EQ(when.timeSpec(), Qt::UTC);
        // One millisecond of slack on each side of the interval between start and end.
        EXPECT_GE(when, start.addMSecs(-1)) << received.toStdString();
        EXPECT_LE(when, end.addMSecs(1)) << received.toStdString();
        // The peer is the loopback address SendDatagram sends from, and the line must end with the
        // row's keys, the actual received text put in place of '@R'.
        EXPECT_TRUE(line.starts_with("{\"peer\":\"127.0.0.1\",\"raw\":\"")) << line;
        EXPECT_TRUE(line.ends_with(WithReceived(rows[i].keys, received.toStdString()) + "}")) << line;
    }
}

TEST(HeadlessOptions, TcpAndItsPort)
{
    // Here the error must match the parser's whole message, not a part of it.
    struct Row
    {
        QStringList args;
        bool ok;
        bool tcp;
        std::uint16_t tcpPort;
        std::uint16_t port;
        const char *error;
    };
    const QString h = QStringLiteral("--headless");
    // --tcp-port turns TCP on by itself and leaves --port, the UDP port, at 514; --tcp alone
    // leaves tcpPort at 0. --tcp takes no value, so --tcp=1 is an unknown option.
    const Row rows[] = {
        {{h}, true, false, 0, 514, ""},
        {{h, QStringLiteral("--tcp")}, true, true, 0, 514, ""},
        {{h, QStringLiteral("--port"), QStringLiteral("5514"), QStringLiteral("--tcp")}, true, true, 0, 5514, ""},
        {{h, QStringLiteral("--tcp-port"), QStringLiteral("6514")}, true, true, 6514, 514, ""},
        {{h, QStringLiteral("--tcp-port=6514"), QStringLiteral("--tcp")}, true, true, 6514, 514, ""},
        {{h, QStringLiteral("--tcp-port"), QStringLiteral("0")}, false, false, 0, 514, "invalid port: 0 (1..65535)"},
        {{h, QStringLiteral("--tcp-port"), QStringLiteral("65536")},
         false,
         false,
         0,
         514,
         "invalid port: 65536 (1..65535)"},
        {{h, QStringLiteral("--tcp-port")}, false, false, 0, 514, "--tcp-port needs a number"},
        {{h, QStringLiteral("--tcp=1")}, false, false, 0, 514, "unknown option: --tcp=1"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args.join(u' ').toStdString());
        Norvale::HeadlessOptions options;
        QString error;
        // ASSERT ends the test at the first row whose result differs, before its fields are read.
        ASSERT_EQ(Norvale::ParseHeadlessOptions(row.args, options, error), row.ok);
        EXPECT_EQ(error.toStdString(), row.error);
        if (!row.ok)
            continue;
        EXPECT_EQ(options.tcp, row.tcp);
        EXPECT_EQ(options.tcpPort, row.tcpPort);
        EXPECT_EQ(options.port, row.port);
    }
}

// The TLS options come as a whole: a port with its certificate and key, the check of clients
// with the CA that signs them; any of them alone is a mistake, not something to ignore.
TEST(HeadlessOptions, TlsOptionsGoTogether)
{
    struct Row
    {
        QStringList args;
        const char *error; // empty: accepted
    };
    const QString h = QStringLiteral("--headless");
    const QString port = QStringLiteral("--tls-port=6514");
    const QString cert = QStringLiteral("--tls-cert=r.pem");
    const QString key = QStringLiteral("--tls-key=r.key");
    const QString ca = QStringLiteral("--tls-ca=ca.pem");
    const QString verify = QStringLiteral("--tls-verify-peer");
    // With port, cert and key present, --tls-ca and --tls-verify-peer are optional, and
    // --tls-verify-peer further needs --tls-ca. When --tls-port is absent the message names the
    // first TLS option given, such as --tls-cert; the port range is checked as for TCP.
    const Row rows[] = {
        {{h, port, cert, key}, ""},
        {{h, port, cert, key, ca}, ""},
        {{h, port, cert, key, ca, verify}, ""},
        {{h, port, cert}, "--tls-port needs --tls-cert and --tls-key"},
        {{h, port, key}, "--tls-port needs --tls-cert and --tls-key"},
        {{h, cert, key}, "--tls-cert needs --tls-port"},
        {{h, key}, "--tls-key needs --tls-port"},
        {{h, ca}, "--tls-ca needs --tls-port"},
        {{h, verify}, "--tls-verify-peer needs --tls-port"},
        {{h, port, cert, key, verify}, "--tls-verify-peer needs --tls-ca"},
        {{h, QStringLiteral("--tls-port=0"), cert, key}, "invalid port: 0 (1..65535)"},
        {{h, port, QStringLiteral("--tls-cert")}, "--tls-cert needs a file"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args.join(u' ').toStdString());
        Norvale::HeadlessOptions options;
        QString error;
        const bool ok = Norvale::ParseHeadlessOptions(row.args, options, error);
        EXPECT_EQ(error.toStdString(), row.error);
        // An empty expected error means the row must parse; *row.error is the first character of
        // the C string.
        ASSERT_EQ(ok, !*row.error);
        if (!ok)
            continue;
        EXPECT_EQ(options.tlsPort, 6514);
        EXPECT_EQ(options.tlsCert, QStringLiteral("r.pem"));
        EXPECT_EQ(options.tlsKey, QStringLiteral("r.key"));
        EXPECT_EQ(options.tlsCa, row.args.contains(ca) ? QStringLiteral("ca.pem") : QString());
        EXPECT_EQ(options.tlsVerifyPeer, row.args.contains(verify));
        // The TLS options do not switch plain TCP on.
        EXPECT_FALSE(options.tcp);
    }
}

// Each --allow is checked as it is read and kept as given; the lists add up.
TEST(HeadlessOptions, AllowAddsUpAndABadEntryIsNamed)
{
    struct Row
    {
        QStringList args;
        QStringList allow;
        const char *error; // empty: accepted
    };
    const QString h = QStringLiteral("--headless");
    const QString a = QStringLiteral("--allow");
    // A value is stored as one entry even when it lists several addresses separated by commas; a
    // bad part anywhere in it fails the parse and is named in quotes, as host.example after a good
    // prefix shows, and a prefix length of 129 is over the limit of 128.
    const Row rows[] = {
        {{h}, {}, ""},
        {{h, a, QStringLiteral("10.0.0.0/8,::1")}, {QStringLiteral("10.0.0.0/8,::1")}, ""},
        {{h, QStringLiteral("--allow=192.0.2.1"), a, QStringLiteral("2001:db8::/32")},
         {QStringLiteral("192.0.2.1"), QStringLiteral("2001:db8::/32")},
         ""},
        {{h, a, QStringLiteral("10.0.0.0/8,host.example")},
         {},
         "not an IPv4 or IPv6 address in the allowed senders: \"host.example\""},
        {{h, a, QStringLiteral("::/129")}, {}, "not a prefix length of 0..128 in the allowed senders: \"::/129\""},
        {{h, a}, {}, "--allow needs an address"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args.join(u' ').toStdString());
        Norvale::HeadlessOptions options;
        QString error;
        const bool ok = Norvale::ParseHeadlessOptions(row.args, options, error);
        EXPECT_EQ(error.toStdString(), row.error);
        ASSERT_EQ(ok, !*row.error);
        // Checked for failing rows too: nothing from a rejected value stays in allow.
        EXPECT_EQ(options.allow, row.allow);
    }
}

TEST(HeadlessOptions, StatsIntervalTakesWholeSecondsAndImpliesStats)
{
    struct Row
    {
        QStringList args;
        int interval;
        const char *error; // empty: accepted
    };
    const QString h = QStringLiteral("--headless");
    // Whole seconds from 1 to 86400 are accepted; a fraction, a sign, 0 or 86401 fail with the
    // range in the message.
    const Row rows[] = {
        {{h, QStringLiteral("--stats-interval"), QStringLiteral("10")}, 10, ""},
        {{h, QStringLiteral("--stats-interval=1")}, 1, ""},
        {{h, QStringLiteral("--stats-interval=86400"), QStringLiteral("--json")}, 86400, ""},
        {{h, QStringLiteral("--stats-interval=0")}, 0, "invalid interval: 0 (1..86400 seconds)"},
        {{h, QStringLiteral("--stats-interval=86401")}, 0, "invalid interval: 86401 (1..86400 seconds)"},
        {{h, QStringLiteral("--stats-interval=1.5")}, 0, "invalid interval: 1.5 (1..86400 seconds)"},
        {{h, QStringLiteral("--stats-interval=-5")}, 0, "invalid interval: -5 (1..86400 seconds)"},
        {{h, QStringLiteral("--stats-interval")}, 0, "--stats-interval needs a number"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args.join(u' ').toStdString());
        Norvale::HeadlessOptions options;
        QString error;
        const bool ok = Norvale::ParseHeadlessOptions(row.args, options, error);
        EXPECT_EQ(error.toStdString(), row.error);
        ASSERT_EQ(ok, !*row.error);
        // statsInterval stays 0 when parsing fails, and stats follows ok, so a valid interval
        // turns stats on without --stats.
        EXPECT_EQ(options.statsInterval, row.interval);
        EXPECT_EQ(options.stats, ok);
    }
}

// New keys come last in JSON, always there; the text says the truncated datagrams only when
// there were any, and the senders not allowed only with a list of them.
TEST(HeadlessCounts, OneLineInEachFormWithTheTcpPartOnlyWhenReceivingOverTcp)
{
    using Norvale::CountsMoment;
    // udpOnly is the base; each further value copies one before it and changes only what its rows
    // are about.
    Norvale::HeadlessCounts udpOnly;
    udpOnly.receivedUdp = 1200;
    udpOnly.printed = 1100;
    udpOnly.saved = 1195;
    udpOnly.notSaved = 5;
    udpOnly.outputDropped = 100;
    udpOnly.kernelDrops = 7;
    Norvale::HeadlessCounts both = udpOnly;
    both.tcp = true;
    both.receivedTcp = 30;
    both.tcpOpen = 3;
    both.tcpRefused = 2;
    both.tcpBadFrame = 1;
    both.tcpIdle = 4;
    Norvale::HeadlessCounts unknownDrops = both;
    // reset() empties kernelDrops, which the text shows as unknown and JSON as null.
    unknownDrops.kernelDrops.reset();
    Norvale::HeadlessCounts truncatedUdpOnly = udpOnly;
    truncatedUdpOnly.udpTruncated = 2;
    Norvale::HeadlessCounts truncatedBoth = both;
    truncatedBoth.udpTruncated = 2;
    Norvale::HeadlessCounts withTls = truncatedBoth;
    withTls.tls = true;
    withTls.receivedTls = 40;
    withTls.tlsOpen = 5;
    withTls.tlsRefused = 6;
    withTls.tlsBadFrame = 7;
    withTls.tlsIdle = 8;
    withTls.tlsHandshakeFailed = 1000;
    withTls.allowList = true;
    withTls.notAllowed = 9;
    Norvale::HeadlessCounts refusedUdpOnly = udpOnly;
    refusedUdpOnly.allowList = true;
    const std::int64_t at = 1797174245123; // 2026-12-13T15:04:05.123Z

    // counts is a reference; the counts objects above outlive the rows.
    struct Row
    {
        const char *name;
        const Norvale::HeadlessCounts &counts;
        CountsMoment moment;
        bool json;
        std::string line;
    };
    // In the text form received is the sum of the transports, 1200 + 30 = 1230, and with TLS 40
    // more, 1270. The TCP part follows a semicolon only when tcp is set, the TLS part likewise,
    // and 'senders not allowed' appears whenever allowList is on, even at 0. JSON lists every key
    // each time, with zeros for transports that are off.
    const Row rows[] = {
        {"udp only, text", udpOnly, CountsMoment::Interval, false,
         "norvale: received 1200 (UDP 1200), printed 1100, saved 1195, not saved 5, output lines dropped 100, "
         "dropped by the kernel 7\n"},
        {"both, text", both, CountsMoment::Exit, false,
         "norvale: received 1230 (UDP 1200, TCP 30), printed 1100, saved 1195, not saved 5, output lines dropped "
         "100, dropped by the kernel 7; TCP connections open 3, refused 2, closed for a bad frame 1, closed for "
         "silence 4\n"},
        {"unknown drops, text", unknownDrops, CountsMoment::Exit, false,
         "norvale: received 1230 (UDP 1200, TCP 30), printed 1100, saved 1195, not saved 5, output lines dropped "
         "100, dropped by the kernel unknown; TCP connections open 3, refused 2, closed for a bad frame 1, closed for "
         "silence 4\n"},
        {"truncated, udp only, text", truncatedUdpOnly, CountsMoment::Interval, false,
         "norvale: received 1200 (UDP 1200), printed 1100, saved 1195, not saved 5, output lines dropped 100, "
         "dropped by the kernel 7, datagrams truncated 2\n"},
        {"truncated, both, text", truncatedBoth, CountsMoment::Exit, false,
         "norvale: received 1230 (UDP 1200, TCP 30), printed 1100, saved 1195, not saved 5, output lines dropped "
         "100, dropped by the kernel 7, datagrams truncated 2; TCP connections open 3, refused 2, closed for a bad "
         "frame 1, closed for silence 4\n"},
        {"tls and an allow list, text", withTls, CountsMoment::Exit, false,
         "norvale: received 1270 (UDP 1200, TCP 30, TLS 40), printed 1100, saved 1195, not saved 5, output lines "
         "dropped 100, dropped by the kernel 7, datagrams truncated 2; TCP connections open 3, refused 2, closed for "
         "a bad frame 1, closed for silence 4; TLS connections open 5, refused 6, closed for a bad frame 7, closed for "
         "silence 8, handshakes failed 1000; senders not allowed 9\n"},
        {"allow list, udp only, text", refusedUdpOnly, CountsMoment::Interval, false,
         "norvale: received 1200 (UDP 1200), printed 1100, saved 1195, not saved 5, output lines dropped 100, "
         "dropped by the kernel 7; senders not allowed 0\n"},
        {"udp only, json", udpOnly, CountsMoment::Interval, true,
         R"({"stats":"interval","time":"2026-12-13T15:04:05.123Z","received_udp":1200,"received_tcp":0,)"
         R"("printed":1100,"saved":1195,"not_saved":5,"output_dropped":100,"kernel_drops":7,"tcp_open":0,)"
         R"("tcp_refused":0,"tcp_bad_frame":0,"tcp_idle":0,"udp_truncated":0,)"
         R"("received_tls":0,"tls_open":0,"tls_refused":0,"tls_bad_frame":0,"tls_idle":0,"tls_handshake_failed":0,"not_allowed":0})"
         "\n"},
        {"unknown drops, json", unknownDrops, CountsMoment::Exit, true,
         R"({"stats":"exit","time":"2026-12-13T15:04:05.123Z","received_udp":1200,"received_tcp":30,)"
         R"("printed":1100,"saved":1195,"not_saved":5,"output_dropped":100,"kernel_drops":null,"tcp_open":3,)"
         R"("tcp_refused":2,"tcp_bad_frame":1,"tcp_idle":4,"udp_truncated":0,)"
         R"("received_tls":0,"tls_open":0,"tls_refused":0,"tls_bad_frame":0,"tls_idle":0,"tls_handshake_failed":0,"not_allowed":0})"
         "\n"},
        {"tls and an allow list, json", withTls, CountsMoment::Exit, true,
         R"({"stats":"exit","time":"2026-12-13T15:04:05.123Z","received_udp":1200,"received_tcp":30,)"
         R"("printed":1100,"saved":1195,"not_saved":5,"output_dropped":100,"kernel_drops":7,"tcp_open":3,)"
         R"("tcp_refused":2,"tcp_bad_frame":1,"tcp_idle":4,"udp_truncated":2,)"
         R"("received_tls":40,"tls_open":5,"tls_refused":6,"tls_bad_frame":7,"tls_idle":8,"tls_handshake_failed":1000,)"
         R"("not_allowed":9})"
         "\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // FormatCounts gets the time in milliseconds, which appears only in the JSON time key; the
        // text line carries no time.
        const std::string line = Norvale::FormatCounts(row.counts, row.moment, row.json, at);
        EXPECT_EQ(line, row.line);
        // Each JSON line must also parse as JSON.
        if (row.json) {
            QJsonParseError error;
            QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
            EXPECT_EQ(error.error, QJsonParseError::NoError);
        }
    }
}
