/*
 * Ties each state-changing request to a token that the client received in a signed cookie.
 * checkXsrf drives the rest: it verifies the cookie or issues a new one, then compares the token
 * with the one presented in the form or a header. The server stores no tokens; the signature and
 * the issue time inside the cookie are what it relies on. Whether the check applies is up to the
 * caller, as EnableXSRF is read just by the start-up check.
 */
#include "guards/xsrf.hpp"

#include "base/decimal.hpp"
#include "guards/cookies.hpp"

#include <limits>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace guards {

namespace {

constexpr std::string_view kCookieName = "_xsrf";
constexpr size_t kTokenLength = 32;
// An HMAC-SHA256 is 32 bytes, so 64 hex digits.
constexpr size_t kMacHexLength = 64;
// newXsrfToken's cut-off of 248 is 4 times these 62 characters, so the two must change together.
constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

int64_t unixSeconds(std::chrono::system_clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

// Writes lower-case hex, which verifyXsrfCookie compares byte for byte, so a signature in upper
// case doesn't match.
std::string macHex(std::string_view key, std::string_view message) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(),
             key.data(),
             int(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()),
             message.size(),
             mac,
             &length) == nullptr) {
        throw std::runtime_error("cannot compute the XSRF cookie signature");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[mac[i] >> 4];
        hex += kHex[mac[i] & 0xf];
    }
    return hex;
}

bool isToken(std::string_view text) {
    if (text.size() != kTokenLength) return false;
    for (char c : text) {
        if (kAlphabet.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// An empty form field counts as absent and lets the headers be tried. An empty result means that
// no token was presented.
std::string_view presentedToken(const http::Context& ctx) {
    if (auto field = ctx.form.first(kCookieName); field && !field->empty()) return *field;
    std::string_view header = ctx.request.headers.get("X-Xsrftoken");
    if (!header.empty()) return header;
    return ctx.request.headers.get("X-Csrftoken");
}

// The text is the bare number, the form in which recoverFailure looks for an error page; the
// preset status is what it answers with when there is none.
[[noreturn]] void fail(http::Context& ctx, int status) {
    ctx.response.presetStatus = status;
    throw std::runtime_error(std::to_string(status));
}

}  // namespace

void validateXsrfSettings(const settings::Settings& settings) {
    if (settings.WebConfig.EnableXSRF && settings.WebConfig.XSRFKey.empty()) {
        throw std::runtime_error(
            "EnableXSRF is on but XSRFKey is empty: set XSRFKey to a secret in the settings file");
    }
}

std::string newXsrfToken() {
    std::string token;
    token.reserve(kTokenLength);
    unsigned char bytes[64];
    // About 62 of 64 bytes pass the cut-off on average, so one draw is normally enough for 32
    // characters; the loop draws again if it isn't.
    while (token.size() < kTokenLength) {
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            throw std::runtime_error("no random bytes for an XSRF token");
        }
        for (unsigned char b : bytes) {
            // 248 is the largest multiple of 62 within a byte: dropping the rest keeps every
            // character equally likely.
            if (b >= 248) continue;
            // Byte 100 gives index 38, "C"; byte 247, the highest kept, gives 61, "Z".
            token += kAlphabet[b % kAlphabet.size()];
            if (token.size() == kTokenLength) break;
        }
    }
    return token;
}

std::string signXsrfToken(std::string_view token,
                          std::string_view key,
                          std::chrono::system_clock::time_point issued) {
    std::string value(token);
    value += '|';
    value += std::to_string(unixSeconds(issued));
    // Signed before the second "|" is added: for a token issued at 1000 the signed text is the
    // token followed by "|1000". verifyXsrfCookie cuts the cookie at the same place.
    std::string mac = macHex(key, value);
    value += '|';
    value += mac;
    return value;
}

std::optional<std::string> verifyXsrfCookie(std::string_view cookie,
                                            std::string_view key,
                                            int64_t expireSeconds,
                                            std::chrono::system_clock::time_point now) {
    size_t first = cookie.find('|');
    // When the first separator is missing, second becomes npos too, so one test covers both cases.
    size_t second = first == std::string_view::npos ? first : cookie.find('|', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view token = cookie.substr(0, first);
    std::string_view issuedText = cookie.substr(first + 1, second - first - 1);
    std::string_view mac = cookie.substr(second + 1);
    // The length test must come before CRYPTO_memcmp, which reads 64 bytes from each side. A
    // further "|" would land in mac and fail here or in the comparison.
    if (!isToken(token) || mac.size() != kMacHexLength) return std::nullopt;
    // The upper limit keeps the cast to int64_t from turning negative.
    const std::optional<uint64_t> issuedSeconds =
        base::parseDecimal(issuedText, uint64_t(std::numeric_limits<int64_t>::max()));
    if (!issuedSeconds) return std::nullopt;
    const int64_t issued = int64_t(*issuedSeconds);
    std::string expected = macHex(key, cookie.substr(0, second));
    // Takes the same time wherever the texts differ, so timing doesn't reveal how much of a
    // guessed signature was right.
    if (CRYPTO_memcmp(expected.data(), mac.data(), kMacHexLength) != 0) return std::nullopt;
    // With 3600 seconds and an issue time of 1000, the cookie is accepted at 4600 and refused at
    // 4601. Zero or less turns the age check off.
    if (expireSeconds > 0 && unixSeconds(now) - issued > expireSeconds) return std::nullopt;
    return std::string(token);
}

void checkXsrf(http::Context& ctx,
               const settings::Settings& settings,
               std::chrono::system_clock::time_point now) {
    const settings::WebSettings& web = settings.WebConfig;
    std::optional<std::string> token;
    if (auto cookie = findCookie(ctx.request.headers, kCookieName)) {
        token = verifyXsrfCookie(*cookie, web.XSRFKey, web.XSRFExpire, now);
    }
    if (token) {
        ctx.xsrfToken = std::move(*token);
    } else {
        // Reached for a missing, altered or expired cookie alike. A POST that gets here can't
        // present the new token yet, so it fails below with 422 or 417.
        ctx.xsrfToken = newXsrfToken();
        CookieAttributes attributes;
        attributes.maxAge = web.XSRFExpire;
        attributes.secure = true;
        // Page scripts can't read an HttpOnly cookie, so a page has to get the token from
        // ctx.xsrfToken.
        attributes.httpOnly = true;
        ctx.response.headers.add(
            "Set-Cookie",
            setCookieValue(
                kCookieName, signXsrfToken(ctx.xsrfToken, web.XSRFKey, now), attributes, now));
    }

    const std::string& method = ctx.request.method;
    // Other methods stop here, but with ctx.xsrfToken already set, so a page fetched with GET can
    // carry the token for a later POST.
    if (method != "POST" && method != "PUT" && method != "DELETE") return;
    std::string_view presented = presentedToken(ctx);
    if (presented.empty()) fail(ctx, 422);
    // The sizes are compared first because CRYPTO_memcmp needs both sides to be equally long.
    if (presented.size() != ctx.xsrfToken.size() ||
        CRYPTO_memcmp(presented.data(), ctx.xsrfToken.data(), presented.size()) != 0) {
        fail(ctx, 417);
    }
}

}  // namespace guards
