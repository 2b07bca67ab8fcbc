/*
 * Pins how a Config is rendered without giving its password away: configJson has to mask both the
 * password field and a password embedded in the URL, and a table then drives redactUrlPassword
 * alone through many URL shapes. The rows fix where user information ends, which is the last "@"
 * before the first "/" that follows the scheme.
 */
#include "models/config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace json = boost::json;

TEST(ConfigJson, RedactsThePasswordWhenSet) {
    models::Config config{"http://db:4080", "admin", "mongo-s3cret"};
    EXPECT_EQ(models::configJson(config),
              (json::object{{"MongoUrl", "http://db:4080"},
                            {"MongoLogin", "admin"},
                            {"MongoPassword", "redacted"}}));
    config.MongoPassword.clear();
    // An empty password is rendered as empty, so a reader can still tell an unset password from a
    // masked one.
    EXPECT_EQ(models::configJson(config).at("MongoPassword"), "");
}

TEST(ConfigJson, RedactsAPasswordInTheUrl) {
    const models::Config config{"mongodb://svc:url-s3cret@db:27017/kelvra", "svc", ""};
    EXPECT_EQ(models::configJson(config).at("MongoUrl"), "mongodb://svc:redacted@db:27017/kelvra");
}

struct UrlCase {
    std::string name, in, want;
};

class UrlPasswords : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlPasswords, AreRedactedAndNothingElse) {
    // Comparing the whole string also proves that login, host, port and path come through
    // unchanged.
    EXPECT_EQ(models::redactUrlPassword(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    UrlPasswords,
    testing::Values(UrlCase{"none", "http://localhost:4080", "http://localhost:4080"},
                    UrlCase{"user_only", "http://admin@db:4080/x", "http://admin@db:4080/x"},
                    UrlCase{"colon_in_password", "http://a:b:c@db", "http://a:redacted@db"},
                    UrlCase{"at_in_password", "http://a:b@c@db/p", "http://a:redacted@db/p"},
                    // An "@" after the authority is part of the path, not user information.
                    UrlCase{"at_in_path", "http://db:4080/a:b@c", "http://db:4080/a:b@c"},
                    UrlCase{"empty_password", "http://a:@db", "http://a:redacted@db"},
                    UrlCase{"no_scheme", "a:b@db", "a:b@db"},
                    UrlCase{"empty", "", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
