/*
 * Builds throwaway keys and X.509 certificates with OpenSSL and turns them into PEM text. A key
 * comes first, then a certificate over it, signed either by that same key or by an issuer, which
 * pairs a CA certificate with its private key. Keys and certificates are shared pointers with
 * OpenSSL's own free functions as deleters, so copies share one object. A failure to generate a
 * key, build an extension or sign throws.
 */
#pragma once

#include <cstdio>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <string>

// Keys and certificates made on the spot for tests, written as PEM files; nothing is
// committed.
namespace test_certificates {

enum class KeyKind { ecdsaP256, rsa2048, ed25519 };

using Key = std::shared_ptr<EVP_PKEY>;
using Certificate = std::shared_ptr<X509>;

inline Key makeKey(KeyKind kind = KeyKind::ecdsaP256) {
    EVP_PKEY* key = nullptr;
    switch (kind) {
        case KeyKind::ecdsaP256:
            key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
            break;
        case KeyKind::rsa2048:
            // The call is variadic and reads the RSA size as a size_t, so a plain int would not
            // do.
            key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
            break;
        case KeyKind::ed25519:
            key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
            break;
    }
    if (!key) throw std::runtime_error("key generation failed");
    return Key(key, EVP_PKEY_free);
}

struct Issuer {
    Certificate certificate;
    Key key;
};

// A certificate for `commonName` valid from `fromSeconds` to `toSeconds` around now, signed
// by `issuer` (self-signed without one); a CA certificate when `authority`.
inline Certificate makeCertificate(const std::string& commonName,
                                   const Key& key,
                                   const Issuer* issuer = nullptr,
                                   long fromSeconds = -3600,
                                   long toSeconds = 30L * 86400,
                                   bool authority = false) {
    // Counts up across calls, so certificates under one issuer name differ in serial number within
    // a run.
    static long serial = 1;
    Certificate cert(X509_new(), X509_free);
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), toSeconds);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name,
                               "CN",
                               MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1,
                               -1,
                               0);
    // Without an issuer the certificate is its own signer, so its subject name must be filled in
    // before it is copied as the issuer name.
    X509* signer = issuer ? issuer->certificate.get() : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!ext) throw std::runtime_error("certificate extension failed");
        // X509_add_ext stores a copy, so the extension made here is still ours to free.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    };
    if (authority) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add(NID_basic_constraints, "CA:FALSE");
        add(NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        add(NID_ext_key_usage, "serverAuth,clientAuth");
    }
    EVP_PKEY* signingKey = issuer ? issuer->key.get() : key.get();
    // Ed25519 does its own hashing and takes no digest; what counts is the signer's key, not the
    // certified one. Signing comes last because the signature covers the fields and extensions set
    // above.
    const EVP_MD* digest = EVP_PKEY_id(signingKey) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    if (!X509_sign(cert.get(), signingKey, digest)) throw std::runtime_error("signing failed");
    return cert;
}

inline Issuer makeAuthority(const std::string& commonName) {
    Key key = makeKey();
    return {makeCertificate(commonName, key, nullptr, -3600, 30L * 86400, true), key};
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

inline std::string pemOf(const Certificate& cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
    std::string text(data, size_t(n));
    BIO_free(bio);
    return text;
}

inline std::string pemOf(const Key& key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // Without a cipher the key is written unencrypted, so it loads with no pass phrase.
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string text(data, size_t(n));
    BIO_free(bio);
    return text;
}

}  // namespace test_certificates
