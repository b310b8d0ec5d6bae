/*
 * Builds self-signed OpenSSL identities and runs a test HTTP(S) server on a background thread. The
 * thread accepts one connection at a time and reads a request until its head and its
 * Content-Length body have arrived. It records the request under the mutex, then answers with the
 * canned bytes or holds the connection. Free functions split raw requests, and RefusingPort keeps
 * a bound port that does not listen.
 */
#include "tests/support/LoopbackServer.h"

#include "tests/support/Waits.h"

#include <QFile>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace Norvale::Test {

namespace {

// Every OpenSSL and socket failure in construction becomes a runtime_error with this label.
void require(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(what);
}

void addExtension(X509 *certificate, int nid, const char *value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is both subject and issuer in the context, so "hash" derives the key
    // identifier from its own public key.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr, "certificate extension");
    // X509_add_ext stores a copy, so the local extension is freed afterwards.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Binds a TCP socket to 127.0.0.1 on a port the system chooses.
int bindLoopback(quint16 &port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(fd >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel choose a free port, which getsockname reads back. The caller owns
    // the returned descriptor.
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// Returns -1 until the blank line ending the head arrives, and otherwise the head length plus 4
// plus Content-Length. For example, a 40-byte head with "Content-Length: 5" gives 49. Without that
// header the body counts as 0, and if the header appears more than once the last one wins.
qsizetype expectedLength(const QByteArray &data)
{
    const qsizetype headEnd = data.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return -1;
    qsizetype contentLength = 0;
    const QByteArray head = data.left(headEnd);
    for (const QByteArray &line : head.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.toLower().startsWith("content-length:"))
            contentLength = trimmed.mid(15).trimmed().toLongLong();
    }
    return headEnd + 4 + contentLength;
}

} // namespace

TlsIdentity::TlsIdentity()
{
    // An EC P-256 key, which is quick to generate for each test.
    m_key.reset(EVP_EC_gen("P-256"));
    require(m_key != nullptr, "key generation");
    m_certificate.reset(X509_new());
    X509 *certificate = m_certificate.get();
    // Version numbers count from zero, so 2 means X.509 v3, which the extensions below require.
    X509_set_version(certificate, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    BIGNUM *number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
    // The certificate is valid from an hour before now to a day after, so a slightly different
    // clock still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, m_key.get());
    X509_NAME *name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"), -1, -1,
                               0);
    // The issuer is the subject, which makes the certificate self-signed, and CA:TRUE lets the
    // same certificate act as its own trust anchor.
    X509_set_issuer_name(certificate, name);
    addExtension(certificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, NID_subject_key_identifier, "hash");
    addExtension(certificate, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    require(X509_sign(certificate, m_key.get(), EVP_sha256()) > 0, "signing");
}

std::string TlsIdentity::certificatePem() const
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, m_certificate.get());
    char *data = nullptr;
    // The data points into the BIO, so it is copied into the string before BIO_free.
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    return pem;
}

TrustedTlsIdentity::TrustedTlsIdentity()
{
    QFile file(trustFile());
    // The base TlsIdentity and m_directory are both built before this body runs, so
    // certificatePem() and trustFile() are usable here.
    if (!m_directory.isValid() || !file.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write the trusted certificate");
    const std::string pem = certificatePem();
    if (file.write(pem.data(), qint64(pem.size())) != qint64(pem.size()))
        throw std::runtime_error("cannot write the trusted certificate");
}

LoopbackServer::LoopbackServer(QByteArray response, const TlsIdentity *tls, Mode mode)
    : m_response(std::move(response))
    , m_mode(mode)
{
    // A client that gives up mid-answer must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    if (tls) {
        m_tls = SSL_CTX_new(TLS_server_method());
        require(m_tls != nullptr, "SSL_CTX_new");
        require(SSL_CTX_use_certificate(m_tls, tls->certificate()) == 1, "server certificate");
        require(SSL_CTX_use_PrivateKey(m_tls, tls->key()) == 1, "server key");
    }
    // The listener is bound and listening before the thread starts, so port() is valid and
    // connections queue (backlog 16) as soon as the constructor returns.
    m_listener = bindLoopback(m_port);
    require(::listen(m_listener, 16) == 0, "listen");
    m_thread = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer()
{
    // The run loop sees m_stop within one 20 ms poll, and a Silent wait checks it too. Joining
    // before close keeps the thread from polling a closed descriptor.
    m_stop = true;
    m_thread.join();
    ::close(m_listener);
    if (m_tls)
        SSL_CTX_free(m_tls);
}

QList<QByteArray> LoopbackServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

QByteArray LoopbackServer::response(const QByteArray &status, const QByteArray &contentType, const QByteArray &body)
{
    QByteArray out = "HTTP/1.1 " + status + "\r\n";
    if (!contentType.isEmpty())
        out += "Content-Type: " + contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return out;
}

void LoopbackServer::run()
{
    while (!m_stop) {
        pollfd waiting{m_listener, POLLIN, 0};
        // The short timeout is what lets the loop notice m_stop. A timeout or an interrupted poll
        // just loops again.
        if (::poll(&waiting, 1, 20) <= 0)
            continue;
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        // Serving is synchronous, so a second client waits in the listen backlog until this one is
        // closed.
        serve(connection);
        ::close(connection);
    }
}

void LoopbackServer::serve(int connection)
{
    // The 5-second send and receive limits keep a stalled client from blocking the loop for longer
    // than that.
    timeval limit{5, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    SSL *ssl = nullptr;
    if (m_tls) {
        ssl = SSL_new(m_tls);
        SSL_set_fd(ssl, connection);
        if (SSL_accept(ssl) != 1) {
            // A failed handshake is counted for failedHandshakes() and recorded as no request.
            ++m_failedHandshakes;
            ERR_clear_error();
            SSL_free(ssl);
            return;
        }
    }
    if (!ssl && m_mode == Mode::PlainOnly) {
        char first = 0;
        if (::recv(connection, &first, 1, MSG_PEEK) == 1 && first == 0x16) { // a TLS record: handshake
            ++m_failedHandshakes;
            return;
        }
    }
    // Returns 0 or less on close, error or the receive timeout, which ends the read loop.
    auto receive = [&](char *buffer, int size) -> int {
        return ssl ? SSL_read(ssl, buffer, size) : static_cast<int>(::recv(connection, buffer, size, 0));
    };
    // Stops quietly on the first failed write, as when the client has already gone.
    auto sendAll = [&](const QByteArray &data) {
        qsizetype offset = 0;
        while (offset < data.size()) {
            const int chunk = static_cast<int>(data.size() - offset);
            const int sent = ssl ? SSL_write(ssl, data.constData() + offset, chunk)
                                 : static_cast<int>(::send(connection, data.constData() + offset, chunk, MSG_NOSIGNAL));
            if (sent <= 0)
                return;
            offset += sent;
        }
    };

    QByteArray request;
    char buffer[4096];
    for (;;) {
        // The length is checked before each read, so reading stops as soon as the announced body
        // is complete, even if the client keeps the connection open.
        const qsizetype expected = expectedLength(request);
        if (expected >= 0 && request.size() >= expected)
            break;
        const int got = receive(buffer, sizeof buffer);
        if (got <= 0)
            break;
        request.append(buffer, got);
    }
    {
        std::lock_guard lock(m_mutex);
        // Whatever arrived is recorded, even an empty or cut-off request from a client that closed
        // early.
        m_requests.append(request);
    }

    if (m_mode == Mode::Silent) {
        // Longer than any time-out a client may have, and bounded all the same.
        const auto giveUp = std::chrono::steady_clock::now() + WaitLimit;
        while (!m_stop && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
        sendAll(m_response);
        // Sends the TLS close_notify before the connection is closed.
        if (ssl)
            SSL_shutdown(ssl);
    }
    if (ssl) {
        ERR_clear_error();
        SSL_free(ssl);
    }
}

QByteArray requestHead(const QByteArray &request)
{
    const qsizetype end = request.indexOf("\r\n\r\n");
    return end < 0 ? request : request.left(end);
}

QByteArray requestBody(const QByteArray &request)
{
    const qsizetype end = request.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : request.mid(end + 4);
}

QList<QByteArray> headerValues(const QByteArray &request, const QByteArray &name)
{
    QList<QByteArray> values;
    const QList<QByteArray> lines = requestHead(request).split('\n');
    // Starts at 1 to skip the request line. Each matching header is added in order, so repeated
    // headers give several values.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        // colon > 0 skips lines with no name before the colon.
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            values.append(line.mid(colon + 1).trimmed());
    }
    return values;
}

RefusingPort::RefusingPort()
{
    // The socket stays bound without listening, so connections are refused and no other bind takes
    // the port while this object lives.
    m_socket = bindLoopback(m_port);
}

RefusingPort::~RefusingPort()
{
    ::close(m_socket);
}

} // namespace Norvale::Test
