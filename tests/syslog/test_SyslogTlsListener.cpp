/*
 * Runs the syslog TCP server's TLS listener over loopback against a test PKI and a scripted TLS
 * client, and checks which messages reach the collector, which counters move and which error lines
 * are written. The temporary folder and the PKI are made once and shared by every test in the
 * suite. Each test gets fresh settings with a free TLS port and a collector attached to its
 * server; start() then builds the TLS context and starts listening. Results are awaited with
 * WaitUntil on counters, because the server's view of a connection can lag behind the client's
 * calls returning. The last test checks TlsServerContext on its own: files that cannot serve must
 * throw TlsSetupError naming the file and the reason.
 */
#include "syslog/SyslogServer.h"
#include "syslog/SyslogTcpServer.h"
#include "syslog/TlsServerContext.h"
#include "tests/support/Network.h"
#include "tests/support/TcpCollector.h"
#include "tests/support/TestTls.h"
#include "tests/support/Waits.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <openssl/ssl.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Norvale::SyslogTcpServer;
using Norvale::TlsFiles;
using Norvale::TlsServerContext;
using Norvale::Transport;
using Norvale::Test::TestPki;
using Norvale::Test::TlsTestClient;
using Norvale::Test::WaitUntil;

namespace {

using Got = Norvale::Test::TcpGot;
using Collector = Norvale::Test::TcpCollector;

class SyslogTlsListenerTest : public ::testing::Test
{
protected:
    // Runs once for the whole suite, so every test reuses one set of certificates written inside
    // the temporary folder.
    static void SetUpTestSuite()
    {
        s_folder = new QTemporaryDir;
        s_pki = new TestPki(s_folder->path());
    }
    // The PKI's files live in the folder, so the PKI goes first and the folder after it.
    static void TearDownTestSuite()
    {
        delete s_pki;
        delete s_folder;
    }
    // Plain TCP is switched off so only the TLS listener opens; tests that want both set plain and
    // port themselves before calling start(). The collector is attached before the server starts,
    // so no message or error can slip past it.
    void SetUp() override
    {
        ASSERT_TRUE(TIdSyslogServer::IPv6Supported()) << "these tests need IPv6 on loopback";
        settings.plain = false;
        settings.tlsPort = Norvale::Test::FreePort();
        collector.attach(server);
    }
    // Uses the receiver's certificate and key with the CA file; verifyPeer decides whether clients
    // must show a certificate the CA signed. Settings changed after this call are not seen, so
    // tests change them first.
    void start(bool verifyPeer)
    {
        settings.tls = std::make_shared<const TlsServerContext>(
            TlsFiles{s_pki->receiver().certificate, s_pki->receiver().key, s_pki->caFile(), verifyPeer});
        server.start(settings);
    }
    // The client trusts the test CA, so it accepts the receiver's certificate; identity stays
    // empty unless a test sets it, and then the client presents no certificate.
    TlsTestClient::Options trusting() const
    {
        TlsTestClient::Options options;
        options.trustCa = s_pki->caFile();
        return options;
    }

    static inline QTemporaryDir *s_folder = nullptr;
    static inline TestPki *s_pki = nullptr;
    // Members are destroyed in reverse order, so the server goes before the collector it reports
    // into.
    SyslogTcpServer::Settings settings;
    Collector collector;
    SyslogTcpServer server;
};

// True when any line holds part as a substring; an empty list gives false.
bool Contains(const std::vector<std::string> &lines, const std::string &part)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &l) { return l.find(part) != std::string::npos; });
}

} // namespace

// With the clients' certificates checked, only one the CA signed and still valid gets its
// messages in; every other is closed, counted and named with its reason. Without the check, a
// client without a certificate is served.
TEST_F(SyslogTlsListenerTest, ClientCertificatesAreCheckedAgainstTheCa)
{
    struct Row
    {
        const char *name;
        bool verifyPeer;
        Norvale::Test::TlsFilePair identity;
        const char *refusal; // null: served
    };
    // Each refusal is the reason the server appends after the common prefix built below, so a
    // changed verification message shows up here.
    const Row rows[] = {
        {"signed by the CA", true, s_pki->goodClient(), nullptr},
        {"expired", true, s_pki->expiredClient(), "certificate refused: certificate has expired"},
        {"self-signed", true, s_pki->selfSignedClient(), "certificate refused: self-signed certificate"},
        {"another CA", true, s_pki->otherCaClient(), "certificate refused: unable to get local issuer certificate"},
        {"no certificate", true, {}, "peer did not return a certificate"},
        {"no certificate, not checked", false, {}, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh server for each row, shadowing the fixture's, so its counters start at zero and
        // each row can start on the same port with its own verifyPeer.
        SyslogTcpServer server;
        // Cleared so that errors() and got() hold only this row's results.
        collector.clear();
        collector.attach(server);
        settings.tls = std::make_shared<const TlsServerContext>(
            TlsFiles{s_pki->receiver().certificate, s_pki->receiver().key, s_pki->caFile(), row.verifyPeer});
        server.start(settings);

        TlsTestClient::Options options = trusting();
        options.identity = row.identity;
        TlsTestClient client(settings.tlsPort, options);
        ASSERT_TRUE(client.connected());
        // Under TLS 1.3 the client finishes before the receiver has judged it; either way a refused
        // client's message must never arrive.
        const bool shook = client.handshake();
        // A served row must show exactly one accepted connection that is still open and no failed
        // handshake.
        if (!row.refusal) {
            ASSERT_TRUE(shook) << client.error();
            ASSERT_TRUE(client.send("<13>from a client\n"));
            ASSERT_TRUE(WaitUntil([&] { return collector.got().size() == 1; }));
            const Got got = collector.got().front();
            EXPECT_EQ(got.message, "<13>from a client");
            EXPECT_EQ(got.peer, QStringLiteral("127.0.0.1"));
            EXPECT_EQ(got.transport, Transport::Tls);
            EXPECT_EQ(server.tls().accepted, 1u);
            EXPECT_EQ(server.tls().handshakesFailed, 0u);
            EXPECT_EQ(server.tls().open, 1u);
        } else {
            // The message is only sent when the client thinks the handshake finished; it lets the
            // check below prove that a refused client's data is thrown away.
            if (shook)
                client.send("<13>must not arrive\n");
            EXPECT_TRUE(client.closedByServer(Norvale::Test::WaitLimit));
            // Wait for the counters rather than reading them at once, since the close seen by the
            // client can come before the server has counted it.
            ASSERT_TRUE(WaitUntil([&] { return server.tls().handshakesFailed == 1; }));
            ASSERT_TRUE(WaitUntil([&] { return server.tls().open == 0; }));
            const std::string line = std::string("norvale: TLS handshake with 127.0.0.1 failed: ") + row.refusal;
            EXPECT_EQ(collector.errors(), std::vector<std::string>{line});
            // Stopping first means nothing still in flight can arrive after got() is checked.
            server.stop();
            EXPECT_TRUE(collector.got().empty());
        }
        server.stop();
    }
}

// Only TLS 1.2 and later: a client that offers no more than 1.0 or 1.1 is refused at once.
TEST_F(SyslogTlsListenerTest, OnlyTls12AndLaterAreAccepted)
{
    // No client certificate is needed here; only the protocol version is under test.
    start(false);
    struct Row
    {
        // Zero leaves the client's own version limits alone, so it offers its newest version.
        int maxVersion;
        const char *agreed; // null: refused
    };
    const Row rows[] = {
        {TLS1_VERSION, nullptr}, {TLS1_1_VERSION, nullptr}, {TLS1_2_VERSION, "TLSv1.2"}, {0, "TLSv1.3"}};
    // Refusals so far, so each refused row waits for exactly one more than the count before it.
    std::uint64_t failed = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.maxVersion);
        TlsTestClient::Options options = trusting();
        // Lowering the client's minimum lets it offer the old versions at all; the maximum then
        // caps what it offers.
        if (row.maxVersion != 0) {
            options.minVersion = TLS1_VERSION;
            options.maxVersion = row.maxVersion;
        }
        TlsTestClient client(settings.tlsPort, options);
        const bool shook = client.handshake();
        if (!row.agreed) {
            EXPECT_FALSE(shook);
            ASSERT_TRUE(WaitUntil([&] { return server.tls().handshakesFailed == failed + 1; }));
            ++failed;
            // The collector is not cleared between rows, so earlier lines stay and only a
            // substring match is checked.
            EXPECT_TRUE(Contains(collector.errors(), "failed: unsupported protocol"));
            continue;
        }
        ASSERT_TRUE(shook) << client.error();
        EXPECT_EQ(client.version(), row.agreed);
        const std::string text = std::string("<13>over ") + row.agreed;
        ASSERT_TRUE(client.send(text + "\n"));
        // Messages pile up across rows, so the newest one is compared with this row's text.
        ASSERT_TRUE(WaitUntil([&] { return !collector.messages().empty() && collector.messages().back() == text; }));
    }
    // Exactly two refusals: one for the 1.0 row and one for the 1.1 row.
    EXPECT_EQ(server.tls().handshakesFailed, 2u);
}

// The encrypted stream cut into single bytes, each sent on its own, from the first byte of the
// handshake on: both framings come out whole and in order, over both families, also where a
// frame spans two TLS records; a broken frame inside TLS closes that connection as over TCP.
TEST_F(SyslogTlsListenerTest, AStreamCutAtEveryByteGivesWholeMessages)
{
    // Clients must show a certificate the CA signed, so each client below uses the good identity.
    start(true);
    const std::string accented = "<13>Dec 13 15:04:05 gw1 app: caf\xC3\xA9";
    // Octet-counting framing: the byte size of the text, a space, then the text; for example
    // "<14>counted" is 11 bytes and becomes "11 <14>counted".
    const auto counted = [](const std::string &text) { return std::to_string(text.size()) + " " + text; };
    struct Row
    {
        int family;
        std::vector<std::string> records; // one TLS record each
        std::vector<std::string> messages;
    };
    // The accented text is 34 bytes, so its frame with the "34 " prefix runs to 37 bytes; the cut
    // at 30 falls inside that frame and splits it over two records.
    const std::string both = counted(accented) + counted("<14>counted");
    const Row rows[] = {
        {AF_INET, {both.substr(0, 30), both.substr(30), counted("<15>last")}, {accented, "<14>counted", "<15>last"}},
        {AF_INET6, {"<13>by line\n<13>and the", " rest\n"}, {"<13>by line", "<13>and the rest"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.family == AF_INET ? "IPv4" : "IPv6");
        collector.clear();
        TlsTestClient::Options options = trusting();
        options.family = row.family;
        options.identity = s_pki->goodClient();
        // One byte per write from the first handshake byte on, so the server must handle every
        // possible split point.
        options.chunk = 1;
        TlsTestClient client(settings.tlsPort, options);
        ASSERT_TRUE(client.handshake()) << client.error();
        // Each send becomes one TLS record, which is how a frame comes to span two records.
        for (const std::string &record : row.records)
            ASSERT_TRUE(client.send(record));
        ASSERT_TRUE(WaitUntil([&] { return collector.got().size() == row.messages.size(); }))
            << ::testing::PrintToString(collector.messages()) << ::testing::PrintToString(collector.errors());
        EXPECT_EQ(collector.messages(), row.messages);
        // The IPv6 loopback peer is named in its full uncompressed form.
        EXPECT_EQ(collector.got().front().peer,
                  row.family == AF_INET ? QStringLiteral("127.0.0.1") : QStringLiteral("0:0:0:0:0:0:0:1"));
        EXPECT_TRUE(collector.errors().empty());
    }
    // A separate client whose only data is text that is no valid frame; it must be closed and
    // counted with the TLS counters.
    TlsTestClient::Options options = trusting();
    options.identity = s_pki->goodClient();
    TlsTestClient broken(settings.tlsPort, options);
    ASSERT_TRUE(broken.handshake()) << broken.error();
    ASSERT_TRUE(broken.send("not a frame"));
    EXPECT_TRUE(broken.closedByServer(Norvale::Test::WaitLimit));
    ASSERT_TRUE(WaitUntil([&] { return server.tls().badFrames == 1; }));
    EXPECT_TRUE(Contains(collector.errors(), "norvale: closed TLS connection from 127.0.0.1: "));
    // The plain TCP bad-frame counter stays at zero, so TLS breakage is counted apart from it.
    EXPECT_EQ(server.closedForBadFrame(), 0u);
}

// Clients that stop in the middle of a handshake, or never start one, hold up nobody and are closed
// once the handshake time-out has passed, each counted and named.
TEST_F(SyslogTlsListenerTest, AStalledHandshakeIsClosedAfterItsTimeOut)
{
    // A short time-out keeps the test quick; it also appears in the expected error line.
    settings.handshakeTimeout = 700ms;
    start(false);
    // Connects but never sends a byte, so its handshake never starts.
    TlsTestClient silent(settings.tlsPort, trusting());
    TlsTestClient halfway(settings.tlsPort, trusting());
    // A handshake record that promises 512 bytes and brings five.
    ASSERT_TRUE(halfway.sendRaw(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9)));
    // Taken after both clients connected, so the elapsed time is a little short of the real wait;
    // 600 ms leaves 100 ms of slack against the 700 ms limit.
    const auto since = std::chrono::steady_clock::now();
    // Both stalled clients count as open TLS connections while they wait for the time-out.
    ASSERT_TRUE(WaitUntil([&] { return server.tls().open == 2; }));

    // This handshake must complete while the other two hang, showing that they block nobody.
    TlsTestClient busy(settings.tlsPort, trusting());
    ASSERT_TRUE(busy.handshake()) << busy.error();
    ASSERT_TRUE(busy.send("<13>not held up\n"));
    ASSERT_TRUE(WaitUntil([&] { return collector.messages() == std::vector<std::string>{"<13>not held up"}; }));

    EXPECT_TRUE(silent.closedByServer(Norvale::Test::WaitLimit));
    EXPECT_TRUE(halfway.closedByServer(Norvale::Test::WaitLimit));
    EXPECT_GE(std::chrono::steady_clock::now() - since, 600ms);
    ASSERT_TRUE(WaitUntil([&] { return server.tls().handshakesFailed == 2; }));
    // Only the finished client is still open.
    EXPECT_EQ(server.tls().open, 1u);
    const std::string line = "norvale: TLS handshake with 127.0.0.1 failed: handshake not finished within 700 ms";
    // Two identical lines, one per stalled client.
    EXPECT_EQ(collector.errors(), (std::vector<std::string>{line, line}));
    // The finished one is under the idle rule now, not the handshake's.
    EXPECT_FALSE(busy.closedByServer(300ms));
}

// Handshakes left hanging take at most half of the places: the rest stay for plain TCP and for
// clients that finish theirs.
TEST_F(SyslogTlsListenerTest, HangingHandshakesTakeAtMostHalfThePlaces)
{
    settings.plain = true;
    settings.port = Norvale::Test::FreePort();
    // With four places, hanging handshakes may take two; the third TLS client below is over that
    // share.
    settings.maxConnections = 4;
    start(false);
    TlsTestClient hanging1(settings.tlsPort, trusting());
    TlsTestClient hanging2(settings.tlsPort, trusting());
    ASSERT_TRUE(WaitUntil([&] { return server.tls().open == 2; }));
    // Refused at once instead of waiting for a handshake time-out, and counted in the TLS
    // refusals.
    TlsTestClient refused(settings.tlsPort, trusting());
    EXPECT_TRUE(refused.closedByServer(Norvale::Test::WaitLimit));
    EXPECT_EQ(server.tls().refused, 1u);

    // A plain connection still finds a place, because hanging handshakes cannot take more than
    // half.
    const Norvale::Posix::Fd plain = Norvale::Test::ConnectTcp(AF_INET, settings.port);
    ASSERT_TRUE(Norvale::Test::SendAll(plain.get(), "<13>plain still served\n"));
    ASSERT_TRUE(WaitUntil([&] { return collector.messages() == std::vector<std::string>{"<13>plain still served"}; }));
    // The plain refusal counter is separate from the TLS one and stays at zero.
    EXPECT_EQ(server.refused(), 0u);
    EXPECT_EQ(server.tls().open, 2u);
}

// A scan of failing handshakes costs a burst of lines, then one line that counts the rest.
TEST_F(SyslogTlsListenerTest, FailedHandshakesAreReportedAtMostABurstAtATime)
{
    start(false);
    // Five clients beyond the burst, which the summary line must count.
    const int clients = SyslogTcpServer::HandshakeReportBurst + 5;
    for (int i = 0; i < clients; ++i) {
        TlsTestClient plain(settings.tlsPort, trusting());
        // Plain text where a TLS record is expected makes the handshake fail with a version error.
        ASSERT_TRUE(plain.sendRaw("<13>plain text where TLS belongs\n"));
        // Each client is closed before the next connects, so the failures arrive one after
        // another.
        EXPECT_TRUE(plain.closedByServer(Norvale::Test::WaitLimit));
    }
    ASSERT_TRUE(WaitUntil([&] { return server.tls().handshakesFailed == std::uint64_t(clients); }));
    // Before the stop only the burst lines are written; the rest are held back.
    EXPECT_EQ(collector.errors().size(), std::size_t(SyslogTcpServer::HandshakeReportBurst));
    // Stopping writes the one summary line that counts the failures not shown.
    server.stop();
    const std::vector<std::string> errors = collector.errors();
    ASSERT_EQ(errors.size(), std::size_t(SyslogTcpServer::HandshakeReportBurst) + 1);
    EXPECT_EQ(errors.front(), "norvale: TLS handshake with 127.0.0.1 failed: wrong version number");
    EXPECT_EQ(errors.back(), "norvale: 5 more failed TLS handshakes not shown one by one");
    EXPECT_TRUE(collector.got().empty());
}

// Plain TCP and TLS share one limit of connections, each counting its own refusals; the allow
// list closes TLS connections before any handshake.
TEST_F(SyslogTlsListenerTest, PlainAndTlsShareTheLimitAndTheAllowList)
{
    settings.plain = true;
    settings.port = Norvale::Test::FreePort();
    // One place in all, shared by plain and TLS connections.
    settings.maxConnections = 1;
    // Only IPv4 loopback is allowed, so the IPv6 client below is turned away.
    settings.allowed = Norvale::AllowedSenders::parse({QStringLiteral("127.0.0.1")});
    start(false);

    TlsTestClient::Options six = trusting();
    six.family = AF_INET6;
    TlsTestClient notAllowed(settings.tlsPort, six);
    EXPECT_TRUE(notAllowed.closedByServer(Norvale::Test::WaitLimit));
    // Counted by the server before any handshake, not as a failed handshake.
    EXPECT_EQ(server.notAllowed(), 1u);

    // This client takes the only place.
    TlsTestClient first(settings.tlsPort, trusting());
    ASSERT_TRUE(first.handshake()) << first.error();
    // The plain connection itself succeeds at socket level; the refusal shows only in the counter.
    const Norvale::Posix::Fd plain = Norvale::Test::ConnectTcp(AF_INET, settings.port);
    ASSERT_GE(plain.get(), 0);
    ASSERT_TRUE(WaitUntil([&] { return server.refused() == 1; }));
    // The second TLS client is refused too, and that refusal is counted with the TLS counters.
    TlsTestClient second(settings.tlsPort, trusting());
    EXPECT_FALSE(second.handshake());
    ASSERT_TRUE(WaitUntil([&] { return server.tls().refused == 1; }));
    EXPECT_EQ(server.tls().accepted, 1u);
    EXPECT_EQ(server.tls().handshakesFailed, 0u);
    // No plain connection was ever accepted, since the TLS one held the place throughout.
    EXPECT_EQ(server.accepted(), 0u);
}

// What cannot serve stops the start with the file and the reason; a key others can read is
// warned about.
TEST(TlsServerContext, FilesThatCannotServeAreNamed)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const TestPki pki(folder.path());
    const QString missing = folder.filePath(QStringLiteral("missing.pem"));
    const QString garbage = folder.filePath(QStringLiteral("garbage.pem"));
    {
        QFile f(garbage);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a certificate\n");
    }
    struct Row
    {
        TlsFiles files;
        QString error;
    };
    // Each row pairs one broken input with the exact message: the file's path and the reason
    // reported for it. The last row asks for client checks with no CA file.
    const Row rows[] = {
        {{missing, pki.receiver().key, {}, false},
         QStringLiteral("cannot read the certificate file \"%1\": No such file or directory").arg(missing)},
        {{pki.receiver().certificate, missing, {}, false},
         QStringLiteral("cannot read the key file \"%1\": No such file or directory").arg(missing)},
        {{garbage, pki.receiver().key, {}, false},
         QStringLiteral("cannot use the certificate file \"%1\": no start line").arg(garbage)},
        {{pki.receiver().certificate, pki.goodClient().key, {}, false},
         QStringLiteral("the key file \"%1\" does not belong to the certificate file \"%2\"")
             .arg(pki.goodClient().key, pki.receiver().certificate)},
        {{pki.receiver().certificate, pki.receiver().key, garbage, true},
         QStringLiteral("cannot use the CA file \"%1\": no certificate or crl found").arg(garbage)},
        {{pki.receiver().certificate, pki.receiver().key, {}, true},
         QStringLiteral("checking the clients' certificates needs the CA file that signs them")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.error.toStdString());
        // Building the context must throw; getting past the constructor is a failure.
        try {
            TlsServerContext context(row.files);
            ADD_FAILURE() << "accepted";
        } catch (const Norvale::TlsSetupError &e) {
            EXPECT_EQ(e.message(), row.error);
        }
    }

    const QString key = pki.receiver().key;
    // The key as the PKI wrote it draws no warning.
    EXPECT_EQ(TlsServerContext::KeyFileWarning(key), QString());
    // Giving the group read access is enough to draw the warning, which reports the mode it found.
    ASSERT_EQ(::chmod(QFile::encodeName(key).constData(), 0640), 0);
    EXPECT_EQ(TlsServerContext::KeyFileWarning(key),
              QStringLiteral("the key file \"%1\" can be read or written by others than its owner (mode 0640); "
                             "chmod 600 it")
                  .arg(key));
    // A missing file yields an empty warning rather than an error.
    EXPECT_EQ(TlsServerContext::KeyFileWarning(missing), QString());
}
