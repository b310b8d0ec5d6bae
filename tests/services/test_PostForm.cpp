/*
 * Tests the form helpers. FormEncode percent-encodes text, FormBody joins fields for each path,
 * and PostForm and PostHttpsThenHttp talk to loopback servers over HTTPS and plain HTTP.
 * PostFormTest creates two TLS identities once per suite, but writes only s_identity's certificate
 * into a temporary trust file. Each test points the web helpers at that file and clears it
 * afterwards, so a server presenting s_stranger always fails verification. PostFormBothPaths runs
 * each case once per scheme, because the paths differ in body, headers, charset fallback and the
 * handling of error statuses.
 */
#include "services/WebHelpers.h"
#include "tests/support/LoopbackServer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Norvale::Test::LoopbackServer;
using Norvale::Test::TlsIdentity;
using Norvale::Web::FormBody;
using Norvale::Web::FormEncode;
using Norvale::Web::PostedAnswer;
using Norvale::Web::PostForm;
using Norvale::Web::PostFormError;
using Norvale::Web::PostHttpsThenHttp;

namespace {

// A sample check request with spaces, parentheses and a comma, so that kCheckBody pins each of
// those escapes: ' ' to '+', '(' to "%28", ',' to "%2C" and ')' to "%29".
const QStringList kCheckFields{u"cmd=check"_s, u"os=Windows 10 (Version 10.0, Build 19045, 64-bit Edition)"_s};
const QByteArray kCheckBody = "cmd=check&os=Windows+10+%28Version+10.0%2C+Build+19045%2C+64-bit+Edition%29";

struct EncodeRow
{
    QString text;
    QByteArray encoded;
};

void PrintTo(const EncodeRow &row, std::ostream *out)
{
    *out << row.text.toStdString();
}

class FormEncodeTest : public testing::TestWithParam<EncodeRow>
{ };

// Text is encoded as UTF-8 bytes. Only letters, digits and "*-._" are kept, a space becomes '+',
// and every other byte becomes '%' plus two uppercase hex digits. For example, "ä" is bytes C3 A4
// and becomes "%C3%A4", and the four-byte emoji gives four escapes. The row with '~' shows that it
// is escaped too.
TEST_P(FormEncodeTest, EncodesUtf8BytesKeepingOnlyTheUnreservedSet)
{
    EXPECT_EQ(FormEncode(GetParam().text), GetParam().encoded);
}

INSTANTIATE_TEST_SUITE_P(Rows, FormEncodeTest,
                         testing::Values(EncodeRow{u""_s, ""}, EncodeRow{u"AZaz09*-._"_s, "AZaz09*-._"},
                                         EncodeRow{u"a b"_s, "a+b"}, EncodeRow{u"ä"_s, "%C3%A4"},
                                         EncodeRow{u"~!'()+&=%/"_s, "%7E%21%27%28%29%2B%26%3D%25%2F"},
                                         EncodeRow{u"\r\n"_s, "%0D%0A"}, EncodeRow{u"€"_s, "%E2%82%AC"},
                                         EncodeRow{QString::fromUtf8("\xF0\x9F\x98\x80"), "%F0%9F%98%80"}));

// The same field list has separate expected bodies, because the HTTPS and HTTP paths treat
// malformed lines differently.
struct BodyRow
{
    QStringList fields;
    QByteArray https;
    QByteArray http;
};

void PrintTo(const BodyRow &row, std::ostream *out)
{
    *out << row.fields.join(u" | "_s).toStdString();
}

class FormBodyTest : public testing::TestWithParam<BodyRow>
{ };

TEST_P(FormBodyTest, BuildsEachPathsBody)
{
    EXPECT_EQ(FormBody(GetParam().fields, true), GetParam().https);
    EXPECT_EQ(FormBody(GetParam().fields, false), GetParam().http);
}

// The value is encoded after the first '=', so "a=b=c" becomes "a=b%3Dc". An empty value keeps its
// "=", and an empty list gives an empty body.
INSTANTIATE_TEST_SUITE_P(
    Rows, FormBodyTest,
    testing::Values(BodyRow{kCheckFields, kCheckBody, kCheckBody}, BodyRow{{u"text=ä"_s}, "text=%C3%A4", "text=%C3%A4"},
                    // Split at the first "=" only: the rest belongs to the value.
                    BodyRow{{u"a=b=c"_s, u"empty="_s}, "a=b%3Dc&empty=", "a=b%3Dc&empty="},
                    // A line without "=" is dropped on HTTPS and encoded whole on plain HTTP.
                    BodyRow{{u"a=1"_s, u"no equals sign"_s, u"b=2"_s}, "a=1&b=2", "a=1&no+equals+sign&b=2"},
                    // A line starting with "=" is dropped on HTTPS even when it holds another "=".
                    BodyRow{{u"=x=y"_s, u"c=3"_s}, "c=3", "=x%3Dy&c=3"}, BodyRow{{}, "", ""}));

// Servers for both paths and a trust file naming only the test's own certificate.
class PostFormTest : public testing::Test
{
protected:
    // The suite objects are created on the heap because static members outlive each test. The PEM
    // is written while the QFile is open, and the file closes when it goes out of scope at the end
    // of this function, before any test reads it.
    static void SetUpTestSuite()
    {
        s_identity = new TlsIdentity;
        s_stranger = new TlsIdentity;
        s_directory = new QTemporaryDir;
        ASSERT_TRUE(s_directory->isValid());
        QFile file(trustFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(s_identity->certificatePem()));
    }

    // Deleting the directory removes the trust file with it. The pointers are then reset so that
    // nothing refers to freed objects.
    static void TearDownTestSuite()
    {
        delete s_directory;
        delete s_stranger;
        delete s_identity;
        s_directory = nullptr;
        s_stranger = nullptr;
        s_identity = nullptr;
    }

    static QString trustFile() { return s_directory->filePath(u"trusted.pem"_s); }

    // Set per test and cleared afterwards, so that the trust file does not apply outside these
    // tests.
    void SetUp() override { Norvale::Web::setTrustedCaFileForTesting(trustFile()); }
    void TearDown() override { Norvale::Web::setTrustedCaFileForTesting(QString()); }

    static QString url(bool https, quint16 port, const QString &path = u"/php/check2.php"_s)
    {
        return (https ? u"https://127.0.0.1:"_s : u"http://127.0.0.1:"_s) + QString::number(port) + path;
    }

    // HTTPS servers present s_identity, which the trust file names. Plain servers get no identity.
    static std::unique_ptr<LoopbackServer> server(bool https, QByteArray response,
                                                  LoopbackServer::Mode mode = LoopbackServer::Mode::Answer)
    {
        return std::make_unique<LoopbackServer>(std::move(response), https ? s_identity : nullptr, mode);
    }

    // The check passes only if PostForm raises PostFormError with messagePart in its message. A
    // normal return is recorded as a failure and the test goes on. Other exception types are not
    // caught here.
    static void expectFailure(const QString &target, const QString &messagePart)
    {
        try {
            PostForm(target, kCheckFields);
            ADD_FAILURE() << "no failure raised for " << target.toStdString();
        } catch (const PostFormError &error) {
            EXPECT_TRUE(error.message().contains(messagePart)) << error.what();
        }
    }

    static inline TlsIdentity *s_identity = nullptr;
    static inline TlsIdentity *s_stranger = nullptr;
    static inline QTemporaryDir *s_directory = nullptr;
};

class PostFormBothPaths : public PostFormTest, public testing::WithParamInterface<bool>
{ };

// One call covers both paths. On HTTPS the line without '=' is dropped, and the headers add
// "charset=utf-8" and "Connection: close". Plain HTTP encodes that line as "&loose+line" and sends
// neither header addition. Neither path sends an Expect header, and the answer comes back verbatim
// with its trailing "\r\n".
TEST_P(PostFormBothPaths, SendsTheExactRequestOfItsPath)
{
    const bool https = GetParam();
    auto answering = server(https, LoopbackServer::response("200 OK", "text/plain", "<version>2.5</version>\r\n"));
    QStringList fields = kCheckFields;
    fields << u"text=ä"_s << u"loose line"_s;

    EXPECT_EQ(PostForm(url(https, answering->port()), fields), u"<version>2.5</version>\r\n"_s);

    const QList<QByteArray> requests = answering->requests();
    ASSERT_EQ(requests.size(), 1);
    const QByteArray &request = requests.first();
    EXPECT_TRUE(request.startsWith("POST /php/check2.php HTTP/1.1\r\n")) << request.constData();
    EXPECT_EQ(Norvale::Test::requestBody(request),
              kCheckBody + "&text=%C3%A4" + (https ? QByteArray() : QByteArray("&loose+line")));
    const QList<QByteArray> contentType = Norvale::Test::headerValues(request, "Content-Type");
    ASSERT_EQ(contentType.size(), 1);
    EXPECT_EQ(contentType.first(),
              https ? QByteArray("application/x-www-form-urlencoded; charset=utf-8")
                    : QByteArray("application/x-www-form-urlencoded"));
    EXPECT_EQ(Norvale::Test::headerValues(request, "Connection"),
              https ? QList<QByteArray>{"close"} : QList<QByteArray>{});
    EXPECT_TRUE(Norvale::Test::headerValues(request, "Expect").isEmpty());
}

// Each 'ä' encodes to the six bytes "%C3%A4", so 200000 of them make 1,200,000 body bytes.
TEST_P(PostFormBothPaths, SendsALongFieldInOneRequestWithoutWaitingForContinue)
{
    const bool https = GetParam();
    auto answering = server(https, LoopbackServer::response("200 OK", "text/plain", "OK"));
    // Over a megabyte once encoded: the size at which libcurl would otherwise ask to continue first.
    const QString longText(200000, u'ä');

    EXPECT_EQ(PostForm(url(https, answering->port()), {u"feedback="_s + longText}), u"OK"_s);

    ASSERT_EQ(answering->requests().size(), 1);
    // The whole body arrives in the single request, and no Expect header asks the server to
    // confirm first.
    EXPECT_TRUE(Norvale::Test::headerValues(answering->requests().first(), "Expect").isEmpty());
    EXPECT_EQ(Norvale::Test::requestBody(answering->requests().first()),
              "feedback=" + QByteArray("%C3%A4").repeated(200000));
}

TEST_P(PostFormBothPaths, RefusedConnectionRaises)
{
    Norvale::Test::RefusingPort refusing;
    try {
        PostForm(url(GetParam(), refusing.port()), kCheckFields);
        FAIL() << "no failure raised";
    } catch (const PostFormError &error) {
        // "onnect" matches the word whether it is written with an upper- or lower-case 'C'.
        EXPECT_TRUE(error.message().contains(u"onnect"_s)) << error.what();
    }
}

TEST_P(PostFormBothPaths, SilentServerRaisesAfterTheResponseTimeout)
{
    const bool https = GetParam();
    auto silent = server(https, {}, LoopbackServer::Mode::Silent);
    const auto start = std::chrono::steady_clock::now();
    try {
        // The message checked below names 500 ms, so the last argument is the wait for an answer.
        PostForm(url(https, silent->port()), kCheckFields, 2000ms, 500ms);
        ADD_FAILURE() << "no failure raised";
    } catch (const PostFormError &error) {
        EXPECT_TRUE(error.message().contains(u"timed out: no answer within 500 ms"_s)) << error.what();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The request did arrive, so it was the wait for the answer that ran out, not the connection.
    EXPECT_EQ(silent->requests().size(), 1);
    // The 50 ms margin allows for timer slack.
    EXPECT_GE(elapsed, 450ms);
    // Far from what the default time-out, or none, would take: the server holds on for longer.
    EXPECT_LT(elapsed, Norvale::Web::DefaultResponseTimeout);
}

// Four threads make three posts each. Each thread only increments its own slot in good, so no two
// threads write the same counter. A raised error is swallowed and shows up as a missing count.
TEST_P(PostFormBothPaths, SeveralThreadsPostAtOnce)
{
    const bool https = GetParam();
    auto answering = server(https, LoopbackServer::response("200 OK", "text/plain; charset=utf-8", "OK ä"));
    constexpr int threadCount = 4;
    constexpr int postsPerThread = 3;
    std::vector<int> good(threadCount, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < postsPerThread; ++i) {
                try {
                    // Bodies n=0..2, 10..12, 20..22 and 30..32 are all distinct, so each request
                    // can be matched to one post.
                    if (PostForm(url(https, answering->port()), {u"n=%1"_s.arg(t * 10 + i)}) == u"OK ä"_s)
                        ++good[t];
                } catch (const PostFormError &) { }
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    for (int t = 0; t < threadCount; ++t)
        EXPECT_EQ(good[t], postsPerThread) << "thread " << t;

    QStringList bodies;
    for (const QByteArray &request : answering->requests())
        bodies << QString::fromLatin1(Norvale::Test::requestBody(request));
    // The server sees requests in whatever order the threads reach it, so both lists are sorted
    // before they are compared.
    bodies.sort();
    QStringList expected;
    for (int t = 0; t < threadCount; ++t)
        for (int i = 0; i < postsPerThread; ++i)
            expected << u"n=%1"_s.arg(t * 10 + i);
    expected.sort();
    EXPECT_EQ(bodies, expected);
}

TEST_P(PostFormBothPaths, AnAnswerLongerThanTheBoundFailsTheRequest)
{
    const bool https = GetParam();
    // An answer of exactly MaxAnswerBytes bytes is still returned whole.
    const QByteArray full(Norvale::Web::MaxAnswerBytes, 'a');
    auto atTheBound = server(https, LoopbackServer::response("200 OK", "text/plain", full));
    EXPECT_EQ(PostForm(url(https, atTheBound->port()), kCheckFields), QString::fromLatin1(full));

    // A byte more, announced or not; and a megabyte sent without a length until the server stops.
    const QByteArray unannounced = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
    for (const QByteArray &response : {LoopbackServer::response("200 OK", "text/plain", full + 'a'),
                                       unannounced + full + 'a', unannounced + QByteArray(1 << 20, 'a')}) {
        auto tooLong = server(https, response);
        // Each oversized answer raises, whether its length is declared or not, even though its
        // single request did arrive.
        expectFailure(url(https, tooLong->port()), u"longer than 65536 bytes"_s);
        EXPECT_EQ(tooLong->requests().size(), 1);
    }
}

// The name generator labels the two runs "Https" and "Http" instead of numbers.
INSTANTIATE_TEST_SUITE_P(Paths, PostFormBothPaths, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "Https" : "Http"; });

// Over HTTPS an error status does not raise, and its body is the result.
TEST_F(PostFormTest, ErrorStatusReturnsItsBodyOverHttps)
{
    auto failing = server(true, LoopbackServer::response("500 Internal Server Error", "text/html", "<h1>broken</h1>"));
    EXPECT_EQ(PostForm(url(true, failing->port()), kCheckFields), u"<h1>broken</h1>"_s);
}

TEST_F(PostFormTest, ErrorStatusRaisesOverHttpWithTheStatusLine)
{
    // 404 and the redirect status 302 raise like 500 does. The message is exactly the status line,
    // and each server got only one request.
    for (const QByteArray &status :
         {QByteArray("500 Internal Server Error"), QByteArray("404 Not Found"), QByteArray("302 Found")}) {
        auto failing = server(false, LoopbackServer::response(status, "text/html", "<h1>broken</h1>"));
        try {
            PostForm(url(false, failing->port()), kCheckFields);
            ADD_FAILURE() << "no failure raised for " << status.constData();
        } catch (const PostFormError &error) {
            EXPECT_EQ(error.message(), u"HTTP/1.1 "_s + QString::fromLatin1(status));
        }
        EXPECT_EQ(failing->requests().size(), 1);
    }
}

// The PostedAnswer holds the text and whether the plain attempt produced it.
TEST_F(PostFormTest, HttpsThenHttpRepeatsOverHttpOnlyWhatHttpsRaised)
{
    // An HTTPS answer, even one with an error status, is the answer.
    auto secure = server(true, LoopbackServer::response("500 Internal Server Error", "text/plain", "secure"));
    auto plain = server(false, LoopbackServer::response("200 OK", "text/plain", "plain"));
    const PostedAnswer overHttps =
        PostHttpsThenHttp(url(true, secure->port()), url(false, plain->port()), kCheckFields);
    EXPECT_EQ(overHttps.Answer, u"secure"_s);
    EXPECT_FALSE(overHttps.OverHttp);
    EXPECT_TRUE(plain->requests().isEmpty());

    // A raise (here a certificate nobody trusts) goes on over plain HTTP with the same fields.
    auto stranger =
        std::make_unique<LoopbackServer>(LoopbackServer::response("200 OK", "text/plain", "OK"), s_stranger);
    const PostedAnswer overHttp =
        PostHttpsThenHttp(url(true, stranger->port()), url(false, plain->port()), kCheckFields);
    EXPECT_EQ(overHttp.Answer, u"plain"_s);
    EXPECT_TRUE(overHttp.OverHttp);
    ASSERT_EQ(plain->requests().size(), 1);
    EXPECT_EQ(Norvale::Test::requestBody(plain->requests().first()), kCheckBody);

    // When the plain attempt raises too, its error is the caller's.
    Norvale::Test::RefusingPort refusing;
    EXPECT_THROW(PostHttpsThenHttp(url(true, refusing.port()), url(false, refusing.port()), kCheckFields),
                 PostFormError);
}

// s_stranger's certificate is not in the trust file, so the handshake fails and the message
// mentions the certificate.
TEST_F(PostFormTest, UntrustedCertificateRaises)
{
    auto stranger =
        std::make_unique<LoopbackServer>(LoopbackServer::response("200 OK", "text/plain", "OK"), s_stranger);
    expectFailure(url(true, stranger->port()), u"certificate"_s);

    // Without the test's trust file only the system's store counts, which knows neither certificate.
    Norvale::Web::setTrustedCaFileForTesting(QString());
    auto own = server(true, LoopbackServer::response("200 OK", "text/plain", "OK"));
    expectFailure(url(true, own->port()), u"certificate"_s);

    // Empty request lists show that no body was sent to either server once verification failed.
    EXPECT_TRUE(stranger->requests().isEmpty() && own->requests().isEmpty())
        << "a request left over an unverified link";
}

// One decoding case: the path, the Content-Type header sent, the raw body bytes and the text
// PostForm must return.
struct CharsetRow
{
    bool https;
    QByteArray contentType;
    QByteArray body;
    QString expected;
};

void PrintTo(const CharsetRow &row, std::ostream *out)
{
    *out << (row.https ? "https, " : "http, ") << '"' << row.contentType.constData() << '"';
}

class PostFormCharsetTest : public PostFormTest, public testing::WithParamInterface<CharsetRow>
{ };

TEST_P(PostFormCharsetTest, DecodesTheAnswerInItsCharacterSet)
{
    const CharsetRow &row = GetParam();
    auto answering = server(row.https, LoopbackServer::response("200 OK", row.contentType, row.body));
    EXPECT_EQ(PostForm(url(row.https, answering->port()), kCheckFields), row.expected);
}

// A quoted charset value and a windows-1252 body work too: byte 0x80 decodes to "€". Without a
// usable charset, HTTPS decodes UTF-8 while plain HTTP maps each byte to one character, so C3 A4
// becomes two characters there.
INSTANTIATE_TEST_SUITE_P(Rows, PostFormCharsetTest,
                         testing::Values(
                             // Declared sets win on both paths.
                             CharsetRow{true, "text/plain; charset=iso-8859-1", "\xE4", u"ä"_s},
                             CharsetRow{false, "text/plain; charset=UTF-8", "\xC3\xA4", u"ä"_s},
                             CharsetRow{false, "text/plain; charset=\"utf-8\"", "\xC3\xA4", u"ä"_s},
                             CharsetRow{true, "text/plain; charset=windows-1252", "\x80", u"€"_s},
                             // Without one: UTF-8 over HTTPS, one character per byte over plain HTTP.
                             CharsetRow{true, "text/plain", "\xC3\xA4", u"ä"_s},
                             CharsetRow{false, "text/plain", "\xC3\xA4", u"\u00C3\u00A4"_s},
                             CharsetRow{true, "", "\xC3\xA4", u"ä"_s}, CharsetRow{false, "", "\xE4", u"ä"_s},
                             // A set nobody knows falls back the same way.
                             CharsetRow{true, "text/plain; charset=x-no-such-set", "\xC3\xA4", u"ä"_s},
                             CharsetRow{false, "text/plain; charset=x-no-such-set", "\xC3\xA4", u"\u00C3\u00A4"_s}));

} // namespace
