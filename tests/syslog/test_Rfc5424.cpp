/*
 * Tests ParseRfc5424, which turns one RFC 5424 syslog message into an Rfc5424Message or gives no
 * value, and AppendRfc5424Json, which writes such a record as a compact JSON object. Tables drive
 * most of it: valid messages with their PRI and exact JSON, and invalid ones that each break one
 * rule of the grammar and must parse to nothing. Each JSON text is also run through JsonChecker,
 * defined here, so output has to match exactly and also be well-formed JSON in valid UTF-8. Head,
 * withField and their JSON twins vary one field at a time while the others stay fixed.
 */
#include "syslog/Rfc5424.h"

#include "syslog/Utf8Text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using namespace std::string_literals;
using namespace std::string_view_literals;
using Norvale::AppendRfc5424Json;
using Norvale::ParseRfc5424;
using Norvale::Rfc5424Element;
using Norvale::Rfc5424Message;
using Norvale::Rfc5424Param;

namespace {

// Spliced into literals by concatenation. Only the first copy, right at the start of MSG, is
// dropped; a copy later in the text, or a second copy, stays in msg.
#define BOM "\xEF\xBB\xBF"
// What the JSON writer puts for ill-formed bytes: in these tests a lone \xC3 gives one and the
// three bytes \xED\xA0\x80 give three.
#define RC "\xEF\xBF\xBD" // U+FFFD

/// A strict reader of one JSON value: the grammar of RFC 8259, strings in valid UTF-8 with no raw
/// control characters, and no key twice in one object.
class JsonChecker
{
public:
    // The whole text must be valid UTF-8 and exactly one value with nothing after it, so {"a":1}x
    // fails on m_pos. No whitespace is skipped between tokens, so only compact JSON passes.
    static bool valid(std::string_view text)
    {
        if (!Norvale::IsValidUtf8(text))
            return false;
        JsonChecker c(text);
        return c.value(0) && c.m_pos == text.size();
    }

private:
    explicit JsonChecker(std::string_view text)
        : m_text(text)
    { }

    // Consumes c only if it is next; on a mismatch or at the end the position stays, so callers
    // can try alternatives such as 'e' then 'E'.
    bool take(char c)
    {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    // substr stops at the end of the text, so a short remainder such as nul just compares unequal.
    bool word(std::string_view w)
    {
        if (m_text.substr(m_pos, w.size()) != w)
            return false;
        m_pos += w.size();
        return true;
    }
    // Nesting deeper than 64 fails instead of recursing further. The first character picks the
    // kind of value; anything unlisted is tried as a number, which fails unless it starts with '-'
    // or a digit.
    bool value(int depth)
    {
        if (depth > 64 || m_pos >= m_text.size())
            return false;
        switch (m_text[m_pos]) {
        case '{':
            return object(depth);
        case '[':
            return array(depth);
        case '"':
            return string(nullptr);
        case 't':
            return word("true");
        case 'f':
            return word("false");
        case 'n':
            return word("null");
        default:
            return number();
        }
    }
    // value has already seen '{', so take only skips it. Each key goes into keys, and insert's
    // second being false means the key came before in this object, which makes the whole text
    // invalid.
    bool object(int depth)
    {
        take('{');
        std::set<std::string> keys;
        if (take('}'))
            return true;
        do {
            std::string key;
            if (!string(&key) || !keys.insert(key).second || !take(':') || !value(depth + 1))
                return false;
        } while (take(','));
        return take('}');
    }
    // Works like object, without keys: a comma must be followed by another value, so a trailing
    // comma fails.
    bool array(int depth)
    {
        take('[');
        if (take(']'))
            return true;
        do {
            if (!value(depth + 1))
                return false;
        } while (take(','));
        return take(']');
    }
    // Bytes below 0x20 must be escaped; bytes from 0x80 up pass because valid has already checked
    // the UTF-8. A backslash takes one of the eight listed characters, or u with four hex digits.
    // Running out of text before the closing quote fails.
    bool string(std::string *out)
    {
        if (!take('"'))
            return false;
        while (m_pos < m_text.size()) {
            const auto c = static_cast<unsigned char>(m_text[m_pos++]);
            if (c == '"')
                return true;
            if (c < 0x20)
                return false;
            if (c == '\\') {
                if (m_pos >= m_text.size())
                    return false;
                const char e = m_text[m_pos++];
                if (e == 'u') {
                    if (m_text.size() - m_pos < 4)
                        return false;
                    for (int i = 0; i < 4; ++i) {
                        if (!std::isxdigit(static_cast<unsigned char>(m_text[m_pos++])))
                            return false;
                    }
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return false;
                }
                if (out)
                    out->append(m_text.substr(m_pos - 2, 2));
                continue;
            }
            if (out)
                out->push_back(static_cast<char>(c));
        }
        return false;
    }
    // An optional minus, then either a lone 0 or a run of digits, so for 01 only the 0 is taken
    // and valid fails on the 1 left over. A '.' or an exponent must be followed by at least one
    // digit.
    bool number()
    {
        take('-');
        if (take('0')) {
        } else if (!digits()) {
            return false;
        }
        if (take('.') && !digits())
            return false;
        if (take('e') || take('E')) {
            if (!take('+'))
                take('-');
            if (!digits())
                return false;
        }
        return true;
    }
    // True when at least one digit was consumed.
    bool digits()
    {
        const std::size_t start = m_pos;
        while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9')
            ++m_pos;
        return m_pos > start;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

TEST(JsonChecker, TellsValidFromInvalid)
{
    struct Row
    {
        std::string_view text;
        bool valid;
    };
    const Row rows[] = {
        {R"({})", true},
        {R"({"a":null,"b":[1,-2.5e3,"x",true,false],"c":{"d":"\u00e9\n"}})", true},
        {"\"caf\xC3\xA9\"", true},
        {R"({"a":1,"a":2})", false}, // a key twice
        {R"({"a":1,})", false}, // trailing comma
        {R"({"a":1})"
         "x",
         false}, // text after the value
        {R"({"a" 1})", false}, // no colon
        {"\"a\nb\"", false}, // raw control character
        {"\"\xC3\"", false}, // ill-formed UTF-8
        {R"("\x41")", false}, // no such escape
        {R"("\u12")", false}, // short \u escape
        {R"(["a")", false}, // unclosed array
        {R"("abc)", false}, // unclosed string
        {R"(01)", false}, // leading zero
        {R"(nul)", false},
        {"", false},
    };
    for (const Row &row : rows)
        EXPECT_EQ(JsonChecker::valid(row.text), row.valid) << row.text;
}

// AppendRfc5424Json appends to what is already there, so starting from an empty string gives the
// JSON of m alone.
std::string json(const Rfc5424Message &m)
{
    std::string out;
    AppendRfc5424Json(out, m);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The examples of the RFC, field by field.

TEST(Rfc5424, ReadsTheExampleWithoutStructuredData)
{
    const auto m = ParseRfc5424("<34>1 2003-10-11T22:14:15.003Z mymachine.example.com su - ID47 - " BOM
                                "'su root' failed for lonvick on /dev/pts/8"sv);
    // A nil PROCID gives nullopt and nil structured data an empty list; the BOM before the text is
    // dropped from msg.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->pri, 34);
    EXPECT_EQ(m->timestamp, "2003-10-11T22:14:15.003Z");
    EXPECT_EQ(m->hostname, "mymachine.example.com");
    EXPECT_EQ(m->appName, "su");
    EXPECT_EQ(m->procId, std::nullopt);
    EXPECT_EQ(m->msgId, "ID47");
    EXPECT_TRUE(m->structuredData.empty());
    EXPECT_EQ(m->msg, "'su root' failed for lonvick on /dev/pts/8");
}

TEST(Rfc5424, ReadsTheExampleWithAnOffsetAndNoBom)
{
    const auto m = ParseRfc5424(
        "<165>1 2003-08-24T05:14:15.000003-07:00 192.0.2.1 myproc 8710 - - %% It's time to make the do-nuts."sv);
    // The timestamp is kept as written, offset and six fraction digits included, and with no BOM
    // the text from %% on is msg unchanged.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->pri, 165);
    EXPECT_EQ(m->timestamp, "2003-08-24T05:14:15.000003-07:00");
    EXPECT_EQ(m->hostname, "192.0.2.1");
    EXPECT_EQ(m->appName, "myproc");
    EXPECT_EQ(m->procId, "8710");
    EXPECT_EQ(m->msgId, std::nullopt);
    EXPECT_TRUE(m->structuredData.empty());
    EXPECT_EQ(m->msg, "%% It's time to make the do-nuts.");
}

TEST(Rfc5424, ReadsTheExampleWithStructuredDataAndAMessage)
{
    const auto m = ParseRfc5424("<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 "
                                "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"1011\"] " BOM
                                "An application event log entry..."sv);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->appName, "evntslog");
    const std::vector<Rfc5424Element> sd = {
        {"exampleSDID@32473", {{"iut", "3"}, {"eventSource", "Application"}, {"eventID", "1011"}}}};
    EXPECT_EQ(m->structuredData, sd);
    EXPECT_EQ(m->msg, "An application event log entry...");
}

TEST(Rfc5424, ReadsTheExampleWithTwoElementsAndNoMessage)
{
    const auto m = ParseRfc5424("<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 "
                                "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"1011\"]"
                                "[examplePriority@32473 class=\"high\"]"sv);
    ASSERT_TRUE(m);
    const std::vector<Rfc5424Element> sd = {
        {"exampleSDID@32473", {{"iut", "3"}, {"eventSource", "Application"}, {"eventID", "1011"}}},
        {"examplePriority@32473", {{"class", "high"}}}};
    EXPECT_EQ(m->structuredData, sd);
    EXPECT_EQ(m->msg, std::nullopt);
    // With nothing after the last ']' msg is null, not empty. PRI does not appear in the JSON; the
    // header keys come in a fixed order, and structured data becomes one object per SD-ID with its
    // parameters as members, in the order written.
    EXPECT_EQ(json(*m),
              R"({"timestamp":"2003-10-11T22:14:15.003Z","hostname":"mymachine.example.com",)"
              R"("app_name":"evntslog","procid":null,"msgid":"ID47","structured_data":)"
              R"({"exampleSDID@32473":{"iut":"3","eventSource":"Application","eventID":"1011"},)"
              R"("examplePriority@32473":{"class":"high"}},"msg":null})");
}

TEST(Rfc5424, ASpaceBetweenElementsStartsTheMessage)
{
    // The RFC calls this invalid structured data; by the grammar the second element is the MSG.
    const auto m = ParseRfc5424("<165>1 2003-10-11T22:14:15.003Z h app - ID47 "
                                "[exampleSDID@32473 iut=\"3\"] [examplePriority@32473 class=\"high\"]"sv);
    ASSERT_TRUE(m);
    // Only the first element is structured data; from the space on, the rest is taken as text.
    ASSERT_EQ(m->structuredData.size(), 1u);
    EXPECT_EQ(m->msg, "[examplePriority@32473 class=\"high\"]");
}

// ---------------------------------------------------------------------------------------------
// Messages that keep to the grammar, as JSON.

struct ValidRow
{
    const char *name;
    std::string message;
    int pri;
    std::string json;
};

// Googletest calls this to print a parameter, so a failing row shows its name instead of its long
// message.
void PrintTo(const ValidRow &row, std::ostream *os)
{
    *os << row.name;
}

// Everything up to the structured data, ending in its separating space; rows append the SD and any
// message.
const std::string Head = "<13>1 2024-01-02T03:04:05Z host app 42 id ";
const std::string HeadJson =
    R"({"timestamp":"2024-01-02T03:04:05Z","hostname":"host","app_name":"app","procid":"42","msgid":"id",)";

// msg is inserted as JSON text, so a message is passed already quoted, and the default gives null.
std::string sdJson(std::string_view sd, std::string_view msg = "null")
{
    return HeadJson + R"("structured_data":)" + std::string(sd) + R"(,"msg":)" + std::string(msg) + "}";
}

// Index 0 to 4 picks the timestamp, hostname, app-name, procid or msgid; the message ends in nil
// structured data and has no MSG.
std::string withField(std::size_t index, const std::string &value)
{
    std::string fields[] = {"2024-01-02T03:04:05Z", "host", "app", "42", "id"};
    fields[index] = value;
    return "<13>1 " + fields[0] + " " + fields[1] + " " + fields[2] + " " + fields[3] + " " + fields[4] + " -";
}

// The value is put between quotes unescaped, so callers pass text that needs no escaping or is
// escaped already, as FieldsOfEveryPrintable does with its backslash.
std::string withFieldJson(std::size_t index, const std::string &value)
{
    std::string fields[] = {"2024-01-02T03:04:05Z", "host", "app", "42", "id"};
    fields[index] = value;
    return R"({"timestamp":")" + fields[0] + R"(","hostname":")" + fields[1] + R"(","app_name":")" + fields[2]
        + R"(","procid":")" + fields[3] + R"(","msgid":")" + fields[4] + R"(","structured_data":{},"msg":null})";
}

std::string timestampJson(const std::string &stamp)
{
    return withFieldJson(0, stamp);
}

std::vector<ValidRow> validRows()
{
    // 255 bytes is the longest hostname accepted, and Hostname256 among the invalid rows is
    // refused; the same limits hold for 48/49, 128/129 and 32/33 in the other fields.
    const std::string x255(255, 'h');
    std::vector<ValidRow> rows = {
        {"AllNil", "<0>1 - - - - - -", 0,
         R"({"timestamp":null,"hostname":null,"app_name":null,"procid":null,"msgid":null,)"
         R"("structured_data":{},"msg":null})"},
        {"EmptyMessage", "<191>1 - - - - - - ", 191,
         R"({"timestamp":null,"hostname":null,"app_name":null,"procid":null,"msgid":null,)"
         R"("structured_data":{},"msg":""})"},
        {"PriOneDigit", "<7>1 - - - - - - x", 7,
         R"({"timestamp":null,"hostname":null,"app_name":null,"procid":null,"msgid":null,)"
         R"("structured_data":{},"msg":"x"})"},
        {"DashesAreNilOnlyAlone", "<13>1 - -- -a a- -- -", 13,
         R"({"timestamp":null,"hostname":"--","app_name":"-a","procid":"a-","msgid":"--",)"
         R"("structured_data":{},"msg":null})"},

        // The message.
        {"OnlyBomIsEmpty", Head + "- " BOM, 13, sdJson("{}", R"("")")},
        {"BomLaterIsKept", Head + "- a" BOM, 13, sdJson("{}", "\"a" BOM "\"")},
        {"OnlyTheFirstBomGoes", Head + "- " BOM BOM "x", 13, sdJson("{}", "\"" BOM "x\"")},
        {"SpacesKept", Head + "-   two  spaces ", 13, sdJson("{}", R"("  two  spaces ")")},
        {"ControlsEscaped", Head + "- a\tb\r\n\0c\x1F"s, 13, sdJson("{}", R"("a\tb\r\n\u0000c\u001f")")},
        {"IllFormedBytesReplaced", Head + "- caf\xC3\xA9 \xC3 \xED\xA0\x80", 13,
         sdJson("{}", "\"caf\xC3\xA9 " RC " " RC RC RC "\"")},
        {"QuotesInMessage", Head + "- say \"\\hi\"", 13, sdJson("{}", R"("say \"\\hi\"")")},

        // Structured data.
        {"ElementWithoutParams", Head + "[a]", 13, sdJson(R"({"a":{}})")},
        {"EmptyValue", Head + "[a b=\"\"]", 13, sdJson(R"({"a":{"b":""}})")},
        {"EscapesUndone", Head + R"([a v="q\"b\\s\]e"])", 13, sdJson(R"({"a":{"v":"q\"b\\s]e"}})")},
        {"OtherBackslashKept", Head + R"([a v="\n\a\ \["])", 13, sdJson(R"({"a":{"v":"\\n\\a\\ \\["}})")},
        {"EscapedBackslashBeforeQuote", Head + R"([a v="x\\" w="y"])", 13, sdJson(R"({"a":{"v":"x\\","w":"y"}})")},
        {"UnescapedBracketInValue", Head + "[a v=\"x]y\"]", 13, sdJson(R"({"a":{"v":"x]y"}})")},
        {"SpacesAndControlsInValue", Head + "[a v=\" \t\n \"]", 13, sdJson(R"({"a":{"v":" \t\n "}})")},
        {"IllFormedValueReplaced", Head + "[a v=\"\xFF\xC3\xA9\"]", 13, sdJson("{\"a\":{\"v\":\"" RC "\xC3\xA9\"}}")},
        {"RepeatedParam", Head + "[a p=\"1\" q=\"2\" p=\"3\" p=\"4\"]", 13,
         sdJson(R"({"a":{"p":["1","3","4"],"q":"2"}})")},
        {"RepeatedParamInSecondElement", Head + "[a p=\"1\"][b p=\"2\" p=\"3\"]", 13,
         sdJson(R"({"a":{"p":"1"},"b":{"p":["2","3"]}})")},
        {"SameParamNameInTwoElements", Head + "[a p=\"1\"][b p=\"2\"]", 13, sdJson(R"({"a":{"p":"1"},"b":{"p":"2"}})")},
        {"ElementsAndMessage", Head + "[a][b] m", 13, sdJson(R"({"a":{},"b":{}})", R"("m")")},
        {"NamesOfOddCharacters", Head + "[a@1.2[x\\ 'p'=\"v\"]", 13, sdJson(R"({"a@1.2[x\\":{"'p'":"v"}})")},

        // Fields at their longest.
        {"Hostname255", withField(1, x255), 13, withFieldJson(1, x255)},
        {"AppName48", withField(2, std::string(48, 'a')), 13, withFieldJson(2, std::string(48, 'a'))},
        {"ProcId128", withField(3, std::string(128, 'p')), 13, withFieldJson(3, std::string(128, 'p'))},
        {"MsgId32", withField(4, std::string(32, 'm')), 13, withFieldJson(4, std::string(32, 'm'))},
        {"FieldsOfEveryPrintable", withField(1, "!#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~"), 13,
         withFieldJson(1, R"(!#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~)")},
        {"SdId32", Head + "[" + std::string(32, 'i') + " " + std::string(32, 'n') + "=\"v\"]", 13,
         sdJson("{\"" + std::string(32, 'i') + "\":{\"" + std::string(32, 'n') + "\":\"v\"}}")},

        // Timestamps at the ends of their ranges.
        {"LeapDay", withField(0, "2024-02-29T00:00:00Z"), 13, timestampJson("2024-02-29T00:00:00Z")},
        {"LeapDayOf2000", withField(0, "2000-02-29T23:59:59Z"), 13, timestampJson("2000-02-29T23:59:59Z")},
        {"LastDays", withField(0, "1999-12-31T23:59:59.999999+23:59"), 13,
         timestampJson("1999-12-31T23:59:59.999999+23:59")},
        {"April30", withField(0, "2023-04-30T12:00:00-00:00"), 13, timestampJson("2023-04-30T12:00:00-00:00")},
        {"OneFractionDigit", withField(0, "1985-04-12T23:20:50.5Z"), 13, timestampJson("1985-04-12T23:20:50.5Z")},
        {"RfcExample", withField(0, "1985-04-12T19:20:50.52-04:00"), 13, timestampJson("1985-04-12T19:20:50.52-04:00")},
        {"YearZero", withField(0, "0000-01-01T00:00:00Z"), 13, timestampJson("0000-01-01T00:00:00Z")},
    };

    // More elements and parameters than are compared one by one.
    std::string many = Head;
    // Forty distinct SD-IDs are accepted, so only a repeated SD-ID is refused, not a long list.
    std::string manyJson = "{";
    std::string params;
    std::string paramsJson;
    for (int i = 0; i < 40; ++i) {
        many += "[e" + std::to_string(i) + "]";
        // Only the first key has no leading comma.
        manyJson += (i ? ",\"e" : "\"e") + std::to_string(i) + "\":{}";
        // i % 7 cycles the names p0 to p6, so each name is repeated and its values must come out
        // as one array, in order.
        params += " p" + std::to_string(i % 7) + "=\"" + std::to_string(i) + "\"";
    }
    manyJson += "}";
    paramsJson = "{";
    for (int k = 0; k < 7; ++k) {
        paramsJson += (k ? ",\"p" : "\"p") + std::to_string(k) + "\":[";
        // Name pk takes the values k, k+7 and so on below 40: p0 gets six (0 to 35), p5 gets five
        // (5, 12, 19, 26, 33).
        for (int i = k; i < 40; i += 7)
            paramsJson += (i == k ? "\"" : ",\"") + std::to_string(i) + "\"";
        paramsJson += "]";
    }
    paramsJson += "}";
    rows.push_back({"FortyElements", many, 13, sdJson(manyJson)});
    rows.push_back(
        {"FortyParamsUnderSevenNames", Head + "[a" + params + "]", 13, sdJson("{\"a\":" + paramsJson + "}")});
    return rows;
}

class Rfc5424Valid : public ::testing::TestWithParam<ValidRow>
{ };

TEST_P(Rfc5424Valid, ParsesAndWritesTheRecord)
{
    const ValidRow &row = GetParam();
    const auto m = ParseRfc5424(row.message);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->pri, row.pri);
    const std::string out = json(*m);
    EXPECT_EQ(out, row.json);
    // Besides the exact text, the output must pass JsonChecker, which also catches an expected row
    // that is itself not valid JSON.
    EXPECT_TRUE(JsonChecker::valid(out)) << out;
}

// The row's name becomes the test name, so names must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Messages, Rfc5424Valid, ::testing::ValuesIn(validRows()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Each rule of the grammar broken once.

struct InvalidRow
{
    const char *name;
    std::string message;
};

void PrintTo(const InvalidRow &row, std::ostream *os)
{
    *os << row.name;
}

std::vector<InvalidRow> invalidRows()
{
    // Seventeen distinct elements, then [e3] again, so a repeat has to be found among more than
    // sixteen earlier IDs.
    std::string seventeen = Head;
    for (int i = 0; i < 17; ++i)
        seventeen += "[e" + std::to_string(i) + "]";
    return {
        {"Empty", ""},
        {"Legacy", "<13>Oct  3 09:05:07 gw1 sshd[812]: x"},
        // PRI and version.
        {"NoPri", "13>1 - - - - - -"},
        {"PriEmpty", "<>1 - - - - - -"},
        {"PriLeadingZero", "<013>1 - - - - - -"},
        {"PriZeroZero", "<00>1 - - - - - -"},
        {"Pri192", "<192>1 - - - - - -"},
        {"PriFourDigits", "<1000>1 - - - - - -"},
        {"PriNegative", "<-1>1 - - - - - -"},
        {"PriLetter", "<1a>1 - - - - - -"},
        {"PriUnclosed", "<13 1 - - - - - -"},
        {"NoVersion", "<13> - - - - - -"},
        {"Version2", "<13>2 - - - - - -"},
        {"Version10", "<13>10 - - - - - -"},
        {"Version01", "<13>01 - - - - - -"},
        {"NoSpaceAfterVersion", "<13>1- - - - - -"},
        // Timestamp.
        {"LowerT", withField(0, "2024-01-02t03:04:05Z")},
        {"LowerZ", withField(0, "2024-01-02T03:04:05z")},
        {"SpaceForT", "<13>1 2024-01-02 03:04:05Z host app 42 id -"},
        {"NoOffset", withField(0, "2024-01-02T03:04:05")},
        {"Month0", withField(0, "2024-00-02T03:04:05Z")},
        {"Month13", withField(0, "2024-13-02T03:04:05Z")},
        {"Day0", withField(0, "2024-01-00T03:04:05Z")},
        {"Day32", withField(0, "2024-01-32T03:04:05Z")},
        {"April31", withField(0, "2024-04-31T03:04:05Z")},
        {"Feb29NotLeap", withField(0, "2023-02-29T03:04:05Z")},
        {"Feb29Of1900", withField(0, "1900-02-29T03:04:05Z")},
        {"Feb30", withField(0, "2024-02-30T03:04:05Z")},
        {"Hour24", withField(0, "2024-01-02T24:00:00Z")},
        {"Minute60", withField(0, "2024-01-02T03:60:05Z")},
        {"Second60", withField(0, "2024-01-02T03:04:60Z")},
        {"FractionEmpty", withField(0, "2024-01-02T03:04:05.Z")},
        {"FractionSevenDigits", withField(0, "2003-08-24T05:14:15.0000003-07:00")},
        {"FractionNineDigits", withField(0, "2003-08-24T05:14:15.000000003-07:00")},
        {"OffsetHour24", withField(0, "2024-01-02T03:04:05+24:00")},
        {"OffsetMinute60", withField(0, "2024-01-02T03:04:05+01:60")},
        {"OffsetWithoutColon", withField(0, "2024-01-02T03:04:05+0100")},
        {"OffsetHourOnly", withField(0, "2024-01-02T03:04:05+01")},
        {"ThreeDigitYear", withField(0, "024-01-02T03:04:05Z")},
        {"OneDigitMonth", withField(0, "2024-1-02T03:04:05Z")},
        {"TextAfterZ", withField(0, "2024-01-02T03:04:05ZZ")},
        {"DateOnly", withField(0, "2024-01-02")},
        // Header fields.
        {"NilTimestampWithoutSpace", "<13>1 -host app 42 id -"},
        {"EmptyHostname", "<13>1 -  app 42 id -"},
        {"Hostname256", withField(1, std::string(256, 'h'))},
        {"AppName49", withField(2, std::string(49, 'a'))},
        {"ProcId129", withField(3, std::string(129, 'p'))},
        {"MsgId33", withField(4, std::string(33, 'm'))},
        {"HostnameWithDel", withField(1, "ho\x7Fst")},
        {"HostnameNotAscii", withField(1, "caf\xC3\xA9")},
        {"HostnameWithTab", withField(1, "ho\tst")},
        {"HostnameWithNul", withField(1, std::string("ho\0st", 5))},
        {"EndsAfterHostname", "<13>1 - host"},
        {"EndsAfterMsgId", "<13>1 - host app 42 id"},
        {"EndsAfterMsgIdSpace", "<13>1 - host app 42 id "},
        // Structured data.
        {"NilSdThenText", Head + "-x"},
        {"SdOtherText", Head + "x"},
        {"SdEmptyId", Head + "[]"},
        {"SdId33", Head + "[" + std::string(33, 'i') + "]"},
        {"SdIdWithQuote", Head + "[a\"b]"},
        {"SdIdWithEquals", Head + "[a=b]"},
        {"SdIdNotAscii", Head + "[caf\xC3\xA9]"},
        {"SpaceAfterBracket", Head + "[ a]"},
        {"SpaceBeforeBracket", Head + "[a ]"},
        {"TrailingSpaceAfterParam", Head + "[a b=\"c\" ]"},
        {"TwoSpacesBetweenParams", Head + "[a b=\"c\"  d=\"e\"]"},
        {"ParamWithoutValue", Head + "[a b]"},
        {"ParamWithoutQuotes", Head + "[a b=c]"},
        {"ParamSingleQuotes", Head + "[a b='c']"},
        {"ParamSpaceBeforeEquals", Head + "[a b =\"c\"]"},
        {"ParamEmptyName", Head + "[a =\"c\"]"},
        {"ParamName33", Head + "[a " + std::string(33, 'n') + "=\"c\"]"},
        {"ParamDoubleEquals", Head + "[a b==\"c\"]"},
        {"NoSpaceBetweenParams", Head + "[a b=\"c\"d=\"e\"]"},
        {"ValueUnterminated", Head + "[a b=\"c]"},
        {"ValueEndsInBackslash", Head + "[a b=\"c\\\"]"},
        {"ElementUnclosed", Head + "[a b=\"c\""},
        {"ElementUnclosedWithMessage", Head + "[a b=\"c\" msg"},
        {"NoSpaceBeforeMessage", Head + "[a]msg"},
        {"RepeatedSdId", Head + "[a][b][a]"},
        {"RepeatedSdIdWithParams", Head + "[a x=\"1\"][a y=\"2\"] m"},
        {"RepeatedSdIdAmongMany", seventeen + "[e3]"},
    };
}

class Rfc5424Invalid : public ::testing::TestWithParam<InvalidRow>
{ };

TEST_P(Rfc5424Invalid, GivesNoValue)
{
    // Every row must give an empty result; which rule caught it is not checked.
    EXPECT_FALSE(ParseRfc5424(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(Messages, Rfc5424Invalid, ::testing::ValuesIn(invalidRows()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Rfc5424, EveryByteInValueAndMessageGivesValidJson)
{
    // Each of the 256 byte values goes once into a parameter value and once as the whole message.
    // The value must come back unescaped, and the JSON must still check out, so controls get
    // escaped and ill-formed bytes get replaced.
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const char c = static_cast<char>(b);
        // Only '"' and '\\' need a backslash inside a value; every other byte, ']' and controls
        // included, is written as it is.
        const std::string message = Head + "[a v=\""
            + (c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c)) + "\"] " + std::string(1, c);
        const auto m = ParseRfc5424(message);
        ASSERT_TRUE(m);
        ASSERT_EQ(m->structuredData.size(), 1u);
        EXPECT_EQ(m->structuredData[0].params, (std::vector<Rfc5424Param>{{"v", std::string(1, c)}}));
        EXPECT_EQ(m->msg, std::string(1, c));
        EXPECT_TRUE(JsonChecker::valid(json(*m))) << json(*m);
    }
}

TEST(Rfc5424, JsonOfUncheckedFieldsIsStillValid)
{
    // A record filled by hand, not by the parser, with what the grammar would refuse.
    Rfc5424Message m;
    // Hand-filled fields skip the parser's checks: the writer still escapes quotes and controls,
    // and it replaces bytes that are not UTF-8 in keys as well as in values.
    m.hostname = "a\"b\xFF";
    m.appName = std::string("\0\n", 2);
    // The repeated name k\x80 in one element becomes one array ["v","w"], and the SD-ID made of a
    // lone quote is escaped as a key.
    m.structuredData = {{"id\xC3", {{"k\x80", "v"}, {"k\x80", "w"}}}, {"\"", {}}};
    m.msg = "\xED\xA0\x80";
    const std::string out = json(m);
    EXPECT_TRUE(JsonChecker::valid(out)) << out;
    EXPECT_EQ(out,
              "{\"timestamp\":null,\"hostname\":\"a\\\"b" RC "\",\"app_name\":\"\\u0000\\n\",\"procid\":null,"
              "\"msgid\":null,\"structured_data\":{\"id" RC "\":{\"k" RC "\":[\"v\",\"w\"]},\"\\\"\":{}},"
              "\"msg\":\"" RC RC RC "\"}");
}

} // namespace
