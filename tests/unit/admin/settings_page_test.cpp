/*
 * Checks that passwords are replaced before configuration is shown on the settings page. A table
 * runs the URL redaction alone, and the last test builds a whole page from a configuration with
 * one password inside the URL and another in its own field.
 */
#include "admin/settings_page.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>

namespace {

namespace json = boost::json;

struct UrlCase {
    std::string name, in, want;
};

class UrlPasswords : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlPasswords, AreRedactedAndNothingElse) {
    EXPECT_EQ(web::redactUrlPassword(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    UrlPasswords,
    testing::Values(UrlCase{"none", "http://localhost:4080", "http://localhost:4080"},
                    UrlCase{"user_only", "http://admin@db:4080/x", "http://admin@db:4080/x"},
                    UrlCase{"password",
                            "mongodb://admin:s3cret@db:27017/kelvra",
                            "mongodb://admin:redacted@db:27017/kelvra"},
                    UrlCase{"colon_in_password", "http://a:b:c@db", "http://a:redacted@db"},
                    UrlCase{"at_in_password", "http://a:b@c@db/p", "http://a:redacted@db/p"},
                    // An "@" after the authority is part of the path, not user information.
                    UrlCase{"at_in_path", "http://db:4080/a:b@c", "http://db:4080/a:b@c"},
                    UrlCase{"no_scheme", "a:b@db", "a:b@db"}),
    [](const auto& info) { return info.param.name; });

TEST(SettingsPage, HoldsTheSettingsAndTheConfigurationWithoutItsPassword) {
    models::Config config{"http://svc:pw-in-url-9Q@db:4080", "kelvra", "mongo-pw-T6s1"};
    const json::object page = web::settingsPage(web::Settings(), config);
    // Searching the serialized page finds a password under whatever key it might appear. Both
    // passwords consist of characters that JSON does not escape, so a plain search is enough.
    const std::string text = json::serialize(page);
    EXPECT_EQ(text.find("mongo-pw-T6s1"), std::string::npos);
    EXPECT_EQ(text.find("pw-in-url-9Q"), std::string::npos);
    EXPECT_EQ(page.at("config"),
              (json::object{{"MongoUrl", "http://svc:redacted@db:4080"},
                            {"MongoLogin", "kelvra"},
                            {"MongoPassword", "redacted"}}));
    EXPECT_EQ(page.at("settings").at("AppName"), "kelvra");
    // An empty password stays empty instead of becoming "redacted", so the page still tells
    // whether one is set.
    EXPECT_EQ(web::settingsPage(web::Settings(), {}).at("config").at("MongoPassword"), "");
}

}  // namespace
