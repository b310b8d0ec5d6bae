#pragma once

#include "core/Exception.h"

#include <QString>

struct ssl_ctx_st;

namespace Norvale {

/// A certificate, key or CA file that cannot be used to receive over TLS.
class TlsSetupError : public Exception
{
public:
    using Exception::Exception;
};

/// The files a TLS listener is set up from.
struct TlsFiles
{
    QString certificate; // PEM: the receiver's certificate, then any intermediate ones
    QString key; // PEM: its private key
    QString ca; // PEM: the CAs whose clients are accepted; empty: none
    bool verifyPeer = false; // accept only clients with a certificate that chains to ca
};

/**
 * The receiver's side of TLS, set up once from its files (read at construction only, so a
 * restart takes new ones): TLS 1.2 or later, no renegotiation, and with verifyPeer only clients
 * whose certificate chains to the CA file.
 */
class TlsServerContext
{
public:
    /// Throws TlsSetupError naming the file and what is wrong with it.
    explicit TlsServerContext(const TlsFiles &files);
    ~TlsServerContext();
    TlsServerContext(const TlsServerContext &) = delete;
    TlsServerContext &operator=(const TlsServerContext &) = delete;

    ssl_ctx_st *get() const { return m_context; }
    bool verifiesPeer() const { return m_verifyPeer; }

    /// A warning when the key file can be read or written by others than its owner; empty when
    /// it cannot (or cannot be looked at, which the set-up reports).
    static QString KeyFileWarning(const QString &key);

private:
    ssl_ctx_st *m_context = nullptr;
    bool m_verifyPeer = false;
};

} // namespace Norvale
