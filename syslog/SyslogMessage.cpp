#include "syslog/SyslogMessage.h"

#include "core/PlainRuns.h"

#include <QDate>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>

namespace {

constexpr TIdSyslogPRI DefaultPri = 13;
constexpr char16_t ReplacementChar = 0xFFFD;

bool isAsciiDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

bool isAsciiAlnum(char16_t c)
{
    return isAsciiDigit(c) || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

/// Spaces and control characters, as stripped around numbers.
bool isBlank(char16_t c)
{
    return c <= 0x20;
}

QStringView stripped(QStringView s)
{
    qsizetype b = 0;
    qsizetype e = s.size();
    while (b < e && isBlank(s[b].unicode()))
        ++b;
    while (e > b && isBlank(s[e - 1].unicode()))
        --e;
    return s.sliced(b, e - b);
}

/// A signed 32-bit decimal integer with an optional sign, after stripping blanks around it.
bool toInt(QStringView s, std::int32_t &out)
{
    s = stripped(s);
    qsizetype i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) {
        negative = s[i] == u'-';
        ++i;
    }
    if (i == s.size())
        return false;
    std::int64_t value = 0;
    for (; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        if (!isAsciiDigit(c))
            return false;
        value = value * 10 + (c - u'0');
        if (value > std::int64_t(INT_MAX) + 1)
            return false;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX || value < INT_MIN)
        return false;
    out = std::int32_t(value);
    return true;
}

/// A number field of a timestamp: anything that is not an integer reads as 0.
int fieldValue(QStringView s)
{
    // Nearly always two digits; anything else takes the general rule.
    if (s.size() == 2 && isAsciiDigit(s[0].unicode()) && isAsciiDigit(s[1].unicode()))
        return (s[0].unicode() - u'0') * 10 + (s[1].unicode() - u'0');
    std::int32_t v = 0;
    return toInt(s, v) ? v : 0;
}

QString priNumberError(QStringView number)
{
    return QStringLiteral("Invalid syslog message: incorrect PRI number \"%1\"").arg(number);
}

QString priSectionError()
{
    return QStringLiteral("Invalid syslog message: incorrect PRI section");
}

/// Copies text into s, in the buffer s already has when that is its own and large enough: a record
/// read into again then allocates nothing.
void assignReusing(QString &s, QStringView text)
{
    s.resize(text.size());
    if (!text.isEmpty())
        std::memcpy(s.data(), text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
}

/// Looked up once: the name cannot change in a way a record would need to see.
const QString &localHostName()
{
    static const QString name = [] {
        char buf[256] = {};
        if (gethostname(buf, sizeof buf - 1) != 0)
            return QString();
        return QString::fromLocal8Bit(buf, qsizetype(strnlen(buf, sizeof buf)));
    }();
    return name;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TIdSysLogMsgPart

qsizetype TIdSysLogMsgPart::TagLength(QStringView text)
{
    const qsizetype limit = std::min<qsizetype>(text.size(), 32);
    qsizetype n = 0;
    while (n < limit && isAsciiAlnum(text[n].unicode()))
        ++n;
    return n;
}

TIdSysLogMsgPart::TIdSysLogMsgPart(const TIdSysLogMsgPart &other)
    : FPIDAvailable(other.FPIDAvailable)
    , FProcess(other.FProcess)
    , FPID(other.FPID)
    , FContent(other.Content())
{
    // The copy owns its content: the text the original was split from may not outlive it.
    FContentView = FContent;
}

TIdSysLogMsgPart &TIdSysLogMsgPart::operator=(const TIdSysLogMsgPart &other)
{
    if (this != &other) {
        FPIDAvailable = other.FPIDAvailable;
        FProcess = other.FProcess;
        FPID = other.FPID;
        FText.clear();
        FContent = other.Content();
        FContentView = FContent;
        FContentMade = true;
    }
    return *this;
}

void TIdSysLogMsgPart::setText(const QString &text)
{
    FText = text;
    split(FText);
}

void TIdSysLogMsgPart::split(QStringView v)
{
    const qsizetype size = v.size();
    const qsizetype tag = TagLength(v);
    assignReusing(FProcess, v.first(tag));
    FPID = -1;
    FPIDAvailable = false;

    qsizetype pos = tag;
    if (pos < size && v[pos] == u'[') {
        ++pos;
        const qsizetype close = v.indexOf(u']', pos);
        // An unterminated "[" takes the rest of the text as its PID.
        const qsizetype end = close < 0 ? size : close;
        std::int32_t pid = -1;
        if (!toInt(v.sliced(pos, end - pos), pid))
            pid = -1;
        FPID = pid;
        FPIDAvailable = pid != -1;
        pos = close < 0 ? size : close + 1;
    }

    if (pos < size) {
        if (v[pos] == u':') {
            ++pos;
            if (pos < size && v[pos] == u' ')
                ++pos;
        } else if (v[pos] == u' ') {
            ++pos;
        }
    }
    FContentView = v.sliced(pos);
    FContentMade = false;
}

const QString &TIdSysLogMsgPart::Content() const
{
    if (!FContentMade) {
        assignReusing(FContent, FContentView);
        FContentMade = true;
    }
    return FContent;
}

void TIdSysLogMsgPart::setContent(const QString &value)
{
    FContent = value;
    FContentView = FContent;
    FContentMade = true;
}

void TIdSysLogMsgPart::setProcess(const QString &value)
{
    FProcess = value.left(TagLength(value));
}

void TIdSysLogMsgPart::setPID(std::int32_t value)
{
    FPID = value;
    FPIDAvailable = value != -1;
}

// ---------------------------------------------------------------------------------------------
// TIdSysLogMessage

TIdSysLogMessage::TIdSysLogMessage()
{
    setPri(DefaultPri);
    setHostname(localHostName());
}

TIdSysLogMessage::~TIdSysLogMessage() = default;

void TIdSysLogMessage::ReadFromBytes(const QByteArray &ASrc, const QString &APeer)
{
    ReadFromBytes(ASrc.constData(), std::size_t(ASrc.size()), APeer);
}

void TIdSysLogMessage::ReadFromBytes(const char *data, std::size_t length, const QString &APeer)
{
    FPeer = APeer;
    const qsizetype n = qsizetype(std::min(length, MaxRawLength));
    // The parts still viewing the old text are set anew by the parse below.
    FRawMessage.resize(n);
    Norvale::PlainRuns::WidenAscii(reinterpret_cast<const unsigned char *>(data), static_cast<std::size_t>(n),
                                   reinterpret_cast<char16_t *>(FRawMessage.data()), ReplacementChar);
    ParseRawMessage();
}

void TIdSysLogMessage::setRawMessage(const QString &value)
{
    FRawMessage = value;
    ParseRawMessage();
}

void TIdSysLogMessage::setPri(TIdSyslogPRI value)
{
    if (value == FPri)
        return;
    if (value >= 192)
        throw EInvalidSyslogMessage(priNumberError(QString::number(value)));
    FPri = value;
    FFacility = FacilityFromCode(value / 8);
    FSeverity = SeverityFromCode(value % 8);
}

void TIdSysLogMessage::setFacility(TIdSyslogFacility value)
{
    if (value == FFacility)
        return;
    // A value outside the enumeration would give no valid Pri; refuse it before anything changes.
    const unsigned pri = unsigned(FacilityCode(value)) * 8 + SeverityCode(FSeverity);
    if (pri >= 192)
        throw EInvalidSyslogMessage(priNumberError(QString::number(pri)));
    FFacility = value;
    UpdatePri();
}

void TIdSysLogMessage::setSeverity(TIdSyslogSeverity value)
{
    if (value == FSeverity)
        return;
    const unsigned pri = unsigned(FacilityCode(FFacility)) * 8 + SeverityCode(value);
    if (SeverityCode(value) > slDebug)
        throw EInvalidSyslogMessage(priNumberError(QString::number(pri)));
    FSeverity = value;
    UpdatePri();
}

void TIdSysLogMessage::UpdatePri()
{
    setPri(TIdSyslogPRI(FacilityCode(FFacility) * 8 + SeverityCode(FSeverity)));
}

void TIdSysLogMessage::setHostname(const QString &value)
{
    if (value == Hostname())
        return;
    if (value.contains(u' '))
        throw EInvalidSyslogMessage(
            QStringLiteral("Invalid host name. A SYSLOG host name cannot contain any space (\"%1\")+").arg(value));
    FHostname = value;
    FHostnameIsPeer = false;
}

void TIdSysLogMessage::setPeer(const QString &value)
{
    // A host name taken from the sender stays the one it was when the message was parsed.
    if (FHostnameIsPeer) {
        FHostname = FPeer;
        FHostnameIsPeer = false;
    }
    FPeer = value;
}

void TIdSysLogMessage::ReplaceNonAscii(QString &text)
{
    const QChar *begin = text.constData();
    const qsizetype size = text.size();
    qsizetype i = 0;
    while (i < size && begin[i].unicode() <= 127)
        ++i;
    if (i == size)
        return; // nothing to replace: leave a shared text shared
    QChar *d = text.data();
    for (; i < size; ++i) {
        if (d[i].unicode() > 127)
            d[i] = QChar(u'?');
    }
}

int TIdSysLogMessage::MonthFromName(QStringView name)
{
    if (name.size() != 3)
        return 0;
    // The three letters, upper-cased, as one number: every message's time stamp comes here.
    const auto code = [](char a, char b, char c) {
        return (std::uint32_t(std::uint8_t(a)) << 16) | (std::uint32_t(std::uint8_t(b)) << 8) | std::uint8_t(c);
    };
    char key[3];
    for (int i = 0; i < 3; ++i) {
        const char16_t c = name[i].unicode();
        if (c > 127)
            return 0;
        key[i] = (c >= u'a' && c <= u'z') ? char(c - (u'a' - u'A')) : char(c);
    }
    struct Name
    {
        std::uint32_t code;
        int month;
    };
    // Sorted by code, for a binary search.
    static constexpr Name names[] = {
        {code('A', 'P', 'R'), 4},  {code('A', 'U', 'G'), 8},  {code('A', 'V', 'G'), 9},  {code('A', 'V', 'R'), 4},
        {code('D', 'E', 'C'), 12}, {code('D', 'E', 'Z'), 12}, {code('E', 'N', 'O'), 1},  {code('F', 'E', 'B'), 2},
        {code('J', 'A', 'N'), 1},  {code('J', 'U', 'I'), 7},  {code('J', 'U', 'L'), 7},  {code('J', 'U', 'N'), 6},
        {code('M', 'A', 'I'), 5},  {code('M', 'A', 'J'), 5},  {code('M', 'A', 'R'), 3},  {code('M', 'A', 'Y'), 5},
        {code('M', 'E', 'I'), 5},  {code('M', 'R', 'T'), 3},  {code('M', 'R', 'Z'), 3},  {code('M', 'Z', 'O'), 3},
        {code('N', 'O', 'V'), 11}, {code('O', 'C', 'T'), 10}, {code('O', 'K', 'T'), 10}, {code('S', 'E', 'P'), 9},
    };
    static_assert(std::is_sorted(std::begin(names), std::end(names),
                                 [](const Name &a, const Name &b) { return a.code < b.code; }));
    const std::uint32_t wanted = code(key[0], key[1], key[2]);
    const Name *found = std::lower_bound(std::begin(names), std::end(names), wanted,
                                         [](const Name &entry, std::uint32_t value) { return entry.code < value; });
    return found != std::end(names) && found->code == wanted ? found->month : 0;
}

bool TIdSysLogMessage::ScanPriPart(QStringView text, int &p, TIdSyslogPRI &value, QString *error)
{
    const qsizetype s = qsizetype(p) - 1;
    const qsizetype size = text.size();
    if (s < 0 || s >= size || text[s] != u'<') {
        if (error)
            *error = priSectionError();
        return false;
    }
    int number = 0;
    qsizetype digits = 0;
    qsizetype close = -1;
    for (qsizetype k = 1; k <= 5; ++k) {
        const qsizetype i = s + k;
        if (i >= size) {
            if (error)
                *error = priSectionError();
            return false;
        }
        const char16_t c = text[i].unicode();
        if (c == u'>') {
            close = i;
            break;
        }
        if (!isAsciiDigit(c)) {
            if (error)
                *error = priNumberError(text.sliced(s + 1, digits));
            return false;
        }
        number = number * 10 + (c - u'0');
        ++digits;
    }
    if (close < 0) {
        if (error)
            *error = priSectionError();
        return false;
    }
    if (digits == 0 || number > 191) {
        if (error)
            *error = priNumberError(text.sliced(s + 1, digits));
        return false;
    }
    value = TIdSyslogPRI(number);
    p = int(close + 2); // 1-based position after ">"
    return true;
}

bool TIdSysLogMessage::TimestampFromText(QStringView text, TDateTime &result, QString *error) const
{
    auto fail = [&](QString why) {
        if (error)
            *error = std::move(why);
        return false;
    };
    auto timestampError = [&] {
        QString copy = text.toString();
        ReplaceNonAscii(copy);
        return QStringLiteral("Invalid syslog message: incorrect timestamp \"%1\"").arg(copy);
    };

    if (text.size() != 16)
        return fail(error ? timestampError() : QString());
    // Characters above 127 count as "?": they match no month, digit, blank or space.
    const int month = MonthFromName(text.first(3));
    const int day = fieldValue(text.sliced(4, 2));
    const int hour = fieldValue(text.sliced(7, 2));
    const int minute = fieldValue(text.sliced(10, 2));
    const int second = fieldValue(text.sliced(13, 2));
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59
        || second < 0 || second > 59 || text[15] != u' ')
        return fail(error ? timestampError() : QString());

    // The text carries no year: the receiving computer's clock supplies it.
    const int year = Norvale::Clock::currentYear();
    // Messages come many to a day: the calendar is worked out once per day and thread.
    thread_local struct
    {
        int year = 0, month = 0, day = 0;
        QDate date;
    } last;
    if (year != last.year || month != last.month || day != last.day) {
        if (!QDate::isValid(year, month, day))
            return fail(error ? QStringLiteral("Invalid date: %1-%2-%3").arg(year).arg(month).arg(day) : QString());
        last = {year, month, day, QDate(year, month, day)};
    }
    result = TDateTime::fromDateAndTime(last.date, hour, minute, second);
    return true;
}

void TIdSysLogMessage::ParseRawMessage()
{
    int p = 1;
    ParsePriPart(p);
    ParseHeaderPart(p);
    ParseMsgPart(p);
}

void TIdSysLogMessage::ParsePriPart(int &p)
{
    TIdSyslogPRI value = 0;
    int next = p;
    if (ScanPriPart(FRawMessage, next, value)) {
        setPri(value);
        p = next;
    } else {
        setPri(DefaultPri);
    }
}

void TIdSysLogMessage::ParseHeaderPart(int &p)
{
    const QStringView raw(FRawMessage);
    const qsizetype size = raw.size();
    const qsizetype start = std::min<qsizetype>(qsizetype(p) - 1, size);

    TDateTime stamp;
    bool valid = false;
    try {
        valid = TimestampFromText(raw.sliced(start, std::min<qsizetype>(16, size - start)), stamp);
    } catch (const Norvale::Exception &) {
        valid = false; // an overriding parser may still report failure by throwing
    }
    if (!valid) {
        FTimeStamp = Norvale::Clock::nowDateTime();
        FHostnameIsPeer = true;
        return;
    }

    FTimeStamp = stamp;
    p += 16;
    const qsizetype from = qsizetype(p) - 1;
    // A host name is short: a plain scan beats the library's search set-up.
    const qsizetype hostStart = std::min(from, size);
    qsizetype space = hostStart;
    bool colon = false;
    for (; space < size && raw[space] != u' '; ++space)
        colon = colon || raw[space] == u':';
    const QStringView candidate = raw.sliced(hostStart, space - hostStart);
    if (colon) {
        // No hostname: the tag follows the timestamp directly (or an address with a port). The
        // sender's address passes the same ASCII filter; an address is nearly always ASCII already.
        if (std::all_of(FPeer.cbegin(), FPeer.cend(), [](QChar c) { return c.unicode() <= 127; })) {
            FHostnameIsPeer = true;
        } else {
            FHostname = FPeer;
            FHostnameIsPeer = false;
            ReplaceNonAscii(FHostname);
        }
    } else {
        assignReusing(FHostname, candidate);
        FHostnameIsPeer = false;
        ReplaceNonAscii(FHostname);
        p = int(space + 2); // 1-based position after the space
    }
}

void TIdSysLogMessage::ParseMsgPart(int &p)
{
    const qsizetype from = qsizetype(p) - 1;
    const QStringView raw(FRawMessage);
    FMsg.FText.clear();
    if (from <= 0)
        FMsg.split(raw);
    else if (from >= raw.size())
        FMsg.split(QStringView());
    else
        FMsg.split(raw.sliced(from));
}
