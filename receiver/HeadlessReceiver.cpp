#include "receiver/HeadlessReceiver.h"

#include "core/PlainRuns.h"
#include "core/Posix.h"
#include "platform/Folders.h"
#include "platform/VersionInfo.h"
#include "receiver/DisplayLine.h"
#include "receiver/HeadlessCounts.h"
#include "receiver/HeadlessSettings.h"
#include "receiver/HostFiles.h"
#include "receiver/LogFileAppender.h"
#include "receiver/MessageSink.h"
#include "receiver/ProgramOptions.h"
#include "receiver/ProgramRunner.h"
#include "receiver/Rules.h"
#include "syslog/AllowedSenders.h"
#include "syslog/Rfc5424.h"
#include "syslog/SyslogCodes.h"
#include "syslog/SyslogServer.h"
#include "syslog/SyslogTcpServer.h"
#include "syslog/TlsServerContext.h"
#include "syslog/UdpDrops.h"
#include "syslog/Utf8Text.h"

#include <QDir>
#include <QFileInfo>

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
    const bool negative = value < 0;
    unsigned long long v =
        negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    int digits = 1;
    for (unsigned long long rest = v / 10; rest != 0; rest /= 10)
        ++digits;
    if (negative)
        *o++ = '-';
    for (int i = digits; i < width; ++i)
        *o++ = '0';
    char *const end = o + digits;
    char *p = end;
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return end;
}

/// Two digits of a value 0..99: the fields of a time.
char *putTwo(char *o, int value)
{
    o[0] = static_cast<char>('0' + value / 10);
    o[1] = static_cast<char>('0' + value % 10);
    return o + 2;
}

/// YYYY-MM-DDTHH:MM:SS.mmm at o (room for 48); returns the end. Written twice for every JSON record.
char *putIsoTime(char *o, long long year, int month, int day, int hour, int minute, int second, long long millisecond)
{
    o = putDigits(o, year, 4);
    const auto field = [&](char separator, int value) {
        *o++ = separator;
        // Out of range only for a value no calendar gives; written whole all the same.
        o = value >= 0 && value <= 99 ? putTwo(o, value) : putDigits(o, value, 2);
    };
    field('-', month);
    field('-', day);
    field('T', hour);
    field(':', minute);
    field(':', second);
    *o++ = '.';
    return putDigits(o, millisecond, 3);
}

/// putIsoTime for one place that writes times, with the text up to the seconds kept from the
/// last call: a stream's messages mostly share their second.
template <int Place>
char *putIsoTimeCached(char *o, long long year, int month, int day, int hour, int minute, int second,
                       long long millisecond)
{
    thread_local struct
    {
        long long year = std::numeric_limits<long long>::min();
        int month = 0, day = 0, hour = 0, minute = 0, second = 0;
        char text[48];
        std::size_t length = 0;
    } last;
    if (year != last.year || month != last.month || day != last.day || hour != last.hour || minute != last.minute
        || second != last.second) {
        // The text of millisecond 0, less ".000".
        last.length =
            static_cast<std::size_t>(putIsoTime(last.text, year, month, day, hour, minute, second, 0) - last.text) - 4;
        last.year = year;
        last.month = month;
        last.day = day;
        last.hour = hour;
        last.minute = minute;
        last.second = second;
    }
    std::memcpy(o, last.text, last.length);
    o += last.length;
    *o++ = '.';
    return putDigits(o, millisecond, 3);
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
    char text[48];
    char *end =
        putIsoTimeCached<0>(text, t.tm_year + 1900LL, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, rest);
    *end++ = 'Z';
    out.append(text, static_cast<std::size_t>(end - text));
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
        case OptionId::TcpPort:
        case OptionId::TlsPort: {
            bool ok = false;
            const uint port = value.toUInt(&ok);
            if (!ok || port < 1 || port > 65535) {
                error = QStringLiteral("invalid port: %1 (1..65535)").arg(value);
                return false;
            }
            if (option->id == OptionId::Port) {
                options.port = static_cast<std::uint16_t>(port);
                options.portGiven = true;
            } else if (option->id == OptionId::TlsPort) {
                options.tlsPort = static_cast<std::uint16_t>(port);
            } else {
                options.tcpPort = static_cast<std::uint16_t>(port);
                options.tcp = true;
            }
            break;
        }
        case OptionId::Tcp:
            options.tcp = true;
            break;
        case OptionId::TlsCert:
            options.tlsCert = value;
            break;
        case OptionId::TlsKey:
            options.tlsKey = value;
            break;
        case OptionId::TlsCa:
            options.tlsCa = value;
            break;
        case OptionId::TlsVerifyPeer:
            options.tlsVerifyPeer = true;
            break;
        case OptionId::Allow:
            try {
                AllowedSenders::parse({value});
            } catch (const AllowListError &e) {
                error = e.message();
                return false;
            }
            options.allow.append(value);
            break;
        case OptionId::SaveFolder:
            options.saveFolder = value;
            break;
        case OptionId::Settings:
            options.settingsFile = value;
            break;
        case OptionId::Rules:
            options.rulesFile = value;
            break;
        case OptionId::PerHostFiles:
            options.perHostFiles = true;
            break;
        case OptionId::Headless:
        case OptionId::Help:
        case OptionId::Auto:
        case OptionId::Version:
            break; // not headless-only: never found above
        }
    }
    // TLS options are a whole or a mistake: a lone one would be ignored without a word.
    const auto named = [](OptionId id) { return ProgramOptionOf(id).nameText(); };
    if (options.tlsPort == 0) {
        for (const auto &[given, id] : {std::pair{!options.tlsCert.isEmpty(), OptionId::TlsCert},
                                        std::pair{!options.tlsKey.isEmpty(), OptionId::TlsKey},
                                        std::pair{!options.tlsCa.isEmpty(), OptionId::TlsCa},
                                        std::pair{options.tlsVerifyPeer, OptionId::TlsVerifyPeer}}) {
            if (given) {
                error = QStringLiteral("%1 needs %2").arg(named(id), named(OptionId::TlsPort));
                return false;
            }
        }
    } else if (options.tlsCert.isEmpty() || options.tlsKey.isEmpty()) {
        error = QStringLiteral("%1 needs %2 and %3")
                    .arg(named(OptionId::TlsPort), named(OptionId::TlsCert), named(OptionId::TlsKey));
        return false;
    }
    if (options.tlsVerifyPeer && options.tlsCa.isEmpty()) {
        error = QStringLiteral("%1 needs %2").arg(named(OptionId::TlsVerifyPeer), named(OptionId::TlsCa));
        return false;
    }
    return true;
}

namespace {

const QString &receivesText()
{
    static const QString text =
        QStringLiteral("Receives syslog messages over UDP on every local IPv4 and IPv6 address,\n"
                       "with --tcp or --tcp-port over TCP as well, and with --tls-port over TLS.\n");
    return text;
}

const QString &settingsAndStopText()
{
    static const QString text =
        QStringLiteral("The headless receiver reads the window's settings.ini (Port, Save, Save Folder,\n"
                       "Timestamp, Hostname, Allowed Senders) but never writes it; a missing\n"
                       "settings.ini means the defaults. With Save on, each raw message is also\n"
                       "appended to syslog.txt in the save folder. Relative FILE and DIR are taken\n"
                       "from the working folder.\n"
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

namespace {

enum class Utf8Mode { Plain, Json, Shown };

/// text as UTF-8: Json escapes quotes, backslashes and controls for a JSON string; Shown writes the
/// controls other than a tab as the pane shows them ("#" and three octal digits).
/// The most bytes putUtf8 writes for one UTF-16 unit: an escaped control takes six.
template <Utf8Mode mode>
constexpr std::size_t WidestUnit = mode == Utf8Mode::Json ? 6 : 4;

/// text as UTF-8 at o, which has room for WidestUnit<mode> bytes per unit; returns the end. Json
/// escapes quotes, backslashes and controls for a JSON string; Shown writes the controls other
/// than a tab as the pane shows them ("#" and three octal digits).
template <Utf8Mode mode>
char *putUtf8(char *o, QStringView text)
{
    const char16_t *p = reinterpret_cast<const char16_t *>(text.data());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const std::size_t run = mode == Utf8Mode::Shown
            ? PlainRuns::CopyShownAsciiUnits(p + i, static_cast<std::size_t>(n - i), o)
            : PlainRuns::CopyAsciiUnits(p + i, static_cast<std::size_t>(n - i), o, mode == Utf8Mode::Json);
        o += run;
        i += static_cast<qsizetype>(run);
        if (i == n)
            break;
        char32_t c = p[i];
        if (c < 0x80) {
            if (mode == Utf8Mode::Json && (c < 0x20 || c == '"' || c == '\\')) {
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
            } else if (mode == Utf8Mode::Shown && c < 0x20 && c != '\t') {
                *o++ = '#';
                *o++ = static_cast<char>('0' + (c >> 6));
                *o++ = static_cast<char>('0' + ((c >> 3) & 7));
                *o++ = static_cast<char>('0' + (c & 7));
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
    return o;
}

template <Utf8Mode mode>
void appendUtf8(std::string &out, QStringView text)
{
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(text.size()) * WidestUnit<mode>);
    char *const end = putUtf8<mode>(out.data() + start, text);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

/// Copies a string literal's characters (without its terminating zero) to o; returns the end.
template <std::size_t N>
char *putText(char *o, const char (&text)[N])
{
    std::memcpy(o, text, N - 1);
    return o + N - 1;
}

} // namespace

void AppendUtf8(std::string &out, const QString &text, bool jsonEscape)
{
    if (jsonEscape)
        appendUtf8<Utf8Mode::Json>(out, text);
    else
        appendUtf8<Utf8Mode::Plain>(out, text);
}

void AppendJsonRecord(std::string &out, const TIdSysLogMessage &message)
{
    const TIdSysLogMsgPart &msg = message.Msg();
    const DateTimeFields t = SplitDateTime(message.TimeStamp());
    const QStringView texts[] = {message.Peer(), message.RawMessage(), message.Hostname(), msg.Process(),
                                 msg.ContentView()};
    // The keys up to "content" are written at a cursor into room for the most they can take, so
    // that a record costs one size check instead of one per piece.
    std::size_t room = 256;
    for (const QStringView text : texts)
        room += static_cast<std::size_t>(text.size()) * WidestUnit<Utf8Mode::Json>;
    const std::size_t start = out.size();
    out.resize(start + room);
    char *o = out.data() + start;
    o = putText(o, "{\"peer\":\"");
    o = putUtf8<Utf8Mode::Json>(o, texts[0]);
    o = putText(o, "\",\"raw\":\"");
    // The content is the raw text's tail when the record parsed it: its escaped text is then the
    // tail of the raw one's, unless a surrogate pair straddles where it starts.
    const QStringView raw = texts[1];
    const QStringView content = texts[4];
    const qsizetype contentAt = content.data() - raw.data();
    const bool contentInRaw = !content.isEmpty() && contentAt >= 0 && contentAt <= raw.size()
        && contentAt + content.size() == raw.size()
        && (contentAt == 0 || !raw[contentAt - 1].isHighSurrogate() || !raw[contentAt].isLowSurrogate());
    const auto rawOffset = static_cast<std::size_t>(o - out.data());
    const char *contentFrom = nullptr;
    if (contentInRaw) {
        o = putUtf8<Utf8Mode::Json>(o, raw.first(contentAt));
        contentFrom = o;
    }
    o = putUtf8<Utf8Mode::Json>(o, contentInRaw ? raw.sliced(contentAt) : raw);
    const std::size_t contentLength = contentInRaw ? static_cast<std::size_t>(o - contentFrom) : 0;
    const std::size_t rawLength = static_cast<std::size_t>(o - out.data()) - rawOffset;
    // As an offset: the copy below is from the same buffer.
    const std::size_t contentOffset = contentInRaw ? static_cast<std::size_t>(contentFrom - out.data()) : 0;
    o = putText(o, "\",\"pri\":");
    o = putDigits(o, message.Pri(), 1);
    o = putText(o, ",\"facility\":");
    o = putDigits(o, FacilityCode(message.Facility()), 1);
    o = putText(o, ",\"severity\":");
    o = putDigits(o, SeverityCode(message.Severity()), 1);
    o = putText(o, ",\"timestamp\":\"");
    o = putIsoTimeCached<1>(o, t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
    o = putText(o, "\",\"hostname\":\"");
    o = putUtf8<Utf8Mode::Json>(o, texts[2]);
    o = putText(o, "\",\"process\":\"");
    o = putUtf8<Utf8Mode::Json>(o, texts[3]);
    o = putText(o, "\",\"pid\":");
    o = putDigits(o, msg.PID(), 1);
    if (msg.PIDAvailable())
        o = putText(o, ",\"pid_available\":true,\"content\":\"");
    else
        o = putText(o, ",\"pid_available\":false,\"content\":\"");
    if (contentInRaw) {
        std::memcpy(o, out.data() + contentOffset, contentLength);
        o += contentLength;
    } else {
        o = putUtf8<Utf8Mode::Json>(o, content);
    }
    *o++ = '"';
    out.resize(static_cast<std::size_t>(o - out.data()));
    if (const auto &received = message.Received()) {
        // The whole message, not the cut and masked text the keys above come from.
        out.append(",\"text\":");
        // Bytes that are their own JSON text (printable ASCII, nothing to escape) are exactly what
        // the raw text became above: the comparison is the cheap way to know.
        const std::string_view bytes = received->bytes;
        if (bytes.size() == rawLength && static_cast<std::size_t>(raw.size()) == rawLength
            && std::memcmp(out.data() + rawOffset, bytes.data(), rawLength) == 0) {
            out.push_back('"');
            out.append(bytes);
            out.push_back('"');
        } else {
            AppendJsonStringLossless(out, bytes);
        }
        out.append(",\"received\":\"");
        AppendUtcTime(out, received->receivedMs);
        switch (received->transport) {
        case Transport::Udp:
            out.append("\",\"transport\":\"udp\"");
            break;
        case Transport::Tcp:
            out.append("\",\"transport\":\"tcp\"");
            break;
        case Transport::Tls:
            out.append("\",\"transport\":\"tls\"");
            break;
        }
        if (const std::optional<Rfc5424Message> structured = ParseRfc5424(received->bytes)) {
            out.append(",\"rfc5424\":");
            AppendRfc5424Json(out, *structured);
        }
    }
    out.append("}\n");
}

void AppendDisplayRecord(std::string &out, const TIdSysLogMessage &message, bool withTimestamp, bool withHostname)
{
    // The pane's line (see BuildDisplayLine), written as UTF-8 at once rather than built as text
    // first: every message of the headless receiver comes here.
    if (withTimestamp) {
        struct Cache
        {
            long long second = std::numeric_limits<long long>::min();
            std::string locale; // the text depends on LC_TIME, which may change while we run
            std::string text;
        };
        thread_local Cache cache;
        const TDateTime ts = message.TimeStamp();
        const long long second = SecondKey(ts);
        const bool cacheable = second != std::numeric_limits<long long>::min();
        const char *locale = std::setlocale(LC_TIME, nullptr);
        if (!cacheable || second != cache.second || locale == nullptr || cache.locale != locale) {
            cache.text.clear();
            appendUtf8<Utf8Mode::Plain>(cache.text, FormatLocalDateTime(ts));
            cache.text.push_back(' ');
            cache.second = second;
            cache.locale = locale != nullptr ? locale : "";
        }
        out.append(cache.text);
    }
    if (withHostname) {
        appendUtf8<Utf8Mode::Shown>(out, message.Hostname());
        out.push_back(' ');
    }
    appendUtf8<Utf8Mode::Shown>(out, message.RawMessage());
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
    return false; // written as UTF-8 straight from the message
}

void HeadlessOutput::put(const TIdSysLogMessage &message, const QString &line, const SinkOptions &options)
{
    Q_UNUSED(line);
    const std::lock_guard lock(m_pendingMutex);
    format(m_pending, message, options);
    ++m_pendingLines;
    m_handled.fetch_add(1, std::memory_order_relaxed);
    if (m_pending.size() >= PendingLimit)
        handOver();
}

void HeadlessOutput::format(std::string &into, const TIdSysLogMessage &message, const SinkOptions &options)
{
    if (m_json)
        AppendJsonRecord(into, message);
    else
        AppendDisplayRecord(into, message, options.timestamp, options.hostname);
}

void HeadlessOutput::putFormatted(std::string &bytes, std::size_t count)
{
    const std::lock_guard lock(m_pendingMutex);
    m_handled.fetch_add(count, std::memory_order_relaxed);
    if (m_pending.empty()) {
        // A whole batch: straight to the output thread, its buffer and all where it can.
        m_writer.take(bytes, count);
        return;
    }
    m_pending.append(bytes);
    m_pendingLines += count;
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

MessageSink::Batch &ThreadBatch(MessageSink &sink)
{
    // Each listener thread has its own; a new sink (a new run) gets a new one. It ends with its
    // thread, which the listener joins before the sink finishes.
    thread_local std::unique_ptr<MessageSink::Batch> batch;
    if (!batch || &batch->sink() != &sink)
        batch = std::make_unique<MessageSink::Batch>(sink);
    return *batch;
}

namespace {

/// What the rules ask of the headless receiver.
struct HeadlessRules
{
    std::shared_ptr<const RuleSet> set; // null: no rules
    QString hostFilesFolder; // empty: no file per host
    bool programs = false; // some rule runs a program
};

/// Reads the rules (--rules, else rules.ini beside the settings file) and finds the folder of the
/// files per host when they are wanted; says what it found on standard error. False, having said
/// why, when the receiver cannot start.
bool ReadHeadlessRules(const HeadlessOptions &options, const HeadlessPlaces &places, const HeadlessSettings &settings,
                       HeadlessRules &rules)
{
    const bool given = !options.rulesFile.isEmpty();
    const QString file = given ? QDir::cleanPath(QFileInfo(options.rulesFile).absoluteFilePath())
                               : RulesFilePath(QFileInfo(settings.SettingsFile).absolutePath() + QLatin1Char('/'));
    // As with --settings: a file named on purpose that is missing is a mistake, not a wish for none.
    if (given && !QFileInfo(file).isFile()) {
        std::fprintf(stderr, "norvale: the rules file \"%s\" %s\n", file.toLocal8Bit().constData(),
                     QFileInfo::exists(file) ? "is not a file" : "does not exist");
        return false;
    }
    QList<Rule> read;
    QStringList problems;
    try {
        read = ReadRules(file, &problems);
    } catch (const Norvale::Exception &e) {
        std::fprintf(stderr, "norvale: %s\n", e.what());
        return false;
    }
    for (const QString &problem : problems)
        std::fprintf(stderr, "norvale: warning: %s: %s\n", file.toLocal8Bit().constData(),
                     problem.toLocal8Bit().constData());
    if (!read.isEmpty()) {
        rules.set = std::make_shared<const RuleSet>(read);
        std::size_t on = 0;
        bool notifies = false;
        for (const Rule &rule : read) {
            on += rule.enabled ? 1 : 0;
            notifies = notifies || (rule.enabled && rule.notify);
            rules.programs = rules.programs || (rule.enabled && !rule.program.isEmpty());
        }
        std::fprintf(stderr, "norvale: %lld rules from \"%s\", %zu of them on\n", static_cast<long long>(read.size()),
                     file.toLocal8Bit().constData(), on);
        if (notifies)
            std::fprintf(stderr, "norvale: without a window, rules that notify only count their matches\n");
    }
    if (options.perHostFiles || (rules.set && rules.set->anyHostFile())) {
        try {
            rules.hostFilesFolder = HostFilesFolder(places, settings);
        } catch (const Norvale::Exception &e) {
            std::fprintf(stderr, "norvale: %s\n", e.what());
            return false;
        }
        std::fprintf(stderr, "norvale: saving %s to \"%s\"\n",
                     options.perHostFiles ? "every message to its host's file"
                                          : "the rules' messages to files per host",
                     (rules.hostFilesFolder + QStringLiteral("/syslog-HOST.txt")).toLocal8Bit().constData());
    }
    return true;
}

} // namespace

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
    HeadlessPlaces places;
    try {
        // The folder rules need the company and product; without them there is no settings file
        // to look for, and guessing one could read or save somewhere unexpected.
        TEXEVersionData version;
        ReadEXEVersionData(Folders::ExecutableFile(), version);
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
    HeadlessRules rules;
    if (!ReadHeadlessRules(options, places, settings, rules))
        return 1;
    if (!options.portGiven)
        options.port = settings.Port;
    AllowedSenders allowed;
    try {
        allowed = AllowedSenders::parse(options.allow.isEmpty() ? QStringList{settings.AllowedSenders} : options.allow);
    } catch (const AllowListError &e) {
        // Only the settings' list can be wrong here: the options were checked as they were read.
        std::fprintf(stderr, "norvale: %s (in \"%s\")\n", e.what(), settings.SettingsFile.toLocal8Bit().constData());
        return 1;
    }
    if (!allowed.allowsEveryone())
        std::fprintf(stderr, "norvale: taking messages only from %s\n", allowed.describe().toLocal8Bit().constData());
    // The certificate and key are read once, here: a restart takes new ones.
    std::shared_ptr<const TlsServerContext> tlsContext;
    if (options.tlsPort != 0) {
        const QString warning = TlsServerContext::KeyFileWarning(options.tlsKey);
        if (!warning.isEmpty())
            std::fprintf(stderr, "norvale: warning: %s\n", warning.toLocal8Bit().constData());
        try {
            tlsContext = std::make_shared<const TlsServerContext>(
                TlsFiles{options.tlsCert, options.tlsKey, options.tlsCa, options.tlsVerifyPeer});
        } catch (const TlsSetupError &e) {
            std::fprintf(stderr, "norvale: %s\n", e.what());
            return 1;
        }
    }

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
    if (!settings.Save)
        sinkOptions.saveFolder = rules.hostFilesFolder;
    sinkOptions.rules = rules.set;
    sinkOptions.perHostFiles = options.perHostFiles;
    sink.setOptions(sinkOptions);
    if (!rules.hostFilesFolder.isEmpty())
        sink.hostFiles().saveFailures().setOnChange([](const SaveFailures::State &state) {
            if (state.failing)
                std::fprintf(stderr, "norvale: cannot save to %s: %s\n", state.failedPath.toLocal8Bit().constData(),
                             state.error.toLocal8Bit().constData());
            else
                std::fprintf(stderr, "norvale: saving to %s again\n", state.path.toLocal8Bit().constData());
        });
    if (settings.Save)
        RemoveStaleConversionFiles(SyslogFilePath(settings.SaveFolder));

    // Counted where each transport hands a message to the sink; read only for the counts lines.
    std::atomic<std::uint64_t> receivedUdp = 0;
    std::atomic<std::uint64_t> receivedTcp = 0;
    std::atomic<std::uint64_t> receivedTls = 0;

    TIdSyslogServer server;
    server.setDefaultPort(options.port);
    server.setAllowedSenders(allowed);
    server.OnSyslog = [&sink, &receivedUdp](TIdSyslogServer &, TIdSysLogMessage &message, TIdSocketHandle &) {
        receivedUdp.fetch_add(1, std::memory_order_relaxed);
        ThreadBatch(sink).add(message);
    };
    server.OnBatchEnd = [&sink, &output](TIdSyslogServer &, TIdSocketHandle &) {
        ThreadBatch(sink).end();
        output.flush();
    };

    try {
        server.setActive(true);
    } catch (const Norvale::Exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "norvale: listening on UDP port %u (%s)\n", unsigned(options.port),
                 DescribeBindings(server.Bindings()).toLocal8Bit().constData());

    // TCP and TLS take the same road: each message is parsed like a datagram and handed to the sink.
    SyslogTcpServer tcp;
    if (options.tcp || tlsContext) {
        tcp.onMessage = [&sink, &receivedTcp, &receivedTls](std::string_view bytes, const QString &peer,
                                                            std::uint16_t peerPort, std::int64_t receivedMs,
                                                            Transport transport) {
            (transport == Transport::Tls ? receivedTls : receivedTcp).fetch_add(1, std::memory_order_relaxed);
            // One record for the thread, read into again for each message: no allocation.
            thread_local TIdSysLogMessage message;
            message.ReadFromBytes(bytes.data(), bytes.size(), peer);
            message.setReceived({bytes, receivedMs, transport, peerPort});
            ThreadBatch(sink).add(message);
        };
        tcp.onBatchEnd = [&sink, &output] {
            ThreadBatch(sink).end();
            output.flush();
        };
        tcp.onError = [](const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); };
        SyslogTcpServer::Settings tcpSettings;
        tcpSettings.plain = options.tcp;
        tcpSettings.port = options.tcpPort != 0 ? options.tcpPort : options.port;
        tcpSettings.allowed = allowed;
        tcpSettings.tls = tlsContext;
        tcpSettings.tlsPort = options.tlsPort;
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
        if (options.tcp)
            std::fprintf(stderr, "norvale: listening on TCP port %u (%s)%s\n", unsigned(tcpSettings.port),
                         tcp.families().toLocal8Bit().constData(), limit.c_str());
        if (tlsContext) {
            const std::string clients = options.tlsVerifyPeer
                ? "only clients with a certificate from " + options.tlsCa.toStdString()
                : std::string("clients without checking their certificates");
            std::fprintf(stderr, "norvale: listening on TLS port %u (%s), taking %s%s\n", unsigned(options.tlsPort),
                         tcp.families().toLocal8Bit().constData(), clients.c_str(), options.tcp ? "" : limit.c_str());
        }
    }

    std::vector<int> udpSockets;
    for (int i = 0; i < server.Bindings().Count(); ++i)
        udpSockets.push_back(server.Bindings()[i].Handle());
    const auto counts = [&](std::optional<std::uint64_t> kernelDrops) {
        HeadlessCounts c;
        c.receivedUdp = receivedUdp.load(std::memory_order_relaxed);
        c.receivedTcp = receivedTcp.load(std::memory_order_relaxed);
        c.receivedTls = receivedTls.load(std::memory_order_relaxed);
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
        c.tls = tlsContext != nullptr;
        const SyslogTcpServer::TlsCounts tls = tcp.tls();
        c.tlsOpen = tls.open;
        c.tlsRefused = tls.refused;
        c.tlsBadFrame = tls.badFrames;
        c.tlsIdle = tls.idle;
        c.tlsHandshakeFailed = tls.handshakesFailed;
        c.allowList = !allowed.allowsEveryone();
        c.notAllowed = server.NotAllowed() + tcp.notAllowed();
        c.rules = rules.set || options.perHostFiles;
        if (rules.set) {
            for (qsizetype i = 0; i < rules.set->size(); ++i)
                c.ruleMatches.emplace_back(rules.set->rules()[i].name.toStdString(), rules.set->count(i));
        }
        if (!rules.hostFilesFolder.isEmpty()) {
            c.hostFilesSaved = sink.hostFiles().savedMessages();
            c.hostFilesNotSaved = sink.hostFiles().failedSaves();
        }
        if (rules.programs) {
            const ProgramRunner::Counts runs = sink.programs().counts();
            c.programsRun = runs.started;
            c.programsFailed = runs.failed;
            c.programsSkipped = runs.skipped;
        }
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
    if (const std::size_t hostUnsaved = sink.hostFilesUnsavedAtFinish(); hostUnsaved != 0)
        std::fprintf(stderr, "norvale: %s could not be saved to the files per host before exit\n",
                     CountOfMessages(hostUnsaved).c_str());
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
