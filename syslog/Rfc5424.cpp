/*
 * Parses the structured syslog form in one pass of a Reader cursor over the bytes, and writes a
 * parsed message as JSON. ParseRfc5424 reads the priority, the version, five header fields, the
 * structured data and the message in that order. It returns nothing at the first departure from
 * the grammar. Repeated SD-IDs are refused, and a parameter name sent more than once becomes a
 * JSON array. Both checks compare one by one up to kLinearSearchLimit entries and switch to
 * sorting beyond, so the work stays below quadratic.
 */
#include "syslog/Rfc5424.h"

#include "syslog/Utf8Text.h"

#include <algorithm>

namespace Norvale {

namespace {

constexpr std::size_t kMaxTimestamp = 32; // 2003-10-11T22:14:15.003000+00:00
constexpr std::size_t kMaxHostname = 255;
constexpr std::size_t kMaxAppName = 48;
constexpr std::size_t kMaxProcId = 128;
constexpr std::size_t kMaxMsgId = 32;
constexpr std::size_t kMaxSdName = 32;
// Up to this many elements (or parameters) a repeat is looked for by comparing with each earlier
// one; beyond, by sorting, so that a long message cannot make the work quadratic.
constexpr std::size_t kLinearSearchLimit = 16;

// Printable ASCII without the space, so a header field always stops at the space that follows it.
inline bool isPrintable(unsigned char c)
{
    return c >= 33 && c <= 126;
}

inline bool isSdNameChar(unsigned char c)
{
    return isPrintable(c) && c != '=' && c != ']' && c != '"';
}

inline bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// A forward-only cursor; each method that fails leaves the cursor where it was, so callers can
// test alternatives such as '+' then '-' at the same place.
class Reader
{
public:
    explicit Reader(std::string_view text)
        : m_text(text)
    { }

    bool atEnd() const { return m_pos == m_text.size(); }
    bool peek(char c) const { return m_pos < m_text.size() && m_text[m_pos] == c; }
    bool take(char c)
    {
        if (!peek(c))
            return false;
        ++m_pos;
        return true;
    }
    std::string_view rest() const { return m_text.substr(m_pos); }

    /// The n decimal digits at the cursor as a number, or -1.
    int number(std::size_t n)
    {
        // Written as a subtraction so that m_pos + n cannot overflow; m_pos never passes the size.
        if (m_text.size() - m_pos < n)
            return -1;
        int value = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const auto c = static_cast<unsigned char>(m_text[m_pos + i]);
            if (!isDigit(c))
                return -1;
            value = value * 10 + (c - '0');
        }
        m_pos += n;
        return value;
    }

    /// A header field of 1..maxLength printable characters ending at a space, which is taken too.
    bool headerField(std::size_t maxLength, std::optional<std::string> &field)
    {
        const std::size_t start = m_pos;
        // Scans at most one character beyond maxLength, enough to tell an overlong field from a
        // full one: with maxLength 48, a run of 49 printable characters fails.
        const std::size_t stop = std::min(m_text.size(), start + maxLength + 1);
        std::size_t i = start;
        while (i < stop && isPrintable(static_cast<unsigned char>(m_text[i])))
            ++i;
        if (i == start || i - start > maxLength || i == m_text.size() || m_text[i] != ' ')
            return false;
        const std::string_view value = m_text.substr(start, i - start);
        m_pos = i + 1;
        // The nil value "-" leaves the field empty rather than holding a dash.
        if (value == "-")
            field.reset();
        else
            field.emplace(value);
        return true;
    }

    /// An SD-NAME: 1..32 characters, printable but for '=', ']' and '"'.
    bool sdName(std::string_view &name)
    {
        const std::size_t start = m_pos;
        const std::size_t stop = std::min(m_text.size(), start + kMaxSdName + 1);
        std::size_t i = start;
        while (i < stop && isSdNameChar(static_cast<unsigned char>(m_text[i])))
            ++i;
        // No terminator is checked here; the caller decides what may follow, '=' after a
        // PARAM-NAME, a space or ']' after an SD-ID.
        if (i == start || i - start > kMaxSdName)
            return false;
        name = m_text.substr(start, i - start);
        m_pos = i;
        return true;
    }

    /// The PARAM-VALUE after the opening quote, up to and with the closing one; \" \\ and \] stand
    /// for the character after the backslash, any other backslash is kept as it is.
    bool paramValue(std::string &value)
    {
        const std::size_t start = m_pos;
        std::size_t i = start;
        bool escaped = false;
        while (i < m_text.size() && m_text[i] != '"') {
            // Skipping the character after a backslash keeps \" from ending the value; a backslash
            // that is the last byte of the text ends the scan and fails below.
            if (m_text[i] == '\\' && i + 1 < m_text.size()) {
                escaped = true;
                ++i; // the next character cannot end the value
            }
            ++i;
        }
        if (i == m_text.size())
            return false;
        const std::string_view raw = m_text.substr(start, i - start);
        m_pos = i + 1;
        // With no backslash the raw bytes are the value, and the copying loop is skipped.
        if (!escaped) {
            value.assign(raw);
            return true;
        }
        value.clear();
        value.reserve(raw.size());
        for (std::size_t k = 0; k < raw.size(); ++k) {
            const char c = raw[k];
            // For example, a\"b\n becomes a"b\n: the quote loses its backslash, and the n, which
            // has no escape, keeps it.
            if (c == '\\' && k + 1 < raw.size()) {
                const char next = raw[k + 1];
                if (next == '"' || next == '\\' || next == ']') {
                    value.push_back(next);
                    ++k;
                    continue;
                }
            }
            value.push_back(c);
        }
        return true;
    }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

bool isLeapYear(int year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int daysInMonth(int year, int month)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

/// FULL-DATE "T" FULL-TIME, with the ranges of each field; "T" and "Z" in upper case only.
bool isTimestamp(std::string_view text)
{
    Reader r(text);
    const int year = r.number(4);
    if (year < 0 || !r.take('-'))
        return false;
    const int month = r.number(2);
    if (month < 1 || month > 12 || !r.take('-'))
        return false;
    const int day = r.number(2);
    if (day < 1 || day > daysInMonth(year, month) || !r.take('T'))
        return false;
    const int hour = r.number(2);
    if (hour < 0 || hour > 23 || !r.take(':'))
        return false;
    const int minute = r.number(2);
    if (minute < 0 || minute > 59 || !r.take(':'))
        return false;
    const int second = r.number(2);
    if (second < 0 || second > 59)
        return false;
    if (r.take('.')) {
        std::size_t digits = 0;
        // number(1) stops at the first non-digit without consuming it; a seventh digit lifts
        // digits to 7 and fails, so .123 passes and .1234567 does not.
        while (digits <= 6 && r.number(1) >= 0)
            ++digits;
        if (digits < 1 || digits > 6)
            return false;
    }
    // Z must end the text; otherwise a numeric offset such as +02:00 follows.
    if (r.take('Z'))
        return r.atEnd();
    if (!r.take('+') && !r.take('-'))
        return false;
    const int offsetHour = r.number(2);
    if (offsetHour < 0 || offsetHour > 23 || !r.take(':'))
        return false;
    const int offsetMinute = r.number(2);
    return offsetMinute >= 0 && offsetMinute <= 59 && r.atEnd();
}

/// "<" PRIVAL ">": 0..191 in one to three digits, with no leading zero.
bool readPri(Reader &r, int &pri)
{
    if (!r.take('<'))
        return false;
    std::size_t digits = 0;
    int value = 0;
    int digit;
    // Up to four digits are read so that a fourth one is seen and refused. The leading-zero test
    // runs when a second digit follows a 0: <0> passes, <01> and <007> fail.
    while (digits < 4 && (digit = r.number(1)) >= 0) {
        if (digits == 1 && value == 0)
            return false; // leading zero
        value = value * 10 + digit;
        ++digits;
    }
    if (digits < 1 || digits > 3 || value > 191 || !r.take('>'))
        return false;
    pri = value;
    return true;
}

bool hasRepeatedId(const std::vector<Rfc5424Element> &elements)
{
    std::vector<std::string_view> ids;
    ids.reserve(elements.size());
    for (const Rfc5424Element &e : elements)
        ids.emplace_back(e.id);
    // The views point into the element ids, which stay unchanged while they are compared.
    std::sort(ids.begin(), ids.end());
    return std::adjacent_find(ids.begin(), ids.end()) != ids.end();
}

bool readStructuredData(Reader &r, std::vector<Rfc5424Element> &elements)
{
    // The nil value stands for no elements at all.
    if (r.take('-'))
        return true;
    if (!r.peek('['))
        return false;
    while (r.take('[')) {
        std::string_view id;
        if (!r.sdName(id))
            return false;
        // Below kLinearSearchLimit elements, each new SD-ID is compared at once with the earlier
        // ones. The 17th and later are left to the sort at the end, which then checks every
        // element.
        if (elements.size() < kLinearSearchLimit) {
            for (const Rfc5424Element &e : elements) {
                if (e.id == id)
                    return false;
            }
        }
        Rfc5424Element &element = elements.emplace_back();
        element.id.assign(id);
        while (r.take(' ')) {
            std::string_view name;
            if (!r.sdName(name) || !r.take('=') || !r.take('"'))
                return false;
            Rfc5424Param &param = element.params.emplace_back();
            param.name.assign(name);
            if (!r.paramValue(param.value))
                return false;
        }
        if (!r.take(']'))
            return false;
    }
    return elements.size() <= kLinearSearchLimit || !hasRepeatedId(elements);
}

/// Writes the parameter at index as a member of a JSON object: its value, or, when its name comes
/// more than once, an array of every value of that name. Writes nothing when a parameter before it
/// has the same name (the array was written there). sorted, when not empty, holds the indexes
/// ordered by name, then index; when empty, the others are compared one by one.
void appendParam(std::string &out, const std::vector<Rfc5424Param> &params, std::size_t index,
                 const std::vector<std::size_t> &sorted, bool &firstMember)
{
    const std::string &name = params[index].name;
    // The values to write: params[at(first)] .. params[at(last - 1)], skipping other names.
    std::size_t first = index;
    std::size_t last = index + 1;
    if (sorted.empty()) {
        for (std::size_t i = 0; i < index; ++i) {
            if (params[i].name == name)
                return;
        }
        for (std::size_t i = index + 1; i < params.size(); ++i) {
            if (params[i].name == name)
                last = i + 1;
        }
    } else {
        const auto byName = [&params](std::size_t a, std::size_t b) {
            return params[a].name < params[b].name || (params[a].name == params[b].name && a < b);
        };
        // lower_bound lands on index itself, since byName orders equal names by index. A
        // same-named entry just before it means an earlier parameter already wrote the array.
        first =
            static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), index, byName) - sorted.begin());
        if (first > 0 && params[sorted[first - 1]].name == name)
            return;
        // In sorted order equal names are adjacent, so first..last is exactly that name's run, and
        // the name test in the loop below never skips on this path.
        last = first + 1;
        while (last < sorted.size() && params[sorted[last]].name == name)
            ++last;
    }
    if (!firstMember)
        out.push_back(',');
    firstMember = false;
    AppendJsonStringLossless(out, name);
    out.push_back(':');
    if (last == first + 1) {
        AppendJsonStringLossless(out, params[index].value);
        return;
    }
    out.push_back('[');
    bool firstValue = true;
    for (std::size_t i = first; i < last; ++i) {
        const std::size_t at = sorted.empty() ? i : sorted[i];
        if (params[at].name != name)
            continue;
        if (!firstValue)
            out.push_back(',');
        firstValue = false;
        AppendJsonStringLossless(out, params[at].value);
    }
    out.push_back(']');
}

void appendOptional(std::string &out, const char *key, const std::optional<std::string> &value)
{
    // key carries the opening brace or comma before the name, so the caller's JSON punctuation
    // passes through here.
    out.append(key);
    if (value)
        AppendJsonStringLossless(out, *value);
    else
        out.append("null");
}

} // namespace

std::optional<Rfc5424Message> ParseRfc5424(std::string_view bytes)
{
    Reader r(bytes);
    Rfc5424Message m;
    // Only version 1 is accepted, and it must be followed by exactly one space.
    if (!readPri(r, m.pri) || !r.take('1') || !r.take(' '))
        return std::nullopt;
    // The timestamp's grammar is checked only when it is not nil.
    if (!r.headerField(kMaxTimestamp, m.timestamp) || (m.timestamp && !isTimestamp(*m.timestamp)))
        return std::nullopt;
    if (!r.headerField(kMaxHostname, m.hostname) || !r.headerField(kMaxAppName, m.appName)
        || !r.headerField(kMaxProcId, m.procId) || !r.headerField(kMaxMsgId, m.msgId))
        return std::nullopt;
    if (!readStructuredData(r, m.structuredData))
        return std::nullopt;
    // Ending right after the structured data leaves msg empty; a space with nothing after it gives
    // an empty string instead, so the two stay distinct.
    if (r.atEnd())
        return m;
    if (!r.take(' '))
        return std::nullopt;
    std::string_view msg = r.rest();
    if (msg.substr(0, 3) == "\xEF\xBB\xBF")
        msg.remove_prefix(3);
    m.msg.emplace(msg);
    return m;
}

void AppendRfc5424Json(std::string &out, const Rfc5424Message &message)
{
    appendOptional(out, "{\"timestamp\":", message.timestamp);
    appendOptional(out, ",\"hostname\":", message.hostname);
    appendOptional(out, ",\"app_name\":", message.appName);
    appendOptional(out, ",\"procid\":", message.procId);
    appendOptional(out, ",\"msgid\":", message.msgId);
    out.append(",\"structured_data\":{");
    // Reused across elements. It is filled only for elements with more than kLinearSearchLimit
    // parameters, so appendParam can find a name's run by binary search instead of scanning per
    // parameter.
    std::vector<std::size_t> sorted;
    for (std::size_t e = 0; e < message.structuredData.size(); ++e) {
        const Rfc5424Element &element = message.structuredData[e];
        if (e > 0)
            out.push_back(',');
        AppendJsonStringLossless(out, element.id);
        out.append(":{");
        const std::vector<Rfc5424Param> &params = element.params;
        sorted.clear();
        if (params.size() > kLinearSearchLimit) {
            for (std::size_t i = 0; i < params.size(); ++i)
                sorted.push_back(i);
            std::sort(sorted.begin(), sorted.end(), [&params](std::size_t a, std::size_t b) {
                return params[a].name < params[b].name || (params[a].name == params[b].name && a < b);
            });
        }
        bool firstMember = true;
        for (std::size_t i = 0; i < params.size(); ++i)
            appendParam(out, params, i, sorted, firstMember);
        out.push_back('}');
    }
    out.push_back('}');
    appendOptional(out, ",\"msg\":", message.msg);
    out.push_back('}');
}

} // namespace Norvale
