/*
 * Tests the server's TLS context through files on disk, captured log lines and real handshakes. A
 * fixture points the settings at a certificate and key in a temporary directory; tests write those
 * files, build a context, then look at the exception text, the log or new connections. Handshakes
 * need no sockets: client and server sit on the two ends of a memory BIO pair and are stepped in
 * turn on one thread. A derived fixture adds a CA and client certificates to check the limit on
 * chain size and what the session cache keeps.
 */
#include "net/tls_context.hpp"

#include "log_capture.hpp"
#include "temp_directory.hpp"
#include "test_certificates.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string>
#include <vector>

namespace {

using namespace test_certificates;
using Clock = std::chrono::system_clock;

class TlsContextTest : public testing::Test {
protected:
    // Sets the paths but creates no files, so a test has no pair until it writes one.
    void SetUp() override {
        files_.certFile = dir_.pathOf("cert.pem");
        files_.keyFile = dir_.pathOf("key.pem");
    }

    // A certificate pair in cert.pem and key.pem, the certificate valid until `toSeconds`.
    void writePair(KeyKind kind = KeyKind::ecdsaP256, long toSeconds = 30L * 86400) {
        Key key = makeKey(kind);
        dir_.write("cert.pem", pemOf(makeCertificate("localhost", key, nullptr, -3600, toSeconds)));
        dir_.write("key.pem", pemOf(key));
    }

    // Builds a context and drops it at once, returning the setup error's text, or an empty string
    // when the settings load.
    std::string setupFailure() {
        try {
            net::TlsContext context(files_, log_);
        } catch (const net::TlsSetupError& e) {
            return e.what();
        }
        return "";
    }

    // The messages logged that hold `text`.
    std::vector<std::string> linesContaining(const std::string& text) const {
        std::vector<std::string> found;
        for (const auto& line : captured_.lines()) {
            if (line.plain.message.find(text) != std::string::npos) {
                found.push_back(line.plain.message);
            }
        }
        return found;
    }

    TempDirectory dir_;
    logging::Logger log_;
    // Must follow log_, which it is initialized from: members are built in order of declaration.
    LogCapture& captured_ = LogCapture::into(log_);
    net::TlsFiles files_;
};

TEST_F(TlsContextTest, LoadsEachKindOfKey) {
    for (KeyKind kind : {KeyKind::ecdsaP256, KeyKind::rsa2048, KeyKind::ed25519}) {
        writePair(kind);
        net::TlsContext context(files_, log_);
        SSL* ssl = context.newConnection();
        ASSERT_NE(ssl, nullptr);
        EXPECT_NE(SSL_get_certificate(ssl), nullptr);
        SSL_free(ssl);
    }
    EXPECT_TRUE(linesContaining("tls:").empty());
}

TEST_F(TlsContextTest, StartFailuresNameTheSettingAndTheFile) {
    const Key other = makeKey();

    struct Case {
        const char* name;
        std::string certText;  // empty: no file
        std::string keyText;
        std::string expected;
    };

    const Key key = makeKey();
    const std::string cert = pemOf(makeCertificate("localhost", key));
    const std::string keyPem = pemOf(key);
    const Case cases[] = {
        {"missing certificate", "", keyPem, "HTTPSCertFile " + files_.certFile + ": open: "},
        {"missing key", cert, "", "HTTPSKeyFile " + files_.keyFile + ": open: "},
        {"no PEM block", "hello\n", keyPem, "HTTPSCertFile " + files_.certFile + ": holds no"},
        {"broken PEM block",
         "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         keyPem,
         "HTTPSCertFile " + files_.certFile + ": malformed certificate"},
        {"key that is a certificate", cert, cert, "HTTPSKeyFile " + files_.keyFile + ": no usable"},
        {"key of another pair",
         cert,
         pemOf(other),
         "HTTPSKeyFile " + files_.keyFile + ": does not match the certificate in HTTPSCertFile"},
    };
    for (const Case& c : cases) {
        // Files of the previous case must go, or a case with a missing file would find the old
        // one. Removing a file that does not exist is no error.
        std::filesystem::remove(files_.certFile);
        std::filesystem::remove(files_.keyFile);
        if (!c.certText.empty()) dir_.write("cert.pem", c.certText);
        if (!c.keyText.empty()) dir_.write("key.pem", c.keyText);
        const std::string failure = setupFailure();
        EXPECT_EQ(failure.rfind(c.expected, 0), 0u) << c.name << ": " << failure;
        // The key's text never shows in a message.
        EXPECT_EQ(failure.find("PRIVATE KEY"), std::string::npos) << c.name;
    }
}

TEST_F(TlsContextTest, EncryptedKeyIsRefusedWithoutAskingForAPassPhrase) {
    Key key = makeKey();
    dir_.write("cert.pem", pemOf(makeCertificate("localhost", key)));
    BIO* bio = BIO_new(BIO_s_mem());
    // With no callback given, OpenSSL takes the last argument as the pass phrase, and the key is
    // written as an encrypted block.
    PEM_write_bio_PrivateKey(
        bio, key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>("secret"));
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    dir_.write("key.pem", std::string(data, size_t(n)));
    BIO_free(bio);
    EXPECT_EQ(setupFailure().rfind("HTTPSKeyFile " + files_.keyFile + ": no usable", 0), 0u);
}

// One set of files moves through four outcomes: the CA file is absent, then empty, then holds a CA
// and loads, and last the policy number is one above its range while the files stay good.
TEST_F(TlsContextTest, MutualSettingsThatCannotServeStopTheStart) {
    writePair();
    files_.mutual = true;
    files_.trustCaFile = dir_.pathOf("ca.pem");
    EXPECT_EQ(setupFailure().rfind("TrustCaFile " + files_.trustCaFile + ": open: ", 0), 0u);
    dir_.write("ca.pem", "");
    EXPECT_EQ(setupFailure(), "TrustCaFile " + files_.trustCaFile + ": holds no PEM certificate");
    dir_.write("ca.pem", pemOf(makeAuthority("Test CA").certificate));
    EXPECT_EQ(setupFailure(), "");
    files_.clientAuth = 5;
    EXPECT_EQ(setupFailure(), "ClientAuth 5: not a client-certificate policy (0 to 4)");
}

// Five days of validity left is close enough to warn at construction. The time is passed to
// refresh, so no waiting is needed: one hour on, the warning is not repeated; 25 hours on, it is.
TEST_F(TlsContextTest, ExpiringCertificateIsServedWithAWarningOnceADay) {
    writePair(KeyKind::ecdsaP256, 5L * 86400);
    net::TlsContext context(files_, log_);
    EXPECT_EQ(linesContaining("tls: the certificate in " + files_.certFile + " expires on ").size(),
              1u);
    context.refresh(Clock::now() + std::chrono::hours(1));
    EXPECT_EQ(linesContaining("expires on").size(), 1u);
    context.refresh(Clock::now() + std::chrono::hours(25));
    EXPECT_EQ(linesContaining("expires on").size(), 2u);
}

TEST_F(TlsContextTest, ExpiredCertificateIsServedWithAWarning) {
    writePair(KeyKind::ecdsaP256, -60);
    net::TlsContext context(files_, log_);
    EXPECT_EQ(linesContaining("tls: the certificate in " + files_.certFile + " expired on ").size(),
              1u);
}

TEST_F(TlsContextTest, ReplacedPairIsTakenUpAndABrokenReplacementKeepsTheOld) {
    writePair();
    net::TlsContext context(files_, log_);
    auto leafOfNewConnection = [&] {
        SSL* ssl = context.newConnection();
        // SSL_get_certificate lends its pointer without a reference, so a copy is made that the
        // shared pointer can own after the connection is freed.
        std::string pem = pemOf(Certificate(X509_dup(SSL_get_certificate(ssl)), X509_free));
        SSL_free(ssl);
        return pem;
    };
    const std::string first = leafOfNewConnection();

    // A key that does not match: logged once, the pair in use stays.
    dir_.write("key.pem", pemOf(makeKey()));
    context.refresh(Clock::now());
    // The second look finds the same broken pair and must not log it again.
    context.refresh(Clock::now());
    EXPECT_EQ(linesContaining("does not load, the one in use stays").size(), 1u);
    EXPECT_EQ(leafOfNewConnection(), first);

    writePair();
    context.refresh(Clock::now());
    EXPECT_EQ(linesContaining("tls: serving the replaced certificate pair").size(), 1u);
    const std::string second = leafOfNewConnection();
    EXPECT_NE(second, first);
    context.refresh(Clock::now());
    EXPECT_EQ(linesContaining("serving the replaced").size(), 1u);
}

// What a handshake over memory came to, seen from the server's side.
struct KeyExchange {
    bool done = false;
    std::string group;  // the group of the key exchange
    int clientHellos = 0;
};

// OpenSSL calls this for protocol messages in both directions. Messages received have write at 0,
// and the first byte of a handshake message is its type.
void countClientHello(int write, int, int type, const void* data, size_t length, SSL*, void* into) {
    if (!write && type == SSL3_RT_HANDSHAKE && length > 0 &&
        *static_cast<const unsigned char*>(data) == SSL3_MT_CLIENT_HELLO) {
        ++*static_cast<int*>(into);
    }
}

// Runs one handshake in memory and reports the group negotiated and the client hellos the server
// received. In TLS 1.3 a second hello means the server answered the first with a retry request,
// asking for a share in another group.
KeyExchange exchangeKeys(net::TlsContext& context, const char* clientGroups, int maxVersion) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set1_groups_list(ctx, clientGroups);  // a TLS 1.3 client shares a key for the first
    SSL* client = SSL_new(ctx);
    SSL* server = context.newConnection();
    KeyExchange outcome;
    SSL_set_msg_callback(server, countClientHello);
    SSL_set_msg_callback_arg(server, &outcome.clientHellos);
    BIO* clientEnd = nullptr;
    BIO* serverEnd = nullptr;
    // Each direction buffers up to 64 KiB, so a step can write its messages without waiting for
    // the peer to read them.
    BIO_new_bio_pair(&clientEnd, 1 << 16, &serverEnd, 1 << 16);
    SSL_set_bio(client, clientEnd, clientEnd);
    SSL_set_bio(server, serverEnd, serverEnd);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    for (int turn = 0; turn < 20 && !outcome.done; ++turn) {
        const int c = SSL_do_handshake(client);
        const int s = SSL_do_handshake(server);
        outcome.done = c == 1 && s == 1;
        // Waiting for the peer's next message is normal on a turn; other errors end the loop with
        // done still false. The limit of 20 turns ends a handshake that makes no progress.
        if ((c != 1 && SSL_get_error(client, c) != SSL_ERROR_WANT_READ) ||
            (s != 1 && SSL_get_error(server, s) != SSL_ERROR_WANT_READ)) {
            break;
        }
    }
    // Errors left in the thread's OpenSSL queue could be taken for those of a later call.
    ERR_clear_error();
    if (outcome.done) outcome.group = OBJ_nid2sn(SSL_get_negotiated_group(server));
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(ctx);
    return outcome;
}

// A TLS 1.3 client that shares a key for P-384 alone but supports X25519 or P-256 is asked
// for one of those, as costly for the server as a tenth of P-384; a client with a cheap share,
// or none to offer, is served as it asks.
TEST_F(TlsContextTest, CostlyKeySharesAreTradedForCheapOnes) {
    writePair();
    net::TlsContext context(files_, log_);

    // With P-384:P-256 the first hello carries a P-384 share, the server asks for P-256 and a
    // second hello brings it: two hellos, group prime256v1, which is OpenSSL's short name for
    // P-256. A TLS 1.2 hello carries no shares, so one is enough whatever the order.
    const struct {
        const char* clientGroups;
        int maxVersion;
        const char* group;
        int clientHellos;
    } cases[] = {
        {"P-384:P-521:P-256:X25519", TLS1_3_VERSION, "X25519", 2},
        {"P-384:P-256", TLS1_3_VERSION, "prime256v1", 2},
        {"X25519:P-384", TLS1_3_VERSION, "X25519", 1},
        {"P-256:P-384", TLS1_3_VERSION, "prime256v1", 1},
        {"P-384", TLS1_3_VERSION, "secp384r1", 1},
        {"P-521:P-384", TLS1_3_VERSION, "secp384r1", 2},  // P-521 is not ours
        {"P-384:P-256:X25519", TLS1_2_VERSION, "X25519", 1},
    };

    for (const auto& c : cases) {
        const KeyExchange outcome = exchangeKeys(context, c.clientGroups, c.maxVersion);
        ASSERT_TRUE(outcome.done) << c.clientGroups;
        EXPECT_EQ(outcome.group, c.group) << c.clientGroups;
        EXPECT_EQ(outcome.clientHellos, c.clientHellos) << c.clientGroups;
    }
}

// A certificate of about `bytes` in DER: a self-signed one padded by a comment.
Certificate paddingCertificate(size_t bytes) {
    Key key = makeKey();
    Certificate cert = makeCertificate("padding", key);
    // The rest of the certificate is taken as about 400 bytes: for 4000 the comment is 3600
    // characters. For 400 or less it is one character, so the result can exceed the size asked
    // for.
    const std::string comment(bytes > 400 ? bytes - 400 : 1, 'p');
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, comment.c_str());
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    // The extension was added after makeCertificate signed, so the certificate is signed again.
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return cert;
}

size_t derSize(const Certificate& cert) {
    return size_t(i2d_X509(cert.get(), nullptr));
}

// A client of the context's connections, over memory instead of a socket: TLS 1.2 without
// tickets, so sessions resume from the cache, with a certificate chain of `chainBytes` or more.
class Client {
public:
    Client(const Issuer& authority, size_t chainBytes) : ctx_(SSL_CTX_new(TLS_client_method())) {
        SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        Key key = makeKey();
        Certificate leaf = makeCertificate("client one", key, &authority);
        STACK_OF(X509)* chain = sk_X509_new_null();
        // Adds paddings until the total, leaf included, reaches chainBytes. With 2500 bytes
        // missing, one padding with a comment of 2100 characters is asked for; a small last gap
        // may be overshot.
        for (size_t bytes = derSize(leaf); bytes < chainBytes;) {
            Certificate padding = paddingCertificate(std::min<size_t>(4000, chainBytes - bytes));
            bytes += derSize(padding);
            // The stack frees its own entries, while padding releases its certificate at the end
            // of the turn, hence the copy.
            sk_X509_push(chain, X509_dup(padding.get()));
        }
        // The context keeps its own references to the leaf, key and chain, so the stack can be
        // freed right after.
        SSL_CTX_use_cert_and_key(ctx_, leaf.get(), key.get(), chain, 1);
        sk_X509_pop_free(chain, X509_free);
    }

    ~Client() {
        SSL_SESSION_free(session_);
        SSL_CTX_free(ctx_);
    }

    struct Outcome {
        bool done = false;
        bool reused = false;
        std::string subject;  // as the server's side verified it
    };

    // One handshake, resuming the last session when `resume`.
    Outcome handshake(net::TlsContext& context, bool resume = false) {
        SSL* client = SSL_new(ctx_);
        SSL* server = context.newConnection();
        BIO* clientEnd = nullptr;
        BIO* serverEnd = nullptr;
        BIO_new_bio_pair(&clientEnd, 1 << 16, &serverEnd, 1 << 16);
        SSL_set_bio(client, clientEnd, clientEnd);
        SSL_set_bio(server, serverEnd, serverEnd);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
        // The session must be offered before the first step, since it goes out in the client
        // hello.
        if (resume && session_) SSL_set_session(client, session_);
        Outcome outcome;
        for (int turn = 0; turn < 20 && !outcome.done; ++turn) {
            const int c = SSL_do_handshake(client);
            const int s = SSL_do_handshake(server);
            outcome.done = c == 1 && s == 1;
            const bool stuck = (c != 1 && SSL_get_error(client, c) != SSL_ERROR_WANT_READ) ||
                               (s != 1 && SSL_get_error(server, s) != SSL_ERROR_WANT_READ);
            if (stuck) break;
        }
        ERR_clear_error();
        if (outcome.done) {
            outcome.reused = SSL_session_reused(server) == 1;
            outcome.subject = context.verifiedPeerSubject(server);
            SSL_SESSION_free(session_);
            // Takes a counted reference that outlives the connection, once the previous one is let
            // go; the destructor frees the last. A failed handshake leaves the stored session
            // alone.
            session_ = SSL_get1_session(client);
            // A connection that ends without its close_notify makes its session unresumable.
            SSL_shutdown(server);
            SSL_shutdown(client);
        }
        SSL_free(client);
        SSL_free(server);
        return outcome;
    }

private:
    SSL_CTX* ctx_;
    SSL_SESSION* session_ = nullptr;
};

class ClientChains : public TlsContextTest {
protected:
    void SetUp() override {
        TlsContextTest::SetUp();
        writePair();
        dir_.write("ca.pem", pemOf(authority_.certificate));
        files_.mutual = true;
        files_.trustCaFile = dir_.pathOf("ca.pem");
    }

    // Built with the fixture, before SetUp runs, so SetUp can write its certificate to ca.pem and
    // clients it signs are known to the server.
    const Issuer authority_ = makeAuthority("Test CA");
};

TEST_F(ClientChains, BeyondTheBoundFailTheHandshake) {
    for (int64_t policy : {1, 4}) {
        files_.clientAuth = policy;
        net::TlsContext context(files_, log_);
        const size_t bound = net::TlsContext::kClientChainBytes;
        // Padding sizes are approximate, so the chains aim 1024 bytes to either side of the bound
        // rather than at it.
        EXPECT_TRUE(Client(authority_, bound - 1024).handshake(context).done) << policy;
        EXPECT_FALSE(Client(authority_, bound + 1024).handshake(context).done) << policy;
    }
}

// The cache keeps no client certificate: a session of a client with a chain near the bound
// costs a few hundred bytes, and resumes with the subject the first handshake verified.
TEST_F(ClientChains, CachedSessionsHoldTheSubjectNotTheChain) {
    files_.clientAuth = 4;
    net::TlsContext context(files_, log_);
    Client client(authority_, net::TlsContext::kClientChainBytes - 1024);
    constexpr int kHandshakes = 100;
    for (int i = 0; i < kHandshakes; ++i) {
        // Without resume the stored session is not offered, so these 100 handshakes are full ones
        // and give the cache many sessions to measure.
        const Client::Outcome first = client.handshake(context);
        ASSERT_TRUE(first.done);
        EXPECT_FALSE(first.reused);
        EXPECT_EQ(first.subject, "CN=client one");
    }
    EXPECT_GT(context.sessionCacheBytes(), 0u);
    EXPECT_LT(context.sessionCacheBytes(), kHandshakes * 1024u);
    EXPECT_LE(context.sessionCacheBytes(), net::TlsContext::kSessionCacheBytes);

    const size_t before = context.sessionCacheBytes();
    // Offers the session of the last full handshake. A TLS 1.2 resumption sends no certificates,
    // so the subject must come from what the server kept.
    const Client::Outcome again = client.handshake(context, true);
    ASSERT_TRUE(again.done);
    EXPECT_TRUE(again.reused);
    EXPECT_EQ(again.subject, "CN=client one");
    EXPECT_EQ(context.sessionCacheBytes(), before) << "a resumption adds no session";
}

}  // namespace
