#pragma once

#include "logging/logger.hpp"
#include "net/certificate_selector.hpp"
#include "net/tls_session_cache.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;

namespace net {

// What the TLS listener serves with, from the Listen settings.
struct TlsFiles {
    std::string certFile;  // PEM: the leaf first, then its chain
    std::string keyFile;   // PEM: RSA, ECDSA or Ed25519, not encrypted
    bool mutual = false;   // client certificates are asked for by `clientAuth`
    std::string trustCaFile;
    int64_t clientAuth = 4;
    // Set: certificates are chosen per name by it, and the pair above (optional then) serves
    // the names it leaves to the listener.
    CertificateSelector* selector = nullptr;
    bool http2 = false;  // ALPN offers "h2" first
};

// A TLS set-up that cannot serve: the text names the setting and the file.
struct TlsSetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The server side of TLS: a modern profile (TLS 1.2 and 1.3, forward secret AEAD suites only),
// ALPN "h2" (when asked for), "http/1.1" or "http/1.0", session resumption by a session cache and
// by tickets whose keys rotate in memory, and the client-certificate policy. A certificate pair
// replaced on disk is taken up by refresh(); new handshakes use it, those under way keep the one
// they started with.
class TlsContext {
public:
    // Throws TlsSetupError when a file is missing, unreadable or malformed, the key does not
    // match the certificate, or the client-certificate settings cannot be served.
    TlsContext(TlsFiles files, logging::Logger& log);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // A new connection's TLS state on the current pair; null when OpenSSL has no memory.
    SSL* newConnection() const;

    // Every few seconds, from one thread: takes up a replaced certificate pair (a replacement
    // that does not load is logged once and the pair in use stays), rotates the ticket keys,
    // and warns once a day about a certificate that has expired or expires within 14 days.
    void refresh(std::chrono::system_clock::time_point now);

    // The subject of the client certificate the handshake verified, or the one it resumed a
    // session of; empty when there is none.
    std::string verifiedPeerSubject(SSL* ssl) const;

    // What the TLS 1.2 session cache holds now, in bytes: at most kSessionCacheBytes.
    size_t sessionCacheBytes() const { return sessions_.bytes(); }

    // A client's certificate chain may be this large; a larger one fails the handshake.
    static constexpr long kClientChainBytes = 16 * 1024;
    static constexpr size_t kSessionCacheBytes = 4 * 1024 * 1024;

    struct TicketKeys;

private:
    static int onClientHello(SSL* ssl, int* alert, void* self);
    static int onNewSession(SSL* ssl, SSL_SESSION* session);
    static SSL_SESSION* onSessionLookup(SSL* ssl, const unsigned char* id, int length, int* copy);
    static void onSessionRemoved(SSL_CTX* ctx, SSL_SESSION* session);

    struct Loaded {
        std::shared_ptr<SSL_CTX> context;
        int64_t notAfter = 0;  // of the leaf, seconds since the epoch
    };

    // The certificate pair as the files hold it now, in a context of its own.
    Loaded load() const;
    void warnAboutExpiry(std::chrono::system_clock::time_point now);

    const TlsFiles files_;
    const bool hasPair_;  // false: every certificate comes from the selector
    logging::Logger& log_;
    std::unique_ptr<TicketKeys> tickets_;
    TlsSessionCache sessions_;  // shared by the pairs, as the ticket keys are

    mutable std::mutex mutex_;  // current_, between refresh() and new connections
    std::shared_ptr<SSL_CTX> current_;

    // Of refresh(), on its one thread.
    std::string loadedSignature_;  // the files as they were when the pair in use loaded
    std::string failedSignature_;  // the files as they were when a replacement failed
    int64_t notAfter_ = 0;         // of the leaf in use, seconds since the epoch
    std::chrono::system_clock::time_point nextExpiryWarning_{};
};

}  // namespace net
