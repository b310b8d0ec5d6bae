#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Norvale::Test {

/// A self-signed certificate and its key, made at run time for "localhost" and 127.0.0.1.
class TlsIdentity
{
public:
    TlsIdentity();
    std::string certificatePem() const;
    X509 *certificate() const { return m_certificate.get(); }
    EVP_PKEY *key() const { return m_key.get(); }

private:
    struct KeyDeleter
    {
        void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
    };
    struct CertificateDeleter
    {
        void operator()(X509 *certificate) const { X509_free(certificate); }
    };
    std::unique_ptr<EVP_PKEY, KeyDeleter> m_key;
    std::unique_ptr<X509, CertificateDeleter> m_certificate;
};

/// A TlsIdentity with its certificate in a PEM file of its own, for a client to trust.
class TrustedTlsIdentity : public TlsIdentity
{
public:
    TrustedTlsIdentity();
    QString trustFile() const { return m_directory.filePath(QStringLiteral("trust.pem")); }

private:
    QTemporaryDir m_directory;
};

/// A blocking HTTP(S) server on 127.0.0.1 with an ephemeral port. It serves connections one at a
/// time, records every raw request (head and body) and answers each with the same canned bytes,
/// or, when silent, reads the request and holds the connection without answering until the server
/// is destroyed (at most WaitLimit, so that a client that never gives up fails its test, not hangs it).
/// A plain server in PlainOnly mode drops a TLS handshake at once, so that an "https://" attempt
/// fails fast and only the plain retry is served.
class LoopbackServer
{
public:
    enum class Mode { Answer, Silent, PlainOnly };

    explicit LoopbackServer(QByteArray response, const TlsIdentity *tls = nullptr, Mode mode = Mode::Answer);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    quint16 port() const { return m_port; }
    QList<QByteArray> requests() const;
    int failedHandshakes() const { return m_failedHandshakes; }

    /// Canned answer with the given status line (e.g. "200 OK"), content type (omitted when empty) and body.
    static QByteArray response(const QByteArray &status, const QByteArray &contentType, const QByteArray &body);

private:
    void run();
    void serve(int connection);

    QByteArray m_response;
    Mode m_mode;
    int m_listener = -1;
    quint16 m_port = 0;
    SSL_CTX *m_tls = nullptr;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_failedHandshakes{0};
    mutable std::mutex m_mutex;
    QList<QByteArray> m_requests;
    std::thread m_thread;
};

/// The head and the body of a raw request.
QByteArray requestHead(const QByteArray &request);
QByteArray requestBody(const QByteArray &request);
/// Every header line of a raw request whose name matches, case-insensitively, e.g. "content-type".
QList<QByteArray> headerValues(const QByteArray &request, const QByteArray &name);

/// A port on 127.0.0.1 that is bound but not listening, so connections to it are refused.
class RefusingPort
{
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;
    quint16 port() const { return m_port; }

private:
    int m_socket = -1;
    quint16 m_port = 0;
};

} // namespace Norvale::Test
