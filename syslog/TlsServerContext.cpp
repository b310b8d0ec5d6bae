#include "syslog/TlsServerContext.h"

#include "core/Posix.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace Norvale {

namespace {

/// OpenSSL's reason for the last failure, or fallback when it gave none.
QString lastTlsError(const char *fallback)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char *reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return QString::fromLatin1(reason ? reason : fallback);
}

/// A file that cannot be opened for reading gets the system's reason, not OpenSSL's guess.
void requireReadable(const QString &what, const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    std::FILE *file = std::fopen(name.constData(), "rb");
    if (!file)
        throw TlsSetupError(QStringLiteral("cannot read the %1 \"%2\": %3").arg(what, path, Posix::ErrorText(errno)));
    std::fclose(file);
}

} // namespace

TlsServerContext::TlsServerContext(const TlsFiles &files)
    : m_verifyPeer(files.verifyPeer)
{
    if (files.verifyPeer && files.ca.isEmpty())
        throw TlsSetupError(QStringLiteral("checking the clients' certificates needs the CA file that signs them"));
    requireReadable(QStringLiteral("certificate file"), files.certificate);
    requireReadable(QStringLiteral("key file"), files.key);
    if (!files.ca.isEmpty())
        requireReadable(QStringLiteral("CA file"), files.ca);

    ERR_clear_error();
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    if (!context)
        throw TlsSetupError(QStringLiteral("cannot set up TLS: %1").arg(lastTlsError("out of memory")));
    SSL_CTX *ctx = context.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A sender that drops the connection without TLS's closing message ends it like a TCP close:
    // the frames themselves say whether the last message is whole.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // An idle connection keeps no read or write buffer: a thousand of them cost little.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    // Nothing is sent after the handshake: session tickets that a sender never reads would turn
    // its close into a reset, which throws away what the receiver has not read yet.
    SSL_CTX_set_num_tickets(ctx, 0);

    const QByteArray certificate = QFile::encodeName(files.certificate);
    if (SSL_CTX_use_certificate_chain_file(ctx, certificate.constData()) != 1)
        throw TlsSetupError(QStringLiteral("cannot use the certificate file \"%1\": %2")
                                .arg(files.certificate, lastTlsError("not a PEM certificate")));
    // Read apart from the certificate, so that a key of another certificate is told from no key.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(nullptr, &EVP_PKEY_free);
    {
        const QByteArray name = QFile::encodeName(files.key);
        std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(name.constData(), "r"), &BIO_free);
        if (file)
            key.reset(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    }
    if (!key)
        throw TlsSetupError(
            QStringLiteral("cannot use the key file \"%1\": %2").arg(files.key, lastTlsError("not a PEM private key")));
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        throw TlsSetupError(QStringLiteral("the key file \"%1\" does not belong to the certificate file \"%2\"")
                                .arg(files.key, files.certificate));
    ERR_clear_error();
    if (!files.ca.isEmpty()) {
        const QByteArray ca = QFile::encodeName(files.ca);
        if (SSL_CTX_load_verify_locations(ctx, ca.constData(), nullptr) != 1)
            throw TlsSetupError(QStringLiteral("cannot use the CA file \"%1\": %2")
                                    .arg(files.ca, lastTlsError("no PEM certificate in it")));
        // Tells clients which CAs are taken, so one with several certificates picks the right one.
        if (STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(ca.constData()))
            SSL_CTX_set_client_CA_list(ctx, names);
        ERR_clear_error();
    }
    if (files.verifyPeer)
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Resumed sessions must belong to this receiver (required once clients are verified).
    static const unsigned char sessionContext[] = "norvale";
    SSL_CTX_set_session_id_context(ctx, sessionContext, sizeof sessionContext - 1);
    m_context = context.release();
}

TlsServerContext::~TlsServerContext()
{
    SSL_CTX_free(m_context);
}

QString TlsServerContext::KeyFileWarning(const QString &key)
{
    struct stat info
    { };
    if (::stat(QFile::encodeName(key).constData(), &info) != 0)
        return {};
    const unsigned others = info.st_mode & (S_IRWXG | S_IRWXO);
    if (others == 0)
        return {};
    return QStringLiteral("the key file \"%1\" can be read or written by others than its owner (mode %2); "
                          "chmod 600 it")
        .arg(key)
        .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
}

} // namespace Norvale
