#pragma once

#include <boost/json/object.hpp>

#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace acme {

struct KeyFree {
    void operator()(EVP_PKEY* key) const;
};

using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The base64url alphabet without padding (RFC 7515, section 2).
std::string base64url(std::string_view bytes);

// A new ECDSA P-256 key: accounts and certificates both use one.
KeyPtr generateP256Key();
// PKCS #8 PEM, unencrypted: the form the cache keeps keys in.
std::string privateKeyPem(EVP_PKEY* key);
// Null when the text holds no P-256 private key.
KeyPtr p256KeyFromPem(std::string_view pem);

// The public half of a P-256 key as a JWK (RFC 7517): crv, kty, x, y.
boost::json::object publicJwk(EVP_PKEY* key);
// The JWK thumbprint (RFC 7638) of an EC or RSA key: SHA-256 over the required members in
// lexicographic order, base64url. Empty for another kind of key or a member missing.
std::string jwkThumbprint(const boost::json::object& jwk);

// The ES256 signature of `input`: r and s, 32 bytes each (RFC 7518, section 3.4), not DER.
// Empty when OpenSSL fails.
std::string signEs256(EVP_PKEY* key, std::string_view input);

// A request body of ACME (RFC 8555, section 6.2): a flattened JWS whose protected header
// carries the nonce and the URL, and the account's URL (`keyId`) or, before there is an
// account, the public key itself. An empty payload is a POST-as-GET.
std::string signedRequest(EVP_PKEY* key,
                          std::string_view keyId,
                          std::string_view nonce,
                          std::string_view url,
                          std::string_view payload);

}  // namespace acme
