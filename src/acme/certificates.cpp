/*
 * Turns PEM text into a certificate chain with its key, sets such a pair on a TLS connection, and
 * builds the signing request and the self-signed validation certificate of an order. The functions
 * that make a pair return either a complete one, with at least one certificate, or null, and useOn
 * relies on that. OpenSSL failures come back as null, false or an empty string, and the error
 * queue is cleared on the way out so that stale entries do not confuse later TLS calls on the same
 * thread.
 */
#include "acme/certificates.hpp"

#include "net/certificate_time.hpp"

#include <algorithm>
#include <cstring>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace acme {

// Defined here so that the header can do with a forward declaration of X509. A null pointer is
// allowed.
void X509Free::operator()(X509* certificate) const {
    X509_free(certificate);
}

namespace {

// A subjectAltName extension naming one DNS name.
bool addDnsName(STACK_OF(X509_EXTENSION) * extensions, const std::string& name) {
    // OpenSSL parses this as configuration text, where a comma starts another entry, so the name
    // must be a plain DNS name such as parseDomainList lets through.
    const std::string value = "DNS:" + name;
    X509_EXTENSION* extension =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, value.c_str());
    if (!extension) return false;
    // The stack now owns the extension, and certificateRequest frees both together.
    sk_X509_EXTENSION_push(extensions, extension);
    return true;
}

// The first -1 makes OpenSSL measure the string, the second appends the entry, and 0 puts it in a
// set of its own.
bool setCommonName(X509_NAME* subject, const std::string& name) {
    return X509_NAME_add_entry_by_txt(subject,
                                      "CN",
                                      MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(name.c_str()),
                                      -1,
                                      -1,
                                      0) == 1;
}

}  // namespace

// The chain must not be empty. The object is only read, so one pair can serve several connections.
bool ServedCertificate::useOn(SSL* ssl) const {
    // Holds borrowed pointers to the certificates after the leaf, which is passed separately. It
    // is therefore released with sk_X509_free, which frees the stack but not its elements.
    STACK_OF(X509)* rest = sk_X509_new_null();
    for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(rest, chain[i].get());
    // Takes references of its own to the certificates and the key.
    const bool ok = SSL_use_cert_and_key(ssl, chain.front().get(), key.get(), rest, 1) == 1;
    sk_X509_free(rest);
    if (!ok) ERR_clear_error();
    return ok;
}

// The text is read twice, once for the key and once for the certificates; the certificate reader
// skips blocks of other types, so the key may stand before or after them. The certificates' own
// order does matter: the first must be the leaf.
std::shared_ptr<const ServedCertificate> servedCertificateFromPem(std::string_view pem) {
    auto served = std::make_shared<ServedCertificate>();
    std::unique_ptr<BIO, int (*)(BIO*)> in(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
    served->key = p256KeyFromPem(pem);
    while (X509* certificate = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
        served->chain.emplace_back(certificate);
    }
    // Reading past the last certificate leaves a "no start line" error, which is the normal end of
    // the loop.
    ERR_clear_error();
    // The key is checked against the first certificate alone, so a chain that starts with an
    // intermediate is rejected here.
    if (!served->key || served->chain.empty() ||
        X509_check_private_key(served->chain.front().get(), served->key.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    served->notBefore = net::certificateSeconds(X509_get0_notBefore(served->chain.front().get()));
    served->notAfter = net::certificateSeconds(X509_get0_notAfter(served->chain.front().get()));
    return served;
}

// Returns an empty string on failure. The name goes into both the common name and the
// subjectAltName.
std::string certificateRequest(EVP_PKEY* key, const std::string& name) {
    std::unique_ptr<X509_REQ, void (*)(X509_REQ*)> request(X509_REQ_new(), X509_REQ_free);
    STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
    // Version 0 is how a v1 request is encoded. The steps stop at the first failure, and signing
    // comes last because the signature covers everything set before it.
    bool ok = request && extensions && X509_REQ_set_version(request.get(), 0) == 1 &&
              setCommonName(X509_REQ_get_subject_name(request.get()), name) &&
              addDnsName(extensions, name) &&
              X509_REQ_add_extensions(request.get(), extensions) == 1 &&
              X509_REQ_set_pubkey(request.get(), key) == 1 &&
              X509_REQ_sign(request.get(), key, EVP_sha256()) > 0;
    // The request holds its own encoding of the extensions, so the stack and its elements are
    // freed whether or not the steps succeeded.
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    std::string der;
    if (ok) {
        // The first call only measures. The second writes and moves its pointer past the end,
        // hence the separate variable; a negative length becomes an empty buffer and fails the
        // check.
        const int length = i2d_X509_REQ(request.get(), nullptr);
        der.resize(size_t(std::max(length, 0)));
        auto* out = reinterpret_cast<unsigned char*>(der.data());
        ok = length > 0 && i2d_X509_REQ(request.get(), &out) == length;
    }
    ERR_clear_error();
    return ok ? der : std::string();
}

// Makes a new key for each validation. notBefore and notAfter of the result stay 0, which does no
// harm because choose does not look at them for a challenge.
std::shared_ptr<const ServedCertificate> validationCertificate(const std::string& name,
                                                               std::string_view keyAuthorization) {
    auto served = std::make_shared<ServedCertificate>();
    served->key = generateP256Key();
    X509Ptr certificate(X509_new());
    if (!served->key || !certificate) return nullptr;
    X509* c = certificate.get();

    // acmeIdentifier (1.3.6.1.5.5.7.1.31): an OCTET STRING of the digest, itself DER-encoded
    // as the extension's value.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(keyAuthorization.data()),
           keyAuthorization.size(),
           digest);
    // The tag and length of the inner OCTET STRING, then the 32 bytes of the digest: 34 bytes in
    // all.
    unsigned char value[2 + SHA256_DIGEST_LENGTH] = {0x04, SHA256_DIGEST_LENGTH};
    std::memcpy(value + 2, digest, sizeof digest);
    ASN1_OBJECT* identifier = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
    ASN1_OCTET_STRING* wrapped = ASN1_OCTET_STRING_new();
    X509_EXTENSION* acmeIdentifier = nullptr;
    if (identifier && wrapped && ASN1_OCTET_STRING_set(wrapped, value, sizeof value)) {
        // The 1 marks the extension as critical. The object and the data are copied, so both can
        // be freed right after.
        acmeIdentifier = X509_EXTENSION_create_by_OBJ(nullptr, identifier, 1, wrapped);
    }
    ASN1_OBJECT_free(identifier);
    ASN1_OCTET_STRING_free(wrapped);

    const std::string altName = "DNS:" + name;
    X509_EXTENSION* subjectAltName =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, altName.c_str());
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear, the number encodes as a positive INTEGER without an extra leading
    // zero byte, so it fits in 16 bytes.
    serial[0] &= 0x7f;
    BIGNUM* serialNumber = BN_bin2bn(serial, sizeof serial, nullptr);
    // Version 2 means X.509 v3, which extensions require. The subject is set before it is copied
    // as the issuer, and the signature comes last. Validity runs from an hour ago, which tolerates
    // a peer whose clock is behind, to a day from now.
    const bool ok =
        acmeIdentifier && subjectAltName && serialNumber && X509_set_version(c, 2) == 1 &&
        BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(c)) &&
        setCommonName(X509_get_subject_name(c), name) &&
        X509_set_issuer_name(c, X509_get_subject_name(c)) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(c), -3600) &&
        X509_gmtime_adj(X509_getm_notAfter(c), 86400) &&
        X509_set_pubkey(c, served->key.get()) == 1 && X509_add_ext(c, subjectAltName, -1) == 1 &&
        X509_add_ext(c, acmeIdentifier, -1) == 1 &&
        X509_sign(c, served->key.get(), EVP_sha256()) > 0;
    // The certificate has copies of the serial number and the extensions, so these are freed on
    // success and failure alike; the free functions accept null.
    BN_free(serialNumber);
    X509_EXTENSION_free(acmeIdentifier);
    X509_EXTENSION_free(subjectAltName);
    ERR_clear_error();
    if (!ok) return nullptr;
    served->chain.push_back(std::move(certificate));
    return served;
}

}  // namespace acme
