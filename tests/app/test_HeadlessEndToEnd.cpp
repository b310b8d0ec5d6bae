/*
 * Runs the built norvale program as a child process and checks what it prints and how it exits. It
 * covers JSON records and display lines for messages that the system's logger tool sends over UDP,
 * the error when the port is taken, the help text, and the advice given when no display is
 * available. Child forks and execs with stdout and stderr on pipes; readLines gathers text until
 * enough line breaks have arrived, and finish signals, waits and reports the exit status. Each
 * receiving test first takes, from freePort, a port that is free over both IPv4 and IPv6.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The environment variable wins over the build-time default. An empty result makes SetUp fail the
// test.
std::string programPath()
{
    const char *dir = std::getenv("NORVALE_BUILD_DIR");
#ifdef NORVALE_BUILD_DIR_DEFAULT
    if (dir == nullptr)
        dir = NORVALE_BUILD_DIR_DEFAULT;
#endif
    return dir ? std::string(dir) + "/norvale" : std::string();
}

/// A child process with its standard output and error read through pipes.
class Child
{
public:
    // execvp searches PATH for argv[0], so both the program's full path and tools such as logger
    // and env can be run.
    explicit Child(const std::vector<std::string> &argv)
    {
        int out[2];
        int err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0)
            throw std::runtime_error("pipe");
        m_pid = ::fork();
        if (m_pid < 0)
            throw std::runtime_error("fork");
        // In the child, the write ends become stdout and stderr and all four pipe ends are then
        // closed. A failed exec exits with 127, which finish returns as the status.
        if (m_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::close(out[0]);
            ::close(err[0]);
            ::close(out[1]);
            ::close(err[1]);
            std::vector<char *> args;
            for (const auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // The parent keeps only the read ends. Closing its own write ends lets read return 0 once
        // the child's side is closed.
        m_out = out[0];
        m_err = err[0];
    }

    // Kills and reaps a child only while m_pid is still positive; finish sets it to -1 once it has
    // reaped the child.
    ~Child()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
        ::close(m_err);
    }

    /// Reads until the stream holds `lines` line breaks, or the child ends, or 10 s pass.
    std::string readLines(bool fromStderr, std::size_t lines)
    {
        // Text read so far is kept per stream, and the line count includes it. So readLines(false,
        // 2) after a call that saw one line waits for just one more.
        std::string &buffer = fromStderr ? m_errText : m_outText;
        const int fd = fromStderr ? m_err : m_out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::count(buffer.begin(), buffer.end(), '\n') < static_cast<long>(lines)
               && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // The poll waits at most 100 ms at a time, so the 10 s deadline is checked even while
            // nothing arrives.
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            // End of file or a read error ends the wait early, and whatever is buffered is
            // returned.
            if (n <= 0)
                break;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        return buffer;
    }

    /// Sends the signal (if any) and returns the exit status, or -1 when it did not exit normally.
    int finish(int signal)
    {
        // With signal 0 this only waits, so the child must end on its own within 10 s.
        if (signal)
            ::kill(m_pid, signal);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        pid_t done = 0;
        // WNOHANG polling every 10 ms, instead of a blocking wait, lets a child that does not end
        // fail the test after 10 s rather than stall it.
        while ((done = ::waitpid(m_pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            ::usleep(10000);
        // -2 means the child had not ended within 10 s, or waitpid failed. m_pid is then kept, so
        // the destructor kills it.
        if (done != m_pid)
            return -2;
        // Marks the child as reaped, so the destructor neither kills nor waits on this pid again.
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_outText;
    std::string m_errText;
};

// The command's output goes into pipes that are never read. Only the exit status is returned.
int runQuietly(const std::vector<std::string> &argv)
{
    Child c(argv);
    return c.finish(0);
}

// Binds IPv4 UDP to port 0 so that the kernel picks a free port, then checks that the same port
// can also be bound over IPv6. Both sockets are closed before the port is returned, so the program
// under test can bind it.
std::uint16_t freePort()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int v4 = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        socklen_t l = sizeof a;
        ::bind(v4, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::getsockname(v4, reinterpret_cast<sockaddr *>(&a), &l);
        const int v6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
        // IPV6_V6ONLY keeps the IPv6 bind to IPv6 alone. Otherwise it would clash with the IPv4
        // socket that is still bound to the same port.
        const int on = 1;
        ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_port = a.sin_port;
        const bool ok = ::bind(v6, reinterpret_cast<sockaddr *>(&b), sizeof b) == 0;
        ::close(v4);
        ::close(v6);
        if (ok)
            return ntohs(a.sin_port);
    }
    throw std::runtime_error("no free port");
}

// Only text up to the last line break is split: "a\nb" gives {"a"}, so a partly read last line is
// left out.
std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i; (i = text.find('\n', start)) != std::string::npos; start = i + 1)
        lines.push_back(text.substr(start, i - start));
    return lines;
}

class HeadlessEndToEnd : public ::testing::Test
{
protected:
    // A failed ASSERT here keeps the test body from running with no program to start.
    void SetUp() override
    {
        program = programPath();
        ASSERT_FALSE(program.empty()) << "NORVALE_BUILD_DIR is not set";
        ASSERT_EQ(::access(program.c_str(), X_OK), 0) << program << " is not built";
    }
    std::string program;
};

} // namespace

TEST_F(HeadlessEndToEnd, RecordsFromLoggerOverBothFamiliesAsJson)
{
    const std::string port = std::to_string(freePort());
    Child receiver({program, "--headless", "--json", "--port", port});
    // The first stderr line announces the port. Waiting for it makes sure the receiver is bound
    // before logger sends anything.
    ASSERT_NE(receiver.readLines(true, 1).find("listening on UDP port " + port), std::string::npos)
        << receiver.readLines(true, 1);

    struct Send
    {
        const char *server;
        const char *format; // empty: logger's default, the newer protocol
        const char *text;
        const char *peer;
    };
    // peer is the sender's address as the receiver writes it, with IPv6 in full, uncompressed
    // form.
    const Send sends[] = {
        {"127.0.0.1", "--rfc3164", "classic over four", "127.0.0.1"},
        {"::1", "--rfc3164", "classic over six", "0:0:0:0:0:0:0:1"},
        {"127.0.0.1", "", "newer over four", "127.0.0.1"},
        {"::1", "", "newer over six", "0:0:0:0:0:0:0:1"},
    };
    std::size_t count = 0;
    std::vector<std::string> lines;
    for (const Send &s : sends) {
        // -d sends over UDP, -p local3.warning gives facility 19 and severity 4, -t sets the tag
        // and --id the PID.
        std::vector<std::string> argv = {"logger", "-n", s.server, "-P", port, "-d", "-p", "local3.warning",
                                         "-t", "e2etag", "--id=4242"};
        if (*s.format)
            argv.push_back(s.format);
        argv.push_back(s.text);
        ASSERT_EQ(runQuietly(argv), 0) << "logger failed for " << s.server;
        // One at a time: the two families arrive on different threads.
        lines = splitLines(receiver.readLines(false, ++count));
        // count is cumulative because readLines keeps earlier output, so the check after the third
        // send expects three lines.
        ASSERT_EQ(lines.size(), count) << "nothing arrived for " << s.text;
    }
    EXPECT_EQ(receiver.finish(SIGTERM), 0);

    const QStringList keys = {QStringLiteral("peer"),     QStringLiteral("raw"),     QStringLiteral("pri"),
                              QStringLiteral("facility"), QStringLiteral("severity"), QStringLiteral("timestamp"),
                              QStringLiteral("hostname"), QStringLiteral("process"), QStringLiteral("pid"),
                              QStringLiteral("pid_available"), QStringLiteral("content")};
    // The last byte is never written by gethostname, so the name stays terminated even when it
    // fills the buffer.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Send &s = sends[i];
        SCOPED_TRACE(lines[i]);
        QJsonParseError error;
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(lines[i]), &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError);
        // Keys in this order and no others.
        std::size_t at = 0;
        for (const QString &key : keys) {
            // Each key is searched for from the previous key's position, which checks their order.
            // The size check below then rules out extra keys.
            const std::size_t found = lines[i].find("\"" + key.toStdString() + "\":", at);
            ASSERT_NE(found, std::string::npos) << key.toStdString();
            at = found;
        }
        EXPECT_EQ(o.size(), keys.size());

        EXPECT_EQ(o.value(QLatin1String("peer")).toString().toStdString(), s.peer);
        // pri is facility × 8 + severity: 19 × 8 + 4 = 156, the number that raw must start with.
        EXPECT_EQ(o.value(QLatin1String("pri")).toInt(), 19 * 8 + 4);
        EXPECT_EQ(o.value(QLatin1String("facility")).toInt(), 19);
        EXPECT_EQ(o.value(QLatin1String("severity")).toInt(), 4);
        const QString raw = o.value(QLatin1String("raw")).toString();
        EXPECT_TRUE(raw.startsWith(QLatin1String("<156>")));
        EXPECT_TRUE(raw.endsWith(QString::fromUtf8(s.text)));
        EXPECT_TRUE(o.value(QLatin1String("content")).toString().endsWith(QString::fromUtf8(s.text)));
        // The string has no zone, so it is read as local time and compared with the current time,
        // allowing two minutes either way.
        const QDateTime ts = QDateTime::fromString(o.value(QLatin1String("timestamp")).toString(),
                                                   QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
        ASSERT_TRUE(ts.isValid());
        EXPECT_LT(std::abs(ts.secsTo(QDateTime::currentDateTime())), 120);
        if (*s.format) {
            // The classic layout: its own timestamp, hostname, tag and PID.
            EXPECT_EQ(o.value(QLatin1String("hostname")).toString().toStdString(), host);
            EXPECT_EQ(o.value(QLatin1String("process")).toString(), QStringLiteral("e2etag"));
            EXPECT_EQ(o.value(QLatin1String("pid")).toInt(), 4242);
            EXPECT_TRUE(o.value(QLatin1String("pid_available")).toBool());
            // logger's classic header carries whole seconds, so the milliseconds come out as .000.
            EXPECT_EQ(o.value(QLatin1String("timestamp")).toString().right(4), QStringLiteral(".000"));
        } else {
            // The newer layout has no classic header: the sender's address stands in.
            EXPECT_EQ(o.value(QLatin1String("hostname")).toString().toStdString(), s.peer);
            EXPECT_FALSE(o.value(QLatin1String("pid_available")).toBool());
        }
    }
}

TEST_F(HeadlessEndToEnd, DisplayLinesAndCleanStopOnSigint)
{
    const std::string port = std::to_string(freePort());
    // The test sets a German locale through env and expects the display line to begin with a
    // dd.MM.yyyy date.
    Child receiver({"env", "LC_ALL=de_DE.UTF-8", program, "--headless", "--port", port});
    ASSERT_NE(receiver.readLines(true, 1).find("listening"), std::string::npos);
    ASSERT_EQ(runQuietly({"logger", "-n", "127.0.0.1", "-P", port, "-d", "--rfc3164", "-t", "tag", "shown"}), 0);
    const auto lines = splitLines(receiver.readLines(false, 1));
    EXPECT_EQ(receiver.finish(SIGINT), 0);
    ASSERT_EQ(lines.size(), 1u);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // dd.mm.yyyy hh:mm:ss hostname raw
    const QString line = QString::fromStdString(lines[0]);
    const QStringList parts = line.split(QLatin1Char(' '));
    ASSERT_GE(parts.size(), 4);
    EXPECT_TRUE(QDate::fromString(parts[0], QStringLiteral("dd.MM.yyyy")).isValid()) << lines[0];
    EXPECT_TRUE(QTime::fromString(parts[1], QStringLiteral("HH:mm:ss")).isValid()) << lines[0];
    EXPECT_EQ(parts[2].toStdString(), host);
    // 13 is 1 × 8 + 5, which is user.notice, the priority logger uses when none is given.
    EXPECT_TRUE(parts[3].startsWith(QLatin1String("<13>")));
    EXPECT_TRUE(line.endsWith(QLatin1String(" tag: shown")));
}

TEST_F(HeadlessEndToEnd, FailedStartReportsTheErrorAndExitsNonZero)
{
    const std::uint16_t held = freePort();
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(held);
    // The test holds the IPv4 port with its own socket so that the receiver's bind fails. holder
    // is closed only after the child has ended.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    Child receiver({program, "--headless", "--port", std::to_string(held)});
    const std::string err = receiver.readLines(true, 1);
    EXPECT_NE(receiver.finish(0), 0);
    ::close(holder);
    EXPECT_EQ(err, "Could not bind socket. Address and port are already in use.\n");
    // A failed start writes nothing to stdout.
    EXPECT_TRUE(receiver.readLines(false, 1).empty());
}

TEST_F(HeadlessEndToEnd, HelpAndTheMissingWindow)
{
    Child help({program, "--help"});
    // Asking for 100 line breaks makes readLines read until stdout closes or the deadline passes,
    // unless the text has that many lines.
    const std::string text = help.readLines(false, 100);
    EXPECT_EQ(help.finish(0), 0);
    for (const char *option : {"--headless", "--port", "--json", "--stats", "--help"})
        EXPECT_NE(text.find(option), std::string::npos) << option;

    // Without any display the window cannot come up, and the program says what to use instead.
    Child windowed({"env", "-u", "QT_QPA_PLATFORM", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", program});
    // finish(0) waits for the child to exit on its own. Its stderr stays buffered in the pipe and
    // is read afterwards.
    EXPECT_NE(windowed.finish(0), 0);
    EXPECT_NE(windowed.readLines(true, 1).find("use --headless"), std::string::npos);

    Child wrong({program, "--headless", "--port", "99999"});
    // 99999 is above 65535, the largest port, and the program is expected to exit with status 2.
    EXPECT_EQ(wrong.finish(0), 2);
    EXPECT_NE(wrong.readLines(true, 1).find("invalid port"), std::string::npos);
}
