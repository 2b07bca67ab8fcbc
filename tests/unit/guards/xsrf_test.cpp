/*
 * Exercises the XSRF guard at two levels: the functions that make, sign and verify a token, then
 * the checkXsrf step run on a whole request context. A token is signed together with a time into a
 * cookie, and verifying that cookie gives the token back. The step tests put such a cookie on a
 * request, run the step at a chosen time and read the outcome from ctx.xsrfToken, the Set-Cookie
 * header and the preset status. Time is passed in as an argument, so expiry is tested without
 * waiting.
 */
#include "guards/xsrf.hpp"

#include "guards/cookies.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <stdexcept>
#include <string>

namespace {

using std::chrono::seconds;
using SystemTime = std::chrono::system_clock::time_point;

// Ten digits as text, which the slicing at offsets 33 and 43 in the tamper test depends on.
const SystemTime kNow = SystemTime(seconds(1'700'000'000));
const std::string kKey = "a-secret-key";

bool isTokenText(const std::string& token) {
    if (token.size() != 32) return false;
    for (char c : token) {
        // std::isalnum is defined only for unsigned char values and EOF, and a plain char may be
        // negative, hence the cast.
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

TEST(XsrfToken, Is32LettersAndDigitsAndNewEachTime) {
    std::string a = guards::newXsrfToken();
    std::string b = guards::newXsrfToken();
    EXPECT_TRUE(isTokenText(a)) << a;
    EXPECT_TRUE(isTokenText(b)) << b;
    EXPECT_NE(a, b);
}

TEST(XsrfCookie, SignedTokenVerifies) {
    std::string token = guards::newXsrfToken();
    std::string cookie = guards::signXsrfToken(token, kKey, kNow);
    // The cookie travels to the client, so the signing key must not appear in it.
    EXPECT_EQ(cookie.find(kKey), std::string::npos);
    EXPECT_EQ(guards::verifyXsrfCookie(cookie, kKey, 0, kNow), token);
}

TEST(XsrfCookie, TamperedOrForeignCookiesAreRefused) {
    std::string token = guards::newXsrfToken();
    std::string cookie = guards::signXsrfToken(token, kKey, kNow);
    std::string otherToken = cookie;
    // Picks a letter sure to differ from the first one, so the text keeps a token's shape and just
    // the signature stops matching.
    otherToken[0] = otherToken[0] == 'a' ? 'b' : 'a';
    // token "|" ten digits of time "|" signature
    std::string otherTime = cookie.substr(0, 33) + "1700000099" + cookie.substr(43);
    std::string otherMac = cookie;
    otherMac.back() = otherMac.back() == '0' ? '1' : '0';

    EXPECT_FALSE(guards::verifyXsrfCookie(otherToken, kKey, 0, kNow));
    EXPECT_FALSE(guards::verifyXsrfCookie(otherTime, kKey, 0, kNow));
    EXPECT_FALSE(guards::verifyXsrfCookie(otherMac, kKey, 0, kNow));
    EXPECT_FALSE(guards::verifyXsrfCookie(cookie, "another-key", 0, kNow));
    // Wrong field counts and fields that are too short must give an empty result, not an
    // exception.
    for (const char* junk : {"", "|", "||", "abc", "abc|1|00", "a|b|c|d"}) {
        EXPECT_FALSE(guards::verifyXsrfCookie(junk, kKey, 0, kNow)) << junk;
    }
}

TEST(XsrfCookie, ExpiresAfterXsrfExpireSeconds) {
    std::string token = guards::newXsrfToken();
    std::string cookie = guards::signXsrfToken(token, kKey, kNow);
    // The limit is inclusive: with 60, an age of 60 seconds passes and 61 does not. A limit of 0
    // turns expiry off, so an age of 100,000,000 seconds still passes.
    EXPECT_EQ(guards::verifyXsrfCookie(cookie, kKey, 60, kNow + seconds(60)), token);
    EXPECT_FALSE(guards::verifyXsrfCookie(cookie, kKey, 60, kNow + seconds(61)));
    EXPECT_EQ(guards::verifyXsrfCookie(cookie, kKey, 0, kNow + seconds(100'000'000)), token);
}

TEST(XsrfSettings, AnEmptyKeyIsRefusedOnlyWhileXsrfIsOn) {
    // One object is changed step by step, so each expectation rests on the assignments above it.
    settings::Settings settings;
    EXPECT_NO_THROW(guards::validateXsrfSettings(settings));
    settings.WebConfig.EnableXSRF = true;
    EXPECT_THROW(guards::validateXsrfSettings(settings), std::runtime_error);
    settings.WebConfig.XSRFKey = kKey;
    EXPECT_NO_THROW(guards::validateXsrfSettings(settings));
}

// googletest builds a new fixture for each test, so changes to settings or ctx stay within one
// test. The starting state is a GET request without a cookie, with the check on and a key set.
class XsrfStep : public testing::Test {
protected:
    XsrfStep() {
        settings.WebConfig.EnableXSRF = true;
        settings.WebConfig.XSRFKey = kKey;
        ctx.request.method = "GET";
    }

    // Signs with the key that the step verifies with. The theme cookie in front makes the step
    // pick _xsrf out of a list.
    void presentCookieOf(const std::string& token, SystemTime issued = kNow) {
        ctx.request.headers.add("Cookie",
                                "theme=dark; _xsrf=" + guards::signXsrfToken(token, kKey, issued));
    }

    std::string setCookie() const { return std::string(ctx.response.headers.get("Set-Cookie")); }

    settings::Settings settings;
    http::Context ctx;
};

TEST_F(XsrfStep, WithoutCookieIssuesANewSignedToken) {
    guards::checkXsrf(ctx, settings, kNow);

    EXPECT_TRUE(isTokenText(ctx.xsrfToken));
    std::string header = setCookie();
    EXPECT_EQ(header.rfind("_xsrf=", 0), 0u) << header;
    EXPECT_NE(header.find("; Path=/"), std::string::npos);
    EXPECT_NE(header.find("; HttpOnly"), std::string::npos);
    EXPECT_NE(header.find("; Secure"), std::string::npos);
    // XSRFExpire keeps its default here, and the cookie then carries no lifetime.
    EXPECT_EQ(header.find("Max-Age"), std::string::npos);
    EXPECT_EQ(header.find("Expires"), std::string::npos);
    EXPECT_EQ(header.find(kKey), std::string::npos);
    // Plays the client's next request: the text before the first ';' is the name=value pair it
    // sends back. That cookie must verify to the token left in ctx, or a later request presenting
    // the token would be refused.
    http::Headers next;
    next.add("Cookie", header.substr(0, header.find(';')));
    auto value = guards::findCookie(next, "_xsrf");
    ASSERT_TRUE(value);
    EXPECT_EQ(guards::verifyXsrfCookie(*value, kKey, 0, kNow), ctx.xsrfToken);
}

TEST_F(XsrfStep, TheCookieLifetimeFollowsXsrfExpire) {
    settings.WebConfig.XSRFExpire = 3600;
    guards::checkXsrf(ctx, settings, kNow);
    // kNow is 22:13:20 GMT, so 3600 seconds later is 23:13:20.
    EXPECT_NE(setCookie().find("; Expires=Tue, 14 Nov 2023 23:13:20 GMT; Max-Age=3600"),
              std::string::npos)
        << setCookie();
}

TEST_F(XsrfStep, AValidCookieKeepsItsToken) {
    std::string token = guards::newXsrfToken();
    presentCookieOf(token);
    guards::checkXsrf(ctx, settings, kNow + seconds(10));
    EXPECT_EQ(ctx.xsrfToken, token);
    EXPECT_FALSE(ctx.response.headers.has("Set-Cookie"));
}

TEST_F(XsrfStep, ATamperedOrExpiredCookieCountsAsAbsent) {
    std::string token = guards::newXsrfToken();
    ctx.request.headers.add("Cookie", "_xsrf=" + token + "|1700000000|" + std::string(64, '0'));
    guards::checkXsrf(ctx, settings, kNow);
    EXPECT_NE(ctx.xsrfToken, token);
    EXPECT_TRUE(ctx.response.headers.has("Set-Cookie"));

    // A second context is needed: the first already holds a token and a Set-Cookie header from the
    // run above.
    http::Context expired;
    expired.request.method = "GET";
    expired.request.headers.add("Cookie", "_xsrf=" + guards::signXsrfToken(token, kKey, kNow));
    settings.WebConfig.XSRFExpire = 60;
    guards::checkXsrf(expired, settings, kNow + seconds(61));
    EXPECT_NE(expired.xsrfToken, token);
    EXPECT_TRUE(expired.response.headers.has("Set-Cookie"));
}

enum class Presented { none, formBody, formQuery, xsrfHeader, csrfHeader };

struct StepCase {
    std::string name, method;
    Presented where;
    bool rightToken;
    int status;  // 0: passes
};

class XsrfCheck : public XsrfStep, public testing::WithParamInterface<StepCase> {};

// The cookie is valid in every row, so the outcome depends on the method and the presented token
// alone.
TEST_P(XsrfCheck, ChecksThePresentedToken) {
    const StepCase& c = GetParam();
    std::string token = guards::newXsrfToken();
    presentCookieOf(token);
    ctx.request.method = c.method;
    std::string presented = c.rightToken ? token : guards::newXsrfToken();
    switch (c.where) {
        case Presented::none:
            break;
        case Presented::formBody:
            ctx.form.body.emplace_back("_xsrf", presented);
            break;
        case Presented::formQuery:
            ctx.form.query.emplace_back("_xsrf", presented);
            break;
        case Presented::xsrfHeader:
            ctx.request.headers.add("X-Xsrftoken", presented);
            break;
        case Presented::csrfHeader:
            ctx.request.headers.add("X-Csrftoken", presented);
            break;
    }

    if (c.status == 0) {
        EXPECT_NO_THROW(guards::checkXsrf(ctx, settings, kNow));
        EXPECT_EQ(ctx.response.presetStatus, 0);
        return;
    }
    // A refusal shows twice: the exception text is the bare number, such as "417", and
    // presetStatus holds the same value. response.status stays 0.
    try {
        guards::checkXsrf(ctx, settings, kNow);
        ADD_FAILURE() << "the step passed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::to_string(c.status));
    }
    EXPECT_EQ(ctx.response.presetStatus, c.status);
    EXPECT_EQ(ctx.response.status, 0);
}

// 422 means that no token was presented, 417 that it differs from the cookie's. POST, PUT and
// DELETE are checked; GET, PATCH and HEAD pass, HEAD even with a wrong token. The names become
// part of the test names, so they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Table,
    XsrfCheck,
    testing::Values(StepCase{"post_none", "POST", Presented::none, false, 422},
                    StepCase{"put_none", "PUT", Presented::none, false, 422},
                    StepCase{"delete_none", "DELETE", Presented::none, false, 422},
                    StepCase{"post_wrong_form", "POST", Presented::formBody, false, 417},
                    StepCase{"delete_wrong_header", "DELETE", Presented::xsrfHeader, false, 417},
                    StepCase{"post_right_form", "POST", Presented::formBody, true, 0},
                    StepCase{"post_right_query", "POST", Presented::formQuery, true, 0},
                    StepCase{"put_right_xsrf_header", "PUT", Presented::xsrfHeader, true, 0},
                    StepCase{"post_right_csrf_header", "POST", Presented::csrfHeader, true, 0},
                    StepCase{"get_needs_none", "GET", Presented::none, false, 0},
                    StepCase{"patch_needs_none", "PATCH", Presented::none, false, 0},
                    StepCase{"head_ignores_wrong", "HEAD", Presented::xsrfHeader, false, 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(XsrfStep, TheFormFieldComesBeforeTheHeaders) {
    std::string token = guards::newXsrfToken();
    presentCookieOf(token);
    ctx.request.method = "POST";
    // The wrong form value decides although the header holds the right token, so the header is no
    // fallback for a form field that fails.
    ctx.form.body.emplace_back("_xsrf", guards::newXsrfToken());
    ctx.request.headers.add("X-Xsrftoken", token);
    EXPECT_THROW(guards::checkXsrf(ctx, settings, kNow), std::runtime_error);
    EXPECT_EQ(ctx.response.presetStatus, 417);
}

TEST_F(XsrfStep, ATokenOfAnExpiredCookieNoLongerPasses) {
    settings.WebConfig.XSRFExpire = 60;
    std::string token = guards::newXsrfToken();
    presentCookieOf(token);
    ctx.request.method = "POST";
    ctx.request.headers.add("X-Xsrftoken", token);
    // The expired cookie counts as absent, so a new token is made and the old one in the header
    // fails to match it: 417 and not 422, as a token was presented. The new cookie is set even
    // though the step throws.
    EXPECT_THROW(guards::checkXsrf(ctx, settings, kNow + seconds(61)), std::runtime_error);
    EXPECT_EQ(ctx.response.presetStatus, 417);
    EXPECT_TRUE(ctx.response.headers.has("Set-Cookie"));
}

}  // namespace
