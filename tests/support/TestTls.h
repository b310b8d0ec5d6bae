#pragma once

#include "core/Posix.h"

#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/socket.h>

struct ssl_st;
struct ssl_ctx_st;

namespace Norvale::Test {

/// A certificate and its key as PEM files.
struct TlsFilePair
{
    QString certificate;
    QString key;
};

/**
 * Certificates made at run time into a folder (keys mode 0600, never kept anywhere else): a CA,
 * a receiver's certificate it signed for localhost, 127.0.0.1 and ::1, and clients' certificates:
 * one it signed, one it signed that has expired, a self-signed one and one another CA signed.
 */
class TestPki
{
public:
    explicit TestPki(const QString &folder);

    QString caFile() const { return m_folder + QStringLiteral("/ca.pem"); }
    TlsFilePair receiver() const { return pair(QStringLiteral("receiver")); }
    TlsFilePair goodClient() const { return pair(QStringLiteral("client")); }
    TlsFilePair expiredClient() const { return pair(QStringLiteral("expired")); }
    TlsFilePair selfSignedClient() const { return pair(QStringLiteral("self-signed")); }
    TlsFilePair otherCaClient() const { return pair(QStringLiteral("other-ca")); }

private:
    TlsFilePair pair(const QString &name) const
    {
        return {m_folder + u'/' + name + QStringLiteral(".pem"), m_folder + u'/' + name + QStringLiteral(".key")};
    }
    QString m_folder;
};

/**
 * A TLS client over a blocking loopback connection, its TLS run over memory buffers so that a test
 * decides how the encrypted bytes go out: whole, or cut into pieces of `chunk` bytes, each sent
 * on its own.
 */
class TlsTestClient
{
public:
    struct Options
    {
        int family = AF_INET;
        TlsFilePair identity; // empty: no client certificate
        QString trustCa; // empty: the receiver's certificate is not checked
        int minVersion = 0; // TLS1_VERSION etc.; 0: the library's default
        int maxVersion = 0;
        std::size_t chunk = 0; // 0: each flight in one send
    };

    TlsTestClient(std::uint16_t port, const Options &options);
    ~TlsTestClient();
    TlsTestClient(const TlsTestClient &) = delete;
    TlsTestClient &operator=(const TlsTestClient &) = delete;

    bool connected() const { return m_fd.get() >= 0; }
    /// Shakes hands; false with error() set when it fails. With TLS 1.3 a client's side may finish
    /// before the receiver has judged its certificate: the receiver's verdict comes later.
    bool handshake();
    /// Encrypts and sends bytes; false when the connection is gone.
    bool send(std::string_view bytes);
    /// Sends raw bytes on the socket, past TLS (to stop in the middle of a handshake).
    bool sendRaw(std::string_view bytes);
    /// Whether the receiver closes the connection within limit, reading (and dropping) what it sends.
    bool closedByServer(std::chrono::milliseconds limit);
    const std::string &error() const { return m_error; }
    /// The protocol agreed, e.g. "TLSv1.3".
    std::string version() const;

private:
    bool flush();
    bool fill();

    Posix::Fd m_fd;
    ssl_ctx_st *m_context = nullptr;
    ssl_st *m_ssl = nullptr;
    std::size_t m_chunk = 0;
    std::string m_error;
};

} // namespace Norvale::Test
