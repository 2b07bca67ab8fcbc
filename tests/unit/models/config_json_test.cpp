/*
 * Checks that the JSON form of a configuration hides its secrets: a set password, and the user and
 * password inside a URL.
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
    // An empty password stays empty, so a reader can tell unset from redacted.
    config.MongoPassword.clear();
    EXPECT_EQ(models::configJson(config).at("MongoPassword"), "");
}

TEST(ConfigJson, RedactsAPasswordInTheUrl) {
    const models::Config config{"mongodb://svc:url-s3cret@db:27017/kelvra", "svc", ""};
    EXPECT_EQ(models::configJson(config).at("MongoUrl"), "mongodb://redacted@db:27017/kelvra");
}

}  // namespace
