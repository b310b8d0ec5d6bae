/*
 * Builds a throwaway certificate authority and its certificates as PEM files, and drives a TLS
 * client for tests against the receiver. The client's SSL object never touches the socket: flush()
 * moves what it wrote into its write memory buffer out to the socket, in pieces of chunk bytes
 * when chunk is set, and fill() moves what the socket received into its read buffer. handshake()
 * and send() both rely on that round trip. Every certificate-making step goes through require(),
 * so TestPki's constructor throws std::runtime_error at the first step that fails.
 */
#include "tests/support/TestTls.h"

#include "tests/support/Network.h"
#include "tests/support/Waits.h"

#include <QFile>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace Norvale::Test {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

void require(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(std::string("making test certificates: ") + what);
}

Key newKey()
{
    Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    require(key != nullptr, "a key");
    return key;
}

// The context names both issuer and subject, so "hash" and "keyid" are worked out from the right
// certificates. X509_add_ext stores its own copy, which is why the local extension is freed.
void addExtension(X509 *certificate, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr, value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

/// A certificate for key with the common name, signed by issuerKey as issuer (itself when null),
/// valid from notBefore to notAfter seconds from now.
Certificate newCertificate(const char *commonName, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuerKey, long notBefore,
                           long notAfter, bool ca, const char *usage, const char *altNames)
{
    Certificate certificate(X509_new(), &X509_free);
    X509 *c = certificate.get();
    // Version value 2 means X.509 v3, which the extensions below need.
    X509_set_version(c, 2);
    unsigned char serial[16];
    require(RAND_bytes(serial, sizeof serial) == 1, "a serial");
    // Clearing the top bit keeps the 128-bit serial positive as an ASN.1 integer; for example a
    // first byte of 0xC3 becomes 0x43.
    serial[0] &= 0x7F;
    BIGNUM *number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(c));
    BN_free(number);
    // The offsets are in seconds from now: -Day makes a certificate valid from a day ago, and the
    // expired one runs from 30 days ago to one day ago.
    X509_gmtime_adj(X509_getm_notBefore(c), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(c), notAfter);
    X509_set_pubkey(c, key);
    X509_NAME *name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName), -1, -1,
                               0);
    // With no issuer the certificate names and signs itself.
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509 *signer = issuer ? issuer : c;
    addExtension(c, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(c, signer, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    addExtension(c, signer, NID_subject_key_identifier, "hash");
    // Only an issued certificate gets an authority key identifier, taken from the issuer's subject
    // key identifier that the "hash" line gave every certificate.
    if (issuer)
        addExtension(c, signer, NID_authority_key_identifier, "keyid");
    if (usage)
        addExtension(c, signer, NID_ext_key_usage, usage);
    if (altNames)
        addExtension(c, signer, NID_subject_alt_name, altNames);
    require(X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "a signature");
    return certificate;
}

void writePem(const QString &path, X509 *certificate, EVP_PKEY *key)
{
    const QByteArray name = QFile::encodeName(path);
    std::FILE *file = std::fopen(name.constData(), "wb");
    require(file != nullptr, "a file");
    // The mode is set before anything is written, so the private key is never in the file under a
    // wider mode.
    if (key)
        ::fchmod(::fileno(file), 0600);
    // The key is written without encryption, so the client and receiver can load it without a
    // passphrase.
    const bool ok = key ? PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                        : PEM_write_X509(file, certificate) == 1;
    // The file is closed before require() can throw, so a failed write does not leave it open.
    std::fclose(file);
    require(ok, "a PEM file");
}

} // namespace

TestPki::TestPki(const QString &folder)
    : m_folder(folder)
{
    constexpr long Day = 86400;
    const Key caKey = newKey();
    const Certificate ca =
        newCertificate("Norvale Test CA", caKey.get(), nullptr, nullptr, -Day, 30 * Day, true, nullptr, nullptr);
    writePem(caFile(), ca.get(), nullptr);
    // The second CA is never written to the folder: only the client certificate it signs appears
    // there, and ca.pem does not lead back to it.
    const Key otherCaKey = newKey();
    const Certificate otherCa =
        newCertificate("Another Test CA", otherCaKey.get(), nullptr, nullptr, -Day, 30 * Day, true, nullptr, nullptr);

    const auto issue = [&](const QString &name, const char *commonName, X509 *issuer, EVP_PKEY *issuerKey,
                           long notBefore, long notAfter, const char *usage, const char *altNames) {
        const Key key = newKey();
        const Certificate certificate =
            newCertificate(commonName, key.get(), issuer, issuerKey, notBefore, notAfter, false, usage, altNames);
        const TlsFilePair files = pair(name);
        writePem(files.certificate, certificate.get(), nullptr);
        writePem(files.key, nullptr, key.get());
    };
    // The alternative names cover both addresses the client passes to SSL_set1_host.
    issue(QStringLiteral("receiver"), "localhost", ca.get(), caKey.get(), -Day, 30 * Day, "serverAuth",
          "DNS:localhost,IP:127.0.0.1,IP:::1");
    issue(QStringLiteral("client"), "sender.test", ca.get(), caKey.get(), -Day, 30 * Day, "clientAuth", nullptr);
    issue(QStringLiteral("expired"), "old-sender.test", ca.get(), caKey.get(), -30 * Day, -Day, "clientAuth", nullptr);
    issue(QStringLiteral("self-signed"), "self.test", nullptr, nullptr, -Day, 30 * Day, "clientAuth", nullptr);
    issue(QStringLiteral("other-ca"), "stranger.test", otherCa.get(), otherCaKey.get(), -Day, 30 * Day, "clientAuth",
          nullptr);
}

TlsTestClient::TlsTestClient(std::uint16_t port, const Options &options)
    : m_fd(ConnectTcp(options.family, port))
    , m_chunk(options.chunk)
{
    // When the connection fails, m_context and m_ssl stay null and handshake() reports "not
    // connected".
    if (m_fd.get() < 0)
        return;
    // Turning off Nagle's delay makes each chunk that flush() sends leave on its own instead of
    // being merged with the next.
    const int on = 1;
    ::setsockopt(m_fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    m_context = SSL_CTX_new(TLS_client_method());
    if (options.minVersion != 0 || options.maxVersion != 0) {
        // The old versions are off at the default security level; a client that offers them must
        // be let down to where they are allowed.
        SSL_CTX_set_security_level(m_context, 0);
        SSL_CTX_set_cipher_list(m_context, "DEFAULT:@SECLEVEL=0");
    }
    if (options.minVersion != 0)
        SSL_CTX_set_min_proto_version(m_context, options.minVersion);
    if (options.maxVersion != 0)
        SSL_CTX_set_max_proto_version(m_context, options.maxVersion);
    if (!options.identity.certificate.isEmpty()) {
        SSL_CTX_use_certificate_chain_file(m_context, QFile::encodeName(options.identity.certificate).constData());
        SSL_CTX_use_PrivateKey_file(m_context, QFile::encodeName(options.identity.key).constData(), SSL_FILETYPE_PEM);
    }
    if (!options.trustCa.isEmpty()) {
        SSL_CTX_load_verify_locations(m_context, QFile::encodeName(options.trustCa).constData(), nullptr);
        // The receiver's certificate is checked only when a CA file is given.
        SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER, nullptr);
    }
    m_ssl = SSL_new(m_context);
    if (!options.trustCa.isEmpty())
        SSL_set1_host(m_ssl, options.family == AF_INET6 ? "::1" : "127.0.0.1");
    // Memory buffers take the place of the socket, so flush() and fill() decide when and how the
    // encrypted bytes travel.
    SSL_set_bio(m_ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(m_ssl);
}

TlsTestClient::~TlsTestClient()
{
    SSL_free(m_ssl);
    SSL_CTX_free(m_context);
}

bool TlsTestClient::flush()
{
    BIO *out = SSL_get_wbio(m_ssl);
    char buffer[16 * 1024];
    for (;;) {
        // Each read takes at most chunk bytes, capped at the buffer's 16 KiB. For example, with
        // chunk 5 and 300 bytes pending, the record goes out in 60 separate sends. When nothing is
        // left to read, the function returns true.
        const int n = BIO_read(out, buffer, int(m_chunk != 0 ? std::min(m_chunk, sizeof buffer) : sizeof buffer));
        if (n <= 0)
            return true;
        if (!sendRaw(std::string_view(buffer, std::size_t(n))))
            return false;
    }
}

bool TlsTestClient::sendRaw(std::string_view bytes)
{
    return SendAll(m_fd.get(), bytes);
}

bool TlsTestClient::fill()
{
    pollfd p{m_fd.get(), POLLIN, 0};
    // Waits at most WaitLimit for data; a timeout, a socket error or the peer closing all return
    // false.
    if (::poll(&p, 1, int(WaitLimit.count())) <= 0)
        return false;
    char buffer[16 * 1024];
    const ssize_t n = ::recv(m_fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0)
        return false;
    BIO_write(SSL_get_rbio(m_ssl), buffer, int(n));
    return true;
}

bool TlsTestClient::handshake()
{
    if (!m_ssl) {
        m_error = "not connected";
        return false;
    }
    for (;;) {
        // Clears the library's error queue so that a stale error from an earlier call is not
        // reported as this handshake's reason.
        ERR_clear_error();
        const int result = SSL_do_handshake(m_ssl);
        // Flushes before looking at the result, so the client's last flight still goes out on the
        // round that returns 1.
        if (!flush()) {
            m_error = "the receiver closed the connection";
            return false;
        }
        if (result == 1)
            return true;
        const int error = SSL_get_error(m_ssl, result);
        // Only a wait for more input keeps the loop going; any other failure ends it with the
        // first queued reason, or "handshake failed" when the queue is empty.
        if (error != SSL_ERROR_WANT_READ) {
            const unsigned long code = ERR_get_error();
            const char *reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
            m_error = reason ? reason : "handshake failed";
            return false;
        }
        if (!fill()) {
            m_error = "the receiver closed the connection";
            return false;
        }
    }
}

bool TlsTestClient::send(std::string_view bytes)
{
    // A partial write counts as failure; the encrypted records only leave the memory buffer when
    // flush() sends them.
    if (SSL_write(m_ssl, bytes.data(), int(bytes.size())) != int(bytes.size()))
        return false;
    return flush();
}

bool TlsTestClient::closedByServer(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The time left is recomputed from a fixed deadline each round, so repeated reads never
        // stretch the wait past limit.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{m_fd.get(), POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = ::recv(m_fd.get(), buffer, sizeof buffer, 0);
        // Counts an orderly end of stream or a reset as closed; any other receive error counts as
        // not closed.
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false;
        // An alert or a session ticket: read on to the end.
    }
}

std::string TlsTestClient::version() const
{
    // Returns an empty string when there is no SSL object, which happens when the connection
    // failed.
    return m_ssl ? SSL_get_version(m_ssl) : "";
}

} // namespace Norvale::Test
