/*
 * Checks the encoding, thumbprints, ES256 signatures, signed requests and PEM handling that ACME
 * messages are built from. Fixed vectors pin the encoding and the RSA thumbprint; the other tests
 * generate new keys on each run, so signatures are verified and not compared to constants. For
 * that, verifiesRaw turns the raw form into DER for OpenSSL, and base64urlDecode takes requests
 * apart without relying on the encoder under test.
 */
#include "acme/jws.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

namespace {

using namespace acme;

TEST(Base64Url, EncodesTheVectorsOfRfc4648WithoutPaddingInTheUrlAlphabet) {
    // The last case reaches both characters that differ from plain base64: the bytes fb ff split
    // into the values 62, 63 and 60, which give "-", "_" and "8".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"f", "Zg"},
        {"fo", "Zm8"},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg"},
        {"fooba", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "-_8"},
    };
    for (const auto& [bytes, encoded] : cases) EXPECT_EQ(base64url(bytes), encoded) << bytes;
}

TEST(JwkThumbprint, MatchesTheExampleOfRfc7638) {
    const auto jwk = boost::json::parse(R"({
        "kty": "RSA",
        "n": "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw",
        "e": "AQAB",
        "alg": "RS256",
        "kid": "2011-04-29"
    })")
                         .as_object();
    // The key also carries alg and kid, which must stay out of the hash; including them would give
    // another value.
    EXPECT_EQ(jwkThumbprint(jwk), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(JwkThumbprint, OfAnEcKeyIgnoresMemberOrderAndOptionalMembers) {
    KeyPtr key = generateP256Key();
    boost::json::object jwk = publicJwk(key.get());
    boost::json::object reordered{
        {"y", jwk["y"]}, {"use", "sig"}, {"x", jwk["x"]}, {"kty", "EC"}, {"crv", "P-256"}};
    EXPECT_EQ(jwkThumbprint(reordered), jwkThumbprint(jwk));
    // A digest of 256 bits at 6 bits per character needs 42.67 characters, so 43 without padding.
    EXPECT_EQ(jwkThumbprint(jwk).size(), 43u);  // 32 bytes
    reordered.erase("y");
    // A missing required member, like the unsupported key type below, gives an empty string and no
    // exception.
    EXPECT_EQ(jwkThumbprint(reordered), "");
    EXPECT_EQ(jwkThumbprint({{"kty", "oct"}, {"k", "abc"}}), "");
}

// Verifies a raw r||s signature with the public key, as an ACME server does.
bool verifiesRaw(EVP_PKEY* key, std::string_view input, std::string_view raw) {
    // This check has to come first, because the halves are read at the fixed offsets 0 and 32.
    if (raw.size() != 64) return false;
    ECDSA_SIG* signature = ECDSA_SIG_new();
    // The signature takes ownership of both numbers, so ECDSA_SIG_free releases them too and a
    // separate BN_free would free them twice.
    ECDSA_SIG_set0(signature,
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // With der null on entry, OpenSSL allocates the buffer itself, hence the OPENSSL_free at the
    // end.
    const int length = i2d_ECDSA_SIG(signature, &der);
    ECDSA_SIG_free(signature);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Comparing with 1 matters, as OpenSSL may report an error as a negative number, which would
    // count as true.
    const bool ok = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(context,
                                     der,
                                     size_t(length),
                                     reinterpret_cast<const unsigned char*>(input.data()),
                                     input.size()) == 1;
    EVP_MD_CTX_free(context);
    OPENSSL_free(der);
    return ok;
}

std::string base64urlDecode(std::string_view text) {
    std::string out;
    // bits counts the bits in value that are not yet written out. For "Zg" the values 25 and 32
    // make 011001 100000: the top 8 bits are 0x66, "f", and the 4 left over are dropped. Written
    // bits stay in value until later shifts push them out, so the mask below is needed.
    unsigned bits = 0, value = 0;
    for (char c : text) {
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        value = value << 6 | unsigned(std::strchr(alphabet, c) - alphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char(value >> bits & 0xff);
        }
    }
    return out;
}

TEST(SignEs256, GivesThe64ByteRawSignatureThatVerifies) {
    KeyPtr key = generateP256Key();
    KeyPtr other = generateP256Key();
    // Many signatures: r or s with leading zero bytes must still take 32 bytes each.
    for (int i = 0; i < 64; ++i) {
        // A given half starts with a zero byte about once in 256 times, so the 128 halves made
        // here include one in roughly two runs out of five.
        const std::string input = "header.payload" + std::to_string(i);
        const std::string signature = signEs256(key.get(), input);
        ASSERT_EQ(signature.size(), 64u);
        EXPECT_TRUE(verifiesRaw(key.get(), input, signature));
        // The foreign key shows that verifiesRaw can say no, which gives the check above its
        // worth.
        EXPECT_FALSE(verifiesRaw(other.get(), input, signature));
    }
}

TEST(SignedRequest, CarriesTheKeyBeforeAnAccountAndTheAccountAfter) {
    KeyPtr key = generateP256Key();

    struct Case {
        std::string_view keyId, payload;
    };

    // Without a key id the header must hold jwk and no kid, and with one the reverse. The second
    // payload is empty and must stay an empty string, not become an encoded "{}".
    for (const Case& c :
         {Case{"", R"({"termsOfServiceAgreed":true})"}, Case{"https://ca.test/acct/1", ""}}) {
        const auto jws =
            boost::json::parse(
                signedRequest(key.get(), c.keyId, "n0nce", "https://ca.test/x", c.payload))
                .as_object();
        const std::string protectedPart(jws.at("protected").as_string());
        const std::string payloadPart(jws.at("payload").as_string());
        const auto header = boost::json::parse(base64urlDecode(protectedPart)).as_object();
        EXPECT_EQ(header.at("alg"), "ES256");
        EXPECT_EQ(header.at("nonce"), "n0nce");
        EXPECT_EQ(header.at("url"), "https://ca.test/x");
        EXPECT_EQ(header.contains("jwk"), c.keyId.empty());
        EXPECT_EQ(header.contains("kid"), !c.keyId.empty());
        if (!c.keyId.empty()) {
            EXPECT_EQ(header.at("kid").as_string(), c.keyId);
        }
        EXPECT_EQ(base64urlDecode(payloadPart), c.payload);
        // The signature covers the two encoded texts joined by a dot, so they are used as
        // received; encoding the parsed header again could change its bytes.
        EXPECT_TRUE(verifiesRaw(key.get(),
                                protectedPart + "." + payloadPart,
                                base64urlDecode(jws.at("signature").as_string())));
    }
}

TEST(P256KeyFromPem, ReadsBackItsOwnPemAndRefusesOtherKeys) {
    KeyPtr key = generateP256Key();
    KeyPtr back = p256KeyFromPem(privateKeyPem(key.get()));
    ASSERT_TRUE(back);
    EXPECT_EQ(jwkThumbprint(publicJwk(back.get())), jwkThumbprint(publicJwk(key.get())));
    // This is a sound EC key in readable PEM, so only a look at the curve can refuse it.
    KeyPtr p384(EVP_EC_gen("P-384"));
    EXPECT_FALSE(p256KeyFromPem(privateKeyPem(p384.get())));
    EXPECT_FALSE(p256KeyFromPem("not a key"));
}

}  // namespace
