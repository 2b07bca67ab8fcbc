/*
 * Checks both directions of cookie handling in guards: findCookie() searches the Cookie fields of
 * a request for a name, and setCookieValue() builds the text of a Set-Cookie field. The lookup is
 * driven by a table, the writer by a fixed time that makes its date predictable.
 */
#include "guards/cookies.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct FindCase {
    std::string name;
    std::vector<std::string> fields;
    // nullopt means that no cookie is found, which differs from an empty string, the value of a
    // cookie present as "_xsrf=".
    std::optional<std::string> want;
};

class FindCookie : public testing::TestWithParam<FindCase> {};

TEST_P(FindCookie, FindsTheFirstOfThatName) {
    http::Headers headers;
    for (const auto& field : GetParam().fields) headers.add("Cookie", field);
    auto found = guards::findCookie(headers, "_xsrf");
    if (GetParam().want) {
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, *GetParam().want);
    } else {
        EXPECT_FALSE(found);
    }
}

// Names match whole and with their case. Blanks around name and value are dropped, as are the
// quotes around a value, and a piece without an equals sign doesn't count as a cookie.
INSTANTIATE_TEST_SUITE_P(
    Table,
    FindCookie,
    testing::Values(FindCase{"alone", {"_xsrf=abc"}, "abc"},
                    FindCase{"among_others", {"a=1; _xsrf=abc; b=2"}, "abc"},
                    FindCase{"first_wins", {"_xsrf=one; _xsrf=two"}, "one"},
                    FindCase{"second_field", {"a=1", "_xsrf=abc"}, "abc"},
                    FindCase{"quoted", {"_xsrf=\"abc\""}, "abc"},
                    FindCase{"blanks", {"a=1 ;  _xsrf = abc ;"}, "abc"},
                    FindCase{"empty_value", {"_xsrf="}, ""},
                    FindCase{"longer_name", {"_xsrfx=abc; x_xsrf=def"}, std::nullopt},
                    FindCase{"other_case", {"_XSRF=abc"}, std::nullopt},
                    FindCase{"no_equals", {"_xsrf"}, std::nullopt},
                    FindCase{"none", {}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(SetCookie, WritesOnlyTheAttributesGiven) {
    // This instant is 08:49:37 GMT on 6 November 1994; with a maxAge of 60 seconds the expected
    // Expires reads 08:50:37.
    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(784111777));
    EXPECT_EQ(guards::setCookieValue("n", "v", {}, now), "n=v; Path=/");
    guards::CookieAttributes all;
    all.domain = "example.com";
    all.maxAge = 60;
    all.secure = true;
    all.httpOnly = true;
    all.sameSite = "Lax";
    EXPECT_EQ(guards::setCookieValue("n", "v", all, now),
              "n=v; Path=/; Domain=example.com; Expires=Sun, 06 Nov 1994 08:50:37 GMT; "
              "Max-Age=60; HttpOnly; Secure; SameSite=Lax");
    // Added to the current time, this many seconds would overflow a 64-bit count, yet Max-Age must
    // still print in full.
    all.maxAge = INT64_MAX;
    EXPECT_NE(guards::setCookieValue("n", "v", all, now).find("Max-Age=9223372036854775807"),
              std::string::npos);
}

}  // namespace
