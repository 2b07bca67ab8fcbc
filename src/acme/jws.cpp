/*
 * Builds the signed JSON bodies of ACME requests with OpenSSL and Boost.JSON. signedRequest sits
 * on top: it serializes a protected header, encodes header and payload with base64url, has
 * signEs256 sign the two joined by a dot, and wraps the three strings in one object. KeyPtr owns a
 * key, while the functions that take a raw EVP_PKEY pointer only borrow it. The PEM functions and
 * signEs256 report failure as an empty string or null and clear OpenSSL's error queue then.
 */
#include "acme/jws.hpp"

#include <boost/json/serialize.hpp>

#include <array>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <string_view>

namespace acme {

void KeyFree::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

using BioPtr = std::unique_ptr<BIO, BioFree>;

// OpenSSL allocates the number, so it is freed here. A BIGNUM drops leading zeros, but a JWK
// coordinate has a fixed width: a value of 31 bytes gets one zero byte in front.
std::string coordinate(EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &value)) return {};
    std::string bytes(32, '\0');
    BN_bn2binpad(value, reinterpret_cast<unsigned char*>(bytes.data()), 32);
    BN_free(value);
    return bytes;
}

std::string sha256(std::string_view bytes) {
    std::string digest(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()),
           bytes.size(),
           reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

}  // namespace

std::string base64url(std::string_view bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // This is 4n/3 rounded up, the exact unpadded length: 1 byte gives 2 characters, 2 give 3 and
    // 3 give 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    size_t i = 0;
    auto at = [&](size_t k) {
        // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended over
        // its neighbours in the OR.
        return unsigned(static_cast<unsigned char>(bytes[k]));
    };
    // Three bytes form 24 bits, read off as four 6-bit indexes from the top: "Man" becomes "TWFu".
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    // Leftover bytes are filled up with zero bits and no "=" follows: "M" becomes "TQ" and "Ma"
    // becomes "TWE".
    if (bytes.size() - i == 1) {
        const unsigned v = at(i) << 16;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
    } else if (bytes.size() - i == 2) {
        const unsigned v = at(i) << 16 | at(i + 1) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
    }
    return out;
}

KeyPtr generateP256Key() {
    return KeyPtr(EVP_EC_gen("P-256"));
}

std::string privateKeyPem(EVP_PKEY* key) {
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || !PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
        ERR_clear_error();
        return {};
    }
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text must be copied before `out` is
    // destroyed.
    const long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, size_t(length));
}

KeyPtr p256KeyFromPem(std::string_view pem) {
    BioPtr in(BIO_new_mem_buf(pem.data(), int(pem.size())));
    KeyPtr key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
    // Errors left in this thread's queue could be mistaken for those of a later OpenSSL call.
    ERR_clear_error();
    if (!key || !EVP_PKEY_is_a(key.get(), "EC")) return nullptr;
    char group[32] = {};
    // OpenSSL reports P-256 as prime256v1, not by the alias generateP256Key passes. Other curves
    // are refused because the 32-byte widths in coordinate and signEs256 hold for this one.
    if (!EVP_PKEY_get_utf8_string_param(
            key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) ||
        std::string_view(group) != "prime256v1") {
        return nullptr;
    }
    return key;
}

boost::json::object publicJwk(EVP_PKEY* key) {
    return {
        {"crv", "P-256"},
        {"kty", "EC"},
        {"x", base64url(coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X))},
        {"y", base64url(coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y))},
    };
}

std::string jwkThumbprint(const boost::json::object& jwk) {
    const auto* kty = jwk.if_contains("kty");
    if (!kty || !kty->is_string()) return {};
    std::array<const char*, 4> required{};
    if (kty->as_string() == "EC") {
        required = {"crv", "kty", "x", "y"};
    } else if (kty->as_string() == "RSA") {
        required = {"e", "kty", "n", nullptr};
    } else {
        return {};
    }
    // The object serializes in insertion order and without white space, so the order of `required`
    // fixes the hashed bytes. Further members of the JWK, such as "kid", don't change the
    // thumbprint.
    boost::json::object canonical;
    for (const char* name : required) {
        if (!name) break;
        const auto* member = jwk.if_contains(name);
        if (!member || !member->is_string()) return {};
        canonical[name] = *member;
    }
    return base64url(sha256(boost::json::serialize(canonical)));
}

std::string signEs256(EVP_PKEY* key, std::string_view input) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t length = 0;
    std::string der;
    // With no output buffer, EVP_DigestSign only reports the largest size the signature can take.
    bool ok = context && EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(context,
                             nullptr,
                             &length,
                             reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) == 1;
    if (ok) {
        der.resize(length);
        ok = EVP_DigestSign(context,
                            reinterpret_cast<unsigned char*>(der.data()),
                            &length,
                            reinterpret_cast<const unsigned char*>(input.data()),
                            input.size()) == 1;
        // The DER form varies in length with r and s, so the string is cut to what was written.
        der.resize(length);
    }
    EVP_MD_CTX_free(context);
    if (!ok) {
        ERR_clear_error();
        return {};
    }
    // d2i_ECDSA_SIG advances the pointer it is given, hence a separate variable.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
    if (!signature) {
        ERR_clear_error();
        return {};
    }
    std::string raw(64, '\0');
    auto* out = reinterpret_cast<unsigned char*>(raw.data());
    // r and s still belong to `signature`: they are copied out, left-padded with zeros, before it
    // is freed.
    BN_bn2binpad(ECDSA_SIG_get0_r(signature), out, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(signature), out + 32, 32);
    ECDSA_SIG_free(signature);
    return raw;
}

std::string signedRequest(EVP_PKEY* key,
                          std::string_view keyId,
                          std::string_view nonce,
                          std::string_view url,
                          std::string_view payload) {
    boost::json::object header{{"alg", "ES256"}, {"nonce", nonce}, {"url", url}};
    if (keyId.empty()) {
        header["jwk"] = publicJwk(key);
    } else {
        header["kid"] = keyId;
    }
    // The signature covers these encoded characters, so the same strings must go into the body;
    // serializing the header again in another order would break verification.
    const std::string protectedPart = base64url(boost::json::serialize(header));
    const std::string payloadPart = base64url(payload);
    const std::string signature = signEs256(key, protectedPart + "." + payloadPart);
    return boost::json::serialize(boost::json::object{
        {"protected", protectedPart},
        {"payload", payloadPart},
        {"signature", base64url(signature)},
    });
}

}  // namespace acme
