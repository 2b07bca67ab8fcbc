#include "net/tls_context.hpp"

#include "net/certificate_time.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <vector>

namespace net {

namespace {

using Clock = std::chrono::system_clock;

// Forward secrecy and AEAD only; TLS 1.3's own suites are all of that kind.
constexpr char kCiphers12[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr char kSuites13[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr char kGroups[] = "X25519:P-256:P-384";
constexpr unsigned char kSessionContext[] = "kelvra-workflow";
// A ticket stays readable for one lifetime after its key stops issuing: the previous key is
// kept that long, so the session lifetime is the same.
constexpr auto kSessionLifetime = std::chrono::hours(1);
constexpr auto kExpiryWarningAhead = std::chrono::hours(24 * 14);
constexpr auto kExpiryWarningEvery = std::chrono::hours(24);

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The first reason OpenSSL recorded on this thread; the record is emptied.
std::string sslReason() {
    const unsigned long first = ERR_get_error();
    ERR_clear_error();
    const char* reason = first ? ERR_reason_error_string(first) : nullptr;
    return reason ? reason : "unknown failure";
}

[[noreturn]] void fail(std::string_view setting, const std::string& path, std::string_view why) {
    throw TlsSetupError(std::string(setting) + " " + path + ": " + std::string(why));
}

BioPtr openFile(std::string_view setting, const std::string& path) {
    if (path.empty()) throw TlsSetupError(std::string(setting) + " is empty: name a PEM file");
    errno = 0;
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) {
        const int error = errno;
        ERR_clear_error();
        fail(setting, path, std::string("open: ") + std::strerror(error ? error : EIO));
    }
    return bio;
}

// Every certificate of a PEM file, in order.
std::vector<X509Ptr> readCertificates(std::string_view setting, const std::string& path) {
    BioPtr bio = openFile(setting, path);
    std::vector<X509Ptr> certificates;
    while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        certificates.emplace_back(c);
    }
    // The loop ends at the end of the file, or at a block that does not parse.
    const unsigned long last = ERR_peek_last_error();
    if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
    } else if (last) {
        fail(setting, path, "malformed certificate: " + sslReason());
    }
    if (certificates.empty()) fail(setting, path, "holds no PEM certificate");
    return certificates;
}

// Encrypted keys would need a pass phrase typed in at start: refused, never asked for.
int noPassphrase(char*, int, int, void*) {
    return 0;
}

KeyPtr readKey(const std::string& path) {
    BioPtr bio = openFile("HTTPSKeyFile", path);
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    if (!key) fail("HTTPSKeyFile", path, "no usable PEM private key (" + sslReason() + ")");
    return key;
}

// What identifies a file's content without reading it: a replacement changes one of these.
std::string fileSignature(const std::string& path) {
    struct stat st {};

    if (::stat(path.c_str(), &st) != 0) return "missing";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
           std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

int acceptAnyCertificate(int, X509_STORE_CTX*) {
    return 1;
}

constexpr unsigned char kAcmeTls1[] = {10, 'a', 'c', 'm', 'e', '-', 't', 'l', 's', '/', '1'};

// Whether an ALPN protocol list (each name after its length byte) holds `wanted`.
bool offers(const unsigned char* list, size_t length, const unsigned char* wanted) {
    for (size_t i = 0; i < length; i += size_t(list[i]) + 1) {
        if (i + 1 + list[i] <= length && list[i] == wanted[0] &&
            std::memcmp(list + i + 1, wanted + 1, wanted[0]) == 0) {
            return true;
        }
    }
    return false;
}

// `files`: the context's; with a selector, a certificate authority's validation may ask for
// "acme-tls/1" (the client hello has already refused such a handshake when no validation
// waits for it).
int selectProtocol(SSL*,
                   const unsigned char** out,
                   unsigned char* outLength,
                   const unsigned char* offered,
                   unsigned int offeredLength,
                   void* files) {
    const TlsFiles& set = *static_cast<const TlsFiles*>(files);
    if (set.selector && offers(offered, offeredLength, kAcmeTls1)) {
        *out = kAcmeTls1 + 1;
        *outLength = kAcmeTls1[0];
        return SSL_TLSEXT_ERR_OK;
    }
    // Ours in order of preference: the first of them the client offers is chosen.
    static const unsigned char withHttp2[] = "\x02h2\x08http/1.1\x08http/1.0";
    const unsigned char* ours = set.http2 ? withHttp2 : withHttp2 + 3;
    const unsigned int oursLength = sizeof withHttp2 - 1 - (set.http2 ? 0 : 3);
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLength, ours, oursLength, offered, offeredLength) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol (RFC 7301)
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// Keys for session tickets: new tickets are sealed with the current key, and tickets of the
// previous one are still opened until it rotates out as well; every ticket opened is renewed.
struct TlsContext::TicketKeys {
    struct Key {
        unsigned char name[16];
        unsigned char cipher[32];
        unsigned char mac[32];
    };

    std::mutex mutex;
    Key current{};
    Key previous{};
    bool hasPrevious = false;
    Clock::time_point rotateAt{};

    void rotate(Clock::time_point now) {
        std::lock_guard lock(mutex);
        if (rotateAt != Clock::time_point{}) {
            previous = current;
            hasPrevious = true;
        }
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&current), sizeof current) != 1) {
            // No fresh key: keep issuing with the one there is rather than with zeros.
            if (hasPrevious) current = previous;
        }
        rotateAt = now + kSessionLifetime;
    }

    static int callback(SSL* ssl,
                        unsigned char* name,
                        unsigned char* iv,
                        EVP_CIPHER_CTX* cipher,
                        EVP_MAC_CTX* mac,
                        int seal) {
        TicketKeys* keys =
            static_cast<TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))->tickets_.get();
        Key key;
        {
            std::lock_guard lock(keys->mutex);
            if (seal) {
                key = keys->current;
                std::memcpy(name, key.name, sizeof key.name);
            } else if (std::memcmp(name, keys->current.name, sizeof key.name) == 0) {
                key = keys->current;
            } else if (keys->hasPrevious &&
                       std::memcmp(name, keys->previous.name, sizeof key.name) == 0) {
                key = keys->previous;
            } else {
                return 0;  // unknown key: a full handshake
            }
        }
        if (seal && RAND_bytes(iv, EVP_MAX_IV_LENGTH) != 1) return -1;
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.mac, sizeof key.mac),
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
            OSSL_PARAM_construct_end(),
        };
        if (!EVP_MAC_CTX_set_params(mac, params)) return -1;
        const int ok = seal
                           ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.cipher, iv)
                           : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.cipher, iv);
        // Opened, and renewed under the current key: a TLS 1.3 client uses each ticket once
        // (RFC 8446 C.4), so without a fresh one it would resume once and no more.
        return ok ? (seal ? 1 : 2) : -1;
    }
};

TlsContext::TlsContext(TlsFiles files, logging::Logger& log)
    : files_(std::move(files)),
      hasPair_(!files_.selector || !files_.certFile.empty() || !files_.keyFile.empty()),
      log_(log),
      tickets_(std::make_unique<TicketKeys>()),
      sessions_(kSessionCacheBytes, kSessionLifetime) {
    if (files_.mutual && (files_.clientAuth < 0 || files_.clientAuth > 4)) {
        throw TlsSetupError("ClientAuth " + std::to_string(files_.clientAuth) +
                            ": not a client-certificate policy (0 to 4)");
    }
    tickets_->rotate(Clock::now());
    const std::string signature =
        fileSignature(files_.certFile) + "|" + fileSignature(files_.keyFile);
    Loaded loaded = load();
    current_ = std::move(loaded.context);
    notAfter_ = loaded.notAfter;
    loadedSignature_ = signature;
    warnAboutExpiry(Clock::now());
}

TlsContext::~TlsContext() = default;

TlsContext::Loaded TlsContext::load() const {
    std::vector<X509Ptr> certificates;
    KeyPtr key;
    if (hasPair_) {
        certificates = readCertificates("HTTPSCertFile", files_.certFile);
        key = readKey(files_.keyFile);
    }
    if (hasPair_ && X509_check_private_key(certificates.front().get(), key.get()) != 1) {
        ERR_clear_error();
        fail("HTTPSKeyFile",
             files_.keyFile,
             "does not match the certificate in HTTPSCertFile " + files_.certFile);
    }

    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context) throw TlsSetupError("tls: " + sslReason());
    SSL_CTX* ctx = context.get();
    auto check = [&](int ok, std::string_view what) {
        if (ok != 1) throw TlsSetupError("tls: " + std::string(what) + ": " + sslReason());
    };
    check(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION), "protocol versions");
    check(SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION), "protocol versions");
    check(SSL_CTX_set_cipher_list(ctx, kCiphers12), "TLS 1.2 ciphers");
    check(SSL_CTX_set_ciphersuites(ctx, kSuites13), "TLS 1.3 suites");
    check(SSL_CTX_set1_groups_list(ctx, kGroups), "groups");
    SSL_CTX_set_options(ctx,
                        SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION |
                            SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Idle connections give their buffers back; writes may be partial and retried from
    // another address, as the connection's buffers move.
    SSL_CTX_set_mode(ctx,
                     SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                         SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A record's header and body come in one read, not two.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, const_cast<TlsFiles*>(&files_));
    SSL_CTX_set_client_hello_cb(ctx, onClientHello, const_cast<TlsContext*>(this));

    if (!certificates.empty()) {
        check(SSL_CTX_use_certificate(ctx, certificates.front().get()), "certificate");
        for (size_t i = 1; i < certificates.size(); ++i) {
            check(SSL_CTX_add1_chain_cert(ctx, certificates[i].get()), "certificate chain");
        }
        check(SSL_CTX_use_PrivateKey(ctx, key.get()), "private key");
    }

    // Sessions are cached by us, not by OpenSSL, whose cache keeps each client's whole chain.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
    SSL_CTX_sess_set_new_cb(ctx, onNewSession);
    SSL_CTX_sess_set_get_cb(ctx, onSessionLookup);
    SSL_CTX_sess_set_remove_cb(ctx, onSessionRemoved);
    SSL_CTX_set_timeout(ctx, long(std::chrono::seconds(kSessionLifetime).count()));
    SSL_CTX_set_max_cert_list(ctx, kClientChainBytes);
    check(SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1),
          "session context");
    SSL_CTX_set_app_data(ctx, const_cast<TlsContext*>(this));
    check(SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, TicketKeys::callback), "ticket keys");

    if (files_.mutual) {
        std::vector<X509Ptr> authorities = readCertificates("TrustCaFile", files_.trustCaFile);
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
        for (const X509Ptr& ca : authorities) {
            check(X509_STORE_add_cert(store, ca.get()), "TrustCaFile");
            X509_NAME* name = X509_NAME_dup(X509_get_subject_name(ca.get()));
            if (name && !sk_X509_NAME_push(names, name)) X509_NAME_free(name);
        }
        SSL_CTX_set_client_CA_list(ctx, names);  // the context owns them now
        switch (files_.clientAuth) {
            case 0:
                SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
                break;
            case 1:
                SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, acceptAnyCertificate);
                break;
            case 2:
                SSL_CTX_set_verify(
                    ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyCertificate);
                break;
            case 3:
                SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
                break;
            default:
                SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
                break;
        }
    }
    if (certificates.empty()) return {std::move(context), 0};
    return {std::move(context), certificateSeconds(X509_get0_notAfter(certificates.front().get()))};
}

namespace {

// The host name of a server_name extension (RFC 6066); empty when it names none.
std::string_view hostNameOf(const unsigned char* data, size_t length) {
    if (length < 2) return {};
    size_t at = 2;
    while (at + 3 <= length) {
        const unsigned char type = data[at];
        const size_t size = size_t(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (at + size > length) return {};
        if (type == 0) return {reinterpret_cast<const char*>(data + at), size};
        at += size;
    }
    return {};
}

// The groups whose key exchange costs the server little: X25519 and P-256 take a tenth of
// P-384's time, which OpenSSL 3.0 computes with its generic arithmetic. In our order of preference.
struct CheapGroup {
    uint16_t code;  // in a client hello (RFC 8446 4.2.7)
    int nid;
};

constexpr CheapGroup kCheapGroups[] = {{0x001d, NID_X25519}, {0x0017, NID_X9_62_prime256v1}};

bool isCheap(uint16_t code) {
    for (const CheapGroup& group : kCheapGroups) {
        if (group.code == code) return true;
    }
    return false;
}

uint16_t codeAt(const unsigned char* at) {
    return uint16_t(at[0] << 8 | at[1]);
}

// A TLS 1.3 client's key shares (RFC 8446 4.2.8) are for the groups it guessed we take. When
// none is for a cheap group but it supports one, this connection takes the cheap ones alone,
// so the handshake asks for one by a HelloRetryRequest: a round trip more, and some 2 ms of the
// server's CPU less than a P-384 key pair, its derivation and the check of the client's point.
void askForCheapShare(SSL* ssl) {
    const unsigned char* shares = nullptr;
    size_t sharesLength = 0;
    const unsigned char* groups = nullptr;
    size_t groupsLength = 0;
    if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_key_share, &shares, &sharesLength) ||
        !SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &groups, &groupsLength) ||
        sharesLength < 2 || groupsLength < 2) {
        return;  // not TLS 1.3, or malformed: OpenSSL answers that itself
    }
    for (size_t at = 2; at + 4 <= sharesLength; at += 4 + codeAt(shares + at + 2)) {
        if (isCheap(codeAt(shares + at))) return;
    }
    int nids[std::size(kCheapGroups)];
    size_t count = 0;
    for (const CheapGroup& group : kCheapGroups) {
        for (size_t at = 2; at + 2 <= groupsLength; at += 2) {
            if (codeAt(groups + at) == group.code) {
                nids[count++] = group.nid;
                break;
            }
        }
    }
    if (count > 0) SSL_set1_groups(ssl, nids, count);
}

}  // namespace

int TlsContext::onClientHello(SSL* ssl, int* alert, void* self) {
    const auto& tls = *static_cast<const TlsContext*>(self);
    askForCheapShare(ssl);
    if (!tls.files_.selector) return SSL_CLIENT_HELLO_SUCCESS;
    const unsigned char* data = nullptr;
    size_t length = 0;
    std::string_view name;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &length)) {
        name = hostNameOf(data, length);
    }
    bool challenge = false;
    if (SSL_client_hello_get0_ext(
            ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &length) &&
        length >= 2) {
        challenge = offers(data + 2, length - 2, kAcmeTls1);
    }
    switch (tls.files_.selector->choose(ssl, name, challenge)) {
        case CertificateSelector::Choice::chosen:
            return SSL_CLIENT_HELLO_SUCCESS;
        case CertificateSelector::Choice::pending:
            return SSL_CLIENT_HELLO_RETRY;
        case CertificateSelector::Choice::fallback:
            if (tls.hasPair_ && !challenge) return SSL_CLIENT_HELLO_SUCCESS;
            [[fallthrough]];
        case CertificateSelector::Choice::refused:
            break;
    }
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
}

namespace {

// A session as OpenSSL serializes it (RFC 5246's state: cipher, master secret, times, ...),
// without the element that holds the client's certificate; empty when it does not serialize.
std::string serializedWithoutPeer(SSL_SESSION* session) {
    const int size = i2d_SSL_SESSION(session, nullptr);
    if (size <= 0) return {};
    std::string der(size_t(size), '\0');
    unsigned char* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_SSL_SESSION(session, &out) != size) return {};

    // A SEQUENCE of elements; the peer's certificate is the one tagged [3].
    const auto* in = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* at = in;
    long length = 0;
    int tag = 0, tagClass = 0;
    if (ASN1_get_object(&at, &length, &tag, &tagClass, size) != V_ASN1_CONSTRUCTED ||
        tag != V_ASN1_SEQUENCE || at + length != in + size) {
        return {};
    }
    std::string elements;
    while (at < in + size) {
        const unsigned char* element = at;
        // 0x80: malformed; 0x01: an indefinite length, which DER never has.
        if (ASN1_get_object(&at, &length, &tag, &tagClass, in + size - at) & 0x81) return {};
        at += length;
        if (tagClass == V_ASN1_CONTEXT_SPECIFIC && tag == 3) continue;
        elements.append(reinterpret_cast<const char*>(element), size_t(at - element));
    }
    std::string kept(size_t(ASN1_object_size(1, int(elements.size()), V_ASN1_SEQUENCE)), '\0');
    out = reinterpret_cast<unsigned char*>(kept.data());
    ASN1_put_object(&out, 1, int(elements.size()), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    std::memcpy(out, elements.data(), elements.size());
    return kept;
}

std::string idOf(const SSL_SESSION* session) {
    unsigned int length = 0;
    const unsigned char* id = SSL_SESSION_get_id(session, &length);
    return std::string(reinterpret_cast<const char*>(id), length);
}

TlsContext& contextOf(SSL_CTX* ctx) {
    return *static_cast<TlsContext*>(SSL_CTX_get_app_data(ctx));
}

}  // namespace

int TlsContext::onNewSession(SSL* ssl, SSL_SESSION* session) {
    // TLS 1.3 resumes by tickets alone.
    if (SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION) return 0;
    std::string id = idOf(session);
    std::string serialized = serializedWithoutPeer(session);
    if (id.empty() || serialized.empty()) return 0;
    TlsContext& tls = contextOf(SSL_get_SSL_CTX(ssl));
    tls.sessions_.add(std::move(id),
                      {std::move(serialized), tls.verifiedPeerSubject(ssl)},
                      TlsSessionCache::Clock::now());
    return 0;  // no reference kept
}

SSL_SESSION* TlsContext::onSessionLookup(SSL* ssl, const unsigned char* id, int length, int* copy) {
    *copy = 0;  // the session returned is OpenSSL's to free
    TlsContext& tls = contextOf(SSL_get_SSL_CTX(ssl));
    const std::optional<TlsSessionCache::Session> found = tls.sessions_.find(
        {reinterpret_cast<const char*>(id), size_t(length)}, TlsSessionCache::Clock::now());
    if (!found) return nullptr;
    const auto* in = reinterpret_cast<const unsigned char*>(found->serialized.data());
    SSL_SESSION* session = d2i_SSL_SESSION(nullptr, &in, long(found->serialized.size()));
    if (session && !found->subject.empty() &&
        !SSL_SESSION_set1_ticket_appdata(session, found->subject.data(), found->subject.size())) {
        SSL_SESSION_free(session);
        session = nullptr;
    }
    if (!session) ERR_clear_error();
    return session;
}

void TlsContext::onSessionRemoved(SSL_CTX* ctx, SSL_SESSION* session) {
    contextOf(ctx).sessions_.remove(idOf(session));
}

SSL* TlsContext::newConnection() const {
    std::lock_guard lock(mutex_);
    return SSL_new(current_.get());
}

void TlsContext::refresh(Clock::time_point now) {
    if (now >= tickets_->rotateAt) tickets_->rotate(now);

    const std::string signature =
        fileSignature(files_.certFile) + "|" + fileSignature(files_.keyFile);
    if (hasPair_ && signature != loadedSignature_ && signature != failedSignature_) {
        try {
            Loaded loaded = load();
            {
                std::lock_guard lock(mutex_);
                current_ = std::move(loaded.context);
            }
            notAfter_ = loaded.notAfter;
            loadedSignature_ = signature;
            failedSignature_.clear();
            nextExpiryWarning_ = {};
            log_.info("tls: serving the replaced certificate pair of %s and %s",
                      {files_.certFile, files_.keyFile});
        } catch (const TlsSetupError& e) {
            // Once per replacement: the next change to the files is tried afresh.
            failedSignature_ = signature;
            log_.error("tls: a replaced certificate pair does not load, the one in use stays: %s",
                       {e.what()});
        }
    }
    warnAboutExpiry(now);
}

void TlsContext::warnAboutExpiry(Clock::time_point now) {
    if (!hasPair_ || now < nextExpiryWarning_) return;
    nextExpiryWarning_ = now + kExpiryWarningEvery;
    const int64_t nowSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const int64_t ahead =
        std::chrono::duration_cast<std::chrono::seconds>(kExpiryWarningAhead).count();
    if (notAfter_ > nowSeconds + ahead) return;
    log_.warning(notAfter_ <= nowSeconds ? "tls: the certificate in %s expired on %s"
                                         : "tls: the certificate in %s expires on %s",
                 {files_.certFile, utcDateText(notAfter_)});
}

std::string TlsContext::verifiedPeerSubject(SSL* ssl) const {
    if (!files_.mutual || files_.clientAuth < 3) return {};
    if (SSL_get_verify_result(ssl) != X509_V_OK) return {};
    X509Ptr peer(SSL_get1_peer_certificate(ssl));
    if (!peer) {
        // A session resumed from the cache holds the subject instead of the certificate.
        void* subject = nullptr;
        size_t length = 0;
        if (!SSL_SESSION_get0_ticket_appdata(SSL_get0_session(ssl), &subject, &length)) return {};
        return std::string(static_cast<const char*>(subject), length);
    }
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out) return {};
    X509_NAME_print_ex(out.get(), X509_get_subject_name(peer.get()), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, size_t(std::max(0L, length)));
}

}  // namespace net
