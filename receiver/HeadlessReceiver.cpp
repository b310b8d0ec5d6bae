#include "receiver/HeadlessReceiver.h"

#include "core/PlainRuns.h"
#include "core/Posix.h"
#include "platform/Folders.h"
#include "platform/VersionInfo.h"
#include "receiver/DisplayLine.h"
#include "receiver/HeadlessCounts.h"
#include "receiver/HeadlessSettings.h"
#include "receiver/LogFileAppender.h"
#include "receiver/MessageSink.h"
#include "receiver/ProgramOptions.h"
#include "syslog/Rfc5424.h"
#include "syslog/SyslogCodes.h"
#include "syslog/SyslogServer.h"
#include "syslog/SyslogTcpServer.h"
#include "syslog/UdpDrops.h"
#include "syslog/Utf8Text.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

namespace Norvale {

namespace {

/// Writes value at o with at least width digits (zeros in front); returns the end. Room for 21.
char *putDigits(char *o, long long value, int width)
{
    char text[24];
    char *const end = text + sizeof text;
    char *p = end;
    const bool negative = value < 0;
    unsigned long long v =
        negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (end - p < width)
        *--p = '0';
    if (negative)
        *--p = '-';
    const auto length = static_cast<std::size_t>(end - p);
    std::memcpy(o, p, length);
    return o + length;
}

void appendDigits(std::string &out, long long value, int width)
{
    char text[24];
    out.append(text, static_cast<std::size_t>(putDigits(text, value, width) - text));
}

/// YYYY-MM-DDTHH:MM:SS.mmm, in one append: it is written twice for every JSON record.
void appendIsoTime(std::string &out, long long year, int month, int day, int hour, int minute, int second,
                   long long millisecond)
{
    char text[7 * 24];
    char *o = putDigits(text, year, 4);
    const std::pair<char, long long> rest[] = {{'-', month},  {'-', day},    {'T', hour},
                                               {':', minute}, {':', second}, {'.', millisecond}};
    for (const auto &[separator, value] : rest) {
        *o++ = separator;
        o = putDigits(o, value, separator == '.' ? 3 : 2);
    }
    out.append(text, static_cast<std::size_t>(o - text));
}

std::string countOfOutputLines(std::uint64_t count)
{
    return std::to_string(count) + (count == 1 ? " output line" : " output lines");
}

/// The option of the headless receiver that arg names, or null; --headless itself is not one.
const ProgramOption *headlessOptionNamedBy(const QString &arg)
{
    for (const ProgramOption &option : ProgramOptions()) {
        if (option.headlessOnly && NamesOption(arg, option))
            return &option;
    }
    return nullptr;
}

} // namespace

void AppendUtcTime(std::string &out, std::int64_t ms)
{
    std::int64_t seconds = ms / 1000;
    std::int64_t rest = ms % 1000;
    if (rest < 0) {
        rest += 1000;
        --seconds;
    }
    // Messages come many to a second: the calendar is worked out once per second and thread.
    thread_local std::int64_t lastSeconds = std::numeric_limits<std::int64_t>::min();
    thread_local std::tm t{};
    if (seconds != lastSeconds) {
        const std::time_t whole = static_cast<std::time_t>(seconds);
        ::gmtime_r(&whole, &t);
        lastSeconds = seconds;
    }
    appendIsoTime(out, t.tm_year + 1900LL, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, rest);
    out.push_back('Z');
}

bool ParseHeadlessOptions(const QStringList &args, HeadlessOptions &options, QString &error)
{
    const QString headless = ProgramOptionOf(OptionId::Headless).nameText();
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (arg == headless)
            continue;
        const ProgramOption *option = headlessOptionNamedBy(arg);
        if (!option) {
            error = QStringLiteral("unknown option: %1").arg(arg);
            return false;
        }
        // "name VALUE" or "name=VALUE"; a missing or empty value is an error.
        QString value;
        if (option->takesValue()) {
            const QString name = option->nameText();
            if (arg != name)
                value = arg.mid(name.size() + 1);
            else if (i + 1 < args.size())
                value = args[++i];
            if (value.isEmpty()) {
                error = QStringLiteral("%1 needs %2").arg(name, QLatin1String(option->valueNeeded));
                return false;
            }
        }
        switch (option->id) {
        case OptionId::Json:
            options.json = true;
            break;
        case OptionId::Stats:
            options.stats = true;
            break;
        case OptionId::StatsInterval: {
            bool ok = false;
            const uint seconds = value.toUInt(&ok);
            if (!ok || seconds < 1 || seconds > HeadlessOptions::MaxStatsInterval) {
                error = QStringLiteral("invalid interval: %1 (1..%2 seconds)")
                            .arg(value)
                            .arg(HeadlessOptions::MaxStatsInterval);
                return false;
            }
            options.statsInterval = static_cast<int>(seconds);
            options.stats = true;
            break;
        }
        case OptionId::Port:
        case OptionId::TcpPort: {
            bool ok = false;
            const uint port = value.toUInt(&ok);
            if (!ok || port < 1 || port > 65535) {
                error = QStringLiteral("invalid port: %1 (1..65535)").arg(value);
                return false;
            }
            if (option->id == OptionId::Port) {
                options.port = static_cast<std::uint16_t>(port);
                options.portGiven = true;
            } else {
                options.tcpPort = static_cast<std::uint16_t>(port);
                options.tcp = true;
            }
            break;
        }
        case OptionId::Tcp:
            options.tcp = true;
            break;
        case OptionId::SaveFolder:
            options.saveFolder = value;
            break;
        case OptionId::Settings:
            options.settingsFile = value;
            break;
        case OptionId::Headless:
        case OptionId::Help:
        case OptionId::Auto:
        case OptionId::Version:
            break; // not headless-only: never found above
        }
    }
    return true;
}

namespace {

const QString &receivesText()
{
    static const QString text =
        QStringLiteral("Receives syslog messages over UDP on every local IPv4 and IPv6 address,\n"
                       "and with --tcp or --tcp-port over TCP as well.\n");
    return text;
}

const QString &settingsAndStopText()
{
    static const QString text =
        QStringLiteral("The headless receiver reads the window's settings.ini (Port, Save, Save Folder,\n"
                       "Timestamp, Hostname) but never writes it; a missing settings.ini means the\n"
                       "defaults. With Save on, each raw message is also appended to syslog.txt in\n"
                       "the save folder. Relative FILE and DIR are taken from the working folder.\n"
                       "\n"
                       "SIGINT, SIGTERM or SIGHUP stops listening and exits with status 0; a reader of\n"
                       "standard output that goes away stops it the same way, with status 1. Output\n"
                       "lines that a stalled reader does not take in time are dropped and counted.\n");
    return text;
}

} // namespace

QString HeadlessUsage()
{
    QString options;
    for (const ProgramOption &option : ProgramOptions()) {
        if (!option.windowPart)
            options += OptionHelp(option);
    }
    return HeadlessSynopsis() + u'\n' + receivesText() + u'\n' + options + u'\n' + settingsAndStopText();
}

QString HeadlessProgramUsage()
{
    QString options;
    for (const ProgramOption &option : ProgramOptions()) {
        if (option.headlessOnly || option.id == OptionId::Help || option.id == OptionId::Version)
            options += OptionHelp(option);
    }
    return HeadlessProgramSynopsis() + u'\n' + receivesText()
        + QStringLiteral("\"norvale --headless\" runs this program with the same options; --headless is\n"
                         "taken here too and changes nothing.\n")
        + u'\n' + options + u'\n' + settingsAndStopText();
}

void AppendUtf8(std::string &out, const QString &text, bool jsonEscape)
{
    const char16_t *p = reinterpret_cast<const char16_t *>(text.constData());
    const qsizetype n = text.size();
    const std::size_t start = out.size();
    // Room for the worst case (an escaped control character takes six bytes), trimmed at the end.
    out.resize(start + static_cast<std::size_t>(n) * 6);
    char *o = out.data() + start;
    for (qsizetype i = 0; i < n; ++i) {
        const std::size_t run = PlainRuns::CopyAsciiUnits(p + i, static_cast<std::size_t>(n - i), o, jsonEscape);
        o += run;
        i += static_cast<qsizetype>(run);
        if (i == n)
            break;
        char32_t c = p[i];
        if (c < 0x80) {
            if (jsonEscape && (c < 0x20 || c == '"' || c == '\\')) {
                *o++ = '\\';
                switch (c) {
                case '"':
                    *o++ = '"';
                    break;
                case '\\':
                    *o++ = '\\';
                    break;
                case '\n':
                    *o++ = 'n';
                    break;
                case '\r':
                    *o++ = 'r';
                    break;
                case '\t':
                    *o++ = 't';
                    break;
                case '\b':
                    *o++ = 'b';
                    break;
                case '\f':
                    *o++ = 'f';
                    break;
                default: {
                    static const char hex[] = "0123456789abcdef";
                    *o++ = 'u';
                    *o++ = '0';
                    *o++ = '0';
                    *o++ = hex[c >> 4];
                    *o++ = hex[c & 0xF];
                }
                }
            } else {
                *o++ = static_cast<char>(c);
            }
            continue;
        }
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(p[i + 1])) {
            c = QChar::surrogateToUcs4(static_cast<char16_t>(c), p[i + 1]);
            ++i;
        } else if (QChar::isSurrogate(c)) {
            c = 0xFFFD;
        }
        if (c < 0x800) {
            *o++ = static_cast<char>(0xC0 | (c >> 6));
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *o++ = static_cast<char>(0xE0 | (c >> 12));
            *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *o++ = static_cast<char>(0xF0 | (c >> 18));
            *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
}

void AppendJsonRecord(std::string &out, const TIdSysLogMessage &message)
{
    const TIdSysLogMsgPart &msg = message.Msg();
    const DateTimeFields t = SplitDateTime(message.TimeStamp());
    out.append("{\"peer\":\"");
    AppendUtf8(out, message.Peer(), true);
    out.append("\",\"raw\":\"");
    AppendUtf8(out, message.RawMessage(), true);
    out.append("\",\"pri\":");
    appendDigits(out, message.Pri(), 1);
    out.append(",\"facility\":");
    appendDigits(out, FacilityCode(message.Facility()), 1);
    out.append(",\"severity\":");
    appendDigits(out, SeverityCode(message.Severity()), 1);
    out.append(",\"timestamp\":\"");
    appendIsoTime(out, t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
    out.append("\",\"hostname\":\"");
    AppendUtf8(out, message.Hostname(), true);
    out.append("\",\"process\":\"");
    AppendUtf8(out, msg.Process(), true);
    out.append("\",\"pid\":");
    appendDigits(out, msg.PID(), 1);
    out.append(",\"pid_available\":");
    out.append(msg.PIDAvailable() ? "true" : "false");
    out.append(",\"content\":\"");
    AppendUtf8(out, msg.Content(), true);
    out.push_back('"');
    if (const auto &received = message.Received()) {
        // The whole message, not the cut and masked text the keys above come from.
        out.append(",\"text\":");
        AppendJsonStringLossless(out, received->bytes);
        out.append(",\"received\":\"");
        AppendUtcTime(out, received->receivedMs);
        out.append(received->transport == Transport::Tcp ? "\",\"transport\":\"tcp\"" : "\",\"transport\":\"udp\"");
        if (const std::optional<Rfc5424Message> structured = ParseRfc5424(received->bytes)) {
            out.append(",\"rfc5424\":");
            AppendRfc5424Json(out, *structured);
        }
    }
    out.append("}\n");
}

void AppendDisplayRecord(std::string &out, const TIdSysLogMessage &message, bool withTimestamp, bool withHostname)
{
    AppendUtf8(
        out,
        BuildDisplayLine(message.RawMessage(), message.Hostname(), message.TimeStamp(), withTimestamp, withHostname),
        false);
    out.push_back('\n');
}

QString DescribeBindings(const SocketHandleList &bindings)
{
    QStringList families;
    QList<int> sizes;
    for (int i = 0; i < bindings.Count(); ++i) {
        families.append(bindings[i].IPVersion == Id_IPv6 ? QStringLiteral("IPv6") : QStringLiteral("IPv4"));
        if (!sizes.contains(bindings[i].ReceiveBufferSize()))
            sizes.append(bindings[i].ReceiveBufferSize());
    }
    QStringList sizeTexts;
    for (const int size : sizes)
        sizeTexts.append(QString::number(size));
    return families.join(QStringLiteral(" and ")) + QStringLiteral("; receive buffer")
        + (sizes.size() > 1 ? QStringLiteral("s ") : QStringLiteral(" ")) + sizeTexts.join(QStringLiteral(" and "))
        + QStringLiteral(" bytes");
}

bool HeadlessOutput::wantsLine(const SinkOptions &options) const
{
    Q_UNUSED(options);
    return !m_json;
}

void HeadlessOutput::put(const TIdSysLogMessage &message, const QString &line, const SinkOptions &options)
{
    Q_UNUSED(options);
    const std::lock_guard lock(m_pendingMutex);
    if (m_json) {
        AppendJsonRecord(m_pending, message);
    } else {
        AppendUtf8(m_pending, line, false);
        m_pending.push_back('\n');
    }
    ++m_pendingLines;
    m_handled.fetch_add(1, std::memory_order_relaxed);
    if (m_pending.size() >= PendingLimit)
        handOver();
}

void HeadlessOutput::flush()
{
    const std::lock_guard lock(m_pendingMutex);
    handOver();
}

void HeadlessOutput::handOver()
{
    if (m_pending.empty())
        return;
    m_writer.add(m_pending, m_pendingLines);
    m_pending.clear();
    m_pendingLines = 0;
}

int RunHeadless(const QStringList &args)
{
    HeadlessOptions options;
    QString error;
    if (!ParseHeadlessOptions(args, options, error)) {
        // A command written as `norvale --headless ...`, which hands over to this program with the
        // same arguments, gets the usage it got before; a command of the program's own, its own.
        const bool asWindowProgram = args.contains(ProgramOptionOf(OptionId::Headless).nameText());
        const QString usage = asWindowProgram ? HeadlessUsage() : HeadlessProgramUsage();
        std::fprintf(stderr, "norvale: %s\n%s", error.toLocal8Bit().constData(), usage.toLocal8Bit().constData());
        return 2;
    }

    // The display line's date and time follow the user's regional formats.
    std::setlocale(LC_TIME, "");
    std::setlocale(LC_CTYPE, "");

    HeadlessSettings settings;
    try {
        // The folder rules need the company and product; without them there is no settings file
        // to look for, and guessing one could read or save somewhere unexpected.
        TEXEVersionData version;
        ReadEXEVersionData(Folders::ExecutableFile(), version);
        HeadlessPlaces places;
        places.ExeFolder = Folders::ExecutableFolder();
        places.ConfigHome = Folders::ConfigHome();
        places.DocumentsFolder = Folders::DocumentsFolder();
        places.Company = version.CompanyName;
        places.Product = version.ProductName;
        HeadlessChoices choices;
        choices.SettingsFile = options.settingsFile;
        choices.SaveFolder = options.saveFolder;
        settings = ReadHeadlessSettings(places, choices);
    } catch (const Norvale::Exception &e) {
        std::fprintf(stderr, "norvale: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "%s\n", DescribeHeadlessSettings(settings).toLocal8Bit().constData());
    if (!options.portGiven)
        options.port = settings.Port;

    // The stop signals are read from a signalfd below; every thread inherits the mask (the
    // listeners, the sink's writer and the output thread). SIGHUP is a stop too: a closed
    // terminal or a hang-up must not lose what is still queued for the file.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A reader of standard output that goes away shows as EPIPE on the output thread, which stops
    // the receiver as a signal does; nor may a closed standard error end the process.
    ::signal(SIGPIPE, SIG_IGN);
    const Posix::Fd signalFd(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
    const Posix::Fd readerGoneFd(::eventfd(0, EFD_CLOEXEC));
    if (signalFd.get() < 0 || readerGoneFd.get() < 0) {
        std::fprintf(stderr, "norvale: %s\n", Posix::ErrorText(errno).toLocal8Bit().constData());
        return 1;
    }

    // The same road as the window's: standard output stands where the pane does, and the file is
    // written by the sink's writer thread.
    const std::size_t outputCapacity = options.json ? HeadlessOutput::JsonCapacity : LineWriter::DefaultCapacity;
    HeadlessOutput output(STDOUT_FILENO, options.json, outputCapacity, [fd = readerGoneFd.get()] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto put = ::write(fd, &one, sizeof one);
    });
    MessageSink sink(&output);
    // One line when saving starts failing and one when it works again, never one per message.
    sink.saveFailures().setOnChange([](const SaveFailures::State &state) {
        if (state.failing)
            std::fprintf(stderr, "norvale: cannot save to %s: %s\n", state.failedPath.toLocal8Bit().constData(),
                         state.error.toLocal8Bit().constData());
        else
            std::fprintf(stderr, "norvale: saving to %s again\n", state.path.toLocal8Bit().constData());
    });
    SinkOptions sinkOptions;
    sinkOptions.save = settings.Save;
    sinkOptions.saveFolder = settings.SaveFolder;
    sinkOptions.timestamp = settings.Timestamp;
    sinkOptions.hostname = settings.Hostname;
    sink.setOptions(sinkOptions);
    if (settings.Save)
        RemoveStaleConversionFiles(SyslogFilePath(settings.SaveFolder));

    // Counted where each transport hands a message to the sink; read only for the counts lines.
    std::atomic<std::uint64_t> receivedUdp = 0;
    std::atomic<std::uint64_t> receivedTcp = 0;

    TIdSyslogServer server;
    server.setDefaultPort(options.port);
    server.OnSyslog = [&sink, &receivedUdp](TIdSyslogServer &, TIdSysLogMessage &message, TIdSocketHandle &) {
        receivedUdp.fetch_add(1, std::memory_order_relaxed);
        sink.handle(message);
    };
    server.OnBatchEnd = [&output](TIdSyslogServer &, TIdSocketHandle &) { output.flush(); };

    try {
        server.setActive(true);
    } catch (const Norvale::Exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "norvale: listening on UDP port %u (%s)\n", unsigned(options.port),
                 DescribeBindings(server.Bindings()).toLocal8Bit().constData());

    // TCP takes the same road: each message is parsed like a datagram and handed to the sink.
    SyslogTcpServer tcp;
    if (options.tcp) {
        tcp.onMessage = [&sink, &receivedTcp](std::string_view bytes, const QString &peer, std::int64_t receivedMs) {
            receivedTcp.fetch_add(1, std::memory_order_relaxed);
            TIdSysLogMessage message;
            message.ReadFromBytes(bytes.data(), bytes.size(), peer);
            message.setReceived({bytes, receivedMs, Transport::Tcp});
            sink.handle(message);
        };
        tcp.onBatchEnd = [&output] { output.flush(); };
        tcp.onError = [](const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); };
        SyslogTcpServer::Settings tcpSettings;
        tcpSettings.port = options.tcpPort != 0 ? options.tcpPort : options.port;
        try {
            tcp.start(tcpSettings);
        } catch (const Norvale::Exception &e) {
            std::fprintf(stderr, "%s\n", e.what());
            const MessageSink::ListenersStopping stopping(sink);
            server.setActive(false);
            return 1;
        }
        std::string limit;
        if (tcp.connectionLimit() < tcpSettings.maxConnections)
            limit = "; at most " + std::to_string(tcp.connectionLimit())
                + " connections at once: the limit of open files is " + std::to_string(tcp.descriptorLimit());
        std::fprintf(stderr, "norvale: listening on TCP port %u (%s)%s\n", unsigned(tcpSettings.port),
                     tcp.families().toLocal8Bit().constData(), limit.c_str());
    }

    std::vector<int> udpSockets;
    for (int i = 0; i < server.Bindings().Count(); ++i)
        udpSockets.push_back(server.Bindings()[i].Handle());
    const auto counts = [&](std::optional<std::uint64_t> kernelDrops) {
        HeadlessCounts c;
        c.receivedUdp = receivedUdp.load(std::memory_order_relaxed);
        c.receivedTcp = receivedTcp.load(std::memory_order_relaxed);
        c.printed = output.writer().written();
        c.saved = sink.savedMessages();
        c.notSaved = sink.failedSaves();
        c.outputDropped = output.writer().dropped();
        c.kernelDrops = kernelDrops;
        c.tcp = options.tcp;
        c.tcpOpen = tcp.openConnections();
        c.tcpRefused = tcp.refused();
        c.tcpBadFrame = tcp.closedForBadFrame();
        c.tcpIdle = tcp.closedForIdle();
        c.udpTruncated = server.TruncatedDatagrams();
        return c;
    };
    const auto printCounts = [&](CountsMoment moment, std::optional<std::uint64_t> kernelDrops) {
        const std::string line = FormatCounts(counts(kernelDrops), moment, options.json, Clock::nowUtcMs());
        std::fwrite(line.data(), 1, line.size(), stderr);
    };

    // Waits for a stop; with --stats-interval, wakes for the counts line on the interval's beat.
    using Steady = std::chrono::steady_clock;
    const auto interval = std::chrono::seconds(options.statsInterval);
    Steady::time_point nextCounts = Steady::now() + interval;
    pollfd stops[2] = {{signalFd.get(), POLLIN, 0}, {readerGoneFd.get(), POLLIN, 0}};
    for (;;) {
        int timeout = -1;
        if (options.statsInterval > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextCounts - Steady::now()).count();
            timeout = static_cast<int>(std::max<long long>(left, 0));
        }
        const int ready = ::poll(stops, 2, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready != 0)
            break;
        printCounts(CountsMoment::Interval, UdpSocketDrops(udpSockets));
        // A late wake-up (a suspended machine) does not bring a burst of lines to catch up.
        nextCounts = std::max(nextCounts + interval, Steady::now());
    }
    const int readerGone = output.writer().readerGoneError();
    if (readerGone != 0)
        std::fprintf(stderr, "norvale: stopping: standard output has no reader any more (%s)\n",
                     Posix::ErrorText(readerGone).toLocal8Bit().constData());
    // The kernel's count goes with the sockets.
    const std::optional<std::uint64_t> kernelDrops = UdpSocketDrops(udpSockets);
    {
        const MessageSink::ListenersStopping stopping(sink);
        server.setActive(false);
        tcp.stop();
    }
    // What the listeners handed on after their last batch ended is printed too.
    output.flush();
    const std::size_t unsaved = sink.finish();
    // The saves come first; a reader that is stuck costs the exit at most this much more.
    output.writer().finish();
    if (unsaved != 0)
        std::fprintf(stderr, "norvale: %s could not be saved before exit\n", CountOfMessages(unsaved).c_str());
    if (options.stats) {
        std::fprintf(stderr, "norvale: %s\n", CountOfMessages(output.handled()).c_str());
        if (sink.failedSaves() != 0)
            std::fprintf(stderr, "norvale: %s could not be saved\n", CountOfMessages(sink.failedSaves()).c_str());
    }
    // Which of the two: a reader that took nothing, or one that took less than came.
    const std::uint64_t unread = output.writer().droppedUnread();
    if (unread != 0)
        std::fprintf(stderr, "norvale: %s dropped: standard output was not read\n", countOfOutputLines(unread).c_str());
    if (const std::uint64_t slow = output.writer().dropped() - unread; slow != 0)
        std::fprintf(stderr, "norvale: %s dropped: standard output took lines more slowly than messages came\n",
                     countOfOutputLines(slow).c_str());
    if (const std::uint64_t failed = output.writer().failed(); failed != 0)
        std::fprintf(stderr, "norvale: %s could not be written to standard output: %s\n",
                     countOfOutputLines(failed).c_str(),
                     Posix::ErrorText(output.writer().failedError()).toLocal8Bit().constData());
    if (options.stats)
        printCounts(CountsMoment::Exit, kernelDrops);
    // Losing the reader is no request to stop: a service manager may start the receiver again.
    return readerGone != 0 ? 1 : 0;
}

} // namespace Norvale
