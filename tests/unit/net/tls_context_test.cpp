#include "net/tls_context.hpp"

#include "log_capture.hpp"
#include "temp_directory.hpp"
#include "test_certificates.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <openssl/ssl.h>
#include <string>
#include <vector>

namespace {

using namespace test_certificates;
using Clock = std::chrono::system_clock;

class TlsContextTest : public testing::Test {
protected:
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

    std::string setupFailure() {
        try {
            web::TlsContext context(files_, log_);
        } catch (const web::TlsSetupError& e) {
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
    LogCapture& captured_ = LogCapture::into(log_);
    web::TlsFiles files_;
};

TEST_F(TlsContextTest, LoadsEachKindOfKey) {
    for (KeyKind kind : {KeyKind::ecdsaP256, KeyKind::rsa2048, KeyKind::ed25519}) {
        writePair(kind);
        web::TlsContext context(files_, log_);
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
    PEM_write_bio_PrivateKey(
        bio, key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>("secret"));
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    dir_.write("key.pem", std::string(data, size_t(n)));
    BIO_free(bio);
    EXPECT_EQ(setupFailure().rfind("HTTPSKeyFile " + files_.keyFile + ": no usable", 0), 0u);
}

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

TEST_F(TlsContextTest, ExpiringCertificateIsServedWithAWarningOnceADay) {
    writePair(KeyKind::ecdsaP256, 5L * 86400);
    web::TlsContext context(files_, log_);
    EXPECT_EQ(linesContaining("tls: the certificate in " + files_.certFile + " expires on ").size(),
              1u);
    context.refresh(Clock::now() + std::chrono::hours(1));
    EXPECT_EQ(linesContaining("expires on").size(), 1u);
    context.refresh(Clock::now() + std::chrono::hours(25));
    EXPECT_EQ(linesContaining("expires on").size(), 2u);
}

TEST_F(TlsContextTest, ExpiredCertificateIsServedWithAWarning) {
    writePair(KeyKind::ecdsaP256, -60);
    web::TlsContext context(files_, log_);
    EXPECT_EQ(linesContaining("tls: the certificate in " + files_.certFile + " expired on ").size(),
              1u);
}

TEST_F(TlsContextTest, ReplacedPairIsTakenUpAndABrokenReplacementKeepsTheOld) {
    writePair();
    web::TlsContext context(files_, log_);
    auto leafOfNewConnection = [&] {
        SSL* ssl = context.newConnection();
        std::string pem = pemOf(Certificate(X509_dup(SSL_get_certificate(ssl)), X509_free));
        SSL_free(ssl);
        return pem;
    };
    const std::string first = leafOfNewConnection();

    // A key that does not match: logged once, the pair in use stays.
    dir_.write("key.pem", pemOf(makeKey()));
    context.refresh(Clock::now());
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

}  // namespace
